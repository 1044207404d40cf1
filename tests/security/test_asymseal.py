import base64
import importlib
import json
import os
import shutil
import stat
import subprocess
import sys

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from halvora.security import asymseal
from halvora.security.asymseal import AsymmetricCrypto, AsymmetricCryptoError

OPENSSL = shutil.which("openssl") or ("/usr/bin/openssl" if os.path.exists("/usr/bin/openssl") else None)
PASSWORD = b"correct horse battery staple"


def oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def pss():
    return padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH)


@pytest.fixture(scope="module")
def locked_pair():
    return AsymmetricCrypto.generate_keypair(private_password=PASSWORD)


def env_of(blob):
    return json.loads(blob)


def dump(env):
    return json.dumps(env).encode()


def expect_error(prefix, fn, *args, cause=None, **kwargs):
    with pytest.raises(AsymmetricCryptoError) as info:
        fn(*args, **kwargs)
    err = info.value
    assert str(err).startswith(prefix)
    assert len(err.args) == 1
    assert err.__cause__ is not None and err.__suppress_context__
    assert str(err) == prefix + str(err.__cause__)
    if cause is not None:
        assert isinstance(err.__cause__, cause)
    return err


# --- module and class ------------------------------------------------------


def test_names_and_constants():
    assert issubclass(AsymmetricCryptoError, Exception)
    assert AsymmetricCryptoError.__doc__ == "统一异常封装，便于上层捕获与处理"
    assert AsymmetricCrypto.__bases__ == (object,)
    assert (AsymmetricCrypto.VERSION, AsymmetricCrypto.ENC_ALG, AsymmetricCrypto.SIG_ALG) == (
        1,
        "RSA-OAEP-AESGCM",
        "RSA-PSS-SHA256",
    )
    for name in ("b64d", "b64encode", "json_dumps_bytes", "json_loads_bytes", "os", "Optional", "Tuple"):
        assert hasattr(asymseal, name)
    assert AsymmetricCrypto.encrypt.__annotations__ == {
        "plaintext": "bytes",
        "public_pem": "bytes",
        "aad": "Optional[bytes]",
        "return": "bytes",
    }
    assert AsymmetricCrypto.generate_keypair.__annotations__["return"] == "Tuple[bytes, bytes]"
    # Static: the same through an instance.
    assert AsymmetricCrypto().verify(b"", b"", b"") is False


def test_import_fails_without_string_helpers(monkeypatch):
    monkeypatch.delitem(sys.modules, "halvora.security.asymseal")
    monkeypatch.setitem(sys.modules, "halvora.utils.strings", None)
    with pytest.raises(ImportError):
        importlib.import_module("halvora.security.asymseal")


@pytest.mark.parametrize(
    "call",
    [
        lambda: AsymmetricCrypto.generate_keypair(2048),
        lambda: AsymmetricCrypto.generate_keypair(size=2048),
        lambda: AsymmetricCrypto.encrypt(b"x", b"pem", b"aad"),
        lambda: AsymmetricCrypto.encrypt(b"x"),
        lambda: AsymmetricCrypto.decrypt(b"x", b"pem", b"pw"),
        lambda: AsymmetricCrypto.sign(b"x", b"pem", None),
        lambda: AsymmetricCrypto.verify(b"x", b"sig"),
    ],
)
def test_binding_errors_are_plain_type_errors(call):
    with pytest.raises(TypeError) as info:
        call()
    assert not isinstance(info.value, AsymmetricCryptoError)


# --- key pairs -------------------------------------------------------------


