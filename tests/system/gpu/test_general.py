import inspect
import json
import shutil
import subprocess
import sys
import typing

import pytest

PS_OUT = (
    "\r\n\r\n"
    "Name          : NVIDIA GeForce RTX 3080\r\n"
    "DriverVersion : 31.0.15.3623\r\n"
    "AdapterRAM    : 4293918720\r\n"
    "PNPDeviceID   : PCI\\VEN_10DE&DEV_2206&SUBSYS_38971462&REV_A1\\4&1B2C3D4E&0&0008\r\n"
    "\r\n\r\n"
    "Name          : Microsoft Basic Display Adapter\r\n"
    "DriverVersion : 10.0.19041.1\r\n"
    "AdapterRAM    : \r\n"
    "PNPDeviceID   : ROOT\\BASICDISPLAY\\0000\r\n"
    "\r\n\r\n"
)
PS_ENTRIES = [
    {"name": "NVIDIA GeForce RTX 3080", "driver_version": "31.0.15.3623",
     "vram_bytes": 4293918720,
     "pnp_device_id": "PCI\\VEN_10DE&DEV_2206&SUBSYS_38971462&REV_A1\\4&1B2C3D4E&0&0008"},
    {"name": "Microsoft Basic Display Adapter", "driver_version": "10.0.19041.1",
     "vram_bytes": None, "pnp_device_id": "ROOT\\BASICDISPLAY\\0000"},
]
PS_ARGS = ("-NoProfile -Command Get-CimInstance Win32_VideoController | "
           "Select-Object Name,DriverVersion,AdapterRAM,PNPDeviceID | Format-List")
WMIC_OUT = (
    "\r\r\n\r\r\n"
    "AdapterRAM=1073741824\r\r\n"
    "DriverVersion=27.20.100.8681\r\r\n"
    "Name=Intel(R) UHD Graphics 620\r\r\n"
    "PNPDeviceID=PCI\\VEN_8086&DEV_5917&SUBSYS_2212103C&REV_07\\3&11583659&0&10\r\r\n"
    "\r\r\n\r\r\n"
)
WMIC_ENTRY = {"name": "Intel(R) UHD Graphics 620", "driver_version": "27.20.100.8681",
              "vram_bytes": 1073741824,
              "pnp_device_id": "PCI\\VEN_8086&DEV_5917&SUBSYS_2212103C&REV_07\\3&11583659&0&10"}
WMIC_ARGS = ["path", "win32_VideoController", "get", "Name,DriverVersion,AdapterRAM,PNPDeviceID",
             "/format:list"]

SP_TEXT = """\
Graphics/Displays:

    Intel Iris Plus Graphics 640:

      Chipset Model: Intel Iris Plus Graphics 640
      Type: GPU
      Bus: Built-In
      VRAM (Dynamic, Max): 1536 MB
      Vendor: Intel
      Device ID: 0x5926
      Metal: Supported, feature set macOS GPUFamily2 v1
      Displays:
        Color LCD:
          Display Type: Built-In Retina LCD
"""
SP_JSON = {"SPDisplaysDataType": [
    {"_name": "Apple M1", "sppci_model": "Apple M1", "spdisplays_vendor": "sppci_vendor_Apple",
     "spdisplays_metal": "spdisplays_metal3", "sppci_cores": "8"},
    {"_name": "Radeon Pro 560X", "sppci_model": "Radeon Pro 560X", "spdisplays_vram": "4 GB",
     "spdisplays_vendor": "sppci_vendor_amd", "spdisplays_metal": "spdisplays_metal2"},
]}


@pytest.fixture
def which_log(monkeypatch, general):
    log = []
    real = general._which

    def which(name):
        log.append(name)
        return real(name)

    monkeypatch.setattr(general, "_which", which)
    return log


def on(monkeypatch, general, name):
    monkeypatch.setattr(general.platform, "system", lambda: name)


# --- module frame -----------------------------------------------------------

