"""Fixtures of the messaging tests: a real redis-server of our own."""
import shutil
import socket
import subprocess
import time

import pytest
import redis

REDIS_SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _start(directory):
    port = _free_port()
    proc = subprocess.Popen(
        [REDIS_SERVER, "--port", str(port), "--bind", "127.0.0.1", "--dir", str(directory),
         "--save", "", "--appendonly", "no", "--daemonize", "no",
         "--logfile", str(directory / "redis.log")],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = redis.Redis(host="127.0.0.1", port=port, socket_connect_timeout=0.2)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None, None  # lost the port to someone else: try another one
        try:
            if client.ping():
                client.close()
                return proc, port
        except redis.ConnectionError:
            time.sleep(0.05)
    proc.kill()
    proc.wait()
    raise RuntimeError("redis-server did not start")


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """host and port of a redis-server started for this test session."""
    directory = tmp_path_factory.mktemp("redis")
    for _ in range(5):
        proc, port = _start(directory)
        if proc:
            break
    else:
        raise RuntimeError("could not start redis-server on a free port")
    try:
        yield {"host": "127.0.0.1", "port": port}
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture
def plain(redis_server):
    """A plain redis-py client on an emptied database, to look at the keys."""
    client = redis.Redis(**redis_server, decode_responses=True)
    client.flushall()
    yield client
    client.close()


@pytest.fixture
def make_queue(redis_server, plain):
    from halvora.message.redis.msgstore import RedisMessageQueue

    made = []

    def make(**kwargs):
        kwargs.setdefault("host", redis_server["host"])
        kwargs.setdefault("port", redis_server["port"])
        q = RedisMessageQueue(**kwargs)
        made.append(q)
        return q

    yield make
    for q in made:
        q.redis.close()


class FakeClock:
    """Stands in for the time module of msgstore: time() gives `now`."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    from halvora.message.redis import msgstore

    c = FakeClock(1_700_000_000.75)
    monkeypatch.setattr(msgstore, "time", c)
    return c


@pytest.fixture
def command_counts(plain):
    """Returns a function giving the server's calls per command since the fixture began."""

    def snapshot():
        stats = plain.info("commandstats")
        return {k[len("cmdstat_"):]: v["calls"] for k, v in stats.items()}

    base = snapshot()

    def delta():
        now = snapshot()
        out = {k: v - base.get(k, 0) for k, v in now.items() if v - base.get(k, 0)}
        for name in list(out):  # our own look and each new connection's handshake
            if name in ("info", "hello", "ping") or name.startswith("client"):
                del out[name]
        return out

    def reset():
        base.clear()
        base.update(snapshot())

    delta.reset = reset
    return delta
