// halvora.message.signal.signal: in-process signals and slots.
//
// A Signal keeps subscriber lists (one for the class level, one per owner
// object) under one re-entrant lock. Bound methods are held through
// weakref.WeakMethod, every other callable strongly. A subscriber is known
// by identity: a weakly held method by the identity of its object and of its
// function, any other slot by its own identity, so two distinct slots that
// happen to compare equal are two subscribers.
#include "glue.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace py = pybind11;

namespace {

using glue::own;

py::object getattr(PyObject* o, PyObject* name) { return own(PyObject_GetAttr(o, name)); }

void setattr(PyObject* o, PyObject* name, PyObject* v) {
    if (PyObject_SetAttr(o, name, v) < 0) throw py::error_already_set();
}

// True when `f` is the interpreter's own built-in function `name`.
bool is_builtin(PyObject* f, const char* name) {
    if (!PyCFunction_Check(f)) return false;
    PyCFunctionObject* cf = reinterpret_cast<PyCFunctionObject*>(f);
    if (!cf->m_ml || std::strcmp(cf->m_ml->ml_name, name) != 0) return false;
    return cf->m_module && PyUnicode_Check(cf->m_module) &&
           PyUnicode_CompareWithASCIIString(cf->m_module, "builtins") == 0;
}

// Holds the signal's RLock for a scope; the release keeps any error that is
// already pending.
class Locked {
public:
    template <class C>
    Locked(const C& c, PyObject* lock)
        : lock_(py::reinterpret_borrow<py::object>(lock)), release_(c.name("release")) {
        PyObject* r = PyObject_CallMethodNoArgs(lock, c.name("acquire"));
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
    Locked(const Locked&) = delete;
    ~Locked() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), release_);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(lock_.ptr());
        }
        PyErr_Restore(t, v, tb);
    }

private:
    py::object lock_;
    PyObject* release_;
};

// The attributes of a Signal that its operations read.
enum Attr { kDeclTypes, kName, kKwKeys, kPerOwner, kClassLevel, kLock, kCheck, kEmit, kAttrCount };
constexpr const char* kAttrNames[kAttrCount] = {
    "_decl_types", "_name", "_kw_keys", "_per_owner_subs", "_classlevel_subs", "_lock",
    "_runtime_check_enabled", "_emit"};
constexpr Py_ssize_t kAttrLengths[kAttrCount] = {11, 5, 8, 15, 16, 5, 22, 5};

// Whether the ASCII text `k` (of the length of attribute `a`) is its name.
inline bool key_is(const char* k, Attr a) { return std::memcmp(kAttrNames[a], k, kAttrLengths[a]) == 0; }

// Reads a signal's attributes. For an instance of this module's own Signal
// class (which defines none of them) one pass over its instance dictionary
// picks them all up; otherwise, or for one missing there, each is read by
// ordinary attribute lookup.
class Attrs {
public:
    template <class C>
    Attrs(const C& c, PyObject* self) : self_(self) {
        PyObject* tdict = Py_TYPE(self)->tp_dict;
        PyObject* f = tdict ? PyDict_GetItemWithError(tdict, c.name("_emit")) : nullptr;
        if (!f) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        if (Py_TYPE(f) != Py_TYPE(c.function().ptr())) return;
        PyObject** dp = _PyObject_GetDictPtr(f);
        PyObject* mark = dp && *dp ? PyDict_GetItemWithError(*dp, c.name("__emit_core__")) : nullptr;
        if (mark != Py_True) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        own_class_ = true;
        PyObject* d = PyObject_GenericGetDict(self, nullptr);
        if (!d) {
            PyErr_Clear();
            return;
        }
        py::object dict = py::reinterpret_steal<py::object>(d);
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_COMPACT_ASCII(key)) continue;
            const char* k = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key));
            const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
            int a = -1;
            switch (n) {
                case 5:
                    a = key_is(k, kName) ? kName : key_is(k, kLock) ? kLock : key_is(k, kEmit) ? kEmit : -1;
                    break;
                case 8: a = key_is(k, kKwKeys) ? kKwKeys : -1; break;
                case 11: a = key_is(k, kDeclTypes) ? kDeclTypes : -1; break;
                case 15: a = key_is(k, kPerOwner) ? kPerOwner : -1; break;
                case 16: a = key_is(k, kClassLevel) ? kClassLevel : -1; break;
                case 22: a = key_is(k, kCheck) ? kCheck : -1; break;
                default: break;
            }
            if (a >= 0 && !vals_[a]) vals_[a] = py::reinterpret_borrow<py::object>(value);
        }
        scanned_ = true;
    }
    template <class C>
    py::object get(const C& c, Attr a) const {
        if (scanned_ && vals_[a]) return vals_[a];
        return getattr(self_, c.name(kAttrNames[a]));
    }
    // This module's own Signal class, not a subclass or another class.
    bool own_class() const { return own_class_; }
    // Whether the instance's own dictionary holds `key` (hiding a method).
    template <class C>
    bool shadows(const C& c, Attr a) const {
        if (scanned_) return static_cast<bool>(vals_[a]);
        PyObject* got = PyObject_GenericGetDict(self_, nullptr);
        if (!got) {
            PyErr_Clear();
            return false;
        }
        py::object d = py::reinterpret_steal<py::object>(got);
        int has = PyDict_Contains(d.ptr(), c.name(kAttrNames[a]));
        if (has < 0) PyErr_Clear();
        return has != 0;
    }