def test_module_frame(general):
    names = [n for n in vars(general) if not n.startswith("__")]
    assert names == ["json", "re", "platform", "Dict", "List", "Any", "Optional", "_kv",
                     "_run_cmd", "_safe_int", "_which", "_probe_gpu_adapters_generic",
                     "_probe_rocm", "_probe_opencl", "_probe_metal_support"]
    assert general.__doc__ is None
    T = typing
    for fn, ret in [(general._probe_gpu_adapters_generic, T.List[T.Dict[str, T.Any]]),
                    (general._probe_rocm, T.Dict[str, T.Any]),
                    (general._probe_opencl, T.Dict[str, T.Any]),
                    (general._probe_metal_support, T.Optional[bool])]:
        assert fn.__annotations__ == {"return": ret}
        assert not inspect.signature(fn).parameters and fn.__doc__
        with pytest.raises(TypeError):
            fn(None)


@pytest.mark.parametrize("missing", ["_kv", "_which"])
def test_import_needs_all_four_helpers(monkeypatch, fresh_import, missing):
    import halvora.system.common as common
    monkeypatch.delattr(common, missing)
    with pytest.raises(ImportError, match=missing):
        fresh_import("halvora.system.gpu.general")
    assert "halvora.system.gpu.general" not in sys.modules


# --- display adapters -------------------------------------------------------

@pytest.mark.parametrize("name", ["FreeBSD", "linux", "", "windows"])
def test_adapters_other_system(monkeypatch, fake, general, which_log, name):
    on(monkeypatch, general, name)
    fake.add("lspci", "00:02.0 VGA compatible controller: X")
    assert general._probe_gpu_adapters_generic() == []
    assert which_log == [] and fake.calls() == []


def test_windows_powershell(monkeypatch, fake, general, which_log):
    on(monkeypatch, general, "Windows")
    ps = fake.add("powershell", args={PS_ARGS: PS_OUT}, others=False)
    fake.add("wmic", WMIC_OUT)
    assert general._probe_gpu_adapters_generic() == PS_ENTRIES
    assert which_log == ["powershell"]
    assert fake.calls() == [["powershell", *PS_ARGS.split(" ", 2)]]
    assert ps.endswith("powershell")


def test_windows_pwsh_path_is_run(monkeypatch, general, which_log):
    on(monkeypatch, general, "Windows")
    runs = []
    monkeypatch.setattr(general, "_which", lambda n: which_log.append(n) or
                        ("C:\\pwsh\\pwsh.exe" if n == "pwsh" else None))
    monkeypatch.setattr(general, "_run_cmd", lambda argv: runs.append(argv) or (0, PS_OUT, ""))
    assert general._probe_gpu_adapters_generic() == PS_ENTRIES
    assert which_log == ["powershell", "pwsh"]
    assert runs[0][0] == "C:\\pwsh\\pwsh.exe" and len(runs[0]) == 4


@pytest.mark.parametrize("ps_answer", [
    (PS_OUT, 1),            # failing run
    ("", 0),                # empty output
    ("\r\n  \r\n", 0),      # white space only: one empty block, no entry
    ("garbage\r\n\r\nmore\r\n", 0),  # no property in any block
    None,                   # no PowerShell at all
])
def test_windows_falls_back_to_wmic(monkeypatch, fake, general, which_log, ps_answer):
    on(monkeypatch, general, "Windows")
    if ps_answer is not None:
        fake.add("pwsh", *ps_answer)
    fake.add("wmic", args={" ".join(WMIC_ARGS): WMIC_OUT}, others=False)
    assert general._probe_gpu_adapters_generic() == [WMIC_ENTRY]
    assert which_log[-1] == "wmic"
    assert fake.calls()[-1] == ["wmic", *WMIC_ARGS]


def test_windows_partial_block_and_no_wmic(monkeypatch, fake, general):
    on(monkeypatch, general, "Windows")
    fake.add("powershell", "Name : Only A Name\r\n")
    assert general._probe_gpu_adapters_generic() == [
        {"name": "Only A Name", "driver_version": None, "vram_bytes": None,
         "pnp_device_id": None}]
    fake.add("powershell", "", 1)
    assert general._probe_gpu_adapters_generic() == []


LSPCI = ("00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 630 (rev 02)\n"
         "00:1f.3 Audio device: Intel Corporation Cannon Lake PCH cAVS (rev 10)\n"
         "01:00.0 3D controller: NVIDIA Corporation TU117M (rev a1)\n"
         "  02:00.0 Display controller: Advanced Micro Devices [AMD/ATI] Navi 21\n")


