import json
import os
import re
import types
import typing

import pytest

import halvora.system.common as common
import halvora.system.mainboard as mainboard
from halvora.system.mainboard import MainboardInfo

DMI = "/sys/class/dmi/id"
LINUX_FILES = {
    "vendor": "board_vendor", "product": "board_name", "version": "board_version",
    "serial": "board_serial", "system_vendor": "sys_vendor", "system_product": "product_name",
    "bios_version": "bios_version", "bios_date": "bios_date", "chassis_serial": "chassis_serial",
}
WIN_KEYS = ["vendor", "product", "version", "serial", "bios_version", "bios_release_date_raw", "system_uuid"]

SP_JSON = json.dumps({"SPHardwareDataType": [{
    "_name": "hardware_overview", "chip_type": "Apple M2", "machine_model": "Mac14,2",
    "machine_name": "MacBook Air", "physical_memory": "16 GB", "serial_number": "C02TEST123",
}]}, indent=2)
SP_TEXT = """Hardware:

    Hardware Overview:

      Model Name: MacBook Air
      Model Identifier: Mac14,2
      Model Number: Z15S000MULL/A
      Chip: Apple M2
      Total Number of Cores: 8 (4 performance and 4 efficiency)
      Memory: 16 GB
      Serial Number (system): C02TEXT456
      Hardware UUID: 11111111-2222-3333-4444-555555555555
"""
IOREG = """+-o Mac14,2  <class IOPlatformExpertDevice, id 0x100000210, registered, matched, active, busy 0 (29 ms), retain 37>
    {
      "IOPlatformSerialNumber" = "C02TEST123"
      "IOPlatformUUID" = "3A1B2C3D-0000-1111-2222-333344445555"
      "model" = <"Mac14,2">
    }
"""


def wmic_list(*pairs):
    """wmic /format:list output, with its "\\r\\r\\n" line ends."""
    body = "\r\r\n".join(f"{k}={v}" for k, v in pairs)
    return ("\r\r\n\r\r\n" + body + "\r\r\n\r\r\n\r\r\n").encode()


BOARD = wmic_list(("Manufacturer", "ASUSTeK COMPUTER INC."), ("Product", "PRIME Z390-A"),
                  ("SerialNumber", "190436766700362"), ("Version", "Rev X.0x"))
BIOS = wmic_list(("ReleaseDate", "20190716000000.000000+000"), ("SMBIOSBIOSVersion", "1401"))
UUID = wmic_list(("UUID", "4C4C4544-0042-3510-8052-B4C04F4E3232"))
BOARD_ARGS = "baseboard get Manufacturer,Product,Version,SerialNumber /format:list"
BIOS_ARGS = "bios get SMBIOSBIOSVersion,ReleaseDate /format:list"
UUID_ARGS = "csproduct get UUID /format:list"


def on(monkeypatch, system):
    monkeypatch.setattr(mainboard, "platform", types.SimpleNamespace(system=lambda: system))


@pytest.fixture
def mb():
    return MainboardInfo.__new__(MainboardInfo)


@pytest.fixture
def recorded(monkeypatch):
    """Wraps the real command helper and records each call."""
    calls = []

    def run(*args, **kwargs):
        calls.append(([list(a) for a in args], dict(kwargs)))
        return common._run_cmd(*args, **kwargs)

    monkeypatch.setattr(mainboard, "_run_cmd", run)
    return calls


def replies(monkeypatch, table):
    """_run_cmd answering from a table keyed by the argument list."""
    calls = []

    def run(cmd, **kw):
        calls.append(list(cmd))
        return table.get(tuple(cmd), (1, "", "not found"))

    monkeypatch.setattr(mainboard, "_run_cmd", run)
    return calls


# --- module and cleaning rule -------------------------------------------------

def test_namespace_and_methods():
    names = [n for n in vars(mainboard) if not n.startswith("__")]
    assert names == ["os", "re", "json", "copy", "platform", "Dict", "Any", "Optional", "_run_cmd",
                     "_PLACEHOLDER_RE", "MainboardInfo"]
    assert mainboard.__doc__ is None and mainboard._run_cmd is common._run_cmd
    assert mainboard._PLACEHOLDER_RE.flags & re.I
    methods = [n for n in vars(MainboardInfo) if not n.startswith("__") or n in ("__init__", "__str__")]
    assert methods == ["__init__", "__str__", "_clean", "_read_first", "_mb_linux", "_mb_windows",
                       "_mb_macos", "_get_motherboard_info", "get_data"]
    assert MainboardInfo._clean.__annotations__ == {"val": typing.Optional[str], "return": typing.Optional[str]}
    assert MainboardInfo._mb_windows.__annotations__ == {"return": typing.Dict[str, typing.Any]}
    assert len(MainboardInfo._get_motherboard_info.__doc__.splitlines()) == 3
    assert MainboardInfo._mb_windows.__doc__ is None and MainboardInfo.__doc__ is None


