"""Fixtures every test folder may use: redis-server processes of our own,
servers on 127.0.0.1 for HTTP clients, fresh imports of a module, and a child
interpreter for code that may crash.

The suite runs both from the repository root (`PYTHONPATH=src`) and from
tests/ against an installed package (`python -P`, nothing of the tree on
sys.path); these fixtures need neither the tree nor each other's files.
"""

import asyncio
import importlib
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from collections import Counter

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

# ---------------------------------------------------------------------------
# redis-server
# ---------------------------------------------------------------------------

REDIS_SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One redis-server (or sentinel) process on a loopback port, with a
    folder of its own; it can be killed and started again on the same port."""

    def __init__(self, directory, *args, port=None, sentinel=False, tls=None):
        self.directory = directory
        self.args = list(args)
        self.sentinel = sentinel
        self.tls = tls  # extra client keywords for the readiness probe
        self.port = port or free_port()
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


@pytest.fixture(scope="session")
def start_redis(tmp_path_factory):
    """start_redis(*server_args, sentinel=False, tls=None) -> a started Server
    on a free loopback port, in a new folder (a sentinel's arguments are the
    lines of its configuration file). A port lost to someone else between
    choosing and binding it is chosen again. Whoever starts a server stops it;
    any still running are stopped at the end of the session."""
    base = tmp_path_factory.mktemp("redis-servers")
    started = []

    def start(*args, **kwargs):
        for _ in range(5):
            s = Server(pathlib.Path(tempfile.mkdtemp(dir=base)), *args, **kwargs)
            try:
                s.start()
            except RuntimeError:
                s.kill()
                continue
            started.append(s)
            return s
        raise RuntimeError("could not start redis-server on a free port")

    yield start
    for s in started:
        s.stop()


@pytest.fixture(scope="session")
def redis_server(start_redis):
    """host and port of a redis-server started for this test session."""
    s = start_redis()
    yield {"host": "127.0.0.1", "port": s.port}
    s.stop()


# ---------------------------------------------------------------------------
# Servers on 127.0.0.1 for HTTP clients, on an event loop in a thread of their
# own, so that plain and asyncio tests alike can reach them.
# ---------------------------------------------------------------------------

class LoopThread:
    """An event loop running in a daemon thread."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(10)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


@pytest.fixture(scope="session")
def server_loop():
    lt = LoopThread()
    yield lt
    lt.stop()


@pytest.fixture(scope="session")
def serve_app(server_loop):
    """serve_app(app) -> "http://127.0.0.1:<port>": serves an aiohttp web
    application on the server loop until the end of the session."""
    from aiohttp import web

    runners = []

    async def start(app):
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        runners.append(runner)
        return site._server.sockets[0].getsockname()[1]

    yield lambda app: f"http://127.0.0.1:{server_loop.run(start(app))}"
    for runner in runners:
        server_loop.run(runner.cleanup())


class _StreamServer:
    """A loopback TCP server whose connections go to `handle`;
    hits["conn"] counts them."""

    def __init__(self, loop_thread, handle):
        self.hits = Counter()
        self._lt = loop_thread
        self._open = set()

        async def counted(reader, writer):
            self.hits["conn"] += 1
            self._open.add(writer)
            try:
                await handle(reader, writer)
            finally:
                self._open.discard(writer)

        async def start():
            return await asyncio.start_server(counted, "127.0.0.1", 0)

        self._server = loop_thread.run(start())
        self.url = f"http://127.0.0.1:{self._server.sockets[0].getsockname()[1]}/"

    def close(self):
        async def stop():
            self._server.close()
            for writer in list(self._open):  # what a client still holds open
                writer.close()
            await self._server.wait_closed()

        self._lt.run(stop())


async def _drop(reader, writer):
    try:
        await reader.read(1024)
    except ConnectionError:
        pass
    writer.close()


async def _hold(reader, writer):
    try:
        while await reader.read(1024):
            pass
    except ConnectionError:
        pass
    writer.close()


@pytest.fixture(scope="session")
def _drop_server(server_loop):
    s = _StreamServer(server_loop, _drop)
    yield s
    s.close()


@pytest.fixture
def drop_server(_drop_server):
    """(url, hits) of a server that reads the request and closes the
    connection without an answer; hits["conn"] counts this test's connections."""
    _drop_server.hits.clear()
    return _drop_server.url, _drop_server.hits


@pytest.fixture
def silent_server():
    """URL of a server that takes connections and the request, and never
    answers: a client waits there until it gives up or closes. Its loop
    thread ends with the test (a live thread makes a later fork() warn)."""
    lt = LoopThread()
    s = _StreamServer(lt, _hold)
    yield s.url
    s.close()
    lt.stop()


@pytest.fixture
def refused_url():
    """A URL on a loopback port that nobody listens on."""
    return f"http://127.0.0.1:{free_port()}/"


# ---------------------------------------------------------------------------
# Fresh imports and a child interpreter
# ---------------------------------------------------------------------------

@pytest.fixture
def fresh_import(monkeypatch):
    """fresh_import(name, block=()) imports a module anew (its body runs
    again), with the modules named in `block` made unimportable; the original
    module objects are put back afterwards."""
    saved = dict(sys.modules)

    def load(name, block=()):
        for dep in block:
            monkeypatch.setitem(sys.modules, dep, None)
        sys.modules.pop(name, None)
        return importlib.import_module(name)

    yield load
    for name in list(sys.modules):
        if name not in saved:
            del sys.modules[name]
    sys.modules.update(saved)


def _run_child(code=None, *args, env=None, cwd=None, timeout=120, check=True):
    """Runs `code` (dedented; or only the interpreter `args`, `-m halvora`
    for example) in a child interpreter that imports the same halvora as
    this one, and gives back the finished process (text output). `env`
    changes the inherited environment (None removes a variable); `check`
    makes any exit status but 0 fail the test, with the child's stderr."""
    import halvora

    environ = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environ.pop(name, None)
        else:
            environ[name] = value
    root = os.path.dirname(os.path.dirname(os.path.abspath(halvora.__file__)))
    environ["PYTHONPATH"] = os.pathsep.join(p for p in (root, environ.get("PYTHONPATH")) if p)
    argv = [sys.executable, *args]
    if code is not None:
        argv += ["-c", textwrap.dedent(code)]
    out = subprocess.run(argv, env=environ, cwd=cwd, capture_output=True, text=True,
                         timeout=timeout)
    if check:
        assert out.returncode == 0, out.stderr[-4000:]
    return out


@pytest.fixture(scope="session")
def run_child():
    """The child-interpreter runner: a crash of the code run there fails the
    test, not the run (and, in the sanitized run, is reported)."""
    return _run_child