def test_default_pair(pair, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    priv_pem, pub_pem = AsymmetricCrypto.generate_keypair()
    assert list(tmp_path.iterdir()) == []
    assert priv_pem.startswith(b"-----BEGIN PRIVATE KEY-----\n")
    assert pub_pem.startswith(b"-----BEGIN PUBLIC KEY-----\n")
    priv = serialization.load_pem_private_key(priv_pem, password=None)
    assert isinstance(priv, rsa.RSAPrivateKey)
    assert priv.key_size == 2048 and priv.public_key().public_numbers().e == 65537
    pub = serialization.load_pem_public_key(pub_pem)
    assert pub.public_numbers() == priv.public_key().public_numbers()


@pytest.mark.parametrize("size", [1024, 8192, "2048", 2048.5, None])
def test_unsupported_key_size(size):
    err = expect_error("生成密钥对失败: ", AsymmetricCrypto.generate_keypair, key_size=size, cause=ValueError)
    assert str(err) == "生成密钥对失败: RSA key_size 仅支持 2048/3072/4096。"
    assert str(err.__cause__) == "RSA key_size 仅支持 2048/3072/4096。"


@pytest.mark.parametrize("size", [3072, 4096])
def test_larger_keys(size):
    priv_pem, pub_pem = AsymmetricCrypto.generate_keypair(key_size=size)
    assert serialization.load_pem_private_key(priv_pem, password=None).key_size == size
    env = env_of(AsymmetricCrypto.encrypt(b"data", pub_pem))
    assert len(base64.b64decode(env["ek"])) == size // 8
    sig = env_of(AsymmetricCrypto.sign(b"data", priv_pem))
    assert len(base64.b64decode(sig["sig"])) == size // 8


def test_empty_password_means_unencrypted():
    priv_pem, _ = AsymmetricCrypto.generate_keypair(private_password=b"")
    assert b"ENCRYPTED" not in priv_pem
    serialization.load_pem_private_key(priv_pem, password=None)


def test_text_password_fails_wrapped():
    expect_error("生成密钥对失败: ", AsymmetricCrypto.generate_keypair, private_password="secret")


def test_locked_pair_opens_with_its_password_only(locked_pair):
    priv_pem, pub_pem = locked_pair
    assert priv_pem.startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----\n")
    serialization.load_pem_private_key(priv_pem, password=PASSWORD)
    blob = AsymmetricCrypto.encrypt(b"secret", pub_pem)
    assert AsymmetricCrypto.decrypt(blob, priv_pem, private_password=PASSWORD) == b"secret"
    sig = AsymmetricCrypto.sign(b"secret", priv_pem, private_password=PASSWORD)
    assert AsymmetricCrypto.verify(b"secret", sig, pub_pem)
    for op, args in ((AsymmetricCrypto.decrypt, (blob,)), (AsymmetricCrypto.sign, (b"secret",))):
        prefix = "解密失败: " if op is AsymmetricCrypto.decrypt else "签名失败: "
        expect_error(prefix, op, *args, priv_pem)
        expect_error(prefix, op, *args, priv_pem, private_password=b"wrong")
        expect_error(prefix, op, *args, priv_pem, private_password=b"")


@pytest.mark.skipif(OPENSSL is None, reason="openssl command line not installed")
def test_openssl_reads_the_key_files(tmp_path):
    AsymmetricCrypto.generate_keypair(private_password=PASSWORD, save_to=str(tmp_path))
    out = subprocess.run(
        [OPENSSL, "pkey", "-in", str(tmp_path / "private.pem"), "-passin", "pass:" + PASSWORD.decode(),
         "-pubout"],
        check=True, capture_output=True,
    ).stdout
    assert out == (tmp_path / "public.pem").read_bytes()


def test_save_to_writes_both_files(tmp_path):
    target = tmp_path / "a" / "b" / "keys"
    priv_pem, pub_pem = AsymmetricCrypto.generate_keypair(save_to=str(target))
    assert (target / "private.pem").read_bytes() == priv_pem
    assert (target / "public.pem").read_bytes() == pub_pem
    assert sorted(p.name for p in target.iterdir()) == ["private.pem", "public.pem"]


@pytest.mark.skipif(os.name != "posix", reason="POSIX permissions")
def test_private_key_file_is_owner_only(tmp_path):
    old = os.umask(0o022)
    try:
        (tmp_path / "private.pem").write_bytes(b"old")
        os.chmod(tmp_path / "private.pem", 0o644)
        AsymmetricCrypto.generate_keypair(save_to=str(tmp_path))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "private.pem").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(tmp_path / "public.pem").st_mode) == 0o644


