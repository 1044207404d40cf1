"""Crypto benchmark: halvora's asymseal and vaultblob against the cipher
alone and against the same operations written directly with the
cryptography package in Python.

Run: python3 bench/bench_crypto.py [--quick] [--table]   (PYTHONPATH=src
after tools/dev, or against an installed halvora)

The first table puts each envelope and blob operation beside the cipher
alone (AESGCM.encrypt / AESGCM.decrypt on a cipher object made beforehand)
at 1, 16 and 64 MiB; every ratio is measured side by side in one run, the
two sides in alternating rounds, best of the rounds, and reads "reference
time / our time": above 1 ours is faster. The envelope's throughput stands
beside the memory bandwidth of this machine (a bytes copy of the envelope's
size), and page faults per call beside those of the cipher alone.
The second table (left out with --table) compares every operation with the
same steps written in Python, and the third the Base64 helpers of
halvora.utils.strings (the glue's own coder) with pybase64's.

--ir [MiB ...] gives the same ratios in instructions (valgrind's callgrind,
each side in a child interpreter run once with one call and once with
three; the difference halved): the stable figure on a shared machine, where
wall time swings with the other load. It runs for minutes.
"""

import argparse
import base64
import re
import shutil
import subprocess
import tempfile
import json
import os
try:
    import resource
except ImportError:  # not on Windows
    resource = None
import sys
import time

import pybase64

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.scrypt import Scrypt

from halvora.security.asymseal import AsymmetricCrypto
from halvora.security.vaultblob import VaultBlob
from halvora.utils import strings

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


def pair_times(ours, ref, budget, rounds=16):
    """Seconds per call of both, the best of `rounds` alternating rounds
    (the minimum is the time least disturbed by other load on the machine)."""
    ours()
    ref()
    one = max(_time_of(ours, 1), _time_of(ref, 1), 1e-7)
    reps = max(1, int(budget / (2 * rounds) / one))
    best_ours = best_ref = float("inf")
    for i in range(rounds):
        # Alternate which goes first, so neither always runs on a warmer cache.
        if i % 2:
            best_ref = min(best_ref, _time_of(ref, reps))
            best_ours = min(best_ours, _time_of(ours, reps))
        else:
            best_ours = min(best_ours, _time_of(ours, reps))
            best_ref = min(best_ref, _time_of(ref, reps))
    return best_ours, best_ref


def pair_rates(ours, direct, budget, rounds=16):
    t_ours, t_direct = pair_times(ours, direct, budget, rounds)
    return 1 / t_ours, 1 / t_direct


def faults_per_call(fn, calls):
    """Minor page faults per call, over a loop of calls after a warm-up."""
    if resource is None:
        return float("nan")
    for _ in range(3):
        fn()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        fn()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls


def by_hand_decrypt(blob, private_pem):
    """What a caller writes without us: load the PEM, json.loads, pybase64,
    AESGCM.decrypt."""
    priv = serialization.load_pem_private_key(private_pem, password=None)
    env = json.loads(blob)
    if env.get("v") != 1 or env.get("alg") != "RSA-OAEP-AESGCM":
        raise ValueError("bad envelope")
    key = priv.decrypt(pybase64.b64decode(env["ek"], validate=True), _oaep())
    aad = pybase64.b64decode(env["aad"], validate=True) if "aad" in env else None
    ct = pybase64.b64decode(env["ct"], validate=True)
    return AESGCM(key).decrypt(pybase64.b64decode(env["n"], validate=True), ct, aad)


MIB = 1 << 20

# (row, goal at the sizes the goal is stated for)
GOALS = {
    ("encrypt", 1): 0.5,
    ("encrypt", 16): 0.7,
    ("encrypt", 64): 0.7,
    ("decrypt (key object)", 16): 0.6,
    ("decrypt (PEM) vs by hand", 16): 1.5,
    ("VaultBlob.encrypt", 16): 1.0,
    ("VaultBlob.decrypt", 16): 0.95,
}