private:
    PyObject* self_;
    bool own_class_ = false, scanned_ = false;
    py::object vals_[kAttrCount];
};

// The subscriber list for an owner reference; the lock must be held.
template <class C>
py::object subs_list_locked(const C& c, const Attrs& attrs, PyObject* owner_ref) {
    if (owner_ref == Py_None) return attrs.get(c, kClassLevel);
    py::object owner = own(PyObject_CallNoArgs(owner_ref));
    if (owner.is_none()) return own(PyList_New(0));  // the owner is gone: belongs to nothing
    py::object per_owner = attrs.get(c, kPerOwner);
    py::object subs;
    // WeakKeyDictionary.get(owner) is data.get(ref(owner)): done here
    // directly for the library's own class.
    py::object wkd = getattr(c.g("weakref").ptr(), c.name("WeakKeyDictionary"));
    if (reinterpret_cast<PyObject*>(Py_TYPE(per_owner.ptr())) == wkd.ptr()) {
        py::object data = getattr(per_owner.ptr(), c.name("data"));
        py::object ref = own(PyWeakref_NewRef(owner.ptr(), nullptr));
        PyObject* v = PyDict_Check(data.ptr()) ? PyDict_GetItemWithError(data.ptr(), ref.ptr()) : nullptr;
        if (v) {
            subs = py::reinterpret_borrow<py::object>(v);
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    if (!subs) {
        PyObject* argv[] = {per_owner.ptr(), owner.ptr()};
        subs = own(PyObject_VectorcallMethod(c.name("get"), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             nullptr));
    }
    if (subs.is_none()) {
        subs = own(PyList_New(0));
        if (PyObject_SetItem(per_owner.ptr(), owner.ptr(), subs.ptr()) < 0)
            throw py::error_already_set();
    }
    return subs;
}

// getattr(o, name, None) with only AttributeError absorbed.
template <class C>
py::object optional_attr(const C& c, PyObject* o, const char* name) {
    PyObject* v = PyObject_GetAttr(o, c.name(name));
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// Whether a weak entry (called: its current bound method, or None) refers to
// the method of object `obj` with function `func`, by identity.
template <class C>
bool weak_entry_is(const C& c, PyObject* target, PyObject* obj, PyObject* func) {
    if (target == Py_None) return false;
    py::object t_self = optional_attr(c, target, "__self__");
    if (!t_self || t_self.ptr() != obj) return false;
    py::object t_func = optional_attr(c, target, "__func__");
    return t_func && t_func.ptr() == func;
}

// The subscriber list that connect and disconnect index directly: a list
// (or a subclass of list), since anything else cannot be read that way.
PyObject* subscriber_list(const py::object& subs) {
    if (!PyList_Check(subs.ptr())) {
        PyErr_Format(PyExc_TypeError, "subscriber list must be a list, not %.200s",
                     Py_TYPE(subs.ptr())->tp_name);
        throw py::error_already_set();
    }
    return subs.ptr();
}

// Removes each of `gone` from `subs` by identity (when still there).
void remove_by_identity(PyObject* subs, const std::vector<py::object>& gone) {
    for (const py::object& g : gone) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs); ++i) {
            if (PyList_GET_ITEM(subs, i) == g.ptr()) {
                if (PyList_SetSlice(subs, i, i + 1, nullptr) < 0) throw py::error_already_set();
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Signal
// ---------------------------------------------------------------------------

// __init__(self, /, *types, name=None, arguments=None)
py::object signal_init(glue::Call& c) {
    PyObject* self = c[0].ptr();
    PyObject* types = c[1].ptr();  // slots in declaration order: *types, then keyword-only
    PyObject* name = c[2].ptr();
    PyObject* arguments = c[3].ptr();
    setattr(self, c.name("_decl_types"), types);
    setattr(self, c.name("_name"), name);
    int truthy = PyObject_IsTrue(arguments);
    if (truthy < 0) throw py::error_already_set();
    py::object kw_keys = truthy ? own(PyObject_CallOneArg(c.g("set").ptr(), arguments)) : py::none();
    setattr(self, c.name("_kw_keys"), kw_keys.ptr());
    py::object weakref = c.g("weakref");
    py::object per_owner = own(PyObject_CallNoArgs(getattr(weakref.ptr(), c.name("WeakKeyDictionary")).ptr()));
    setattr(self, c.name("_per_owner_subs"), per_owner.ptr());
    setattr(self, c.name("_classlevel_subs"), own(PyList_New(0)).ptr());
    py::object threading = c.g("threading");
    py::object lock = own(PyObject_CallNoArgs(getattr(threading.ptr(), c.name("RLock")).ptr()));
    setattr(self, c.name("_lock"), lock.ptr());
    setattr(self, c.name("_runtime_check_enabled"), Py_True);
    return py::none();
}

// __get__(self, instance, owner=None)
py::object signal_get(glue::Call& c) {
    if (c[1].is_none()) return py::reinterpret_borrow<py::object>(c[0]);
    py::object cls = c.g("SignalInstance");
    PyObject* argv[] = {c[0].ptr(), c[1].ptr()};
    return own(PyObject_Vectorcall(cls.ptr(), argv, 2, nullptr));
}

// _connect(self, owner_ref, /, slot)
py::object signal_connect_impl(glue::Call& c) {
    PyObject* self = c[0].ptr();
    PyObject* owner_ref = c[1].ptr();
    PyObject* slot = c[2].ptr();
    Attrs attrs(c, self);
    py::object lock = attrs.get(c, kLock);
    Locked held(c, lock.ptr());
    py::object bound_self = optional_attr(c, slot, "__self__");
    py::object entry, func;
    bool weak = bound_self && !bound_self.is_none();
    if (weak) {
        py::object weak_method = getattr(c.g("weakref").ptr(), c.name("WeakMethod"));
        entry = own(PyObject_CallOneArg(weak_method.ptr(), slot));
        func = optional_attr(c, slot, "__func__");
    } else {
        entry = py::reinterpret_borrow<py::object>(slot);
    }
    py::object subs = subs_list_locked(c, attrs, owner_ref);
    subscriber_list(subs);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs.ptr()); ++i) {
        py::object e = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(subs.ptr(), i));
        if (PyWeakref_CheckRef(e.ptr())) {
            if (!weak) continue;
            py::object target = own(PyObject_CallNoArgs(e.ptr()));
            if (weak_entry_is(c, target.ptr(), bound_self.ptr(), func.ptr())) return py::none();
        } else if (e.ptr() == slot) {
            return py::none();
        }
    }
    if (PyList_Append(subs.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    return py::none();
}

// _disconnect(self, owner_ref, /, slot)
py::object signal_disconnect_impl(glue::Call& c) {
    PyObject* self = c[0].ptr();
    PyObject* owner_ref = c[1].ptr();
    PyObject* slot = c[2].ptr();
    Attrs attrs(c, self);
    py::object lock = attrs.get(c, kLock);
    Locked held(c, lock.ptr());
    py::object subs = subs_list_locked(c, attrs, owner_ref);
    if (slot == Py_None) {
        bool had = PyObject_Length(subs.ptr()) > 0;
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PyList_Check(subs.ptr())) {
            if (PyList_SetSlice(subs.ptr(), 0, PyList_GET_SIZE(subs.ptr()), nullptr) < 0)
                throw py::error_already_set();
        } else {
            own(PyObject_CallMethodNoArgs(subs.ptr(), c.name("clear")));
        }
        return py::bool_(had);
    }
    py::object bound_self = optional_attr(c, slot, "__self__");
    py::object func = bound_self ? optional_attr(c, slot, "__func__") : py::object();
    std::vector<py::object> gone;
    subscriber_list(subs);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs.ptr()); ++i) {
        py::object e = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(subs.ptr(), i));
        if (PyWeakref_CheckRef(e.ptr())) {
            py::object target = own(PyObject_CallNoArgs(e.ptr()));
            if (target.is_none() ||
                (bound_self && func && weak_entry_is(c, target.ptr(), bound_self.ptr(), func.ptr())))
                gone.push_back(e);
        } else if (e.ptr() == slot) {
            gone.push_back(e);
        }
    }
    remove_by_identity(subs.ptr(), gone);
    return py::bool_(!gone.empty());
}

