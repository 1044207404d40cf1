// halvora.message.signal.signal: in-process signals and slots.
//
// A Signal keeps subscriber lists (one for the class level, one per owner
// object) under one re-entrant lock. Bound methods are held through
// weakref.WeakMethod, every other callable strongly. A subscriber is known
// by identity: a weakly held method by the identity of its object and of its
// function, any other slot by its own identity, so two distinct slots that
// happen to compare equal are two subscribers.
//
// The emission is the hot path. Four shortcuts keep it fast, each taken
// only when what it reads is exactly what it expects, and otherwise the
// ordinary Python-level operation runs:
// - Attrs: the signal's attributes read from its instance dictionary (this
//   module's own Signal class only);
// - instance_emit: a SignalInstance's two attributes read the same way;
// - stored_list: a WeakKeyDictionary's entry read from its `data` dict (the
//   weakref module's own class, unchanged);
// - weak_method_function: a WeakMethod's function read from its slots and
//   called with the method's object, instead of calling the entry for a new
//   bound method.
// What the first and the third read is remembered in the module's state
// under the version tag of the class and the stamps of the dictionaries it
// came from, so that an emission of an unchanged signal does no lookup at
// all.
#include "glue.hpp"
#include "ops.hpp"
#include "watch.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

using glue::Call;
using glue::own;

using glue::borrow;
using glue::type_entry;

// True when `f` is the interpreter's own built-in function `name`.
bool is_builtin(py::handle f, const char* name) {
    if (!PyCFunction_Check(f.ptr())) return false;
    auto* cf = reinterpret_cast<PyCFunctionObject*>(f.ptr());
    if (!cf->m_ml || std::strcmp(cf->m_ml->ml_name, name) != 0) return false;
    return cf->m_module && PyUnicode_Check(cf->m_module) &&
           PyUnicode_CompareWithASCIIString(cf->m_module, "builtins") == 0;
}

