"""Randomised agreement of the C++ fast paths with the interpreter's own
json, float(), base64 and hashlib (the fast paths must give exactly what
these give, and hand everything outside their grammar to them)."""

import base64
import hashlib
import json
import math
import os
import re
import struct

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from halvora.utils import strings, textcodec
from halvora.utils.digesthex import md5
from halvora.utils.valuecast import ValueCast

SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# Sizes either side of where the vectorised coder takes over (2048), and
# odd remainders for the padding.
SIZES = st.one_of(st.integers(0, 70), st.integers(2030, 2100), st.integers(60_000, 70_000))

EXACT = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")


def exact_b64(text):
    """The strict rule stated directly: alphabet only, length a multiple of
    four, at most two "=" and only at the very end."""
    if not text.isascii() or not EXACT.fullmatch(text):
        return None
    return base64.b64decode(text, validate=True)


@SETTINGS
@given(data=st.data(), n=SIZES)
def test_b64_encoders_agree_with_base64(data, n):
    raw = data.draw(st.binary(min_size=n, max_size=n))
    want = base64.b64encode(raw).decode("ascii")
    assert textcodec.b64encode(raw) == want
    assert textcodec.b64encode(bytearray(raw)) == want
    assert strings.b64encode(raw) == want
    assert strings.b64encode(bytearray(raw)) == want


B64_NOISE = st.sampled_from(list("AZaz09+/=") + ["\x00", "\n", " ", "\t", "-", "_", "\x7f", "é", "\x1f", "=="])


@SETTINGS
@given(data=st.data(), n=SIZES, edits=st.integers(0, 3))
@example(data=None, n=3, edits=-1)
def test_b64_decoders_agree_with_the_strict_rule(data, n, edits):
    if edits == -1:  # surplus padding after a full group
        text = "YWJj="
    else:
        raw = data.draw(st.binary(min_size=n, max_size=n))
        chars = list(base64.b64encode(raw).decode("ascii"))
        for _ in range(edits):
            at = data.draw(st.integers(0, len(chars)))
            what = data.draw(B64_NOISE)
            if chars and data.draw(st.booleans()):
                chars[min(at, len(chars) - 1)] = what
            else:
                chars.insert(at, what)
        text = "".join(chars)
    want = exact_b64(text)
    for decode in (textcodec.b64decode, strings.b64d):
        if want is None:
            with pytest.raises(ValueError, match="^Base64 解码失败: "):
                decode(text)
        else:
            assert decode(text) == want


def ref_float(value):
    try:
        return True, float(value)
    except (ValueError, TypeError):
        return False, None


def same_float(a, b):
    if a[0] != b[0] or not a[0]:
        return a == b
    x, y = a[1], b[1]
    return type(x) is type(y) is float and (
        struct.pack("<d", x) == struct.pack("<d", y) or (math.isnan(x) and math.isnan(y))
    )


FLOAT_PARTS = st.sampled_from(
    list("0123456789") * 3
    + list(".eE+-_")
    + [" ", "\t", "\n", "\x0b", "\x0c", "\r", "\x1c", "\x00", "\x85"]
    + ["inf", "nan", "Infinity", "-iNF", "+NaN", "infinit", "0x1p3", "1e400", "1e-400", "9" * 30]
)


@SETTINGS
@given(st.lists(FLOAT_PARTS, max_size=12).map("".join))
@example("3.25")
@example(" -0.0 ")
@example("1_000.5")
@example("4.9e-324")
@example("2.4703282292062328e-324")
@example("1.7976931348623159e308")
@example("9007199254740993")
@example("0." + "0" * 400 + "1")
@example("1" * 5000)
def test_ffloat_agrees_with_float(text):
    assert same_float(ValueCast.fFloat(text), ref_float(text))


