"""Accelerator probes: wall time of each probe against the same programs run
and parsed directly from Python, side by side in one run.

Section 1 runs real child processes: the host's own nvcc, clinfo and ldconfig
where installed, and small shell-script stand-ins for nvidia-smi, the ROCm
tools and lspci (this machine has no GPU). The Python side calls
subprocess.run with the same argument lists and parses the output the same
way, so the ratio shows what the extension adds on top of starting programs.

Section 2 takes the processes away (a canned command result for both sides) and
measures the extension's own work: unpacking, pattern searches, splitting,
building the result.

Run: PYTHONPATH=src python3 bench/bench_gpu.py
"""

import glob
import os
import platform
import re
import shutil
import site
import statistics
import subprocess
import sys
import tempfile
import time
from ctypes.util import find_library
from pathlib import Path

import halvora.system.gpu.deeplibprobe as deeplibprobe
import halvora.system.gpu.general as general
import halvora.system.gpu.gpuquery as gpuquery
import halvora.system.gpu.toolkitprobe as toolkitprobe
from halvora.system.gpu.inspector import GPUInfo

FIXTURES = Path(__file__).resolve().parents[1] / "tests" / "system" / "gpu" / "fixtures" / "real"

SMI = "| NVIDIA-SMI 550.54.15   Driver Version: 550.54.15   CUDA Version: 12.4 |\n" * 20
QUERY_OUT = "Tesla T4, 550.54.15, 15360, 7.5, GPU-1\nNVIDIA A100, 550.54.15, 40960, 8.0, GPU-2\n"
QUERY = ["--query-gpu=name,driver_version,memory.total,compute_cap,uuid",
         "--format=csv,noheader,nounits"]
ROCMINFO = "ROCm Version: 6.0.2\n" + "".join(
    f"  Name:   gfx10{i}\n  Marketing Name:  AMD Radeon {i}\n" for i in range(8))
LSPCI = ("00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 630\n"
         "01:00.0 3D controller: NVIDIA Corporation TU117M\n")


# --- the same probes written directly in Python ---------------------------------

