import hashlib
import re
import types

import pytest

import halvora.security.fingerprints as fingerprints
import halvora.system.cpu as cpu
import halvora.system.mainboard as mainboard
import halvora.system.nicprobe as nicprobe
import halvora.system.platdesc as platdesc
from halvora.security.fingerprints import generate_hardware_fingerprint
from halvora.system.gpu.inspector import GPUInfo
from halvora.system.inspector import SystemInfo

pytestmark = pytest.mark.filterwarnings("ignore:'locale.getdefaultlocale' is deprecated")

GOLDEN_TEXT = (
    "{'os': {'system': 'Linux', 'version': '#1 SMP', 'release': '6.1.0', 'architecture': 'x86_64', "
    "'machine': 'x86_64', 'processor': '', 'language': None, 'encoding': 'UTF-8'}, "
    "'cpu': {'brand_raw': None}, 'macs': [], 'mb': {}, 'salt': ''}"
)
GOLDEN_ID = "1ac7cd3a565469e16450ad2521f78e5a478e69d71a4c98ecf921c04e6b6ed804"
HEX64 = re.compile(r"[0-9a-f]{64}")


@pytest.fixture
def golden_host(monkeypatch):
    """The example host: a processor record without brand, no adapter, no
    system board, driven through the inventory modules' own seams."""
    monkeypatch.setattr(platdesc, "platform", types.SimpleNamespace(
        system=lambda: "Linux", version=lambda: "#1 SMP", release=lambda: "6.1.0",
        machine=lambda: "x86_64", processor=lambda: "",
        uname=lambda: types.SimpleNamespace(processor="")))
    monkeypatch.setattr(platdesc, "locale", types.SimpleNamespace(getdefaultlocale=lambda: (None, "UTF-8")))

    def no_cpu():
        raise RuntimeError("cpuid unavailable")

    monkeypatch.setattr(cpu, "get_cpu", no_cpu)
    monkeypatch.setattr(cpu, "platform", types.SimpleNamespace(processor=lambda: ""))
    monkeypatch.setattr(nicprobe, "psutil", types.SimpleNamespace(net_if_addrs=dict, net_if_stats=dict))
    monkeypatch.setattr(mainboard, "platform", types.SimpleNamespace(system=lambda: "Linux"))
    monkeypatch.setattr(mainboard, "os", types.SimpleNamespace(path=types.SimpleNamespace(
        isdir=lambda p: False, join=lambda *a: "/nonexistent")))


@pytest.fixture
def fixed_record(monkeypatch):
    """A SystemInfo stand-in with a fixed record, counting constructions."""
    made = []

    class Fixed:
        def __init__(self):
            made.append(self)

        def get_data(self):
            return {"os": {"system": "X"}, "cpu": {}, "macs": [], "mb": {"serial": "S1"}}

    monkeypatch.setattr(fingerprints, "SystemInfo", Fixed)
    return made


def text_of(result):
    return str(result["inputs"])


def test_golden_example(golden_host):
    res = generate_hardware_fingerprint()
    assert list(res) == ["id", "hash", "inputs"]
    assert text_of(res) == GOLDEN_TEXT
    assert hashlib.sha256(GOLDEN_TEXT.encode("utf-8")).hexdigest() == GOLDEN_ID
    assert res["id"] == GOLDEN_ID and res["hash"] == "sha256"
    assert text_of(res).endswith("'mb': {}, 'salt': ''}")


def test_real_host_is_stable():
    a = generate_hardware_fingerprint()
    b = generate_hardware_fingerprint()
    assert HEX64.fullmatch(a["id"]) and a["hash"] == "sha256"
    assert a["id"] == b["id"] and a["inputs"] == b["inputs"] and a["inputs"] is not b["inputs"]
    assert list(a["inputs"]) == ["os", "cpu", "macs", "mb", "salt"]
    assert a["id"] == hashlib.sha256(str(a["inputs"]).encode()).hexdigest()
    sysrec = SystemInfo().get_data()
    assert {k: a["inputs"][k] for k in sysrec} == sysrec


def test_real_host_with_gpu_is_stable():
    a = generate_hardware_fingerprint(isGPU=True, salt="s")
    b = generate_hardware_fingerprint(True, "s")
    assert list(a["inputs"]) == ["os", "cpu", "macs", "mb", "gpu", "salt"]
    assert a["inputs"]["gpu"] == GPUInfo().get_data()
    assert a["id"] == b["id"]


@pytest.mark.parametrize("salt", [None, "", 0, False, b"", []])
def test_false_salts_equal_no_salt(fixed_record, salt):
    base = generate_hardware_fingerprint()
    res = generate_hardware_fingerprint(salt=salt)
    assert res["inputs"]["salt"] == "" and res["id"] == base["id"]


def test_true_salt_is_stored_as_given(fixed_record):
    as_int = generate_hardware_fingerprint(salt=123)
    as_text = generate_hardware_fingerprint(salt="123")
    as_bytes = generate_hardware_fingerprint(salt=b"k")
    assert as_int["id"] != as_text["id"]
    assert text_of(as_int).endswith("'salt': 123}") and text_of(as_text).endswith("'salt': '123'}")
    assert text_of(as_bytes).endswith("'salt': b'k'}")
    assert as_int["inputs"]["salt"] == 123


