// Pieces shared between the glue's own translation units.
#pragma once
#include "glue.hpp"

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
