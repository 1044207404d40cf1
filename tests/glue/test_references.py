"""No borrowed reference is kept across code that can run Python.

Each case runs in a child interpreter: a read of freed memory there fails the
test (and, in the sanitized run, is reported) instead of ending the run.
"""

import pytest

pytest.importorskip("halvora._glue_probe")


REENTRANT_CACHE = """
    from halvora import _glue_probe as probe

    calls = []

    class Old:
        def __del__(self):
            # Grows the cache of the very function whose lookup drops us.
            calls.append(probe.reentrant_lookup(True))

    probe.reentry_value = Old()
    probe.reentrant_lookup(False)      # cached
    probe.reentry_value = "new"        # the cache now holds the last Old
    assert probe.reentrant_lookup(False) == "new"
    assert calls == ["new"], calls
    probe.reentry_value = "newer"
    assert probe.reentrant_lookup(False) == "newer"
    print("ok")
"""

REPLACED_KWDEFAULT = """
    from halvora import _glue_probe as probe

    def replace():
        probe.default_after_hook.__kwdefaults__["n"] = object()
        junk = [int(str(10 ** 29 + i)) for i in range(1000)]  # the old default's size

    print(probe.default_after_hook(replace))
    print(probe.default_after_hook(lambda: None) is probe.default_after_hook.__kwdefaults__["n"])
"""

VAULTBLOB_KWDEFAULT = """
    from halvora.security.vaultblob import VaultBlob

    class Box(VaultBlob):
        def __setattr__(self, name, value):
            if name == "_kdf_name":
                # Replaces the scrypt defaults while __init__ still uses them.
                d = VaultBlob.__init__.__kwdefaults__
                d.update(scrypt_n=int("99"), scrypt_r=int("98"), scrypt_p=int("97"))
                # New ints of the old ones' size take their memory if freed.
                junk = [int(str(40000 + i)) for i in range(1000)]
            super().__setattr__(name, value)

    print(sorted(Box(password="pw")._scrypt_params.items()))
    print(sorted(VaultBlob(password="pw")._scrypt_params.items()))
"""


@pytest.mark.parametrize("code, expected", [
    (REENTRANT_CACHE, "ok"),
    (REPLACED_KWDEFAULT, "123456789012345678901234567890\nTrue"),
    (VAULTBLOB_KWDEFAULT, "[('n', 16384), ('p', 1), ('r', 8)]\n[('n', 99), ('p', 97), ('r', 98)]"),
], ids=["reentrant-name-cache", "kwdefault-replaced-mid-call", "vaultblob-kwdefault-replaced"])
def test_values_survive_python_code_run_mid_call(run_child, code, expected):
    assert run_child(code).stdout.strip() == expected
