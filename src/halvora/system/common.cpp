// halvora.system.common: the command helpers of the inventory and the probes.
//
// _run_cmd never raises for a missing, failing or over-time program: the
// result is always (code, output, error text) with a non-zero code for every
// kind of failure. Programs get no standard input, run under a time limit
// (30 s unless the caller gives one; NaN also means 30 s, infinity none) and
// are killed with their process group when it runs out. A bare program name
// is looked up on PATH only (never the current folder); output is captured
// capped (pipes read as they fill on POSIX, temporary files elsewhere) and
// decoded without ever raising.
#include "glue.hpp"
#include "ops.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#endif

namespace py = pybind11;

namespace {

constexpr double kDefaultTimeout = 30.0;
// A limit beyond this many seconds (about 31 years), infinity included, is
// no limit: it never reaches the clock arithmetic.
constexpr double kLongestTimeout = 1e9;
constexpr Py_ssize_t kOutputCap = 8 * 1024 * 1024;  // bytes kept per stream

// The exit code stays the Python int the child's wait() gave: no C type
// can hold every code (a Windows crash is 0xC0000005, past a 32-bit long).
py::object result(py::object code, py::object out, py::object err) {
    return py::make_tuple(std::move(code), std::move(out), std::move(err));
}
py::object result(long long code, py::object out, py::object err) {
    return result(py::int_(code), std::move(out), std::move(err));
}

// Bytes to text: UTF-8 when it is, else the locale's encoding with
// replacement; line ends normalised as text-mode pipes would (with wmic's
// "\r\r\n" kept as one line end).
py::object decode(glue::Call& c, py::bytes raw) {
    PyObject* s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()),
                                       "strict");
    if (!s) {
        glue::absorb(PyExc_UnicodeDecodeError);
        // The locale's encoding; whatever goes wrong with it (no such codec,
        // a name that is no text or holds a NUL, a codec that fails) leaves
        // UTF-8 with replacement.
        glue::ignoring([&] {
            py::object enc = glue::text_of(
                glue::method(c, c.g("locale"), "getpreferredencoding", py::handle(Py_False)));
            Py_ssize_t n = 0;
            const char* name = PyUnicode_AsUTF8AndSize(enc.ptr(), &n);
            if (!name) glue::throw_pending();
            if (std::strlen(name) != static_cast<size_t>(n)) return;
            s = glue::own(PyUnicode_FromEncodedObject(raw.ptr(), name, "replace")).release().ptr();
        });
        if (!s) {
            s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()),
                                     "replace");
            if (!s) throw py::error_already_set();
        }
    }
    py::str text = py::reinterpret_steal<py::str>(s);
    if (PyUnicode_FindChar(s, '\r', 0, PyUnicode_GET_LENGTH(s), 1) >= 0) {
        PyObject *crcrlf = c.name("\r\r\n"), *crlf = c.name("\r\n"), *cr = c.name("\r"), *lf = c.name("\n");
        text = glue::method(c, text, "replace", crcrlf, lf);
        text = glue::method(c, text, "replace", crlf, lf);
        text = glue::method(c, text, "replace", cr, lf);
    }
    return std::move(text);
}

// The program search: PATH entries that are absolute folders, nothing else.
py::object find_program(glue::Call& c, py::handle name) {
    py::object os = c.g("os");
    py::object env = glue::attr(c, os, "environ");
    PyObject* var = c.name("PATH");
    py::object path = glue::method(c, env, "get", var, glue::attr(c, os, "defpath"));
    py::list keep;
    for (auto entry : glue::method(c, path, "split", glue::attr(c, os, "pathsep"))) {
        if (py::len(entry) == 0) continue;
        if (!glue::truth(glue::method(c, glue::attr(c, os, "path"), "isabs", entry))) continue;
        keep.append(entry);
    }
    if (py::len(keep) == 0) return py::none();
    py::object joined = glue::method(c, py::str(glue::attr(c, os, "pathsep")), "join", keep);
    py::object which = glue::attr(c, c.g("shutil"), "which");
    return glue::call(c, which, {name.ptr()}, {{"path", joined.ptr()}});
}

