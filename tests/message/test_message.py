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


# --- json.dumps and json.loads as the module calls them ----------------------

import builtins
import functools
import json.decoder
import json.encoder

from hypothesis import given, settings
from hypothesis import strategies as st

from halvora.message import message as message_module


class Sub(MessageModel):
    """Takes the general path: json.dumps and cls(**fields) as Python calls them."""


def dumps_of(m):
    return json.dumps(m.model_dump())


json_scalars = (st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True, allow_infinity=True)
                | st.text())
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner)
    | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=12)
field_names = st.text(min_size=1, max_size=8).filter(
    lambda k: not k.startswith(("_", "model_")) and k not in ("text", "priority", "msg_id"))


@settings(max_examples=300, deadline=None)
@given(text=st.text(), fields=st.dictionaries(field_names, json_values, max_size=4))
def test_dump_agrees_with_json_dumps(text, fields):
    m, s = MessageModel(text=text), Sub(text=text)
    for k, v in fields.items():  # set afterwards: NaN and tuples too
        setattr(m, k, v)
        setattr(s, k, v)
    assert m.model_dump_json() == dumps_of(m)
    s.msg_id = m.msg_id
    assert s.model_dump_json() == m.model_dump_json()


@settings(max_examples=300, deadline=None)
@given(text=st.text(), priority=st.integers(-10**20, 10**20) | st.none(),
       fields=st.dictionaries(field_names, st.recursive(
           st.none() | st.booleans() | st.integers() | st.text() | st.floats(allow_nan=False, allow_infinity=False),
           lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=5), inner, max_size=3),
           max_leaves=10), max_size=4),
       compact=st.booleans(), ascii=st.booleans())
def test_validate_agrees_with_json_loads(text, priority, fields, compact, ascii):
    data = {"text": text, "priority": priority, "msg_id": "id", **fields}
    raw = json.dumps(data, ensure_ascii=ascii, separators=(",", ":") if compact else None)
    m = MessageModel.model_validate_json(raw)
    assert type(m) is MessageModel
    assert m.model_dump() == json.loads(raw)
    assert Sub.model_validate_json(raw).model_dump() == m.model_dump()


@pytest.mark.parametrize("raw", [
    '{"text": "a", "text": "b", "k": 1, "k": [2]}',    # the last of equal keys
    ' \t\n{"text":"a","n":-0,"big":123456789012345678901234567890}\r\n',
    '{"text": "a\\u00e9\\n", "f": 1.5, "e": 1e3, "x": -2.5E-3}',
    '{"text": "\ud800", "nested": {"a": [[], {}, [1, [2, {"b": null}]]]}}',
    '{"text": "a", "n": 01}', '{"text": "a"', '{"text": "a",}', '\ufeff{"text": "a"}', '{"text": "tab\there"}',
])
def test_validate_edge_texts_agree(raw):
    try:
        want = json.loads(raw)
    except ValueError as e:
        with pytest.raises(type(e)) as info:
            MessageModel.model_validate_json(raw)
        assert str(info.value) == str(e)
        return
    got = MessageModel.model_validate_json(raw).model_dump()
    general = Sub.model_validate_json(raw).model_dump()
    assert {k: got[k] for k in want} == want
    got.pop("msg_id"), general.pop("msg_id")
    assert list(got.items()) == list(general.items())


@pytest.mark.parametrize("value", [
    "\ud800", "\udfff\ud800", "\x00\x1f\x7f\x80", "\u2028\ufeff", "\U0001F600\U0010FFFF", '"\\/\b\f\n\r\t',
    10**30, -(2**63), 2**63 - 1, -0.0, 1e16, 5e-324, 1.7976931348623157e308, float("nan"), float("-inf"),
    [(), [], {}], {"": {"é": ["\ud83d"]}}, True, None,
])
def test_dump_edge_values_agree(value):
    m = MessageModel(text="t")
    m.v = value
    assert m.model_dump_json() == dumps_of(m)


@pytest.mark.parametrize("make_loop", [
    lambda: (lambda l: (l.append(l), l)[1])([]),
    lambda: (lambda d: (d.__setitem__("me", d), d)[1])({}),
    lambda: (lambda l: (l.append([[l]]), l)[1])([1]),
])
@pytest.mark.parametrize("cls", [MessageModel, Sub])
def test_a_value_that_contains_itself_is_refused_as_json_dumps_does(cls, make_loop):
    m = cls(text="a")
    m.loop = make_loop()
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        m.model_dump_json()


