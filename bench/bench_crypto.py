"""Crypto benchmark: halvora's asymseal and vaultblob against the same
operations written directly with the cryptography package in Python.

Run: python3 bench/bench_crypto.py [--quick]
Prints operations per second for both and the time ratio ours/direct
(below 1.00 means ours is faster).
"""

import base64
import json
import os
import sys
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.scrypt import Scrypt

from halvora.security.asymseal import AsymmetricCrypto
from halvora.security.vaultblob import VaultBlob

# --- the direct versions -----------------------------------------------------


def _oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def _pss():
    return padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH)


def _b64(b):
    return base64.b64encode(b).decode("ascii")


def direct_encrypt(plaintext, public_pem, *, aad=None):
    pub = serialization.load_pem_public_key(public_pem)
    key = AESGCM.generate_key(bit_length=256)
    nonce = os.urandom(12)
    ct = AESGCM(key).encrypt(nonce, bytes(plaintext), aad)
    ek = pub.encrypt(key, _oaep())
    env = {"v": 1, "alg": "RSA-OAEP-AESGCM", "ek": _b64(ek), "n": _b64(nonce), "ct": _b64(ct)}
    if aad is not None:
        env["aad"] = _b64(aad)
    return json.dumps(env, separators=(",", ":")).encode("utf-8")


def direct_decrypt(blob, private_pem, *, private_password=None):
    env = json.loads(blob)
    if env.get("v") != 1 or env.get("alg") != "RSA-OAEP-AESGCM":
        raise ValueError("bad envelope")
    ek = base64.b64decode(env["ek"], validate=True)
    n = base64.b64decode(env["n"], validate=True)
    ct = base64.b64decode(env["ct"], validate=True)
    aad = base64.b64decode(env["aad"], validate=True) if "aad" in env else None
    priv = serialization.load_pem_private_key(private_pem, password=private_password)
    key = priv.decrypt(ek, _oaep())
    return AESGCM(key).decrypt(n, ct, aad)


def direct_sign(data, private_pem, *, private_password=None):
    priv = serialization.load_pem_private_key(private_pem, password=private_password)
    sig = priv.sign(data, _pss(), hashes.SHA256())
    return json.dumps({"v": 1, "alg": "RSA-PSS-SHA256", "sig": _b64(sig)}, separators=(",", ":")).encode()


def direct_verify(data, signature_blob, public_pem):
    try:
        env = json.loads(signature_blob)
        if env.get("v") != 1 or env.get("alg") != "RSA-PSS-SHA256":
            return False
        sig = base64.b64decode(env["sig"], validate=True)
        pub = serialization.load_pem_public_key(public_pem)
        pub.verify(sig, data, _pss(), hashes.SHA256())
        return True
    except InvalidSignature:
        return False
    except Exception:
        return False


class DirectBox:
    MAGIC = b"CFGBOX\n"
    AAD = VaultBlob.AAD

    def __init__(self, *, key=None, password=None, scrypt_n=16384, scrypt_r=8, scrypt_p=1):
        self._key = key
        self._password = None if password is None else password.encode("utf-8")
        self._scrypt_params = {"n": scrypt_n, "r": scrypt_r, "p": scrypt_p}

    def _derive_key(self, salt):
        if self._key is not None:
            return self._key
        p = self._scrypt_params
        return Scrypt(salt=salt, length=32, n=p["n"], r=p["r"], p=p["p"], backend=default_backend()).derive(
            self._password
        )

    def encrypt(self, plaintext):
        salt = os.urandom(16)
        key = self._derive_key(salt)
        nonce = os.urandom(12)
        ct = AESGCM(key).encrypt(nonce, plaintext, self.AAD)
        raw = self._key is not None
        header = {
            "v": 1,
            "alg": "AESGCM",
            "kdf": None if raw else "scrypt",
            "salt": base64.b64encode(salt).decode(),
            "nonce": base64.b64encode(nonce).decode(),
            "scrypt": None if raw else self._scrypt_params,
        }
        return self.MAGIC + json.dumps(header, separators=(",", ":")).encode("utf-8") + b"\n" + ct

    def decrypt(self, blob):
        if not blob.startswith(self.MAGIC):
            raise ValueError("Not an encrypted CFGBOX blob or magic header missing.")
        try:
            rest = blob[len(self.MAGIC):]
            header_line, ct = rest.split(b"\n", 1)
            header = json.loads(header_line.decode("utf-8"))
            if header.get("v") != 1 or header.get("alg") != "AESGCM":
                raise ValueError("Unsupported header version/alg.")
            salt_b64, nonce_b64 = header.get("salt"), header.get("nonce")
            if not salt_b64 or not nonce_b64:
                raise ValueError("Malformed header (salt/nonce missing).")
            salt = base64.b64decode(salt_b64)
            nonce = base64.b64decode(nonce_b64)
            if header.get("kdf") == "scrypt" and self._key is None:
                sp = header.get("scrypt") or {}
                self._scrypt_params.update({k: int(sp[k]) for k in ("n", "r", "p") if k in sp})
            key = self._derive_key(salt)
            return AESGCM(key).decrypt(nonce, ct, self.AAD)
        except Exception as e:
            raise ValueError(f"Decryption failed: {e}") from e


