"""The envelope's ciphertext coded by the glue's own kernels, chunk by chunk
straight into the envelope and out of it: byte for byte the direct
envelope around the chunk borders, and the reader judging damage at those
borders as the module's own steps do, for every kernel."""

import base64
import json
import os
import random
import subprocess
import sys
import textwrap

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from halvora.security import asymseal
from halvora.security.asymseal import AsymmetricCrypto, AsymmetricCryptoError
from halvora.utils import strings

CHUNK = 768 * 1024  # the streaming pass's largest chunk (plaintext bytes)
STEP = 48 * 1024  # chunks are multiples of it
STREAM_FROM = 2 << 20  # envelopes are written in one streaming pass from this size (read so always)
# From this plaintext size on the Base64 text is written by a second thread
# beside the cipher, in chunks of an eighth of the data, at most PIPED_CHUNK.
PIPED_FROM = 8 << 20
PIPED_CHUNK = 384 * 1024


def chunk_for(n):
    c = n // 8 // STEP * STEP
    return min(max(c, STEP), CHUNK)


def read_chunk_for(n):
    """The plaintext bytes per chunk an envelope of n bytes is read in: from
    PIPED_FROM on the text is decoded by a second thread, in chunks of an
    eighth of the data (multiples of 48 bytes), at most PIPED_CHUNK."""
    if n < PIPED_FROM:
        return chunk_for(n)
    return min(max(n // 8 // 48 * 48, STEP), PIPED_CHUNK)


# Plaintext sizes: written in one streaming pass from STREAM_FROM on (read in
# one at every size), chunks of every size, the tag wholly in the last chunk,
# split across the last border, or the whole last chunk.
SIZES = [64 * 1024 - 1, 64 * 1024, STREAM_FROM - 1, STREAM_FROM, 9 * STEP - 16, 9 * STEP - 5, 9 * STEP, 20 * STEP - 16, 9 * CHUNK - 16,
         9 * CHUNK - 8, 9 * CHUNK + 1, 11 * CHUNK + 4000, PIPED_FROM - 1, PIPED_FROM, 23 * PIPED_CHUNK - 16,
         23 * PIPED_CHUNK + 1, 24 * PIPED_CHUNK - 5]


@pytest.fixture(scope="module")
def pair():
    return AsymmetricCrypto.generate_keypair()


def _oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def _outcome(fn):
    try:
        return ("plaintext", fn())
    except AsymmetricCryptoError as e:
        return ("error", str(e), type(e.__cause__), str(e.__cause__))


def _agree(monkeypatch, blob, key):
    ours = _outcome(lambda: AsymmetricCrypto.decrypt(blob, key))
    with monkeypatch.context() as m:
        # Not the library's own json_loads_bytes: the module's own steps run.
        m.setattr(asymseal, "json_loads_bytes", lambda b: strings.json_loads_bytes(b))
        steps = _outcome(lambda: AsymmetricCrypto.decrypt(blob, key))
    assert ours == steps
    return ours


def _borders(blob, n):
    """Offsets in the blob of ct's chunk borders (the first character of
    each chunk but the first), and of ct's first and last characters."""
    start = blob.index(b'"ct":"') + 6
    end = blob.index(b'"', start)
    step_text = read_chunk_for(n) // 3 * 4
    return start, end, list(range(start + step_text, end, step_text))


@pytest.mark.parametrize("n", SIZES)
def test_envelope_around_chunk_borders_is_the_direct_one(pair, n):
    priv_pem, pub_pem = pair
    plaintext = random.Random(n).randbytes(n)
    aad = b"meta" if n % 2 else None
    blob = AsymmetricCrypto.encrypt(plaintext, pub_pem, aad=aad)
    env = json.loads(blob)
    assert blob == strings.json_dumps_bytes(env)
    priv = serialization.load_pem_private_key(priv_pem, password=None)
    key = priv.decrypt(base64.b64decode(env["ek"], validate=True), _oaep())
    nonce = base64.b64decode(env["n"], validate=True)
    assert base64.b64decode(env["ct"], validate=True) == AESGCM(key).encrypt(nonce, plaintext, aad)
    assert AsymmetricCrypto.decrypt(blob, priv) == plaintext
    assert AsymmetricCrypto.decrypt(blob, priv_pem) == plaintext


def _damage(blob, n):
    """Damaged copies of the blob: at ct's chunk borders and ends, a
    character changed to another letter, to "=", to a byte from 0x80 on, to
    one of the characters after the alphabet's ranges."""
    start, end, borders = _borders(blob, n)
    places = [start, start + 63, start + 64, end - 1, end - 2, end - 5] + [b + d for b in borders[:3] for d in (-1, 0)]
    out = {}
    for at in places:
        for new in (b"Q" if blob[at:at + 1] != b"Q" else b"R", b"=", b"\x80", b"\xc3", b"{", b":"):
            out[f"{at - start}:{new!r}"] = blob[:at] + new + blob[at + 1:]
    # Padding at a border; a group cut at a border.
    if borders:
        b = borders[0]
        out["padding at border"] = blob[:b - 2] + b"==" + blob[b:]
        out["cut at border"] = blob[:b] + blob[b + 1:]
    return out


@pytest.mark.parametrize("n", [9 * STEP - 5, 9 * CHUNK - 8, 23 * PIPED_CHUNK + 1])
def test_damage_at_chunk_borders_is_judged_as_the_module_steps_judge(monkeypatch, pair, n):
    plaintext = random.Random(n).randbytes(n)
    blob = AsymmetricCrypto.encrypt(plaintext, pair[1])
    priv = serialization.load_pem_private_key(pair[0], password=None)
    for name, damaged in _damage(blob, n).items():
        got = _agree(monkeypatch, damaged, priv)
        # A changed letter in the last group's unused bits may still open.
        assert got[0] == "error" or got == ("plaintext", plaintext), name


CHILD = textwrap.dedent(
    """
    import base64, json, random, sys
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from halvora.security.asymseal import AsymmetricCrypto, AsymmetricCryptoError
    priv_pem, pub_pem = AsymmetricCrypto.generate_keypair()
    priv = serialization.load_pem_private_key(priv_pem, password=None)
    for n in map(int, sys.argv[1:]):
        data = random.Random(n).randbytes(n)
        blob = AsymmetricCrypto.encrypt(data, pub_pem, aad=b"x")
        env = json.loads(blob)
        oaep = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
        key = priv.decrypt(base64.b64decode(env["ek"]), oaep)
        ct = AESGCM(key).encrypt(base64.b64decode(env["n"]), data, b"x")
        assert env["ct"] == base64.b64encode(ct).decode()
        assert AsymmetricCrypto.decrypt(blob, priv) == data
        start = blob.index(b'"ct":"') + 6
        for at in (start + 1, len(blob) - 30):
            try:
                AsymmetricCrypto.decrypt(blob[:at] + b"\\x80" + blob[at + 1:], priv)
            except AsymmetricCryptoError:
                pass
            else:
                raise AssertionError(at)
    print("ok")
    """
)


@pytest.mark.parametrize("isa", ["avx2", "ssse3", "scalar"])
def test_every_kernel_seals_and_opens(pair, isa):
    # Envelopes written and read by the kernels this processor does not
    # choose, and those of the kernel it does choose read by them.
    env = dict(os.environ, HALVORA_B64_ISA=isa)
    sizes = [STREAM_FROM, 9 * STEP - 16, 9 * CHUNK - 8, 9 * CHUNK + 1]
    run = subprocess.run([sys.executable, "-c", CHILD, *map(str, sizes)], env=env, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip() == "ok"
    priv = serialization.load_pem_private_key(pair[0], password=None)
    for n in sizes:
        data = random.Random(n).randbytes(n)
        blob = AsymmetricCrypto.encrypt(data, pair[1])
        code = ("import sys; from halvora.security.asymseal import AsymmetricCrypto as A; "
                "sys.stdout.buffer.write(A.decrypt(sys.stdin.buffer.read(), %r))" % pair[0])
        opened = subprocess.run([sys.executable, "-c", code], env=env, input=blob, capture_output=True, timeout=600)
        assert opened.returncode == 0, opened.stderr[-3000:]
        assert opened.stdout == data
        assert AsymmetricCrypto.decrypt(blob, priv) == data
