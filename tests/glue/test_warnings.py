"""A warning raised by something a halvora function calls is the module's own."""

import os
import subprocess
import sys
import warnings

import pytest

import halvora
from halvora.system import platdesc

probe = pytest.importorskip("halvora._glue_probe")


def deprecated_helper():
    warnings.warn("old helper", DeprecationWarning, stacklevel=2)


@pytest.mark.parametrize("call, module, message", [
    (lambda: platdesc.OSInfo.get_os_info(), platdesc, "'locale.getdefaultlocale' is deprecated"),
    (lambda: probe.warn_through(deprecated_helper), probe, "old helper"),
    (lambda: probe.warn_through(warnings.warn, "from C"), probe, "from C"),
], ids=["OSInfo.get_os_info", "python-callee", "c-callee"])
def test_warning_is_attributed_to_the_module(call, module, message):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        call()
    [w] = [w for w in got if message in str(w.message)]
    assert w.filename == module.__file__
    # The module filters see: hidden by a module filter, shown otherwise.
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", module=module.__name__.replace(".", r"\."))
        call()
    assert not [w for w in got if message in str(w.message)]


def test_default_filters_hide_the_deprecation_in_a_fresh_interpreter():
    code = "from halvora.system.platdesc import OSInfo; OSInfo.get_os_info()"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHONWARN")}
    root = os.path.dirname(os.path.dirname(halvora.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    # ...and a warning filter naming the module still reaches it.
    out = subprocess.run([sys.executable, "-W", "error::DeprecationWarning:halvora.system.platdesc",
                          "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 1 and "DeprecationWarning" in out.stderr