def test_existing_files_are_replaced(tmp_path):
    AsymmetricCrypto.generate_keypair(save_to=str(tmp_path))
    priv_pem, pub_pem = AsymmetricCrypto.generate_keypair(save_to=tmp_path)
    assert (tmp_path / "private.pem").read_bytes() == priv_pem
    assert (tmp_path / "public.pem").read_bytes() == pub_pem


def test_save_to_empty_string_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    AsymmetricCrypto.generate_keypair(save_to="")
    assert list(tmp_path.iterdir()) == []


def test_save_to_a_file_fails_wrapped(tmp_path):
    f = tmp_path / "file"
    f.write_bytes(b"x")
    expect_error("生成密钥对失败: ", AsymmetricCrypto.generate_keypair, save_to=str(f), cause=OSError)
    assert f.read_bytes() == b"x"


def test_failed_private_write_leaves_no_temporary_file(tmp_path):
    (tmp_path / "private.pem").mkdir()
    expect_error("生成密钥对失败: ", AsymmetricCrypto.generate_keypair, save_to=str(tmp_path), cause=OSError)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["private.pem"]
    assert (tmp_path / "private.pem").is_dir()


def test_failed_public_write_keeps_private_file(tmp_path):
    (tmp_path / "public.pem").mkdir()
    expect_error("生成密钥对失败: ", AsymmetricCrypto.generate_keypair, save_to=str(tmp_path), cause=OSError)
    priv = (tmp_path / "private.pem").read_bytes()
    serialization.load_pem_private_key(priv, password=None)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["private.pem", "public.pem"]


def test_key_files_get_lf_line_ends(tmp_path, monkeypatch):
    # A key library that writes CR LF: the returned PEM stays as it is, the
    # files get LF only (a lone CR stays).
    real_rsa = asymseal.rsa

    class CrlfKey:
        def __init__(self, key):
            self._key = key

        def private_bytes(self, **kw):
            return self._key.private_bytes(**kw).replace(b"\n", b"\r\n") + b"\r"

        def public_key(self):
            return self

        def public_bytes(self, **kw):
            return self._key.public_key().public_bytes(**kw).replace(b"\n", b"\r\n")

    class FakeRsa:
        @staticmethod
        def generate_private_key(**kw):
            return CrlfKey(real_rsa.generate_private_key(**kw))

    monkeypatch.setattr(asymseal, "rsa", FakeRsa)
    priv_pem, pub_pem = AsymmetricCrypto.generate_keypair(save_to=str(tmp_path))
    assert b"\r\n" in priv_pem and b"\r\n" in pub_pem
    assert (tmp_path / "private.pem").read_bytes() == priv_pem.replace(b"\r\n", b"\n")
    assert (tmp_path / "private.pem").read_bytes().endswith(b"\n\r")
    assert (tmp_path / "public.pem").read_bytes() == pub_pem.replace(b"\r\n", b"\n")


# --- hybrid encryption -----------------------------------------------------


def open_directly(blob, priv_pem, password=None):
    env = json.loads(blob)
    priv = serialization.load_pem_private_key(priv_pem, password=password)
    key = priv.decrypt(base64.b64decode(env["ek"], validate=True), oaep())
    aad = base64.b64decode(env["aad"], validate=True) if "aad" in env else None
    return AESGCM(key).decrypt(
        base64.b64decode(env["n"], validate=True), base64.b64decode(env["ct"], validate=True), aad
    )


