"""Fixtures of the messaging tests: queues on the shared redis-server, a
clock and a pause recorder for the queue and receiver modules, the server's
command counts, and the Redis deployments the connection options meet."""
import asyncio
import shutil
import subprocess
import time

import pytest
import redis

REDIS_CLI = shutil.which("redis-cli") or "/usr/bin/redis-cli"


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


class Pauses:
    """msgpoll's asyncio with every pause recorded and shortened."""

    def __init__(self):
        self.pauses = []

    async def sleep(self, seconds):
        self.pauses.append(seconds)
        await asyncio.sleep(0.001)


@pytest.fixture
def fast(monkeypatch):
    """msgpoll's asyncio replaced by Pauses: `fast.pauses` lists the pauses asked for."""
    from halvora.message.redis import msgpoll

    f = Pauses()
    monkeypatch.setattr(msgpoll, "asyncio", f)
    return f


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
# on a free loopback port with its own temporary directory (start_redis).
# ---------------------------------------------------------------------------

PASSWORD = "s3cret-passw0rd"


@pytest.fixture(scope="session")
def password_server(start_redis):
    """A server that asks for PASSWORD (requirepass)."""
    s = start_redis("--requirepass", PASSWORD)
    yield {"host": "127.0.0.1", "port": s.port, "password": PASSWORD}
    s.stop()


@pytest.fixture(scope="session")
def tls_server(tmp_path_factory, start_redis):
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
    s = start_redis("--tls-cert-file", str(cert), "--tls-key-file", str(key),
                 "--tls-ca-cert-file", str(ca), "--tls-auth-clients", "no", tls=tls)
    yield {"host": "127.0.0.1", "port": s.port, "ca": str(ca)}
    s.stop()


@pytest.fixture(scope="session")
def cluster(start_redis):
    """A Redis Cluster of three masters; gives the startup node's host and port."""
    nodes = [start_redis("--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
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
def restartable(start_redis):
    """A server of the test's own, which the test may kill and start again on its port."""
    s = start_redis()
    yield s
    s.kill()


@pytest.fixture
def sentinels(start_redis):
    """A master with one replica and three sentinels watching it as "mymaster".
    Gives a dict with the Server objects and the sentinels' addresses."""
    master = start_redis()
    replica = start_redis("--replicaof", "127.0.0.1", str(master.port))
    watchers = []
    for i in range(3):
        watchers.append(start_redis(f"sentinel monitor mymaster 127.0.0.1 {master.port} 2",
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
