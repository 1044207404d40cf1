"""A warning raised by something a halvora function calls is the module's own."""

import os
import warnings

import pytest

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


def test_default_filters_hide_the_deprecation_in_a_fresh_interpreter(run_child):
    code = "from halvora.system.platdesc import OSInfo; OSInfo.get_os_info()"
    env = {k: None for k in os.environ if k.startswith("PYTHONWARN")}
    out = run_child(code, env=env)
    assert out.stderr == ""
    # ...and a warning filter naming the module still reaches it.
    out = run_child(code, "-W", "error::DeprecationWarning:halvora.system.platdesc", env=env,
                    check=False)
    assert out.returncode == 1 and "DeprecationWarning" in out.stderr