def seal_directly(plaintext, pub_pem, aad=None):
    pub = serialization.load_pem_public_key(pub_pem)
    key = AESGCM.generate_key(bit_length=256)
    nonce = os.urandom(12)
    env = {
        "v": 1,
        "alg": "RSA-OAEP-AESGCM",
        "ek": base64.b64encode(pub.encrypt(key, oaep())).decode(),
        "n": base64.b64encode(nonce).decode(),
        "ct": base64.b64encode(AESGCM(key).encrypt(nonce, plaintext, aad)).decode(),
    }
    if aad is not None:
        env["aad"] = base64.b64encode(aad).decode()
    return json.dumps(env, indent=1).encode()


@pytest.mark.parametrize("aad", [None, b"", b"meta:example"])
@pytest.mark.parametrize("plaintext", [b"", b"hello", bytearray(b"\x00" * 1000), os.urandom(70000)])
def test_encrypt_known_answers(pair, plaintext, aad):
    priv_pem, pub_pem = pair
    blob = AsymmetricCrypto.encrypt(plaintext, pub_pem, aad=aad)
    assert type(blob) is bytes
    env = json.loads(blob)
    assert list(env) == ["v", "alg", "ek", "n", "ct"] + ([] if aad is None else ["aad"])
    assert env["v"] == 1 and env["alg"] == "RSA-OAEP-AESGCM"
    assert len(base64.b64decode(env["ek"])) == 256
    assert len(base64.b64decode(env["n"])) == 12
    assert len(base64.b64decode(env["ct"])) == len(plaintext) + 16
    if aad is not None:
        assert base64.b64decode(env["aad"]) == aad
    assert open_directly(blob, priv_pem) == plaintext
    out = AsymmetricCrypto.decrypt(blob, priv_pem)
    assert type(out) is bytes and out == plaintext
    direct = seal_directly(bytes(plaintext), pub_pem, aad)
    assert AsymmetricCrypto.decrypt(direct, priv_pem) == plaintext


def test_fresh_key_and_nonce_each_time(pair):
    a, b = (env_of(AsymmetricCrypto.encrypt(b"same", pair[1])) for _ in range(2))
    assert a["ek"] != b["ek"] and a["n"] != b["n"] and a["ct"] != b["ct"]


@pytest.mark.parametrize("plaintext", ["text", None, 5, memoryview(b"x")])
def test_encrypt_refuses_non_bytes(pair, plaintext):
    err = expect_error("加密失败: ", AsymmetricCrypto.encrypt, plaintext, pair[1], cause=TypeError)
    assert str(err) == "加密失败: plaintext 必须是 bytes 或 bytearray。"


@pytest.mark.parametrize("pem", [b"", b"not a pem", "text"])
def test_encrypt_refuses_bad_public_key(pem):
    expect_error("加密失败: ", AsymmetricCrypto.encrypt, b"x", pem)


def test_encrypt_refuses_non_rsa_key(pair):
    ec_pub = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    expect_error("加密失败: ", AsymmetricCrypto.encrypt, b"x", ec_pub)
    expect_error("加密失败: ", AsymmetricCrypto.encrypt, b"x", pair[1], aad="text")