// Holds the signal's RLock for a scope. The release runs in the destructor,
// also while an error propagates: an error already pending stays pending,
// and a release that fails is reported as unraisable (a destructor cannot
// raise).
class Locked {
public:
    Locked(const Call& c, py::handle lock) : c_(c), lock_(borrow(lock.ptr())) { glue::method(c, lock, "acquire"); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() {
        glue::KeepError keep;
        try {
            glue::method(c_, lock_, "release");
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(lock_);
        } catch (...) {
        }
    }

private:
    const Call& c_;  // the call being run, which outlives the scope
    py::object lock_;
};

// ---------------------------------------------------------------------------
// The attributes of a Signal
// ---------------------------------------------------------------------------

// The instance attributes that the operations read: the ones the
// constructor sets, in its order, and `_emit`, which an instance may set to
// hide the method.
enum Attr { kDeclTypes, kName, kKwKeys, kPerOwner, kClassLevel, kLock, kCheck, kEmit, kAttrCount };
constexpr std::string_view kAttrNames[kAttrCount] = {
    "_decl_types",             // the declared positional types
    "_name",                   // the name shown in messages
    "_kw_keys",                // the keyword whitelist, or None
    "_per_owner_subs",         // WeakKeyDictionary: owner -> its subscriber list
    "_classlevel_subs",        // the class-level subscriber list
    "_lock",                   // the RLock guarding every list
    "_runtime_check_enabled",  // whether emissions are checked
    "_emit",                   // only an instance's own value hiding the method
};

// The attribute named by the text `key`, or kAttrCount for none.
constexpr Attr attr_named(std::string_view key) {
    for (int a = 0; a < kAttrCount; ++a)
        if (key == kAttrNames[a]) return static_cast<Attr>(a);
    return kAttrCount;
}
static_assert(
    [] {
        for (int a = 0; a < kAttrCount; ++a)
            if (attr_named(kAttrNames[a]) != a) return false;
        return true;
    }(),
    "kAttrNames lists each attribute once, in the order of Attr");

// Its interned name (Call::name caches by the literal's address).
PyObject* attr_name(const Call& c, Attr a) { return c.name(kAttrNames[a].data()); }


// Whether `f` is this module's own Signal._emit: a function of the glue's
// type whose __dict__ holds the marker the module body sets on it (read
// straight from that dictionary).
bool is_emit_core(const Call& c, py::handle f) {
    if (Py_TYPE(f.ptr()) != Py_TYPE(c.function().ptr())) return false;
    PyObject** dp = _PyObject_GetDictPtr(f.ptr());
    if (!dp || !*dp) return false;
    return glue::dict_get(c, *dp, "__emit_core__").ptr() == Py_True;
}

// ---------------------------------------------------------------------------
// What the module remembers between calls
// ---------------------------------------------------------------------------
//
// Kept in a capsule in the module namespace (never in a C++ static), so each
// interpreter has its own. It holds what the module body found (the weakref
// module's WeakKeyDictionary class, held) and memos of what recent calls
// read: identities and stamps only, no references. A memo is used only
// while what it was read from is vouched unchanged: a type by its version
// tag, which changes with every change of it; a dictionary by the glue's
// stamp (glue::watch: its version tag on 3.11, the glue's dict watcher
// from 3.12). An unchanged dictionary still holds the objects recorded (and
// keeps them alive), and is still the same dictionary at that address (a
// freed one is never unchanged). Where nothing can vouch for a dictionary
// (on 3.13 the dictionary of an object whose attributes stay inline), every
// memo of it misses and the lookups run each time.


// The object a weak reference refers to (None once it is gone), held.
py::object referent(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* o = nullptr;
    if (PyWeakref_GetRef(ref, &o) < 0) glue::throw_pending();
    return o ? own(o) : py::none();
#else
    return borrow(PyWeakref_GET_OBJECT(ref));
#endif
}

// A type found to be of a kind, while its tag is the one recorded.
struct TypeMemo {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    bool holds(PyTypeObject* t) const { return t == type && glue::watch::type_unchanged(t, tag); }
    void record(PyTypeObject* t) {
        type = t;
        tag = glue::watch::type_stamp(t);
    }
};

// What a dictionary held under N names (nullptr: absent), while it is
// unchanged since the stamp recorded. A few dictionaries at once, by
// address.
template <int N>
struct DictMemo {
    struct Slot {
        PyObject* dict = nullptr;
        uint64_t tag = 0;
        PyObject* vals[N] = {};
    };
    Slot slots[4];
    Slot& at(PyObject* d) { return slots[(reinterpret_cast<uintptr_t>(d) >> 5) & 3]; }
    const Slot* find(PyObject* d) {
        const Slot& s = at(d);
        return s.dict == d && glue::watch::unchanged(d, s.tag) ? &s : nullptr;
    }
};

// What a SignalInstance's dictionary held under `_signal` and
// `_owner_ref`. Kept on 3.11 only, under the dictionary's version tag,
// which costs nothing to take. From 3.12 a dictionary's stamp is the glue's
// dict watcher, and a SignalInstance is mostly made for one emission
// (obj.sig.emit()): a watched dictionary freed with it would tell every
// other stamp of the interpreter that something changed. There the two
// entries are read each time. The stamp is taken before the entries are
// read (a key's __eq__ may change the dictionary meanwhile, which the stamp
// then tells).
struct InstanceMemo {
#if PY_VERSION_HEX < 0x030C0000
    DictMemo<2> memo;
    const DictMemo<2>::Slot* find(PyObject* d) { return memo.find(d); }
    uint64_t stamp(PyObject* d) { return glue::watch::stamp(d); }
    void remember(PyObject* d, uint64_t tag, PyObject* signal, PyObject* owner_ref) {
        auto& slot = memo.at(d);
        slot.dict = d;
        slot.tag = tag;
        slot.vals[0] = signal;
        slot.vals[1] = owner_ref;
    }
#else
    const DictMemo<2>::Slot* find(PyObject*) { return nullptr; }
    uint64_t stamp(PyObject*) { return 0; }
    void remember(PyObject*, uint64_t, PyObject*, PyObject*) {}
#endif
};

struct State {
    py::object wkd;          // weakref.WeakKeyDictionary, as the module body found it
    unsigned int wkd_tag = 0;  // ... and its tag then, with `get` its own
    TypeMemo signal_type;    // a Signal class of this module (see Attrs)
    TypeMemo instance_type;  // a SignalInstance class of this module (see instance_emit)
    DictMemo<kAttrCount> signal_dicts;
    InstanceMemo instance_dicts;  // _signal, _owner_ref
    DictMemo<2> wkd_dicts;        // data, get
    // data[ref] of a WeakKeyDictionary for the owner of `ref`, the owner's
    // own weak reference: held, so that it stays the one for that owner (a
    // dead owner's reference stays dead; a new owner gets another).
    struct Owned {
        PyObject* data = nullptr;
        uint64_t tag = 0;
        py::object ref;
        PyObject* subs = nullptr;
    } owned[4];
};

constexpr const char* kStateName = "halvora.signal";

State& state(const Call& c) {
    py::object cap = c.g("__halvora_state");
    auto* st = static_cast<State*>(PyCapsule_GetPointer(cap.ptr(), kStateName));
    if (!st) glue::throw_pending();
    return *st;
}

// Reads a Signal's attributes for one operation.
//
// For an instance of this module's own Signal class (a class deriving from
// object only whose own dictionary holds the marked `_emit`, and that
// defines nothing under the other names; not a subclass) an attribute is
// read straight from the instance dictionary: what the instance dictionary
// holds is then what attribute lookup would give (`_emit` aside, the method
// that an instance value hides). The class test is remembered under the
// class's tag, the dictionary's entries under the dictionary's stamp. For any
// other class, and for a name the dictionary lacks, get() is ordinary
// attribute lookup.
class Attrs {
public:
    Attrs(const Call& c, py::handle self, State* st = nullptr) : self_(self), st_(st ? st : &state(c)) {
        PyTypeObject* t = Py_TYPE(self.ptr());
        if (!st_->signal_type.holds(t)) {
            if (!own_signal_class(c, t)) return;
            st_->signal_type.record(t);
        }
        own_class_ = true;
        PyObject** dp = _PyObject_GetDictPtr(self.ptr());
        if (!dp || !*dp) return;
        dict_ = borrow(*dp);
        if (const auto* m = st_->signal_dicts.find(dict_.ptr())) {
            std::copy(m->vals, m->vals + kAttrCount, vals_);
            tag_ = m->tag;
            return;
        }
        // The stamp is taken before the lookups: a key's __eq__ that changes
        // the dictionary meanwhile leaves a stale stamp, and the values are
        // then looked up again when used.
        const uint64_t tag = glue::watch::stamp(dict_.ptr());
        if (tag == 0) return;  // nothing to remember by: each value is looked up when used
        for (int a = 0; a < kAttrCount; ++a) vals_[a] = glue::dict_get(dict_, attr_name(c, static_cast<Attr>(a))).ptr();
        auto& slot = st_->signal_dicts.at(dict_.ptr());
        slot.dict = dict_.ptr();
        slot.tag = tag_ = tag;
        std::copy(vals_, vals_ + kAttrCount, slot.vals);
    }
    py::object get(const Call& c, Attr a) const {
        if (dict_) {
            py::object v = own_value(c, a);
            if (v) return v;
        }
        return glue::attr(self_, attr_name(c, a));
    }
    // This module's own Signal class, not a subclass or another class.
    bool own_class() const { return own_class_; }
    State& state_of() const { return *st_; }
    // Whether the instance's own dictionary holds attribute `a` (hiding a
    // method of the class).
    bool shadows(const Call& c, Attr a) const {
        if (dict_) return static_cast<bool>(own_value(c, a));
        if (own_class_) return false;  // no instance dictionary yet
        py::object d = glue::maybe(PyObject_GenericGetDict(self_.ptr(), nullptr));
        if (!d) {
            glue::absorb(PyExc_AttributeError);  // no instance dictionary
            return false;
        }
        return static_cast<bool>(glue::dict_get(d, attr_name(c, a)));
    }

private:
    static bool own_signal_class(const Call& c, PyTypeObject* t) {
        if (!t->tp_mro || PyTuple_GET_SIZE(t->tp_mro) != 2) return false;  // derives from object only
        py::object f = type_entry(c, t, "_emit");
        if (!f || !is_emit_core(c, f)) return false;
        for (int a = 0; a < kAttrCount; ++a)
            if (a != kEmit && type_entry(t, attr_name(c, static_cast<Attr>(a)))) return false;
        return true;
    }
    // The instance dictionary's entry (held), or an empty object: the value
    // read before while the dictionary is unchanged since then, else looked
    // up now.
    py::object own_value(const Call& c, Attr a) const {
        if (glue::watch::unchanged(dict_.ptr(), tag_)) return borrow(vals_[a]);
        return glue::dict_get(dict_, attr_name(c, a));
    }

