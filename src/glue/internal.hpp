// Pieces shared between the glue's own translation units.
#pragma once
#include "glue.hpp"
#include "watch.hpp"

// Out of line and out of the hot path: the slow half of a cached step.
#if defined(_MSC_VER)
#define GLUE_COLD __declspec(noinline)
#else
#define GLUE_COLD __attribute__((noinline, cold))
#endif

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace glue {

// getattr(o, name, <missing>): 1 found, 0 missing, -1 error.
inline int PyObject_GetOptionalAttrString_compat(PyObject* o, const char* name, PyObject** out) {
    *out = PyObject_GetAttrString(o, name);
    if (*out) return 1;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

}  // namespace glue

namespace glue {

// While it lives, `exc` (when not NULL) is the exception being handled, as
// for the code in an `except` block: an error raised meanwhile gets it as
// its __context__ and sys.exception() returns it. Stacked like the
// interpreter stacks a running coroutine's own exception state.
struct HandledScope {
    PyThreadState* ts = nullptr;
    _PyErr_StackItem item{nullptr, nullptr};
    explicit HandledScope(PyObject* exc) noexcept {
        if (exc) {
            ts = PyThreadState_Get();
            item.exc_value = Py_NewRef(exc);
            item.previous_item = ts->exc_info;
            ts->exc_info = &item;
        }
    }
    HandledScope(const HandledScope&) = delete;
    HandledScope& operator=(const HandledScope&) = delete;
    ~HandledScope() {
        if (ts) {
            ts->exc_info = item.previous_item;
            Py_XDECREF(item.exc_value);
        }
    }
};

}  // namespace glue

namespace glue {

// The keyword-name tuple of a call passing the keywords `kw`: for one
// keyword, the one the calling function keeps (Call::kwnames); else made
// for the call from the function's interned names. Empty without keywords.
template <class C>
py::object keyword_names(const C& c, std::initializer_list<KW> kw) {
    if (kw.size() == 0) return py::object();
    if (kw.size() == 1) return py::reinterpret_borrow<py::object>(c.kwnames(kw.begin()->name));
    py::object names = own(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
    Py_ssize_t i = 0;
    for (const KW& k : kw) PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(c.name(k.name)));
    return names;
}

// fn(first, *pos, **kw) through vectorcall, `first` left out when NULL;
// keyword names are literals, interned by the calling function `c`.
template <class C>
py::object vectorcall_with(const C& c, py::handle fn, PyObject* first, std::initializer_list<PyObject*> pos,
                           std::initializer_list<KW> kw) {
    const size_t npos = (first ? 1 : 0) + pos.size();
    // One slot in front of the arguments, for PY_VECTORCALL_ARGUMENTS_OFFSET.
    const size_t n = 1 + npos + kw.size();
    PyObject* small[8];
    std::vector<PyObject*> big;
    PyObject** buf = small;
    if (n > std::size(small)) {
        big.resize(n);
        buf = big.data();
    }
    buf[0] = nullptr;
    size_t at = 1;
    if (first) buf[at++] = first;
    for (PyObject* p : pos) buf[at++] = p;
    for (const KW& k : kw) buf[at++] = k.value;
    py::object kwnames = keyword_names(c, kw);
    return own(PyObject_Vectorcall(fn.ptr(), buf + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

}  // namespace glue
