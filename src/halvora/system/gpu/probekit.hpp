// Small call helpers shared by the accelerator-probe modules (header only;
// each module stays a self-contained extension). Calls go through
// vectorcall with interned literal strings (glue::Call::name), so a probe
// costs no more than the same code written in Python.
#pragma once

#include "glue.hpp"

namespace probekit {
namespace py = pybind11;

inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// f(*args)
template <class... A>
py::object call(py::handle f, const A&... a) {
    PyObject* args[] = {nullptr, py::handle(a).ptr()...};
    return steal(PyObject_Vectorcall(f.ptr(), args + 1,
                                     sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.name(*args)
template <class... A>
py::object method(py::handle self, PyObject* name, const A&... a) {
    PyObject* args[] = {self.ptr(), py::handle(a).ptr()...};
    return steal(PyObject_VectorcallMethod(
        name, args, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline py::object attr(py::handle o, PyObject* name) { return steal(PyObject_GetAttr(o.ptr(), name)); }

inline bool truthy(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

inline bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool equals_zero(py::handle rc) {
    PyObject* zero = PyLong_FromLong(0);
    int r = PyObject_RichCompareBool(rc.ptr(), zero, Py_EQ);
    Py_DECREF(zero);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `rc, out, _ = res` with the interpreter's unpacking errors.
inline void unpack3(py::handle res, py::object& rc, py::object& out) {
    PyObject* src = res.ptr();
    if (PyTuple_CheckExact(src) || PyList_CheckExact(src)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(src);
        if (n == 3) {
            PyObject** items = PySequence_Fast_ITEMS(src);
            rc = py::reinterpret_borrow<py::object>(items[0]);
            out = py::reinterpret_borrow<py::object>(items[1]);
            return;
        }
        if (n < 3)
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
        else
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    PyObject* it = PyObject_GetIter(src);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !PySequence_Check(src)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(src)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[3];
    for (int i = 0; i < 3; ++i) {
        PyObject* x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(x);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    rc = std::move(items[0]);
    out = std::move(items[1]);
}

// A run counts when its code equals 0 and its output is non-empty; the
// output is tested only after the code.
inline bool run_ok(py::handle res, py::object& out) {
    py::object rc;
    unpack3(res, rc, out);
    return equals_zero(rc) && truthy(out);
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
    if (PyUnicode_CheckExact(out.ptr())) return steal(PyUnicode_Splitlines(out.ptr(), 0));
    return method(out, c.name("splitlines"));
}

// s.split(sep) / s.split(sep, maxsplit)
inline py::object split(glue::Call& c, py::handle s, PyObject* sep, Py_ssize_t maxsplit = -1) {
    if (PyUnicode_CheckExact(s.ptr())) return steal(PyUnicode_Split(s.ptr(), sep, maxsplit));
    if (maxsplit < 0) return method(s, c.name("split"), sep);
    return method(s, c.name("split"), sep, steal(PyLong_FromSsize_t(maxsplit)));
}

// s.startswith(prefix)
inline bool startswith(glue::Call& c, py::handle s, PyObject* prefix) {
    if (PyUnicode_CheckExact(s.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    return truthy(method(s, c.name("startswith"), prefix));
}

// s.strip()
inline py::object strip(glue::Call& c, py::handle s) { return method(s, c.name("strip")); }

}  // namespace probekit