def flip(text):
    raw = bytearray(base64.b64decode(text))
    raw[len(raw) // 2] ^= 1
    return base64.b64encode(bytes(raw)).decode()


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda e: e.update(v=2), "不支持的版本或算法。"),
        (lambda e: e.update(v="1"), "不支持的版本或算法。"),
        (lambda e: e.pop("v"), "不支持的版本或算法。"),
        (lambda e: e.update(alg="RSA-PSS-SHA256"), "不支持的版本或算法。"),
        (lambda e: e.pop("alg"), "不支持的版本或算法。"),
        (lambda e: e.pop("ct"), "'ct'"),
        (lambda e: e.pop("ek"), "'ek'"),
        (lambda e: e.pop("n"), "'n'"),
        (lambda e: e.update(ct=flip(e["ct"])), ""),
        (lambda e: e.update(n=flip(e["n"])), ""),
        (lambda e: e.update(ek=flip(e["ek"])), None),
        (lambda e: e.update(aad=flip(e["aad"])), ""),
        (lambda e: e.pop("aad"), ""),
        (lambda e: e.update(aad=None), None),
        (lambda e: e.update(ct=e["ct"] + "="), None),
        (lambda e: e.update(ct=e["ct"][:-4]), ""),
        (lambda e: e.update(n="-" + e["n"][1:]), None),
        (lambda e: e.update(n=base64.b64encode(b"\x00" * 12).decode()), ""),
    ],
)
def test_decrypt_refuses_damaged_envelopes(pair, change, message):
    priv_pem, pub_pem = pair
    env = env_of(AsymmetricCrypto.encrypt(b"payload", pub_pem, aad=b"meta"))
    change(env)
    err = expect_error("解密失败: ", AsymmetricCrypto.decrypt, dump(env), priv_pem)
    if message is not None:
        assert str(err) == "解密失败: " + message


def test_added_aad_fails(pair):
    env = env_of(AsymmetricCrypto.encrypt(b"payload", pair[1]))
    env["aad"] = "bWV0YQ=="
    expect_error("解密失败: ", AsymmetricCrypto.decrypt, dump(env), pair[0])
    # AES-GCM does not tell empty associated data from none.
    env["aad"] = ""
    assert AsymmetricCrypto.decrypt(dump(env), pair[0]) == b"payload"


def test_lenient_reading_rules(pair):
    env = env_of(AsymmetricCrypto.encrypt(b"payload", pair[1]))
    env["v"] = 1.0
    env["extra"] = [1, 2]
    assert AsymmetricCrypto.decrypt(dump(env), pair[0]) == b"payload"
    env["v"] = True
    assert AsymmetricCrypto.decrypt(dump(env), pair[0]) == b"payload"


@pytest.mark.parametrize("blob", [b"", b"not json", b"[1, 2]", b"null", "text", None])
def test_decrypt_refuses_non_envelopes(pair, blob):
    expect_error("解密失败: ", AsymmetricCrypto.decrypt, blob, pair[0])


def test_decrypt_with_another_key_fails(pair, other_pair):
    blob = AsymmetricCrypto.encrypt(b"payload", pair[1])
    expect_error("解密失败: ", AsymmetricCrypto.decrypt, blob, other_pair[0])
    expect_error("解密失败: ", AsymmetricCrypto.decrypt, blob, b"garbage")


def test_constants_are_read_at_call_time(pair, monkeypatch):
    monkeypatch.setattr(AsymmetricCrypto, "VERSION", 2)
    monkeypatch.setattr(AsymmetricCrypto, "SIG_ALG", "X")
    blob = AsymmetricCrypto.encrypt(b"x", pair[1])
    assert env_of(blob)["v"] == 2
    assert AsymmetricCrypto.decrypt(blob, pair[0]) == b"x"
    sig = AsymmetricCrypto.sign(b"x", pair[0])
    assert env_of(sig) == {"v": 2, "alg": "X", "sig": env_of(sig)["sig"]}
    assert AsymmetricCrypto.verify(b"x", sig, pair[1])
    monkeypatch.setattr(AsymmetricCrypto, "VERSION", 1)
    expect_error("解密失败: ", AsymmetricCrypto.decrypt, blob, pair[0])


