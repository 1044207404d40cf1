// Stamps of dictionaries and types, for caches of the glue and of modules.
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
// on. 0 (never current) when this interpreter cannot vouch for it: no
// watcher, or (from 3.13) the dictionary of an object whose attributes stay
// in its inline values, where a store reaches neither the version nor the
// watchers.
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

}  // namespace glue