@pytest.mark.parametrize("val", [None, "", "   ", 0, False, [],
                                 "NONE", "Unknown", " default ", "STRING", "To Be Filled", "Not Provided",
                                 "N/A", "NA", "n/a", "System Manufacturer", "SYSTEM PRODUCT NAME", "\tna\n"])
def test_clean_drops_empty_and_placeholders(mb, val):
    assert mb._clean(val) is None


@pytest.mark.parametrize("val, expected", [
    ("  To Be Filled By O.E.M. ", "To Be Filled By O.E.M."), ("Default string", "Default string"),
    ("N / A", "N / A"), (123, "123"), (True, "True"), ("  X1\n", "X1"),
])
def test_clean_keeps_real_values(mb, val, expected):
    assert mb._clean(val) == expected
    assert mb._clean(expected) == expected


def test_read_first(mb, tmp_path):
    two = tmp_path / "two"
    two.write_text("\n  line one\nline two  \n\n", encoding="utf-8")
    bad = tmp_path / "bad"
    bad.write_bytes(b"\xff\xfe board")
    (tmp_path / "ph").write_text("To be filled by O.E.M.\n")
    (tmp_path / "ph2").write_text("Default\n")
    assert mb._read_first(str(two)) == "line one\nline two"
    assert mb._read_first(str(bad)) is None
    assert mb._read_first(str(tmp_path / "missing")) is None
    assert mb._read_first(str(tmp_path)) is None  # a folder
    assert mb._read_first(str(tmp_path / "ph")) == "To be filled by O.E.M."
    assert mb._read_first(str(tmp_path / "ph2")) is None


# --- Linux --------------------------------------------------------------------

def fake_dmi(monkeypatch, folder):
    """Points the module's `os` at a DMI tree in `folder`."""
    def isdir(p):
        return p == DMI and folder.is_dir() or (p != DMI and os.path.isdir(p))

    def join(a, *rest):
        return os.path.join(str(folder) if a == DMI else a, *rest)

    monkeypatch.setattr(mainboard, "os", types.SimpleNamespace(path=types.SimpleNamespace(isdir=isdir, join=join)))


def test_linux_full_tree_in_table_order(monkeypatch, tmp_path):
    on(monkeypatch, "Linux")
    values = {k: f" {k} value\n" for k in LINUX_FILES}
    for key, fname in reversed(list(LINUX_FILES.items())):
        (tmp_path / fname).write_text(values[key])
    fake_dmi(monkeypatch, tmp_path)
    info = MainboardInfo()
    assert list(info.get_data()) == list(LINUX_FILES)
    assert info.get_data()["bios_date"] == "bios_date value"


def test_linux_partial_tree(monkeypatch, tmp_path):
    on(monkeypatch, "Linux")
    (tmp_path / "sys_vendor").write_text("QEMU\n")
    (tmp_path / "board_name").write_text("Standard PC\n")
    (tmp_path / "board_vendor").write_text("To be filled by O.E.M.\n")
    (tmp_path / "board_serial").write_text("Default string\n")  # kept: not a whole placeholder
    (tmp_path / "board_version").write_text("None\n")
    (tmp_path / "bios_version").write_bytes(b"\xc3\x28")  # not UTF-8
    (tmp_path / "chassis_serial").mkdir()  # unreadable as a file
    fake_dmi(monkeypatch, tmp_path)
    assert MainboardInfo().get_data() == {"vendor": "To be filled by O.E.M.", "product": "Standard PC",
                                          "serial": "Default string", "system_vendor": "QEMU"}


def test_linux_without_dmi_folder(monkeypatch, tmp_path):
    on(monkeypatch, "Linux")
    fake_dmi(monkeypatch, tmp_path / "absent")
    assert MainboardInfo().get_data() == {}


def test_real_host():
    # This machine's real DMI folder (if any) and platform name.
    rec = MainboardInfo().get_data()
    assert all(isinstance(v, str) and v == v.strip() and v for v in rec.values())
    if not os.path.isdir(DMI):
        assert rec == {}