@pytest.mark.skipif(OPENSSL is None, reason="openssl command line not installed")
def test_openssl_unwraps_the_aes_key(pair, tmp_path):
    priv_pem, pub_pem = pair
    (tmp_path / "k.pem").write_bytes(priv_pem)
    env = env_of(AsymmetricCrypto.encrypt(b"via openssl", pub_pem))
    (tmp_path / "ek").write_bytes(base64.b64decode(env["ek"]))
    key = subprocess.run(
        [OPENSSL, "pkeyutl", "-decrypt", "-inkey", str(tmp_path / "k.pem"), "-in", str(tmp_path / "ek"),
         "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"],
        check=True, capture_output=True,
    ).stdout
    assert len(key) == 32
    assert AESGCM(key).decrypt(base64.b64decode(env["n"]), base64.b64decode(env["ct"]), None) == b"via openssl"


# --- signatures ------------------------------------------------------------


@pytest.mark.parametrize("data", [b"", b"message", bytearray(b"\xff" * 5000)])
def test_sign_known_answers(pair, data):
    priv_pem, pub_pem = pair
    blob = AsymmetricCrypto.sign(data, priv_pem)
    env = json.loads(blob)
    assert list(env) == ["v", "alg", "sig"]
    assert env["v"] == 1 and env["alg"] == "RSA-PSS-SHA256"
    sig = base64.b64decode(env["sig"], validate=True)
    assert len(sig) == 256
    pub = serialization.load_pem_public_key(pub_pem)
    pub.verify(sig, bytes(data), pss(), hashes.SHA256())
    # The largest salt: a verifier that insists on 222 bytes accepts it.
    pub.verify(sig, bytes(data), padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=222), hashes.SHA256())
    assert AsymmetricCrypto.verify(data, blob, pub_pem) is True
    # A signature made directly with the key library verifies with ours.
    priv = serialization.load_pem_private_key(priv_pem, password=None)
    direct = {"v": 1, "alg": "RSA-PSS-SHA256", "sig": base64.b64encode(priv.sign(bytes(data), pss(), hashes.SHA256())).decode()}
    assert AsymmetricCrypto.verify(data, dump(direct), pub_pem) is True


def test_signatures_are_randomised(pair):
    a = AsymmetricCrypto.sign(b"same", pair[0])
    b = AsymmetricCrypto.sign(b"same", pair[0])
    assert a != b
    assert AsymmetricCrypto.verify(b"same", a, pair[1]) and AsymmetricCrypto.verify(b"same", b, pair[1])


@pytest.mark.parametrize("data", ["text", None, memoryview(b"x")])
def test_sign_refuses_non_bytes(pair, data):
    err = expect_error("签名失败: ", AsymmetricCrypto.sign, data, pair[0], cause=TypeError)
    assert str(err) == "签名失败: data 必须是 bytes 或 bytearray。"


def test_sign_refuses_bad_keys(pair):
    expect_error("签名失败: ", AsymmetricCrypto.sign, b"x", b"garbage")
    expect_error("签名失败: ", AsymmetricCrypto.sign, b"x", pair[1])
    expect_error("签名失败: ", AsymmetricCrypto.sign, b"x", pair[0], private_password=b"pw")


@pytest.mark.parametrize(
    "case",
    ["tampered data", "other key", "altered sig", "text data", "enc alg", "v 2", "no v", "no sig",
     "bad sig base64", "encryption envelope", "not json", "array", "bad public pem", "text envelope"],
)
def test_verify_answers_false(pair, other_pair, case):
    priv_pem, pub_pem = pair
    data = b"signed data"
    blob = AsymmetricCrypto.sign(data, priv_pem)
    env = env_of(blob)
    key = pub_pem
    if case == "tampered data":
        data += b"!"
    elif case == "other key":
        key = other_pair[1]
    elif case == "altered sig":
        env["sig"] = flip(env["sig"])
    elif case == "text data":
        data = "signed data"
    elif case == "enc alg":
        env["alg"] = "RSA-OAEP-AESGCM"
    elif case == "v 2":
        env["v"] = 2
    elif case == "no v":
        del env["v"]
    elif case == "no sig":
        del env["sig"]
    elif case == "bad sig base64":
        env["sig"] = env["sig"] + "="
    elif case == "bad public pem":
        key = b"garbage"
    if case == "encryption envelope":
        blob = AsymmetricCrypto.encrypt(data, pub_pem)
    elif case == "not json":
        blob = b"\x00not json"
    elif case == "array":
        blob = b"[]"
    elif case == "text envelope":
        blob = dump(env).decode() + "x"
    else:
        blob = dump(env)
    assert AsymmetricCrypto.verify(data, blob, key) is False


