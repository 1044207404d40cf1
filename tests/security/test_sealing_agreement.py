"""Agreement of the blobs and envelopes written in one pass (the cipher
writing into the result, the envelope's ciphertext streamed chunk by chunk
into its Base64 text) with the same steps done by json, base64 and the
cipher; and of the envelope reader with the module's own steps, result for
result and error for error, over damaged envelopes."""

import base64
import json
import os
import random
import tracemalloc

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pybase64
from cryptography.hazmat.bindings._rust import openssl as rust_openssl

from halvora.security import asymseal, vaultblob
from halvora.security.asymseal import AsymmetricCrypto, AsymmetricCryptoError
from halvora.security.vaultblob import VaultBlob
from halvora.utils import strings

SETTINGS = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
CHUNK = 768 * 1024  # the streaming pass's chunk
STREAM_FROM = 2 << 20  # the envelope's plaintext size from which it is written in one streaming pass
PIPED_FROM = 8 << 20  # from which its text is written by a second thread
SIZES = st.one_of(
    st.integers(0, 40),
    st.integers(2000, 2100),
    st.sampled_from([65_521, 1 << 17, CHUNK - 16, CHUNK + 1]),
)
# Streamed sizes: the last chunk short, the tag split across two chunks or
# all in the last one.
STREAMED = [STREAM_FROM - 1, STREAM_FROM, STREAM_FROM + 1, 6 * CHUNK - 16, 6 * CHUNK - 8, 6 * CHUNK, 6 * CHUNK + 5,
            PIPED_FROM + 5]
KINDS = st.sampled_from([bytes, bytearray, memoryview])


def _bytes(data, n):
    # n bytes from a drawn seed (large inputs drawn byte by byte exhaust the
    # generator's budget).
    return random.Random(data.draw(st.integers(0, 2**32))).randbytes(n)


class PlainAESGCM:
    """The library's cipher behind another type: the in-place path steps aside."""

    generate_key = staticmethod(AESGCM.generate_key)

    def __init__(self, key):
        self._cipher = AESGCM(key)

    def encrypt(self, nonce, data, aad):
        return self._cipher.encrypt(nonce, data, aad)

    def decrypt(self, nonce, data, aad):
        return self._cipher.decrypt(nonce, data, aad)


def expected_blob(key, blob, plaintext, aad):
    magic = VaultBlob.MAGIC
    assert blob.startswith(magic)
    line, sealed = blob[len(magic):].split(b"\n", 1)
    header = json.loads(line)
    assert line == json.dumps(header, separators=(",", ":")).encode()
    assert list(header) == ["v", "alg", "kdf", "salt", "nonce", "scrypt"]
    nonce = base64.b64decode(header["nonce"], validate=True)
    return header, sealed == AESGCM(key).encrypt(nonce, bytes(plaintext), aad)


@pytest.mark.parametrize("cipher", ["library", "other type"])
@SETTINGS
@given(data=st.data(), n=SIZES, kind=KINDS)
def test_vaultblob_raw_key_blob_is_the_direct_one(monkeypatch, cipher, data, n, kind):
    if cipher == "other type":
        monkeypatch.setattr(vaultblob, "AESGCM", PlainAESGCM)
    key = data.draw(st.sampled_from([os.urandom(16), os.urandom(32)]))
    plaintext = kind(_bytes(data, n))
    box = VaultBlob(key=key)
    blob = box.encrypt(plaintext)
    header, same = expected_blob(key, blob, plaintext, VaultBlob.AAD)
    assert same and header["kdf"] is None and header["scrypt"] is None
    assert box.decrypt(blob) == bytes(plaintext)


def test_vaultblob_password_blob_is_the_direct_one():
    box = VaultBlob(password="pw", scrypt_n=16, scrypt_r=1, scrypt_p=1)
    blob = box.encrypt(b"secret")
    header = json.loads(blob[len(VaultBlob.MAGIC):].split(b"\n", 1)[0])
    key = box._derive_key(base64.b64decode(header["salt"]))
    header, same = expected_blob(key, blob, b"secret", VaultBlob.AAD)
    assert same and header["kdf"] == "scrypt" and header["scrypt"] == {"n": 16, "r": 1, "p": 1}


def test_vaultblob_refused_plaintext_gets_the_librarys_error():
    box = VaultBlob(key=os.urandom(32))
    with pytest.raises(TypeError) as ours:
        box.encrypt("text")
    with pytest.raises(TypeError) as direct:
        AESGCM(os.urandom(32)).encrypt(os.urandom(12), "text", VaultBlob.AAD)
    assert str(ours.value) == str(direct.value)


