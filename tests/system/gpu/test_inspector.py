import inspect
import json
import os
import sys
import typing

import pytest


@pytest.fixture
def gi():
    import halvora.system.gpu.inspector as mod
    return mod


PROBES = {
    "_probe_nvidia_smi": lambda: {
        "available": True, "driver_version": "550.54.15", "cuda_version_from_smi": "12.4",
        "devices": [{"name": "Tesla T4", "driver_version": "550.54.15",
                     "memory_total_mb": 15360, "compute_capability": "7.5", "uuid": "GPU-1"}]},
    "_probe_nvcc": lambda: {"available": True, "nvcc_path": "/home/me/cuda/bin/nvcc",
                            "cuda_toolkit_version": "12.4", "cuda_toolkit_build": "12.4.131"},
    "_probe_cudnn": lambda: {
        "available": True,
        "libraries": [{"library": "libcudnn.so.9", "path": "/z/libcudnn.so.9",
                       "version_guess": "9"},
                      {"library": "libcudnn.so", "path": None, "version_guess": None},
                      {"library": "libcudnn_ops.so.9", "path": "/a/libcudnn_ops.so.9",
                       "version_guess": "9"}],
        "env_hints": {"LD_LIBRARY_PATH": "/changes/per/shell"}},
    "_probe_gpu_adapters_generic": lambda: [{"lspci": "01:00.0 3D controller: NVIDIA TU104GL"}],
    "_probe_rocm": lambda: {"available": True, "hip_version": "5.7", "hipcc_raw": "raw",
                            "rocm_version_guess": "6.0", "devices_guess": ["gfx1030"],
                            "driver_version_guess": "6.2.4", "rocm_smi_raw": "Temp 41C"},
    "_probe_opencl": lambda: {"available": True, "platforms": [{"name": "P", "devices": ["D"]}]},
    "_probe_metal_support": lambda: None,
}

RECORD = {
    "nvidia": PROBES["_probe_nvidia_smi"](),
    "cuda_toolkit": {"available": True, "cuda_toolkit_version": "12.4",
                     "cuda_toolkit_build": "12.4.131"},
    "cudnn": {"available": True, "libraries": [
        {"library": "libcudnn.so", "path": None, "version_guess": None},
        {"library": "libcudnn_ops.so.9", "path": "/a/libcudnn_ops.so.9", "version_guess": "9"},
        {"library": "libcudnn.so.9", "path": "/z/libcudnn.so.9", "version_guess": "9"}]},
    "adapters": [{"lspci": "01:00.0 3D controller: NVIDIA TU104GL"}],
    "rocm": {"available": True, "hip_version": "5.7", "rocm_version_guess": "6.0",
             "devices_guess": ["gfx1030"], "driver_version_guess": "6.2.4"},
    "opencl": {"available": True, "platforms": [{"name": "P", "devices": ["D"]}]},
    "metal": None,
}


@pytest.fixture
def patched(monkeypatch, gi):
    for name, fn in PROBES.items():
        monkeypatch.setattr(gi, name, fn)
    return gi


def test_class_shape(gi):
    assert type(gi.GPUInfo) is type and gi.GPUInfo.__module__ == "halvora.system.gpu.inspector"
    assert str(inspect.signature(gi.GPUInfo)) == "() -> None"
    assert gi.GPUInfo.get_data.__annotations__ == {"return": typing.Dict[str, typing.Any]}
    assert gi.GPUInfo.__doc__
    with pytest.raises(TypeError):
        gi.GPUInfo(True)


def test_record_keeps_only_stable_facts(patched):
    info = patched.GPUInfo()
    data = info.get_data()
    assert data == RECORD and list(data) == list(RECORD)
    assert list(data["rocm"]) == list(RECORD["rocm"])
    assert repr(data) == repr(RECORD)
    assert json.loads(str(info)) == json.loads(json.dumps(RECORD))


def test_get_data_is_a_deep_copy(patched):
    info = patched.GPUInfo()
    a = info.get_data()
    a["nvidia"]["devices"][0]["name"] = "changed"
    assert info.get_data() == RECORD and info.get_data() is not info.get_data()


