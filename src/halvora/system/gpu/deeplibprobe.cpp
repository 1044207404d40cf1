// halvora.system.gpu.deeplibprobe: finds NVIDIA's cuDNN library on the host
// (library lookup, linker cache, candidate folders, where / mdfind) and reads
// version guesses from the file names.
#include "glue.hpp"
#include "ops.hpp"
#include "probekit.hpp"

namespace py = pybind11;
using glue::ignoring;
using probekit::call0;
using probekit::group;
using probekit::lines;
using probekit::re_search;
using probekit::run;
using probekit::run_ok;
using probekit::truth;
using probekit::which;

namespace {

// os and os.path as the interpreter has them, whatever the namespace holds.
struct Os {
    explicit Os(glue::Call& c)
        : os(glue::import("os")), path(glue::attr(c, os, "path")), env(glue::attr(c, os, "environ")) {}
    py::object os, path, env;  // os, os.path, os.environ
};

// os.environ.get(var) for a literal name
py::object env_get(glue::Call& c, const Os& os, const char* var) {
    PyObject* name = c.name(var);
    return glue::method(c, os.env, "get", name);
}

py::object extract_version(glue::Call& c, py::handle path) {
    Os os(c);
    py::object name = glue::method(c, os.path, "basename", path);
    py::object m = re_search(c, "\\.so\\.(\\d+(?:\\.\\d+)*)$", name);
    if (truth(m)) return group(c, m, 1);
    return py::none();
}

py::object extract_version_from_filename(glue::Call& c) {
    enum { PATH };
    return extract_version(c, c[PATH]);
}

bool isdir(glue::Call& c, const Os& os, py::handle p) { return truth(glue::method(c, os.path, "isdir", p)); }

py::object candidate_dirs_for_cudnn(glue::Call& c) {
    Os os(c);
    py::list dirs;
    PyObject* var = c.name("LD_LIBRARY_PATH");
    py::str empty("");
    py::object ld = glue::method(c, os.env, "get", var, empty);
    for (auto piece : probekit::split(c, ld, ":")) {
        py::object p = glue::method(c, piece, "strip");
        if (truth(p) && isdir(c, os, p)) dirs.append(p);
    }
    for (const char* var : {"CUDA_PATH", "CUDA_HOME", "CUDA_ROOT", "CUDNN_PATH", "CUDNN_ROOT"}) {
        py::object v = env_get(c, os, var);
        if (!truth(v)) continue;
        for (const char* sub : {"", "lib64", "lib", "bin"}) {
            PyObject* tail = c.name(sub);
            py::object cand = *sub ? glue::method(c, os.path, "join", v, tail) : v;
            if (isdir(c, os, cand)) dirs.append(cand);
        }
    }
    ignoring([&] {
        py::object sys = glue::import("sys");
        py::object site = glue::import("site");
        py::set sp;
        for (auto p : glue::method(c, site, "getsitepackages")) sp.add(p);
        py::object user = glue::method(c, site, "getusersitepackages");
        if (truth(user)) sp.add(user);
        for (auto p : glue::attr(c, sys, "path")) {
            if (truth(call0(c.g("isinstance"), p, c.g("str"))) && isdir(c, os, p)) sp.add(p);
        }
        PyObject *nvidia = c.name("nvidia"), *cudnn = c.name("cudnn"), *lib = c.name("lib");
        for (auto base : sp) {
            py::object cand = glue::method(c, os.path, "join", base, nvidia, cudnn, lib);
            if (isdir(c, os, cand)) dirs.append(cand);
        }
    });
    py::list uniq;
    py::set seen;
    for (auto d : dirs) {
        if (seen.contains(d)) continue;
        seen.add(d);
        uniq.append(d);
    }
    return std::move(uniq);
}

py::object resolve_soname_in_dirs(glue::Call& c) {
    enum { SONAME, DIRS };
    py::handle soname = c[SONAME], dirs = c[DIRS];
    if (!truth(soname) || !truth(dirs)) return py::none();
    Os os(c);
    py::object found;
    for (auto d : dirs) {
        ignoring([&] {
            py::object p = glue::method(c, os.path, "join", d, soname);
            if (truth(glue::method(c, os.path, "exists", p))) found = glue::method(c, os.path, "realpath", p);
        });
        if (found) return found;
    }
    py::object base = py::reinterpret_borrow<py::object>(soname);
    ignoring([&] {
        py::object m = probekit::re_match(c, "^(libcudnn\\S*?\\.so\\.\\d+)", soname);
        if (truth(m)) base = group(c, m, 1);
    });
    for (auto d : dirs) {
        ignoring([&] {
            PyObject* any_suffix = c.name(".*");
            py::object pattern = glue::method(c, os.path, "join", d, glue::own(PyNumber_Add(base.ptr(), any_suffix)));
            py::object hits = glue::method(c, c.g("glob"), "glob", pattern);
            if (truth(hits))
                found = glue::method(c, os.path, "realpath", glue::own(PyObject_GetItem(hits.ptr(), py::int_(0).ptr())));
        });
        if (found) return found;
    }
    return py::none();
}

py::dict entry(py::handle library, py::handle path, py::handle version) {
    py::dict e;
    e["library"] = library;
    e["path"] = path;
    e["version_guess"] = version;
    return e;
}

py::object version_of(glue::Call& c, py::handle path) {
    return call0(c.g("_extract_version_from_filename"), path);
}

// Compares with Python's own equality; a negative result means the comparison raised, and that
// error is passed on.
bool sys_is(py::handle sysname, const char* name) {
    int r = PyObject_RichCompareBool(sysname.ptr(), py::str(name).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

constexpr const char* kSonameCandidates[] = {"cudnn",           "cudnn_adv_infer",
                                             "cudnn_adv_train", "cudnn_cnn_infer",
                                             "cudnn_cnn_train", "cudnn_ops_infer",
                                             "cudnn_ops_train"};
constexpr const char* kHintVariables[] = {"CUDA_PATH",  "CUDA_HOME",  "CUDA_ROOT",
                                          "CUDNN_ROOT", "CUDNN_PATH", "LD_LIBRARY_PATH"};

// The linker cache's path for `lib` (its lines that contain `lib` as plain
// text), or None.
py::object linker_cache_path(glue::Call& c, py::handle lib) {
    py::object out;
    if (!run(c, {"ldconfig", "-p"}, out)) return py::none();
    py::list kept;
    for (auto line : glue::method(c, out, "splitlines")) {
        if (glue::contains(line, lib)) kept.append(line);
    }
    if (!py::len(kept)) return py::none();
    py::object joined = glue::method(c, py::str("\n"), "join", kept);
    py::object m = re_search(c, "=>\\s+(\\S+)", joined);
    if (!truth(m)) return py::none();
    return group(c, m, 1);
}

// Library lookup: one entry for each candidate name find_library knows.
void library_lookup(glue::Call& c, const Os& os, bool linux_, py::list& found) {
    py::object candidate_dirs = call0(c.g("_candidate_dirs_for_cudnn"));
    for (const char* name : kSonameCandidates) {
        py::object lib = py::none();
        ignoring([&] {
            PyObject* n = c.name(name);
            lib = call0(c.g("find_library"), n);
        });
        if (!truth(lib)) continue;
        py::object resolved;
        if (truth(glue::method(c, os.path, "isabs", lib)))
            resolved = lib;
        else
            resolved = call0(c.g("_resolve_soname_in_dirs"), lib, candidate_dirs);
        if (resolved.is_none() && linux_ && truth(which(c, "ldconfig")))
            resolved = linker_cache_path(c, lib);
        found.append(entry(lib, resolved, version_of(c, truth(resolved) ? resolved : lib)));
    }
}

// Linux: the cuDNN lines of the linker cache, a file-name scan of the
// candidate folders, and the environment hints.
void linux_search(glue::Call& c, const Os& os, py::list& found, py::dict& env_hits) {
    if (truth(which(c, "ldconfig"))) {
        py::object out;
        if (run_ok(probekit::run_shell(c, "ldconfig -p | grep -Ei 'cudnn'"), out)) {
            for (auto line : glue::method(c, out, "splitlines")) {
                py::object m = re_search(c, "(libcudnn\\S+)\\s+.*=>\\s+(\\S+)", line);
                if (!truth(m)) continue;
                py::object path = group(c, m, 2);
                found.append(entry(group(c, m, 1), path, version_of(c, path)));
            }
        }
    }
    for (auto d : call0(c.g("_candidate_dirs_for_cudnn"))) {
        ignoring([&] {
            PyObject* files = c.name("libcudnn*.so*");
            py::object hits = glue::method(c, c.g("glob"), "glob", glue::method(c, os.path, "join", d, files));
            for (auto hit : hits)
                found.append(entry(glue::method(c, os.path, "basename", hit), hit, version_of(c, hit)));
        });
    }
    for (const char* var : kHintVariables) {
        py::object v = env_get(c, os, var);
        if (truth(v)) env_hits[var] = v;
    }
}

// Windows: `where cudnn*.dll`.
void windows_search(glue::Call& c, const Os& os, py::list& found) {
    py::object out;
    if (!run(c, {"where", "cudnn*.dll"}, out)) return;
    for (auto line : glue::method(c, out, "splitlines"))
        found.append(entry(glue::method(c, os.path, "basename", line), line, py::none()));
}

// macOS: Spotlight's `mdfind`.
void macos_search(glue::Call& c, const Os& os, py::list& found) {
    if (!truth(which(c, "mdfind"))) return;
    py::object out;
    if (!run(c, {"mdfind", "kMDItemFSName==\"libcudnn*\""}, out)) return;
    for (auto line : glue::method(c, out, "splitlines"))
        found.append(entry(glue::method(c, os.path, "basename", line), line, version_of(c, line)));
}

// Merge: one entry per path (or, without a path, per library name).
py::list merge(const py::list& found) {
    py::list uniq;
    py::set seen;
    for (auto e : found) {
        py::object path = e["path"];
        py::object key = truth(path) ? path : py::object(e["library"]);
        if (!truth(key)) continue;
        if (seen.contains(key)) continue;
        seen.add(key);
        uniq.append(e);
    }
    return uniq;
}

py::object probe_cudnn(glue::Call& c) {
    Os os(c);
    py::list found;
    py::dict env_hits;
    py::object sysname = glue::method(c, c.g("platform"), "system");
    bool linux_ = sys_is(sysname, "Linux");
    library_lookup(c, os, linux_, found);
    if (linux_)
        linux_search(c, os, found, env_hits);
    else if (sys_is(sysname, "Windows"))
        windows_search(c, os, found);
    else if (sys_is(sysname, "Darwin"))
        macos_search(c, os, found);

    py::list uniq = merge(found);
    py::dict result;
    result["available"] = py::bool_(py::len(uniq) > 0 || py::len(env_hits) > 0);
    result["libraries"] = py::len(uniq) ? py::object(uniq) : py::none();
    result["env_hints"] = py::len(env_hits) ? py::object(env_hits) : py::none();
    return std::move(result);
}

}  // namespace

HALVORA_MODULE(deeplibprobe) {
    m.attr("__doc__") = py::none();
    for (const char* name : {"os", "re", "sys", "glob", "site", "platform"})
        m.attr(name) = glue::import(name);
    m.attr("find_library") = glue::import_from("ctypes.util", "find_library");
    for (const char* name : {"Optional", "List", "Dict", "Any"})
        m.attr(name) = glue::import_from("typing", name);
    m.attr("_run_cmd") = glue::import_from("halvora.system.common", "_run_cmd");
    m.attr("_which") = glue::import_from("halvora.system.common", "_which");

    glue::def(m, "_extract_version_from_filename", "(path: str) -> Optional[str]",
              extract_version_from_filename,
              "从库文件名中提取 .so. 之后的版本号（如 libcudnn.so.9.1.0 得到 9.1.0），没有则返回 None。");
    glue::def(m, "_candidate_dirs_for_cudnn", "() -> List[str]", candidate_dirs_for_cudnn,
              "收集可能存放 cuDNN 的现有目录：LD_LIBRARY_PATH、CUDA/cuDNN 环境变量及其 "
              "lib64/lib/bin 子目录、各 site-packages 下的 nvidia/cudnn/lib，去重后返回。");
    glue::def(m, "_resolve_soname_in_dirs", "(soname: str, dirs: List[str]) -> Optional[str]",
              resolve_soname_in_dirs,
              "在候选目录中把库名解析为真实文件路径：先找同名文件，再找同一版本前缀的文件；找不到返回 None。");
    glue::def(m, "_probe_cudnn", "() -> Dict[str, Any]", probe_cudnn,
              "探测 cuDNN 库：所有系统用 ctypes.util.find_library；Linux 另查 ldconfig 缓存、"
              "扫描候选目录并记录 CUDA/cuDNN 环境变量；Windows 用 where 查找 cudnn*.dll；"
              "macOS 用 mdfind（Spotlight）。");
}
