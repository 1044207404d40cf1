import json
import platform
import types
import typing

import cpuinfo
import pytest

import halvora.system.cpu as cpu
from halvora.system.cpu import CPUInfo

KEYS = ["brand_raw", "arch", "bits", "count_logical", "hz_advertised", "l2_cache_size"]
DESC = {
    "brand_raw": "Test CPU 9000",
    "arch": "X86_64",
    "bits": 64,
    "count": 8,
    "hz_advertised_friendly": "3.0000 GHz",
    "l2_cache_size": 1048576,
    "vendor_id_raw": "GenuineTest",
}


def processor_returning(text, calls=None):
    def processor():
        if calls is not None:
            calls.append("processor")
        return text
    return types.SimpleNamespace(processor=processor)


def test_real_record_is_py_cpuinfos_entries():
    got = CPUInfo().get_data()
    ref = cpuinfo.get_cpu_info()
    assert list(got) == KEYS
    expected = [ref.get("brand_raw"), ref.get("arch"), ref.get("bits"), ref.get("count"),
                ref.get("hz_advertised_friendly"), ref.get("l2_cache_size")]
    assert list(got.values())[1:] == expected[1:]
    assert got["brand_raw"] == (expected[0] or platform.processor() or None)


def test_module_namespace():
    assert cpu.get_cpu is cpuinfo.get_cpu_info
    assert not hasattr(cpu, "get_cpu_info")
    assert cpu.__doc__ is None
    ann = typing.Dict[str, typing.Any]
    assert CPUInfo.get_data.__annotations__ == {"return": ann}
    assert CPUInfo._get_cpu_info.__annotations__ == {"return": ann}
    assert CPUInfo.get_data.__doc__ and CPUInfo._get_cpu_info.__doc__ is None
    assert CPUInfo.__str__.__annotations__ == {}


def test_full_record_keeps_package_objects(monkeypatch):
    desc = dict(DESC)
    calls = []
    monkeypatch.setattr(cpu, "get_cpu", lambda: desc)
    monkeypatch.setattr(cpu, "platform", processor_returning("unused", calls))
    info = CPUInfo()
    rec = info._info
    assert list(rec) == KEYS
    assert rec == {"brand_raw": "Test CPU 9000", "arch": "X86_64", "bits": 64, "count_logical": 8,
                   "hz_advertised": "3.0000 GHz", "l2_cache_size": 1048576}
    assert calls == []  # a true brand needs no fallback


@pytest.mark.parametrize(
    "desc, processor, expected",
    [
        ({k: v for k, v in DESC.items() if k != "l2_cache_size"}, "x",
         dict(zip(KEYS, ["Test CPU 9000", "X86_64", 64, 8, "3.0000 GHz", None]))),
        (dict(DESC, brand_raw=""), "", dict(zip(KEYS, [None, "X86_64", 64, 8, "3.0000 GHz", 1048576]))),
        (dict(DESC, brand_raw=None), "x86_64",
         dict(zip(KEYS, ["x86_64", "X86_64", 64, 8, "3.0000 GHz", 1048576]))),
        ({}, "", dict.fromkeys(KEYS)),
    ],
)
def test_missing_keys_and_brand_fallback(monkeypatch, desc, processor, expected):
    monkeypatch.setattr(cpu, "get_cpu", lambda: desc)
    monkeypatch.setattr(cpu, "platform", processor_returning(processor))
    rec = CPUInfo().get_data()
    assert list(rec) == KEYS
    assert rec == expected


class NoGet:
    pass


class FailingGet(dict):
    def get(self, key):
        if key == "count":
            raise KeyError(key)
        return super().get(key)


def raising():
    raise RuntimeError("cpuid failed")


@pytest.mark.parametrize("source", [raising, lambda: NoGet(), lambda: FailingGet(DESC)])
@pytest.mark.parametrize("processor, brand", [("", None), ("Fallback CPU", "Fallback CPU")])
def test_fallback_record(monkeypatch, source, processor, brand):
    monkeypatch.setattr(cpu, "get_cpu", source)
    monkeypatch.setattr(cpu, "platform", processor_returning(processor))
    info = CPUInfo()
    assert info.get_data() == {"brand_raw": brand}
    assert str(info) == json.dumps({"brand_raw": brand})


def test_non_exception_errors_propagate(monkeypatch):
    def interrupt():
        raise KeyboardInterrupt

    monkeypatch.setattr(cpu, "get_cpu", interrupt)
    with pytest.raises(KeyboardInterrupt):
        CPUInfo()

    def processor():
        raise OSError("processor failed")

    monkeypatch.setattr(cpu, "get_cpu", dict)
    monkeypatch.setattr(cpu, "platform", types.SimpleNamespace(processor=processor))
    with pytest.raises(OSError, match="processor failed"):
        CPUInfo()


def test_copies_str_and_arguments(monkeypatch):
    monkeypatch.setattr(cpu, "get_cpu", lambda: dict(DESC, brand_raw="处理器 Ü"))
    info = CPUInfo()
    a, b = info.get_data(), info.get_data()
    assert a == b and a is not b
    a["bits"] = 32
    assert info.get_data()["bits"] == 64
    text = str(info)
    assert text == json.dumps(info._info) and "\\u5904" in text
    assert info.get_data()["brand_raw"] == "处理器 Ü"
    with pytest.raises(TypeError):
        CPUInfo(1)
    info._info = None
    assert info.__str__() is None
    with pytest.raises(TypeError):
        str(info)


def test_subclass_replaces_reader():
    class Fixed(CPUInfo):
        def _get_cpu_info(self):
            return {"brand_raw": "sub"}

    assert Fixed().get_data() == {"brand_raw": "sub"}


def test_import_fails_without_py_cpuinfo(fresh_import):
    with pytest.raises(ModuleNotFoundError):
        fresh_import("halvora.system.cpu", block=["cpuinfo"])