@SETTINGS
@given(st.floats(allow_nan=False) | st.floats(width=32), st.sampled_from(["{!r}", "{:.17g}", "{:e}", "{:.3f}", "{:.25e}"]))
def test_ffloat_reads_printed_floats_like_float(x, fmt):
    text = fmt.format(x)
    assert same_float(ValueCast.fFloat(text), ref_float(text))


def ref_json(value):
    try:
        return True, json.loads(value)
    except Exception:
        return False, None


JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True) | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=5), inner, max_size=4),
    max_leaves=12,
)
BLANKS = st.sampled_from(["", " ", "\t", "\n", "\r", "\x0b", "\x00", "\ufeff", "\u3000", "x", ","])


@SETTINGS
@given(JSON_VALUES, BLANKS, BLANKS, st.booleans())
@example(1, "\ufeff", "", False)
def test_json_readers_agree_with_json_loads(value, before, after, ascii_only):
    text = before + json.dumps(value, ensure_ascii=ascii_only) + after
    want = ref_json(text)
    got = ValueCast.fJSON(text)
    assert got[0] == want[0]
    if want[0]:
        assert json.dumps(got[1]) == json.dumps(want[1])
    # The bytes reader gives json.loads' value or its kind of error.
    blob = text.encode("utf-8", "surrogatepass")
    try:
        expected = json.loads(blob)
    except Exception as e:
        with pytest.raises(type(e)):
            strings.json_loads_bytes(blob)
    else:
        assert json.dumps(strings.json_loads_bytes(blob)) == json.dumps(expected)


@SETTINGS
@given(st.text(st.characters(blacklist_categories=("Cs",)) | st.sampled_from(["\x00", "\ud800", "\x1f"])))
def test_md5_agrees_with_hashlib(text):
    try:
        want = hashlib.md5(text.encode("utf-8")).hexdigest()
    except UnicodeEncodeError:
        assert md5(text) == (False, None)
        return
    assert md5(text) == (True, want)
    assert md5(text, 16) == (True, want[8:24])


@pytest.mark.parametrize("change", ["decoder", "scanner"])
def test_json_readers_see_a_changed_default_decoder(monkeypatch, change):
    import decimal

    text = '{"x": 1.5}'
    assert ValueCast.fJSON(text) == (True, {"x": 1.5})  # the library's scanner found and kept
    assert strings.json_loads_bytes(text.encode()) == {"x": 1.5}
    other = json.JSONDecoder(parse_float=decimal.Decimal)
    if change == "decoder":
        monkeypatch.setattr(json, "_default_decoder", other)
    else:
        monkeypatch.setattr(json._default_decoder, "scan_once", other.scan_once)
    assert ValueCast.fJSON(text) == (True, {"x": decimal.Decimal("1.5")})
    assert strings.json_loads_bytes(text.encode()) == {"x": decimal.Decimal("1.5")}
    monkeypatch.undo()
    assert ValueCast.fJSON(text) == (True, {"x": 1.5})


def test_json_readers_see_a_scanner_made_where_the_old_one_was():
    """The decoder's scanner let go and another made in its place between
    two calls (at the same address, unless something still holds the old
    one): the new one's hooks are the ones json.loads runs, on text the
    fast path reads by itself too."""
    dec = json._default_decoder
    text = '{"x": 1}'
    original = dec.scan_once
    try:
        for _ in range(20):
            dec.scan_once = json.scanner.make_scanner(dec)  # plain: taken by the fast path
            json._touched = True  # and looked at again
            del json._touched
            assert ValueCast.fJSON(text) == (True, {"x": 1})
            assert json_frames(ValueCast.fJSON, text) == []
            assert strings.json_loads_bytes(text.encode()) == {"x": 1}
            hooked = json.JSONDecoder(object_pairs_hook=list)
            del dec.scan_once  # let go here
            dec.scan_once = json.scanner.make_scanner(hooked)
            assert ValueCast.fJSON(text) == (True, [("x", 1)])
            assert strings.json_loads_bytes(text.encode()) == [("x", 1)]
    finally:
        dec.scan_once = original
    assert ValueCast.fJSON(text) == (True, {"x": 1})


