// Small helpers shared by the modules that probe the host through its
// programs (the accelerator probes, and the system board's): commands run
// through the module's `_run_cmd`, programs found through its `_which`, the
// text and regular-expression steps they take on the output. Header only;
// each module stays a self-contained extension. Every text a helper takes
// is a string literal, interned once per function through the call (the
// same rule as glue::Call::name), so a probe costs no more than the same
// code written in Python.
#pragma once

#include "glue.hpp"
#include "ops.hpp"

#include <initializer_list>

namespace probekit {
namespace py = pybind11;

using glue::attr;
using glue::call0;
using glue::contains;
using glue::equals;
using glue::get;
using glue::method;
using glue::own;
using glue::set_item;
using glue::strip;
using glue::truth;

inline bool equals_zero(py::handle rc) { return glue::compare(rc, py::int_(0), Py_EQ); }

// `rc, out, _ = res` with the interpreter's unpacking errors.
inline void unpack3(py::handle res, py::object& rc, py::object& out) {
    py::object items[3];
    glue::unpack(res, items, 3);
    rc = std::move(items[0]);
    out = std::move(items[1]);
}

// A run counts when its code equals 0 and its output is non-empty; the
// output is tested only after the code.
inline bool run_ok(py::handle res, py::object& out) {
    py::object rc;
    unpack3(res, rc, out);
    return equals_zero(rc) && truth(out);
}

inline void append(py::handle l, py::handle v) {
    if (PyList_Append(l.ptr(), v.ptr()) < 0) glue::throw_pending();
}

// platform.system() == name, for a literal name
inline bool is_system(glue::Call& c, py::handle sysname, const char* name) {
    return glue::equals(c, sysname, name);
}

// A new list of literal texts, after `first` when it is given: a command
// line.
inline py::list argv(glue::Call& c, std::initializer_list<const char*> words,
                     py::handle first = py::handle()) {
    py::list l(words.size() + (first ? 1 : 0));
    Py_ssize_t i = 0;
    if (first) PyList_SET_ITEM(l.ptr(), i++, Py_NewRef(first.ptr()));
    for (const char* w : words) PyList_SET_ITEM(l.ptr(), i++, Py_NewRef(glue::lit(c, w).ptr()));
    return l;
}

// _which(program)
inline py::object which(glue::Call& c, const char* program) {
    PyObject* name = c.name(program);
    return call0(c.g("_which"), name);
}

// _run_cmd(cmd), _run_cmd(cmd, timeout=8), _run_cmd(cmd, shell=True)
inline py::object run_cmd(glue::Call& c, py::handle cmd) { return call0(c.g("_run_cmd"), cmd); }
inline py::object run_cmd_timeout8(glue::Call& c, py::handle cmd) {
    py::int_ eight(8);
    return glue::call(c, c.g("_run_cmd"), {cmd.ptr()}, {{"timeout", eight.ptr()}});
}
inline py::object run_shell(glue::Call& c, const char* command) {
    PyObject* text = c.name(command);
    return glue::call(c, c.g("_run_cmd"), {text}, {{"shell", Py_True}});
}

// run_ok(_run_cmd([words...])): true with the output in `out` when the
// command succeeded.
inline bool run(glue::Call& c, std::initializer_list<const char*> words, py::object& out) {
    return run_ok(run_cmd(c, argv(c, words)), out);
}
// ...with `timeout=8`
inline bool run_timeout8(glue::Call& c, std::initializer_list<const char*> words, py::object& out) {
    return run_ok(run_cmd_timeout8(c, argv(c, words)), out);
}

// Text methods: the C API that implements them for an exact str, the
// method itself for anything else (a str subclass may override it).

// out.splitlines()
inline py::object lines(glue::Call& c, py::handle out) {
    if (PyUnicode_CheckExact(out.ptr())) return own(PyUnicode_Splitlines(out.ptr(), 0));
    return method(c, out, "splitlines");
}

// s.split(sep) / s.split(sep, maxsplit) for a literal separator
inline py::object split(glue::Call& c, py::handle s, const char* sep, Py_ssize_t maxsplit = -1) {
    PyObject* by = c.name(sep);
    if (PyUnicode_CheckExact(s.ptr())) return own(PyUnicode_Split(s.ptr(), by, maxsplit));
    if (maxsplit < 0) return method(c, s, "split", by);
    return method(c, s, "split", by, own(PyLong_FromSsize_t(maxsplit)));
}

// s.startswith(prefix) for a literal prefix
inline bool startswith(glue::Call& c, py::handle s, const char* prefix) {
    PyObject* p = c.name(prefix);
    if (PyUnicode_CheckExact(s.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), p, 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) glue::throw_pending();
        return r != 0;
    }
    return truth(method(c, s, "startswith", p));
}

// Regular expressions through the `re` the module namespace holds, with a
// literal pattern: re.search(pattern, s), re.search(pattern, s, re.I),
// re.match(pattern, s), re.findall(pattern, s).
inline py::object re_search(glue::Call& c, const char* pattern, py::handle s) {
    PyObject* p = c.name(pattern);
    return method(c, c.g("re"), "search", p, s);
}
inline py::object re_search_i(glue::Call& c, const char* pattern, py::handle s) {
    py::object re = c.g("re");
    PyObject* p = c.name(pattern);
    return method(c, re, "search", p, s, attr(c, re, "I"));
}
inline py::object re_match(glue::Call& c, const char* pattern, py::handle s) {
    PyObject* p = c.name(pattern);
    return method(c, c.g("re"), "match", p, s);
}
inline py::object re_findall(glue::Call& c, const char* pattern, py::handle s) {
    PyObject* p = c.name(pattern);
    return method(c, c.g("re"), "findall", p, s);
}

// m.group(n)
inline py::object group(glue::Call& c, py::handle m, long n) {
    py::object i = own(PyLong_FromLong(n));
    return method(c, m, "group", i);
}

}  // namespace probekit