def test_verify_accepts_float_version(pair):
    env = env_of(AsymmetricCrypto.sign(b"d", pair[0]))
    env["v"] = 1.0
    assert AsymmetricCrypto.verify(b"d", dump(env), pair[1]) is True


@pytest.mark.skipif(OPENSSL is None, reason="openssl command line not installed")
def test_openssl_verifies_signatures(pair, tmp_path):
    priv_pem, pub_pem = pair
    (tmp_path / "pub.pem").write_bytes(pub_pem)
    (tmp_path / "data").write_bytes(b"checked by openssl")
    sig = base64.b64decode(env_of(AsymmetricCrypto.sign(b"checked by openssl", priv_pem))["sig"])
    (tmp_path / "sig").write_bytes(sig)
    cmd = [OPENSSL, "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:max",
           "-sigopt", "rsa_mgf1_md:sha256", "-verify", str(tmp_path / "pub.pem"), "-signature", str(tmp_path / "sig")]
    ok = subprocess.run(cmd + [str(tmp_path / "data")], capture_output=True)
    assert ok.returncode == 0, ok.stderr
    (tmp_path / "data").write_bytes(b"checked by openssl!")
    assert subprocess.run(cmd + [str(tmp_path / "data")], capture_output=True).returncode != 0


# --- loaded keys -----------------------------------------------------------


@pytest.fixture(scope="module")
def keys(pair, locked_pair):
    return (serialization.load_pem_private_key(pair[0], password=None),
            serialization.load_pem_public_key(pair[1]),
            serialization.load_pem_private_key(locked_pair[0], password=PASSWORD))


@pytest.mark.parametrize("size", [0, 100, 300_000])
def test_loaded_keys_work_everywhere_pem_does(pair, keys, size):
    priv, pub, _ = keys
    data = os.urandom(size)
    for enc_key in (pub, pair[1]):
        blob = AsymmetricCrypto.encrypt(data, enc_key, aad=b"a")
        assert AsymmetricCrypto.decrypt(blob, priv) == data
        assert AsymmetricCrypto.decrypt(blob, pair[0]) == data
        assert open_directly(blob, pair[0]) == data
    sig = AsymmetricCrypto.sign(data, priv)
    assert AsymmetricCrypto.verify(data, sig, pub) is True
    assert AsymmetricCrypto.verify(data, sig, pair[1]) is True
    assert AsymmetricCrypto.verify(data + b"!", sig, pub) is False


def test_a_loaded_key_needs_no_password(locked_pair, keys):
    # The password opens a PEM; a loaded key is already open.
    _, _, locked = keys
    blob = AsymmetricCrypto.encrypt(b"x", locked_pair[1])
    assert AsymmetricCrypto.decrypt(blob, locked) == b"x"
    assert AsymmetricCrypto.decrypt(blob, locked, private_password=b"anything") == b"x"
    assert AsymmetricCrypto.verify(b"x", AsymmetricCrypto.sign(b"x", locked), locked_pair[1])


def test_keys_of_the_wrong_kind_fail_as_pem_of_that_kind_does(pair, keys):
    priv, pub, _ = keys
    ec_key = ec.generate_private_key(ec.SECP256R1())
    blob = AsymmetricCrypto.encrypt(b"x", pair[1])
    # Anything that is not the loaded key asked for goes to the PEM loader,
    # whose refusal is the error, wrapped as before.
    for key in (pub, ec_key, "text"):
        err = expect_error("解密失败: ", AsymmetricCrypto.decrypt, blob, key)
        assert isinstance(err.__cause__, TypeError)
        expect_error("签名失败: ", AsymmetricCrypto.sign, b"x", key, cause=TypeError)
    for key in (priv, ec_key.public_key()):
        expect_error("加密失败: ", AsymmetricCrypto.encrypt, b"x", key, cause=TypeError)
        assert AsymmetricCrypto.verify(b"x", AsymmetricCrypto.sign(b"x", priv), key) is False


