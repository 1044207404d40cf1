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