def run(argv, shell=False):
    try:
        p = subprocess.run(argv, shell=shell, capture_output=True, text=True, timeout=30,
                           stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout, p.stderr
    except (OSError, subprocess.SubprocessError) as e:
        return 127, "", str(e)


def py_nvidia(run=run, which=shutil.which):
    info = {"available": False}
    if not which("nvidia-smi"):
        return info
    rc, out, _ = run(["nvidia-smi"])
    if rc == 0 and out:
        info["available"] = True
        m = re.search(r"Driver Version:\s*([\d.]+)", out)
        if m:
            info["driver_version"] = m.group(1)
        m = re.search(r"CUDA Version:\s*([\d.]+)", out)
        if m:
            info["cuda_version_from_smi"] = m.group(1)
    rc, out, _ = run(["nvidia-smi", *QUERY])
    devices = []
    if rc == 0 and out:
        for line in out.splitlines():
            parts = [p.strip() for p in line.split(",")]
            if len(parts) < 5:
                continue
            name, drv, mem, cc, uuid = parts[:5]
            try:
                mem = int(mem)
            except ValueError:
                mem = None
            devices.append({"name": name, "driver_version": drv, "memory_total_mb": mem,
                            "compute_capability": cc, "uuid": uuid})
    else:
        rc, out, _ = run(["nvidia-smi", "-L"])
        if rc == 0 and out:
            for line in out.splitlines():
                m = re.match(r"GPU\s+\d+:\s+(.+?)\s+\(UUID:\s*([^)]+)\)", line)
                if m:
                    devices.append({"name": m.group(1), "uuid": m.group(2)})
    if devices:
        info["devices"] = devices
    return info


def py_nvcc(run=run, which=shutil.which):
    info = {"available": False}
    nvcc = which("nvcc")
    if not nvcc:
        return info
    rc, out, _ = run([nvcc, "--version"])
    info["available"] = rc == 0
    info["nvcc_path"] = nvcc
    if rc == 0 and out:
        m = re.search(r"release\s+(\d+\.\d+)", out, re.I)
        if m:
            info["cuda_toolkit_version"] = m.group(1)
        m = re.search(r"\bV(\d+\.\d+\.\d+)\b", out)
        if m:
            info["cuda_toolkit_build"] = m.group(1)
    return info


def py_rocm(run=run, which=None):
    info = {"available": False}
    hit = False
    rc, out, _ = run(["hipcc", "--version"])
    if rc == 0 and out:
        hit = True
        m = re.search(r"HIP version:\s*([\d.]+)", out)
        if m:
            info["hip_version"] = m.group(1)
        info["hipcc_raw"] = out
    rc, out, _ = run(["rocminfo"])
    if rc == 0 and out:
        hit = True
        m = re.search(r"ROCm\s*Version\s*:\s*([\d.]+)", out, re.I)
        if m:
            info["rocm_version_guess"] = m.group(1)
        names = re.findall(r"Name\s*:\s*(.+)", out)
        if names:
            info["devices_guess"] = sorted({n.strip() for n in names})
    rc, out, _ = run(["rocm-smi"])
    if rc == 0 and out:
        hit = True
        m = re.search(r"Driver version:\s*([\d.\-]+)", out, re.I)
        if m:
            info["driver_version_guess"] = m.group(1)
        info["rocm_smi_raw"] = out
    info["available"] = hit
    return info


def py_opencl(run=run, which=shutil.which):
    info = {"available": False}
    if not which("clinfo"):
        return info
    rc, out, _ = run(["clinfo", "-l"])
    if rc == 0 and out:
        info["available"] = True
        platforms, current = [], None
        for line in out.splitlines():
            if line.startswith("Platform #"):
                if current:
                    platforms.append(current)
                current = {"name": line.split(":", 1)[-1].strip(), "devices": []}
            elif line.strip().startswith(("+-- Device #", "`-- Device #")):
                if current is not None:
                    current["devices"].append(line.split(":", 1)[-1].strip())
        if current:
            platforms.append(current)
        info["platforms"] = platforms
        return info
    rc, out, _ = run(["clinfo"])
    if rc == 0 and out:
        info["available"] = True
        info["raw"] = out[:5000]
    return info


def py_adapters(run=run, which=shutil.which):
    adapters = []
    if platform.system() == "Linux" and which("lspci"):
        rc, out, _ = run("lspci | egrep -i 'vga|3d|display'", shell=True)
        if rc == 0 and out:
            adapters = [{"lspci": line} for line in out.splitlines()]
    return adapters


def py_version(path):
    m = re.search(r"\.so\.(\d+(?:\.\d+)*)$", os.path.basename(path))
    return m.group(1) if m else None


def py_dirs():
    dirs = []
    for p in os.environ.get("LD_LIBRARY_PATH", "").split(":"):
        p = p.strip()
        if p and os.path.isdir(p):
            dirs.append(p)
    for var in ("CUDA_PATH", "CUDA_HOME", "CUDA_ROOT", "CUDNN_PATH", "CUDNN_ROOT"):
        v = os.environ.get(var)
        if not v:
            continue
        for sub in ("", "lib64", "lib", "bin"):
            c = v if not sub else os.path.join(v, sub)
            if os.path.isdir(c):
                dirs.append(c)
    try:
        sp = set(site.getsitepackages())
        u = site.getusersitepackages()
        if u:
            sp.add(u)
        sp.update(p for p in sys.path if isinstance(p, str) and os.path.isdir(p))
        for b in sp:
            c = os.path.join(b, "nvidia", "cudnn", "lib")
            if os.path.isdir(c):
                dirs.append(c)
    except Exception:
        pass
    return list(dict.fromkeys(dirs))


def py_resolve(soname, dirs):
    if not soname or not dirs:
        return None
    for d in dirs:
        p = os.path.join(d, soname)
        if os.path.exists(p):
            return os.path.realpath(p)
    m = re.match(r"^(libcudnn\S*?\.so\.\d+)", soname)
    base = m.group(1) if m else soname
    for d in dirs:
        hits = glob.glob(os.path.join(d, base + ".*"))
        if hits:
            return os.path.realpath(hits[0])
    return None


def py_cudnn(run=run, which=shutil.which, find=find_library):
    found, env = [], {}
    linux = platform.system() == "Linux"
    cands = py_dirs()
    for name in ("cudnn", "cudnn_adv_infer", "cudnn_adv_train", "cudnn_cnn_infer",
                 "cudnn_cnn_train", "cudnn_ops_infer", "cudnn_ops_train"):
        try:
            lib = find(name)
        except Exception:
            lib = None
        if not lib:
            continue
        res = lib if os.path.isabs(lib) else py_resolve(lib, cands)
        if res is None and linux and which("ldconfig"):
            rc, out, _ = run(["ldconfig", "-p"])
            kept = [ln for ln in out.splitlines() if lib in ln] if rc == 0 and out else []
            m = re.search(r"=>\s+(\S+)", "\n".join(kept)) if kept else None
            if m:
                res = m.group(1)
        found.append({"library": lib, "path": res, "version_guess": py_version(res or lib)})
    if linux:
        if which("ldconfig"):
            rc, out, _ = run("ldconfig -p | grep -Ei 'cudnn'", shell=True)
            if rc == 0 and out:
                for line in out.splitlines():
                    m = re.search(r"(libcudnn\S+)\s+.*=>\s+(\S+)", line)
                    if m:
                        found.append({"library": m.group(1), "path": m.group(2),
                                      "version_guess": py_version(m.group(2))})
        for d in py_dirs():
            for hit in glob.glob(os.path.join(d, "libcudnn*.so*")):
                found.append({"library": os.path.basename(hit), "path": hit,
                              "version_guess": py_version(hit)})
        for var in ("CUDA_PATH", "CUDA_HOME", "CUDA_ROOT", "CUDNN_ROOT", "CUDNN_PATH",
                    "LD_LIBRARY_PATH"):
            if os.environ.get(var):
                env[var] = os.environ[var]
    uniq, seen = [], set()
    for e in found:
        key = e["path"] or e["library"]
        if key and key not in seen:
            seen.add(key)
            uniq.append(e)
    return {"available": bool(uniq or env), "libraries": uniq or None, "env_hints": env or None}


# --- timing ------------------------------------------------------------------------

def median_time(fn, n):
    fn()  # warm up
    ts = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        ts.append(time.perf_counter() - t)
    return statistics.median(ts)


def pair(label, ours, theirs, n, stat=statistics.median, third=None):
    """Alternates the sides so drift hits all alike."""
    sides = [ours, theirs] + ([third] if third else [])
    times = [[] for _ in sides]
    results = [f() for f in sides]
    for _ in range(n):
        for i, f in enumerate(sides):
            t = time.perf_counter()
            results[i] = f()
            times[i].append(time.perf_counter() - t)
    ms = [stat(t) for t in times]
    same = "yes" if all(r == results[0] for r in results) else "NO"
    unit, scale = ("ms", 1e3) if ms[1] > 1e-3 else ("us", 1e6)
    cols = "".join(f"{m * scale:>10.2f}" for m in ms)
    ratios = "".join(f"{ms[0] / m:>8.2f}" for m in ms[1:])
    print(f"{label:<38}{cols} {unit}{ratios}   {same}")


def write_fake(folder, name, text):
    data = folder / f"{name}.txt"
    data.write_text(text)
    script = folder / name
    script.write_text(f"#!/bin/sh\nexec /bin/cat {data}\n")
    script.chmod(0o755)


def main():
    tmp = Path(tempfile.mkdtemp(prefix="bench_gpu_"))
    bindir = tmp / "bin"
    bindir.mkdir()
    write_fake(bindir, "nvidia-smi", SMI)  # every argument list gets the same text
    (bindir / "nvidia-smi").write_text(
        "#!/bin/sh\ncase \"$1\" in\n  --query-gpu*) exec /bin/cat %s ;;\n  *) exec /bin/cat %s ;;\n"
        "esac\n" % (bindir / "query.txt", bindir / "nvidia-smi.txt"))
    (bindir / "query.txt").write_text(QUERY_OUT)
    write_fake(bindir, "hipcc", "HIP version: 5.7.31921-d1770ee1b\n")
    write_fake(bindir, "rocminfo", ROCMINFO)
    write_fake(bindir, "rocm-smi", "Driver version: 6.2.4\n")
    write_fake(bindir, "lspci", LSPCI)
    os.environ["PATH"] = f"{bindir}{os.pathsep}{os.environ.get('PATH', os.defpath)}"

    n = int(os.environ.get("BENCH_N", "30"))
    print(f"Section 1: probe wall time with child processes (median of {n}, alternated)")
    print("  columns: halvora probe | same probe in Python through _run_cmd | same probe in "
          "Python through subprocess.run; ratios halvora/each")
    print(f"{'probe':<38}{'halvora':>10}{'py+_run':>10}{'py+subp':>10}    {'r(run)':>8}{'r(subp)':>8}")
    from halvora.system.common import _run_cmd, _which

    def via(ref, **kw):
        return lambda: ref(run=_run_cmd, which=_which, **kw)

    prog = shutil.which("nvcc") or str(bindir / "hipcc")
    pair("_run_cmd alone vs subprocess.run", lambda: _run_cmd([prog, "--version"])[:2],
         lambda: run([prog, "--version"])[:2], n)
    pair("_probe_nvidia_smi (2 runs)", gpuquery._probe_nvidia_smi, via(py_nvidia), n,
         third=py_nvidia)
    pair("_probe_nvcc" + (" (host nvcc)" if shutil.which("nvcc") else " (absent)"),
         toolkitprobe._probe_nvcc, via(py_nvcc), n, third=py_nvcc)
    pair("_probe_rocm (3 runs)", general._probe_rocm, via(py_rocm), n, third=py_rocm)
    pair("_probe_opencl" + (" (host clinfo)" if shutil.which("clinfo") else " (absent)"),
         general._probe_opencl, via(py_opencl), n, third=py_opencl)
    pair("_probe_gpu_adapters_generic (lspci sh)", general._probe_gpu_adapters_generic,
         via(py_adapters), n, third=py_adapters)
    pair("_probe_cudnn (find_library, ldconfig)", deeplibprobe._probe_cudnn, via(py_cudnn),
         max(5, n // 3), third=py_cudnn)
    t = median_time(GPUInfo, max(5, n // 3))
    print(f"{'GPUInfo() (all seven probes)':<38}{t * 1e3:>10.2f} ms")

    print()
    print("Section 2: the extension's own work, canned command output (no processes; best of 20000)")
    print(f"{'probe':<38}{'halvora':>10}{'python':>10}    {'ratio':>8}")
    outputs = {
        ("nvidia-smi",): SMI, ("nvidia-smi", *QUERY): QUERY_OUT,
        ("/usr/local/bin/nvcc", "--version"): (FIXTURES / "nvcc--version.txt").read_text(),
        ("hipcc", "--version"): "HIP version: 5.7.31921-d1770ee1b\n",
        ("rocminfo",): ROCMINFO, ("rocm-smi",): "Driver version: 6.2.4\n",
        ("clinfo", "-l"): (FIXTURES / "clinfo-l.txt").read_text() * 4,
    }

    def canned(cmd, *a, **k):
        out = outputs.get(tuple(cmd) if not isinstance(cmd, str) else (cmd,))
        return (0, out, "") if out else (1, "", "")

    which = lambda name: "/usr/local/bin/" + name  # noqa: E731
    m = 20000
    for mod, fn, ref in [(gpuquery, "_probe_nvidia_smi", py_nvidia),
                         (toolkitprobe, "_probe_nvcc", py_nvcc),
                         (general, "_probe_rocm", py_rocm),
                         (general, "_probe_opencl", py_opencl)]:
        saved = (mod._run_cmd, mod._which)
        mod._run_cmd, mod._which = canned, which
        try:
            pair(fn, getattr(mod, fn), lambda ref=ref: ref(run=canned, which=which), m, min)
        finally:
            mod._run_cmd, mod._which = saved
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
