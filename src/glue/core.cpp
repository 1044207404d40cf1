// Module bodies, imports, classes and the error rules.
#include <new>
#include <vector>

#include "glue.hpp"
#include "ops.hpp"
#include "internal.hpp"

namespace glue {

// Must run inside a catch handler: the bare rethrow brings back the exception being handled, and
// with none active the process would terminate. The handlers go from specific to general because
// the pybind11 error types and std::bad_alloc all derive from std::exception; put first, that
// handler would turn a Python error into a SystemError and lose its type and traceback.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Keeps C++ exceptions from crossing into the interpreter: whatever the body throws becomes the
// pending Python error, and -1 reports it. The module is borrowed, so the caller's reference is
// left as it was.
int run_body(PyObject* m, Body body) noexcept {
    try {
        body(py::reinterpret_borrow<py::module_>(m));
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

// For a dotted name this yields the last module, not the top package: "a.b" gives a.b, unlike a
// plain __import__.
py::object import(const char* name) {
    PyObject* m = PyImport_ImportModule(name);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object import_from(const char* module, const char* name) {
    // Same path as the interpreter's IMPORT_FROM: __import__ with a fromlist,
    // then the attribute, then sys.modules for a submodule.
    py::object fromlist = py::make_tuple(name);
    // The non-empty fromlist makes this return the module named by the full dotted path, and for a
    // package it also tries to import `name` as a submodule. Level 0 means an absolute import,
    // which needs no globals.
    PyObject* m = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
    if (!m) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(m);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    // Only a missing attribute leads on to the fallback; an error of another kind raised by the
    // module's own attribute hook reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string full = std::string(module) + "." + name;
    // In a circular import a submodule can be in sys.modules before it is set as an attribute of
    // its package. NULL here means either absent or failed, so the error indicator decides.
    PyObject* sub = PyImport_GetModule(py::str(full).ptr());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object modname = py::str(module);
    PyObject* file = PyObject_GetAttrString(mod.ptr(), "__file__");
    py::object path = file ? py::reinterpret_steal<py::object>(file) : py::none();
    // The failed __file__ lookup must not stay pending while the message is built with further
    // Python calls. After this, `file` serves only as a flag, since `path` owns the reference.
    if (!file) PyErr_Clear();
    py::str msg = file ? py::str("cannot import name '{}' from '{}' ({})").format(name, module, path)
                       : py::str("cannot import name '{}' from '{}' (unknown location)").format(name, module);
    PyErr_SetImportError(msg.ptr(), modname.ptr(), path.ptr());
    throw py::error_already_set();
}

// Fills slots[0..n) with new references as the items arrive. On failure the slots already filled
// keep their new values, so a caller must not take them for untouched.
void unpack(py::handle value, py::object* slots, int n) {
    PyObject* v = value.ptr();
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        // The message is replaced only when the type has no way to iterate at all; a TypeError
        // raised inside an object's own __iter__ stays as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
            !PySequence_Check(v)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    for (int i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            // PyIter_Next returns NULL both at the end and on an error, so a pending error from
            // the iterator wins over the count message. With n = 3 and two items, the loop stops
            // at i = 2 and reports "expected 3, got 2".
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)",
                             n, i);
            throw py::error_already_set();
        }
        slots[i] = py::reinterpret_steal<py::object>(item);
    }
    // One item beyond n is asked for to prove the iterator is exhausted. For n = 2 a longer
    // iterator loses its third item and no more, so even an endless one ends here with an error.
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// A failing __bool__ or __len__ gives -1, which must be thrown and not read as true.
bool truth(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

py::object call(const Call& c, py::handle fn, std::initializer_list<PyObject*> pos,
                std::initializer_list<KW> kw) {
    return vectorcall_with(c, fn, nullptr, pos, kw);
}
py::object call(const ACall& c, py::handle fn, std::initializer_list<PyObject*> pos,
                std::initializer_list<KW> kw) {
    return vectorcall_with(c, fn, nullptr, pos, kw);
}

// Does the work of a zero-argument super() without a __class__ cell: the defining class is the
// first one in the MRO of self's type whose own dictionary holds the running function under
// `name`. The match is by identity, so a wrapped or replaced function is not found and
// RuntimeError follows.
py::object super_attr(const Call& c, py::handle self, const char* name) {
    py::object mro = own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), "__mro__"));
    py::object owner;
    for (py::handle cls : mro) {
        PyObject* d = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
        PyObject* v = d ? PyDict_GetItemWithError(d, c.name(name)) : nullptr;
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (v == c.function().ptr()) {
            owner = py::reinterpret_borrow<py::object>(cls);
            break;
        }
    }
    if (!owner) raise(PyExc_RuntimeError, "super(): defining class not found");
    // The owner, not the type of self, must be passed: for an instance of a subclass, starting
    // after its own type would find the running method again and recurse without end.
    py::object sup = own(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                      owner.ptr(), self.ptr(), nullptr));
    return own(PyObject_GetAttr(sup.ptr(), c.name(name)));
}