def test_linux_lspci_pipeline(monkeypatch, fake, general, which_log):
    on(monkeypatch, general, "Linux")
    fake.add("lspci", LSPCI)
    fake.link("grep", "egrep")
    r = general._probe_gpu_adapters_generic()
    assert r == [
        {"lspci": "00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 630 (rev 02)"},
        {"lspci": "01:00.0 3D controller: NVIDIA Corporation TU117M (rev a1)"},
        {"lspci": "  02:00.0 Display controller: Advanced Micro Devices [AMD/ATI] Navi 21"},
    ]
    assert which_log == ["lspci"]


def test_linux_lines_are_kept_as_printed(monkeypatch, general):
    on(monkeypatch, general, "Linux")
    monkeypatch.setattr(general, "_which", lambda n: "/usr/bin/" + n)
    seen = []
    monkeypatch.setattr(general, "_run_cmd",
                        lambda cmd, **kw: seen.append((cmd, kw)) or (0, "a\n\n c", ""))
    assert general._probe_gpu_adapters_generic() == [{"lspci": "a"}, {"lspci": ""},
                                                     {"lspci": " c"}]
    assert seen == [("lspci | egrep -i 'vga|3d|display'", {"shell": True})]


def test_linux_without_lspci(monkeypatch, fake, general):
    on(monkeypatch, general, "Linux")
    fake.link("grep", "egrep")
    assert general._probe_gpu_adapters_generic() == []


def test_macos_json(monkeypatch, fake, general):
    on(monkeypatch, general, "Darwin")
    fake.add("system_profiler", args={"SPDisplaysDataType -json": json.dumps(SP_JSON),
                                      "SPDisplaysDataType": SP_TEXT}, others=False)
    assert general._probe_gpu_adapters_generic() == [
        {"name": "Apple M1", "vram": None, "vendor": "sppci_vendor_Apple",
         "metal": "spdisplays_metal3"},
        {"name": "Radeon Pro 560X", "vram": "4 GB", "vendor": "sppci_vendor_amd",
         "metal": "spdisplays_metal2"},
    ]
    assert fake.calls() == [["system_profiler", "SPDisplaysDataType", "-json"]]


def test_macos_json_run_has_time_limit(monkeypatch, general):
    on(monkeypatch, general, "Darwin")
    monkeypatch.setattr(general, "_which", lambda n: n)
    seen = []
    monkeypatch.setattr(general, "_run_cmd", lambda argv, **kw: seen.append((argv, kw))
                        or (0, '{"SPDisplaysDataType": [{"sppci_model": 1}]}', ""))
    general._probe_gpu_adapters_generic()
    assert seen == [(["system_profiler", "SPDisplaysDataType", "-json"], {"timeout": 8})]


@pytest.mark.parametrize("json_out", [
    "{}", '{"SPDisplaysDataType": []}', "not json", "[1, 2]", '{"SPDisplaysDataType": null}',
])
def test_macos_text_fallback(monkeypatch, fake, general, json_out):
    on(monkeypatch, general, "Darwin")
    fake.add("system_profiler", args={"SPDisplaysDataType -json": json_out,
                                      "SPDisplaysDataType": SP_TEXT}, others=False)
    assert general._probe_gpu_adapters_generic() == [
        {"name": "Intel Iris Plus Graphics 640", "vram": "1536 MB"}]


def test_macos_bad_second_item_keeps_first(monkeypatch, fake, general):
    on(monkeypatch, general, "Darwin")
    fake.add("system_profiler", args={
        "SPDisplaysDataType -json": '{"SPDisplaysDataType": [{"sppci_model": "A"}, 7]}',
        "SPDisplaysDataType": SP_TEXT}, others=False)
    assert general._probe_gpu_adapters_generic() == [
        {"name": "A", "vram": None, "vendor": None, "metal": None}]
    assert len(fake.calls()) == 1


@pytest.mark.parametrize("text, expect", [
    ("Chipset Model: A\nChipset Model: B\n", [{"name": "B", "vram": None}]),
    ("Chipset Model: A\nVRAM 2 GB\n", [{"name": "A", "vram": "VRAM 2 GB"}]),
    ("Chipset Model:   \n", []),
    ("VRAM: 1 GB\n", []),
    ("Chipset Model: VRAM-less\n", [{"name": "VRAM-less", "vram": "VRAM-less"}]),
])
def test_macos_text_rules(monkeypatch, fake, general, text, expect):
    on(monkeypatch, general, "Darwin")
    fake.add("system_profiler", args={"SPDisplaysDataType -json": ("", 1),
                                      "SPDisplaysDataType": text}, others=False)
    assert general._probe_gpu_adapters_generic() == expect


