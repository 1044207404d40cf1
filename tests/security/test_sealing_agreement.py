"""Randomised agreement of the blobs and envelopes written in place (the
cipher writing into the result, the Base64 text written over the
ciphertext) with the same steps done by json, base64 and the cipher."""

import base64
import json
import os

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from halvora.security import asymseal, vaultblob
from halvora.security.asymseal import AsymmetricCrypto
from halvora.security.vaultblob import VaultBlob

SETTINGS = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
SIZES = st.one_of(st.integers(0, 40), st.integers(2000, 2100), st.sampled_from([65_521, 1 << 17]))
KINDS = st.sampled_from([bytes, bytearray, memoryview])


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
    plaintext = kind(data.draw(st.binary(min_size=n, max_size=n)))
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


@pytest.fixture(scope="module")
def pair():
    return AsymmetricCrypto.generate_keypair()


def _oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


@pytest.mark.parametrize("route", ["in place", "other type", "replaced b64encode"])
@SETTINGS
@given(data=st.data(), n=SIZES, kind=st.sampled_from([bytes, bytearray]))
def test_asymseal_envelope_is_the_direct_one(monkeypatch, pair, route, data, n, kind):
    if route == "other type":
        monkeypatch.setattr(asymseal, "AESGCM", PlainAESGCM)
    elif route == "replaced b64encode":
        monkeypatch.setattr(asymseal, "b64encode", lambda b: base64.b64encode(b).decode())
    priv_pem, pub_pem = pair
    plaintext = kind(data.draw(st.binary(min_size=n, max_size=n)))
    aad = data.draw(st.sampled_from([None, b"", b"meta", bytearray(b"m" * 70)]))
    blob = AsymmetricCrypto.encrypt(plaintext, pub_pem, aad=aad)
    env = json.loads(blob)
    assert blob == json.dumps(env, separators=(",", ":")).encode()
    assert list(env) == ["v", "alg", "ek", "n", "ct"] + ([] if aad is None else ["aad"])
    assert env["v"] == 1 and env["alg"] == "RSA-OAEP-AESGCM"
    priv = serialization.load_pem_private_key(priv_pem, password=None)
    key = priv.decrypt(base64.b64decode(env["ek"], validate=True), _oaep())
    nonce = base64.b64decode(env["n"], validate=True)
    ct = base64.b64decode(env["ct"], validate=True)
    assert ct == AESGCM(key).encrypt(nonce, bytes(plaintext), None if aad is None else bytes(aad))
    if aad is not None:
        assert base64.b64decode(env["aad"], validate=True) == bytes(aad)
    assert AsymmetricCrypto.decrypt(blob, priv_pem) == bytes(plaintext)


def test_asymseal_plain_class_constants_only(monkeypatch, pair):
    # A version that json.dumps writes its own way still gives its bytes.
    monkeypatch.setattr(AsymmetricCrypto, "VERSION", True)
    monkeypatch.setattr(AsymmetricCrypto, "ENC_ALG", "RSA-\u00e9")
    blob = AsymmetricCrypto.encrypt(b"x" * 100, pair[1], aad=b"a")
    env = json.loads(blob)
    assert blob == json.dumps(env, separators=(",", ":")).encode()
    assert env["v"] is True and env["alg"] == "RSA-\u00e9"
