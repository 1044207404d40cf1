import inspect
import os
import site
import sys
import typing
from typing import Any, Dict, List, Optional

import pytest

LINUX_LISTING_EXTRA = (
    "\tlibc.so.6 (libc6,x86-64, OS ABI: Linux 3.2.0) => /lib/x86_64-linux-gnu/libc.so.6\n"
    "\tlibz.so.1 (libc6,x86-64) => /lib/x86_64-linux-gnu/libz.so.1\n"
)


@pytest.fixture
def dlp(fake, monkeypatch, deeplibprobe):
    """The probe module with the host's own cuDNN out of sight: fake PATH,
    CUDA/cuDNN variables cleared, no library lookup and no package folders."""
    monkeypatch.setattr(deeplibprobe, "find_library", lambda name: None)
    monkeypatch.setattr(site, "getsitepackages", lambda: [])
    monkeypatch.setattr(site, "getusersitepackages", lambda: "")
    monkeypatch.setattr(sys, "path", [p for p in sys.path
                                      if not os.path.isdir(os.path.join(p, "nvidia"))])
    deeplibprobe.fake = fake
    return deeplibprobe


def on(monkeypatch, mod, name):
    monkeypatch.setattr(mod.platform, "system", lambda: name)


def lookup(table):
    return lambda name: table.get(name)


@pytest.fixture
def root(tmp_path):
    return tmp_path.resolve()


def mk(folder, *names, links=()):
    folder.mkdir(parents=True, exist_ok=True)
    for n in names:
        (folder / n).write_bytes(b"")
    for link, target in links:
        (folder / link).symlink_to(target)
    return str(folder)


# --- module frame -----------------------------------------------------------

def test_module_frame(deeplibprobe):
    names = [n for n in vars(deeplibprobe) if not n.startswith("__")]
    assert names == ["os", "re", "sys", "glob", "site", "platform", "find_library", "Optional",
                     "List", "Dict", "Any", "_run_cmd", "_which",
                     "_extract_version_from_filename", "_candidate_dirs_for_cudnn",
                     "_resolve_soname_in_dirs", "_probe_cudnn"]
    assert deeplibprobe.__doc__ is None
    m = deeplibprobe
    assert m._extract_version_from_filename.__annotations__ == {"path": str,
                                                                "return": Optional[str]}
    assert m._candidate_dirs_for_cudnn.__annotations__ == {"return": List[str]}
    assert m._resolve_soname_in_dirs.__annotations__ == {
        "soname": str, "dirs": List[str], "return": Optional[str]}
    assert m._probe_cudnn.__annotations__ == {"return": Dict[str, Any]}
    assert str(inspect.signature(m._resolve_soname_in_dirs)) == \
        "(soname: str, dirs: List[str]) -> Optional[str]"
    for fn in (m._extract_version_from_filename, m._candidate_dirs_for_cudnn,
               m._resolve_soname_in_dirs, m._probe_cudnn):
        assert fn.__doc__
    with pytest.raises(TypeError):
        m._extract_version_from_filename()
    with pytest.raises(TypeError):
        m._candidate_dirs_for_cudnn(1)
    with pytest.raises(TypeError):
        m._probe_cudnn(1)
    assert m._resolve_soname_in_dirs(dirs=[], soname="x") is None


@pytest.mark.parametrize("blocked, name", [("halvora.system.common", None),
                                           ("ctypes.util", None), (None, "_which")])
def test_import_failures(monkeypatch, fresh_import, blocked, name):
    if blocked:
        monkeypatch.setitem(sys.modules, blocked, None)
    else:
        import halvora.system.common as common
        monkeypatch.delattr(common, name)
    with pytest.raises(ImportError):
        fresh_import("halvora.system.gpu.deeplibprobe")
    assert "halvora.system.gpu.deeplibprobe" not in sys.modules


# --- version from a file name ---------------------------------------------------

@pytest.mark.parametrize("path, expect", [
    ("libcudnn.so.9", "9"),
    ("/usr/lib/x86_64-linux-gnu/libcudnn.so.9.1.0", "9.1.0"),
    ("libcudnn_cnn_infer.so.8", "8"),
    ("libcudnn.so", None),
    ("cudnn64_8.dll", None),
    ("libcudnn.so.8.x", None),
    ("libcudnn.so.8\n", "8"),
    ("libx.so.1.so.2", "2"),
    ("C:\\cudnn\\libcudnn.so.8", "8"),
    ("/opt/libcudnn.so.9/", None),
])
def test_extract_version(deeplibprobe, path, expect):
    assert deeplibprobe._extract_version_from_filename(path) == expect


@pytest.mark.parametrize("bad", [None, 9, b"libcudnn.so.9"])
def test_extract_version_needs_text(deeplibprobe, bad):
    with pytest.raises(TypeError):
        deeplibprobe._extract_version_from_filename(bad)


