"""The glue's JSON writer against json.dumps, through every module that writes
JSON with it: strings.json_dumps_bytes, MessageModel.model_dump_json, the
VaultBlob header and the AsymmetricCrypto envelope. Each must give exactly
what json.dumps gives with the module's arguments (or raise what it raises),
and call whatever json.dumps would call once any part of it is replaced."""

import base64
import builtins
import contextlib
import enum
import json
import json.encoder
import subprocess
import sys

import _json
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from halvora.message.message import MessageModel
from halvora.security.asymseal import AsymmetricCrypto
from halvora.security.vaultblob import VaultBlob
from halvora.utils import strings

COMPACT = (",", ":")


class Int(int):
    pass


class Str(str):
    pass


class Float(float):
    pass


class Color(enum.IntEnum):
    RED = 1


class Dict(dict):
    pass


class List(list):
    pass


# --- the values ---------------------------------------------------------------

CHARS = st.characters(blacklist_categories=()) | st.sampled_from(
    "\x00\x08\t\n\x0c\r\x1f\x7f\x80\xff\"\\/\u2028\ud800\udbff\udc00\udfff\ufeff\uffff\U00010000\U0001f600\U0010ffff")
TEXT = st.text(CHARS, max_size=12)
INTS = st.integers() | st.sampled_from([0, -1, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64, 10**30, -10**40])
FLOATS = st.floats() | st.sampled_from([-0.0, 0.0, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 5e-324, 1.7976931348623157e308,
                                        0.1, 1 / 3, 2.5, float("nan"), float("inf"), float("-inf")])
SUBCLASSED = (st.builds(Int, st.integers()) | st.builds(Str, TEXT) | st.builds(Float, st.floats())
              | st.just(Color.RED) | st.just(True) | st.just(False))
SCALARS = st.none() | st.booleans() | INTS | FLOATS | TEXT | SUBCLASSED
KEYS = TEXT | st.builds(Str, TEXT) | st.integers() | st.floats(allow_nan=False) | st.booleans() | st.none()


def containers(children):
    return (st.lists(children, max_size=4) | st.lists(children, max_size=4).map(tuple)
            | st.dictionaries(TEXT, children, max_size=4) | st.dictionaries(KEYS, children, max_size=3)
            | st.dictionaries(TEXT, children, max_size=2).map(Dict) | st.lists(children, max_size=2).map(List))


VALUES = st.recursive(SCALARS, containers, max_leaves=16)

# Only what a message field holds: no NaN or infinities, str keys.
FIELD_SCALARS = st.none() | st.booleans() | INTS | st.floats(allow_nan=False, allow_infinity=False) | TEXT | SUBCLASSED
FIELD_VALUES = st.recursive(FIELD_SCALARS, lambda ch: st.lists(ch, max_size=4) | st.lists(ch, max_size=3).map(tuple)
                            | st.dictionaries(TEXT, ch, max_size=4), max_leaves=16)


def nested(depth):
    v = 1
    for _ in range(depth):
        v = [v]
    return v


def circular_list():
    a = [1]
    a.append(a)
    return a


def circular_dict():
    d = {"a": 1}
    d["self"] = {"up": d}
    return d


TABLE = [
    {"a": "b", "n": 1}, {}, [], (), "", "plain", "\ud800", "\U0001f600", "\x00\x1f\x7f\"\\", -0.0, 1e16, 5e-324,
    2**63 - 1, 2**63, -2**63 - 1, 10**4400, float("nan"), float("-inf"), True, Int(5), Color.RED, Str("s"),
    Float(1.5), {1: "int key"}, {True: 1, None: 2, 1.5: 3}, {Str("k"): 1}, Dict(a=1), List([1]), {"a": {1, 2}},
    b"bytes", nested(31), nested(32), nested(33), nested(200), nested(100_000), circular_list(), circular_dict(),
    [[], {}, [{}], {"x": []}], ("t", ["u", ("v",)]), {"z": 1, "a": 2},
]


def outcome(fn):
    """("ok", result) or ("raises", type of the error)."""
    try:
        return "ok", fn()
    except Exception as e:  # noqa: BLE001 - the kind is what is compared
        return "raises", type(e)


# --- the four front ends ------------------------------------------------------


def via_strings(value):
    got = outcome(lambda: strings.json_dumps_bytes(value))
    want = outcome(lambda: json.dumps(value, separators=COMPACT).encode())
    assert got == want


