// Small call helpers shared by the accelerator-probe modules (header only;
// each module stays a self-contained extension). Calls go through
// vectorcall with interned literal strings (glue::Call::name), so a probe
// costs no more than the same code written in Python.
#pragma once

#include "glue.hpp"
#include "ops.hpp"

namespace probekit {
namespace py = pybind11;

using glue::attr;
using glue::call0;
using glue::method;
using glue::own;
using glue::truth;

using glue::equals;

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

inline void set(py::handle d, PyObject* key, py::handle v) {
    if (PyDict_SetItem(d.ptr(), key, v.ptr()) < 0) throw py::error_already_set();
}

inline void append(py::handle l, py::handle v) {
    if (PyList_Append(l.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// A new list of texts.
inline py::list strs(std::initializer_list<PyObject*> items) {
    py::list l(items.size());
    Py_ssize_t i = 0;
    for (PyObject* s : items) PyList_SET_ITEM(l.ptr(), i++, Py_NewRef(s));
    return l;
}

// Text methods: the C API that implements them for an exact str, the
// method itself for anything else (a str subclass may override it).

// out.splitlines()
inline py::object lines(glue::Call& c, py::handle out) {
    if (PyUnicode_CheckExact(out.ptr())) return own(PyUnicode_Splitlines(out.ptr(), 0));
    return method(out, c.name("splitlines"));
}

// s.split(sep) / s.split(sep, maxsplit)
inline py::object split(glue::Call& c, py::handle s, PyObject* sep, Py_ssize_t maxsplit = -1) {
    if (PyUnicode_CheckExact(s.ptr())) return own(PyUnicode_Split(s.ptr(), sep, maxsplit));
    if (maxsplit < 0) return method(s, c.name("split"), sep);
    return method(s, c.name("split"), sep, own(PyLong_FromSsize_t(maxsplit)));
}

// s.startswith(prefix)
inline bool startswith(glue::Call& c, py::handle s, PyObject* prefix) {
    if (PyUnicode_CheckExact(s.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    return truth(method(s, c.name("startswith"), prefix));
}

// s.strip()
inline py::object strip(glue::Call& c, py::handle s) { return method(s, c.name("strip")); }

}  // namespace probekit
