import base64
import hashlib
import importlib
import inspect
import json
import os
import shutil
import subprocess
import sys

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from halvora.security import vaultblob
from halvora.security.vaultblob import VaultBlob

OPENSSL = shutil.which("openssl") or ("/usr/bin/openssl" if os.path.exists("/usr/bin/openssl") else None)
FAST = dict(scrypt_n=1024, scrypt_r=8, scrypt_p=1)  # cheap scrypt for most tests


def split(blob):
    assert blob.startswith(b"CFGBOX\n")
    line, sealed = blob[7:].split(b"\n", 1)
    return json.loads(line), line, sealed


def join(header, sealed, **dumps):
    dumps.setdefault("separators", (",", ":"))
    return b"CFGBOX\n" + json.dumps(header, **dumps).encode() + b"\n" + sealed


def failed(box, blob):
    with pytest.raises(ValueError) as info:
        box.decrypt(blob)
    err = info.value
    assert str(err).startswith("Decryption failed: ")
    assert err.__cause__ is not None
    assert str(err) == "Decryption failed: " + str(err.__cause__)
    return err


@pytest.fixture
def box():
    return VaultBlob(password="pässwörd", **FAST)


@pytest.fixture
def key_box():
    return VaultBlob(key=bytes(range(32)))


# --- module and construction -----------------------------------------------


def test_namespace_and_signature():
    for name in ("os", "json", "base64", "Optional", "Literal", "AESGCM", "Scrypt", "default_backend"):
        assert hasattr(vaultblob, name)
    assert not hasattr(vaultblob, "e")
    assert VaultBlob.MAGIC == b"CFGBOX\n"
    assert isinstance(VaultBlob.AAD, bytes) and len(VaultBlob.AAD) == 9
    assert str(inspect.signature(VaultBlob)) == (
        "(*, key: 'Optional[bytes]' = None, password: 'Optional[str]' = None, "
        "kdf: \"Literal['scrypt']\" = 'scrypt', scrypt_n: 'int' = 16384, scrypt_r: 'int' = 8, "
        "scrypt_p: 'int' = 1, salt: 'Optional[bytes]' = None)"
    )
    assert VaultBlob._derive_key.__annotations__ == {"salt": "bytes", "return": "bytes"}
    assert isinstance(inspect.getattr_static(VaultBlob, "is_encrypted"), staticmethod)


def test_construction_state():
    b = VaultBlob(password="pw", scrypt_n=2048, scrypt_r=4, scrypt_p=2, salt=b"s" * 16, kdf="other")
    assert b._kdf_name == "other"
    assert b._scrypt_params == {"n": 2048, "r": 4, "p": 2} and list(b._scrypt_params) == ["n", "r", "p"]
    assert (b._password, b._key, b._salt) == (b"pw", None, b"s" * 16)
    k = VaultBlob(key=b"")
    assert k._password is None and k._key == b""


def test_construction_errors():
    with pytest.raises(ValueError, match=r"^You must provide either a 32-byte key or a password\.$"):
        VaultBlob()
    with pytest.raises(TypeError):
        VaultBlob(b"k" * 32)
    with pytest.raises(AttributeError):
        VaultBlob(password=b"bytes")
    with pytest.raises(UnicodeEncodeError):
        VaultBlob(password="\ud800")
    VaultBlob(password="")  # empty counts as given


def test_import_guard(monkeypatch):
    monkeypatch.delitem(sys.modules, "halvora.security.vaultblob")
    monkeypatch.setitem(sys.modules, "cryptography.hazmat.primitives.kdf.scrypt", None)
    mod = importlib.import_module("halvora.security.vaultblob")
    assert (mod.AESGCM, mod.Scrypt, mod.default_backend) == (None, None, None)
    assert not hasattr(mod, "e")
    with pytest.raises(RuntimeError) as info:
        mod.VaultBlob(password="pw")
    assert str(info.value) == "Missing dependency: 'cryptography'. Please `pip install cryptography`."