// "[Signal <name>] " as the messages begin.
py::object message_prefix(glue::Call& c, PyObject* self) {
    py::object name = getattr(self, c.name("_name"));
    int truthy = PyObject_IsTrue(name.ptr());
    if (truthy < 0) throw py::error_already_set();
    py::object text = truthy ? own(PyObject_CallOneArg(c.g("str").ptr(), name.ptr()))
                             : own(PyUnicode_FromString(""));
    return own(PyUnicode_FromFormat("[Signal %S] ", text.ptr()));
}

[[noreturn]] void type_error(py::handle msg) {
    PyErr_SetObject(PyExc_TypeError, msg.ptr());
    throw py::error_already_set();
}

py::object type_name(glue::Call& c, PyObject* t) {
    PyObject* n = PyObject_GetAttr(t, c.name("__name__"));
    if (n) return py::reinterpret_steal<py::object>(n);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return own(PyObject_Repr(t));
}

// The run-time checks of an emission (count, types, keyword whitelist).
void check_emission(glue::Call& c, PyObject* self, const Attrs& attrs, PyObject* args, PyObject* kwargs) {
    py::object decl = attrs.get(c, kDeclTypes);
    int has_decl = PyTuple_CheckExact(decl.ptr()) ? PyTuple_GET_SIZE(decl.ptr()) > 0 : PyObject_IsTrue(decl.ptr());
    if (has_decl < 0) throw py::error_already_set();
    if (has_decl) {
        Py_ssize_t want = PyObject_Length(decl.ptr());
        if (want < 0) throw py::error_already_set();
        Py_ssize_t got = PyTuple_GET_SIZE(args);
        if (want != got) {
            py::object p = message_prefix(c, self);
            type_error(own(PyUnicode_FromFormat("%Uexpected %zd args, got %zd", p.ptr(), want, got)));
        }
        // isinstance is read (at call time) only for an argument that is not
        // of exactly its declared class: those pass whatever isinstance says.
        py::object isinstance;
        bool fast = false;
        py::object types = PyTuple_CheckExact(decl.ptr()) ? decl : own(PySequence_Tuple(decl.ptr()));
        // Pairs as zip() makes them: up to what the declaration actually
        // yielded, which need not be what its len() said.
        const Py_ssize_t pairs = std::min(got, PyTuple_GET_SIZE(types.ptr()));
        for (Py_ssize_t i = 0; i < pairs; ++i) {
            PyObject* t = PyTuple_GET_ITEM(types.ptr(), i);
            if (t == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
            PyObject* a = PyTuple_GET_ITEM(args, i);
            if (reinterpret_cast<PyObject*>(Py_TYPE(a)) == t) continue;
            if (!isinstance) {
                isinstance = c.g("isinstance");
                fast = is_builtin(isinstance.ptr(), "isinstance");
            }
            int ok;
            if (fast) {
                ok = PyObject_IsInstance(a, t);
            } else {
                PyObject* argv[] = {a, t};
                py::object r = own(PyObject_Vectorcall(isinstance.ptr(), argv, 2, nullptr));
                ok = PyObject_IsTrue(r.ptr());
            }
            if (ok < 0) throw py::error_already_set();
            if (!ok) {
                py::object p = message_prefix(c, self);
                py::object want_name = type_name(c, t);
                py::object got_name = type_name(c, reinterpret_cast<PyObject*>(Py_TYPE(a)));
                type_error(own(PyUnicode_FromFormat("%Uarg %zd expects %S, got %S", p.ptr(), i,
                                                    want_name.ptr(), got_name.ptr())));
            }
        }
    }
    py::object kw_keys = attrs.get(c, kKwKeys);
    if (!kw_keys.is_none() && PyDict_GET_SIZE(kwargs) > 0) {
        py::object extra = own(PyList_New(0));
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            int in = PySequence_Contains(kw_keys.ptr(), key);
            if (in < 0) throw py::error_already_set();
            if (!in && PyList_Append(extra.ptr(), key) < 0) throw py::error_already_set();
        }
        if (PyList_GET_SIZE(extra.ptr()) > 0) {
            py::object sorted = own(PyObject_CallOneArg(c.g("sorted").ptr(), extra.ptr()));
            py::object p = message_prefix(c, self);
            type_error(own(PyUnicode_FromFormat("%Uunexpected kwargs: %S", p.ptr(), sorted.ptr())));
        }
    }
}