def via_message(value, text="t"):
    try:
        m = MessageModel(text=text, v=value)
    except (TypeError, ValueError):
        return
    assert outcome(m.model_dump_json) == outcome(lambda: json.dumps(m.model_dump()))


KEY = bytes(range(32))


class Box(VaultBlob):
    """A password box whose key is given, so that its kdf and scrypt values
    (the header's free members) may be anything."""

    def _derive_key(self, salt):
        return KEY


def header_of(blob):
    return blob[len(VaultBlob.MAGIC):blob.index(b"\n", len(VaultBlob.MAGIC))]


def via_vaultblob(kdf, params=None):
    box = Box(password="pw")
    box._kdf_name, box._scrypt_params = kdf, params
    got = outcome(lambda: box.encrypt(b"secret"))
    if got[0] == "raises":
        # json.dumps refuses the header (or the values make it raise).
        assert outcome(lambda: json.dumps({"kdf": kdf, "scrypt": params}, separators=COMPACT))[0] == "raises"
        return
    line = header_of(got[1])
    h = json.loads(line)
    want = {"v": 1, "alg": "AESGCM", "kdf": kdf, "salt": h["salt"], "nonce": h["nonce"], "scrypt": params}
    assert line == json.dumps(want, separators=COMPACT).encode()


@pytest.fixture(scope="module")
def keys():
    return AsymmetricCrypto.generate_keypair(key_size=2048)


def envelope(version, alg, pub, data=b"hi", aad=None):
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(AsymmetricCrypto, "VERSION", version)
        mp.setattr(AsymmetricCrypto, "ENC_ALG", alg)
        got = outcome(lambda: AsymmetricCrypto.encrypt(data, pub, aad=aad))
        if got[0] == "raises":
            assert outcome(lambda: json.dumps({"v": version, "alg": alg}, separators=COMPACT))[0] == "raises"
            return None
        env = got[1]
        e = json.loads(env)
        want = {"v": version, "alg": alg, "ek": e["ek"], "n": e["n"], "ct": e["ct"]}
        if aad is not None:
            want["aad"] = base64.b64encode(aad).decode()
        assert env == json.dumps(want, separators=COMPACT).encode()
        return env


# --- agreement ----------------------------------------------------------------


@pytest.mark.parametrize("value", TABLE, ids=lambda v: type(v).__name__)
def test_table_agrees_with_json_dumps(value, keys):
    via_strings(value)
    via_message(value)
    via_vaultblob(value, value)
    envelope(value, value, keys[1])


@settings(max_examples=300, deadline=None)
@given(VALUES)
def test_strings_agree_with_json_dumps(value):
    via_strings(value)


@settings(max_examples=200, deadline=None)
@given(TEXT, FIELD_VALUES)
@example("t", {"a": [1, 2.5, None, True, "\u00e9"]})
def test_message_agrees_with_json_dumps(text, value):
    via_message(value, text)


@settings(max_examples=100, deadline=None)
@given(VALUES, VALUES)
def test_vault_header_agrees_with_json_dumps(kdf, params):
    via_vaultblob(kdf, params)


@settings(max_examples=40, deadline=None)
@given(VALUES, VALUES)
def test_envelope_agrees_with_json_dumps(keys, version, alg):
    envelope(version, alg, keys[1])


