// halvora.network.upload: store an uploaded file under the temporary
// directory, streamed in chunks, with name cleaning, an extension whitelist,
// size bounds and an optional digest.
#include "glue.hpp"
#include "ops.hpp"

#include <exception>
#include <utility>

namespace py = pybind11;

namespace {

// Applies to the stem alone and counts characters, not bytes. The extension is added back uncut,
// so a 100-character stem with ".txt" ends up 84 characters long.
constexpr Py_ssize_t kMaxStem = 80;

using glue::own;

using glue::attr;
using glue::cat;
using glue::compare;
using glue::ignoring;
using glue::is_instance;
using glue::truth;
using glue::value_error;

using glue::text_of;

bool is_path(glue::Call& c, py::handle file) {
    if (PyUnicode_Check(file.ptr())) return true;
    py::object os = c.g("os");
    return is_instance(file, glue::attr(c, os, "PathLike"));
}

// Stem and extension: the extension runs from the last dot when some
// character before that dot is not a dot (so ".env" and "..." have none).
std::pair<py::object, py::object> split_ext(py::handle name) {
    // The length and character macros below do not check their argument, so a non-str must be
    // turned away first.
    if (!PyUnicode_Check(name.ptr())) glue::raise(PyExc_TypeError, "file name must be str");
    PyObject* s = name.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // Searches backwards over the whole string. The result is -1 when there is no dot and -2 on
    // error; with -1 the loop below does not run and the name has no extension.
    Py_ssize_t dot = PyUnicode_FindChar(s, '.', 0, n, -1);
    if (dot == -2) throw py::error_already_set();
    bool has = false;
    // For "a.tar.gz" the last dot is at 5 and the character at 0 is not a dot, giving "a.tar" and
    // ".gz". For "..a" the last dot is at 1 with only a dot before it, so the whole name is the
    // stem.
    for (Py_ssize_t i = 0; i < dot && !has; ++i) has = PyUnicode_READ_CHAR(s, i) != '.';
    if (!has) return {py::reinterpret_borrow<py::object>(name), py::str("")};
    return {own(PyUnicode_Substring(s, 0, dot)), own(PyUnicode_Substring(s, dot, n))};
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

py::object basename(glue::Call& c, py::handle path) {
    py::object os = c.g("os");
    py::object ospath = glue::attr(c, os, "path");
    return glue::method(c, ospath, "basename", path);
}

py::object guess_original_name(glue::Call& c) {
    enum { FILE_ };
    py::handle file = c[FILE_];
    if (is_path(c, file)) return basename(c, text_of(file));
    for (const char* attr : {"filename", "name"}) {
        py::object v = glue::attr_or(c, file, attr, py::handle());
        if (!v || !PyUnicode_Check(v.ptr())) continue;
        if (truth(glue::method(c, v, "strip"))) return basename(c, v);
    }
    return py::str("unnamed");
}

py::object sanitize_filename(glue::Call& c) {
    enum { NAME };
    py::str slash("/");
    py::object s = glue::method(c, c[NAME], "replace", py::str("\\"), slash);
    py::object parts = glue::method(c, s, "rpartition", slash);
    s = glue::method(c, own(PySequence_GetItem(parts.ptr(), 2)), "strip");
    if (!truth(s)) return py::str("unnamed");
    auto [stem, ext] = split_ext(s);
    if (PyUnicode_GET_LENGTH(stem.ptr()) > kMaxStem) stem = own(PyUnicode_Substring(stem.ptr(), 0, kMaxStem));
    return glue::cat({stem, ext});
}

py::object open_readable(glue::Call& c) {
    enum { FILE_ };
    py::handle file = c[FILE_];
    if (is_path(c, file)) return glue::call0(c.g("open"), file, py::str("rb"));
    py::object inner = glue::attr_or(c, file, "file", py::handle());
    py::object stream = (inner && truth(inner)) ? inner : py::reinterpret_borrow<py::object>(file);
    if (!glue::attr_or(c, stream, "read", py::handle()))
        glue::raise(c.g("TypeError"), "Unsupported file input: must be path-like or file-like with .read");
    ignoring([&] { glue::method(c, stream, "seek", py::int_(0)); });
    py::object io = c.g("io");
    if (is_instance(stream, glue::attr(c, io, "BufferedReader"))) return stream;
    if (is_instance(stream, glue::attr(c, io, "TextIOBase"))) {
        py::object data = glue::method(c, glue::method(c, stream, "read"), "encode");
        py::object buf = glue::method(c, io, "BytesIO", data);
        return glue::method(c, io, "BufferedReader", buf);
    }
    return stream;
}

py::object normalize_exts(glue::Call& c) {
    enum { EXTS };
    py::handle exts = c[EXTS];
    if (!truth(exts)) return py::none();
    py::set out;
    py::object it = own(PyObject_GetIter(exts.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object e = py::reinterpret_steal<py::object>(raw);
        if (!truth(e)) continue;
        e = glue::method(c, glue::method(c, e, "lower"), "strip");
        if (truth(glue::method(c, e, "startswith", py::str(".")))) {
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

void remove_file(glue::Call& c, py::handle dest) {
    ignoring([&] {
        py::object unlink = glue::attr(c, dest, "unlink");
        py::dict kw;
        kw["missing_ok"] = true;
        py::object empty = py::tuple();
        own(PyObject_Call(unlink.ptr(), empty.ptr(), kw.ptr()));
    });
}

void close_if_open(glue::Call& c, py::handle f) {
    ignoring([&] {
        py::object closed = glue::attr(c, f, "closed");
        if (!truth(closed)) glue::method(c, f, "close");
    });
}

// The bitwise or of the named os flags.
py::object os_flags(glue::Call& c, py::handle os, std::initializer_list<const char*> names) {
    py::object out = py::int_(0);
    for (const char* n : names) out = own(PyNumber_Or(out.ptr(), attr(c, os, n).ptr()));
    return out;
}

// File type and permission bits of st_mode (as the stat module numbers them).
constexpr long kTypeMask = 0170000, kLinkType = 0120000;
constexpr long kOthersWrite = 0002, kSticky = 01000;

long mode_of(glue::Call& c, py::handle st) {
    long m = PyLong_AsLong(attr(c, st, "st_mode").ptr());
    if (m == -1 && PyErr_Occurred()) throw py::error_already_set();
    return m;
}

// An open descriptor, closed with os.close by reset(): when the next one is
// taken, and when the call is done (save_uploaded_file resets it on every
// way out). An error of the close itself is ignored; an interrupt goes on,
// the descriptor counted as closed.
struct Descriptor {
    glue::Call& c;
    py::object os;
    py::object fd;
    Descriptor(glue::Call& call, py::object module) : c(call), os(std::move(module)) {}
    Descriptor(const Descriptor&) = delete;
    void reset(py::object next = py::object()) {
        py::object old = std::exchange(fd, std::move(next));
        if (old) ignoring([&] { glue::method(c, os, "close", old); });
    }
    // Only a descriptor that no reset() closed is left here; a destructor
    // cannot raise, so an interrupt of its close is reported as unraisable.
    ~Descriptor() {
        if (!fd) return;
        try {
            reset();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("closing an upload folder");
        } catch (...) {
        }
    }
};

// One folder on the way to the target: it must belong to the caller or to
// root, and others may write it only when it is sticky (as /tmp is).
void check_folder(glue::Call& c, py::handle os, py::handle fd, py::handle where) {
    py::object st = glue::method(c, os, "fstat", fd);
    py::object uid = attr(c, st, "st_uid");
    py::object me = glue::method(c, os, "geteuid");
    if (!compare(uid, me, Py_EQ) && !compare(uid, py::int_(0), Py_EQ))
        value_error(c, cat({py::str("上传目录属于其他用户: "), text_of(where)}));
    const long mode = mode_of(c, st);
    if ((mode & kOthersWrite) && !(mode & kSticky))
        value_error(c, cat({py::str("上传目录可被其他用户写入: "), text_of(where)}));
}

// `name` in the folder open as `dirfd` is a symbolic link (false when it
// cannot be looked at).
bool is_link_at(glue::Call& c, py::handle os, py::handle name, py::handle dirfd) {
    try {
        py::object st = glue::call(c, attr(c, os, "stat"), {name.ptr()},
                                   {{"dir_fd", dirfd.ptr()}, {"follow_symlinks", Py_False}});
        return (mode_of(c, st) & kTypeMask) == kLinkType;
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        return false;
    }
}

// The folder the file goes into. Where os.open takes dir_fd, the folder is
// opened level by level from the temporary directory, never through a
// link, each level checked on the descriptor it was opened as, and it stays
// open for the rest of the call: the file is created, looked up and removed
// relative to it, so renaming the folder or one above it after the check
// cannot move the file elsewhere. Without dir_fd (Windows) names are joined
// to the folder's path.
struct Folder {
    glue::Call& c;
    py::object os;
    py::object path;  // the checked folder: absolute, links resolved
    Descriptor dir;   // its descriptor (null without dir_fd)
    py::object dev, ino;  // identity of the file this call created

    Folder(glue::Call& call, py::object module, py::object target)
        : c(call), os(module), path(std::move(target)), dir(call, module) {}

    bool held() const { return static_cast<bool>(dir.fd); }

    py::object at(py::handle name) const { return own(PyNumber_TrueDivide(path.ptr(), name.ptr())); }

    // Opens (creating what is missing, 0700) the target below `base`.
    void open(py::handle base) {
        py::object dir_flags = os_flags(c, os, {"O_RDONLY", "O_DIRECTORY", "O_NOFOLLOW"});
        py::object os_open = attr(c, os, "open");
        py::object os_mkdir = attr(c, os, "mkdir");
        dir.reset(glue::call(c, os_open, {text_of(base).ptr(), dir_flags.ptr()}));
        py::object parts = attr(c, glue::method(c, path, "relative_to", base), "parts");
        py::object level = py::reinterpret_borrow<py::object>(base);
        py::object folder_mode = py::int_(0700);
        for (py::handle part : parts) {
            level = own(PyNumber_TrueDivide(level.ptr(), part.ptr()));
            std::exception_ptr existed;
            try {
                glue::call(c, os_mkdir, {part.ptr(), folder_mode.ptr()}, {{"dir_fd", dir.fd.ptr()}});
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileExistsError)) throw;
                existed = std::current_exception();
            }
            py::object next;
            try {
                next = glue::call(c, os_open, {part.ptr(), dir_flags.ptr()}, {{"dir_fd", dir.fd.ptr()}});
            } catch (py::error_already_set& e) {
                if (!glue::is_exception(e)) throw;
                if (is_link_at(c, os, part, dir.fd))
                    value_error(c, cat({py::str("上传目录不能是符号链接: "), text_of(level)}));
                // A file where a folder should be: mkdir's own error, as before.
                if (existed && e.matches(PyExc_NotADirectoryError)) std::rethrow_exception(existed);
                throw;
            }
            dir.reset(std::move(next));
            check_folder(c, os, dir.fd, level);
        }
        if (PyObject_Length(parts.ptr()) == 0) check_folder(c, os, dir.fd, level);
    }

    // The name is taken (by anything, a dangling link included).
    bool taken(py::handle name) {
        if (!held()) {
            py::object ospath = attr(c, os, "path");
            return truth(glue::method(c, ospath, "lexists", at(name)));
        }
        try {
            glue::call(c, attr(c, os, "stat"), {name.ptr()},
                       {{"dir_fd", dir.fd.ptr()}, {"follow_symlinks", Py_False}});
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return false;  // as os.path.lexists: the exclusive creation decides
        }
    }

    // Creates `name` exclusively (never through a link, 0600) and opens it
    // for binary writing; FileExistsError when the name is taken.
    py::object create(py::handle name) {
        py::object open = c.g("open");
        if (!held()) return glue::call0(open, at(name), py::str("xb"));
        py::object flags = os_flags(c, os, {"O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW"});
        py::object file_mode = py::int_(0600);
        py::object fd = glue::call(c, attr(c, os, "open"), {name.ptr(), flags.ptr(), file_mode.ptr()},
                                   {{"dir_fd", dir.fd.ptr()}});
        py::object out;
        try {
            py::object st = glue::method(c, os, "fstat", fd);
            dev = attr(c, st, "st_dev");
            ino = attr(c, st, "st_ino");
            out = glue::call0(open, fd, py::str("wb"));
        } catch (...) {
            std::exception_ptr err = std::current_exception();
            ignoring([&] { glue::method(c, os, "close", fd); });
            if (dev) remove(name);
            std::rethrow_exception(err);
        }
        return out;
    }

    // `st` describes the file this call created.
    bool ours(py::handle st) {
        return dev && (mode_of(c, st) & kTypeMask) != kLinkType && compare(attr(c, st, "st_dev"), dev, Py_EQ) &&
               compare(attr(c, st, "st_ino"), ino, Py_EQ);
    }

    // Removes the file this call created, errors ignored; with the folder
    // held only while `name` still is that file.
    void remove(py::handle name) {
        if (!held()) return remove_file(c, at(name));
        ignoring([&] {
            py::object st = glue::call(c, attr(c, os, "stat"), {name.ptr()},
                                       {{"dir_fd", dir.fd.ptr()}, {"follow_symlinks", Py_False}});
            if (ours(st)) glue::call(c, attr(c, os, "unlink"), {name.ptr()}, {{"dir_fd", dir.fd.ptr()}});
        });
    }

    // Where the file is: the checked folder's path and its name, which must
    // still name the file written (not a link, not another file); else the
    // file is removed and the call fails.
    py::object result(py::handle name) {
        if (!held()) return glue::method(c, at(name), "resolve");
        py::object where = at(name);
        bool same = false;
        try {
            same = ours(glue::method(c, os, "lstat", where));
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
        }
        if (!same) {
            remove(name);
            value_error(c, cat({py::str("保存后的路径已不再指向写入的文件: "), text_of(where)}));
        }
        return where;
    }
};

// Target directory: beneath the temporary directory, links resolved, then
// created (and, where the platform allows, opened and checked level by level).
void open_target(glue::Call& c, Folder& folder, py::handle base) {
    py::object os = c.g("os");
    int dir_fd = PySequence_Contains(attr(c, os, "supports_dir_fd").ptr(), attr(c, os, "open").ptr());
    if (dir_fd < 0) glue::throw_pending();
    if (dir_fd) {
        folder.open(base);
    } else {
        glue::call(c, attr(c, folder.path, "mkdir"), {}, {{"parents", Py_True}, {"exist_ok", Py_True}});
    }
}

// The prefix, "_" and the cleaned name of the input.
py::object candidate_name(glue::Call& c, py::handle cleaned) {
    py::object prefix = glue::method(c, c[PREFIX], "strip");
    if (!truth(prefix)) prefix = attr(c, glue::method(c, c.g("uuid"), "uuid4"), "hex");
    return cat({prefix, py::str("_"), cleaned});
}

// Whitelist: the cleaned name's extension must be one of allowed_exts.
void check_extension(glue::Call& c, py::handle cleaned) {
    py::object exts = glue::call0(c.g("_normalize_exts"), c[ALLOWED]);
    if (exts.is_none()) return;
    py::object ext = glue::method(c, split_ext(cleaned).second, "lower");
    if (PyUnicode_GET_LENGTH(ext.ptr()) > 0 && PyUnicode_READ_CHAR(ext.ptr(), 0) == '.')
        ext = own(PyUnicode_Substring(ext.ptr(), 1, PyUnicode_GET_LENGTH(ext.ptr())));
    int has = PySequence_Contains(exts.ptr(), ext.ptr());
    if (has < 0) glue::throw_pending();
    if (has) return;
    py::object allowed = glue::call0(c.g("sorted"), exts);
    value_error(c, cat({py::str("不被允许的文件扩展名: ."), ext, py::str("，允许值: "), text_of(allowed)}));
}

// Destination names: the candidate, then its numbered forms stem-N.ext.
struct Names {
    glue::Call& c;
    py::object stem, ext;
    long counter = 0;
    Names(glue::Call& call, py::handle candidate) : c(call) {
        auto parts = split_ext(candidate);
        stem = parts.first;
        ext = parts.second;
    }
    py::object next() { return cat({stem, py::str("-"), text_of(py::int_(++counter)), ext}); }
};

// Size bounds on disk, for path inputs, before anything is copied.
void check_size_on_disk(glue::Call& c, py::handle file) {
    py::handle min_size = c[MIN_SIZE], max_size = c[MAX_SIZE];
    py::object size = glue::method(c, attr(c, c.g("os"), "path"), "getsize", file);
    if (!max_size.is_none() && compare(size, max_size, Py_GT))
        value_error(c, cat({py::str("文件过大："), text_of(size), py::str(" > "), text_of(max_size),
                            py::str(" 字节")}));
    if (!min_size.is_none() && compare(size, min_size, Py_LT))
        value_error(c, cat({py::str("文件过小："), text_of(size), py::str(" < "), text_of(min_size),
                            py::str(" 字节")}));
}

// Digest: a name the host offers, with a fixed digest length; empty when
// hash_alg is false.
py::object make_digest(glue::Call& c) {
    py::handle hash_alg = c[HASH_ALG];
    if (!truth(hash_alg)) return py::object();
    py::object alg = glue::method(c, glue::method(c, hash_alg, "lower"), "strip");
    py::object hashlib = c.g("hashlib");
    auto refuse = [&]() {
        py::object listed = glue::call0(c.g("sorted"), attr(c, hashlib, "algorithms_guaranteed"));
        value_error(c, cat({py::str("不支持的哈希算法: "), text_of(hash_alg), py::str(". 可用: "),
                            text_of(listed)}));
    };
    int has = PySequence_Contains(attr(c, hashlib, "algorithms_available").ptr(), alg.ptr());
    if (has < 0) glue::throw_pending();
    if (!has) refuse();
    py::object digest = glue::method(c, hashlib, "new", alg);
    // shake_128 and shake_256 need a length for every digest they give.
    if (!truth(attr(c, digest, "digest_size"))) refuse();
    return digest;
}

// Copies src into out in chunks, updating the digest; the size bound is
// checked after every chunk. Returns the byte count.
py::object copy_chunks(glue::Call& c, Folder& folder, py::handle name, py::handle src,
                       py::handle out, py::handle digest) {
    py::handle max_size = c[MAX_SIZE];
    py::object read = attr(c, src, "read");
    py::object write = attr(c, out, "write");
    py::object update;
    if (digest) update = attr(c, digest, "update");
    long long count = 0;
    for (;;) {
        py::object chunk = glue::call0(read, c[CHUNK]);
        if (!truth(chunk)) break;
        glue::call0(write, chunk);
        count += glue::length(chunk);
        if (update) glue::call0(update, chunk);
        if (max_size.is_none()) continue;
        py::object cnt = own(PyLong_FromLongLong(count));
        if (!compare(cnt, max_size, Py_GT)) continue;
        ignoring([&] {
            glue::method(c, out, "flush");
            glue::method(c, c.g("os"), "fsync", glue::method(c, out, "fileno"));
        });
        glue::method(c, out, "close");
        folder.remove(name);
        value_error(c, cat({py::str("文件写入过程中超过最大大小限制: "), text_of(cnt), py::str(" > "),
                            text_of(max_size), py::str(" 字节")}));
    }
    return own(PyLong_FromLongLong(count));
}

// The steps of save_uploaded_file once the target is known.
py::object save_into(glue::Call& c, Folder& folder, py::handle base, py::handle target) {
    py::handle file = c[FILE_], min_size = c[MIN_SIZE];
    open_target(c, folder, base);

    py::object original = glue::call0(c.g("_guess_original_name"), file);
    py::object cleaned = glue::call0(c.g("_sanitize_filename"), original);
    py::object candidate = candidate_name(c, cleaned);
    check_extension(c, cleaned);

    // Destination: directly in the target directory, under a free name (a
    // symbolic link counts as taken, dangling or not).
    if (!compare(attr(c, folder.at(candidate), "parent"), target, Py_EQ))
        value_error(c, cat({py::str("文件名不合法，保存位置不在上传目录内: "), text_of(candidate)}));
    Names names(c, candidate);
    py::object name = candidate;
    while (folder.taken(name)) name = names.next();

    const bool from_path = is_path(c, file);
    if (from_path) check_size_on_disk(c, file);
    py::object digest = make_digest(c);

    py::object src = glue::call0(c.g("_open_readable"), file);
    py::object out;
    bool created = false;
    try {
        // Exclusive creation: an existing name or a planted link is never
        // opened; the next numbered name is tried instead.
        for (;;) {
            try {
                out = folder.create(name);
                break;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileExistsError)) throw;
            }
            name = names.next();
        }
        created = true;
        py::object count = copy_chunks(c, folder, name, src, out, digest);
        glue::method(c, out, "close");
        if (!min_size.is_none() && compare(count, min_size, Py_LT)) {
            folder.remove(name);
            value_error(c, cat({py::str("文件小于最小大小限制: "), text_of(count), py::str(" < "),
                                text_of(min_size), py::str(" 字节")}));
        }
        if (from_path) close_if_open(c, src);

        py::object saved = folder.result(name);
        if (!truth(c[RETURN_INFO])) return saved;
        py::dict info;
        info["path"] = saved;
        info["filename"] = attr(c, saved, "name");
        info["size"] = count;
        if (digest) {
            info["hash_alg"] = attr(c, digest, "name");
            info["hash_hex"] = glue::method(c, digest, "hexdigest");
        }
        return std::move(info);
    } catch (...) {
        // A failed call leaves no partial file behind.
        std::exception_ptr err = std::current_exception();
        if (out) ignoring([&] { glue::method(c, out, "close"); });
        if (created) folder.remove(name);
        if (from_path) close_if_open(c, src);
        std::rethrow_exception(err);
    }
}

py::object save_uploaded_file(glue::Call& c) {
    py::handle file = c[FILE_];
    if (file.is_none()) value_error(c, py::str("文件为空，无法保存"));

    py::object tmp_path = glue::call0(c.g("Path"), glue::method(c, c.g("tempfile"), "gettempdir"));
    py::object base = glue::method(c, tmp_path, "resolve");
    py::object target = glue::method(c, own(PyNumber_TrueDivide(tmp_path.ptr(), c[SUBDIR].ptr())), "resolve");
    if (!truth(glue::method(c, target, "is_relative_to", base)))
        value_error(c, cat({py::str("上传目录必须位于临时目录之内: "), text_of(target)}));
    Folder folder(c, c.g("os"), target);
    // The folder's descriptor is closed on every way out, as `finally` would.
    py::object saved;
    std::exception_ptr failure;
    try {
        saved = save_into(c, folder, base, target);
    } catch (...) {
        failure = std::current_exception();
    }
    folder.dir.reset();
    if (failure) std::rethrow_exception(failure);
    return saved;
}

py::object demo(glue::Call& c) {
    py::str readme("README.md"), mode("r"), utf8("utf-8");
    py::object f;
    try {
        f = glue::call(c, c.g("open"), {readme.ptr(), mode.ptr()}, {{"encoding", utf8.ptr()}});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        // The demonstration saves the README.md of the working directory; say
        // so in one line instead of a traceback when it is not there.
        py::object cwd = glue::method(c, glue::import("os"), "getcwd");
        py::object note = glue::method(c,
                                       py::str("python -m halvora upload: this demonstration saves ./README.md and "
                                               "there is none in {}; run it where a README.md is (a clone's root)"),
                                       "format", cwd);
        py::object stderr_ = glue::attr(c, glue::import("sys"), "stderr");
        glue::call(c, c.g("print"), {note.ptr()}, {{"file", stderr_.ptr()}});
        return py::int_(1);
    }
    py::object save = c.g("save_uploaded_file");
    py::object first = glue::call0(save, f);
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
    return py::int_(0);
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
              "新建的目录权限为 0700，文件为 0600；属于其他用户、或可被他人写入而未设粘滞位的\n"
              "上传目录会被拒绝。\n\n"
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
              "    ValueError: 文件为空、目录或文件名越界、上传目录不安全、保存后路径被替换、\n"
              "        扩展名不被允许、大小越界或哈希算法不受支持。\n"
              "    TypeError: 输入既不是路径也不可读取。");
    glue::def(m, "_demo", "()", demo);
}