// Whether an emission would find an empty subscriber list, told without the
// lock and without side effects: the class-level list, or (for a plain weak
// reference to the owner) a dead owner or its existing list. The copy of an
// empty list calls nothing, so such an emission is over at once; any other
// case goes the locked way (which also creates a live owner's first list).
bool nothing_to_call(glue::Call& c, const Attrs& attrs, PyObject* owner_ref) {
    if (owner_ref == Py_None) {
        py::object subs = attrs.get(c, kClassLevel);
        return PyList_CheckExact(subs.ptr()) && PyList_GET_SIZE(subs.ptr()) == 0;
    }
    if (!PyWeakref_CheckRefExact(owner_ref)) return false;
    PyObject* owner = PyWeakref_GET_OBJECT(owner_ref);
    if (owner == Py_None) return true;
    py::object keep = py::reinterpret_borrow<py::object>(owner);
    py::object per_owner = attrs.get(c, kPerOwner);
    py::object wkd = getattr(c.g("weakref").ptr(), c.name("WeakKeyDictionary"));
    if (reinterpret_cast<PyObject*>(Py_TYPE(per_owner.ptr())) != wkd.ptr()) return false;
    py::object data = getattr(per_owner.ptr(), c.name("data"));
    if (!PyDict_Check(data.ptr())) return false;
    py::object ref = own(PyWeakref_NewRef(owner, nullptr));
    PyObject* subs = PyDict_GetItemWithError(data.ptr(), ref.ptr());
    if (!subs) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return PyList_CheckExact(subs) && PyList_GET_SIZE(subs) == 0;
}

