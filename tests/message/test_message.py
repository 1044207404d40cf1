import json
import uuid

import pytest

from halvora.message.message import MessageModel


def test_fields_json_and_round_trip():
    m = MessageModel(text="你好", priority=3, tag="x", meta={"a": [1, 2.5, None, True]})
    assert (m.text, m.priority, m.tag) == ("你好", 3, "x")
    assert uuid.UUID(m.msg_id).version == 4 and len(m.msg_id) == 32
    text = m.model_dump_json()
    assert json.loads(text) == {"text": "你好", "priority": 3, "msg_id": m.msg_id, "tag": "x",
                                "meta": {"a": [1, 2.5, None, True]}}
    assert text == json.dumps(m.model_dump())
    back = MessageModel.model_validate_json(text)
    assert type(back) is MessageModel and back == m and back is not m
    assert MessageModel.model_validate_json(text.encode()) == m
    assert bool(MessageModel(text=""))


def test_every_message_gets_its_own_id():
    a, b = MessageModel(text="same"), MessageModel(text="same")
    assert a.msg_id != b.msg_id
    assert a.model_dump_json() != b.model_dump_json()
    assert MessageModel(text="x", msg_id="fixed").msg_id == "fixed"


def test_later_attribute_changes_are_dumped():
    m = MessageModel(text="a")
    m.text = "b"
    assert json.loads(m.model_dump_json())["text"] == "b"


def test_subclass_round_trips_as_itself():
    class Mine(MessageModel):
        pass

    m = Mine(text="t", level=2)
    assert type(Mine.model_validate_json(m.model_dump_json())) is Mine


@pytest.mark.parametrize("kwargs, error", [
    ({"text": 1}, TypeError),
    ({"text": "a", "priority": "1"}, TypeError),
    ({"text": "a", "priority": float("inf")}, ValueError),
    ({"text": "a", "msg_id": 5}, TypeError),
    ({"text": "a", "msg_id": ""}, ValueError),
    ({"text": "a", "_hidden": 1}, ValueError),
    ({"text": "a", "model_dump_json": 1}, ValueError),
    ({"text": "a", "x": {1: 2}}, TypeError),
    ({"text": "a", "x": [float("nan")]}, ValueError),
    ({"text": "a", "x": object()}, TypeError),
])
def test_bad_fields_are_refused(kwargs, error):
    with pytest.raises(error):
        MessageModel(**kwargs)


def test_cyclic_value_is_refused():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="nested too deeply"):
        MessageModel(text="a", x=loop)


@pytest.mark.parametrize("text, error", [
    ("nope", ValueError),
    ('{"text": "a"} tail', ValueError),
    ("[1, 2]", ValueError),
    ('{"priority": 1}', ValueError),
    ('{"text": 5}', TypeError),
    ('{"text": "a", "_x": 1}', ValueError),
    (5, TypeError),
])
def test_unparsable_text_raises(text, error):
    with pytest.raises(error):
        MessageModel.model_validate_json(text)


def test_text_without_id_or_priority_gets_defaults():
    m = MessageModel.model_validate_json('{"text": "a"}')
    assert m.priority == 0 and len(m.msg_id) == 32