def test_import_guard_lets_interrupts_through(monkeypatch):
    class Interrupting:
        def __getattr__(self, name):
            raise KeyboardInterrupt

    monkeypatch.delitem(sys.modules, "halvora.security.vaultblob")
    monkeypatch.setitem(sys.modules, "cryptography.hazmat.backends", Interrupting())
    with pytest.raises(KeyboardInterrupt):
        importlib.import_module("halvora.security.vaultblob")


# --- format and known answers ----------------------------------------------


def test_password_blob_layout_at_default_parameters():
    blob = VaultBlob(password="pw").encrypt(b"data")
    header, line, sealed = split(blob)
    assert list(header) == ["v", "alg", "kdf", "salt", "nonce", "scrypt"]
    assert header["v"] == 1 and header["alg"] == "AESGCM" and header["kdf"] == "scrypt"
    assert header["scrypt"] == {"n": 16384, "r": 8, "p": 1}
    assert line == json.dumps(header, separators=(",", ":")).encode()
    assert len(header["salt"]) == 24 and len(header["nonce"]) == 16
    assert len(line) == 131 and len(blob) == len(b"data") + 155
    assert len(sealed) == len(b"data") + 16


def test_raw_key_blob_layout(key_box):
    blob = key_box.encrypt(b"data")
    header, line, _ = split(blob)
    assert header["kdf"] is None and header["scrypt"] is None
    assert len(line) == 108 and len(blob) == len(b"data") + 132


@pytest.mark.parametrize("plaintext", [b"", b"x", os.urandom(1000), bytearray(b"ba" * 300)])
def test_password_blob_opens_with_hashlib_scrypt(box, plaintext):
    blob = box.encrypt(plaintext)
    header, _, sealed = split(blob)
    key = hashlib.scrypt("pässwörd".encode(), salt=base64.b64decode(header["salt"]), n=1024, r=8, p=1, dklen=32)
    assert AESGCM(key).decrypt(base64.b64decode(header["nonce"]), sealed, VaultBlob.AAD) == plaintext
    out = box.decrypt(blob)
    assert type(out) is bytes and out == plaintext


def test_blob_built_directly_opens():
    salt, nonce = os.urandom(16), os.urandom(12)
    key = hashlib.scrypt(b"pw", salt=salt, n=2**15, r=8, p=1, dklen=32, maxmem=2**26)
    header = {"v": 1, "alg": "AESGCM", "kdf": "scrypt", "salt": base64.b64encode(salt).decode(),
              "nonce": base64.b64encode(nonce).decode(), "scrypt": {"n": 2**15, "r": 8, "p": 1}}
    blob = join(header, AESGCM(key).encrypt(nonce, b"built by hand", VaultBlob.AAD))
    b = VaultBlob(password="pw")
    assert b.decrypt(blob) == b"built by hand"
    assert b._scrypt_params == {"n": 2**15, "r": 8, "p": 1}


@pytest.mark.parametrize("size", [16, 24, 32])
def test_raw_keys(size):
    key = os.urandom(size)
    b = VaultBlob(key=key)
    blob = b.encrypt(b"raw")
    header, _, sealed = split(blob)
    assert AESGCM(key).decrypt(base64.b64decode(header["nonce"]), sealed, VaultBlob.AAD) == b"raw"
    nonce = os.urandom(12)
    direct = join({"v": 1, "alg": "AESGCM", "kdf": None, "salt": "AAAA", "nonce": base64.b64encode(nonce).decode(),
                   "scrypt": None}, AESGCM(key).encrypt(nonce, b"direct", VaultBlob.AAD))
    assert b.decrypt(direct) == b"direct"


def test_rfc7914_vectors():
    b = VaultBlob(password="password", scrypt_n=1024, scrypt_r=8, scrypt_p=16)
    assert b._derive_key(b"NaCl") == bytes.fromhex(
        "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162")
    b = VaultBlob(password="pleaseletmein")
    assert b._derive_key(b"SodiumChloride") == bytes.fromhex(
        "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2")


