"""Fixtures of the messaging tests: a real redis-server of our own."""
import shutil
import socket
import pathlib
import subprocess
import tempfile
import time

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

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


# ---------------------------------------------------------------------------
# Deployments: password, TLS, a 3-master cluster, a master with a replica and
# sentinels, a server that tests may kill and start again. Each process runs
# on a free loopback port with its own temporary directory.
# ---------------------------------------------------------------------------

REDIS_CLI = shutil.which("redis-cli") or "/usr/bin/redis-cli"


class Server:
    """One redis-server (or sentinel) process that can be killed and started again
    on the same port."""

    def __init__(self, directory, *args, port=None, sentinel=False, tls=None):
        self.directory = directory
        self.args = list(args)
        self.sentinel = sentinel
        self.tls = tls  # extra client keywords for the readiness probe
        self.port = port or _free_port()
        self.proc = None

    def command(self):
        if self.sentinel:
            conf = self.directory / "sentinel.conf"
            if not conf.exists():
                conf.write_text("".join(line + "\n" for line in self.args))
            return [REDIS_SERVER, str(conf), "--sentinel", "--port", str(self.port), "--bind",
                    "127.0.0.1", "--dir", str(self.directory), "--logfile",
                    str(self.directory / "redis.log")]
        port_args = ["--port", str(self.port)] if not self.tls else ["--port", "0",
                                                                     "--tls-port", str(self.port)]
        return [REDIS_SERVER, *port_args, "--bind", "127.0.0.1", "--dir", str(self.directory),
                "--save", "", "--appendonly", "no", "--daemonize", "no",
                "--logfile", str(self.directory / "redis.log"), *self.args]

    def start(self, wait=True):
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=15):
        probe = redis.Redis(host="127.0.0.1", port=self.port, socket_connect_timeout=0.2,
                            retry=Retry(NoBackoff(), 0), **(self.tls or {}))
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"redis-server on {self.port} exited: "
                                       + (self.directory / "redis.log").read_text()[-2000:])
                try:
                    probe.ping()
                    return
                except redis.AuthenticationError:
                    return  # up, and asking for a password
                except (redis.ConnectionError, redis.TimeoutError):
                    time.sleep(0.05)
        finally:
            probe.close()
        raise RuntimeError(f"redis-server on {self.port} did not start")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()


def _started(directory, *args, **kwargs):
    """A Server started on a free port; a port lost to someone else is tried again."""
    for _ in range(5):
        d = pathlib.Path(tempfile.mkdtemp(dir=directory))
        s = Server(d, *args, **kwargs)
        try:
            return s.start()
        except RuntimeError:
            s.kill()
    raise RuntimeError("could not start redis-server on a free port")


PASSWORD = "s3cret-passw0rd"


@pytest.fixture(scope="session")
def password_server(tmp_path_factory):
    """A server that asks for PASSWORD (requirepass)."""
    s = _started(tmp_path_factory.mktemp("redis-pw"), "--requirepass", PASSWORD)
    yield {"host": "127.0.0.1", "port": s.port, "password": PASSWORD}
    s.stop()


@pytest.fixture(scope="session")
def tls_server(tmp_path_factory):
    """A server that speaks TLS only, with a certificate of a CA of its own."""
    d = tmp_path_factory.mktemp("redis-tls")
    ca_key, ca, key, csr, cert = (d / n for n in ("ca.key", "ca.crt", "s.key", "s.csr", "s.crt"))
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(ca),
        "-days", "2", "-subj", "/CN=halvora test CA",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr),
        "-subj", "/CN=127.0.0.1")
    ext = d / "ext.cnf"
    # What a strict verifier (Python 3.13's default X509 strict mode) asks of
    # the certificates: key usages on the CA, the issuer's key id and a
    # leaf's flags on the server's.
    ext.write_text("subjectAltName=IP:127.0.0.1\nauthorityKeyIdentifier=keyid,issuer\n"
                   "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key),
        "-CAcreateserial", "-out", str(cert), "-days", "2", "-extfile", str(ext))
    tls = {"ssl": True, "ssl_ca_certs": str(ca)}
    s = _started(d, "--tls-cert-file", str(cert), "--tls-key-file", str(key),
                 "--tls-ca-cert-file", str(ca), "--tls-auth-clients", "no", tls=tls)
    yield {"host": "127.0.0.1", "port": s.port, "ca": str(ca)}
    s.stop()


@pytest.fixture(scope="session")
def cluster(tmp_path_factory):
    """A Redis Cluster of three masters; gives the startup node's host and port."""
    d = tmp_path_factory.mktemp("redis-cluster")
    nodes = [_started(d, "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                      "--cluster-node-timeout", "2000") for _ in range(3)]
    try:
        subprocess.run([REDIS_CLI, "--cluster", "create", *(f"127.0.0.1:{n.port}" for n in nodes),
                        "--cluster-replicas", "0", "--cluster-yes"],
                       check=True, capture_output=True, timeout=60)
        deadline = time.monotonic() + 30
        for n in nodes:
            c = redis.Redis(host="127.0.0.1", port=n.port)
            while c.execute_command("CLUSTER INFO").get("cluster_state") != "ok":
                assert time.monotonic() < deadline, "cluster did not come up"
                time.sleep(0.1)
            c.close()
        yield {"host": "127.0.0.1", "port": nodes[0].port}
    finally:
        for n in nodes:
            n.stop()


@pytest.fixture
def cluster_client(cluster):
    client = redis.RedisCluster(**cluster, decode_responses=True)
    client.flushall()  # every master
    yield client
    client.close()


@pytest.fixture
def restartable(tmp_path):
    """A server of the test's own, which the test may kill and start again on its port."""
    s = _started(tmp_path)
    yield s
    s.kill()


@pytest.fixture
def sentinels(tmp_path):
    """A master with one replica and three sentinels watching it as "mymaster".
    Gives a dict with the Server objects and the sentinels' addresses."""
    for name in ("m", "r"):
        (tmp_path / name).mkdir()
    master = _started(tmp_path / "m")
    replica = _started(tmp_path / "r", "--replicaof", "127.0.0.1", str(master.port))
    watchers = []
    for i in range(3):
        sd = tmp_path / f"s{i}"
        sd.mkdir()
        watchers.append(_started(sd, f"sentinel monitor mymaster 127.0.0.1 {master.port} 2",
                                 "sentinel down-after-milliseconds mymaster 500",
                                 "sentinel failover-timeout mymaster 3000",
                                 "sentinel parallel-syncs mymaster 1", sentinel=True))
    try:
        # wait until the replica is in sync and the sentinels know about each other
        c = redis.Redis(host="127.0.0.1", port=master.port)
        deadline = time.monotonic() + 30
        while True:
            info = c.info("replication")
            if info.get("connected_slaves") == 1 and info["slave0"]["state"] == "online":
                break
            assert time.monotonic() < deadline, "replica did not sync"
            time.sleep(0.1)
        c.close()
        for w in watchers:
            s = redis.Redis(host="127.0.0.1", port=w.port, decode_responses=True)
            while True:
                m = s.sentinel_master("mymaster")
                if int(m.get("num-other-sentinels", 0)) == 2 and int(m.get("num-slaves", 0)) == 1:
                    break
                assert time.monotonic() < deadline, "sentinels did not meet"
                time.sleep(0.1)
            s.close()
        yield {"master": master, "replica": replica, "sentinels": watchers,
               "addresses": [("127.0.0.1", w.port) for w in watchers]}
    finally:
        for s in [*watchers, replica, master]:
            s.kill()