def test_deep_but_acyclic_values_and_unwritable_values():
    m = MessageModel(text="a")
    deep = []
    for _ in range(60):
        deep = [deep, {"k": (1, 2.5)}]
    m.deep = deep
    assert m.model_dump_json() == dumps_of(m)
    m.bad = object()
    with pytest.raises(TypeError) as ours:
        m.model_dump_json()
    with pytest.raises(TypeError) as theirs:
        dumps_of(m)
    assert str(ours.value) == str(theirs.value)


def _wrapped(fn, seen):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        seen.append(args)
        return fn(*args, **kwargs)
    return wrapper


# Each seam changes what json.dumps(fields) gives or records that it ran.
DUMP_SEAMS = {
    "wrapped dumps": lambda mp, seen: mp.setattr(json, "dumps", _wrapped(json.dumps, seen)),
    "sort_keys default": lambda mp, seen: mp.setitem(json.dumps.__kwdefaults__, "sort_keys", True),
    "encoder indent": lambda mp, seen: mp.setattr(json._default_encoder, "indent", 1),
    "patched encode": lambda mp, seen: mp.setattr(json.JSONEncoder, "encode",
                                                  _wrapped(json.JSONEncoder.encode, seen)),
    "patched iterencode": lambda mp, seen: mp.setattr(json.JSONEncoder, "iterencode",
                                                      _wrapped(json.JSONEncoder.iterencode, seen)),
    "replaced default encoder": lambda mp, seen: mp.setattr(json, "_default_encoder",
                                                            json.JSONEncoder(separators=(",", ":"))),
    "string escaper": lambda mp, seen: mp.setattr(json.encoder, "encode_basestring_ascii",
                                                  lambda s: '"%s"' % s.upper()),
    "no C encoder": lambda mp, seen: mp.setattr(json.encoder, "c_make_encoder", None),
    "separator on the class": lambda mp, seen: mp.setattr(json.JSONEncoder, "item_separator", " ,"),
    "json module replaced": lambda mp, seen: mp.setattr(
        message_module, "json", type("J", (), {"dumps": staticmethod(_wrapped(json.dumps, seen))})),
    "builtin isinstance wrapped": lambda mp, seen: mp.setattr(builtins, "isinstance", _wrapped(isinstance, seen)),
}


@pytest.mark.parametrize("seam", DUMP_SEAMS)
def test_dump_calls_a_changed_json_dumps(monkeypatch, seam):
    m = MessageModel(text="hé", tag="x", n=[1, 2.5])
    seen = []
    DUMP_SEAMS[seam](monkeypatch, seen)
    assert m.model_dump_json() == dumps_of(m)
    monkeypatch.undo()
    assert m.model_dump_json() == dumps_of(m)
    if seam not in ("sort_keys default", "encoder indent", "replaced default encoder", "string escaper",
                    "no C encoder", "separator on the class"):
        assert seen


LOAD_SEAMS = {
    "wrapped loads": lambda mp, seen: mp.setattr(json, "loads", _wrapped(json.loads, seen)),
    "patched decode": lambda mp, seen: mp.setattr(json.JSONDecoder, "decode",
                                                  _wrapped(json.JSONDecoder.decode, seen)),
    "patched raw_decode": lambda mp, seen: mp.setattr(json.JSONDecoder, "raw_decode",
                                                      _wrapped(json.JSONDecoder.raw_decode, seen)),
    "decoder with a hook": lambda mp, seen: mp.setattr(
        json, "_default_decoder", json.JSONDecoder(object_hook=lambda d: seen.append(d) or {**d, "hooked": 1})),
    "scanner replaced": lambda mp, seen: mp.setattr(
        json._default_decoder, "scan_once", _wrapped(json._default_decoder.scan_once, seen)),
    "json module replaced": lambda mp, seen: mp.setattr(
        message_module, "json", type("J", (), {"loads": staticmethod(_wrapped(json.loads, seen))})),
    "builtin len wrapped": lambda mp, seen: mp.setattr(builtins, "len", _wrapped(len, seen)),
}


@pytest.mark.parametrize("seam", LOAD_SEAMS)
def test_validate_calls_a_changed_json_loads(monkeypatch, seam):
    raw = '{"text": "a", "priority": 0, "msg_id": "x", "seq": 1}'
    seen = []
    LOAD_SEAMS[seam](monkeypatch, seen)
    want = json.loads(raw)
    seen.clear()
    assert MessageModel.model_validate_json(raw).model_dump() == want
    assert seen
    monkeypatch.undo()
    assert MessageModel.model_validate_json(raw).model_dump() == json.loads(raw)