def json_frames(fn, *args):
    """The names of the json package's Python functions that fn(*args) runs."""
    frames = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.startswith(os.path.dirname(json.__file__)):
            frames.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        fn(*args)
    finally:
        sys.setprofile(None)
    return frames


# --- fast paths stand in only for the library's own, unchanged objects -------

import binascii
import contextlib
import functools
import sys


def counting(fn, calls):
    """A functools.wraps wrapper of fn that records each call."""

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        calls.append(getattr(fn, "__name__", "callable"))
        return fn(*args, **kwargs)

    return wrapper


@contextlib.contextmanager
def replaced(target, name, value):
    had = name in vars(target)
    old = vars(target).get(name)
    setattr(target, name, value)
    try:
        yield
    finally:
        if had:
            setattr(target, name, old)
        else:
            delattr(target, name)


class CountingDecoder(json.JSONDecoder):
    calls = None

    def decode(self, s, *args, **kwargs):
        CountingDecoder.calls.append("subclass decode")
        return super().decode(s, *args, **kwargs)


class PlainSubDecoder(json.JSONDecoder):
    pass


def loads_variant(name, calls):
    """The change `name` made to what json.loads runs; the context installs it."""
    D = json.decoder.JSONDecoder
    dec = json._default_decoder
    if name == "wrapped loads":
        return replaced(json, "loads", counting(json.loads, calls))
    if name == "patched decode":
        return replaced(D, "decode", counting(D.decode, calls))
    if name == "patched raw_decode":
        return replaced(D, "raw_decode", counting(D.raw_decode, calls))
    if name == "instance decode":
        return replaced(dec, "decode", counting(dec.decode, calls))
    if name == "instance raw_decode":
        return replaced(dec, "raw_decode", counting(dec.raw_decode, calls))
    if name == "replaced scan_once":
        return replaced(dec, "scan_once", counting(dec.scan_once, calls))
    if name == "subclass decoder":
        CountingDecoder.calls = calls
        return replaced(json, "_default_decoder", CountingDecoder())
    if name == "plain subclass decoder":
        return replaced(json, "_default_decoder", PlainSubDecoder())
    if name == "loads code replaced":
        return code_replaced(json.loads, _other_loads.__code__, calls)
    # The decoder's own attributes changed each way Python code can change
    # them, after the fast path has seen them.
    if name == "instance dict replaced":
        return swapped(lambda: vars(dec), lambda d: setattr(dec, "__dict__", d),
                       lambda d: setattr(dec, "__dict__", {**d, "scan_once": counting(d["scan_once"], calls)}))
    if name == "object.__setattr__ scan_once":
        return swapped(lambda: dec.scan_once, lambda v: object.__setattr__(dec, "scan_once", v),
                       lambda v: object.__setattr__(dec, "scan_once", counting(v, calls)))
    if name == "vars() scan_once":
        return swapped(lambda: dec.scan_once, lambda v: vars(dec).__setitem__("scan_once", v),
                       lambda v: vars(dec).__setitem__("scan_once", counting(v, calls)))
    if name == "vars() decode":
        return swapped(lambda: None, lambda _: vars(dec).pop("decode"),
                       lambda _: vars(dec).__setitem__("decode", counting(dec.decode, calls)))
    if name == "class data descriptor":
        return swapped(lambda: None, lambda _: delattr(D, "scan_once"),
                       lambda _: setattr(D, "scan_once", property(lambda self: counting(vars(self)["scan_once"], calls))))
    return contextlib.nullcontext()


@contextlib.contextmanager
def swapped(get, put_back, change):
    old = get()
    change(old)
    try:
        yield
    finally:
        put_back(old)