def test_adapters_errors_propagate(monkeypatch, general):
    on(monkeypatch, general, "Linux")
    monkeypatch.setattr(general, "_which", lambda n: n)
    monkeypatch.setattr(general, "_run_cmd", lambda *a, **k: (0, "x"))
    with pytest.raises(ValueError):
        general._probe_gpu_adapters_generic()


# --- Metal --------------------------------------------------------------------

@pytest.mark.parametrize("name", ["Windows", "Linux"])
def test_metal_elsewhere(monkeypatch, fake, general, which_log, name):
    on(monkeypatch, general, name)
    fake.add("system_profiler", SP_TEXT)
    assert general._probe_metal_support() is None
    assert which_log == [] and fake.calls() == []


@pytest.mark.parametrize("out, code, expect", [
    (SP_TEXT, 0, True),
    ("metal:   SUPPORTED", 0, True),
    ("Metal:\n   Supported", 0, True),
    ("Metal: unsupported", 0, False),
    ("Metal: Unsupported\nMetal: Supported", 0, True),
    ("Metal Support: Metal 3", 0, None),
    ("Metal Family: Supported", 0, None),
    ("", 0, None),
    (SP_TEXT, 1, None),
])
def test_metal(monkeypatch, fake, general, out, code, expect):
    on(monkeypatch, general, "Darwin")
    fake.add("system_profiler", args={"SPDisplaysDataType": (out, code)}, others=False)
    assert general._probe_metal_support() is expect


def test_metal_without_system_profiler(monkeypatch, fake, general):
    on(monkeypatch, general, "Darwin")
    assert general._probe_metal_support() is None


# --- ROCm -----------------------------------------------------------------------

HIPCC = "HIP version: 5.7.31921-d1770ee1b\nAMD clang version 17.0.0\n"
ROCMINFO = """\
ROCk module is loaded
Runtime Version:         1.1
ROCm Version: 6.0.2
*******
Agent 1
*******
  Name:                    AMD Ryzen 9 5950X 16-Core Processor   
  Marketing Name:          AMD Ryzen 9 5950X 16-Core Processor
*******
Agent 2
*******
  Name:                    gfx1030                            
  Marketing Name:          AMD Radeon RX 6800 XT
  Vendor Name:             AMD
"""
ROCM_SMI = "========= ROCm System Management Interface =========\nDriver version: 6.2.4-1\n"


def test_rocm_full(fake, general):
    fake.add("hipcc", args={"--version": HIPCC}, others=False)
    fake.add("rocminfo", args={"": ROCMINFO}, others=False)
    fake.add("rocm-smi", args={"": ROCM_SMI}, others=False)
    r = general._probe_rocm()
    assert list(r) == ["available", "hip_version", "hipcc_raw", "rocm_version_guess",
                       "devices_guess", "driver_version_guess", "rocm_smi_raw"]
    assert r["available"] is True and r["hip_version"] == "5.7.31921"
    assert r["hipcc_raw"] == HIPCC and r["rocm_smi_raw"] == ROCM_SMI
    assert r["rocm_version_guess"] == "6.0.2"
    assert r["devices_guess"] == ["AMD", "AMD Radeon RX 6800 XT",
                                  "AMD Ryzen 9 5950X 16-Core Processor", "gfx1030"]
    assert r["driver_version_guess"] == "6.2.4-1"
    assert [c[0] for c in fake.calls()] == ["hipcc", "rocminfo", "rocm-smi"]


def test_rocm_nothing(fake, general):
    assert general._probe_rocm() == {"available": False}


