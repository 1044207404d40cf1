// Pieces shared between the glue's own translation units.
#pragma once
#include "glue.hpp"

#include <cstdint>

namespace glue {

// Stamps that tell whether a dictionary or a type is still in the state a
// cache saw, by what each interpreter offers: the dictionary's version tag
// up to 3.11; from 3.12 on, a dict watcher of the glue's that advances one
// counter whenever any watched dictionary changes (or is freed), so that a
// stamp still current means that none has. Only identities and stamps are
// kept in C++, never references: while the stamps hold, the objects found
// in those dictionaries are the same ones and alive.
namespace watch {

#if PY_VERSION_HEX >= 0x030C0000
// One watcher and one counter per interpreter, shared by every module's
// copy of the glue (an interpreter has room for only eight dict watchers):
// the first module to need them puts them in a capsule in the
// interpreter's state dict, the others find them there.
struct Shared {
    uint64_t epoch;
    int watcher;
    PyInterpreterState* interp;
};
extern Shared* shared;  // this module's copy found for its interpreter, or NULL
#endif

// The stamp of `dict` now, taken before it is read; watches it from then
// on. 0 (never current) when this interpreter cannot watch it.
uint64_t stamp(PyObject* dict);

// Whether `dict` is unchanged since `s` was taken.
inline bool unchanged(PyObject* dict, uint64_t s) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)dict;
    return s != 0 && s == shared->epoch;
#else
    return s != 0 && reinterpret_cast<PyDictObject*>(dict)->ma_version_tag == s;
#endif
}

// The version tag of a type, assigned when it has none; 0 when it cannot
// have one. The interpreter gives a type a new tag whenever it, or a base
// of it, changes.
unsigned int type_stamp(PyTypeObject* t);

inline bool type_unchanged(PyTypeObject* t, unsigned int s) {
#if PY_VERSION_HEX >= 0x030C0000
    return s != 0 && t->tp_version_tag == s;
#else
    return s != 0 && t->tp_version_tag == s && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

}  // namespace watch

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
