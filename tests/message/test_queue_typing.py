"""The queue's stubs against typed user code of every deployment (mypy --strict)."""
import subprocess
import sys

USAGE = '''
import asyncio
import redis
from redis.cluster import RedisCluster
from redis.sentinel import Sentinel

from halvora.message.message import MessageModel
from halvora.message.redis.msgpoll import MessageReceiver
from halvora.message.redis.msgstore import RedisMessageQueue


async def handle(message: MessageModel) -> None:
    print(message.text)


def deployments() -> None:
    plain = RedisMessageQueue("localhost", 6379, 0, "jobs", password="pw", ssl=True)
    url = RedisMessageQueue.from_url("rediss://:pw@localhost:6380/0", "jobs", lease=30)
    own = RedisMessageQueue(queue_key="jobs", client=redis.Redis(decode_responses=True))
    cluster = RedisMessageQueue(queue_key="{jobs}", client=RedisCluster(decode_responses=True))
    sentinel = Sentinel([("localhost", 26379)])
    failover = RedisMessageQueue(queue_key="jobs", lease=60,
                                 client=sentinel.master_for("mymaster", decode_responses=True))
    for q in (plain, url, own, cluster, failover):
        lease: int | None = q.lease
        key: str | None = q.lease_key
        print(q.redis.ping(), lease, key)
    receiver = MessageReceiver(failover, handle, 30, reconnect=True, in_thread=True)
    flags: tuple[bool, bool] = (receiver.reconnect, receiver.in_thread)
    print(flags)
    asyncio.run(receiver.run())
'''

WRONG = [
    ('RedisMessageQueue(client="localhost")', "incompatible type"),
    ('RedisMessageQueue(lease="30")', "incompatible type"),
    ("RedisMessageQueue.from_url(6379)", "incompatible type"),
]


def mypy(tmp_path, code):
    path = tmp_path / "usage.py"
    path.write_text(code)
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                        "--cache-dir", str(tmp_path / "cache"), str(path)],
                       capture_output=True, text=True, timeout=600)
    return r.returncode, r.stdout + r.stderr


def test_every_client_kind_passes_mypy_strict(tmp_path):
    code, out = mypy(tmp_path, USAGE)
    assert code == 0, out


def test_wrong_arguments_are_reported(tmp_path):
    body = "".join(f"def wrong{i}() -> None:\n    {expr}\n\n" for i, (expr, _) in enumerate(WRONG))
    text = USAGE + "\n\n" + body
    code, out = mypy(tmp_path, text)
    assert code == 1
    lines = text.splitlines()
    for expr, message in WRONG:
        line = lines.index("    " + expr) + 1
        assert any(f":{line}:" in row and message in row for row in out.splitlines()), (expr, out)