@pytest.mark.parametrize("progs, expect", [
    ({"rocm-smi": ("DRIVER VERSION: 6.2.4-1", 0)},
     {"available": True, "driver_version_guess": "6.2.4-1",
      "rocm_smi_raw": "DRIVER VERSION: 6.2.4-1"}),
    ({"hipcc": ("hip version: 5.7", 0)}, {"available": True, "hipcc_raw": "hip version: 5.7"}),
    ({"hipcc": ("HIP version: 5.7", 2), "rocminfo": ("", 0)}, {"available": False}),
    ({"rocminfo": ("Name: zeta  \nOther Name: alpha\nName: zeta\nHostName: h\n", 0)},
     {"available": True, "devices_guess": ["alpha", "h", "zeta"]}),
    ({"rocminfo": ("Name:\n   Uuid: X\nname: low\nNAME: up\n", 0)},
     {"available": True, "devices_guess": ["Uuid: X"]}),
    ({"rocminfo": ("Name:   ", 0)}, {"available": True, "devices_guess": [""]}),
    ({"rocminfo": ("nothing", 0)}, {"available": True}),
])
def test_rocm_cases(fake, general, progs, expect):
    for prog, (out, code) in progs.items():
        fake.add(prog, out, code)
    r = general._probe_rocm()
    assert r == expect and list(r) == list(expect)


# --- OpenCL -------------------------------------------------------------------------

def test_opencl_absent(fake, general):
    assert general._probe_opencl() == {"available": False}
    assert fake.calls() == []


def test_opencl_real_pocl_listing(fake, general, real):
    # PoCL's single device is drawn with "`-- Device #".
    fake.add("clinfo", args={"-l": real("clinfo-l.txt"), "": real("clinfo.txt")}, others=False)
    r = general._probe_opencl()
    assert r == {"available": True, "platforms": [
        {"name": "Portable Computing Language", "devices": ["pthread-skylake-avx512-AMD EPYC"]}]}
    assert fake.calls() == [["clinfo", "-l"]]


@pytest.mark.skipif(not shutil.which("clinfo"), reason="clinfo not installed")
def test_opencl_host_clinfo(fake, general):
    fake.link("clinfo")
    listing = subprocess.run([shutil.which("clinfo"), "-l"], capture_output=True,
                             text=True).stdout
    r = general._probe_opencl()
    assert r["available"] is True and "raw" not in r
    names = [p["name"] for p in r["platforms"]]
    devices = [d for p in r["platforms"] for d in p["devices"]]
    assert names == [ln.split(":", 1)[1].strip() for ln in listing.splitlines()
                     if ln.startswith("Platform #")]
    assert devices and devices == [ln.split(":", 1)[1].strip() for ln in listing.splitlines()
                                   if "-- Device #" in ln]


def test_opencl_listing_rules(fake, general):
    listing = ("  `-- Device #9: before any platform\n"
               "Platform #0: Alpha\n"
               " +-- Device #0: One\n"
               " `-- Device #1: Two\n"
               " |-- Device #2: other prefix\n"
               "  Platform #7: indented\n"
               "Platform #1: Beta: Gamma\n"
               "Platform #2\n"
               "\t+-- Device #0 no colon\n")
    fake.add("clinfo", args={"-l": listing}, others=False)
    assert general._probe_opencl() == {"available": True, "platforms": [
        {"name": "Alpha", "devices": ["One", "Two"]},
        {"name": "Beta: Gamma", "devices": []},
        {"name": "Platform #2", "devices": ["+-- Device #0 no colon"]},
    ]}


def test_opencl_listing_without_platforms(fake, general):
    fake.add("clinfo", args={"-l": "\n", "": "raw text"}, others=False)
    assert general._probe_opencl() == {"available": True, "platforms": []}
    assert len(fake.calls()) == 1


@pytest.mark.parametrize("listing", [("", 0), ("Platform #0: A", 1)])
def test_opencl_raw_fallback(fake, general, real, listing):
    full = real("clinfo.txt")
    assert len(full) > 5000
    fake.add("clinfo", args={"-l": listing, "": full}, others=False)
    assert general._probe_opencl() == {"available": True, "raw": full[:5000]}
    fake.add("clinfo", args={"-l": listing, "": full[:300]}, others=False)
    assert general._probe_opencl() == {"available": True, "raw": full[:300]}


def test_opencl_both_fail(fake, general):
    fake.add("clinfo", "whatever", 1)
    assert general._probe_opencl() == {"available": False}


def test_new_objects_each_call(fake, general):
    fake.add("clinfo", args={"-l": "Platform #0: A\n +-- Device #0: D\n"}, others=False)
    a = general._probe_opencl()
    a["platforms"][0]["devices"].append("x")
    assert general._probe_opencl()["platforms"] == [{"name": "A", "devices": ["D"]}]