bool is_bare(glue::Call& c, py::handle prog) {
    py::object os = c.g("os");
    py::str s = py::str(glue::method(c, os, "fspath", prog));
    if (glue::truth(glue::method(c, s, "__contains__", glue::attr(c, os, "sep")))) return false;
    py::object alt = glue::attr(c, os, "altsep");
    if (!alt.is_none() && glue::truth(glue::method(c, s, "__contains__", alt))) return false;
    return true;
}

// What the file holds (up to kOutputCap bytes), as bytes: read() must give
// a bytes-like object, anything else is the usual TypeError.
py::bytes read_capped(glue::Call& c, py::handle f) {
    glue::method(c, f, "seek", py::int_(0));
    py::object data = glue::method(c, f, "read", py::int_(kOutputCap));
    return py::reinterpret_steal<py::bytes>(glue::own(PyBytes_FromObject(data.ptr())).release());
}

// Kills the child (with its process group on POSIX); when that fails, the
// child alone, that error ignored. An interrupt goes on.
void kill_tree(glue::Call& c, py::handle proc, bool group) {
    try {
        if (group) {
            glue::method(c, c.g("os"), "killpg", glue::attr(c, proc, "pid"),
                         glue::attr(c, c.g("signal"), "SIGKILL"));
        } else {
            glue::method(c, proc, "kill");
        }
        return;
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
    }
    glue::ignoring([&] { glue::method(c, proc, "kill"); });
}

// Each close in `closes` run, an error of one ignored (`except Exception:
// pass`); an interrupt goes on once all have run.
void close_each(std::initializer_list<std::function<void()>> closes) {
    std::exception_ptr stop;
    for (const auto& close : closes) {
        try {
            glue::ignoring(close);
        } catch (...) {
            if (!stop) stop = std::current_exception();
        }
    }
    if (stop) std::rethrow_exception(stop);
}

// body(), then cleanup() whatever happened, as `try: ... finally:` runs
// them: an error that the cleanup raises replaces the body's.
template <class Body, class Cleanup>
auto then_finally(Body&& body, Cleanup&& cleanup) {
    decltype(body()) out;
    std::exception_ptr failure;
    try {
        out = body();
    } catch (...) {
        failure = std::current_exception();
    }
    cleanup();
    if (failure) std::rethrow_exception(failure);
    return out;
}

#ifndef _WIN32
using Clock = std::chrono::steady_clock;

// The descriptor of the child's pipe `stream`, as select and poll take a
// file: its fileno(), which must be an int.
int pipe_fd(glue::Call& c, py::handle proc, const char* stream) {
    int fd = PyObject_AsFileDescriptor(glue::attr(c, proc, stream).ptr());
    if (fd < 0) glue::throw_pending();
    return fd;
}

// Reads both pipes until both reach end of file (true) or the deadline
// passes (false), keeping at most kOutputCap bytes of each and discarding
// the rest so a chatty child never blocks. The GIL is released while
// waiting; signals are looked at every 100 ms.
bool drain(int fo, int fe, Clock::time_point deadline, std::string& out, std::string& err) {
    int fds[2] = {fo, fe};
    std::string* bufs[2] = {&out, &err};
    bool open[2] = {true, true};
    std::vector<char> chunk(65536);
    while (open[0] || open[1]) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p[2];
        int which[2];
        int n = 0;
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                p[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        int r, wait_errno;
        int wait_ms = static_cast<int>(left < 100 ? left : 100);
        // errno is taken before anything else runs: the signal handlers
        // below may make OS calls of their own.
        Py_BEGIN_ALLOW_THREADS r = poll(p, n, wait_ms);
        wait_errno = errno;
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        if (r < 0) {
            if (wait_errno == EINTR) continue;
            return true;  // cannot wait on the pipes: take what came
        }
        for (int k = 0; k < n; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            int i = which[k];
            ssize_t got;
            int read_errno;
            Py_BEGIN_ALLOW_THREADS got = read(fds[i], chunk.data(), chunk.size());
            read_errno = errno;
            Py_END_ALLOW_THREADS
            if (got > 0) {
                size_t room = kOutputCap - std::min<size_t>(bufs[i]->size(), kOutputCap);
                bufs[i]->append(chunk.data(), std::min<size_t>(room, static_cast<size_t>(got)));
            } else if (got == 0 || (read_errno != EINTR && read_errno != EAGAIN)) {
                open[i] = false;
            }
        }
    }
    return true;
}
#endif