# --- candidate folders -------------------------------------------------------------

def test_candidates_from_library_path(dlp, monkeypatch, root):
    a, b = mk(root / "a"), mk(root / "b")
    monkeypatch.setenv("LD_LIBRARY_PATH", f" {a} : :  :{b}/:{root}/missing")
    assert dlp._candidate_dirs_for_cudnn() == [a, b + "/"]


def test_candidates_from_toolkit_variables(dlp, monkeypatch, root):
    cuda = mk(root / "cuda")
    mk(root / "cuda" / "lib64")
    mk(root / "cuda" / "bin")
    (root / "afile").write_text("")
    monkeypatch.setenv("CUDA_PATH", cuda)
    monkeypatch.setenv("CUDA_HOME", cuda)      # same folder: listed once
    monkeypatch.setenv("CUDA_ROOT", "")        # empty: passed over
    monkeypatch.setenv("CUDNN_PATH", str(root / "afile"))  # a file: nothing
    monkeypatch.setenv("CUDNN_ROOT", str(root / "cuda" / "lib64"))
    monkeypatch.setenv("LD_LIBRARY_PATH", os.path.join(cuda, "bin"))
    assert dlp._candidate_dirs_for_cudnn() == [
        os.path.join(cuda, "bin"), cuda, os.path.join(cuda, "lib64")]


def test_candidates_from_package_folders(dlp, monkeypatch, root):
    sp1 = root / "sp1"
    user = root / "user"
    on_path = root / "onpath"
    for base in (sp1, user, on_path):
        mk(base / "nvidia" / "cudnn" / "lib")
    mk(root / "nolib")
    monkeypatch.setattr(site, "getsitepackages", lambda: [str(sp1), str(root / "nolib")])
    monkeypatch.setattr(site, "getusersitepackages", lambda: str(user))
    monkeypatch.setattr(sys, "path", [str(sp1), str(on_path), 42, str(root / "gone")])
    got = dlp._candidate_dirs_for_cudnn()
    want = {os.path.join(str(b), "nvidia", "cudnn", "lib") for b in (sp1, user, on_path)}
    assert sorted(got) == sorted(want) and len(got) == 3


def test_package_step_stops_quietly(dlp, monkeypatch, root):
    a = mk(root / "a")
    monkeypatch.setenv("LD_LIBRARY_PATH", a)
    monkeypatch.delattr(site, "getsitepackages")
    assert dlp._candidate_dirs_for_cudnn() == [a]
    monkeypatch.setattr(site, "getsitepackages", lambda: [None], raising=False)
    assert dlp._candidate_dirs_for_cudnn() == [a]


def test_no_candidates(dlp):
    assert dlp._candidate_dirs_for_cudnn() == []


# --- resolving a library name ------------------------------------------------------------

def test_resolve_exact_name_first(deeplibprobe, root):
    a = mk(root / "A", "libcudnn.so.9.1.0")
    b = mk(root / "B", "libcudnn.so.9")
    assert deeplibprobe._resolve_soname_in_dirs("libcudnn.so.9", [a, b]) == \
        os.path.join(b, "libcudnn.so.9")


@pytest.mark.parametrize("soname", ["libcudnn.so.9", "libcudnn.so.9.0.0"])
def test_resolve_by_prefix(deeplibprobe, root, soname):
    a = mk(root / "A", "libcudnn.so.9.1.0")
    assert deeplibprobe._resolve_soname_in_dirs(soname, [str(root / "none"), None, a]) == \
        os.path.join(a, "libcudnn.so.9.1.0")


def test_resolve_follows_links_and_plain_names(deeplibprobe, root):
    a = mk(root / "A", "libcudnn.so.9.1.0", "cudnn64_9.dll.bak",
           links=[("libcudnn.so.9", "libcudnn.so.9.1.0"), ("libcudnn.so.7", "missing")])
    assert deeplibprobe._resolve_soname_in_dirs("libcudnn.so.9", [a]) == \
        os.path.join(a, "libcudnn.so.9.1.0")
    assert deeplibprobe._resolve_soname_in_dirs("cudnn64_9.dll", [a]) == \
        os.path.join(a, "cudnn64_9.dll.bak")
    # A broken link counts as absent and the prefix search finds it only as a hit.
    assert deeplibprobe._resolve_soname_in_dirs("libcudnn.so.8", [a]) is None


@pytest.mark.parametrize("soname, dirs", [("", ["/"]), (None, ["/"]), ("libcudnn.so.9", []),
                                          ("libcudnn.so.9", None)])
def test_resolve_nothing_to_do(deeplibprobe, soname, dirs):
    assert deeplibprobe._resolve_soname_in_dirs(soname, dirs) is None


# --- the probe -------------------------------------------------------------------------

