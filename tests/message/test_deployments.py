"""The queue on real deployments: existing clients, URLs, passwords, TLS, Redis Cluster
and Sentinel."""
import pathlib
import re

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry
from redis.sentinel import Sentinel

from halvora.message.message import MessageModel
from halvora.message.redis.msgstore import RedisMessageQueue

from .conftest import PASSWORD


def roundtrip(q):
    """push, pop, confirm and retry_failed through the queue; gives the popped message."""
    m = MessageModel(text="over the wire")
    q.push(m)
    got = q.pop()
    assert got == m
    q.retry_failed(delay=0)
    assert q.pop() == m  # unconfirmed: it came back
    q.confirm(m.msg_id)
    q.retry_failed(delay=0)
    assert q.pop() is None
    return got


def test_redis_options_reach_the_client(password_server):
    q = RedisMessageQueue(password_server["host"], password_server["port"], 0, "{pw}q",
                          password=PASSWORD, socket_timeout=3.5)
    kw = q.redis.connection_pool.connection_kwargs
    assert (kw["password"], kw["socket_timeout"], kw["decode_responses"]) == (PASSWORD, 3.5, True)
    q.redis.flushall()
    roundtrip(q)
    q.redis.close()
    without = RedisMessageQueue(password_server["host"], password_server["port"],
                                retry=Retry(NoBackoff(), 0))
    with pytest.raises(redis.AuthenticationError):
        without.pop()


def test_from_url(password_server):
    url = f"redis://:{PASSWORD}@{password_server['host']}:{password_server['port']}/2"
    q = RedisMessageQueue.from_url(url, "jobs", socket_timeout=4)
    assert type(q) is RedisMessageQueue and q.queue_key == "jobs" and q.lease is None
    kw = q.redis.connection_pool.connection_kwargs
    assert (kw["db"], kw["decode_responses"], kw["socket_timeout"]) == (2, True, 4)
    roundtrip(q)
    q.redis.close()

    class Mine(RedisMessageQueue):
        pass

    leased = Mine.from_url(url, queue_key="q", lease=30)
    assert type(leased) is Mine and (leased.lease, leased.lease_key) == (30, "q_leases")
    with pytest.raises(ValueError, match="decode_responses"):
        RedisMessageQueue.from_url(url, decode_responses=False)


def test_tls(tls_server):
    host, port, ca = tls_server["host"], tls_server["port"], tls_server["ca"]
    q = RedisMessageQueue(host, port, queue_key="t", ssl=True, ssl_ca_certs=ca)
    roundtrip(q)
    q.redis.close()
    q = RedisMessageQueue.from_url(f"rediss://{host}:{port}/0", "t", ssl_ca_certs=ca)
    roundtrip(q)
    q.redis.close()
    untrusted = RedisMessageQueue(host, port, queue_key="t", ssl=True,
                                  socket_connect_timeout=2, retry=None)
    with pytest.raises(redis.ConnectionError):
        untrusted.pop()


def test_an_existing_client_is_used_unchanged(redis_server, plain):
    client = redis.Redis(**redis_server, decode_responses=True)
    q = RedisMessageQueue(queue_key="mine", client=client)
    assert q.redis is client
    roundtrip(q)
    client.close()


@pytest.mark.parametrize("kwargs", [
    {"host": "elsewhere"}, {"port": 7000}, {"db": 3}, {"password": "x"}, {"ssl": True}])
def test_client_and_connection_arguments_together_are_a_type_error(redis_server, kwargs):
    client = redis.Redis(**redis_server, decode_responses=True)
    with pytest.raises(TypeError, match="client"):
        RedisMessageQueue(client=client, **kwargs)


def test_a_client_that_gives_bytes_is_refused(redis_server):
    with pytest.raises(ValueError, match="decode_responses"):
        RedisMessageQueue(client=redis.Redis(**redis_server))
    with pytest.raises(ValueError, match="decode_responses"):
        RedisMessageQueue(port=redis_server["port"], decode_responses=False)


