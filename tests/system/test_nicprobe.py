import collections
import json
import socket
import types
import typing

import psutil
import pytest

import halvora.system.nicprobe as nicprobe
from halvora.system.nicprobe import NetAdapterInfo

KEYS = ["name", "mac", "is_up", "has_ip", "is_loopback", "is_virtual", "speed", "mtu", "desc", "flags"]
try:
    from psutil._ntuples import snicaddr, snicstats
except ImportError:  # older psutil
    from psutil._common import snicaddr, snicstats

LINK = psutil.AF_LINK
INET, INET6 = socket.AF_INET, socket.AF_INET6


def link(mac):
    return snicaddr(LINK, mac, None, None, None)


def ip(addr, family=INET):
    return snicaddr(family, addr, None, None, None)


def up(speed=1000, mtu=1500, isup=True):
    return snicstats(isup, 2, speed, mtu, "up")


def use(monkeypatch, addrs, stats=None, **extra):
    fake = types.SimpleNamespace(net_if_addrs=lambda: addrs, net_if_stats=lambda: stats or {},
                                 AF_LINK=LINK, **extra)
    monkeypatch.setattr(nicprobe, "psutil", fake)
    return fake


@pytest.fixture
def nic():
    return NetAdapterInfo.__new__(NetAdapterInfo)


def names(**kw):
    return [e["name"] for e in NetAdapterInfo(**kw).get_data()]


def reference(include_virtual=False, include_loopback=False, only_up=True, require_ip=False):
    """The adapters psutil reports, filtered as documented (ranking aside)."""
    out = set()
    stats = psutil.net_if_stats()
    for name, recs in psutil.net_if_addrs().items():
        macs = [r.address for r in recs if r.family == psutil.AF_LINK]
        if not macs:
            continue
        st = stats.get(name)
        loop = name.lower() in ("lo", "lo0") or macs[-1] == "00:00:00:00:00:00"
        if loop and not include_loopback:
            continue
        if only_up and not (st and st.isup):
            continue
        out.add(name)
    return out


def test_real_adapters():
    data = NetAdapterInfo().get_data()
    assert all(list(e) == KEYS for e in data)
    assert {e["name"] for e in data} <= reference()
    wide = NetAdapterInfo(include_virtual=True, include_loopback=True, only_up=False).get_data()
    assert {e["name"] for e in wide} == reference(True, True, False)
    assert len({e["mac"] for e in wide}) == len(wide)


def test_namespace_and_signatures():
    assert nicprobe.__doc__ is None and nicprobe.psutil is psutil
    assert not hasattr(nicprobe, "hints")
    assert NetAdapterInfo._norm_mac.__annotations__ == {"mac": typing.Optional[str], "return": typing.Optional[str]}
    assert NetAdapterInfo._mac_flags.__annotations__ == {"mac": str, "return": typing.Dict[str, bool]}
    assert NetAdapterInfo._get_mac_addresses.__annotations__["return"] == typing.List[typing.Dict[str, typing.Any]]
    for m in ("_norm_mac", "_mac_flags", "_looks_virtual", "_get_mac_addresses"):
        assert getattr(NetAdapterInfo, m).__doc__
    for m in ("__init__", "__str__", "get_data"):
        assert getattr(NetAdapterInfo, m).__doc__ is None
    with pytest.raises(TypeError):
        NetAdapterInfo(True)
    with pytest.raises(TypeError):
        NetAdapterInfo(prefer_non_laa=True)


@pytest.mark.parametrize("raw", ["aa-bb-cc-dd-ee-ff", " aa-bb-cc-dd-ee-ff\n", "aa-bb:cc-dd:ee-ff", "AA:BB:CC:DD:EE:FF"])
def test_norm_mac_accepts(nic, raw):
    assert nic._norm_mac(raw) == "AA:BB:CC:DD:EE:FF"


@pytest.mark.parametrize("raw", [None, "", "AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00:11", "AABBCCDDEEFF",
                                 "AABB.CCDD.EEFF", "AA:BB:CC:DD:EE:F", "AA::BB:CC:DD:EE", "AA:BB:CC:DD:EE:GG"])
def test_norm_mac_rejects(nic, raw):
    assert nic._norm_mac(raw) is None


def test_norm_mac_int_corner_cases(nic):
    assert nic._norm_mac("+a:bb:cc:dd:ee:ff") == "+A:BB:CC:DD:EE:FF"
    assert nic._norm_mac("aa: b:cc:dd:ee:ff") == "AA: B:CC:DD:EE:FF"
    assert nic._norm_mac("aa:١٢:cc:dd:ee:ff") == "AA:١٢:CC:DD:EE:FF"
    with pytest.raises(AttributeError):
        nic._norm_mac(12345)