def _other_loads(s, *, cls=None, object_hook=None, parse_float=None, parse_int=None, parse_constant=None,
                 object_pairs_hook=None, **kw):
    # Runs with json's namespace as its globals: it reaches the test only
    # through sys.
    __import__("sys")._code_calls.append("replaced code")
    return __import__("json").decoder.JSONDecoder().decode(s)


@contextlib.contextmanager
def code_replaced(fn, code, calls):
    old = fn.__code__
    sys._code_calls = calls
    fn.__code__ = code
    try:
        yield
    finally:
        fn.__code__ = old
        del sys._code_calls


LOADS_VARIANTS = ["library", "wrapped loads", "patched decode", "patched raw_decode", "instance decode",
                  "instance raw_decode", "replaced scan_once", "subclass decoder", "plain subclass decoder",
                  "loads code replaced", "instance dict replaced", "object.__setattr__ scan_once",
                  "vars() scan_once", "vars() decode", "class data descriptor"]


def reached(variant, text):
    """Whether json.loads(text) reaches the replaced object."""
    if variant in ("library", "plain subclass decoder"):
        return False
    if variant in ("wrapped loads", "loads code replaced"):
        return True
    return not text.startswith("\ufeff")


def outcome(fn, *args):
    try:
        return "value", json.dumps(fn(*args))
    except Exception as e:
        return "error", type(e)


@pytest.mark.parametrize("variant", LOADS_VARIANTS)
def test_json_readers_call_what_json_loads_calls(variant):
    calls = []

    @settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(JSON_VALUES, BLANKS, BLANKS)
    @example({"a": [1, 2]}, "", "")
    def check(value, before, after):
        text = before + json.dumps(value) + after
        blob = text.encode("utf-8", "surrogatepass")
        with loads_variant(variant, calls):
            want = ref_json(text)
            want_bytes = outcome(json.loads, blob)
            del calls[:]
            got = ValueCast.fJSON(text)
            assert bool(calls) == reached(variant, text)
            del calls[:]
            got_bytes = outcome(strings.json_loads_bytes, blob)
            if text[:1] == "{" and blob[1:2] != b"\x00":
                assert bool(calls) == reached(variant, text)
        assert got[0] == want[0]
        if want[0]:
            assert json.dumps(got[1]) == json.dumps(want[1])
        assert got_bytes == want_bytes

    check()


def shared_strs(value):
    """The str objects of a decoded value in order, each as the index of
    its first appearance: which keys and values are one object."""
    seen, out = {}, []

    def walk(v):
        if isinstance(v, str):
            out.append(seen.setdefault(id(v), len(seen)))
            out.append(sys.getrefcount(v) > 1_000_000)  # the interpreter's own (immortal or cached) str
        elif isinstance(v, list):
            for x in v:
                walk(x)
        elif isinstance(v, dict):
            for k, x in v.items():
                walk(k)
                walk(x)

    walk(value)
    return out


@pytest.mark.parametrize("text", [
    '{"a": [1, 2], "b": "x"}',
    '[{"id": 1, "name": "ab"}, {"id": 2, "name": "ab"}, {"id": 3, "name": ""}]',
    '{"ab": "ab", "cd": {"ab": "cd", "cd": ["ab", "cd", "a", "a"]}}',
    '[{"k": "k"}, {"k": "k"}, {"": ""}, {"": "", "x": "xy"}]',
    '{"same": 1, "same": 2, "other": {"same": 3}}',
])
def test_json_readers_share_strs_as_json_loads(text):
    """Repeated keys are one str, one-character and empty strs the
    interpreter's own, exactly where json.loads makes them so."""
    got = ValueCast.fJSON(text)
    want = json.loads(text)
    assert got == (True, want)
    if sys.version_info >= (3, 12):  # before 3.12 a cached str's count is not marked
        assert shared_strs(got[1]) == shared_strs(want)
    else:
        assert shared_strs(got[1])[::2] == shared_strs(want)[::2]
    assert shared_strs(strings.json_loads_bytes(text.encode()))[::2] == shared_strs(want)[::2]