    py::handle self_;  // the call's argument
    State* st_;
    bool own_class_ = false;
    py::object dict_;  // the instance dictionary (own class only), held
    uint64_t tag_ = 0;  // its stamp when vals_ were read
    PyObject* vals_[kAttrCount] = {};  // borrowed: valid while dict_ is unchanged since tag_
};

// ---------------------------------------------------------------------------
// Subscriber lists
// ---------------------------------------------------------------------------

// The list stored for `owner` in the per-owner mapping, read without
// calling into the mapping, or an empty object when that cannot be told
// (the caller then asks the mapping itself).
//
// The weakref module's WeakKeyDictionary keeps its entries in `data`, a
// plain dict from weakref.ref(key) to value, and its get(key) is
// data.get(ref(key)). So for that exact class (a subclass may override get),
// unchanged, whose `data` is a dict, the list is read from `data`. The lookup hashes
// and compares the owner, which may run the owner's own __hash__ and
// __eq__: the list is held at once.
py::object stored_list(const Call& c, State& st, py::handle per_owner, py::handle owner) {
    PyTypeObject* t = Py_TYPE(per_owner.ptr());
    // The class as the module body found it, unchanged since (its tag).
    if (reinterpret_cast<PyObject*>(t) != st.wkd.ptr() || !glue::watch::type_unchanged(t, st.wkd_tag)) return {};
    // `data` from the instance dictionary, and no `get` of the instance's
    // own hiding the class's.
    PyObject** dp = _PyObject_GetDictPtr(per_owner.ptr());
    if (!dp || !*dp) return {};
    py::object d = borrow(*dp);
    py::object data;
    if (const auto* m = st.wkd_dicts.find(d.ptr())) {
        if (m->vals[1]) return {};
        data = borrow(m->vals[0]);
    } else {
        const uint64_t tag = glue::watch::stamp(d.ptr());
        data = glue::dict_get(c, d, "data");
        py::object get = glue::dict_get(c, d, "get");
        auto& slot = st.wkd_dicts.at(d.ptr());
        slot.dict = d.ptr();
        slot.tag = tag;
        slot.vals[0] = data.ptr();
        slot.vals[1] = get.ptr();
        if (get) return {};
    }
    if (!data || !PyDict_Check(data.ptr())) return {};
    // An owner whose class keeps object's own hash and equality is found by
    // identity: what data held for it is what it holds while unchanged.
    PyTypeObject* ot = Py_TYPE(owner.ptr());
    const bool by_identity = ot->tp_hash == PyBaseObject_Type.tp_hash &&
                             ot->tp_richcompare == PyBaseObject_Type.tp_richcompare;
    py::object ref = own(PyWeakref_NewRef(owner.ptr(), nullptr));
    auto& memo = st.owned[(reinterpret_cast<uintptr_t>(ref.ptr()) >> 5) & 3];
    if (by_identity && memo.ref.ptr() == ref.ptr() && memo.data == data.ptr() &&
        glue::watch::unchanged(data.ptr(), memo.tag))
        return borrow(memo.subs);
    const uint64_t now = by_identity ? glue::watch::stamp(data.ptr()) : 0;
    py::object subs = glue::dict_get(data, ref.ptr());
    if (by_identity) {
        memo.data = data.ptr();
        memo.tag = now;
        memo.subs = subs.ptr();
        std::swap(memo.ref, ref);  // the old one is released when `ref` goes
    }
    return subs;
}

// The subscriber list for an owner reference; the lock must be held. None:
// the class-level list. An owner that is gone: a new empty list that
// belongs to nothing. A live owner: its stored list, created at first use.
py::object subs_list_locked(const Call& c, const Attrs& attrs, py::handle owner_ref) {
    if (owner_ref.is_none()) return attrs.get(c, kClassLevel);
    py::object owner = glue::call0(owner_ref);
    if (owner.is_none()) return py::list();
    py::object per_owner = attrs.get(c, kPerOwner);
    py::object subs = stored_list(c, attrs.state_of(), per_owner, owner);
    if (!subs) subs = glue::method(c, per_owner, "get", owner);
    if (subs.is_none()) {
        subs = py::list();
        glue::set_item(per_owner, owner.ptr(), subs);
    }
    return subs;
}

// Connect and disconnect index the subscriber list directly: it must be a
// list (or a subclass of list).
void require_list(py::handle subs) {
    if (PyList_Check(subs.ptr())) return;
    PyErr_Format(PyExc_TypeError, "subscriber list must be a list, not %.200s", Py_TYPE(subs.ptr())->tp_name);
    glue::throw_pending();
}

// Removes each of `gone` from `subs` by identity (when still there).
void remove_by_identity(py::handle subs, const std::vector<py::object>& gone) {
    PyObject* list = subs.ptr();
    for (const py::object& g : gone) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            if (PyList_GET_ITEM(list, i) == g.ptr()) {
                if (PyList_SetSlice(list, i, i + 1, nullptr) < 0) glue::throw_pending();
                break;
            }
        }
    }
}