@pytest.mark.parametrize(
    "mac, laa, mc",
    [("00:1A:2B:3C:4D:5E", False, False), ("02:00:00:00:00:01", True, False),
     ("01:00:5E:00:00:FB", False, True), ("03:00:00:00:00:00", True, True),
     ("FF:FF:FF:FF:FF:FF", True, True), ("AA:BB:CC:DD:EE:FF", True, False),
     ("", False, False), ("ZZ:00:00:00:00:00", False, False), (None, False, False)],
)
def test_mac_flags(nic, mac, laa, mc):
    flags = nic._mac_flags(mac)
    assert list(flags) == ["is_laa", "is_multicast"]
    assert flags == {"is_laa": laa, "is_multicast": mc}


@pytest.mark.parametrize(
    "name, desc, expected",
    [("vEthernet (Default Switch)", None, True), ("docker0", None, True),
     ("Teredo Tunneling Pseudo-Interface", None, True), ("eth0", "TAP-Windows Adapter V9", True),
     ("Ethernet", None, False), ("Wi-Fi", None, False), (None, None, False)],
)
def test_looks_virtual(nic, name, desc, expected):
    assert nic._looks_virtual(name, desc) is expected
    with pytest.raises(AttributeError):
        nic._looks_virtual(42)


def test_entry_shape_and_ip_rules(monkeypatch):
    use(monkeypatch, {
        "eth0": [link("00:11:22:33:44:55"), ip("fe80::1%12", INET6)],
        "eth1": [ip("127.0.0.1"), link("00:11:22:33:44:56"), ip("::1", INET6)],
        "eth2": [link("00:11:22:33:44:57"), ip("127.0.0.2")],
        "eth3": [link("00:11:22:33:44:58"), ip("")],
    }, {n: up(100) for n in ("eth0", "eth1", "eth2", "eth3")})
    data = {e["name"]: e for e in NetAdapterInfo(only_up=False).get_data()}
    assert list(data["eth0"]) == KEYS
    assert data["eth0"] == {"name": "eth0", "mac": "00:11:22:33:44:55", "is_up": True, "has_ip": True,
                            "is_loopback": False, "is_virtual": False, "speed": 100, "mtu": 1500,
                            "desc": None, "flags": {"is_laa": False, "is_multicast": False}}
    assert [data[n]["has_ip"] for n in ("eth1", "eth2", "eth3")] == [False, True, False]
    assert sorted(names(require_ip=True)) == ["eth0", "eth2"]


def test_family_known_by_name_or_text(monkeypatch):
    class Fam:
        def __init__(self, name=None, text="x"):
            if name:
                self.name = name
            self.text = text

        def __str__(self):
            return self.text

    use(monkeypatch, {
        "a": [link("00:00:00:00:00:0A"), snicaddr(Fam("AF_INET6"), "10.0.0.1", None, None, None)],
        "b": [link("00:00:00:00:00:0B"), snicaddr(Fam(text="AddressFamily.AF_INET"), "10.0.0.2", None, None, None)],
        "c": [link("00:00:00:00:00:0C"), snicaddr(Fam("AF_PACKET"), "10.0.0.3", None, None, None)],
    }, {n: up() for n in "abc"})
    assert {e["name"]: e["has_ip"] for e in NetAdapterInfo().get_data()} == {"a": True, "b": True, "c": False}


def test_link_records_and_missing_af_link(monkeypatch):
    use(monkeypatch, {
        "nolink": [ip("10.0.0.1")],
        "two": [link("00:00:00:00:00:01"), link("00:00:00:00:00:02")],
        "badlast": [link("00:00:00:00:00:03"), link("zz")],
    }, {n: up() for n in ("nolink", "two", "badlast")})
    data = NetAdapterInfo(include_virtual=True, include_loopback=True, only_up=False).get_data()
    assert [(e["name"], e["mac"]) for e in data] == [("two", "00:00:00:00:00:02")]

    fake = use(monkeypatch, {"eth0": [link("00:00:00:00:00:01")]}, {"eth0": up()})
    del fake.AF_LINK
    assert NetAdapterInfo(only_up=False).get_data() == []


def test_loopback_virtual_and_up_filters(monkeypatch):
    use(monkeypatch, {
        "lo": [link("00:00:00:00:00:09")],
        "LO0": [link("00:00:00:00:00:10")],
        "zero": [link("00-00-00-00-00-00")],
        "Loopback Pseudo-Interface 1": [link("00:00:00:00:00:11")],
        "docker0": [link("02:42:00:00:00:12")],
        "down": [link("00:00:00:00:00:13")],
        "nostats": [link("00:00:00:00:00:14")],
        "eth0": [link("00:00:00:00:00:15")],
    }, {"lo": up(), "LO0": up(), "zero": up(), "Loopback Pseudo-Interface 1": up(), "docker0": up(),
        "down": up(isup=False), "eth0": up(), "nostats": None})
    assert names() == ["eth0"]
    assert sorted(names(include_loopback=True)) == ["LO0", "eth0", "lo", "zero"]
    assert sorted(names(include_virtual="yes")) == ["Loopback Pseudo-Interface 1", "docker0", "eth0"]
    assert sorted(names(only_up=0)) == ["down", "eth0", "nostats"]
    wide = {e["name"]: e for e in NetAdapterInfo(include_loopback=1, include_virtual=1, only_up=False).get_data()}
    assert wide["Loopback Pseudo-Interface 1"]["is_loopback"] is False
    assert wide["Loopback Pseudo-Interface 1"]["is_virtual"] is True
    assert (wide["nostats"]["is_up"], wide["nostats"]["speed"], wide["nostats"]["mtu"]) == (False, None, None)
    assert wide["LO0"]["is_loopback"] is True