namespace watch {

#if PY_VERSION_HEX >= 0x030C0000
// Set by the first successful stamp() and then kept; it points to the counter that the glue copies
// in one interpreter share through the capsule.
Shared* shared = nullptr;

namespace {
// Once set, stamp() answers 0 without trying to get a watcher again.
bool no_watcher = false;
constexpr const char* kCapsule = "halvora.glue.watch";

// Runs before each change of a watched dictionary (and when one is freed).
int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    // Every glue copy registers the one callback of the first module; the
    // counter is found through the capsule that module made.
    if (shared && shared->interp == interp) ++shared->epoch;
    return 0;
}

// The interpreter's Shared, made when no module has made it yet; NULL
// (no error) when it cannot be had.
Shared* find_shared(PyInterpreterState* interp) {
    PyObject* state = PyInterpreterState_GetDict(interp);
    if (!state) return nullptr;
    PyObject* key = PyUnicode_InternFromString(kCapsule);
    if (!key) {
        absorb();
        return nullptr;
    }
    py::object keep = py::reinterpret_steal<py::object>(key);
    PyObject* found = PyDict_GetItemWithError(state, key);
    if (found) {
        // The pointer is handed out only when the capsule carries the expected name; otherwise an
        // error is set, which is absorbed here.
        auto* sh = static_cast<Shared*>(PyCapsule_GetPointer(found, kCapsule));
        if (!sh) absorb();
        return sh && sh->interp == interp ? sh : nullptr;
    }
    if (PyErr_Occurred()) {
        absorb();
        return nullptr;
    }
    auto* sh = static_cast<Shared*>(PyMem_RawMalloc(sizeof(Shared)));
    if (!sh) return nullptr;
    *sh = Shared{1, -1, interp};
    // Never freed: the modules' statics may point to it until the process ends.
    PyObject* capsule = PyCapsule_New(sh, kCapsule, nullptr);
    if (!capsule) {
        PyMem_RawFree(sh);
        absorb();
        return nullptr;
    }
    // The capsule is published before the watcher is registered, so no callback is added for a
    // counter that other copies could not find.
    int r = PyDict_SetItem(state, key, capsule);
    Py_DECREF(capsule);
    if (r < 0) {
        absorb();
        return nullptr;
    }
    // On failure the watcher id stays negative in the published record, and a later module that
    // finds it gives up in stamp() instead of registering its own.
    sh->watcher = PyDict_AddWatcher(on_change);
    if (sh->watcher < 0) absorb();
    return sh;
}
}  // namespace

// Returns 0 when nothing can be vouched for. Otherwise the value is one epoch common to all
// watched dictionaries: if it is 5 and any of them changes, the next stamp of each is 6. Equal
// stamps thus prove no change, while different ones may come from another dictionary.
uint64_t stamp(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 an object's attributes may stay in its inline values after
    // its dictionary is made, and a store there neither changes the
    // dictionary's version nor tells its watchers: only a dictionary with
    // its own table can be vouched for.
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values) return 0;
#endif
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (!shared) {
        if (no_watcher) return 0;
        // Another interpreter's watcher ids mean nothing here: only the
        // first interpreter that asks is served.
        shared = find_shared(interp);
        if (!shared || shared->watcher < 0) {
            shared = nullptr;
            no_watcher = true;
            return 0;
        }
    }
    if (interp != shared->interp) return 0;
    // Watching comes before the epoch is read, so a change made after the stamp is sure to be
    // counted. Watching a dictionary again does no harm.
    if (PyDict_Watch(shared->watcher, dict) < 0) {
        absorb();
        return 0;
    }
    return shared->epoch;
}

// 0 means that the type could not be given a version tag, so a caller must not treat it as a
// match.
unsigned int type_stamp(PyTypeObject* t) {
    if (!t->tp_version_tag && !PyUnstable_Type_AssignVersionTag(t)) return 0;
    return t->tp_version_tag;
}
#else
// Here the dictionary carries its own version, so no watcher is needed and changes to other
// dictionaries leave the stamp alone.
uint64_t stamp(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

unsigned int type_stamp(PyTypeObject* t) {
    // A lookup through the method cache gives the type a tag.
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) {
        PyObject* name = PyUnicode_InternFromString("__init__");
        if (!name) {
            absorb();
            return 0;
        }
        // Called for its side effect; the result is a borrowed reference and can be dropped. The
        // flag is tested again below because a type may still be refused a tag.
        _PyType_Lookup(t, name);
        Py_DECREF(name);
    }
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
}
#endif

}  // namespace watch