@pytest.mark.skipif(OPENSSL is None, reason="openssl command line not installed")
def test_openssl_derives_the_same_key():
    blob = VaultBlob(password="open sesame").encrypt(b"for openssl")
    header, _, sealed = split(blob)
    out = subprocess.run(
        [OPENSSL, "kdf", "-keylen", "32", "-kdfopt", "pass:open sesame",
         "-kdfopt", "hexsalt:" + base64.b64decode(header["salt"]).hex(),
         "-kdfopt", "n:16384", "-kdfopt", "r:8", "-kdfopt", "p:1", "SCRYPT"],
        check=True, capture_output=True, text=True,
    ).stdout
    key = bytes.fromhex(out.strip().replace(":", ""))
    assert AESGCM(key).decrypt(base64.b64decode(header["nonce"]), sealed, VaultBlob.AAD) == b"for openssl"


def test_fresh_nonce_and_salt(box):
    h1, _, s1 = split(box.encrypt(b"same"))
    h2, _, s2 = split(box.encrypt(b"same"))
    assert h1["nonce"] != h2["nonce"] and h1["salt"] != h2["salt"] and s1 != s2


def test_fixed_salt():
    b = VaultBlob(password="pw", salt=b"0123456789abcdef", **FAST)
    h1, h2 = split(b.encrypt(b"a"))[0], split(b.encrypt(b"a"))[0]
    assert h1["salt"] == h2["salt"] == base64.b64encode(b"0123456789abcdef").decode()
    assert h1["nonce"] != h2["nonce"]
    e = VaultBlob(password="pw", salt=b"", **FAST)
    assert split(e.encrypt(b"a"))[0]["salt"] != split(e.encrypt(b"a"))[0]["salt"]


def test_both_key_and_password_use_the_key():
    b = VaultBlob(key=b"k" * 32, password="pw")
    header, _, _ = split(b.encrypt(b"x"))
    assert header["kdf"] is None and header["scrypt"] is None
    assert VaultBlob(key=b"k" * 32).decrypt(b.encrypt(b"x")) == b"x"


def test_header_formatting_is_not_authenticated(box):
    blob = box.encrypt(b"payload")
    header, _, sealed = split(blob)
    reordered = dict(reversed(list(header.items())))
    assert box.decrypt(join(reordered, sealed, indent=None, separators=(", ", ": "))) == b"payload"
    header["extra"] = [1]
    assert box.decrypt(join(header, sealed)) == b"payload"


# --- refusals ----------------------------------------------------------------


def test_missing_magic(box):
    for blob in (b"", b"CFGBOX", b"cfgbox\n{}\nxx", bytearray(b"nope")):
        with pytest.raises(ValueError) as info:
            box.decrypt(blob)
        assert str(info.value) == "Not an encrypted CFGBOX blob or magic header missing."
        assert info.value.__cause__ is None
    with pytest.raises(TypeError):
        box.decrypt("CFGBOX\n{}\n")


def test_short_blobs(box):
    err = failed(box, b"CFGBOX\n")
    assert str(err) == "Decryption failed: not enough values to unpack (expected 2, got 1)"
    err = failed(box, b"CFGBOX\n{\"v\":1}")
    assert str(err) == "Decryption failed: not enough values to unpack (expected 2, got 1)"
    err = failed(box, b"CFGBOX\n\n")
    assert isinstance(err.__cause__, json.JSONDecodeError)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda h: h.update(v=2), "Unsupported header version/alg."),
        (lambda h: h.pop("v"), "Unsupported header version/alg."),
        (lambda h: h.update(alg="AES"), "Unsupported header version/alg."),
        (lambda h: h.update(salt=""), "Malformed header (salt/nonce missing)."),
        (lambda h: h.update(salt=None), "Malformed header (salt/nonce missing)."),
        (lambda h: h.pop("nonce"), "Malformed header (salt/nonce missing)."),
        (lambda h: h.update(nonce=0), "Malformed header (salt/nonce missing)."),
        (lambda h: h.update(kdf=None), "This blob requires a raw key, but only password was provided."),
        (lambda h: h.pop("kdf"), "This blob requires a raw key, but only password was provided."),
        (lambda h: h.update(nonce=base64.b64encode(os.urandom(12)).decode()), ""),
        (lambda h: h.update(salt=base64.b64encode(os.urandom(16)).decode()), ""),
        (lambda h: h.update(salt="A"), None),
        (lambda h: h.update(nonce=["x"]), None),
        (lambda h: h.update(scrypt={"n": 2048}), ""),
        (lambda h: h.update(scrypt={"n": "many"}), None),
        (lambda h: h.update(scrypt="n"), None),
    ],
)
def test_header_refusals(box, change, message):
    before = dict(box._scrypt_params)
    header, _, sealed = split(box.encrypt(b"payload"))
    change(header)
    err = failed(box, join(header, sealed))
    if message is not None:
        assert str(err) == "Decryption failed: " + message
    if message == "":
        assert isinstance(err.__cause__, InvalidTag)
    assert box._scrypt_params == before


