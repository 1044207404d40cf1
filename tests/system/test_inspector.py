import copy
import json
import sys

import pytest

import halvora.system.inspector as inspector
from halvora.system.cpu import CPUInfo
from halvora.system.inspector import SystemInfo
from halvora.system.mainboard import MainboardInfo
from halvora.system.nicprobe import NetAdapterInfo
from halvora.system.platdesc import OSInfo

pytestmark = pytest.mark.filterwarnings("ignore:'locale.getdefaultlocale' is deprecated")

OPTS = ["include_virtual", "include_loopback", "only_up", "require_ip"]


@pytest.fixture
def fakes(monkeypatch):
    """Stand-in inventory classes that log what is asked of them."""
    log = []

    class FakeOS:
        @staticmethod
        def get_os_info():
            log.append("os")
            return {"system": "Test", "名": "值"}

    def member(tag, data):
        class Member:
            def __init__(self, **kw):
                log.append((tag, kw))

            def get_data(self):
                log.append(tag + ".get_data")
                return copy.deepcopy(data)
        return Member

    monkeypatch.setattr(inspector, "OSInfo", FakeOS)
    monkeypatch.setattr(inspector, "CPUInfo", member("cpu", {"brand_raw": None}))
    monkeypatch.setattr(inspector, "NetAdapterInfo", member("nic", [{"mac": "00:00:00:00:00:01",
                                                                      "flags": {"is_laa": False}}]))
    monkeypatch.setattr(inspector, "MainboardInfo", member("mb", {}))
    return log


def test_module_namespace_and_annotations():
    names = [n for n in vars(inspector) if not n.startswith("__")]
    assert names[:9] == ["annotations", "copy", "json", "Any", "Dict", "CPUInfo", "MainboardInfo",
                         "NetAdapterInfo", "OSInfo"]
    assert (inspector.CPUInfo, inspector.MainboardInfo, inspector.NetAdapterInfo, inspector.OSInfo) == (
        CPUInfo, MainboardInfo, NetAdapterInfo, OSInfo)
    assert SystemInfo.__init__.__annotations__ == dict.fromkeys(OPTS + ["prefer_non_laa"], "bool")
    assert SystemInfo.get_data.__annotations__ == {"return": "Dict[str, Any]"}
    assert SystemInfo._generate_system_info.__annotations__["return"] == "Dict[str, Any]"
    assert SystemInfo.__doc__ and SystemInfo.__init__.__doc__ and SystemInfo.get_data.__doc__
    assert SystemInfo._generate_system_info.__doc__ and SystemInfo.__str__.__doc__ is None
    assert [n for n in vars(SystemInfo) if n in ("__init__", "__str__", "get_data", "_generate_system_info")] == [
        "__init__", "__str__", "get_data", "_generate_system_info"]


def test_real_inventory():
    a = SystemInfo()
    rec = a.get_data()
    assert list(rec) == ["os", "cpu", "macs", "mb"]
    assert rec["os"] == OSInfo.get_os_info()
    assert list(rec["cpu"]) == list(CPUInfo().get_data())
    assert rec["macs"] == NetAdapterInfo().get_data()
    assert rec["mb"] == MainboardInfo().get_data()
    assert SystemInfo(prefer_non_laa=False).get_data() == SystemInfo(prefer_non_laa=True).get_data()
    assert str(a) == json.dumps(a._info)


def test_order_of_inventories_and_options(fakes):
    SystemInfo()
    assert fakes == ["os", ("cpu", {}), ("nic", dict(zip(OPTS, [False, False, True, False]))), ("mb", {}),
                     "cpu.get_data", "nic.get_data", "mb.get_data"]
    fakes.clear()
    SystemInfo(True)
    assert fakes[2] == ("nic", dict(zip(OPTS, [True, False, True, False])))
    fakes.clear()
    SystemInfo(require_ip=True, prefer_non_laa=False)
    assert fakes[2] == ("nic", dict(zip(OPTS, [False, False, True, True])))
    fakes.clear()
    SystemInfo(0, "x", None, 1)
    assert fakes[2] == ("nic", dict(zip(OPTS, [0, "x", None, 1])))  # passed unchanged


def test_record_copies_and_json(fakes):
    info = SystemInfo()
    rec = info.get_data()
    assert rec == {"os": {"system": "Test", "名": "值"}, "cpu": {"brand_raw": None},
                   "macs": [{"mac": "00:00:00:00:00:01", "flags": {"is_laa": False}}], "mb": {}}
    rec["extra"] = 1
    rec["macs"][0]["flags"]["is_laa"] = True
    assert info.get_data() == {k: v for k, v in rec.items() if k != "extra"} | {
        "macs": [{"mac": "00:00:00:00:00:01", "flags": {"is_laa": False}}]}
    text = str(info)
    assert text == json.dumps(info._info) and text.startswith('{"os": ') and "\\u540d" in text
    info._info = None
    assert info.get_data() is None and info.__str__() is None
    with pytest.raises(TypeError):
        str(info)


def test_keyword_only_generator_and_errors(fakes, monkeypatch):
    info = SystemInfo()
    with pytest.raises(TypeError):
        info._generate_system_info(True)
    assert list(info._generate_system_info(only_up=False)) == ["os", "cpu", "macs", "mb"]

    class Broken:
        def __init__(self):
            raise RuntimeError("board probe failed")

    monkeypatch.setattr(inspector, "MainboardInfo", Broken)
    with pytest.raises(RuntimeError, match="board probe failed"):
        SystemInfo()


def test_subclass_generator():
    class Fixed(SystemInfo):
        def _generate_system_info(self, **kw):
            return {"kw": kw}

    assert Fixed(1, 2, 3, 4, 5).get_data() == {"kw": {"include_virtual": 1, "include_loopback": 2, "only_up": 3,
                                                       "require_ip": 4, "prefer_non_laa": 5}}


@pytest.mark.parametrize("blocked, reported", [
    (["halvora.system.cpu", "halvora.system.mainboard"], "halvora.system.cpu"),
    (["halvora.system.nicprobe", "halvora.system.platdesc"], "halvora.system.nicprobe"),
    (["psutil", "halvora.system.platdesc"], "psutil"),  # raised inside nicprobe's own import
])
def test_first_failing_import_is_reported(fresh_import, monkeypatch, blocked, reported):
    monkeypatch.delitem(sys.modules, "halvora.system.nicprobe")
    with pytest.raises(ImportError) as ei:
        fresh_import("halvora.system.inspector", block=blocked)
    assert ei.value.name == reported


def test_demo(capsys, fakes):
    inspector._demo()
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 5
    assert lines[1] == lines[3] == "*" * 80
    assert json.loads(lines[2])["os"]["名"] == "值"
    assert lines[0] == lines[4] == str(SystemInfo().get_data())