def test_probes_run_at_construction_only(monkeypatch, patched):
    runs = []
    monkeypatch.setattr(patched, "_probe_opencl", lambda: runs.append(1) or {"available": False})
    info = patched.GPUInfo()
    info.get_data()
    info.get_data()
    assert runs == [1]
    assert info.get_data()["opencl"] == {"available": False}


def test_cudnn_order_and_hints_do_not_matter(monkeypatch, patched):
    base = patched.GPUInfo().get_data()
    libs = PROBES["_probe_cudnn"]()["libraries"]
    monkeypatch.setattr(patched, "_probe_cudnn", lambda: {
        "available": True, "libraries": libs[::-1], "env_hints": None})
    assert patched.GPUInfo().get_data() == base
    monkeypatch.setattr(patched, "_probe_cudnn", lambda: {
        "available": True, "libraries": None, "env_hints": {"CUDA_HOME": "/x"}})
    assert patched.GPUInfo().get_data()["cudnn"] == {"available": False, "libraries": []}


def test_probe_errors_propagate(monkeypatch, patched):
    def boom():
        raise RuntimeError("probe failed")

    monkeypatch.setattr(patched, "_probe_rocm", boom)
    with pytest.raises(RuntimeError, match="probe failed"):
        patched.GPUInfo()


def test_import_fails_without_a_probe_module(monkeypatch, fresh_import):
    monkeypatch.setitem(sys.modules, "halvora.system.gpu.general", None)
    with pytest.raises(ImportError):
        fresh_import("halvora.system.gpu.inspector")
    assert "halvora.system.gpu.inspector" not in sys.modules


def test_real_programs_through_fakes(fake, monkeypatch, real):
    """Every probe runs for real against fake programs of a Linux host with an
    NVIDIA card, the CUDA toolkit, ROCm tools and PoCL."""
    import halvora.system.gpu.deeplibprobe as dlp
    import halvora.system.gpu.general as general
    import site
    monkeypatch.setattr(dlp, "find_library", lambda name: None)
    monkeypatch.setattr(site, "getsitepackages", lambda: [])
    monkeypatch.setattr(site, "getusersitepackages", lambda: "")
    monkeypatch.setattr(general.platform, "system", lambda: "Linux")
    monkeypatch.setattr(dlp.platform, "system", lambda: "Linux")
    fake.add("nvidia-smi", args={
        "": "| NVIDIA-SMI 550.54.15   Driver Version: 550.54.15   CUDA Version: 12.4 |\n"
            "| 0  Tesla T4   Off | 00000000:00:1E.0 Off |  0 |\n| N/A   41C  P8  9W / 70W |\n",
        "--query-gpu=name,driver_version,memory.total,compute_cap,uuid "
        "--format=csv,noheader,nounits": "Tesla T4, 550.54.15, 15360, 7.5, GPU-1\n"})
    fake.add("nvcc", args={"--version": real("nvcc--version.txt")})
    fake.add("clinfo", args={"-l": real("clinfo-l.txt")})
    fake.add("rocm-smi", "GPU[0] Temperature (Sensor edge) (C): 41.0\nDriver version: 6.2.4\n")
    fake.add("lspci", "00:1e.0 3D controller: NVIDIA Corporation TU104GL [Tesla T4] (rev a1)\n")
    fake.add("ldconfig", args={"-p": "\t" + real("ldconfig-p-grep-cudnn.txt").strip()})
    fake.link("grep", "egrep")
    from halvora.system.gpu.inspector import GPUInfo
    data = GPUInfo().get_data()
    assert data["nvidia"]["driver_version"] == "550.54.15"
    assert data["cuda_toolkit"] == {"available": True, "cuda_toolkit_version": "13.0",
                                    "cuda_toolkit_build": "13.0.88"}
    assert len(data["cudnn"]["libraries"]) == 16
    assert data["rocm"] == {"available": True, "driver_version_guess": "6.2.4"}
    assert data["opencl"]["platforms"][0]["name"] == "Portable Computing Language"
    assert data["adapters"] == [
        {"lspci": "00:1e.0 3D controller: NVIDIA Corporation TU104GL [Tesla T4] (rev a1)"}]
    assert "41" not in repr(data)
    assert repr(GPUInfo().get_data()) == repr(data)