@pytest.mark.parametrize("v", [1.0, True])
def test_lenient_version(box, v):
    header, _, sealed = split(box.encrypt(b"payload"))
    header["v"] = v
    assert box.decrypt(join(header, sealed)) == b"payload"


def test_header_that_is_not_an_object(box):
    err = failed(box, b"CFGBOX\n[1]\n" + b"x" * 16)
    assert isinstance(err.__cause__, AttributeError)
    err = failed(box, b"CFGBOX\n\xff\n" + b"x" * 16)
    assert isinstance(err.__cause__, UnicodeDecodeError)


@pytest.mark.parametrize("where", [0, 5, 11, 12, 27])  # ciphertext, then tag
def test_tampered_sealed_data(box, key_box, where):
    payload = b"some payload"
    for b in (box, key_box):
        blob = bytearray(b.encrypt(payload))
        blob[len(blob) - len(payload) - 16 + where] ^= 0x40
        assert isinstance(failed(b, bytes(blob)).__cause__, InvalidTag)


def test_truncated_blob(box):
    blob = box.encrypt(b"some payload")
    for cut in (1, 16, 17, len(b"some payload") + 16):
        assert failed(box, blob[:-cut])


def test_raw_key_blob_salt_plays_no_part(key_box):
    header, _, sealed = split(key_box.encrypt(b"x"))
    header["salt"] = base64.b64encode(b"other salt").decode()
    assert key_box.decrypt(join(header, sealed)) == b"x"


def test_wrong_password_and_wrong_kind_of_box(box, key_box):
    blob = box.encrypt(b"secret")
    assert isinstance(failed(VaultBlob(password="other", **FAST), blob).__cause__, InvalidTag)
    assert isinstance(failed(key_box, blob).__cause__, InvalidTag)
    err = failed(box, key_box.encrypt(b"secret"))
    assert str(err) == "Decryption failed: This blob requires a raw key, but only password was provided."


def test_other_blob_types(box):
    blob = box.encrypt(b"ba")
    assert box.decrypt(bytearray(blob)) == b"ba"

    class Blob(bytes):
        pass

    assert box.decrypt(Blob(blob)) == b"ba"
    err = failed(box, Blob(b"CFGBOX\n{}"))
    assert str(err) == "Decryption failed: not enough values to unpack (expected 2, got 1)"
    with pytest.raises(AttributeError):
        box.decrypt(memoryview(blob))


def test_bad_key_lengths():
    b = VaultBlob(key=b"short")
    with pytest.raises(ValueError) as info:
        b.encrypt(b"x")
    assert not str(info.value).startswith("Decryption failed")
    good = VaultBlob(key=b"k" * 32).encrypt(b"x")
    assert failed(b, good)
    with pytest.raises(ValueError):
        VaultBlob(key=b"").encrypt(b"x")


