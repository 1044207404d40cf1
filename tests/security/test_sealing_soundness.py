"""Buffers the seals are written into stay sound whatever the caller's
objects and the replaceable library methods do: sizes come from the bytes
actually copied, no view handed to Python code points into a result, and a
result holds only bytes that our code or the cipher wrote.

Each case runs in a child interpreter, so a heap overflow or a write into
freed memory fails the test (and is reported in the sanitized run) instead
of ending the run.
"""

import os
import textwrap

import pytest

PRELUDE = """
    import base64, gc, json, os
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.bindings._rust import openssl as rust_openssl
    from halvora.security import asymseal
    from halvora.security.asymseal import AsymmetricCrypto
    from halvora.security.vaultblob import VaultBlob

    PRIV, PUB = AsymmetricCrypto.generate_keypair()
    PRIV_KEY = serialization.load_pem_private_key(PRIV, password=None)
    OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)

    def opened(blob, aad=None):
        # The envelope opened with the cryptography package alone.
        env = json.loads(blob)
        key = PRIV_KEY.decrypt(base64.b64decode(env["ek"], validate=True), OAEP)
        got_aad = base64.b64decode(env["aad"], validate=True) if "aad" in env else None
        pt = AESGCM(key).decrypt(base64.b64decode(env["n"], validate=True),
                                 base64.b64decode(env["ct"], validate=True), got_aad)
        return pt, got_aad

    # Freed memory that held a secret: a result carrying uninitialised
    # bytes would show it.
    for _ in range(50):
        junk = bytearray(b"TOPSECRET" * 40000)
        del junk
"""


@pytest.fixture
def run_child(run_child):
    """The shared child runner, with PRELUDE (and `prefix`) before the code;
    gives back what the child printed."""
    def run(code, prefix=""):
        src = textwrap.dedent(PRELUDE) + prefix + textwrap.dedent(code)
        return run_child(src, timeout=300).stdout.strip()

    return run


LYING_LENGTH = """
    class Liar(bytes):
        def __len__(self):
            return 0

    aad = Liar(b"A" * 20000)
    for n in (0, 100, 70000):
        blob = AsymmetricCrypto.encrypt(b"x" * n, PUB, aad=aad)
        assert opened(blob) == (b"x" * n, b"A" * 20000)
        assert AsymmetricCrypto.decrypt(blob, PRIV) == b"x" * n
    print("ok")
"""

GROWING_AAD = """
    # A call-time seam the call reaches (the hash objects of the padding)
    # grows the caller's associated data while the call runs.
    aad = bytearray(b"A" * 20000)
    real = asymseal.hashes

    class Growing:
        def __getattr__(self, name):
            aad.extend(b"B" * 30000)
            return getattr(real, name)

    asymseal.hashes = Growing()
    blobs = [AsymmetricCrypto.encrypt(b"y" * n, PUB, aad=aad) for n in (0, 5000, 300000)]
    asymseal.hashes = real
    for blob, n in zip(blobs, (0, 5000, 300000)):
        pt, got = opened(blob)
        assert pt == b"y" * n
        assert got.startswith(b"A" * 20000) and set(got[20000:]) <= {ord("B")}
        assert AsymmetricCrypto.decrypt(blob, PRIV) == pt
    print("ok")
"""

# A stand-in put on the library's class keeps every buffer it is handed and
# reports it filled without writing a byte. Whatever the seals do with it, the
# results are the library's own and no kept view reaches into them.
KEEPING_STAND_IN = """
    kept = []

    def keeping(self, *args):
        buf = args[-1]
        kept.append(memoryview(buf))
        kept.append(buf[:] if isinstance(buf, memoryview) else buf)
        return len(buf)

    setattr(eval(CLASS), METHOD, keeping)
    key = os.urandom(32)
    box = VaultBlob(key=key)
    results = []
    for n in (0, 17, 4096, 1 << 20, 5 << 20):
        plaintext = os.urandom(n)
        blob = box.encrypt(plaintext)
        env = AsymmetricCrypto.encrypt(plaintext, PUB, aad=b"meta")
        results.append((plaintext, blob, env, bytes(blob), bytes(env)))
    for view in kept:
        view[:] = b"\\xee" * len(view)
    for plaintext, blob, env, blob_copy, env_copy in results:
        assert blob == blob_copy and env == env_copy
        assert b"TOPSECRET" not in blob and b"TOPSECRET" not in env
        assert box.decrypt(blob) == plaintext
        assert opened(env) == (plaintext, b"meta")
        assert AsymmetricCrypto.decrypt(env, PRIV) == plaintext
    del results, blob, env
    gc.collect()
    junk = [bytearray(1 << 20) for _ in range(8)]
    for view in kept:
        view[:] = b"\\xdd" * len(view)
    assert all(not any(j) for j in junk)
    print("ok", len(kept))
"""