// Whether `target` (what calling a weak entry gave: a bound method, or None
// when the entry is dead) is the method of object `obj` with function
// `func`, by identity.
bool weak_entry_is(const Call& c, py::handle target, py::handle obj, py::handle func) {
    if (target.is_none()) return false;
    py::object t_self = glue::attr_or(c, target, "__self__", py::handle());
    if (!t_self || t_self.ptr() != obj.ptr()) return false;
    py::object t_func = glue::attr_or(c, target, "__func__", py::handle());
    return t_func && t_func.ptr() == func.ptr();
}

// ---------------------------------------------------------------------------
// Connect and disconnect
// ---------------------------------------------------------------------------

// The entry that connect stores for a slot: weakref.WeakMethod(slot) when
// the slot has a `__self__` that is not None (a bound method), else the
// slot itself.
struct Entry {
    py::object entry;
    py::object self, func;  // a bound method's object and function (weak entries)
    bool weak() const { return static_cast<bool>(self); }
};

Entry entry_for(const Call& c, py::handle slot) {
    Entry e;
    py::object self = glue::attr_or(c, slot, "__self__", py::handle());
    if (self && !self.is_none()) {
        // Refuses with its TypeError what is not a bound method of an object
        // that can be weakly referenced (the built-in print, say).
        e.entry = glue::call0(glue::attr(c, c.g("weakref"), "WeakMethod"), slot);
        e.self = std::move(self);
        e.func = glue::attr_or(c, slot, "__func__", py::handle());
    } else {
        e.entry = borrow(slot.ptr());
    }
    return e;
}

// Whether the list already holds the subscriber that `entry` is for.
bool holds_subscriber(const Call& c, py::handle subs, py::handle slot, const Entry& entry) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs.ptr()); ++i) {
        // Held: calling a weak entry may run Python code that changes the list.
        py::object e = borrow(PyList_GET_ITEM(subs.ptr(), i));
        if (PyWeakref_CheckRef(e.ptr())) {
            if (!entry.weak()) continue;
            if (weak_entry_is(c, glue::call0(e), entry.self, entry.func)) return true;
        } else if (e.ptr() == slot.ptr()) {
            return true;
        }
    }
    return false;
}

// The parameter slots of Signal._connect and Signal._disconnect.
namespace owner_slot_args {
enum { SELF, OWNER_REF, SLOT };
}

// _connect(self, owner_ref, /, slot): under the lock, the slot's entry
// appended unless the list already holds that subscriber.
py::object signal_connect_impl(Call& c) {
    using namespace owner_slot_args;
    py::handle self = c[SELF], owner_ref = c[OWNER_REF], slot = c[SLOT];
    Attrs attrs(c, self);
    Locked held(c, attrs.get(c, kLock));
    Entry entry = entry_for(c, slot);
    py::object subs = subs_list_locked(c, attrs, owner_ref);
    require_list(subs);
    if (!holds_subscriber(c, subs, slot, entry) && PyList_Append(subs.ptr(), entry.entry.ptr()) < 0)
        glue::throw_pending();
    return py::none();
}

// disconnect() without a slot: whether the list held any entry (dead ones
// count); the list is emptied.
bool clear_subscribers(const Call& c, py::handle subs) {
    const bool had = glue::length(subs) > 0;
    if (PyList_Check(subs.ptr())) {
        if (PyList_SetSlice(subs.ptr(), 0, PyList_GET_SIZE(subs.ptr()), nullptr) < 0) glue::throw_pending();
    } else {
        glue::method(c, subs, "clear");
    }
    return had;
}

// The entries that disconnecting `slot` removes: every dead weak entry, a
// weak entry for the same method of the same object, and the slot itself
// when held strongly.
std::vector<py::object> entries_to_remove(const Call& c, py::handle subs, py::handle slot) {
    py::object bound_self = glue::attr_or(c, slot, "__self__", py::handle());
    py::object func = bound_self ? glue::attr_or(c, slot, "__func__", py::handle()) : py::object();
    std::vector<py::object> gone;
    require_list(subs);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs.ptr()); ++i) {
        py::object e = borrow(PyList_GET_ITEM(subs.ptr(), i));
        if (PyWeakref_CheckRef(e.ptr())) {
            py::object target = glue::call0(e);
            if (target.is_none() || (bound_self && func && weak_entry_is(c, target, bound_self, func)))
                gone.push_back(e);
        } else if (e.ptr() == slot.ptr()) {
            gone.push_back(e);
        }
    }
    return gone;
}

