import locale
import platform
import types
import typing

import pytest

import halvora.system.platdesc as platdesc
from halvora.system.platdesc import OSInfo

KEYS = ["system", "version", "release", "architecture", "machine", "processor", "language", "encoding"]

pytestmark = pytest.mark.filterwarnings("ignore:'locale.getdefaultlocale' is deprecated")


def fake_platform(processor="", uname_processor="", machine="x86_64", calls=None):
    calls = [] if calls is None else calls

    def rec(name, value):
        def f():
            calls.append(name)
            return value
        return f

    return types.SimpleNamespace(
        system=rec("system", "Linux"),
        version=rec("version", "#1 SMP"),
        release=rec("release", "6.1.0"),
        machine=rec("machine", machine),
        processor=rec("processor", processor),
        uname=rec("uname", types.SimpleNamespace(processor=uname_processor)),
    )


def test_real_record_matches_interpreter():
    rec = OSInfo.get_os_info()
    assert list(rec) == KEYS
    lang, enc = locale.getdefaultlocale()
    assert rec["system"] == platform.system()
    assert rec["version"] == platform.version()
    assert rec["release"] == platform.release()
    assert rec["architecture"] == rec["machine"] == platform.machine()
    assert rec["processor"] == (platform.processor() or platform.uname().processor)
    assert (rec["language"], rec["encoding"]) == (lang, enc)


def test_static_and_fresh_records():
    a = OSInfo.get_os_info()
    b = OSInfo().get_os_info()
    assert a == b and a is not b
    a["system"] = "changed"
    assert OSInfo.get_os_info()["system"] != "changed"
    assert isinstance(OSInfo.__dict__["get_os_info"], staticmethod)
    assert OSInfo.get_os_info.__annotations__ == {"return": typing.Dict[str, typing.Any]}
    assert OSInfo.get_os_info.__doc__
    assert OSInfo.__bases__ == (object,)


def test_module_help_text():
    import pydoc

    assert isinstance(platdesc.__doc__, str) and "OSInfo" in platdesc.__doc__
    assert platdesc.__doc__.splitlines()[0] in pydoc.render_doc(platdesc, renderer=pydoc.plaintext)


def test_call_order_and_processor_from_uname(monkeypatch):
    calls = []
    monkeypatch.setattr(platdesc, "platform", fake_platform("", "", machine="", calls=calls))
    rec = OSInfo.get_os_info()
    assert calls == ["system", "version", "release", "machine", "machine", "processor", "uname"]
    assert rec["processor"] == "" and rec["architecture"] == rec["machine"] == ""

    calls.clear()
    monkeypatch.setattr(platdesc, "platform", fake_platform("", "amd64", calls=calls))
    assert OSInfo.get_os_info()["processor"] == "amd64"

    calls.clear()
    monkeypatch.setattr(platdesc, "platform", fake_platform("x86_64", "unused", calls=calls))
    assert OSInfo.get_os_info()["processor"] == "x86_64"
    assert "uname" not in calls


@pytest.mark.parametrize("value", [(None, None), ("zh_CN", None), (None, "UTF-8")])
def test_undeterminable_locale_is_none(monkeypatch, value):
    monkeypatch.setattr(platdesc, "locale", types.SimpleNamespace(getdefaultlocale=lambda: value))
    rec = OSInfo.get_os_info()
    assert list(rec) == KEYS
    assert (rec["language"], rec["encoding"]) == value


@pytest.mark.parametrize("value", [5, None, ("en_US",), ["a", "b", "c"], iter(()), "abc"])
def test_locale_unpacking_errors_are_the_interpreters(monkeypatch, unpack_error, value):
    expected = unpack_error(value, 2)
    if isinstance(value, type(iter(()))):
        value = iter(())  # the helper consumed it
    monkeypatch.setattr(platdesc, "locale", types.SimpleNamespace(getdefaultlocale=lambda: value))
    with pytest.raises(expected[0]) as ei:
        OSInfo.get_os_info()
    assert str(ei.value) == expected[1]


def test_errors_propagate_and_missing_names(monkeypatch):
    def boom():
        raise OSError("no uname")

    monkeypatch.setattr(platdesc, "platform", types.SimpleNamespace(system=boom))
    with pytest.raises(OSError, match="no uname"):
        OSInfo.get_os_info()
    monkeypatch.delattr(platdesc, "platform")
    with pytest.raises(NameError, match="platform"):
        OSInfo.get_os_info()


def test_import_fails_without_locale(fresh_import):
    with pytest.raises(ImportError):
        fresh_import("halvora.system.platdesc", block=["locale"])


def test_demo_prints_key_colon_tab_value(capsys, monkeypatch):
    monkeypatch.setattr(platdesc, "platform", fake_platform("cpu0"))
    monkeypatch.setattr(platdesc, "locale", types.SimpleNamespace(getdefaultlocale=lambda: ("en_US", "UTF-8")))
    platdesc._demo()
    lines = capsys.readouterr().out.splitlines()
    assert lines == [
        "system:\tLinux", "version:\t#1 SMP", "release:\t6.1.0", "architecture:\tx86_64",
        "machine:\tx86_64", "processor:\tcpu0", "language:\ten_US", "encoding:\tUTF-8",
    ]


def test_demo_reads_the_record_through_its_items(capsys, monkeypatch):
    # `for key, value in record.items()`: a mapping that is no dict prints
    # its items too.
    record = types.MappingProxyType({"system": "Plan9", "release": "4"})
    monkeypatch.setattr(platdesc.OSInfo, "get_os_info", staticmethod(lambda: record))
    platdesc._demo()
    assert capsys.readouterr().out.splitlines() == ["system:\tPlan9", "release:\t4"]