@pytest.mark.parametrize("name", ["linux", "WINDOWS", "darwin", "Java", "", "FreeBSD"])
def test_other_platform_names_give_empty_record(monkeypatch, name, fakebin):
    fakebin.add("wmic", BOARD)
    fakebin.add("system_profiler", SP_JSON)
    on(monkeypatch, name)
    assert MainboardInfo().get_data() == {}
    assert fakebin.calls("wmic") == fakebin.calls("system_profiler") == []


# --- Windows ------------------------------------------------------------------

def test_windows_all_queries(monkeypatch, fakebin, recorded):
    fakebin.add("wmic", {BOARD_ARGS: (BOARD, 0), BIOS_ARGS: (BIOS, 0), UUID_ARGS: (UUID, 0)})
    on(monkeypatch, "Windows")
    info = MainboardInfo()
    assert info.get_data() == {
        "vendor": "ASUSTeK COMPUTER INC.", "product": "PRIME Z390-A", "version": "Rev X.0x",
        "serial": "190436766700362", "bios_version": "1401",
        "bios_release_date_raw": "20190716000000.000000+000",
        "system_uuid": "4C4C4544-0042-3510-8052-B4C04F4E3232",
    }
    assert list(info.get_data()) == WIN_KEYS
    assert fakebin.calls("wmic") == [BOARD_ARGS, BIOS_ARGS, UUID_ARGS]
    assert [(a[0][1:], k) for a, k in recorded] == [
        (["baseboard", "get", "Manufacturer,Product,Version,SerialNumber", "/format:list"], {}),
        (["bios", "get", "SMBIOSBIOSVersion,ReleaseDate", "/format:list"], {}),
        (["csproduct", "get", "UUID", "/format:list"], {}),
    ]
    assert all(a[0][0] == "wmic" and len(a) == 1 for a, _ in recorded)


WMIC = ("wmic",)
B = WMIC + ("baseboard", "get", "Manufacturer,Product,Version,SerialNumber", "/format:list")
S = WMIC + ("bios", "get", "SMBIOSBIOSVersion,ReleaseDate", "/format:list")
U = WMIC + ("csproduct", "get", "UUID", "/format:list")


@pytest.mark.parametrize("board, expected", [
    ("SerialNumber=To be filled\nProduct=P", {"product": "P"}),
    ("SerialNumber=Default string\n", {"serial": "Default string"}),
    ("  serialNUMBER =X1\n", {"serial": "X1"}),
    ("Version=a=b\n", {"version": "a=b"}),
    ("Product=P1\rVersion=V1\r\r\nSerialNumber=S1\r\n", {"product": "P1", "version": "V1", "serial": "S1"}),
    ("Manufacturer=M\nSerialNumber=S1\n\nManufacturer=M2\nSerialNumber=\n", {"vendor": "M2"}),
    ("garbage line\nManufacturer=  Acme  \n", {"vendor": "Acme"}),
])
def test_windows_board_parsing(monkeypatch, fakebin, board, expected):
    fakebin.add("wmic", {BOARD_ARGS: (board, 0)})  # the other queries fail
    on(monkeypatch, "Windows")
    assert MainboardInfo().get_data() == expected
    replies(monkeypatch, {B: (0, board, "")})  # and the text exactly as given, line ends included
    assert MainboardInfo().get_data() == expected


def test_windows_partial_and_failed_queries(monkeypatch):
    on(monkeypatch, "Windows")
    calls = replies(monkeypatch, {B: (1, "Product=P", ""), S: (0, "SMBIOSBIOSVersion=F5\n", "")})
    assert list(MainboardInfo().get_data()) == ["bios_version"]
    assert calls == [list(B), list(S), list(U)]
    replies(monkeypatch, {S: (0, "ReleaseDate=20200101000000.000000+000\nSMBIOSBIOSVersion=F5", "")})
    assert MainboardInfo().get_data() == {"bios_version": "F5", "bios_release_date_raw": "20200101000000.000000+000"}
    replies(monkeypatch, {B: (0, "", ""), S: (2, "SMBIOSBIOSVersion=F5", ""), U: (0, "", "")})
    assert MainboardInfo().get_data() == {}


@pytest.mark.parametrize("out, expected", [
    ("UUID=A\nUUID=B\n", {"system_uuid": "A"}),
    ("UUID=\nUUID=B\n", {}),
    ("UUID =A\n", {}),
    ("  uuid=  C \n", {"system_uuid": "C"}),
    ("Name=x\n", {}),
])
def test_windows_uuid(monkeypatch, fakebin, out, expected):
    fakebin.add("wmic", {UUID_ARGS: (out, 0)})
    on(monkeypatch, "Windows")
    assert MainboardInfo().get_data() == expected