// _disconnect(self, owner_ref, /, slot), all under the lock.
py::object signal_disconnect_impl(Call& c) {
    using namespace owner_slot_args;
    py::handle self = c[SELF], owner_ref = c[OWNER_REF], slot = c[SLOT];
    Attrs attrs(c, self);
    Locked held(c, attrs.get(c, kLock));
    py::object subs = subs_list_locked(c, attrs, owner_ref);
    if (slot.is_none()) return py::bool_(clear_subscribers(c, subs));
    std::vector<py::object> gone = entries_to_remove(c, subs, slot);
    remove_by_identity(subs, gone);
    return py::bool_(!gone.empty());
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

// "[Signal <name>] " as the messages begin.
py::object message_prefix(const Call& c, py::handle self) {
    py::object name = glue::attr(self, attr_name(c, kName));
    py::object text = glue::truth(name) ? glue::call0(c.g("str"), name) : py::str("");
    return own(PyUnicode_FromFormat("[Signal %S] ", text.ptr()));
}

// A class's __name__, or its repr() when it has none.
py::object type_name(const Call& c, py::handle t) {
    py::object n = glue::attr_or(c, t, "__name__", py::handle());
    return n ? n : own(PyObject_Repr(t.ptr()));
}

// ---------------------------------------------------------------------------
// Emit
// ---------------------------------------------------------------------------

// isinstance(a, t) with the `isinstance` the module namespace holds at call
// time, read when first needed; the interpreter's own is run through the C
// API directly.
class IsInstance {
public:
    bool operator()(const Call& c, py::handle a, py::handle t) {
        if (!fn_) {
            fn_ = c.g("isinstance");
            builtin_ = is_builtin(fn_, "isinstance");
        }
        if (builtin_) return glue::is_instance(a, t);
        return glue::truth(glue::call0(fn_, a, t));
    }

private:
    py::object fn_;
    bool builtin_ = false;
};

// Step 1.1: with declared types, the count of positional arguments, then
// each argument against its declared type (a declared `object` and an
// argument of exactly its declared class pass without a test).
void check_positional(const Call& c, py::handle self, const Attrs& attrs, py::handle args) {
    py::object decl = attrs.get(c, kDeclTypes);
    const bool exact = PyTuple_CheckExact(decl.ptr());
    if (exact ? PyTuple_GET_SIZE(decl.ptr()) == 0 : !glue::truth(decl)) return;
    const Py_ssize_t want = glue::length(decl);
    const Py_ssize_t got = PyTuple_GET_SIZE(args.ptr());
    if (want != got) {
        py::object p = message_prefix(c, self);
        glue::raise(PyExc_TypeError, own(PyUnicode_FromFormat("%Uexpected %zd args, got %zd", p.ptr(), want, got)));
    }
    py::object types = exact ? decl : own(PySequence_Tuple(decl.ptr()));
    IsInstance isinstance;
    // Pairs as zip() makes them: up to what the declaration actually
    // yielded, which need not be what its len() said.
    const Py_ssize_t pairs = std::min(got, PyTuple_GET_SIZE(types.ptr()));
    for (Py_ssize_t i = 0; i < pairs; ++i) {
        py::handle t = PyTuple_GET_ITEM(types.ptr(), i);
        if (t.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
        py::handle a = PyTuple_GET_ITEM(args.ptr(), i);
        if (reinterpret_cast<PyObject*>(Py_TYPE(a.ptr())) == t.ptr()) continue;
        if (isinstance(c, a, t)) continue;
        py::object p = message_prefix(c, self);
        py::object want_name = type_name(c, t);
        py::object got_name = type_name(c, reinterpret_cast<PyObject*>(Py_TYPE(a.ptr())));
        glue::raise(PyExc_TypeError, own(PyUnicode_FromFormat("%Uarg %zd expects %S, got %S", p.ptr(), i, want_name.ptr(),
                                            got_name.ptr())));
    }
}

// Step 1.2: with a keyword whitelist, no keyword names outside it.
void check_keywords(const Call& c, py::handle self, const Attrs& attrs, py::handle kwargs) {
    // (Reading the attribute of this module's own class has no effect.)
    if (PyDict_GET_SIZE(kwargs.ptr()) == 0 && attrs.own_class()) return;
    py::object kw_keys = attrs.get(c, kKwKeys);
    if (kw_keys.is_none() || PyDict_GET_SIZE(kwargs.ptr()) == 0) return;
    py::list extra;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        int in = PySequence_Contains(kw_keys.ptr(), key);
        if (in < 0 || (!in && PyList_Append(extra.ptr(), key) < 0)) glue::throw_pending();
    }
    if (PyList_GET_SIZE(extra.ptr()) == 0) return;
    py::object sorted = glue::call0(c.g("sorted"), extra);
    py::object p = message_prefix(c, self);
    glue::raise(PyExc_TypeError, own(PyUnicode_FromFormat("%Uunexpected kwargs: %S", p.ptr(), sorted.ptr())));
}

// Step 1: the run-time checks, when they are switched on.
void run_checks(const Call& c, py::handle self, const Attrs& attrs, py::handle args, py::handle kwargs) {
    py::object enabled = attrs.get(c, kCheck);
    if (enabled.ptr() == Py_False || (enabled.ptr() != Py_True && !glue::truth(enabled))) return;
    check_positional(c, self, attrs, args);
    check_keywords(c, self, attrs, kwargs);
}

// Whether an emission would find an empty subscriber list, told without the
// lock and without side effects: the class-level list, or (for a plain weak
// reference to the owner) a dead owner or its existing list. The copy of an
// empty list calls nothing, so such an emission is over at once; any other
// case goes the locked way (which also creates a live owner's first list).
bool nothing_to_call(const Call& c, const Attrs& attrs, py::handle owner_ref) {
    if (owner_ref.is_none()) {
        py::object subs = attrs.get(c, kClassLevel);
        return PyList_CheckExact(subs.ptr()) && PyList_GET_SIZE(subs.ptr()) == 0;
    }
    if (!PyWeakref_CheckRefExact(owner_ref.ptr())) return false;
    py::object owner = referent(owner_ref.ptr());
    if (owner.is_none()) return true;
    py::object subs = stored_list(c, attrs.state_of(), attrs.get(c, kPerOwner), owner);
    return subs && PyList_CheckExact(subs.ptr()) && PyList_GET_SIZE(subs.ptr()) == 0;
}

// Step 2: a copy of the subscriber list, taken under the lock; an empty
// object when there is nothing to call.
py::object copy_subscribers(const Call& c, const Attrs& attrs, py::handle owner_ref) {
    if (nothing_to_call(c, attrs, owner_ref)) return {};
    Locked held(c, attrs.get(c, kLock));
    py::object subs = subs_list_locked(c, attrs, owner_ref);
    return own(PySequence_List(subs.ptr()));
}

// A call's (args, kwargs) laid out once as a vectorcall argument array, for
// the calls of one emission: `lead` free places first (for the caller to
// fill), then the positional arguments, then the keyword values, their
// names in a tuple. The pointers are borrowed from the *args tuple and the
// **kwargs dict of the call being run, which no Python code can reach or
// change while it runs.
class VectorArgs {
public:
    VectorArgs(py::handle args, py::handle kwargs, Py_ssize_t lead)
        : npos_(lead + PyTuple_GET_SIZE(args.ptr())) {
        const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs.ptr());
        if (npos_ + nkw > kSmall) {
            big_.resize(static_cast<size_t>(npos_ + nkw));
            argv_ = big_.data();
        }
        for (Py_ssize_t i = lead; i < npos_; ++i) argv_[i] = PyTuple_GET_ITEM(args.ptr(), i - lead);
        if (nkw == 0) return;
        kwnames_ = own(PyTuple_New(nkw));
        PyObject *key, *value;
        Py_ssize_t pos = 0, j = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames_.ptr(), j, Py_NewRef(key));
            argv_[npos_ + j++] = value;
        }
    }
    VectorArgs(const VectorArgs&) = delete;
    VectorArgs& operator=(const VectorArgs&) = delete;
    PyObject*& operator[](Py_ssize_t i) { return argv_[i]; }
    // With one lead place: fn(*args, **kwargs), the lead place left free
    // for the callee's use; or with `lead_first`, fn(argv[0], *args,
    // **kwargs). For the walk, which absorbs the slots' errors: an empty
    // result leaves the error pending.
    py::object try_call(py::handle fn, bool lead_first = false) {
        if (lead_first) return glue::maybe(PyObject_Vectorcall(fn.ptr(), argv_, npos_, kwnames_.ptr()));
        return glue::maybe(PyObject_Vectorcall(fn.ptr(), argv_ + 1, (npos_ - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               kwnames_.ptr()));
    }
    // argv[0].name(argv[1], ..., *args, **kwargs) for a literal `name`.
    py::object call_method(const Call& c, const char* name) {
        return own(PyObject_VectorcallMethod(c.name(name), argv_, npos_ | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             kwnames_.ptr()));
    }

private:
    static constexpr Py_ssize_t kSmall = 12;
    PyObject* small_[kSmall];
    std::vector<PyObject*> big_;
    PyObject** argv_ = small_;
    Py_ssize_t npos_;
    py::object kwnames_;
};