def cipher_table(quick):
    priv_pem, pub_pem = AsymmetricCrypto.generate_keypair()
    priv = serialization.load_pem_private_key(priv_pem, password=None)
    sizes = [1, 16] if quick else [1, 16, 64]
    key, nonce = os.urandom(32), os.urandom(12)
    cipher = AESGCM(key)
    box = VaultBlob(key=key)
    rows, extra = [], []
    for mib in sizes:
        n = mib * MIB
        budget = (0.4 if quick else 1.5) * (1 if mib < 64 else 2)
        rounds = 16 if mib < 64 else 8
        data = os.urandom(n)
        sealed = cipher.encrypt(nonce, data, None)
        blob = AsymmetricCrypto.encrypt(data, pub_pem)

        t_ours, t_ref = pair_times(lambda: AsymmetricCrypto.encrypt(data, pub_pem),
                                   lambda: cipher.encrypt(nonce, data, None), budget, rounds)
        rows.append(("encrypt", mib, "AESGCM.encrypt", t_ours, t_ref))
        # The envelope's throughput beside this machine's memory bandwidth: a
        # bytes copy of the envelope's size.
        t_copy = min(_time_of(lambda: blob[1:], max(1, int(0.05 / max(t_ref, 1e-6)))) for _ in range(8))
        extra.append((mib, len(blob) / t_ours / MIB, n / t_ours / MIB, len(blob) / t_copy / MIB))

        def dec_key():
            return AsymmetricCrypto.decrypt(blob, priv)

        try:
            dec_key()
        except Exception as e:  # key objects not accepted by this build
            rows.append(("decrypt (key object)", mib, "AESGCM.decrypt", None, type(e).__name__))
        else:
            t_ours, t_ref = pair_times(dec_key, lambda: cipher.decrypt(nonce, sealed, None), budget, rounds)
            rows.append(("decrypt (key object)", mib, "AESGCM.decrypt", t_ours, t_ref))
        t_ours, t_ref = pair_times(lambda: AsymmetricCrypto.decrypt(blob, priv_pem),
                                   lambda: by_hand_decrypt(blob, priv_pem), budget * 2, max(4, rounds // 2))
        rows.append(("decrypt (PEM) vs by hand", mib, "the same steps in Python", t_ours, t_ref))

        vb = box.encrypt(data)
        t_ours, t_ref = pair_times(lambda: box.encrypt(data), lambda: cipher.encrypt(nonce, data, VaultBlob.AAD),
                                   budget, rounds)
        rows.append(("VaultBlob.encrypt", mib, "AESGCM.encrypt", t_ours, t_ref))
        sealed_vb = cipher.encrypt(nonce, data, VaultBlob.AAD)
        vb_nonce = base64.b64decode(json.loads(vb[len(VaultBlob.MAGIC):].split(b"\n", 1)[0])["nonce"])
        sealed_vb = cipher.encrypt(vb_nonce, data, VaultBlob.AAD)
        t_ours, t_ref = pair_times(lambda: box.decrypt(vb), lambda: cipher.decrypt(vb_nonce, sealed_vb, VaultBlob.AAD),
                                   budget, rounds)
        rows.append(("VaultBlob.decrypt", mib, "AESGCM.decrypt", t_ours, t_ref))
        data = sealed = blob = vb = sealed_vb = None

    print("Side by side with the cipher alone (ratio = reference time / our time; above 1: ours faster)")
    print(f"{'operation':<26}{'MiB':>4}  {'reference':<26}{'ours ms':>10}{'ref ms':>10}{'ratio':>8}{'goal':>7}")
    for name, mib, ref_name, t_ours, t_ref in rows:
        if t_ours is None:
            print(f"{name:<26}{mib:>4}  {ref_name:<26}{'not accepted (' + t_ref + ')':>35}")
            continue
        ratio = t_ref / t_ours
        goal = GOALS.get((name, mib))
        mark = "" if goal is None else (f"{goal:>5.2f} " + ("ok" if ratio >= goal else "MISSED"))
        print(f"{name:<26}{mib:>4}  {ref_name:<26}{t_ours * 1e3:>10.3f}{t_ref * 1e3:>10.3f}{ratio:>8.2f}  {mark}")

    print()
    print("Envelope throughput beside memory bandwidth (a bytes copy of the envelope's size)")
    print(f"{'MiB':>4}{'envelope MiB/s':>16}{'plaintext MiB/s':>17}{'bytes copy MiB/s':>18}")
    for mib, env_rate, pt_rate, copy_rate in extra:
        print(f"{mib:>4}{env_rate:>16.0f}{pt_rate:>17.0f}{copy_rate:>18.0f}")

    print()
    print("Minor page faults per call at 16 MiB (a loop of calls)")
    data = os.urandom(16 * MIB)
    blob = AsymmetricCrypto.encrypt(data, pub_pem)
    sealed = cipher.encrypt(nonce, data, None)
    calls = 20 if quick else 60
    print(f"  AESGCM.encrypt alone        {faults_per_call(lambda: cipher.encrypt(nonce, data, None), calls):10.1f}")
    print(f"  AsymmetricCrypto.encrypt    {faults_per_call(lambda: AsymmetricCrypto.encrypt(data, pub_pem), calls):10.1f}")
    print(f"  cipher + pybase64 (by hand) "
          f"{faults_per_call(lambda: pybase64.b64encode(cipher.encrypt(nonce, data, None)), calls):10.1f}")
    print(f"  AESGCM.decrypt alone        {faults_per_call(lambda: cipher.decrypt(nonce, sealed, None), calls):10.1f}")
    try:
        AsymmetricCrypto.decrypt(blob, priv)
    except Exception:
        pass
    else:
        print(f"  AsymmetricCrypto.decrypt    {faults_per_call(lambda: AsymmetricCrypto.decrypt(blob, priv), calls):10.1f}")
    print(f"  VaultBlob.encrypt           {faults_per_call(lambda: box.encrypt(data), calls):10.1f}")
    print()


def direct_table(quick):
    budget = 0.6 if quick else 2.0
    priv, pub = AsymmetricCrypto.generate_keypair()
    sizes = [("1 KiB", 1024), ("1 MiB", 1 << 20)]
    rows = []

    for label, n in sizes:
        data = os.urandom(n)
        blob = AsymmetricCrypto.encrypt(data, pub, aad=b"meta")
        rows.append(("asymseal encrypt", label, *pair_rates(
            lambda: AsymmetricCrypto.encrypt(data, pub, aad=b"meta"),
            lambda: direct_encrypt(data, pub, aad=b"meta"), budget)))
        rows.append(("asymseal decrypt", label, *pair_rates(
            lambda: AsymmetricCrypto.decrypt(blob, priv),
            lambda: direct_decrypt(blob, priv), budget)))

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
        blob = ours_box.encrypt(data)
        rows.append(("vaultblob encrypt (key)", label, *pair_rates(
            lambda: ours_box.encrypt(data), lambda: direct_box.encrypt(data), budget)))
        rows.append(("vaultblob decrypt (key)", label, *pair_rates(
            lambda: ours_box.decrypt(blob), lambda: direct_box.decrypt(blob), budget)))

    ours_pw, direct_pw = VaultBlob(password="pw"), DirectBox(password="pw")
    data = os.urandom(1024)
    blob = ours_pw.encrypt(data)
    rows.append(("vaultblob encrypt (scrypt)", "1 KiB", *pair_rates(
        lambda: ours_pw.encrypt(data), lambda: direct_pw.encrypt(data), budget)))
    rows.append(("vaultblob decrypt (scrypt)", "1 KiB", *pair_rates(
        lambda: ours_pw.decrypt(blob), lambda: direct_pw.decrypt(blob), budget)))

    print("Side by side with the same steps written in Python (ratio = direct time / our time)")
    print(f"{'operation':<28}{'size':>8}{'ours/s':>14}{'direct/s':>14}{'ratio':>10}")
    for name, label, ours, direct in rows:
        print(f"{name:<28}{label:>8}{ours:>14.1f}{direct:>14.1f}{ours / direct:>10.2f}")


def base64_table(quick):
    budget = 0.4 if quick else 1.0
    rows = []
    for label, n in [("4 KiB", 4096), ("192 KiB", 192 * 1024), ("1 MiB", MIB), ("16 MiB", 16 * MIB)]:
        data = os.urandom(n)
        text = pybase64.b64encode_as_string(data)
        raw = text.encode()
        rows.append(("strings.b64encode", label, *pair_times(
            lambda: strings.b64encode(data), lambda: pybase64.b64encode_as_string(data), budget)))
        rows.append(("strings.b64d", label, *pair_times(
            lambda: strings.b64d(text), lambda: pybase64.b64decode(raw, None, True), budget)))
    print()
    print("The Base64 helpers beside pybase64 (ratio = pybase64's time / ours)")
    print(f"{'operation':<28}{'size':>8}{'ours us':>12}{'pybase64 us':>14}{'ratio':>10}")
    for name, label, ours, ref in rows:
        print(f"{name:<28}{label:>8}{ours * 1e6:>12.1f}{ref * 1e6:>14.1f}{ref / ours:>10.2f}")


# --- instruction counts ------------------------------------------------------

IR_ROWS = [
    ("encrypt", "enc", "cenc", "AESGCM.encrypt"),
    ("decrypt (key object)", "dec", "cdec", "AESGCM.decrypt"),
    ("decrypt (PEM) vs by hand", "decpem", "byhand", "the same steps in Python"),
    ("VaultBlob.encrypt", "vbenc", "cenc_vb", "AESGCM.encrypt"),
    ("VaultBlob.decrypt", "vbdec", "cdec_vb", "AESGCM.decrypt"),
]


def ir_child(folder, op, mib, calls):
    """One side of a row, `calls` times, with the keys and data in `folder`."""
    priv_pem = open(os.path.join(folder, "priv.pem"), "rb").read()
    pub_pem = open(os.path.join(folder, "pub.pem"), "rb").read()
    data = open(os.path.join(folder, "data.bin"), "rb").read()[: mib * MIB]
    priv = serialization.load_pem_private_key(priv_pem, password=None)
    key, nonce = b"k" * 32, b"n" * 12
    cipher, box = AESGCM(key), VaultBlob(key=key)
    blob = AsymmetricCrypto.encrypt(data, pub_pem) if op in ("dec", "decpem", "byhand") else None
    sealed = cipher.encrypt(nonce, data, None) if op == "cdec" else None
    vb = box.encrypt(data) if op == "vbdec" else None
    sealed_vb = cipher.encrypt(nonce, data, VaultBlob.AAD) if op == "cdec_vb" else None
    fn = {
        "enc": lambda: AsymmetricCrypto.encrypt(data, pub_pem),
        "cenc": lambda: cipher.encrypt(nonce, data, None),
        "dec": lambda: AsymmetricCrypto.decrypt(blob, priv),
        "cdec": lambda: cipher.decrypt(nonce, sealed, None),
        "decpem": lambda: AsymmetricCrypto.decrypt(blob, priv_pem),
        "byhand": lambda: by_hand_decrypt(blob, priv_pem),
        "vbenc": lambda: box.encrypt(data),
        "cenc_vb": lambda: cipher.encrypt(nonce, data, VaultBlob.AAD),
        "vbdec": lambda: box.decrypt(vb),
        "cdec_vb": lambda: cipher.decrypt(nonce, sealed_vb, VaultBlob.AAD),
    }[op]
    for _ in range(calls):
        fn()


def ir_table(sizes):
    valgrind = shutil.which("valgrind")
    if not valgrind:
        print("valgrind is not installed: no instruction counts")
        return
    folder = tempfile.mkdtemp(prefix="bench-crypto-")
    priv_pem, pub_pem = AsymmetricCrypto.generate_keypair()
    open(os.path.join(folder, "priv.pem"), "wb").write(priv_pem)
    open(os.path.join(folder, "pub.pem"), "wb").write(pub_pem)
    open(os.path.join(folder, "data.bin"), "wb").write(os.urandom(max(sizes) * MIB))

    def instructions(op, mib, calls):
        out = subprocess.run(
            [valgrind, "--tool=callgrind", "--callgrind-out-file=" + os.devnull, sys.executable,
             os.path.abspath(__file__), "--ir-child", folder, op, str(mib), str(calls)],
            capture_output=True, text=True, check=True)
        return int(re.search(r"Collected : (\d+)", out.stderr).group(1))

    def per_call(op, mib):
        return (instructions(op, mib, 3) - instructions(op, mib, 1)) / 2

    print("Instructions per call (callgrind; ratio = reference / ours)")
    print(f"{'operation':<26}{'MiB':>4}  {'reference':<26}{'ours M':>10}{'ref M':>10}{'ratio':>8}{'goal':>7}")
    for mib in sizes:
        for name, ours, ref, ref_name in IR_ROWS:
            a, b = per_call(ours, mib), per_call(ref, mib)
            goal = GOALS.get((name, mib))
            mark = "" if goal is None else (f"{goal:>5.2f} " + ("ok" if b / a >= goal else "MISSED"))
            print(f"{name:<26}{mib:>4}  {ref_name:<26}{a / 1e6:>10.1f}{b / 1e6:>10.1f}{b / a:>8.2f}  {mark}", flush=True)
    shutil.rmtree(folder, ignore_errors=True)


def main():
    if sys.argv[1:2] == ["--ir-child"]:
        folder, op, mib, calls = sys.argv[2:6]
        ir_child(folder, op, int(mib), int(calls))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="shorter runs, 64 MiB left out")
    ap.add_argument("--table", action="store_true", help="only the table beside the cipher alone")
    ap.add_argument("--ir", nargs="*", type=int, metavar="MiB",
                    help="instruction counts by callgrind instead (at 1 and 16 MiB unless sizes are given)")
    args = ap.parse_args()
    if args.ir is not None:
        ir_table(args.ir or [1, 16])
        return
    cipher_table(args.quick)
    if not args.table:
        direct_table(args.quick)
        base64_table(args.quick)


if __name__ == "__main__":
    main()