def test_stats_without_speed_or_mtu(monkeypatch):
    Stat = collections.namedtuple("Stat", "isup")
    use(monkeypatch, {"eth0": [link("00:00:00:00:00:01")]}, {"eth0": Stat(True)})
    entry = NetAdapterInfo().get_data()[0]
    assert (entry["is_up"], entry["speed"], entry["mtu"]) == (True, None, None)


def test_ranking(monkeypatch):
    use(monkeypatch, {
        "laa_fast": [link("02:00:00:00:00:01")],
        "uni_slow": [link("00:00:00:00:00:02")],
        "uni_fast": [link("00:00:00:00:00:03")],
        "uni_none": [link("00:00:00:00:00:04")],
        "uni_zero": [link("00:00:00:00:00:05")],
        "both": [link("03:00:00:00:00:06")],
    }, {"laa_fast": up(10000), "uni_slow": up(100), "uni_fast": up(1000), "uni_none": up(None),
        "uni_zero": up(0), "both": up(100000)})
    assert names() == ["uni_fast", "uni_slow", "uni_none", "uni_zero", "laa_fast", "both"]

    use(monkeypatch, {
        "eth_slow": [link("00:00:00:00:00:01")],
        "veth_fast": [link("00:00:00:00:00:02")],
        "veth_eq": [link("00:00:00:00:00:03")],
        "eth_eq": [link("00:00:00:00:00:04")],
    }, {"eth_slow": up(1000), "veth_fast": up(10000), "veth_eq": up(100), "eth_eq": up(100)})
    assert names(include_virtual=True) == ["veth_fast", "eth_slow", "eth_eq", "veth_eq"]


def test_one_entry_per_mac(monkeypatch):
    same = "00:00:00:00:00:01"
    use(monkeypatch, {"slow": [link(same)], "fast": [link(same)], "first": [link("00:00:00:00:00:02")],
                      "second": [link("00-00-00-00-00-02")]},
        {"slow": up(10), "fast": up(100), "first": up(5), "second": up(5)})
    assert names() == ["fast", "first"]


def test_empty_copies_and_json(monkeypatch):
    use(monkeypatch, {}, {})
    info = NetAdapterInfo()
    assert info.get_data() == [] and str(info) == "[]"
    use(monkeypatch, None, None)
    assert NetAdapterInfo().get_data() == []

    use(monkeypatch, {"以太网": [link("00:00:00:00:00:01")]}, {"以太网": up()})
    info = NetAdapterInfo()
    a, b = info.get_data(), info.get_data()
    assert a == b and a is not b
    a[0]["flags"]["is_laa"] = True
    a[0]["mac"] = "x"
    assert info.get_data() == b
    assert str(info) == json.dumps(info._info) and "\\u4ee5" in str(info)
    assert info.get_data()[0]["name"] == "以太网"


def test_psutil_asked_once_per_object(monkeypatch):
    calls = []

    def addrs():
        calls.append("addrs")
        return {"eth0": [link("00:00:00:00:00:01")]}

    def stats():
        calls.append("stats")
        return {"eth0": up()}

    monkeypatch.setattr(nicprobe, "psutil", types.SimpleNamespace(net_if_addrs=addrs, net_if_stats=stats, AF_LINK=LINK))
    info = NetAdapterInfo()
    info.get_data()
    str(info)
    assert calls == ["addrs", "stats"]


def test_subclass_hooks_and_errors(monkeypatch):
    class Tagged(NetAdapterInfo):
        def _looks_virtual(self, name, desc=None):
            return name.startswith("v")

    use(monkeypatch, {"vnic": [link("00:00:00:00:00:01")], "eth": [link("00:00:00:00:00:02")]},
        {"vnic": up(), "eth": up()})
    assert [e["name"] for e in Tagged().get_data()] == ["eth"]

    use(monkeypatch, {"eth0": [types.SimpleNamespace(address="x")]}, {})
    with pytest.raises(AttributeError):
        NetAdapterInfo()


def test_import_fails_without_psutil(fresh_import):
    with pytest.raises(ModuleNotFoundError):
        fresh_import("halvora.system.nicprobe", block=["psutil"])