def test_encrypt_errors_are_unwrapped(box, monkeypatch):
    with pytest.raises(TypeError):
        box.encrypt("text")
    with pytest.raises(ValueError, match=r"^Unsupported KDF: other$"):
        VaultBlob(password="pw", kdf="other").encrypt(b"x")
    with pytest.raises(ValueError):
        VaultBlob(password="pw", scrypt_n=1000).encrypt(b"x")
    monkeypatch.setattr(vaultblob, "Scrypt", None)
    with pytest.raises(RuntimeError, match=r"^Missing 'cryptography' Scrypt\.$"):
        box.encrypt(b"x")


def test_header_kdf_other_value_uses_the_box(box):
    header, _, sealed = split(box.encrypt(b"x"))
    header["kdf"] = "argon2"
    header["scrypt"] = {"n": 2**15}
    assert box.decrypt(join(header, sealed)) == b"x"
    assert box._scrypt_params["n"] == 1024


def test_is_encrypted(box):
    blob = box.encrypt(b"x")
    assert VaultBlob.is_encrypted(blob) is True
    assert box.is_encrypted(bytearray(blob)) is True
    for value in (None, b"", "", 0, b"CFGBOX", b"other"):
        assert VaultBlob.is_encrypted(value) is False
    with pytest.raises(TypeError):
        VaultBlob.is_encrypted("CFGBOX\n")
    with pytest.raises(AttributeError):
        VaultBlob.is_encrypted(5)


def test_instance_magic_and_aad(box):
    class Other(VaultBlob):
        AAD = b"other-aad"
        MAGIC = b"OTHER\n"

    o = Other(password="pässwörd", **FAST)
    blob = o.encrypt(b"x")
    assert blob.startswith(b"OTHER\n") and o.decrypt(blob) == b"x"
    assert not VaultBlob.is_encrypted(blob)
    with pytest.raises(ValueError, match="magic header missing"):
        box.decrypt(blob)
    assert isinstance(failed(box, b"CFGBOX\n" + blob[6:]).__cause__, InvalidTag)


def test_interrupts_pass_through(box, monkeypatch):
    class Json:
        @staticmethod
        def loads(text):
            raise KeyboardInterrupt

    blob = box.encrypt(b"x")
    monkeypatch.setattr(vaultblob, "json", Json)
    with pytest.raises(KeyboardInterrupt):
        box.decrypt(blob)


# --- scrypt parameters carried by headers ------------------------------------


def test_larger_parameters_are_adopted_after_success():
    writer = VaultBlob(password="pw", scrypt_n=2**15)
    reader = VaultBlob(password="pw")
    assert reader.decrypt(writer.encrypt(b"x")) == b"x"
    assert reader._scrypt_params == {"n": 2**15, "r": 8, "p": 1}
    assert split(reader.encrypt(b"y"))[0]["scrypt"] == {"n": 2**15, "r": 8, "p": 1}


def test_openssl_memory_limit_fits_accepted_parameters():
    # 128 MiB of scrypt memory, far above OpenSSL's default limit of 32 MiB.
    writer = VaultBlob(password="pw", scrypt_n=2**17)
    assert VaultBlob(password="pw").decrypt(writer.encrypt(b"big n")) == b"big n"


@pytest.mark.parametrize("value", ["1024", 1024.7, " 1_024 "])
def test_header_values_are_converted(box, value):
    header, _, sealed = split(box.encrypt(b"x"))
    header["scrypt"] = {"n": value}
    box._scrypt_params["r"] = 8
    assert box.decrypt(join(header, sealed)) == b"x"
    assert box._scrypt_params == {"n": 1024, "r": 8, "p": 1}
    assert type(box._scrypt_params["n"]) is int


@pytest.mark.parametrize("scrypt", [None, {}, {"r": 8}])
def test_partial_or_empty_scrypt_header(box, scrypt):
    header, _, sealed = split(box.encrypt(b"x"))
    header["scrypt"] = scrypt
    assert box.decrypt(join(header, sealed)) == b"x"
    assert box._scrypt_params == {"n": 1024, "r": 8, "p": 1}