@pytest.mark.parametrize("result", [(0, "Product=P"), (0, "Product=P", "", "extra"), None])
def test_windows_bad_command_result_raises(monkeypatch, unpack_error, result):
    monkeypatch.setattr(mainboard, "_run_cmd", lambda cmd: result)
    on(monkeypatch, "Windows")
    etype, msg = unpack_error(result, 3)
    with pytest.raises(etype) as ei:
        MainboardInfo()
    assert str(ei.value) == msg


def test_windows_missing_wmic(monkeypatch, fakebin):
    monkeypatch.setenv("PATH", str(fakebin.folder))
    on(monkeypatch, "Windows")
    assert MainboardInfo().get_data() == {}


# --- macOS --------------------------------------------------------------------

def mac_bin(fakebin, json_out=SP_JSON, text_out=SP_TEXT, ioreg=IOREG, json_rc=0, text_rc=0, ioreg_rc=0):
    fakebin.add("system_profiler", {"SPHardwareDataType -json": (json_out, json_rc),
                                    "SPHardwareDataType": (text_out, text_rc)})
    fakebin.add("ioreg", {"-rd1 -c IOPlatformExpertDevice": (ioreg, ioreg_rc)})


def test_macos_json_form(monkeypatch, fakebin, recorded):
    mac_bin(fakebin)
    on(monkeypatch, "Darwin")
    info = MainboardInfo()
    assert info.get_data() == {"model_identifier": "Mac14,2", "serial": "C02TEST123", "chip": "Apple M2",
                               "system_uuid": "3A1B2C3D-0000-1111-2222-333344445555"}
    assert list(info.get_data()) == ["model_identifier", "serial", "chip", "system_uuid"]
    assert fakebin.calls("system_profiler") == ["SPHardwareDataType -json"]
    assert [(a[0][1:], k) for a, k in recorded] == [
        (["SPHardwareDataType", "-json"], {"timeout": 8}),
        (["-rd1", "-c", "IOPlatformExpertDevice"], {}),
    ]


def test_macos_json_fallback_keys(monkeypatch, fakebin):
    doc = {"SPHardwareDataType": [{"machine_model": "", "hw_model": "MacBookPro15,1",
                                   "serial_number_system": "SYS1", "cpu_type": "Intel Core i7",
                                   "chip_type": None}]}
    mac_bin(fakebin, json_out=json.dumps(doc), ioreg_rc=1)
    on(monkeypatch, "Darwin")
    assert MainboardInfo().get_data() == {"model_identifier": "MacBookPro15,1", "serial": "SYS1",
                                          "chip": "Intel Core i7"}


@pytest.mark.parametrize("json_out", [json.dumps({"other": []}),
                                      json.dumps({"SPHardwareDataType": [{"machine_model": "Unknown",
                                                                          "serial_number": "N/A",
                                                                          "chip_type": "  "}]})])
def test_macos_json_without_facts_skips_text_form(monkeypatch, fakebin, json_out):
    mac_bin(fakebin, json_out=json_out)
    on(monkeypatch, "Darwin")
    assert MainboardInfo().get_data() == {"system_uuid": "3A1B2C3D-0000-1111-2222-333344445555"}
    assert fakebin.calls("system_profiler") == ["SPHardwareDataType -json"]


@pytest.mark.parametrize("json_out, json_rc", [("not json {", 0), (json.dumps({"SPHardwareDataType": []}), 0),
                                               ("[1, 2]", 0), (json.dumps({"SPHardwareDataType": [5]}), 0),
                                               (SP_JSON, 1), ("", 0)])
def test_macos_text_form(monkeypatch, fakebin, recorded, json_out, json_rc):
    text = "Hardware Overview:\n  Model Identifier: Mac14,2\n  Chip: Apple M2\n  Serial Number (system): C02TEXT456\n"
    mac_bin(fakebin, json_out=json_out, json_rc=json_rc, text_out=text)
    on(monkeypatch, "Darwin")
    info = MainboardInfo().get_data()
    assert list(info) == ["model_identifier", "chip", "serial", "system_uuid"]
    assert info["serial"] == "C02TEXT456" and info["chip"] == "Apple M2"
    assert fakebin.calls("system_profiler") == ["SPHardwareDataType -json", "SPHardwareDataType"]
    assert [k for _, k in recorded] == [{"timeout": 8}, {"timeout": 8}, {}]