@pytest.mark.parametrize("code", [LYING_LENGTH, GROWING_AAD], ids=["lying __len__", "aad grows during the call"])
def test_associated_data_is_copied_once(run_child, code):
    assert run_child(code) == "ok"


@pytest.mark.parametrize("cls, method", [
    ("AESGCM", "encrypt_into"),
    ("AESGCM", "decrypt_into"),
    ("rust_openssl.ciphers.AEADEncryptionContext", "update_into"),
    ("rust_openssl.ciphers.AEADDecryptionContext", "update_into"),
])
def test_a_stand_in_that_keeps_its_buffer_never_sees_a_result(run_child, cls, method):
    out = run_child(KEEPING_STAND_IN, prefix=f"CLASS, METHOD = {cls!r}, {method!r}\n")
    assert out.startswith("ok")


def test_a_stand_in_encrypt_on_the_class_is_what_the_seal_holds(run_child):
    # The library's class with its encrypt replaced: the blob carries what
    # the replacement returned, as the module's steps say.
    out = run_child("""
        real = AESGCM.encrypt
        AESGCM.encrypt = lambda self, nonce, data, aad: b"S" * (len(data) + 16)
        blob = VaultBlob(key=os.urandom(32)).encrypt(b"abc")
        env = json.loads(AsymmetricCrypto.encrypt(b"abc", PUB))
        AESGCM.encrypt = real
        assert blob.endswith(b"\\n" + b"S" * 19), blob
        assert base64.b64decode(env["ct"]) == b"S" * 19
        print("ok")
    """)
    assert out == "ok"


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts the process's threads in /proc")
def test_no_thread_outlives_a_large_seal(run_child):
    # Large envelopes have their text written and read by a second thread:
    # it is gone when the call returns or raises (here interrupted at random
    # points), and a forked child seals and opens as well as its parent.
    out = run_child("""
        import signal
        data = os.urandom((9 << 20) + 5)
        import time

        def threads(expected=None):
            # A joined thread's entry can stay in /proc a moment after the
            # join returns (the kernel reaps it just after): wait briefly.
            for _ in range(200):
                n = len(os.listdir("/proc/self/task"))
                if expected is None or n == expected:
                    break
                time.sleep(0.005)
            return n

        before = threads()

        def interrupt(*_):
            raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, interrupt)
        sealed = AsymmetricCrypto.encrypt(data, PUB)
        for i in range(40):
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.0001 * (i % 20 + 1))
                if i % 2:
                    assert AsymmetricCrypto.decrypt(sealed, PRIV_KEY) == data
                    signal.setitimer(signal.ITIMER_REAL, 0)
                else:
                    blob = AsymmetricCrypto.encrypt(data, PUB)
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    assert opened(blob)[0] == data
            except KeyboardInterrupt:
                pass
            signal.setitimer(signal.ITIMER_REAL, 0)
            assert threads(before) == before
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        pid = os.fork()
        if pid == 0:
            ok = AsymmetricCrypto.decrypt(AsymmetricCrypto.encrypt(data, PUB), PRIV_KEY) == data
            os._exit(0 if ok and threads(1) == 1 else 1)
        assert os.waitpid(pid, 0)[1] == 0
        assert threads(before) == before
        print("ok")
    """)
    assert out == "ok"