@pytest.mark.parametrize(
    "params",
    [
        {"n": 2**21},
        {"n": 2**40},
        {"n": 10**400},
        {"n": 3000},
        {"n": 1},
        {"n": 0},
        {"n": -1024},
        {"r": 33},
        {"r": 0},
        {"p": 17},
        {"p": 0},
        {"n": 2**20, "r": 16},  # 2 GiB
        {"n": 2**19, "r": 32},  # 2 GiB
        # Memory within 1 GiB, but 128*n*r*p beyond it: minutes of CPU
        {"n": 2**20, "r": 8, "p": 16},
        {"n": 2**18, "r": 32, "p": 16},
        {"n": 2**20, "r": 8, "p": 2},
        {"n": 2**16, "r": 32, "p": 9},
    ],
)
def test_header_bounds_refuse_before_any_derivation(box, monkeypatch, params):
    header, _, sealed = split(box.encrypt(b"x"))
    header["scrypt"] = params
    calls = []
    real = vaultblob.Scrypt

    def spy(**kw):
        calls.append(kw)
        return real(**kw)

    monkeypatch.setattr(vaultblob, "Scrypt", spy)
    err = failed(box, join(header, sealed))
    assert str(err).startswith("Decryption failed: scrypt parameters out of bounds")
    assert calls == []
    assert box._scrypt_params == {"n": 1024, "r": 8, "p": 1}


@pytest.mark.parametrize("params", [{"n": 16, "r": 32, "p": 16}, {"n": 2, "r": 1, "p": 1}])
def test_bounds_accept_their_corners(params):
    # The largest r and p at once: OpenSSL's memory limit must also leave
    # room for the p blocks, not only for the 128*n*r of the main array.
    writer = VaultBlob(password="pw", scrypt_n=params["n"], scrypt_r=params["r"], scrypt_p=params["p"])
    reader = VaultBlob(password="pw", **FAST)
    assert reader.decrypt(writer.encrypt(b"corner")) == b"corner"
    assert reader._scrypt_params == params


class Derived(Exception):
    pass


def test_work_bound_counts_the_boxes_own_values(monkeypatch):
    # Only the values that differ are the header's; the bound is on the
    # parameters that would run, the box's own included.
    def no_scrypt(**kw):
        raise Derived(kw)

    header, _, sealed = split(VaultBlob(password="pw", **FAST).encrypt(b"x"))
    heavy = VaultBlob(password="pw", scrypt_n=2**17, scrypt_r=8, scrypt_p=1)
    monkeypatch.setattr(vaultblob, "Scrypt", no_scrypt)
    header["scrypt"] = {"p": 16}  # with the box's n and r: 2 GiB of work
    assert "out of bounds" in str(failed(heavy, join(header, sealed)))
    header["scrypt"] = {"p": 8}  # 1 GiB: accepted, scrypt is asked
    assert isinstance(failed(heavy, join(header, sealed)).__cause__, Derived)
    # A box that itself asks for more than the bound still opens blobs that
    # repeat its own values: they are not the header's.
    own = VaultBlob(password="pw", scrypt_n=2**17, scrypt_r=8, scrypt_p=16)
    header["scrypt"] = {"n": 2**17, "r": 8, "p": 16}
    assert isinstance(failed(own, join(header, sealed)).__cause__, Derived)
    assert heavy._scrypt_params == {"n": 2**17, "r": 8, "p": 1}


def test_bounds_allow_the_boxes_own_parameters():
    b = VaultBlob(password="pw", scrypt_n=2, scrypt_r=1, scrypt_p=1)
    assert b.decrypt(b.encrypt(b"tiny")) == b"tiny"
    odd = VaultBlob(key=b"k" * 32)
    header, _, sealed = split(odd.encrypt(b"x"))
    header["scrypt"] = {"n": 2**30}
    header["kdf"] = "scrypt"
    assert odd.decrypt(join(header, sealed)) == b"x"  # a raw key never reads them


def test_forged_blob_does_not_change_the_box(box):
    # Valid-looking header asking for other costs, but a tag that does not
    # verify: the box keeps its own parameters for what it writes next.
    header, _, sealed = split(box.encrypt(b"x"))
    header["scrypt"] = {"n": 2, "r": 1, "p": 1}
    assert isinstance(failed(box, join(header, sealed)).__cause__, InvalidTag)
    assert box._scrypt_params == {"n": 1024, "r": 8, "p": 1}
    assert split(box.encrypt(b"y"))[0]["scrypt"] == {"n": 1024, "r": 8, "p": 1}