RENDER = "from halvora.system.gpu.inspector import GPUInfo; print(repr(GPUInfo().get_data()))"
PROBED = ("from halvora.system.gpu.deeplibprobe import _probe_cudnn; "
          "print(repr(_probe_cudnn()['libraries']))")


def test_same_rendering_across_processes(tmp_path, run_child):
    """Two interpreter processes (different string hashing, so a different
    order of the package-folder search) render the same record."""
    dirs = []
    for i in range(6):
        lib = tmp_path / f"pkgs{i}" / "nvidia" / "cudnn" / "lib"
        lib.mkdir(parents=True)
        (lib / f"libcudnn_{i}.so.9").write_bytes(b"")
        dirs.append(str(tmp_path / f"pkgs{i}"))
    outs, raw = set(), set()
    for seed in ("1", "2", "3", "4"):
        env = {"PYTHONPATH": os.pathsep.join(dirs), "PYTHONHASHSEED": seed}
        outs.add(run_child(RENDER, env=env).stdout)
        raw.add(run_child(PROBED, env=env).stdout)
    assert len(raw) > 1  # the probe's own order does change
    assert len(outs) == 1
    out = outs.pop()
    assert all(f"libcudnn_{i}.so.9" in out for i in range(6))


def test_host_rendering_is_stable(gi):
    assert repr(gi.GPUInfo().get_data()) == repr(gi.GPUInfo().get_data())


@pytest.mark.parametrize("system", ["Windows", "Darwin"])
def test_other_platforms_through_fakes(fake, monkeypatch, system):
    import halvora.system.gpu.deeplibprobe as dlp
    import halvora.system.gpu.general as general
    monkeypatch.setattr(dlp, "find_library", lambda name: None)
    monkeypatch.setattr(general.platform, "system", lambda: system)
    monkeypatch.setattr(dlp.platform, "system", lambda: system)
    fake.add("nvidia-smi", "Driver Version: 551.23   CUDA Version: 12.4\n",
             args={"-L": "GPU 0: NVIDIA GeForce RTX 4070 (UUID: GPU-77)\n"})
    fake.add("powershell", "Name          : NVIDIA GeForce RTX 4070\r\n"
                           "DriverVersion : 31.0.15.5123\r\nAdapterRAM    : 4293918720\r\n"
                           "PNPDeviceID   : PCI\\VEN_10DE&DEV_2786\r\n")
    fake.add("where", "/c/cuda/bin/cudnn64_9.dll\r\n")
    fake.add("system_profiler", "Chipset Model: Apple M2\nMetal Support: Metal 3\n"
                                "Metal: Supported\n",
             args={"SPDisplaysDataType -json": '{"SPDisplaysDataType": [{"sppci_model": '
                                               '"Apple M2", "spdisplays_metal": "spdisplays_metal3"}]}'})
    fake.add("mdfind", "/opt/cudnn/libcudnn.so.8.9.7\n")
    from halvora.system.gpu.inspector import GPUInfo
    data = GPUInfo().get_data()
    # The CSV query line of this fake has too few fields, so the device list
    # stays empty and the fallback is not run.
    assert data["nvidia"] == {"available": True, "driver_version": "551.23",
                              "cuda_version_from_smi": "12.4"}
    if system == "Windows":
        assert data["adapters"][0]["name"] == "NVIDIA GeForce RTX 4070"
        assert data["cudnn"]["libraries"] == [
            {"library": "cudnn64_9.dll", "path": "/c/cuda/bin/cudnn64_9.dll",
             "version_guess": None}]
        assert data["metal"] is None
    else:
        assert data["adapters"] == [{"name": "Apple M2", "vram": None, "vendor": None,
                                     "metal": "spdisplays_metal3"}]
        assert data["cudnn"]["libraries"][0]["version_guess"] == "8.9.7"
        assert data["metal"] is True
    assert repr(GPUInfo().get_data()) == repr(data)