// The time limit, made safe for the clock before any conversion: NaN is no
// number of seconds and gets the default, a limit past kLongestTimeout (inf
// too) is none, and one below zero has already run out.
struct Limit {
    py::object shown;  // as the time-out note writes it
    double seconds;
    bool unlimited;
};

Limit time_limit(py::handle timeout) {
    Limit l{py::reinterpret_borrow<py::object>(timeout), 0, false};
    if (timeout.is_none()) l.shown = py::float_(kDefaultTimeout);
    l.seconds = py::float_(l.shown).cast<double>();
    if (std::isnan(l.seconds)) {
        l.shown = py::float_(kDefaultTimeout);
        l.seconds = kDefaultTimeout;
    }
    l.unlimited = l.seconds > kLongestTimeout;
    if (l.seconds < 0) l.seconds = 0;
    return l;
}

// The program and its arguments as Popen gets them: the command text with
// shell, else a new list (the caller's own is never changed) whose bare
// program name is looked up on PATH. An empty object when it is ready; else
// the failure triple to give back.
py::object command_line(glue::Call& c, py::handle cmd, bool shell, py::object& argv) {
    if (shell) {
        if (!PyUnicode_Check(cmd.ptr()))
            return result(2, py::str(""), py::str("shell=True takes one command string"));
        argv = py::reinterpret_borrow<py::object>(cmd);
        return py::object();
    }
    py::list lst;
    if (PyUnicode_Check(cmd.ptr()) || PyBytes_Check(cmd.ptr())) {
        lst.append(cmd);
    } else {
        lst = py::reinterpret_borrow<py::list>(glue::own(PySequence_List(cmd.ptr())));
    }
    if (py::len(lst) == 0) return result(2, py::str(""), py::str("empty command"));
    py::object prog = lst[0];
    if (is_bare(c, prog)) {
        py::object found = find_program(c, prog);
        if (found.is_none())
            return result(127, py::str(""), py::str("{}: command not found").format(py::str(prog)));
        lst[0] = found;
    }
    argv = lst;
    return py::object();
}

// What a finished (or killed) child left.
struct Ran {
    py::object code = py::int_(0);  // what the child's wait() gave
    bool timed_out = false;
    py::bytes out, err;
};

#ifndef _WIN32
// POSIX: the child in a session of its own, its output read from pipes as
// it comes; on time-out the whole process group is killed. Both pipe ends
// are closed when the call is done.
Ran run_with_pipes(glue::Call& c, py::handle argv, bool shell, const Limit& limit) {
    py::object subprocess = c.g("subprocess");
    py::object proc = glue::call(c, glue::attr(c, subprocess, "Popen"), {argv.ptr()},
                                 {{"stdin", glue::attr(c, subprocess, "DEVNULL").ptr()},
                                  {"stdout", glue::attr(c, subprocess, "PIPE").ptr()},
                                  {"stderr", glue::attr(c, subprocess, "PIPE").ptr()},
                                  {"shell", shell ? Py_True : Py_False},
                                  {"start_new_session", Py_True}});
    auto body = [&] {
        auto deadline = limit.unlimited ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                             std::chrono::duration<double>(limit.seconds));
        Ran ran;
        std::string out, err;
        try {
            ran.timed_out =
                !drain(pipe_fd(c, proc, "stdout"), pipe_fd(c, proc, "stderr"), deadline, out, err);
            if (!ran.timed_out) {
                double left = std::chrono::duration<double>(deadline - Clock::now()).count();
                py::object wait_for = limit.unlimited ? py::object(py::none()) : py::float_(left > 0 ? left : 0.0);
                ran.code = glue::method(c, proc, "wait", wait_for);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(glue::attr(c, subprocess, "TimeoutExpired"))) {
                kill_tree(c, proc, true);  // interrupted: leave no child behind
                throw;
            }
            ran.timed_out = true;
        }
        if (ran.timed_out) {
            kill_tree(c, proc, true);
            glue::method(c, proc, "wait");
            ran.code = py::int_(-9);
        }
        ran.out = py::bytes(out);
        ran.err = py::bytes(err);
        return ran;
    };
    return then_finally(body, [&] {
        close_each({[&] { glue::method(c, glue::attr(c, proc, "stdout"), "close"); },
                    [&] { glue::method(c, glue::attr(c, proc, "stderr"), "close"); }});
    });
}
#endif