@pytest.mark.parametrize("size", [0, 1, 100, 64 * 1024, 200_000])
@pytest.mark.parametrize("aad", [None, b"", b"meta\x00"])
def test_envelope_sizes_and_aad(keys, size, aad):
    priv, pub = keys
    data = bytes(range(256)) * (size // 256) + bytes(size % 256)
    env = envelope(1, "RSA-OAEP-AESGCM", pub, data, aad)
    assert AsymmetricCrypto.decrypt(env, priv) == data


# Near the recursion limit the writer leaves the value to json.dumps, which
# then meets the limit (or not) as it would without the writer. A child
# interpreter, with a limit set low.
RECURSION = r"""
import json, sys
from halvora.utils import strings
from halvora.message.message import MessageModel

def nested(depth):
    v = 1
    for _ in range(depth):
        v = [v]
    return v

def outcome(fn):
    try:
        return fn()
    except RecursionError:
        return "RecursionError"

def probe(limit, depth, calls):
    v = nested(depth)
    m = MessageModel(text="t", v=v) if depth < 60 else None
    def inner(n):
        if n:
            return inner(n - 1)
        got = outcome(lambda: strings.json_dumps_bytes(v))
        want = outcome(lambda: json.dumps(v, separators=(",", ":")).encode())
        assert got == want, (limit, depth, calls, got, want)
        if m is not None:
            got = outcome(lambda: m.model_dump_json())  # one frame on each side, as above
            want = outcome(lambda: json.dumps(m.model_dump()))
            assert got == want, (limit, depth, calls, got, want)
    inner(calls)

for limit in (60, 80):
    sys.setrecursionlimit(limit)
    for calls in range(0, limit, 3):
        for depth in range(0, 40):
            try:
                probe(limit, depth, calls)
            except RecursionError:
                pass  # the test's own frames met the limit
    sys.setrecursionlimit(1000)
print("ok")
"""


def test_recursion_limit_is_met_as_json_dumps_meets_it():
    r = subprocess.run([sys.executable, "-c", RECURSION], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# --- a replaced library is called -------------------------------------------


def counting(fn, calls, name):
    def wrapper(*args, **kwargs):
        calls.append(name)
        return fn(*args, **kwargs)
    return wrapper


class CountingEncoder(json.JSONEncoder):
    calls = None

    def encode(self, o):
        self.calls.append("encoder")
        return super().encode(o)


def variant(mp, name, calls):
    """Replaces a part of json.dumps (with a stand-in that records its calls);
    answers which front ends' json.dumps calls reach the part: "default" (the
    no-argument call, through json._default_encoder), "compact" (with
    separators, through a new JSONEncoder), or both."""
    E = json.JSONEncoder
    both = {"default", "compact"}
    if name == "wrapped dumps":
        mp.setattr(json, "dumps", counting(json.dumps, calls, name))
        return both
    if name == "replaced _default_encoder":
        CountingEncoder.calls = calls
        mp.setattr(json, "_default_encoder", CountingEncoder())
        return {"default"}
    if name == "sorting _default_encoder":
        mp.setattr(json, "_default_encoder", E(sort_keys=True))
        return set()
    if name == "_default_encoder setting":
        mp.setattr(json._default_encoder, "sort_keys", True)
        return set()
    if name == "_default_encoder class":
        CountingEncoder.calls = calls
        mp.setattr(json._default_encoder, "__class__", CountingEncoder)
        return {"default"}
    if name == "wrapped c_make_encoder":
        mp.setattr(json.encoder, "c_make_encoder", counting(json.encoder.c_make_encoder, calls, name))
        return both
    if name == "c_make_encoder replaced everywhere":
        made = json.encoder.c_make_encoder

        class Maker:  # a class of its own, put where the library's was
            def __init__(self, *args):
                self.encoder = made(*args)

            def __call__(self, *args):
                calls.append(name)
                return self.encoder(*args)
        mp.setattr(json.encoder, "c_make_encoder", Maker)
        mp.setattr(_json, "make_encoder", Maker)
        return both
    if name == "no c_make_encoder":
        mp.setattr(json.encoder, "c_make_encoder", None)
        mp.setattr(json.encoder, "_make_iterencode", counting(json.encoder._make_iterencode, calls, name))
        return both
    if name == "wrapped escaper":
        mp.setattr(json.encoder, "encode_basestring_ascii",
                   counting(json.encoder.encode_basestring_ascii, calls, name))
        return both
    if name == "sort_keys keyword default":
        mp.setitem(json.dumps.__kwdefaults__, "sort_keys", True)
        return set()
    if name == "JSONEncoder.__init__":
        mp.setattr(E, "__init__", counting(E.__init__, calls, name))
        return {"compact"}
    if name == "class attribute sort_keys":
        mp.setattr(E, "sort_keys", property(lambda self: True, lambda self, v: None), raising=False)
        return set()
    if name == "class item_separator":
        mp.setattr(E, "item_separator", " ; ")
        return set()
    if name == "INFINITY":
        mp.setattr(json.encoder, "INFINITY", "not a float")  # iterencode's -INFINITY then raises
        return set()
    if name == "builtin isinstance":
        mp.setattr(builtins, "isinstance", counting(isinstance, calls, name))
        return both
    raise AssertionError(name)


VARIANTS = ["wrapped dumps", "replaced _default_encoder", "sorting _default_encoder", "_default_encoder setting",
            "_default_encoder class", "wrapped c_make_encoder", "c_make_encoder replaced everywhere",
            "no c_make_encoder", "wrapped escaper", "sort_keys keyword default",
            "JSONEncoder.__init__", "class attribute sort_keys", "class item_separator", "INFINITY",
            "builtin isinstance"]

VALUE = {"z": "\u00e9", "b": [1, 2.5, None, True], "a": {"d": "x", "c": []}}


@pytest.mark.parametrize("name", VARIANTS)
def test_a_replaced_part_of_json_dumps_is_called(monkeypatch, keys, name):
    m = MessageModel(text="t", **VALUE)
    box = Box(password="pw")
    box._kdf_name, box._scrypt_params = "scrypt", VALUE
    # Each front end once with the library as it is, so that what they
    # found is kept, then with the part replaced.
    strings.json_dumps_bytes(VALUE), m.model_dump_json(), box.encrypt(b"x"), envelope(1, "A", keys[1])
    calls = []
    reached = variant(monkeypatch, name, calls)

    def check(kind, got, want):
        assert got == want
        assert bool(calls) == (kind in reached), (kind, calls)
        calls.clear()

    want = outcome(lambda: json.dumps(VALUE, separators=COMPACT).encode())
    calls.clear()
    check("compact", outcome(lambda: strings.json_dumps_bytes(VALUE)), want)

    want = outcome(lambda: json.dumps(m.model_dump()))
    calls.clear()
    check("default", outcome(m.model_dump_json), want)

    blob = outcome(lambda: box.encrypt(b"x"))
    got_calls = list(calls)  # before the checks' own json.loads
    if blob[0] == "ok":
        h = json.loads(header_of(blob[1]))
        got = ("ok", header_of(blob[1]))
        full = {"v": 1, "alg": "AESGCM", "kdf": "scrypt", "salt": h["salt"], "nonce": h["nonce"], "scrypt": VALUE}
    else:
        got, full = blob[:1], {"kdf": "scrypt", "scrypt": VALUE}
    want = outcome(lambda: json.dumps(full, separators=COMPACT).encode())
    calls[:] = got_calls
    check("compact", got, want if got[0] == "ok" else want[:1])

    env = outcome(lambda: AsymmetricCrypto.encrypt(b"hi", keys[1]))
    got_calls = list(calls)
    if env[0] == "ok":
        e = json.loads(env[1])
        got = env
        full = {"v": 1, "alg": AsymmetricCrypto.ENC_ALG, "ek": e["ek"], "n": e["n"], "ct": e["ct"]}
    else:
        got, full = env[:1], {"v": 1, "alg": AsymmetricCrypto.ENC_ALG}
    want = outcome(lambda: json.dumps(full, separators=COMPACT).encode())
    calls[:] = got_calls
    check("compact", got, want if got[0] == "ok" else want[:1])

    # Undone, the writer is back: json's own code runs no more.
    monkeypatch.undo()
    calls.clear()
    assert strings.json_dumps_bytes(VALUE) == json.dumps(VALUE, separators=COMPACT).encode()
    assert m.model_dump_json() == json.dumps(m.model_dump())


def test_the_writer_runs_no_json_code(keys):
    """With the library untouched, no frame of the json package runs."""
    frames = []
    m = MessageModel(text="t", **VALUE)
    box = Box(password="pw")
    box._kdf_name, box._scrypt_params = "scrypt", VALUE
    calls = [lambda: strings.json_dumps_bytes(VALUE), m.model_dump_json, lambda: box.encrypt(b"x"),
             lambda: AsymmetricCrypto.encrypt(b"hi", keys[1])]
    for fn in calls:
        fn()

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.startswith(json.__path__[0]):
            frames.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        for fn in calls:
            fn()
    finally:
        sys.setprofile(None)
    assert frames == []


# A __new__ set on JSONEncoder and deleted again leaves the class unable to
# take json.dumps's keywords: only in a child interpreter.
NEW = r"""
import json
from halvora.utils import strings
calls = []
def new(cls, **kw):
    calls.append(kw)
    return object.__new__(cls)
strings.json_dumps_bytes({"a": 1})
json.JSONEncoder.__new__ = staticmethod(new)
assert strings.json_dumps_bytes({"a": [1.5]}) == b'{"a":[1.5]}'
assert len(calls) == 1
print("ok")
"""


def test_a_new_set_on_jsonencoder_is_called():
    r = subprocess.run([sys.executable, "-c", NEW], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