@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 17])
@pytest.mark.parametrize("end", ["]", "", ",", ", ]", "] x", ", 1e5]", ', "\\n"]', ", [[]]]"])
def test_json_readers_agree_on_arrays_of_any_length(n, end):
    text = "[" + ", ".join(str(i) if i % 3 else f'"s{i}"' for i in range(n)) + end
    if n == 0 and end.startswith(","):
        text = "[" + end[1:]
    assert ValueCast.fJSON(text) == ref_json(text)
    assert ValueCast.fJSON('{"k": ' + text + "}") == ref_json('{"k": ' + text + "}")


def test_json_fast_path_is_live():
    """With the library's json untouched, no Python frame of json runs."""
    frames = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.startswith(os.path.dirname(json.__file__)):
            frames.append(frame.f_code.co_name)

    text = '{"a": [1, 2], "b": "x"}'
    ValueCast.fJSON(text)  # the check made once
    strings.json_dumps_bytes({"a": "b"})
    sys.setprofile(profile)
    try:
        ok = ValueCast.fJSON(text), strings.json_loads_bytes(text.encode()), strings.json_dumps_bytes({"a": "b"})
    finally:
        sys.setprofile(None)
    assert ok == ((True, {"a": [1, 2], "b": "x"}), {"a": [1, 2], "b": "x"}, b'{"a":"b"}')
    assert frames == []
    with loads_variant("patched raw_decode", []):
        sys.setprofile(profile)
        try:
            ValueCast.fJSON(text)
        finally:
            sys.setprofile(None)
    assert "raw_decode" in frames


def dumps_variant(name, calls):
    E = json.encoder.JSONEncoder
    if name == "wrapped dumps":
        return replaced(json, "dumps", counting(json.dumps, calls))
    if name == "patched encode":
        return replaced(E, "encode", counting(E.encode, calls))
    if name == "patched iterencode":
        return replaced(E, "iterencode", counting(E.iterencode, calls))
    if name == "patched encode_basestring_ascii":
        return replaced(json.encoder, "encode_basestring_ascii",
                        counting(json.encoder.encode_basestring_ascii, calls))
    if name == "replaced JSONEncoder":
        class Counting(E):
            def encode(self, o):
                calls.append("subclass encode")
                return super().encode(o)
        return replaced(json, "JSONEncoder", Counting)
    return contextlib.nullcontext()


DUMPS_VARIANTS = ["library", "wrapped dumps", "patched encode", "patched iterencode",
                  "patched encode_basestring_ascii", "replaced JSONEncoder"]
FLAT = st.dictionaries(st.text(max_size=6), st.text(max_size=6) | st.integers(), max_size=4)


@pytest.mark.parametrize("variant", DUMPS_VARIANTS)
def test_json_writer_calls_what_json_dumps_calls(variant):
    calls = []

    @settings(max_examples=40, deadline=None)
    @given(FLAT)
    @example({"a": "b", "n": 1})
    def check(obj):
        with dumps_variant(variant, calls):
            want = json.dumps(obj, separators=(",", ":")).encode()
            del calls[:]
            got = strings.json_dumps_bytes(obj)
            # Every variant is reached by a non-empty str member.
            if any(isinstance(v, str) for v in obj.values()) or variant in ("wrapped dumps", "patched encode",
                                                                           "patched iterencode",
                                                                           "replaced JSONEncoder"):
                assert bool(calls) == (variant != "library")
        assert got == want

    check()


def b64_variant(name, calls):
    if name == "wrapped b64encode":
        return replaced(base64, "b64encode", counting(base64.b64encode, calls))
    if name == "wrapped b64decode":
        return replaced(base64, "b64decode", counting(base64.b64decode, calls))
    if name == "patched b2a_base64":
        return replaced(binascii, "b2a_base64", counting(binascii.b2a_base64, calls))
    if name == "patched a2b_base64":
        return replaced(binascii, "a2b_base64", counting(binascii.a2b_base64, calls))
    return contextlib.nullcontext()


