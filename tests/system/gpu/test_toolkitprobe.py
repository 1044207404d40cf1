import inspect
import shutil
import subprocess
import sys
import typing

import pytest


def test_module_frame(toolkitprobe):
    names = [n for n in vars(toolkitprobe) if not n.startswith("__")]
    assert names == ["re", "Dict", "Any", "_run_cmd", "_which", "_probe_nvcc"]
    assert toolkitprobe.__doc__ is None
    f = toolkitprobe._probe_nvcc
    assert f.__annotations__ == {"return": typing.Dict[str, typing.Any]}
    assert str(inspect.signature(f)) == "() -> Dict[str, Any]" and f.__doc__


def test_import_fails_without_common(monkeypatch, fresh_import):
    monkeypatch.setitem(sys.modules, "halvora.system.common", None)
    with pytest.raises(ImportError):
        fresh_import("halvora.system.gpu.toolkitprobe")
    assert "halvora.system.gpu.toolkitprobe" not in sys.modules


def test_absent_nvcc(fake, toolkitprobe):
    assert toolkitprobe._probe_nvcc() == {"available": False}
    assert fake.calls() == []


def test_real_nvcc_output(fake, toolkitprobe, real):
    path = fake.add("nvcc", args={"--version": real("nvcc--version.txt")}, others=False)
    r = toolkitprobe._probe_nvcc()
    assert r == {"available": True, "nvcc_path": path, "cuda_toolkit_version": "13.0",
                 "cuda_toolkit_build": "13.0.88"}
    assert list(r) == ["available", "nvcc_path", "cuda_toolkit_version", "cuda_toolkit_build"]
    assert fake.calls() == [["nvcc", "--version"]]


@pytest.mark.parametrize("out, code, expect", [
    ("Cuda compilation tools, release 12.4, V12.4.131", 1, {}),
    ("", 0, {}),
    ("Cuda compilation tools, release 12.4, V12.4.131",
     0, {"cuda_toolkit_version": "12.4", "cuda_toolkit_build": "12.4.131"}),
    ("RELEASE 11.8", 0, {"cuda_toolkit_version": "11.8"}),
    ("release 12.4.1", 0, {"cuda_toolkit_version": "12.4"}),
    ("release12.4", 0, {}),
    ("release\n12.4", 0, {"cuda_toolkit_version": "12.4"}),
    ("release 1.2 release 3.4 V1.2.3 V4.5.6", 0,
     {"cuda_toolkit_version": "1.2", "cuda_toolkit_build": "1.2.3"}),
    ("v12.4.131", 0, {}),
    ("V12.4", 0, {}),
    ("xV12.4.131", 0, {}),
    ("V12.4.131a", 0, {}),
    ("V12.4.131.7", 0, {"cuda_toolkit_build": "12.4.131"}),
])
def test_version_patterns(fake, toolkitprobe, out, code, expect):
    path = fake.add("nvcc", out, code)
    r = toolkitprobe._probe_nvcc()
    assert r == {"available": code == 0, "nvcc_path": path, **expect}


def test_seams_and_errors(monkeypatch, toolkitprobe):
    seen = []
    monkeypatch.setattr(toolkitprobe, "_which", lambda name: "")
    monkeypatch.setattr(toolkitprobe, "_run_cmd", lambda *a, **k: seen.append(a))
    assert toolkitprobe._probe_nvcc() == {"available": False} and seen == []

    monkeypatch.setattr(toolkitprobe, "_which", lambda name: "/opt/cuda/bin/" + name)
    monkeypatch.setattr(toolkitprobe, "_run_cmd", lambda argv: (0, argv[0] + " release 1.0", ""))
    assert toolkitprobe._probe_nvcc() == {"available": True, "nvcc_path": "/opt/cuda/bin/nvcc",
                                          "cuda_toolkit_version": "1.0"}
    monkeypatch.setattr(toolkitprobe, "_run_cmd", lambda argv: (0, "a", "b", "c"))
    with pytest.raises(ValueError, match="too many values"):
        toolkitprobe._probe_nvcc()
    monkeypatch.setattr(toolkitprobe, "_run_cmd", lambda argv: (0, b"release 1.0", ""))
    with pytest.raises(TypeError):
        toolkitprobe._probe_nvcc()


def test_new_dict_each_call(fake, toolkitprobe):
    fake.add("nvcc", "release 1.2")
    a = toolkitprobe._probe_nvcc()
    a["available"] = "changed"
    assert toolkitprobe._probe_nvcc()["available"] is True


@pytest.mark.skipif(not shutil.which("nvcc"), reason="no CUDA toolkit on this host")
def test_host_nvcc(toolkitprobe):
    out = subprocess.run([shutil.which("nvcc"), "--version"], capture_output=True,
                         text=True).stdout
    r = toolkitprobe._probe_nvcc()
    assert r["available"] is True and r["nvcc_path"] == shutil.which("nvcc")
    assert r["cuda_toolkit_version"] in out and r["cuda_toolkit_build"] in out