def test_validate_uses_a_patched_or_overriding_init(monkeypatch):
    calls = []

    class Mine(MessageModel):
        def __init__(self, **kw):
            calls.append(kw)
            super().__init__(**kw)

    raw = '{"text": "a", "msg_id": "x", "seq": 1}'
    assert type(Mine.model_validate_json(raw)) is Mine
    assert calls == [{"text": "a", "msg_id": "x", "seq": 1}]
    monkeypatch.setattr(MessageModel, "__init__", _wrapped(MessageModel.__init__, calls))
    assert MessageModel.model_validate_json(raw).seq == 1
    assert len(calls) == 2


class HashLike:
    """A key with the hash of a name: looking that name up compares it, and
    the first comparison raises."""

    def __init__(self, name, error):
        self.name, self.error, self.fired = name, error, True  # armed once stored

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.fired:
            self.fired = True
            raise self.error
        return False


def shadow_before(namespace, key):
    """Stores `key` so that a lookup of its name meets it first (it takes the
    name's slot, the name is stored again after it); returns the undo."""
    value = namespace.pop(key.name)
    namespace[key] = None
    namespace[key.name] = value

    def undo():
        key.fired = True
        del namespace[key]

    return undo


@pytest.mark.parametrize("name, call", [
    ("dumps", lambda: MessageModel(text="a").model_dump_json()),
    ("loads", lambda: MessageModel.model_validate_json('{"text": "a"}')),
])
@pytest.mark.parametrize("error, propagates", [(KeyboardInterrupt, True), (ValueError("absorbed"), False)])
def test_interrupt_while_checking_json_propagates(name, call, error, propagates):
    key = HashLike(name, error)
    undo = shadow_before(vars(json), key)
    try:
        key.fired = False
        if propagates:
            with pytest.raises(KeyboardInterrupt):
                call()
        else:
            call()
        assert key.fired
    finally:
        undo()


# --- values that change while they are checked, texts of any kind -----------

# A list subclass nested in a field's list changes the outer list while its
# items are checked (its __iter__ runs then). Run in a child interpreter, so
# that reading an item that is gone fails this test rather than the run.
SHRINKING_LIST = r"""
import sys
from halvora.message.message import MessageModel

class Evil(list):
    def __iter__(self):
        CHANGE(outer)
        return iter([])

for name, change in [("clear", lambda o: o.clear()),
                     ("replace", lambda o: o.__setitem__(slice(1, None), [[float("nan")]])),
                     ("shrink", lambda o: o.__delitem__(slice(1, None)))]:
    CHANGE = change
    outer = [Evil(), 1000001, 1000002, [1000003]]
    try:
        m = MessageModel(text="x", payload=outer)
        print(name, m.payload)
    except ValueError as e:
        print(name, type(e).__name__, e)
"""


def test_a_list_that_changes_while_its_items_are_checked(run_child):
    out = run_child(SHRINKING_LIST)
    assert out.stdout.splitlines() == [
        "clear []",
        "replace ValueError message field 'payload' holds a float that is not finite",
        "shrink [[]]",
    ]


class ReprOf:
    def __init__(self, result):
        self.result = result

    def __repr__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def python_repr(m):
    return f"{type(m).__name__}({', '.join(f'{k}={v!r}' for k, v in m.model_dump().items())})"


@pytest.mark.parametrize("name, value", [
    ("v", ReprOf("\ud800")),            # a repr that cannot be encoded
    ("\udc80", "é\udfff"),              # a field name and a str that cannot be
    ("v", ReprOf("\x00\n\U0001F600")),
])
@pytest.mark.parametrize("cls", [MessageModel, Sub])
def test_repr_is_pythons_for_any_text(cls, name, value):
    m = cls(text="t", msg_id="id")
    setattr(m, name, value)
    assert repr(m) == python_repr(m)


@pytest.mark.parametrize("result, error", [
    (ValueError("no repr"), ValueError), (KeyboardInterrupt(), KeyboardInterrupt), (5, TypeError)])
def test_repr_errors_are_the_values_own(result, error):
    m = MessageModel(text="t", v=1)
    m.v = ReprOf(result)
    with pytest.raises(error):
        repr(m)