@pytest.mark.parametrize("salt, rendered", [
    ("it's", '"it\'s"'),
    ("it's \"x\"", "'it\\'s \"x\"'"),
    ("a\\b\tc\nd\re\x00\x7f", "'a\\\\b\\tc\\nd\\re\\x00\\x7f'"),
    ("盐\xa0\u200b\U0001f600\ud800", "'盐\\xa0\\u200b\U0001f600\\ud800'"),
])
def test_salt_rendering_and_digest(fixed_record, salt, rendered):
    res = generate_hardware_fingerprint(salt=salt)
    text = text_of(res)
    assert text.endswith("'salt': " + rendered + "}")
    assert res["id"] == hashlib.sha256(text.encode("utf-8")).hexdigest()


def test_gpu_only_when_asked(monkeypatch, fixed_record):
    made = []

    class FakeGPU:
        def __init__(self):
            made.append("init")

        def get_data(self):
            made.append("get_data")
            return {"available": True, "devices": ("A", 1.5)}

    monkeypatch.setattr(fingerprints, "GPUInfo", FakeGPU)
    for flag in (False, 0, None, ""):
        assert "gpu" not in generate_hardware_fingerprint(isGPU=flag)["inputs"]
    assert made == []
    res = generate_hardware_fingerprint(isGPU=1, salt="s")
    assert made == ["init", "get_data"]
    assert list(res["inputs"]) == ["os", "cpu", "macs", "mb", "gpu", "salt"]
    assert text_of(res).endswith("'gpu': {'available': True, 'devices': ('A', 1.5)}, 'salt': 's'}")
    assert len(fixed_record) == 5


def test_every_value_enters_the_id(monkeypatch):
    records = [
        {"os": {"v": "1"}, "cpu": {}, "macs": [{"mac": "A", "is_up": True}, {"mac": "B"}], "mb": {}},
        {"os": {"v": "1"}, "cpu": {}, "macs": [{"mac": "A", "is_up": False}, {"mac": "B"}], "mb": {}},
        {"os": {"v": "1"}, "cpu": {}, "macs": [{"mac": "B"}, {"mac": "A", "is_up": True}], "mb": {}},
        {"os": {"v": "2"}, "cpu": {}, "macs": [{"mac": "A", "is_up": True}, {"mac": "B"}], "mb": {}},
    ]
    ids = set()
    for rec in records:
        monkeypatch.setattr(fingerprints, "SystemInfo", lambda rec=rec: types.SimpleNamespace(get_data=lambda: dict(rec)))
        ids.add(generate_hardware_fingerprint()["id"])
    assert len(ids) == len(records)


def test_inputs_belong_to_caller(fixed_record):
    res = generate_hardware_fingerprint(salt="s")
    res["inputs"]["mb"]["serial"] = "changed"
    assert generate_hardware_fingerprint(salt="s")["inputs"]["mb"]["serial"] == "S1"


def test_hashlib_and_errors_at_call_time(monkeypatch, fixed_record):
    seen = []

    class FakeHash:
        def __init__(self, data):
            seen.append(data)

        def hexdigest(self):
            return "f" * 64

    monkeypatch.setattr(fingerprints, "hashlib", types.SimpleNamespace(sha256=FakeHash))
    assert generate_hardware_fingerprint()["id"] == "f" * 64
    assert seen == [str({"os": {"system": "X"}, "cpu": {}, "macs": [], "mb": {"serial": "S1"}, "salt": ""}).encode()]

    class BadRepr:
        def __repr__(self):
            raise ValueError("no repr")

    monkeypatch.setattr(fingerprints, "GPUInfo", lambda: types.SimpleNamespace(get_data=lambda: BadRepr()))
    with pytest.raises(ValueError, match="no repr"):
        generate_hardware_fingerprint(isGPU=True)


def test_signature():
    f = generate_hardware_fingerprint
    assert f.__annotations__ == {"isGPU": "bool", "salt": "Optional[str]", "return": "Dict[str, Any]"}
    assert f.__doc__
    assert fingerprints.annotations.compiler_flag  # the __future__ feature
    with pytest.raises(TypeError):
        f(include_virtual=True)
    with pytest.raises(TypeError):
        f(False, None, 1)


@pytest.mark.parametrize("blocked, reported", [
    (["halvora.system.gpu.inspector", "halvora.system.inspector"], "halvora.system.gpu.inspector"),
    (["halvora.system.inspector"], "halvora.system.inspector"),
])
def test_import_order(fresh_import, blocked, reported):
    with pytest.raises(ImportError) as ei:
        fresh_import("halvora.security.fingerprints", block=blocked)
    assert ei.value.name == reported


def test_demo(capsys, fixed_record):
    fingerprints._demo()
    lines = capsys.readouterr().out.splitlines()
    assert lines[1::2] == ["*" * 80] * (len(lines) // 2) and len(lines) >= 4
    assert "'salt': ''" in lines[0]
    assert all("'id': '" in line for line in lines[0::2])