// An emission: checks, a copy of the list under the lock, the slots called
// in order outside it, then dead weak entries pruned.
void emit_core(glue::Call& c, const Attrs& attrs, PyObject* self, PyObject* owner_ref, PyObject* args,
               PyObject* kwargs) {
    py::object copy;
    {
        py::object enabled = attrs.get(c, kCheck);
        int check = enabled.ptr() == Py_True ? 1 : enabled.ptr() == Py_False ? 0 : PyObject_IsTrue(enabled.ptr());
        if (check < 0) throw py::error_already_set();
        if (check) check_emission(c, self, attrs, args, kwargs);
        if (nothing_to_call(c, attrs, owner_ref)) return;
        py::object lock = attrs.get(c, kLock);
        Locked held(c, lock.ptr());
        py::object subs = subs_list_locked(c, attrs, owner_ref);
        copy = own(PySequence_List(subs.ptr()));
    }
    const Py_ssize_t n = PyList_GET_SIZE(copy.ptr());
    if (n == 0) return;

    // The call's arguments laid out once for every slot: argv[0] is free
    // for the object of a weakly held method.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    PyObject* small[12];
    std::vector<PyObject*> big;
    PyObject** argv = small;
    if (1 + nargs + nkw > 12) {
        big.resize(1 + nargs + nkw);
        argv = big.data();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) argv[1 + i] = PyTuple_GET_ITEM(args, i);
    py::object kwnames;
    if (nkw) {
        kwnames = own(PyTuple_New(nkw));
        PyObject *key, *value;
        Py_ssize_t pos = 0, j = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.ptr(), j, Py_NewRef(key));
            argv[1 + nargs + j] = value;
            ++j;
        }
    }
    PyObject* kwn = nkw ? kwnames.ptr() : nullptr;

    py::object weak_method_type;  // weakref.WeakMethod, read when first needed
    std::vector<py::object> dead;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(copy.ptr(), i);
        PyObject* r = nullptr;
        if (PyWeakref_CheckRef(e)) {
            if (!weak_method_type) {
                PyObject* wm = PyObject_GetAttr(c.g("weakref").ptr(), c.name("WeakMethod"));
                if (!wm) throw py::error_already_set();
                weak_method_type = py::reinterpret_steal<py::object>(wm);
            }
            // A WeakMethod as the weakref module makes it: its object and
            // function are read directly and the function is called with the
            // object first, which is what calling the bound method does.
            py::object obj, func;
            bool plain = false;
            if (reinterpret_cast<PyObject*>(Py_TYPE(e)) == weak_method_type.ptr()) {
                obj = py::reinterpret_borrow<py::object>(PyWeakref_GET_OBJECT(e));
                PyObject* fref = PyObject_GetAttr(e, c.name("_func_ref"));
                PyObject* mtype = fref ? PyObject_GetAttr(e, c.name("_meth_type")) : nullptr;
                if (mtype && PyWeakref_Check(fref) &&
                    mtype == reinterpret_cast<PyObject*>(&PyMethod_Type)) {
                    func = py::reinterpret_borrow<py::object>(PyWeakref_GET_OBJECT(fref));
                    plain = true;
                }
                Py_XDECREF(fref);
                Py_XDECREF(mtype);
                if (PyErr_Occurred()) PyErr_Clear();  // not the layout we know: call the entry
                if (plain && (obj.is_none() || func.is_none())) {
                    dead.push_back(py::reinterpret_borrow<py::object>(e));
                    continue;
                }
            }
            if (plain) {
                argv[0] = obj.ptr();
                r = PyObject_Vectorcall(func.ptr(), argv, 1 + nargs, kwn);
            } else {
                PyObject* target = PyObject_CallNoArgs(e);
                if (target == Py_None) {
                    Py_DECREF(target);
                    dead.push_back(py::reinterpret_borrow<py::object>(e));
                    continue;
                }
                if (target) {
                    r = PyObject_Vectorcall(target, argv + 1,
                                            nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwn);
                    Py_DECREF(target);
                }
            }
        } else {
            r = PyObject_Vectorcall(e, argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwn);
        }
        if (r) {
            Py_DECREF(r);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyObject *et, *ev, *etb;
        PyErr_Fetch(&et, &ev, &etb);
        PyErr_NormalizeException(&et, &ev, &etb);
        py::object t = own(et), v = own(ev), tb = py::reinterpret_steal<py::object>(etb);
        py::object p = message_prefix(c, self);
        py::object line = own(PyUnicode_FromFormat("%Uslot raised: %R", p.ptr(), v.ptr()));
        glue::print(c, line);
    }
    if (!dead.empty()) {
        Attrs attrs(c, self);
        py::object lock = attrs.get(c, kLock);
        Locked held(c, lock.ptr());
        py::object subs = subs_list_locked(c, attrs, owner_ref);
        if (PyList_Check(subs.ptr())) remove_by_identity(subs.ptr(), dead);
    }
}