// The function of a weak entry of the weakref module's WeakMethod class
// (what its slot `_func_ref` refers to: None once the function is gone), or
// an empty object when the entry is not laid out as expected.
//
// Such an entry is itself a weak reference to the method's object; its slot
// `_func_ref` is a weak reference to the method's function and its slot
// `_meth_type` the type of the bound method. Calling the entry gives
// _meth_type(func, obj), or None once either is gone. When `_meth_type` is
// the interpreter's method type, calling that bound method is calling
// func(obj, *args): the walk does just that, without making the bound
// method or running the entry's __call__ in Python.
//
// The caller has checked the entry's class is exactly WeakMethod (a subclass
// may override __call__). The slots are read through the class's member
// descriptors; an absent slot (AttributeError) or whatever else they hold
// means a layout not known here: the entry is then called as usual, which
// meets the same surprise the ordinary way. Any other error reading them is
// the caller's (as an error raised inside the entry's own __call__ would be).
py::object weak_method_function(const Call& c, py::handle e) {
    py::object func_ref = glue::attr_or(c, e, "_func_ref", py::handle());
    if (!func_ref) return {};
    py::object meth_type = glue::attr_or(c, e, "_meth_type", py::handle());
    if (!meth_type || !PyWeakref_Check(func_ref.ptr()) ||
        meth_type.ptr() != reinterpret_cast<PyObject*>(&PyMethod_Type))
        return {};
    return referent(func_ref.ptr());
}

// Step 3.1-3.2 for one entry: a weak entry is dereferenced and what it
// yields is called; any other entry is called itself. argv[0] is free.
enum class Called { kReturned, kDead, kRaised };  // kRaised: the slot's error is pending

// The outcome of a slot call whose result is `r` (empty: it raised): the
// result is dropped.
Called outcome(py::object r) { return r ? Called::kReturned : Called::kRaised; }

Called call_entry(const Call& c, py::object& weak_method_type, py::handle e, VectorArgs& argv) {
    if (!PyWeakref_CheckRef(e.ptr())) return outcome(argv.try_call(e));
    if (!weak_method_type) weak_method_type = glue::attr(c, c.g("weakref"), "WeakMethod");
    if (reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())) == weak_method_type.ptr()) {
        py::object obj = referent(e.ptr());
        py::object func;
        try {
            func = weak_method_function(c, e);
        } catch (py::error_already_set& err) {
            err.restore();  // raised while dereferencing the entry: the slot's error
            return Called::kRaised;
        }
        if (func) {
            if (obj.is_none() || func.is_none()) return Called::kDead;
            argv[0] = obj.ptr();  // held by `obj` for the call
            return outcome(argv.try_call(func, true));
        }
    }
    py::object target = glue::try_call0(e);
    if (!target) return Called::kRaised;
    if (target.is_none()) return Called::kDead;
    return outcome(argv.try_call(target));
}

// Step 3.3 for a slot that raised: an error derived from Exception is
// printed as the "slot raised" line; any other ends the emission.
void report_slot_error(const Call& c, py::handle self) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) glue::throw_pending();
    py::object err = glue::take_error();
    py::object p = message_prefix(c, self);
    glue::print(c, own(PyUnicode_FromFormat("%Uslot raised: %R", p.ptr(), err.ptr())));
}

// Step 3: the copy walked in order outside the lock; returns the dead weak
// entries met. The copy is this call's own list, which no slot can reach,
// so its items stay put while the slots run.
std::vector<py::object> call_slots(const Call& c, py::handle self, py::handle copy, py::handle args,
                                   py::handle kwargs) {
    VectorArgs argv(args, kwargs, 1);
    py::object weak_method_type;  // weakref.WeakMethod, read when first needed
    std::vector<py::object> dead;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.ptr()); ++i) {
        py::handle e = PyList_GET_ITEM(copy.ptr(), i);
        switch (call_entry(c, weak_method_type, e, argv)) {
            case Called::kReturned: break;
            case Called::kDead: dead.push_back(borrow(e.ptr())); break;
            case Called::kRaised: report_slot_error(c, self); break;
        }
    }
    return dead;
}

