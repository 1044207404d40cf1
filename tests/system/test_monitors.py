import json
import types
import typing

import pytest
import screeninfo
from screeninfo import Monitor

import halvora.system.monitors as monitors
from halvora.system.monitors import MonitorInfo

KEYS = ["index", "name", "width", "height", "x", "y", "is_primary", "physical_width", "physical_height"]


def use(monkeypatch, items):
    monkeypatch.setattr(monitors, "get_monitors", lambda: items)


def test_real_screeninfo_without_display_propagates():
    # This machine has no display: screeninfo's own error reaches the caller.
    try:
        expected = screeninfo.get_monitors()
    except Exception as exc:  # noqa: BLE001
        with pytest.raises(type(exc)):
            MonitorInfo()
    else:
        assert len(MonitorInfo().get_data()) == len(expected)


def test_module_namespace_and_annotations():
    assert monitors.get_monitors is screeninfo.get_monitors
    assert monitors.__doc__
    ann = typing.List[typing.Dict[str, typing.Any]]
    assert MonitorInfo.get_data.__annotations__ == {"return": ann}
    assert MonitorInfo._get_displays_info.__annotations__ == {"return": ann}
    assert MonitorInfo.__str__.__annotations__ == {"return": str}
    assert MonitorInfo.get_data.__doc__ and MonitorInfo._get_displays_info.__doc__
    assert MonitorInfo.__init__.__doc__ is None


def test_records_in_package_order(monkeypatch):
    items = [
        Monitor(x=1920, y=0, width=1280, height=1024, width_mm=None, height_mm=None, name="HDMI-1",
                is_primary=False),
        Monitor(x=0, y=0, width=1920, height=1080, width_mm=527, height_mm=296, name="DP-1",
                is_primary=True),
    ]
    use(monkeypatch, items)
    data = MonitorInfo().get_data()
    assert [list(r) for r in data] == [KEYS, KEYS]
    assert data == [
        {"index": 0, "name": "HDMI-1", "width": 1280, "height": 1024, "x": 1920, "y": 0,
         "is_primary": False, "physical_width": None, "physical_height": None},
        {"index": 1, "name": "DP-1", "width": 1920, "height": 1080, "x": 0, "y": 0,
         "is_primary": True, "physical_width": 527, "physical_height": 296},
    ]


def test_name_defaults_and_missing_physical_size(monkeypatch):
    plain = dict(width=800, height=600, x=0, y=0, is_primary=False)
    items = [
        types.SimpleNamespace(name=None, width_mm=1, height_mm=2, **plain),
        types.SimpleNamespace(name="A", **plain),
        types.SimpleNamespace(name="B", **plain),
        types.SimpleNamespace(**plain),
    ]
    use(monkeypatch, items)
    data = MonitorInfo().get_data()
    assert data[0]["name"] is None and data[0]["physical_width"] == 1
    assert data[1]["physical_width"] is None and data[1]["physical_height"] is None
    assert data[3]["name"] == "DISPLAY-3"
    assert all(list(r) == KEYS for r in data)


class Broken:
    width = height = x = y = 1
    is_primary = True

    @property
    def name(self):
        raise ValueError("driver error")


def test_errors(monkeypatch):
    use(monkeypatch, [types.SimpleNamespace(width=1, height=1, x=0, is_primary=True)])
    with pytest.raises(AttributeError):
        MonitorInfo()
    use(monkeypatch, [Broken()])
    with pytest.raises(ValueError, match="driver error"):
        MonitorInfo()

    def failing():
        raise screeninfo.ScreenInfoError("no enumerators")

    monkeypatch.setattr(monitors, "get_monitors", failing)
    with pytest.raises(screeninfo.ScreenInfoError):
        MonitorInfo()


def test_empty_copies_and_json(monkeypatch):
    use(monkeypatch, [])
    info = MonitorInfo()
    assert info.get_data() == [] and str(info) == "[]"

    use(monkeypatch, [Monitor(x=0, y=0, width=10, height=20, name="显示器", is_primary=True)])
    info = MonitorInfo()
    a, b = info.get_data(), info.get_data()
    assert a == b and a is not b and a[0] is not b[0]
    a[0]["width"] = 99
    assert info.get_data()[0]["width"] == 10
    assert str(info) == json.dumps(info._info) and "\\u663e" in str(info)
    assert info.get_data()[0]["name"] == "显示器"
    info._info = None
    assert info.__str__() is None


def test_import_fails_without_screeninfo(fresh_import):
    with pytest.raises(ModuleNotFoundError):
        fresh_import("halvora.system.monitors", block=["screeninfo"])


def test_pairs_from_a_replaced_enumerate_are_unpacked_as_a_for_loop_does(monkeypatch):
    # `for idx, mon in enumerate(monitors)`: any pair of two items will do;
    # anything else is the interpreter's unpacking error.
    mon = Monitor(x=0, y=0, width=640, height=480, name="VGA-1", is_primary=True)
    use(monkeypatch, [mon])
    monkeypatch.setattr(monitors, "enumerate", lambda xs: ([7, m] for m in xs), raising=False)
    assert [(r["index"], r["name"]) for r in MonitorInfo().get_data()] == [(7, "VGA-1")]
    monkeypatch.setattr(monitors, "enumerate", lambda xs: iter([(1, mon, 2)]), raising=False)
    with pytest.raises(ValueError, match="too many values to unpack"):
        MonitorInfo()
    monkeypatch.setattr(monitors, "enumerate", lambda xs: iter([5]), raising=False)
    with pytest.raises(TypeError, match="cannot unpack non-iterable int"):
        MonitorInfo()