def _oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def _keeping_update_into(self, data, buf):
    # A stand-in on the library's context class: writes nothing, claims all.
    return len(data)


ROUTES = ["one pass", "key object", "other type", "replaced b64encode", "update_into replaced",
          "pybase64 replaced"]


def _take_route(monkeypatch, route):
    if route == "other type":
        monkeypatch.setattr(asymseal, "AESGCM", PlainAESGCM)
    elif route == "replaced b64encode":
        monkeypatch.setattr(asymseal, "b64encode", lambda b: base64.b64encode(b).decode())
    elif route == "update_into replaced":
        monkeypatch.setattr(rust_openssl.ciphers.AEADEncryptionContext, "update_into", _keeping_update_into)
    elif route == "pybase64 replaced":
        monkeypatch.setattr(pybase64, "b64encode", lambda s, altchars=None: b"A" * (len(bytes(s)) * 4 // 3))


AADS = [None, b"", b"meta", bytearray(b"m" * 70), os.urandom(5000)]


@pytest.mark.parametrize("route", ROUTES)
@SETTINGS
@given(data=st.data(), n=SIZES, kind=st.sampled_from([bytes, bytearray]))
def test_asymseal_envelope_is_the_direct_one(monkeypatch, pair, route, data, n, kind):
    plaintext = kind(_bytes(data, n))
    _check_envelope(monkeypatch, pair, route, plaintext, data.draw(st.sampled_from(AADS)))


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("n", STREAMED)
def test_asymseal_streamed_envelope_is_the_direct_one(monkeypatch, pair, route, n):
    plaintext = random.Random(n).randbytes(n)
    _check_envelope(monkeypatch, pair, route, plaintext, AADS[n % len(AADS)])


def _check_envelope(monkeypatch, pair, route, plaintext, aad):
    _take_route(monkeypatch, route)
    priv_pem, pub_pem = pair
    pub = serialization.load_pem_public_key(pub_pem) if route == "key object" else pub_pem
    blob = AsymmetricCrypto.encrypt(plaintext, pub, aad=aad)
    env = json.loads(blob)
    assert blob == strings.json_dumps_bytes(env)
    assert list(env) == ["v", "alg", "ek", "n", "ct"] + ([] if aad is None else ["aad"])
    assert env["v"] == 1 and env["alg"] == "RSA-OAEP-AESGCM"
    priv = serialization.load_pem_private_key(priv_pem, password=None)
    key = priv.decrypt(base64.b64decode(env["ek"], validate=True), _oaep())
    nonce = base64.b64decode(env["n"], validate=True)
    ct = base64.b64decode(env["ct"], validate=True)
    assert ct == AESGCM(key).encrypt(nonce, bytes(plaintext), None if aad is None else bytes(aad))
    if aad is not None:
        assert base64.b64decode(env["aad"], validate=True) == bytes(aad)
    monkeypatch.undo()
    assert AsymmetricCrypto.decrypt(blob, priv) == bytes(plaintext)
    assert AsymmetricCrypto.decrypt(blob, priv_pem) == bytes(plaintext)


def test_asymseal_plain_class_constants_only(monkeypatch, pair):
    # A version that json.dumps writes its own way still gives its bytes.
    monkeypatch.setattr(AsymmetricCrypto, "VERSION", True)
    monkeypatch.setattr(AsymmetricCrypto, "ENC_ALG", "RSA-\u00e9")
    blob = AsymmetricCrypto.encrypt(b"x" * 100, pair[1], aad=b"a")
    env = json.loads(blob)
    assert blob == json.dumps(env, separators=(",", ":")).encode()
    assert env["v"] is True and env["alg"] == "RSA-\u00e9"


# --- the reader against the module's own steps ------------------------------


def _outcome(fn):
    try:
        return ("plaintext", fn())
    except AsymmetricCryptoError as e:
        cause = e.__cause__
        return ("error", str(e), type(cause), str(cause), e.__suppress_context__, len(e.args))


def _agree(monkeypatch, blob, key, **kw):
    """decrypt as it runs (the reader where it applies) and by the module's
    own steps (the reader stands aside for a json_loads_bytes that is not the
    library module's own object, which calls it): the same outcome."""
    ours = _outcome(lambda: AsymmetricCrypto.decrypt(blob, key, **kw))
    with monkeypatch.context() as m:
        m.setattr(asymseal, "json_loads_bytes", lambda b: strings.json_loads_bytes(b))
        steps = _outcome(lambda: AsymmetricCrypto.decrypt(blob, key, **kw))
    assert ours == steps
    return ours


@pytest.fixture(scope="module")
def envelopes(pair):
    pub = pair[1]
    small = os.urandom(40_000)
    large = os.urandom(2 * CHUNK + 123)
    return {
        "small": (small, AsymmetricCrypto.encrypt(small, pub, aad=b"meta:example")),
        "large": (large, AsymmetricCrypto.encrypt(large, pub)),
        "tag across chunks": (large[:CHUNK - 8], AsymmetricCrypto.encrypt(large[:CHUNK - 8], pub, aad=b"")),
        "long aad": (small, AsymmetricCrypto.encrypt(small, pub, aad=os.urandom(20_000))),
    }


def _at(blob, member):
    """Offset of the first character of a member's text."""
    return blob.index(b'"%s":"' % member.encode()) + len(member) + 4


def _put(blob, at, text, drop=1):
    return blob[:at] + text + blob[at + drop:]


def _ct_char(blob, where, want):
    """Offset of a character `want` in ct's text, `where` of the way into it."""
    start = _at(blob, "ct")
    end = blob.index(b'"', start)
    return blob.index(want, start + int((end - start) * where))


def _other_char(blob, at):
    return b"B" if blob[at:at + 1] != b"B" else b"C"


MUTATIONS = {
    "unchanged": lambda b: b,
    "ct altered": lambda b: _put(b, _ct_char(b, 0.5, b"A"), b"B"),
    "ct altered late": lambda b: _put(b, _ct_char(b, 0.99, b"A"), b"B"),
    "ct not Base64": lambda b: _put(b, _ct_char(b, 0.5, b"A"), b"!"),
    "ct not Base64 late": lambda b: _put(b, _ct_char(b, 0.9, b"A"), b"*"),
    "ct escape of the same letter": lambda b: _put(b, _ct_char(b, 0.5, b"A"), b"\\u0041"),
    "ct escaped slash": lambda b: _put(b, _ct_char(b, 0.3, b"/"), b"\\/"),
    "ct escape of another letter": lambda b: _put(b, _ct_char(b, 0.5, b"A"), b"\\u0042"),
    "ct control character": lambda b: _put(b, _ct_char(b, 0.5, b"A"), b"\x01"),
    "ct non-ASCII letter": lambda b: _put(b, _ct_char(b, 0.5, b"A"), "\u00e9".encode()),
    "ct invalid UTF-8": lambda b: _put(b, _ct_char(b, 0.5, b"A"), b"\xff"),
    "ct escaped quote": lambda b: _put(b, _ct_char(b, 0.5, b"A"), b'\\"'),
    "ct one character short": lambda b: _put(b, _ct_char(b, 0.5, b"A"), b""),
    "ct padding inside": lambda b: _put(b, _ct_char(b, 0.5, b"A"), b"="),
    "ct without its tag": lambda b: _put(b, b.index(b'"', _at(b, "ct")) - 24, b"", 24),
    "ct empty": lambda b: _put(b, _at(b, "ct"), b"", b.index(b'"', _at(b, "ct")) - _at(b, "ct")),
    "v 2": lambda b: b.replace(b'{"v":1,', b'{"v":2,', 1),
    "v 2, ct not Base64": lambda b: MUTATIONS["ct not Base64"](b.replace(b'{"v":1,', b'{"v":2,', 1)),
    "v 2, ct control character": lambda b: MUTATIONS["ct control character"](b.replace(b'{"v":1,', b'{"v":2,', 1)),
    "v 1.0": lambda b: b.replace(b'{"v":1,', b'{"v":1.0,', 1),
    "v 01": lambda b: b.replace(b'{"v":1,', b'{"v":01,', 1),
    "alg other": lambda b: b.replace(b"RSA-OAEP-AESGCM", b"RSA-PSS-SHA256", 1),
    "ek not Base64": lambda b: _put(b, _at(b, "ek") + 5, b"!"),
    "ek not Base64, ct not Base64": lambda b: MUTATIONS["ct not Base64"](_put(b, _at(b, "ek") + 5, b"!")),
    "ek altered": lambda b: _put(b, _at(b, "ek") + 5, _other_char(b, _at(b, "ek") + 5)),
    "n not Base64, ct not Base64": lambda b: MUTATIONS["ct not Base64"](_put(b, _at(b, "n") + 2, b"!")),
    "n of 18 bytes": lambda b: _put(b, _at(b, "n"), b"AAAAAAAA", 0),
    "aad removed": lambda b: b[: b.rindex(b',"aad":')] + b"}" if b',"aad":' in b else b,
    "aad added": lambda b: b[:-1] + b',"aad":"bWV0YQ=="}',
    "aad not Base64": lambda b: b[:-1] + b',"aad":"bWV0YQ!="}' if b',"aad":' not in b else _put(b, _at(b, "aad") + 1, b"!"),
    "aad not Base64, ct not Base64": lambda b: MUTATIONS["ct not Base64"](MUTATIONS["aad not Base64"](b)),
    "aad null": lambda b: b[: b.rindex(b',"aad":')] + b',"aad":null}' if b',"aad":' in b else b[:-1] + b',"aad":null}',
    "blank after": lambda b: b + b" ",
    "blank inside": lambda b: b.replace(b'"v":1,', b'"v": 1,', 1),
    "extra member": lambda b: b[:-1] + b',"x":1}',
    "garbage after": lambda b: b + b"x",
    "cut short": lambda b: b[:-2],
}


@pytest.mark.parametrize("mutation", sorted(MUTATIONS))
@pytest.mark.parametrize("which", ["small", "large", "tag across chunks", "long aad"])
def test_reader_agrees_with_the_module_steps(monkeypatch, pair, envelopes, which, mutation):
    plaintext, blob = envelopes[which]
    priv = serialization.load_pem_private_key(pair[0], password=None)
    got = _agree(monkeypatch, MUTATIONS[mutation](blob), priv)
    opens = mutation in ("unchanged", "ct escape of the same letter", "ct escaped slash", "v 1.0", "blank after",
                         "blank inside", "extra member")
    # Empty associated data and none are the same to AES-GCM.
    opens |= mutation == "aad removed" and which in ("large", "tag across chunks")
    if opens:
        assert got == ("plaintext", plaintext)
    else:
        assert got[0] == "error"


@pytest.mark.parametrize("mutation", ["unchanged", "ct not Base64", "v 2, ct not Base64", "ek altered"])
def test_reader_agrees_on_key_failures(monkeypatch, pair, other_pair, locked_pair, envelopes, mutation):
    # A step after ct's place in the steps fails (another key, a wrong or
    # missing password): ct's refusal, when there is one, comes first.
    plaintext, blob = envelopes["large"]
    blob = MUTATIONS[mutation](blob)
    other = serialization.load_pem_private_key(other_pair[0], password=None)
    assert _agree(monkeypatch, blob, other)[0] == "error"
    assert _agree(monkeypatch, blob, pair[0]) == _outcome(lambda: AsymmetricCrypto.decrypt(blob, pair[0]))
    assert _agree(monkeypatch, blob, locked_pair[0], private_password=b"wrong")[0] == "error"
    assert _agree(monkeypatch, blob, locked_pair[0])[0] == "error"
    assert _agree(monkeypatch, blob, b"not a key")[0] == "error"


@pytest.fixture(scope="module")
def locked_pair():
    return AsymmetricCrypto.generate_keypair(private_password=b"pw")


@pytest.mark.parametrize("cls, method", [
    ("AESGCM", "decrypt"),
    ("rust_openssl.ciphers.AEADDecryptionContext", "update_into"),
    ("rust_openssl.ciphers.AEADDecryptionContext", "finalize_with_tag"),
])
def test_reader_with_replaced_library_methods_runs_the_module_steps(monkeypatch, pair, envelopes, cls, method):
    calls = []
    target = eval(cls)
    real = getattr(target, method)

    def traced(self, *args):
        calls.append(method)
        return real(self, *args)

    monkeypatch.setattr(target, method, traced)
    plaintext, blob = envelopes["large"]
    priv = serialization.load_pem_private_key(pair[0], password=None)
    assert AsymmetricCrypto.decrypt(blob, priv) == plaintext
    # The replaced method is AESGCM.decrypt's own business or never reached:
    # the module's step 7 calls AESGCM.decrypt.
    assert calls == (["decrypt"] if method == "decrypt" else [])
    assert _outcome(lambda: AsymmetricCrypto.decrypt(MUTATIONS["ct altered"](blob), priv))[0] == "error"


def test_envelopes_are_written_and_read_in_one_pass(pair):
    # Neither ct's text nor its decoded bytes (nor the ciphertext when
    # writing) are ever held whole: the result is the one large object made
    # (the module's steps would hold the text, its bytes and the plaintext at
    # once).
    plaintext = os.urandom(5 << 20)
    blob = AsymmetricCrypto.encrypt(plaintext, pair[1])
    priv = serialization.load_pem_private_key(pair[0], password=None)
    AsymmetricCrypto.decrypt(blob, priv)
    tracemalloc.start()
    try:
        assert AsymmetricCrypto.decrypt(blob, priv) == plaintext
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        again = AsymmetricCrypto.encrypt(plaintext, pair[1])
        peak_enc = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # Besides the result only a chunk or two (an eighth of the data each).
    assert peak < len(plaintext) * 1.4
    assert peak_enc < len(again) + len(plaintext) * 0.4