// _emit(self, owner_ref, /, *args, **kwargs)
py::object signal_emit_impl(glue::Call& c) {
    Attrs attrs(c, c[0].ptr());
    emit_core(c, attrs, c[0].ptr(), c[1].ptr(), c[2].ptr(), c[3].ptr());
    return py::none();
}

py::object signal_subs_list(glue::Call& c) {
    Attrs attrs(c, c[0].ptr());
    return subs_list_locked(c, attrs, c[1].ptr());
}

// Public operations of a Signal: the class-level list (owner reference None).
py::object signal_connect(glue::Call& c) {
    PyObject* argv[] = {c[0].ptr(), Py_None, c[1].ptr()};
    own(PyObject_VectorcallMethod(c.name("_connect"), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return py::bool_(true);
}

py::object signal_disconnect(glue::Call& c) {
    PyObject* argv[] = {c[0].ptr(), Py_None, c[1].ptr()};
    return own(PyObject_VectorcallMethod(c.name("_disconnect"), argv,
                                         3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Whether `signal._emit` is still this module's own Signal._emit (not
// overridden in a subclass, replaced on the class or hidden by an instance
// attribute); the public emit operations then run the emission directly
// instead of through a second call.
bool own_emit(glue::Call& c, const Attrs& attrs, PyObject* signal) {
    if (attrs.own_class()) return !attrs.shadows(c, kEmit);
    PyObject* f = _PyType_Lookup(Py_TYPE(signal), c.name("_emit"));
    if (!f || Py_TYPE(f) != Py_TYPE(c.function().ptr())) return false;
    if (attrs.shadows(c, kEmit)) return false;
    // This module's own Signal._emit carries the marker; a replacement is
    // called through the method as usual.
    PyObject** dp = _PyObject_GetDictPtr(f);
    if (!dp || !*dp) return false;
    PyObject* mark = PyDict_GetItemWithError(*dp, c.name("__emit_core__"));
    if (!mark && PyErr_Occurred()) PyErr_Clear();
    return mark == Py_True;
}

// signal._emit(owner_ref, *args, **kwargs)
void forward_emit(glue::Call& c, PyObject* target, PyObject* owner_ref) {
    PyObject* args = c[1].ptr();
    PyObject* kwargs = c[2].ptr();
    {
        Attrs attrs(c, target);
        if (own_emit(c, attrs, target)) {
            emit_core(c, attrs, target, owner_ref, args, kwargs);
            return;
        }
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    PyObject* small[10];
    std::vector<PyObject*> big;
    PyObject** argv = small;
    if (2 + nargs + nkw > 10) {
        big.resize(2 + nargs + nkw);
        argv = big.data();
    }
    argv[0] = target;
    argv[1] = owner_ref;
    for (Py_ssize_t i = 0; i < nargs; ++i) argv[2 + i] = PyTuple_GET_ITEM(args, i);
    py::object kwnames;
    if (nkw) {
        kwnames = own(PyTuple_New(nkw));
        PyObject *key, *value;
        Py_ssize_t pos = 0, j = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.ptr(), j, Py_NewRef(key));
            argv[2 + nargs + j] = value;
            ++j;
        }
    }
    own(PyObject_VectorcallMethod(c.name("_emit"), argv, (2 + nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  nkw ? kwnames.ptr() : nullptr));
}

py::object signal_emit(glue::Call& c) {
    forward_emit(c, c[0].ptr(), Py_None);
    return py::none();
}

py::object signal_set_runtime_check(glue::Call& c) {
    int on = PyObject_IsTrue(c[1].ptr());
    if (on < 0) throw py::error_already_set();
    setattr(c[0].ptr(), c.name("_runtime_check_enabled"), on ? Py_True : Py_False);
    return py::none();
}

// ---------------------------------------------------------------------------
// SignalInstance
// ---------------------------------------------------------------------------

// __init__(self, signal, owner)
py::object instance_init(glue::Call& c) {
    PyObject* self = c[0].ptr();
    setattr(self, c.name("_signal"), c[1].ptr());
    py::object ref = py::none();
    if (!c[2].is_none()) {
        py::object make_ref = getattr(c.g("weakref").ptr(), c.name("ref"));
        ref = own(PyObject_CallOneArg(make_ref.ptr(), c[2].ptr()));
    }
    setattr(self, c.name("_owner_ref"), ref.ptr());
    return py::none();
}

py::object instance_repr(glue::Call& c) {
    PyObject* self = c[0].ptr();
    py::object ref = getattr(self, c.name("_owner_ref"));
    py::object owner = ref.is_none() ? py::none() : own(PyObject_CallNoArgs(ref.ptr()));
    py::object signal = getattr(self, c.name("_signal"));
    py::object name = getattr(signal.ptr(), c.name("_name"));
    return own(PyUnicode_FromFormat("<SignalInstance name=%R owner=%R>", name.ptr(), owner.ptr()));
}

py::object instance_connect(glue::Call& c) {
    PyObject* self = c[0].ptr();
    py::object signal = getattr(self, c.name("_signal"));
    py::object ref = getattr(self, c.name("_owner_ref"));
    PyObject* argv[] = {signal.ptr(), ref.ptr(), c[1].ptr()};
    own(PyObject_VectorcallMethod(c.name("_connect"), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return py::bool_(true);
}

py::object instance_disconnect(glue::Call& c) {
    PyObject* self = c[0].ptr();
    py::object signal = getattr(self, c.name("_signal"));
    py::object ref = getattr(self, c.name("_owner_ref"));
    PyObject* argv[] = {signal.ptr(), ref.ptr(), c[1].ptr()};
    return own(PyObject_VectorcallMethod(c.name("_disconnect"), argv,
                                         3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object instance_emit(glue::Call& c) {
    PyObject* self = c[0].ptr();
    py::object signal = getattr(self, c.name("_signal"));
    py::object ref = getattr(self, c.name("_owner_ref"));
    forward_emit(c, signal.ptr(), ref.ptr());
    return py::none();
}

}  // namespace

HALVORA_MODULE(signal) {
    glue::future_annotations(m);
    m.attr("threading") = glue::import("threading");
    m.attr("weakref") = glue::import("weakref");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Callable") = glue::import_from("typing", "Callable");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    m.attr("Tuple") = glue::import_from("typing", "Tuple");
    m.attr("List") = glue::import_from("typing", "List");

    m.attr("SignalInstance") = glue::make_class(m, "SignalInstance", py::tuple(), [&](py::object ns) {
        ns["__init__"] = glue::function(m, "SignalInstance.__init__",
                                        "(self, signal: 'Signal', owner: Optional[object]) -> None",
                                        instance_init, "绑定到某个拥有者对象的信号视图。");
        ns["__repr__"] = glue::function(m, "SignalInstance.__repr__", "(self) -> str", instance_repr);
        ns["connect"] = glue::function(m, "SignalInstance.connect",
                                       "(self, slot: Callable[..., Any], /, type: Any = None) -> Any",
                                       instance_connect, "把槽连接到该拥有者的订阅列表，返回 True。");
        ns["disconnect"] = glue::function(
            m, "SignalInstance.disconnect", "(self, /, slot: Optional[Callable[..., Any]] = None) -> bool",
            instance_disconnect, "从该拥有者的订阅列表断开槽；slot 为 None 时清空列表。返回是否移除了条目。");
        ns["emit"] = glue::function(m, "SignalInstance.emit", "(self, /, *args: Any, **kwargs: Any) -> None",
                                    instance_emit, "以给定参数依次调用该拥有者的所有槽。");
    }, "信号在某个拥有者对象上的视图：connect、disconnect、emit 只作用于该拥有者自己的订阅列表。");

    m.attr("Signal") = glue::make_class(m, "Signal", py::tuple(), [&](py::object ns) {
        ns["__init__"] = glue::function(
            m, "Signal.__init__",
            "(self, /, *types: type, name: Optional[str] = None, arguments: Optional[List[str]] = None) -> None",
            signal_init,
            "创建信号。\n\n"
            "Args:\n    *types: 每次发射必须携带的位置参数类型；为空时不检查个数与类型。\n"
            "    name (str | None): 信号名称，用于错误信息与显示。\n"
            "    arguments (list[str] | None): 允许的关键字参数名单；为空时不检查关键字。");
        ns["__get__"] = glue::function(
            m, "Signal.__get__",
            "(self, instance: Optional[object], owner: Optional[type] = None) -> SignalInstance | 'Signal'",
            signal_get, "经由类读取时返回信号本身，经由实例读取时返回绑定到该实例的 SignalInstance。");
        ns["connect"] = glue::function(m, "Signal.connect",
                                       "(self, slot: Callable[..., Any], /, type: Any = None) -> Any",
                                       signal_connect, "把槽连接到类级订阅列表，返回 True。");
        ns["disconnect"] = glue::function(
            m, "Signal.disconnect", "(self, /, slot: Optional[Callable[..., Any]] = None) -> bool",
            signal_disconnect, "从类级订阅列表断开槽；slot 为 None 时清空列表。返回是否移除了条目。");
        ns["emit"] = glue::function(m, "Signal.emit", "(self, /, *args: Any, **kwargs: Any) -> None",
                                    signal_emit, "以给定参数依次调用类级订阅列表中的所有槽。");
        ns["set_runtime_check"] = glue::function(m, "Signal.set_runtime_check",
                                                 "(self, enabled: bool) -> None", signal_set_runtime_check,
                                                 "开启或关闭发射时的参数检查（对类级与所有拥有者同时生效）。");
        ns["_connect"] = glue::function(
            m, "Signal._connect",
            "(self, owner_ref: Optional[weakref.ReferenceType], /, slot: Callable[..., Any]) -> None",
            signal_connect_impl);
        ns["_disconnect"] = glue::function(
            m, "Signal._disconnect",
            "(self, owner_ref: Optional[weakref.ReferenceType], /, slot: Optional[Callable[..., Any]]) -> bool",
            signal_disconnect_impl);
        py::object emit_impl = glue::function(
            m, "Signal._emit",
            "(self, owner_ref: Optional[weakref.ReferenceType], /, *args: Any, **kwargs: Any) -> None",
            signal_emit_impl);
        emit_impl.attr("__emit_core__") = true;
        ns["_emit"] = emit_impl;
        ns["_get_subs_list_locked"] = glue::function(
            m, "Signal._get_subs_list_locked",
            "(self, owner_ref: Optional[weakref.ReferenceType], /) -> list[Any]", signal_subs_list);
    }, "信号：连接槽并以声明的参数类型发射；绑定方法以弱引用保存，其余可调用对象以强引用保存。");
}