@pytest.mark.parametrize("variant", ["library", "wrapped b64encode", "wrapped b64decode", "patched b2a_base64",
                                     "patched a2b_base64"])
def test_textcodec_calls_what_base64_calls(variant):
    calls = []

    @settings(max_examples=40, deadline=None)
    @given(st.binary(max_size=80), st.sampled_from(["", "=", "\n", "-", "é"]))
    def check(raw, junk):
        with b64_variant(variant, calls):
            text = base64.b64encode(raw).decode("ascii")
            del calls[:]
            assert textcodec.b64encode(raw) == text
            assert bool(calls) == (variant in ("wrapped b64encode", "patched b2a_base64"))
            del calls[:]
            assert textcodec.b64decode(text) == raw
            assert bool(calls) == (variant in ("wrapped b64decode", "patched a2b_base64"))
            bad = text + junk
            own_decoder = variant not in ("wrapped b64decode", "patched a2b_base64")
            if junk and own_decoder:
                with pytest.raises(ValueError, match="^Base64 解码失败: "):
                    textcodec.b64decode(bad)
            elif junk:
                # What the replaced decoder gives, its errors wrapped.
                try:
                    want = base64.b64decode(bad, validate=True)
                except Exception:
                    with pytest.raises(ValueError, match="^Base64 解码失败: "):
                        textcodec.b64decode(bad)
                else:
                    assert textcodec.b64decode(bad) == want

    check()


def test_textcodec_returns_what_a_replaced_base64_gives():
    with replaced(base64, "b64encode", lambda b: b"PATCHED"):
        assert textcodec.b64encode(b"hi") == "PATCHED"
    with replaced(base64, "b64decode", lambda s, validate=False: b"PATCHED"):
        assert textcodec.b64decode("!!!") == b"PATCHED"
    with replaced(binascii, "b2a_base64", lambda s, newline=True: b"QQ=="):
        assert textcodec.b64encode(b"hi") == "QQ=="
    assert textcodec.b64encode(b"hi") == "aGk="


@pytest.mark.parametrize("variant", ["wrapped", "replaced", "library"])
def test_md5_calls_a_replaced_constructor(variant):
    calls = []
    if variant == "wrapped":
        ctx = replaced(hashlib, "md5", counting(hashlib.md5, calls))
    elif variant == "replaced":
        ctx = replaced(hashlib, "md5", lambda *a, **k: calls.append(1) or hashlib.sha1(*a, **k))
    else:
        ctx = contextlib.nullcontext()
    with ctx:
        got = md5("abc")
    want = hashlib.sha1(b"abc").hexdigest() if variant == "replaced" else hashlib.md5(b"abc").hexdigest()
    assert got == (True, want)
    assert bool(calls) == (variant != "library")


# --- one Base64 refusal ---------------------------------------------------

B64_CHARS = st.sampled_from(list("AQYWJjZa+/=") + ["-", " ", "\n", "é", "\x00"])


def binascii_says(text):
    try:
        base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as e:
        return str(e)
    return None


@SETTINGS
@given(st.text(B64_CHARS, max_size=14))
@example("YWJj=")
@example("=AAA")
@example("YQ=a")
@example("YWJjZ")
def test_b64_decoders_refuse_alike_in_the_librarys_words(text):
    lib = binascii_says(text)
    exact = exact_b64(text)
    outcomes = []
    for fn in (strings.b64d, textcodec.b64decode):
        try:
            outcomes.append(("value", fn(text)))
        except ValueError as e:
            outcomes.append(("error", str(e), type(e.__cause__)))
    assert outcomes[0] == outcomes[1]
    if exact is not None:
        assert outcomes[0] == ("value", exact)
        return
    kind, message, cause = outcomes[0]
    assert kind == "error" and message.startswith("Base64 解码失败: ")
    why = message[len("Base64 解码失败: "):]
    if lib is None:
        assert why == "Excess padding not allowed"
        assert cause is binascii.Error
    elif sys.version_info[:2] == (3, 11):
        assert why == lib