// Step 4: the dead entries removed from the list, under the lock. The
// attributes are read afresh: the slots may have changed them.
void prune_dead(const Call& c, py::handle self, py::handle owner_ref, const std::vector<py::object>& dead) {
    Attrs attrs(c, self);
    Locked held(c, attrs.get(c, kLock));
    py::object subs = subs_list_locked(c, attrs, owner_ref);
    if (PyList_Check(subs.ptr())) remove_by_identity(subs, dead);
}

// An emission: the checks, a copy of the list under the lock, the slots
// called in order outside it, then dead weak entries pruned.
void emit_core(const Call& c, const Attrs& attrs, py::handle self, py::handle owner_ref, py::handle args,
               py::handle kwargs) {
    run_checks(c, self, attrs, args, kwargs);
    py::object copy = copy_subscribers(c, attrs, owner_ref);
    if (!copy || PyList_GET_SIZE(copy.ptr()) == 0) return;
    std::vector<py::object> dead = call_slots(c, self, copy, args, kwargs);
    if (!dead.empty()) prune_dead(c, self, owner_ref, dead);
}

// Whether `signal._emit` is still this module's own Signal._emit (not
// overridden in a subclass, replaced on the class or hidden by an instance
// attribute); the public emit operations then run the emission directly
// instead of through a second call.
bool own_emit(const Call& c, const Attrs& attrs, py::handle signal) {
    if (attrs.own_class()) return !attrs.shadows(c, kEmit);
    py::object f = type_entry(c, Py_TYPE(signal.ptr()), "_emit");
    return f && is_emit_core(c, f) && !attrs.shadows(c, kEmit);
}

// signal._emit(owner_ref, *args, **kwargs) for the public emit operations.
void forward_emit(const Call& c, py::handle signal, py::handle owner_ref, py::handle args, py::handle kwargs,
                  State* st = nullptr) {
    {
        Attrs attrs(c, signal, st);
        if (own_emit(c, attrs, signal)) {
            emit_core(c, attrs, signal, owner_ref, args, kwargs);
            return;
        }
    }
    VectorArgs argv(args, kwargs, 2);
    argv[0] = signal.ptr();
    argv[1] = owner_ref.ptr();
    argv.call_method(c, "_emit");
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

// The public operations of Signal and of SignalInstance take the same
// parameters. Their slots, in signature order:
constexpr const char* kConnectSig = "(self, slot: Callable[..., Any], /, type: Any = None) -> Any";
namespace connect_args {
enum { SELF, SLOT, TYPE };
}
constexpr const char* kDisconnectSig = "(self, /, slot: Optional[Callable[..., Any]] = None) -> bool";
namespace disconnect_args {
enum { SELF, SLOT };
}
constexpr const char* kEmitSig = "(self, /, *args: Any, **kwargs: Any) -> None";
namespace emit_args {
enum { SELF, ARGS, KWARGS };
}

// ---------------------------------------------------------------------------
// Signal
// ---------------------------------------------------------------------------

// __init__(self, /, *types, name=None, arguments=None)
py::object signal_init(Call& c) {
    enum { SELF, TYPES, NAME, ARGUMENTS };
    py::handle self = c[SELF], arguments = c[ARGUMENTS];
    glue::set_attr(c, self, "_decl_types", c[TYPES]);  // *types: a tuple in the order passed
    glue::set_attr(c, self, "_name", c[NAME]);
    glue::set_attr(c, self, "_kw_keys", glue::truth(arguments) ? glue::call0(c.g("set"), arguments) : py::none());
    py::object weakref = c.g("weakref");
    glue::set_attr(c, self, "_per_owner_subs", glue::call0(glue::attr(c, weakref, "WeakKeyDictionary")));
    glue::set_attr(c, self, "_classlevel_subs", py::list());
    glue::set_attr(c, self, "_lock", glue::call0(glue::attr(c, c.g("threading"), "RLock")));
    glue::set_attr(c, self, "_runtime_check_enabled", Py_True);
    return py::none();
}

// __get__(self, instance, owner=None)
py::object signal_get(Call& c) {
    enum { SELF, INSTANCE, OWNER };
    if (c[INSTANCE].is_none()) return borrow(c[SELF].ptr());
    return glue::call0(c.g("SignalInstance"), c[SELF], c[INSTANCE]);
}

// _emit(self, owner_ref, /, *args, **kwargs)
py::object signal_emit_impl(Call& c) {
    enum { SELF, OWNER_REF, ARGS, KWARGS };
    Attrs attrs(c, c[SELF]);
    emit_core(c, attrs, c[SELF], c[OWNER_REF], c[ARGS], c[KWARGS]);
    return py::none();
}

// _get_subs_list_locked(self, owner_ref, /)
py::object signal_subs_list(Call& c) {
    enum { SELF, OWNER_REF };
    Attrs attrs(c, c[SELF]);
    return subs_list_locked(c, attrs, c[OWNER_REF]);
}

// The public operations of a Signal work on the class-level list (owner
// reference None).
py::object signal_connect(Call& c) {
    using namespace connect_args;
    glue::method(c, c[SELF], "_connect", py::none(), c[SLOT]);
    return py::bool_(true);
}

py::object signal_disconnect(Call& c) {
    using namespace disconnect_args;
    return glue::method(c, c[SELF], "_disconnect", py::none(), c[SLOT]);
}

py::object signal_emit(Call& c) {
    using namespace emit_args;
    forward_emit(c, c[SELF], py::none(), c[ARGS], c[KWARGS]);
    return py::none();
}

// set_runtime_check(self, enabled)
py::object signal_set_runtime_check(Call& c) {
    enum { SELF, ENABLED };
    glue::set_attr(c, c[SELF], "_runtime_check_enabled", py::bool_(glue::truth(c[ENABLED])));
    return py::none();
}

// ---------------------------------------------------------------------------
// SignalInstance
// ---------------------------------------------------------------------------

// __init__(self, signal, owner)
py::object instance_init(Call& c) {
    enum { SELF, SIGNAL, OWNER };
    py::handle self = c[SELF], owner = c[OWNER];
    glue::set_attr(c, self, "_signal", c[SIGNAL]);
    py::object ref = owner.is_none() ? py::none() : glue::call0(glue::attr(c, c.g("weakref"), "ref"), owner);
    glue::set_attr(c, self, "_owner_ref", ref);
    return py::none();
}

// __repr__(self)
py::object instance_repr(Call& c) {
    enum { SELF };
    py::handle self = c[SELF];
    py::object ref = glue::attr(c, self, "_owner_ref");
    py::object owner = ref.is_none() ? py::none() : glue::call0(ref);
    py::object name = glue::attr(c, glue::attr(c, self, "_signal"), "_name");
    return own(PyUnicode_FromFormat("<SignalInstance name=%R owner=%R>", name.ptr(), owner.ptr()));
}

py::object instance_connect(Call& c) {
    using namespace connect_args;
    py::object signal = glue::attr(c, c[SELF], "_signal");
    glue::method(c, signal, "_connect", glue::attr(c, c[SELF], "_owner_ref"), c[SLOT]);
    return py::bool_(true);
}

py::object instance_disconnect(Call& c) {
    using namespace disconnect_args;
    py::object signal = glue::attr(c, c[SELF], "_signal");
    return glue::method(c, signal, "_disconnect", glue::attr(c, c[SELF], "_owner_ref"), c[SLOT]);
}

// Whether `t` is this module's own SignalInstance class as far as
// instance_emit (the function being called) reads it: deriving from object
// only, this very function its `emit`, nothing on it named `_signal` or
// `_owner_ref`; the instance dictionary then holds what lookup gives.
bool own_instance_class(const Call& c, PyTypeObject* t) {
    if (!t->tp_mro || PyTuple_GET_SIZE(t->tp_mro) != 2) return false;
    return type_entry(c, t, "emit").ptr() == c.function().ptr() && !type_entry(c, t, "_signal") &&
           !type_entry(c, t, "_owner_ref");
}

py::object instance_emit(Call& c) {
    using namespace emit_args;
    py::handle inst = c[SELF];
    py::object signal, owner_ref;
    State& st = state(c);
    PyTypeObject* t = Py_TYPE(inst.ptr());
    bool own = st.instance_type.holds(t);
    if (!own && own_instance_class(c, t)) {
        st.instance_type.record(t);
        own = true;
    }
    PyObject** dp = own ? _PyObject_GetDictPtr(inst.ptr()) : nullptr;
    if (dp && *dp) {
        py::object d = borrow(*dp);
        if (const auto* m = st.instance_dicts.find(d.ptr())) {
            signal = borrow(m->vals[0]);
            owner_ref = borrow(m->vals[1]);
        } else {
            const uint64_t tag = st.instance_dicts.stamp(d.ptr());
            signal = glue::dict_get(c, d, "_signal");
            owner_ref = glue::dict_get(c, d, "_owner_ref");
            st.instance_dicts.remember(d.ptr(), tag, signal.ptr(), owner_ref.ptr());
        }
    }
    if (!signal) signal = glue::attr(c, inst, "_signal");
    if (!owner_ref) owner_ref = glue::attr(c, inst, "_owner_ref");
    forward_emit(c, signal, owner_ref, c[ARGS], c[KWARGS], &st);
    return py::none();
}

}  // namespace