// Elsewhere: output captured through temporary files, read back capped;
// both files are closed when the call is done.
Ran run_with_files(glue::Call& c, py::handle argv, bool shell, const Limit& limit) {
    py::object subprocess = c.g("subprocess");
    py::object tempfile = c.g("tempfile");
    py::object out = glue::method(c, tempfile, "TemporaryFile");
    py::object err;
    auto body = [&] {
        err = glue::method(c, tempfile, "TemporaryFile");
        py::object proc = glue::call(c, glue::attr(c, subprocess, "Popen"), {argv.ptr()},
                                     {{"stdin", glue::attr(c, subprocess, "DEVNULL").ptr()},
                                      {"stdout", out.ptr()},
                                      {"stderr", err.ptr()},
                                      {"shell", shell ? Py_True : Py_False}});
        Ran ran;
        try {
            py::object wait_for = limit.unlimited ? py::object(py::none()) : py::float_(limit.seconds);
            ran.code = glue::method(c, proc, "wait", wait_for);
        } catch (py::error_already_set& e) {
            if (!e.matches(glue::attr(c, subprocess, "TimeoutExpired"))) {
                kill_tree(c, proc, false);
                throw;
            }
            ran.timed_out = true;
            kill_tree(c, proc, false);
            glue::method(c, proc, "wait");
            ran.code = py::int_(-9);
        }
        ran.out = read_capped(c, out);
        ran.err = read_capped(c, err);
        return ran;
    };
    return then_finally(body, [&] {
        close_each({[&] { glue::method(c, out, "close"); },
                    [&] { if (err) glue::method(c, err, "close"); }});
    });
}

py::object run_cmd(glue::Call& c) {
    enum { CMD, TIMEOUT, SHELL };
    try {
        const bool shell = glue::truth(c[SHELL]);
        py::object argv;
        if (py::object failed = command_line(c, c[CMD], shell, argv)) return failed;
        const Limit limit = time_limit(c[TIMEOUT]);
        Ran ran;
#ifndef _WIN32
        PyObject* posix = c.name("posix");
        if (glue::equals(glue::attr(c, c.g("os"), "name"), posix))
            ran = run_with_pipes(c, argv, shell, limit);
        else
#endif
            ran = run_with_files(c, argv, shell, limit);
        py::object out_text = decode(c, ran.out);
        py::object err_text = decode(c, ran.err);
        if (!ran.timed_out) return result(ran.code, out_text, err_text);
        py::object note = glue::method(c, py::str("timed out after {} seconds"), "format", limit.shown);
        if (py::len(err_text)) note = glue::cat({err_text, py::str("\n"), note});
        return result(ran.code, out_text, note);
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        long long code = 1;
        if (e.matches(PyExc_FileNotFoundError)) code = 127;
        else if (e.matches(PyExc_PermissionError)) code = 126;
        return result(code, py::str(""), glue::exc_str(e));
    }
}

py::object which(glue::Call& c) {
    enum { NAME };
    try {
        py::handle name = c[NAME];
        if (!is_bare(c, name)) {
            py::object os = c.g("os");
            py::object p = glue::method(c, os, "fspath", name);
            if (glue::truth(glue::method(c, glue::attr(c, os, "path"), "isfile", p)) &&
                glue::truth(glue::method(c, os, "access", p, glue::attr(c, os, "X_OK"))))
                return py::str(p);
            return py::none();
        }
        py::object found = find_program(c, name);
        if (found.is_none()) return py::none();
        return py::str(found);
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        return py::none();
    }
}