# --- measuring ---------------------------------------------------------------


def _time_of(fn, reps):
    t0 = time.perf_counter()
    for _ in range(reps):
        fn()
    return (time.perf_counter() - t0) / reps


def pair_rates(ours, direct, budget, rounds=16):
    """Operations per second of both, from the best of `rounds` alternating
    rounds (the minimum time is the one least disturbed by other load)."""
    ours()
    direct()
    one = max(_time_of(ours, 1), 1e-7)
    reps = max(1, int(budget / (2 * rounds) / one))
    best_ours = best_direct = float("inf")
    for i in range(rounds):
        # Alternate which goes first, so neither always runs on a warmer cache.
        if i % 2:
            best_direct = min(best_direct, _time_of(direct, reps))
            best_ours = min(best_ours, _time_of(ours, reps))
        else:
            best_ours = min(best_ours, _time_of(ours, reps))
            best_direct = min(best_direct, _time_of(direct, reps))
    return 1 / best_ours, 1 / best_direct


def main():
    quick = "--quick" in sys.argv
    budget = 0.6 if quick else 2.0
    priv, pub = AsymmetricCrypto.generate_keypair()
    sizes = [("1 KiB", 1024), ("1 MiB", 1 << 20)] + ([] if quick else [("64 MiB", 64 << 20)])
    rows = []

    for label, n in sizes:
        data = os.urandom(n)
        b = budget if n < (64 << 20) else budget * 3
        blob = AsymmetricCrypto.encrypt(data, pub, aad=b"meta")
        rows.append(("asymseal encrypt", label, *pair_rates(
            lambda: AsymmetricCrypto.encrypt(data, pub, aad=b"meta"),
            lambda: direct_encrypt(data, pub, aad=b"meta"), b)))
        rows.append(("asymseal decrypt", label, *pair_rates(
            lambda: AsymmetricCrypto.decrypt(blob, priv),
            lambda: direct_decrypt(blob, priv), b)))

    data = os.urandom(1024)
    sig = AsymmetricCrypto.sign(data, priv)
    rows.append(("asymseal sign", "1 KiB", *pair_rates(
        lambda: AsymmetricCrypto.sign(data, priv), lambda: direct_sign(data, priv), budget)))
    rows.append(("asymseal verify", "1 KiB", *pair_rates(
        lambda: AsymmetricCrypto.verify(data, sig, pub), lambda: direct_verify(data, sig, pub), budget)))

    key = os.urandom(32)
    ours_box, direct_box = VaultBlob(key=key), DirectBox(key=key)
    for label, n in sizes:
        data = os.urandom(n)
        b = budget if n < (64 << 20) else budget * 3
        blob = ours_box.encrypt(data)
        rows.append(("vaultblob encrypt (key)", label, *pair_rates(
            lambda: ours_box.encrypt(data), lambda: direct_box.encrypt(data), b)))
        rows.append(("vaultblob decrypt (key)", label, *pair_rates(
            lambda: ours_box.decrypt(blob), lambda: direct_box.decrypt(blob), b)))

    # The cipher alone: how much the blob and the envelope add to it.
    cipher, nonce = AESGCM(key), os.urandom(12)
    data = os.urandom(16 << 20)
    rows.append(("vaultblob encrypt (key)", "16 MiB", *pair_rates(
        lambda: ours_box.encrypt(data), lambda: cipher.encrypt(nonce, data, VaultBlob.AAD), budget * 2)))
    rows.append(("  vs AESGCM.encrypt alone", "", None, None))
    if not quick:
        data = os.urandom(64 << 20)
        rows.append(("asymseal encrypt", "64 MiB", *pair_rates(
            lambda: AsymmetricCrypto.encrypt(data, pub), lambda: cipher.encrypt(nonce, data, None), budget * 3)))
        rows.append(("  vs AES-GCM step alone", "", None, None))
    data = None

    ours_pw, direct_pw = VaultBlob(password="pw"), DirectBox(password="pw")
    data = os.urandom(1024)
    blob = ours_pw.encrypt(data)
    rows.append(("vaultblob encrypt (scrypt)", "1 KiB", *pair_rates(
        lambda: ours_pw.encrypt(data), lambda: direct_pw.encrypt(data), budget)))
    rows.append(("vaultblob decrypt (scrypt)", "1 KiB", *pair_rates(
        lambda: ours_pw.decrypt(blob), lambda: direct_pw.decrypt(blob), budget)))

    print(f"{'operation':<28}{'size':>8}{'ours/s':>14}{'direct/s':>14}{'time ratio':>12}")
    for name, label, ours, direct in rows:
        if ours is None:  # names the reference of the row above
            print(name)
            continue
        print(f"{name:<28}{label:>8}{ours:>14.1f}{direct:>14.1f}{direct / ours:>12.3f}")


if __name__ == "__main__":
    main()
