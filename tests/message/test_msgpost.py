import json

import pytest

from halvora.message.message import MessageModel
from halvora.message.redis import msgpost
from halvora.message.redis.msgpost import MessageSender


class Recorder:
    """A message class that keeps the keywords it was built with."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


class Collect:
    def __init__(self):
        self.pushed = []

    def push(self, message):
        self.pushed.append(message)


@pytest.mark.parametrize("args, kwargs, expected", [
    (("hello",), {}, {"text": "hello", "priority": 0}),
    (("hello", 3), {"source": "cli"}, {"text": "hello", "priority": 3, "source": "cli"}),
    ((), {"priority": 1, "text": "t", "a": 1, "b": 2}, {"text": "t", "priority": 1, "a": 1, "b": 2}),
])
def test_send_builds_the_message_with_keywords(args, kwargs, expected):
    queue = Collect()
    sender = MessageSender(queue, model_class=Recorder)
    assert sender.send(*args, **kwargs) is None
    (message,) = queue.pushed
    assert message.kwargs == expected
    assert list(message.kwargs) == list(expected)


def test_text_or_priority_twice_is_a_type_error():
    sender = MessageSender(Collect(), Recorder)
    with pytest.raises(TypeError):
        sender.send("a", text="b")
    with pytest.raises(TypeError):
        sender.send("a", 1, priority=2)


def test_defaults_and_attributes():
    queue = Collect()
    sender = MessageSender(queue)
    assert sender.queue is queue and sender.model_class is MessageModel
    assert {k for k in vars(msgpost) if not k.startswith("__")} == {
        "MessageModel", "RedisMessageQueue", "MessageSender"}


def test_send_into_redis(make_queue, plain):
    q = make_queue(queue_key="q")
    MessageSender(q).send("任务", 0, owner="ops", attempt=1)
    (member,) = plain.zrange("q", 0, -1)
    data = json.loads(member)
    assert {k: data[k] for k in ("text", "priority", "owner", "attempt")} == {
        "text": "任务", "priority": 0, "owner": "ops", "attempt": 1}
    got = q.pop()
    assert (got.text, got.owner, got.msg_id) == ("任务", "ops", data["msg_id"])


def test_message_errors_propagate_before_redis(make_queue, plain, command_counts):
    q = make_queue(queue_key="q")
    with pytest.raises(ValueError):
        MessageSender(q).send("x", _private=1)
    with pytest.raises(TypeError):
        MessageSender(q).send(42)
    assert command_counts() == {}


def test_push_errors_propagate():
    class Refuse:
        def push(self, message):
            raise ConnectionError("down")

    with pytest.raises(ConnectionError, match="down"):
        MessageSender(Refuse()).send("x")