def test_linux_hints_only(dlp, monkeypatch):
    on(monkeypatch, dlp, "Linux")
    monkeypatch.setenv("CUDA_HOME", "/no/such/cuda")
    monkeypatch.setenv("LD_LIBRARY_PATH", "")
    assert dlp._probe_cudnn() == {"available": True, "libraries": None,
                                  "env_hints": {"CUDA_HOME": "/no/such/cuda"}}


def test_linux_hint_order(dlp, monkeypatch):
    on(monkeypatch, dlp, "Linux")
    monkeypatch.setenv("CUDNN_PATH", "/p")
    monkeypatch.setenv("CUDNN_ROOT", "/r")
    assert list(dlp._probe_cudnn()["env_hints"]) == ["CUDNN_ROOT", "CUDNN_PATH"]


def test_linux_toolkit_folder(dlp, monkeypatch, root):
    on(monkeypatch, dlp, "Linux")
    lib64 = mk(root / "cuda" / "lib64", "libcudnn.so.9.1.0",
               links=[("libcudnn.so.9", "libcudnn.so.9.1.0"), ("libcudnn.so", "libcudnn.so.9")])
    monkeypatch.setenv("CUDA_HOME", str(root / "cuda"))
    monkeypatch.setattr(dlp, "find_library", lookup({"cudnn": "libcudnn.so.9"}))
    r = dlp._probe_cudnn()
    real = os.path.join(lib64, "libcudnn.so.9.1.0")
    assert r["libraries"][0] == {"library": "libcudnn.so.9", "path": real,
                                 "version_guess": "9.1.0"}
    assert sorted(r["libraries"][1:], key=lambda e: e["library"]) == [
        {"library": "libcudnn.so", "path": os.path.join(lib64, "libcudnn.so"),
         "version_guess": None},
        {"library": "libcudnn.so.9", "path": os.path.join(lib64, "libcudnn.so.9"),
         "version_guess": "9"},
    ]
    assert r["available"] is True and r["env_hints"] == {"CUDA_HOME": str(root / "cuda")}
    assert list(r["libraries"][0]) == ["library", "path", "version_guess"]


def test_linux_linker_cache(dlp, monkeypatch, real):
    on(monkeypatch, dlp, "Linux")
    listing = real("ldconfig-p-grep-cudnn.txt")
    dlp.fake.add("ldconfig", args={"-p": "1234 libs found in cache `/etc/ld.so.cache'\n"
                                   + LINUX_LISTING_EXTRA + listing}, others=False)
    dlp.fake.link("grep")
    monkeypatch.setattr(dlp, "find_library", lookup({"cudnn": "libcudnn.so.9"}))
    r = dlp._probe_cudnn()
    libs = r["libraries"]
    assert libs[0] == {"library": "libcudnn.so.9",
                       "path": "/usr/local/cuda-13.0/lib/libcudnn.so.9", "version_guess": "9"}
    # The pipeline lists all 16 cuDNN files; its libcudnn.so.9 line merges away.
    assert len(libs) == 16
    assert {e["path"] for e in libs} == {ln.split("=> ")[1] for ln in listing.splitlines()}
    assert libs[1] == {"library": "libcudnn_ops.so.9",
                       "path": "/usr/local/cuda-13.0/lib/libcudnn_ops.so.9", "version_guess": "9"}
    assert r["env_hints"] is None
    assert dlp.fake.calls() == [["ldconfig", "-p"], ["ldconfig", "-p"]]


def test_lookup_name_is_data_not_a_pattern(dlp, monkeypatch):
    on(monkeypatch, dlp, "Linux")
    odd = "libcudnn'$(touch x).so.[9]"
    dlp.fake.add("ldconfig", args={"-p": f"\t{odd} (libc6) => /opt/odd/lib.so.9\n"
                                   "\tlibcudnn.so.9 (libc6) => /opt/other\n"}, others=False)
    dlp.fake.link("grep")
    monkeypatch.setattr(dlp, "find_library", lookup({"cudnn": odd}))
    r = dlp._probe_cudnn()
    assert r["libraries"][0] == {"library": odd, "path": "/opt/odd/lib.so.9",
                                 "version_guess": "9"}


def test_lookup_errors_and_unresolved(dlp, monkeypatch):
    on(monkeypatch, dlp, "Linux")

    def find(name):
        if name == "cudnn":
            raise OSError("lookup broke")
        return {"cudnn_ops_infer": "libcudnn_ops_infer.so.8",
                "cudnn_cnn_infer": "/abs/libcudnn_cnn_infer.so.8.9.7"}.get(name)

    monkeypatch.setattr(dlp, "find_library", find)
    assert dlp._probe_cudnn()["libraries"] == [
        {"library": "/abs/libcudnn_cnn_infer.so.8.9.7", "path": "/abs/libcudnn_cnn_infer.so.8.9.7",
         "version_guess": "8.9.7"},
        {"library": "libcudnn_ops_infer.so.8", "path": None, "version_guess": "8"},
    ]