def test_refused_parameters_are_not_adopted(box):
    # Within the bounds but refused by scrypt itself (n must stay below 2**(16*r)).
    header, _, sealed = split(box.encrypt(b"x"))
    header["scrypt"] = {"n": 2**16, "r": 1}
    failed(box, join(header, sealed))
    assert box._scrypt_params == {"n": 1024, "r": 8, "p": 1}
    assert box.decrypt(box.encrypt(b"still fine")) == b"still fine"


def test_replaced_derive_key_sees_the_trial_parameters():
    seen = []

    class Recording(VaultBlob):
        def _derive_key(self, salt):
            seen.append(dict(self._scrypt_params))
            return super()._derive_key(salt)

    writer = VaultBlob(password="pw", scrypt_n=2048)
    r = Recording(password="pw", **FAST)
    forged_header, _, sealed = split(writer.encrypt(b"x"))
    assert r.decrypt(join(forged_header, sealed)) == b"x"
    assert seen[-1] == {"n": 2048, "r": 8, "p": 1} and r._scrypt_params == {"n": 2048, "r": 8, "p": 1}
    r2 = Recording(password="wrong", **FAST)
    failed(r2, join(forged_header, sealed))
    assert seen[-1]["n"] == 2048 and r2._scrypt_params == {"n": 1024, "r": 8, "p": 1}


# --- the header written and read through the library modules ----------------


def test_header_through_patched_json_and_base64(monkeypatch):
    import types

    calls = []

    def spy(name, fn):
        def wrapper(*a, **kw):
            calls.append(name)
            return fn(*a, **kw)

        return wrapper

    fake_json = types.SimpleNamespace(dumps=spy("dumps", json.dumps), loads=spy("loads", json.loads))
    fake_b64 = types.SimpleNamespace(b64encode=spy("b64encode", base64.b64encode),
                                     b64decode=spy("b64decode", base64.b64decode))
    b = VaultBlob(password="pw", salt=b"fixed salt 16 by", **FAST)
    plain = b.encrypt(b"x")
    monkeypatch.setattr(vaultblob, "json", fake_json)
    monkeypatch.setattr(vaultblob, "base64", fake_b64)
    patched = b.encrypt(b"x")
    assert calls == ["b64encode", "b64encode", "dumps"]
    h1, l1, _ = split(plain)
    h2, l2, _ = split(patched)
    assert l1.replace(h1["nonce"].encode(), b"") == l2.replace(h2["nonce"].encode(), b"")
    assert b.decrypt(plain) == b.decrypt(patched) == b"x"
    assert calls[3:] == ["loads", "b64decode", "b64decode"] * 2


def test_unusual_header_values_are_written_by_json():
    class Name(str):
        pass

    b = VaultBlob(password="pw", kdf=Name("scrypt"), **FAST)
    b._scrypt_params = {"n": 1024, "r": 8, "p": True}
    header, line, _ = split(b.encrypt(b"x"))
    assert line == json.dumps(header, separators=(",", ":")).encode()
    assert header["kdf"] == "scrypt" and b'"p":true' in line


@pytest.mark.parametrize(
    "line",
    [b'{"v":1,"alg":"AESGCM","v":2}', b' {"v":1} x', b"\xef\xbb\xbf{}", b"{'v':1}", b'{"v":NaN}', b"  "],
)
def test_header_parse_errors_are_the_json_readers(box, line):
    blob = b"CFGBOX\n" + line + b"\n" + b"x" * 16
    err = failed(box, blob)
    try:
        json.loads(line.decode("utf-8"))
    except Exception as e:
        assert type(err.__cause__) is type(e) and str(err.__cause__) == str(e)
    else:
        assert str(err) == "Decryption failed: Unsupported header version/alg."
