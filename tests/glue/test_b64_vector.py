"""The glue's Base64 kernels (the table coder, SSSE3, AVX2, AVX-512 VBMI,
chosen by the processor and lowered by HALVORA_B64_ISA) against base64 and
pybase64's validating decoder, through the front ends that use them: every
kernel in a child interpreter of its own over a sweep of lengths and damaged
texts, and the kernel this processor runs under hypothesis."""

import base64
import os
import subprocess
import sys
import textwrap

import pybase64
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from halvora.utils import strings, textcodec

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
# Characters that are not Base64 (one past each end of every range of the
# alphabet too), "=" among them.
NOT_BASE64 = "=@[`{:,-._ \n\x00\x7f*~"


def _reference(text):
    """What exact Base64 decodes text to: pybase64's validating decoder
    (which refuses exactly what is not exact), base64 for the value."""
    try:
        pybase64.b64decode(text.encode("ascii"), None, True)
    except ValueError:
        return None
    return base64.b64decode(text, validate=True)


def _ours(decode, text):
    try:
        return decode(text)
    except ValueError:
        return None


SWEEP = textwrap.dedent(
    """
    import base64, random, sys
    import pybase64
    from halvora.utils import strings, textcodec

    def reference(text):
        try:
            pybase64.b64decode(text.encode("ascii"), None, True)
        except ValueError:
            return None
        return base64.b64decode(text, validate=True)

    def ours(text):
        try:
            return strings.b64d(text)
        except ValueError:
            return None

    r = random.Random(7)
    lengths = list(range(0, 301))
    for edge in (2048, 3 * 4096, 48 * 1024, 64 * 1024, 192 * 1024):
        lengths += [edge - 49, edge - 48, edge - 47, edge - 1, edge, edge + 1, edge + 47]
    bad = "=@[`{:,-._ \\n\\x00\\x7f*"
    for n in lengths:
        for data in (r.randbytes(n), b"\\xff" * n, bytes(n)):
            text = base64.b64encode(data).decode()
            assert strings.b64encode(data) == text, n
            assert strings.b64encode(bytearray(data)) == text, n
            assert textcodec.b64encode(data) == text, n
            assert strings.b64d(text) == data, n
            assert textcodec.b64decode(text) == data, n
        if not text:
            continue
        # One character changed: everywhere in short texts; around the
        # 16-, 32- and 64-character blocks, the last group and at random in
        # long ones.
        if n <= 120:
            places = range(len(text))
        else:
            places = {0, 15, 16, 31, 32, 63, 64, 65, len(text) - 65, len(text) - 64,
                      len(text) - 5, len(text) - 4, len(text) - 3, len(text) - 2, len(text) - 1}
            places |= {r.randrange(len(text)) for _ in range(6)}
        for i in places:
            for ch in (r.choice(bad), r.choice(bad)):
                damaged = text[:i] + ch + text[i + 1:]
                assert ours(damaged) == reference(damaged), (n, i, ch)
        # Padding moved, dropped, doubled; a group cut short.
        for damaged in (text[:-1], text + "=", text + "====", "====" + text, text[:-4] + "====" + text[-4:],
                        text[:-2] + "==", text[:-1] + "=", text[:-3] + "=" + text[-2:]):
            assert ours(damaged) == reference(damaged), (n, damaged[-8:])
    print("ok")
    """
)


@pytest.mark.parametrize("isa", ["avx512", "avx2", "ssse3", "scalar"])
def test_every_kernel_agrees_with_the_library(isa):
    # Each kernel in a child of its own (the choice is made once, at load);
    # a kernel the processor lacks leaves the best it has.
    env = dict(os.environ, HALVORA_B64_ISA=isa)
    run = subprocess.run([sys.executable, "-c", SWEEP], env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip() == "ok"


SIZES = st.one_of(st.integers(0, 300), st.integers(2000, 2200), st.sampled_from([48 * 1024 - 1, 64 * 1024 + 5]))


@settings(max_examples=150, deadline=None)
@given(data=st.binary(max_size=300) | SIZES.map(os.urandom))
def test_text_is_the_librarys(data):
    text = base64.b64encode(data).decode()
    assert strings.b64encode(data) == text
    assert textcodec.b64encode(bytearray(data)) == text
    assert strings.b64d(text) == data
    assert textcodec.b64decode(text) == data


@settings(max_examples=300, deadline=None)
@given(data=st.data(), n=st.integers(1, 260))
def test_damaged_text_is_judged_as_the_library_judges(data, n):
    text = base64.b64encode(os.urandom(n)).decode()
    edits = data.draw(st.lists(st.tuples(st.integers(0, len(text) - 1), st.sampled_from(NOT_BASE64 + ALPHABET)),
                               min_size=1, max_size=3))
    chars = list(text)
    for at, ch in edits:
        chars[at] = ch
    damaged = "".join(chars)
    expected = _reference(damaged)
    assert _ours(strings.b64d, damaged) == expected
    assert _ours(textcodec.b64decode, damaged) == expected


@settings(max_examples=100, deadline=None)
@given(text=st.text(alphabet=ALPHABET + "=", max_size=200))
def test_any_text_of_the_alphabet_is_judged_as_the_library_judges(text):
    assert _ours(strings.b64d, text) == _reference(text)
