import inspect
import sys
import typing

import pytest

SMI = """\
+-----------------------------------------------------------------------------------------+
| NVIDIA-SMI 550.54.15              Driver Version: 550.54.15      CUDA Version: 12.4     |
|-----------------------------------------+------------------------+----------------------+
"""
QUERY = "--query-gpu=name,driver_version,memory.total,compute_cap,uuid --format=csv,noheader,nounits"


def test_module_frame(gpuquery):
    names = [n for n in vars(gpuquery) if not n.startswith("__")]
    assert names == ["re", "Dict", "List", "Any", "_run_cmd", "_safe_int", "_which",
                     "_probe_nvidia_smi"]
    assert gpuquery.__doc__ is None
    f = gpuquery._probe_nvidia_smi
    assert f.__annotations__ == {"return": typing.Dict[str, typing.Any]}
    assert str(inspect.signature(f)) == "() -> Dict[str, Any]"
    assert f.__doc__
    with pytest.raises(TypeError):
        f(1)


@pytest.mark.parametrize("blocked", ["halvora.system.common", "typing"])
def test_import_fails_without_dependency(monkeypatch, fresh_import, blocked):
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(ImportError):
        fresh_import("halvora.system.gpu.gpuquery")
    assert "halvora.system.gpu.gpuquery" not in sys.modules


def test_missing_name_in_common(monkeypatch, fresh_import):
    import halvora.system.common as common
    monkeypatch.delattr(common, "_safe_int")
    with pytest.raises(ImportError, match="_safe_int"):
        fresh_import("halvora.system.gpu.gpuquery")
    monkeypatch.undo()
    fresh_import("halvora.system.gpu.gpuquery")


def test_absent_program_runs_nothing(fake, gpuquery):
    assert gpuquery._probe_nvidia_smi() == {"available": False}
    assert fake.calls() == []


def test_full_report(fake, gpuquery):
    fake.add("nvidia-smi", args={
        "": SMI,
        QUERY: "NVIDIA A100-SXM4-40GB, 550.54.15, 40960, 8.0, GPU-1111\n"
               "\n"
               "  Tesla T4 ,  550.54.15 , 15360 , 7.5 , GPU-2222 , extra\n"
               "short, 1, 2, 3\n",
    })
    r = gpuquery._probe_nvidia_smi()
    assert list(r) == ["available", "driver_version", "cuda_version_from_smi", "devices"]
    assert r["available"] is True
    assert r["driver_version"] == "550.54.15"
    assert r["cuda_version_from_smi"] == "12.4"
    assert r["devices"] == [
        {"name": "NVIDIA A100-SXM4-40GB", "driver_version": "550.54.15",
         "memory_total_mb": 40960, "compute_capability": "8.0", "uuid": "GPU-1111"},
        {"name": "Tesla T4", "driver_version": "550.54.15", "memory_total_mb": 15360,
         "compute_capability": "7.5", "uuid": "GPU-2222"},
    ]
    assert list(r["devices"][0]) == ["name", "driver_version", "memory_total_mb",
                                     "compute_capability", "uuid"]
    # Query succeeded: the list fallback never runs.
    assert [c[1:] for c in fake.calls()] == [[], QUERY.split()]


@pytest.mark.parametrize("plain, expect", [
    ("CUDA Version: 12.2\nDriver Version: 535.104.05\n",
     {"available": True, "driver_version": "535.104.05", "cuda_version_from_smi": "12.2"}),
    ("Driver Version: N/A\n", {"available": True}),
    ("no versions here\n", {"available": True}),
])
def test_plain_output_patterns(fake, gpuquery, plain, expect):
    fake.add("nvidia-smi", args={"": plain}, others=False)
    r = gpuquery._probe_nvidia_smi()
    assert r == expect and list(r) == list(expect)


def test_failed_plain_run_keeps_devices(fake, gpuquery):
    fake.add("nvidia-smi", args={"": ("Driver Version: 1.0", 9), QUERY: "A, 1, 2, 3.0, U\n"})
    r = gpuquery._probe_nvidia_smi()
    assert r == {"available": False, "devices": [
        {"name": "A", "driver_version": "1", "memory_total_mb": 2,
         "compute_capability": "3.0", "uuid": "U"}]}


def test_comma_in_name_shifts_fields(fake, gpuquery):
    # A documented limit: the CSV line is split at every comma.
    fake.add("nvidia-smi", args={"": SMI, QUERY: "Card, Rev 2, 550.1, 8192, 8.6, GPU-9\n"})
    dev = gpuquery._probe_nvidia_smi()["devices"][0]
    assert dev == {"name": "Card", "driver_version": "Rev 2", "memory_total_mb": None,
                   "compute_capability": "8192", "uuid": "8.6"}


def test_query_without_devices_skips_fallback(fake, gpuquery):
    fake.add("nvidia-smi", args={"": SMI, QUERY: "too, few\n", "-L": "GPU 0: X (UUID: Y)"})
    r = gpuquery._probe_nvidia_smi()
    assert "devices" not in r
    assert ["nvidia-smi", "-L"] not in fake.calls()


def test_list_fallback(fake, gpuquery):
    fake.add("nvidia-smi", args={
        "": SMI,
        QUERY: ("", 6),
        "-L": "GPU 0: Example Card (UUID: GPU-ab12)\n"
              " GPU 1: Indented (UUID: GPU-no)\n"
              "GPU 2: Tesla V100-SXM2-16GB (UUID: GPU-cd34) trailing text\n"
              "garbage\n",
    })
    r = gpuquery._probe_nvidia_smi()
    assert r["devices"] == [{"name": "Example Card", "uuid": "GPU-ab12"},
                            {"name": "Tesla V100-SXM2-16GB", "uuid": "GPU-cd34"}]


def test_every_run_fails(fake, gpuquery):
    fake.add("nvidia-smi", code=3)
    assert gpuquery._probe_nvidia_smi() == {"available": False}
    assert len(fake.calls()) == 3


def test_seams_are_read_at_call_time(monkeypatch, gpuquery):
    calls = []

    def run(argv, *a, **k):
        calls.append(argv)
        return (0, "Driver Version: 9.9", "") if argv == ["nvidia-smi"] else (1, "", "")

    monkeypatch.setattr(gpuquery, "_which", lambda name: "/x/" + name)
    monkeypatch.setattr(gpuquery, "_run_cmd", run)
    assert gpuquery._probe_nvidia_smi() == {"available": True, "driver_version": "9.9"}
    assert calls == [["nvidia-smi"], ["nvidia-smi", *QUERY.split()], ["nvidia-smi", "-L"]]

    monkeypatch.setattr(gpuquery, "_run_cmd", lambda argv: (0, "x"))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        gpuquery._probe_nvidia_smi()


def test_results_are_new_objects(fake, gpuquery):
    fake.add("nvidia-smi", args={"": SMI, QUERY: "A, 1, 2, 3, U\n"})
    a = gpuquery._probe_nvidia_smi()
    a["devices"].clear()
    assert gpuquery._probe_nvidia_smi()["devices"]