def test_macos_text_form_details(monkeypatch, fakebin):
    text = ("      Chip: Apple M1\n      PROCESSOR NAME: Quad-Core Intel Core i7\n"
            "      serial number: FIRST\n      Serial Number (system): Unknown\n"
            "      Model Identifier: iMac20,1\n      Hardware UUID: x\n")
    mac_bin(fakebin, json_out="", text_out=text, ioreg_rc=1)
    on(monkeypatch, "Darwin")
    # later matching lines win, also with None; the placeholder removes the serial
    assert MainboardInfo().get_data() == {"chip": "Quad-Core Intel Core i7", "model_identifier": "iMac20,1"}


def test_macos_serial_number_line_without_colon_is_skipped(monkeypatch, fakebin):
    text = ("      Model Identifier: Mac14,2\n      Serial Numbers are hidden\n"
            "      Serial Number (system): C02REAL\n      Serial Number\n")
    mac_bin(fakebin, json_out="", text_out=text)
    on(monkeypatch, "Darwin")
    assert MainboardInfo().get_data() == {"model_identifier": "Mac14,2", "serial": "C02REAL",
                                          "system_uuid": "3A1B2C3D-0000-1111-2222-333344445555"}


@pytest.mark.parametrize("ioreg, expected", [
    ('  "IOPlatformUUID"  =  "ABC"\n', None),
    ('"IOPlatformUUID" = "FIRST"\n"IOPlatformUUID" = "SECOND"\n', "FIRST"),
    ('"IOPlatformUUID"\t=\t"TABS"\n', "TABS"),
    ('"IOPlatformUUID" = ""\n', None),
    ('"IOPlatformUUID" = "unknown"\n', None),
])
def test_macos_ioreg_pattern(monkeypatch, fakebin, ioreg, expected):
    mac_bin(fakebin, ioreg=ioreg)
    on(monkeypatch, "Darwin")
    assert MainboardInfo().get_data().get("system_uuid") == expected


def test_macos_all_commands_fail(monkeypatch, fakebin):
    mac_bin(fakebin, json_rc=1, text_rc=1, ioreg_rc=1)
    on(monkeypatch, "Darwin")
    assert MainboardInfo().get_data() == {}


def test_macos_bad_command_result_raises(monkeypatch):
    monkeypatch.setattr(mainboard, "_run_cmd", lambda cmd, **kw: (1, ""))
    on(monkeypatch, "Darwin")
    with pytest.raises(ValueError, match="not enough values to unpack"):
        MainboardInfo()


# --- dispatch, copies, subclassing -----------------------------------------------

def test_final_cleaning_pass_only_removes(monkeypatch):
    class Sub(MainboardInfo):
        def _mb_linux(self):
            return {"a": "  keep me  ", "b": "N/A", "c": None, "d": 7}

    on(monkeypatch, "Linux")
    assert Sub().get_data() == {"a": "  keep me  ", "d": 7}


def test_copies_and_json(monkeypatch):
    class Sub(MainboardInfo):
        def _mb_linux(self):
            return {"vendor": "华硕", "product": "X"}

    on(monkeypatch, "Linux")
    info = Sub()
    a, b = info.get_data(), info.get_data()
    assert a == b and a is not b
    a["vendor"] = "changed"
    assert info.get_data()["vendor"] == "华硕"
    assert str(info) == json.dumps({"vendor": "华硕", "product": "X"}) and "\\u534e" in str(info)
    info._info = None
    assert info.__str__() is None


def test_errors_propagate(monkeypatch):
    def boom():
        raise OSError("uname failed")

    monkeypatch.setattr(mainboard, "platform", types.SimpleNamespace(system=boom))
    with pytest.raises(OSError):
        MainboardInfo()


def test_import_fails_without_command_helpers(fresh_import):
    with pytest.raises(ImportError):
        fresh_import("halvora.system.mainboard", block=["halvora.system.common"])


@pytest.mark.parametrize("exc, passes", [(PermissionError("denied"), False), (KeyboardInterrupt(), True)])
def test_read_first_drops_only_what_except_exception_takes(mb, monkeypatch, exc, passes):
    def failing_open(*args, **kwargs):
        raise exc

    monkeypatch.setattr(mainboard, "open", failing_open, raising=False)
    if passes:
        with pytest.raises(KeyboardInterrupt):
            mb._read_first("/sys/class/dmi/id/board_name")
    else:
        assert mb._read_first("/sys/class/dmi/id/board_name") is None
