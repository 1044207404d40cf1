// halvora.network.upload: store an uploaded file under the temporary
// directory, streamed in chunks, with name cleaning, an extension whitelist,
// size bounds and an optional digest.
#include "glue.hpp"

#include <exception>

namespace py = pybind11;

namespace {

constexpr Py_ssize_t kMaxStem = 80;

using glue::own;

bool truth(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool is_instance(py::handle v, py::handle cls) {
    int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object text_of(py::handle v) { return own(PyObject_Str(v.ptr())); }

py::object cat(std::initializer_list<py::handle> parts) {
    py::object out = py::str("");
    for (py::handle p : parts) out = own(PyUnicode_Concat(out.ptr(), p.ptr()));
    return out;
}

template <class C>
py::object call_method(const C& c, py::handle o, const char* name) {
    return own(PyObject_CallMethodNoArgs(o.ptr(), c.name(name)));
}

template <class C>
py::object call_method(const C& c, py::handle o, const char* name, py::handle arg) {
    return own(PyObject_CallMethodOneArg(o.ptr(), c.name(name), arg.ptr()));
}

// getattr(o, name) where only AttributeError counts as absent (null result).
py::object optional_attr(glue::Call& c, py::handle o, const char* name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), c.name(name));
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// Runs `fn`, ignoring errors of the Exception family.
template <class F>
void ignoring(F&& fn) {
    try {
        fn();
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
    }
}

bool is_path(glue::Call& c, py::handle file) {
    if (PyUnicode_Check(file.ptr())) return true;
    py::object os = c.g("os");
    return is_instance(file, own(PyObject_GetAttr(os.ptr(), c.name("PathLike"))));
}

// Stem and extension: the extension runs from the last dot when some
// character before that dot is not a dot (so ".env" and "..." have none).
std::pair<py::object, py::object> split_ext(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) glue::raise(PyExc_TypeError, "file name must be str");
    PyObject* s = name.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t dot = PyUnicode_FindChar(s, '.', 0, n, -1);
    if (dot == -2) throw py::error_already_set();
    bool has = false;
    for (Py_ssize_t i = 0; i < dot && !has; ++i) has = PyUnicode_READ_CHAR(s, i) != '.';
    if (!has) return {py::reinterpret_borrow<py::object>(name), py::str("")};
    return {own(PyUnicode_Substring(s, 0, dot)), own(PyUnicode_Substring(s, dot, n))};
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

py::object basename(glue::Call& c, py::handle path) {
    py::object os = c.g("os");
    py::object ospath = own(PyObject_GetAttr(os.ptr(), c.name("path")));
    return call_method(c, ospath, "basename", path);
}

py::object guess_original_name(glue::Call& c) {
    py::handle file = c[0];
    if (is_path(c, file)) return basename(c, text_of(file));
    for (const char* attr : {"filename", "name"}) {
        py::object v = optional_attr(c, file, attr);
        if (!v || !PyUnicode_Check(v.ptr())) continue;
        if (truth(call_method(c, v, "strip"))) return basename(c, v);
    }
    return py::str("unnamed");
}

py::object sanitize_filename(glue::Call& c) {
    py::object s = own(PyObject_CallMethod(c[0].ptr(), "replace", "ss", "\\", "/"));
    py::object parts = own(PyObject_CallMethod(s.ptr(), "rpartition", "s", "/"));
    s = call_method(c, own(PySequence_GetItem(parts.ptr(), 2)), "strip");
    if (!truth(s)) return py::str("unnamed");
    auto [stem, ext] = split_ext(s);
    if (PyUnicode_GET_LENGTH(stem.ptr()) > kMaxStem) stem = own(PyUnicode_Substring(stem.ptr(), 0, kMaxStem));
    return own(PyUnicode_Concat(stem.ptr(), ext.ptr()));
}

py::object open_readable(glue::Call& c) {
    py::handle file = c[0];
    if (is_path(c, file)) return own(PyObject_CallFunction(c.g("open").ptr(), "Os", file.ptr(), "rb"));
    py::object inner = optional_attr(c, file, "file");
    py::object stream = (inner && truth(inner)) ? inner : py::reinterpret_borrow<py::object>(file);
    if (!optional_attr(c, stream, "read"))
        glue::raise(c.g("TypeError"), "Unsupported file input: must be path-like or file-like with .read");
    ignoring([&] { call_method(c, stream, "seek", py::int_(0)); });
    py::object io = c.g("io");
    if (is_instance(stream, own(PyObject_GetAttr(io.ptr(), c.name("BufferedReader"))))) return stream;
    if (is_instance(stream, own(PyObject_GetAttr(io.ptr(), c.name("TextIOBase"))))) {
        py::object data = call_method(c, call_method(c, stream, "read"), "encode");
        py::object buf = call_method(c, io, "BytesIO", data);
        return call_method(c, io, "BufferedReader", buf);
    }
    return stream;
}

py::object normalize_exts(glue::Call& c) {
    py::handle exts = c[0];
    if (!truth(exts)) return py::none();
    py::set out;
    py::object it = own(PyObject_GetIter(exts.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object e = py::reinterpret_steal<py::object>(raw);
        if (!truth(e)) continue;
        e = call_method(c, call_method(c, e, "lower"), "strip");
        if (truth(call_method(c, e, "startswith", py::str(".")))) {
            py::object rest = own(PySlice_New(py::int_(1).ptr(), Py_None, Py_None));
            e = own(PyObject_GetItem(e.ptr(), rest.ptr()));
        }
        if (PySet_Add(out.ptr(), e.ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PySet_GET_SIZE(out.ptr()) == 0) return py::none();
    return out;
}

// ---------------------------------------------------------------------------
// save_uploaded_file
// ---------------------------------------------------------------------------

enum { FILE_, SUBDIR, PREFIX, ALLOWED, MIN_SIZE, MAX_SIZE, HASH_ALG, CHUNK, RETURN_INFO };

[[noreturn]] void value_error(glue::Call& c, py::handle msg) { glue::raise(c.g("ValueError"), msg); }

py::object size_text(py::handle v) { return text_of(v); }

void remove_file(glue::Call& c, py::handle dest) {
    ignoring([&] {
        py::object unlink = own(PyObject_GetAttr(dest.ptr(), c.name("unlink")));
        py::dict kw;
        kw["missing_ok"] = true;
        py::object empty = py::tuple();
        own(PyObject_Call(unlink.ptr(), empty.ptr(), kw.ptr()));
    });
}

void close_if_open(glue::Call& c, py::handle f) {
    ignoring([&] {
        py::object closed = own(PyObject_GetAttr(f.ptr(), c.name("closed")));
        if (!truth(closed)) call_method(c, f, "close");
    });
}

py::object save_uploaded_file(glue::Call& c) {
    py::handle file = c[FILE_], min_size = c[MIN_SIZE], max_size = c[MAX_SIZE],
               hash_alg = c[HASH_ALG];
    if (file.is_none()) value_error(c, py::str("文件为空，无法保存"));

    // Target directory: beneath the temporary directory, links resolved.
    py::object tempfile = c.g("tempfile");
    py::object tmp = call_method(c, tempfile, "gettempdir");
    py::object path_cls = c.g("Path");
    py::object tmp_path = own(PyObject_CallOneArg(path_cls.ptr(), tmp.ptr()));
    py::object base = call_method(c, tmp_path, "resolve");
    py::object joined = own(PyNumber_TrueDivide(tmp_path.ptr(), c[SUBDIR].ptr()));
    py::object target = call_method(c, joined, "resolve");
    if (!truth(call_method(c, target, "is_relative_to", base)))
        value_error(c, cat({py::str("上传目录必须位于临时目录之内: "), text_of(target)}));
    {
        py::object mkdir = own(PyObject_GetAttr(target.ptr(), c.name("mkdir")));
        py::dict kw;
        kw["parents"] = true;
        kw["exist_ok"] = true;
        py::object empty = py::tuple();
        own(PyObject_Call(mkdir.ptr(), empty.ptr(), kw.ptr()));
    }

    py::object original = own(PyObject_CallOneArg(c.g("_guess_original_name").ptr(), file.ptr()));
    py::object cleaned = own(PyObject_CallOneArg(c.g("_sanitize_filename").ptr(), original.ptr()));

    py::object prefix = call_method(c, c[PREFIX], "strip");
    if (!truth(prefix)) {
        py::object uuid = c.g("uuid");
        prefix = own(PyObject_GetAttr(call_method(c, uuid, "uuid4").ptr(), c.name("hex")));
    }
    py::object candidate = cat({prefix, py::str("_"), cleaned});

    py::object exts = own(PyObject_CallOneArg(c.g("_normalize_exts").ptr(), c[ALLOWED].ptr()));
    if (!exts.is_none()) {
        py::object ext = call_method(c, split_ext(cleaned).second, "lower");
        if (PyUnicode_GET_LENGTH(ext.ptr()) > 0 && PyUnicode_READ_CHAR(ext.ptr(), 0) == '.')
            ext = own(PyUnicode_Substring(ext.ptr(), 1, PyUnicode_GET_LENGTH(ext.ptr())));
        int has = PySequence_Contains(exts.ptr(), ext.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) {
            py::object allowed = own(PyObject_CallOneArg(c.g("sorted").ptr(), exts.ptr()));
            value_error(c, cat({py::str("不被允许的文件扩展名: ."), ext, py::str("，允许值: "),
                                text_of(allowed)}));
        }
    }

    // Destination: directly in the target directory, under a free name.
    py::object dest = own(PyNumber_TrueDivide(target.ptr(), candidate.ptr()));
    if (!compare(own(PyObject_GetAttr(dest.ptr(), c.name("parent"))), target, Py_EQ))
        value_error(c, cat({py::str("文件名不合法，保存位置不在上传目录内: "), text_of(candidate)}));
    auto cand_parts = split_ext(candidate);
    py::object cand_stem = cand_parts.first, cand_ext = cand_parts.second;
    long counter = 0;
    auto numbered = [&](long i) {
        py::object name = cat({cand_stem, py::str("-"), text_of(py::int_(i)), cand_ext});
        return own(PyNumber_TrueDivide(target.ptr(), name.ptr()));
    };
    py::object os = c.g("os");
    py::object ospath = own(PyObject_GetAttr(os.ptr(), c.name("path")));
    // A symbolic link counts as taken, dangling or not.
    while (truth(call_method(c, ospath, "lexists", dest))) dest = numbered(++counter);

    // Size bounds on disk, before anything is copied.
    const bool from_path = is_path(c, file);
    if (from_path) {
        py::object size = call_method(c, ospath, "getsize", file);
        if (!max_size.is_none() && compare(size, max_size, Py_GT))
            value_error(c, cat({py::str("文件过大："), size_text(size), py::str(" > "), size_text(max_size),
                                py::str(" 字节")}));
        if (!min_size.is_none() && compare(size, min_size, Py_LT))
            value_error(c, cat({py::str("文件过小："), size_text(size), py::str(" < "), size_text(min_size),
                                py::str(" 字节")}));
    }

    // Digest: a name the host offers, with a fixed digest length.
    py::object digest;
    if (truth(hash_alg)) {
        py::object alg = call_method(c, call_method(c, hash_alg, "lower"), "strip");
        py::object hashlib = c.g("hashlib");
        auto refuse = [&]() {
            py::object names = own(PyObject_GetAttr(hashlib.ptr(), c.name("algorithms_guaranteed")));
            py::object listed = own(PyObject_CallOneArg(c.g("sorted").ptr(), names.ptr()));
            value_error(c, cat({py::str("不支持的哈希算法: "), text_of(hash_alg), py::str(". 可用: "),
                                text_of(listed)}));
        };
        py::object offered = own(PyObject_GetAttr(hashlib.ptr(), c.name("algorithms_available")));
        int has = PySequence_Contains(offered.ptr(), alg.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) refuse();
        digest = call_method(c, hashlib, "new", alg);
        // shake_128 and shake_256 need a length for every digest they give.
        py::object size = own(PyObject_GetAttr(digest.ptr(), c.name("digest_size")));
        if (!truth(size)) refuse();
    }

    // Copy.
    py::object src = own(PyObject_CallOneArg(c.g("_open_readable").ptr(), file.ptr()));
    py::object out;
    bool created = false;
    long long count = 0;
    try {
        py::object open = c.g("open");
        // Exclusive creation: an existing name or a planted link is never
        // opened; the next numbered name is tried instead.
        for (;;) {
            try {
                out = own(PyObject_CallFunction(open.ptr(), "Os", dest.ptr(), "xb"));
                break;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileExistsError)) throw;
            }
            dest = numbered(++counter);
        }
        created = true;
        py::object read = own(PyObject_GetAttr(src.ptr(), c.name("read")));
        py::object write = own(PyObject_GetAttr(out.ptr(), c.name("write")));
        py::object update;
        if (digest) update = own(PyObject_GetAttr(digest.ptr(), c.name("update")));
        PyObject* chunk_size = c[CHUNK].ptr();
        for (;;) {
            py::object chunk = own(PyObject_CallOneArg(read.ptr(), chunk_size));
            if (!truth(chunk)) break;
            own(PyObject_CallOneArg(write.ptr(), chunk.ptr()));
            Py_ssize_t n = PyObject_Length(chunk.ptr());
            if (n < 0) throw py::error_already_set();
            count += n;
            if (update) own(PyObject_CallOneArg(update.ptr(), chunk.ptr()));
            if (!max_size.is_none()) {
                py::object cnt = own(PyLong_FromLongLong(count));
                if (compare(cnt, max_size, Py_GT)) {
                    ignoring([&] {
                        call_method(c, out, "flush");
                        py::object fd = call_method(c, out, "fileno");
                        call_method(c, os, "fsync", fd);
                    });
                    call_method(c, out, "close");
                    remove_file(c, dest);
                    value_error(c, cat({py::str("文件写入过程中超过最大大小限制: "), text_of(cnt),
                                        py::str(" > "), size_text(max_size), py::str(" 字节")}));
                }
            }
        }
        call_method(c, out, "close");
        py::object cnt = own(PyLong_FromLongLong(count));
        if (!min_size.is_none() && compare(cnt, min_size, Py_LT)) {
            remove_file(c, dest);
            value_error(c, cat({py::str("文件小于最小大小限制: "), text_of(cnt), py::str(" < "),
                                size_text(min_size), py::str(" 字节")}));
        }
        if (from_path) close_if_open(c, src);

        py::object resolved = call_method(c, dest, "resolve");
        if (!truth(c[RETURN_INFO])) return resolved;
        py::dict info;
        info["path"] = resolved;
        info["filename"] = own(PyObject_GetAttr(resolved.ptr(), c.name("name")));
        info["size"] = cnt;
        if (digest) {
            info["hash_alg"] = own(PyObject_GetAttr(digest.ptr(), c.name("name")));
            info["hash_hex"] = call_method(c, digest, "hexdigest");
        }
        return info;
    } catch (...) {
        // A failed call leaves no partial file behind.
        std::exception_ptr err = std::current_exception();
        if (out) ignoring([&] { call_method(c, out, "close"); });
        if (created) remove_file(c, dest);
        if (from_path) close_if_open(c, src);
        std::rethrow_exception(err);
    }
}

py::object demo(glue::Call& c) {
    py::dict okw;
    okw["encoding"] = py::str("utf-8");
    py::object oargs = py::make_tuple(py::str("README.md"), py::str("r"));
    py::object f = own(PyObject_Call(c.g("open").ptr(), oargs.ptr(), okw.ptr()));
    py::object save = c.g("save_uploaded_file");
    py::object first = own(PyObject_CallOneArg(save.ptr(), f.ptr()));
    glue::print(c, first);
    py::set exts;
    for (const char* e : {"txt", "sdf", ".csv", "md"}) exts.add(py::str(e));
    py::dict kw;
    kw["subdir"] = py::str("uploads");
    kw["filename_predix"] = py::str("sample");
    kw["allowed_exts"] = exts;
    kw["min_size"] = 100;
    kw["max_size"] = 10485760;
    kw["hash_alg"] = py::str("sha256");
    kw["return_info"] = true;
    py::object args = py::make_tuple(f);
    py::object info = own(PyObject_Call(save.ptr(), args.ptr(), kw.ptr()));
    glue::print(c, info);
    return py::none();
}

}  // namespace

HALVORA_MODULE(upload) {
    glue::future_annotations(m);
    for (const char* n : {"hashlib", "os", "io", "uuid", "tempfile"}) m.attr(n) = glue::import(n);
    m.attr("Path") = glue::import_from("pathlib", "Path");
    for (const char* n : {"Any", "Dict", "Iterable", "Optional", "Union"})
        m.attr(n) = glue::import_from("typing", n);

    glue::def(m, "_guess_original_name", "(file: Any) -> str", guess_original_name,
              "推断上传对象的原始文件名。\n\n"
              "路径（str 或 os.PathLike）取其最后一个组成部分；否则依次取 filename、name 属性中"
              "第一个去除空白后非空的文本的最后一个组成部分；都没有时返回 \"unnamed\"。");
    glue::def(m, "_sanitize_filename", "(name: str) -> str", sanitize_filename);
    glue::def(m, "_open_readable", "(file: Any) -> io.BufferedReader", open_readable,
              "把输入转换为可读取的字节流。\n\n"
              "路径以二进制模式打开；带 file 属性的上传对象取其 file；其余带 read 的对象原样使用。"
              "读取前尝试 seek(0)；文本流整体读出并按 UTF-8 编码后包装为 BufferedReader。\n\n"
              "Raises:\n    TypeError: 输入既不是路径也不可读取。");
    glue::def(m, "_normalize_exts", "(exts: Optional[Iterable[str]]) -> Optional[set[str]]",
              normalize_exts);
    glue::def(m, "save_uploaded_file",
              "(file: Any, subdir: str = 'uploads', filename_predix: str = '', *, "
              "allowed_exts: Optional[Iterable[str]] = None, min_size: Optional[int] = None, "
              "max_size: Optional[int] = None, hash_alg: Optional[str] = None, "
              "chunk_size: int = 1048576, return_info: bool = False) -> Union[Path, Dict[str, Any]]",
              save_uploaded_file,
              "把上传的文件保存到临时目录下的子目录中，不覆盖已有文件。\n\n"
              "Args:\n"
              "    file (Any): 本地路径、Web 框架的上传对象（带 filename 与 file）或任意可读流。\n"
              "    subdir (str): 临时目录下的子目录，默认 \"uploads\"；必须位于临时目录之内。\n"
              "    filename_predix (str): 文件名前缀；为空时使用随机 UUID。\n"
              "    allowed_exts (Optional[Iterable[str]]): 允许的扩展名（不区分大小写，可带或不带点）。\n"
              "    min_size (Optional[int]): 最小字节数。\n"
              "    max_size (Optional[int]): 最大字节数。\n"
              "    hash_alg (Optional[str]): 摘要算法名（如 \"sha256\"），须为定长摘要。\n"
              "    chunk_size (int): 每次读取的字节数，默认 1 MiB。\n"
              "    return_info (bool): 为 True 时返回包含路径、文件名、大小与摘要的字典。\n\n"
              "Returns:\n"
              "    Union[Path, Dict[str, Any]]: 保存后文件的绝对路径，或信息字典。\n\n"
              "Raises:\n"
              "    ValueError: 文件为空、目录或文件名越界、扩展名不被允许、大小越界或哈希算法不受支持。\n"
              "    TypeError: 输入既不是路径也不可读取。");
    glue::def(m, "_demo", "()", demo);
}