@pytest.mark.parametrize("lease, error", [(0, ValueError), (-5, ValueError), (1.5, TypeError),
                                          ("30", TypeError), (True, TypeError)])
def test_lease_must_be_whole_seconds(lease, error):
    with pytest.raises(error, match="lease"):
        RedisMessageQueue(lease=lease)


def test_the_constructor_sends_no_command():
    # Nothing listens on port 1: a command would fail.
    RedisMessageQueue(host="127.0.0.1", port=1, password="x", lease=10, socket_timeout=1)
    RedisMessageQueue.from_url("redis://:x@127.0.0.1:1/0", lease=5)
    RedisMessageQueue(client=redis.Redis(port=1, decode_responses=True), lease=3)


# --- Redis Cluster ---------------------------------------------------------------------------

def test_cluster_keys_in_different_slots_are_refused_with_the_hash_tag_form(cluster_client):
    with pytest.raises(ValueError) as info:
        RedisMessageQueue(queue_key="jobs", client=cluster_client)
    text = str(info.value)
    for key in ("'jobs'", "'jobs_processing'", "'jobs_retry'", "queue_key='{jobs}'"):
        assert key in text
    with pytest.raises(ValueError, match="'jobs_leases'"):
        RedisMessageQueue(queue_key="jobs", client=cluster_client, lease=10)


def test_cluster_with_a_hash_tag(cluster_client):
    q = RedisMessageQueue(queue_key="{jobs}", client=cluster_client)
    assert q.redis is cluster_client
    roundtrip(q)
    leased = RedisMessageQueue(queue_key="{jobs}", client=cluster_client, lease=30)
    m = MessageModel(text="leased in the cluster")
    leased.push(m)
    assert leased.pop() == m
    assert cluster_client.zscore("{jobs}_leases", m.msg_id) is not None
    leased.confirm(m.msg_id)
    assert not cluster_client.exists("{jobs}_processing", "{jobs}_leases")
    cluster_client.zadd("{jobs}", {"not json": 0})
    with pytest.raises(ValueError):
        leased.pop()
    assert cluster_client.zscore("{jobs}_retry", "not json") == float("inf")
    leased.push(m)
    leased.pop()
    cluster_client.zadd("{jobs}_leases", {m.msg_id: 1})  # its lease long over
    leased.retry_failed(delay=0)
    assert leased.pop() == m


# --- Sentinel -----------------------------------------------------------------------------------

def test_a_sentinel_master_client(sentinels):
    sentinel = Sentinel(sentinels["addresses"], socket_timeout=2)
    client = sentinel.master_for("mymaster", decode_responses=True)
    q = RedisMessageQueue(queue_key="s", client=client)
    roundtrip(q)
    client.close()




# --- the README's examples, run against the real deployments -------------------------------------

def _readme_blocks():
    text = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    start = text.index("### Message queue on real deployments")
    section = text[start:text.index("\n### ", start + 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_readme_examples(password_server, tls_server, cluster_client, cluster, sentinels,
                             capsys):
    setup, in_cluster, with_sentinels, receivers = _readme_blocks()
    ns = {}
    exec(setup.replace('"redis.internal", 6379', f'"127.0.0.1", {password_server["port"]}')
         .replace('"s3cret"', repr(PASSWORD))
         .replace("redis.internal:6380", f"127.0.0.1:{tls_server['port']}")
         .replace("/etc/ssl/redis-ca.pem", tls_server["ca"]), ns)
    roundtrip(ns["queue"])
    roundtrip(ns["tls"])
    exec(in_cluster.replace('host="redis-cluster.internal", port=7000',
                            f'host="127.0.0.1", port={cluster["port"]}'), ns)
    assert cluster_client.zcard("{jobs}") == 1
    exec(re.sub(r"SENTINELS = .*", f"SENTINELS = {sentinels['addresses']!r}", with_sentinels), ns)
    exec(receivers, ns)
    assert capsys.readouterr().out == "resize image\n"
    assert not ns["master"].exists("jobs", "jobs_processing", "jobs_leases")