# --- the other readers and writers that stand in for json and base64 --------


@pytest.mark.parametrize("variant", ["library", "wrapped loads", "patched raw_decode", "instance decode"])
def test_message_reader_calls_what_json_loads_calls(variant):
    message = pytest.importorskip("halvora.message.message")
    calls = []
    text = '{"text": "x", "msg_id": "m1", "priority": 2}'
    with loads_variant(variant, calls):
        model = message.MessageModel.model_validate_json(text)
    assert (model.text, model.msg_id, model.priority) == ("x", "m1", 2)
    assert bool(calls) == (variant != "library")


def vault_variant(name, calls):
    if name in ("wrapped dumps", "patched encode_basestring_ascii"):
        return dumps_variant(name, calls)
    if name in ("wrapped loads", "patched raw_decode"):
        return loads_variant(name, calls)
    return b64_variant(name, calls)


@pytest.mark.parametrize("variant", ["library", "wrapped dumps", "patched encode_basestring_ascii",
                                     "wrapped b64encode", "patched b2a_base64", "wrapped loads",
                                     "patched raw_decode", "wrapped b64decode"])
def test_vault_header_calls_what_the_module_calls(variant):
    vaultblob = pytest.importorskip("halvora.security.vaultblob")
    calls = []
    blob = vaultblob.VaultBlob(key=bytes(32))
    with vault_variant(variant, calls):
        sealed = blob.encrypt(b"secret")
        assert blob.decrypt(sealed) == b"secret"
    assert bool(calls) == (variant != "library")


@pytest.mark.parametrize("variant", ["library", "wrapped dumps", "patched encode_basestring_ascii"])
def test_envelope_writer_calls_what_json_dumps_calls(variant):
    asymseal = pytest.importorskip("halvora.security.asymseal")
    crypto = asymseal.AsymmetricCrypto
    priv, pub = crypto.generate_keypair(key_size=2048)
    calls = []
    with dumps_variant(variant, calls):
        env = crypto.encrypt(b"hi", pub)
    assert json.loads(env)["v"] == 1
    assert crypto.decrypt(env, priv) == b"hi"
    assert bool(calls) == (variant != "library")


@pytest.mark.parametrize("text", [
    "01", "-", "-0", "[1,]", '{"a":1,}', "[01]", "1 2", '{"a" 1}', "tru", "nul", "[true,false,null]",
    '{"a":1,"a":2,"b":3}', "9" * 18, "9" * 19, "-" + "9" * 18, '"\x7f"', '"\x1f"', '"a\\nb"', "[" * 60 + "]" * 60,
    "[" * 47 + "1" + "]" * 47, " \t\n\r[1 , 2]\r\n", "[1.5]", "1e5", "NaN", "-Infinity", '{"a":[1,{"b":{}}]}',
    "[]x", '{"a":"b"', "[1", "", "  ", '["a",]', "{,}", '{"a":}', "[-]", "[--1]", "[1-]", '"\u00e9"',
])
def test_json_reader_edges_agree_with_json_loads(text):
    want = ref_json(text)
    got = ValueCast.fJSON(text)
    assert got[0] == want[0]
    if want[0]:
        assert json.dumps(got[1]) == json.dumps(want[1])
        assert list(got[1]) == list(want[1]) if isinstance(want[1], dict) else True


@pytest.mark.parametrize("n", [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 4095, 4096, 4097, 10_000])
def test_md5_block_edges_agree_with_hashlib(n):
    text = "".join(chr(33 + (i * 7) % 90) for i in range(n))
    want = hashlib.md5(text.encode()).hexdigest()
    assert md5(text) == (True, want)
    assert md5(text, 16) == (True, want[8:24])