void destroy_state(PyObject* cap) { delete static_cast<State*>(PyCapsule_GetPointer(cap, kStateName)); }

// The module's state: the weakref module's WeakKeyDictionary, when its
// `get` is that module's own function, with the class's tag.
void record_state(py::module_ m) {
    auto st = std::make_unique<State>();
    py::object weakref = m.attr("weakref");
    py::object wkd = weakref.attr("WeakKeyDictionary");
    if (PyType_Check(wkd.ptr())) {
        auto* t = reinterpret_cast<PyTypeObject*>(wkd.ptr());
        py::object get = glue::borrow(PyDict_GetItemString(t->tp_dict, "get"));
        py::object ns = weakref.attr("__dict__");
        if (get && PyFunction_Check(get.ptr()) && PyFunction_GET_GLOBALS(get.ptr()) == ns.ptr() &&
            !PyDict_GetItemString(t->tp_dict, "data")) {
            st->wkd = wkd;
            st->wkd_tag = glue::watch::type_stamp(t);
        }
    }
    py::object cap = glue::own(PyCapsule_New(st.get(), kStateName, destroy_state));
    st.release();
    m.attr("__halvora_state") = cap;
}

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
        ns["connect"] = glue::function(m, "SignalInstance.connect", kConnectSig, instance_connect,
                                       "把槽连接到该拥有者的订阅列表，返回 True。");
        ns["disconnect"] = glue::function(m, "SignalInstance.disconnect", kDisconnectSig, instance_disconnect,
                                          "从该拥有者的订阅列表断开槽；slot 为 None 时清空列表。返回是否移除了条目。");
        ns["emit"] = glue::function(m, "SignalInstance.emit", kEmitSig, instance_emit,
                                    "以给定参数依次调用该拥有者的所有槽。");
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
        ns["connect"] = glue::function(m, "Signal.connect", kConnectSig, signal_connect,
                                       "把槽连接到类级订阅列表，返回 True。");
        ns["disconnect"] = glue::function(m, "Signal.disconnect", kDisconnectSig, signal_disconnect,
                                          "从类级订阅列表断开槽；slot 为 None 时清空列表。返回是否移除了条目。");
        ns["emit"] = glue::function(m, "Signal.emit", kEmitSig, signal_emit,
                                    "以给定参数依次调用类级订阅列表中的所有槽。");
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
    record_state(m);
}