// One block of "Name : value" (PowerShell Format-List) or "Name=value"
// (wmic /format:list) lines to a dict; whichever separator comes first on
// a line splits it; lines without one are skipped. The lines are what the
// block's splitlines() gives; each must be a str (a subclass is read as the
// text it holds), anything else is the TypeError that str methods raise.
py::object kv(glue::Call& c) {
    enum { BLOCK };
    py::dict out;
    py::handle block = c[BLOCK];
    if (!PyUnicode_Check(block.ptr())) return std::move(out);
    py::object lines = glue::method(c, block, "splitlines");
    py::object it = glue::own(PyObject_GetIter(lines.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object line = py::reinterpret_steal<py::object>(next);
        PyObject* s = line.ptr();
        if (!PyUnicode_Check(s)) {
            PyErr_Format(PyExc_TypeError, "splitlines() gave a line of type %.200s, not str",
                         Py_TYPE(s)->tp_name);
            glue::throw_pending();
        }
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        Py_ssize_t colon = PyUnicode_FindChar(s, ':', 0, n, 1);
        Py_ssize_t eq = PyUnicode_FindChar(s, '=', 0, n, 1);
        Py_ssize_t at = colon < 0 ? eq : (eq < 0 ? colon : std::min(colon, eq));
        if (at < 0) continue;
        py::object key = glue::own(PyUnicode_Substring(s, 0, at));
        py::object val = glue::own(PyUnicode_Substring(s, at + 1, n));
        key = glue::method(c, key, "strip");
        if (PyUnicode_GET_LENGTH(key.ptr()) == 0) continue;
        out[key] = glue::method(c, val, "strip");
    }
    if (PyErr_Occurred()) glue::throw_pending();
    return std::move(out);
}

// int(text.strip()) for text, int(value) otherwise; None for None and for
// whatever int() refuses (ValueError, TypeError, OverflowError), whatever
// the strip() of a str subclass gave.
py::object safe_int(glue::Call& c) {
    enum { TEXT };
    PyObject* v = c[TEXT].ptr();
    if (v == Py_None) return py::none();
    py::object num;
    if (PyUnicode_Check(v)) {
        py::object s = glue::method(c, v, "strip");
        num = glue::maybe(PyUnicode_CheckExact(s.ptr()) ? PyLong_FromUnicodeObject(s.ptr(), 10)
                                                        : PyNumber_Long(s.ptr()));
    } else {
        num = glue::maybe(PyNumber_Long(v));
    }
    if (num) return num;
    for (PyObject* refused : {PyExc_ValueError, PyExc_TypeError, PyExc_OverflowError}) {
        if (PyErr_ExceptionMatches(refused)) {
            glue::absorb(refused);
            return py::none();
        }
    }
    glue::throw_pending();
}

}  // namespace

HALVORA_MODULE(common) {
    // The helpers above ask c.g for these modules by the same names, so a rename has to be made in
    // both places.
    m.attr("os") = glue::import("os");
    m.attr("shutil") = glue::import("shutil");
    m.attr("signal") = glue::import("signal");
    m.attr("subprocess") = glue::import("subprocess");
    m.attr("tempfile") = glue::import("tempfile");
    m.attr("locale") = glue::import("locale");
    // The signature texts below spell their annotations with names from typing.
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("List") = glue::import_from("typing", "List");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    m.attr("Sequence") = glue::import_from("typing", "Sequence");
    m.attr("Tuple") = glue::import_from("typing", "Tuple");
    m.attr("Union") = glue::import_from("typing", "Union");

    // run_cmd reads its arguments by position, c[0] to c[2], so the order in this text is part of
    // the contract.
    glue::def(m, "_run_cmd",
              "(cmd: Union[Sequence[str], str], timeout: Optional[float] = 30, shell: bool = False)"
              " -> Tuple[int, str, str]",
              run_cmd,
              "运行外部命令并返回 (返回码, 标准输出, 标准错误)。\n\n"
              "程序缺失、运行失败或超时都以非零返回码报告，从不抛出异常；\n"
              "超时后子进程（及其进程组）被终止；输出按文本解码且有长度上限。");
    glue::def(m, "_which", "(name: str) -> Optional[str]", which,
              "在 PATH 中查找可执行程序，返回其路径，找不到时返回 None（不搜索当前目录）。");
    glue::def(m, "_kv", "(block: str) -> Dict[str, str]", kv,
              "把 PowerShell Format-List 或 wmic /format:list 的一个属性块解析为字典。");
    glue::def(m, "_safe_int", "(text: Any) -> Optional[int]", safe_int,
              "把文本转换为整数；None 或不是整数的文本返回 None。");
}