// False for KeyboardInterrupt, SystemExit and others that derive from BaseException alone, as with
// `except Exception`.
bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::str exc_str(const py::error_already_set& e) { return py::str(e.value()); }

// The Python error that the innermost C++ catch handler is handling, if
// any (a new reference).
static PyObject* handled_in_catch() noexcept {
    // Null outside any handler. A stored exception's type can be examined only by rethrowing it,
    // and the catch-all below keeps this within noexcept.
    std::exception_ptr cur = std::current_exception();
    if (!cur) return nullptr;
    try {
        std::rethrow_exception(cur);
    } catch (py::error_already_set& e) {
        return e.value() ? Py_NewRef(e.value().ptr()) : nullptr;
    } catch (...) {
    }
    return nullptr;
}

[[noreturn]] void raise_instance(py::handle exc) {
    // Raised inside a C++ catch of a Python error, that error is the one
    // being handled: it becomes the __context__, as for `raise` in `except`.
    PyObject* handled = handled_in_catch();
    {
        // The scope must be open while the error is set, since PyErr_SetObject takes the
        // __context__ from the error being handled at that moment. It closes before the reference
        // to `handled` is dropped.
        HandledScope hs(handled);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
    Py_XDECREF(handled);
    throw py::error_already_set();
}

[[noreturn]] void raise_instance_from(py::handle exc, const py::error_already_set& cause) {
    py::object c = py::reinterpret_borrow<py::object>(cause.value());
    // Both setters steal a reference, hence one inc_ref for each besides the one `c` holds. The
    // context set here lasts when no other error is being handled; otherwise raise_instance puts
    // the handled one in its place.
    PyException_SetCause(exc.ptr(), c.inc_ref().ptr());
    PyException_SetContext(exc.ptr(), c.inc_ref().ptr());
    raise_instance(exc);
}

[[noreturn]] void raise(py::handle type, py::handle msg) {
    // If the constructor itself fails, its error propagates instead of the intended one.
    py::object exc = py::reinterpret_borrow<py::object>(type)(msg);
    raise_instance(exc);
}
[[noreturn]] void raise(py::handle type, const char* msg) { raise(type, py::str(msg)); }

[[noreturn]] void raise_from(py::handle type, py::handle msg, const py::error_already_set& cause) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(msg);
    raise_instance_from(exc, cause);
}

py::object staticmethod(py::handle f) {
    PyObject* r = PyStaticMethod_New(f.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object classmethod(py::handle f) {
    PyObject* r = PyClassMethod_New(f.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object class_prepare(py::handle module, const char* qualname, py::tuple bases,
                         py::dict kwds, const char* doc, py::object& meta) {
    py::object types = py::module_::import("types");
    // The class name is the part after the last dot: "Outer.Inner" gives "Inner". Without a dot,
    // npos + 1 wraps to 0 and the whole name is kept.
    py::tuple prep = types.attr("prepare_class")(
        py::str(std::string(qualname).substr(std::string(qualname).rfind('.') + 1)), bases, kwds);
    meta = prep[0];
    py::object ns = prep[1];
    py::dict remaining = prep[2];
    // The caller's dictionary is rewritten in place, without "metaclass", so that the same object
    // can go on to class_finish. prepare_class works on a copy, so clearing this one leaves
    // `remaining` intact.
    kwds.clear();
    for (auto item : remaining) kwds[item.first] = item.second;
    py::object modname = module.attr("__name__");
    ns["__module__"] = modname;
    ns["__qualname__"] = py::str(qualname);
    if (doc) ns["__doc__"] = py::str(doc);
    return ns;
}

py::object class_finish(py::handle meta, const char* qualname, py::tuple bases, py::handle ns,
                        py::dict kwds) {
    std::string qn(qualname);
    py::str name(qn.substr(qn.rfind('.') == std::string::npos ? 0 : qn.rfind('.') + 1));
    PyObject* args = PyTuple_Pack(3, name.ptr(), bases.ptr(), ns.ptr());
    if (!args) throw py::error_already_set();
    py::object a = py::reinterpret_steal<py::object>(args);
    // Calling the metaclass runs the usual class creation, and the remaining keywords reach
    // __init_subclass__ unless the metaclass takes them.
    PyObject* r = PyObject_Call(meta.ptr(), args, kwds.empty() ? nullptr : kwds.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace glue