def test_interrupt_in_lookup_passes(dlp, monkeypatch):
    def find(name):
        raise KeyboardInterrupt

    monkeypatch.setattr(dlp, "find_library", find)
    with pytest.raises(KeyboardInterrupt):
        dlp._probe_cudnn()


def test_windows(dlp, monkeypatch):
    on(monkeypatch, dlp, "Windows")
    monkeypatch.setenv("CUDA_PATH", "/c/cuda")
    dlp.fake.add("where", args={"cudnn*.dll": "/c/cuda/bin/cudnn64_9.dll\r\n\r\n"
                                              "/c/cuda/bin/cudnn_ops64_9.dll\r\n"}, others=False)
    monkeypatch.setattr(dlp, "find_library", lookup({"cudnn": "/c/cuda/bin/cudnn64_9.dll"}))
    assert dlp._probe_cudnn() == {"available": True, "env_hints": None, "libraries": [
        {"library": "/c/cuda/bin/cudnn64_9.dll", "path": "/c/cuda/bin/cudnn64_9.dll",
         "version_guess": None},
        {"library": "cudnn_ops64_9.dll", "path": "/c/cuda/bin/cudnn_ops64_9.dll",
         "version_guess": None},
    ]}
    assert dlp.fake.calls() == [["where", "cudnn*.dll"]]


def test_windows_without_cudnn(dlp, monkeypatch):
    on(monkeypatch, dlp, "Windows")
    dlp.fake.add("where", "INFO: Could not find files for the given pattern(s).\r\n", 1)
    assert dlp._probe_cudnn() == {"available": False, "libraries": None, "env_hints": None}


def test_macos(dlp, monkeypatch):
    on(monkeypatch, dlp, "Darwin")
    monkeypatch.setenv("CUDA_HOME", "/usr/local/cuda")
    dlp.fake.add("mdfind", args={'kMDItemFSName=="libcudnn*"':
                                 "/usr/local/cuda/lib/libcudnn.8.dylib\n"
                                 "/opt/x/libcudnn.so.8.9.7\n"}, others=False)
    assert dlp._probe_cudnn() == {"available": True, "env_hints": None, "libraries": [
        {"library": "libcudnn.8.dylib", "path": "/usr/local/cuda/lib/libcudnn.8.dylib",
         "version_guess": None},
        {"library": "libcudnn.so.8.9.7", "path": "/opt/x/libcudnn.so.8.9.7",
         "version_guess": "8.9.7"},
    ]}


@pytest.mark.parametrize("system", ["Darwin", "FreeBSD"])
def test_lookup_only(dlp, monkeypatch, system):
    on(monkeypatch, dlp, system)
    monkeypatch.setenv("CUDA_HOME", "/x")
    monkeypatch.setattr(dlp, "find_library", lookup({"cudnn": "/lib/libcudnn.so.9"}))
    assert dlp._probe_cudnn() == {"available": True, "env_hints": None, "libraries": [
        {"library": "/lib/libcudnn.so.9", "path": "/lib/libcudnn.so.9", "version_guess": "9"}]}


def test_bad_command_result(dlp, monkeypatch):
    on(monkeypatch, dlp, "Windows")
    monkeypatch.setattr(dlp, "_run_cmd", lambda argv: (0, "x"))
    with pytest.raises(ValueError):
        dlp._probe_cudnn()


def test_new_objects_each_call(dlp, monkeypatch):
    on(monkeypatch, dlp, "Linux")
    monkeypatch.setenv("CUDA_HOME", "/x")
    a = dlp._probe_cudnn()
    a["env_hints"]["CUDA_HOME"] = "changed"
    assert dlp._probe_cudnn()["env_hints"] == {"CUDA_HOME": "/x"}


def test_linux_scan_of_real_toolkit_folder(dlp, monkeypatch, root, real):
    """The toolkit's library folder as the real cuDNN 9 installs it: every
    unversioned name is a link to its ".so.9" file."""
    on(monkeypatch, dlp, "Linux")
    names = real("cudnn-lib-files.txt").split()
    lib = root / "cuda-13.0" / "lib"
    mk(lib, *[n for n in names if n.endswith(".9")],
       links=[(n, n + ".9") for n in names if n.endswith(".so")])
    monkeypatch.setenv("CUDA_HOME", str(root / "cuda-13.0"))
    r = dlp._probe_cudnn()
    assert sorted((e["library"], e["version_guess"]) for e in r["libraries"]) == \
        sorted((n, "9" if n.endswith(".9") else None) for n in names)
    assert all(e["path"] == os.path.join(str(lib), e["library"]) for e in r["libraries"])