def test_pem_loading_is_unchanged(pair, monkeypatch):
    # PEM bytes reach the loader as they are, with the password keyword, and
    # a loaded key is what the loader gave.
    seen = []
    real = serialization.load_pem_private_key

    class Loader:
        def __getattr__(self, name):
            return getattr(serialization, name)

        @staticmethod
        def load_pem_private_key(data, password):
            seen.append((data, password))
            return real(data, password=password)

    monkeypatch.setattr(asymseal, "serialization", Loader())
    blob = AsymmetricCrypto.encrypt(os.urandom(50_000), pair[1])
    AsymmetricCrypto.decrypt(blob, pair[0])
    AsymmetricCrypto.sign(b"x", pair[0], private_password=None)
    assert seen == [(pair[0], None), (pair[0], None)]


# --- what is never caught --------------------------------------------------


@pytest.mark.parametrize("op", ["decrypt", "verify"])
def test_interrupts_pass_through(pair, monkeypatch, op):
    def interrupted(blob):
        raise KeyboardInterrupt

    monkeypatch.setattr(asymseal, "json_loads_bytes", interrupted)
    with pytest.raises(KeyboardInterrupt):
        if op == "decrypt":
            AsymmetricCrypto.decrypt(b"{}", pair[0])
        else:
            AsymmetricCrypto.verify(b"x", b"{}", pair[1])


def test_invalid_signature_answers_false_even_when_helpers_raise_it(pair, monkeypatch):
    def raising(s):
        raise InvalidSignature()

    monkeypatch.setattr(asymseal, "b64d", raising)
    assert AsymmetricCrypto.verify(b"x", AsymmetricCrypto.sign(b"x", pair[0]), pair[1]) is False


# --- demonstration ---------------------------------------------------------


def test_demo(capsys):
    asymseal._demo()
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3
    assert lines[0].startswith("Decrypt OK: ") and lines[0].endswith("🔐")
    assert lines[1:] == ["Verify OK: True", "Verify with tamper: False"]


def test_demo_through_main():
    out = subprocess.run(
        [sys.executable, "-m", "halvora", "asymseal"], capture_output=True, text=True, check=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    ).stdout
    assert out.splitlines()[1:] == ["Verify OK: True", "Verify with tamper: False"]


@pytest.mark.parametrize(
    "shape, cause",
    [
        (list, None),  # unpacked as `fd, path = ...` would: a list works
        (lambda pair: (*pair, "extra"), ValueError),
        (lambda pair: iter(pair), None),
    ],
    ids=["list", "three-items", "iterator"],
)
def test_temporary_file_result_unpacked_as_python_would(tmp_path, monkeypatch, shape, cause):
    import tempfile

    real = tempfile.mkstemp
    made = []

    def mkstemp(**kw):
        pair = real(**kw)
        made.append(pair)
        return shape(pair)

    monkeypatch.setattr(tempfile, "mkstemp", mkstemp)
    if cause is None:
        priv_pem, _ = AsymmetricCrypto.generate_keypair(save_to=str(tmp_path))
        assert (tmp_path / "private.pem").read_bytes() == priv_pem
    else:
        expect_error("生成密钥对失败: ", AsymmetricCrypto.generate_keypair, save_to=str(tmp_path), cause=cause)
        for fd, path in made:
            try:
                os.close(fd)
            except OSError:
                pass
            if os.path.exists(path):
                os.unlink(path)
