"""Randomised agreement of the C++ fast paths with the interpreter's own
json, float(), base64 and hashlib (the fast paths must give exactly what
these give, and hand everything outside their grammar to them)."""

import base64
import hashlib
import json
import math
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
