// The function type: a vectorcall callable that binds its arguments by the
// interpreter's rules and looks like a Python function from outside.
#include "glue.hpp"
#include "internal.hpp"

#include <structmember.h>

#include <cstring>

namespace glue {

struct Func {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    AsyncImpl aimpl;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* tmpl;         // the def-statement twin: signature, annotations, error texts
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict
    PyObject* varnames;     // tuple of interned parameter names
    PyObject* relay;        // call_as_module's frame in the module, made when first needed
    PyObject* dict;
    PyObject* weakreflist;
    // argcount includes the positional-only parameters. total adds the keyword-only ones and one
    // slot each for *args and **kwargs, so it is the number of slots a body sees.
    Py_ssize_t argcount, posonly, kwonly, ndefaults, total;
    bool varargs, varkw;
    int ncache, capcache;
    struct NameEntry* cache;
    int16_t index[64];  // open-addressing table over `cache`, keyed by literal address
};

static PyTypeObject FuncType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Per-function cache of the names its body uses, keyed by the address of
// the name literal: the interned name; for a module-level name, the value
// last found with the stamps (glue::watch) of the two dictionaries it was
// read from, so an unchanged namespace answers without hashing; for a
// keyword name, the keyword-name tuple (name,) of a vectorcall.
struct NameEntry {
    const char* key;
    PyObject* name;     // owned
    PyObject* value;    // owned, or NULL
    uint64_t gver, bver;
    PyObject* bdict;    // borrowed identity only; NULL when the value was in the namespace
    PyObject* kwnames;  // owned (name,), or NULL until first asked for
};

static inline unsigned slot_of(const char* key) {
    // Keys are compared by address, so a literal must stay at its address for the function's
    // lifetime, and equal text at two addresses takes two entries.
    auto v = reinterpret_cast<uintptr_t>(key);
    // The cast keeps the low 32 bits of the product, and shifting by 26 leaves the top six of
    // those, which is an index from 0 to 63.
    return static_cast<unsigned>((v ^ (v >> 7)) * 0x9E3779B1u) >> 26;  // 0..63
}

static NameEntry* new_entry(Func* f, const char* key);

static inline NameEntry* cached_entry(Func* f, const char* key) {
    unsigned h = slot_of(key);
    for (int probe = 0; probe < 64; ++probe) {
        int i = f->index[(h + probe) & 63];
        if (i < 0) break;
        if (f->cache[i].key == key) return &f->cache[i];
    }
    return new_entry(f, key);
}

// The entry of a key not found in the table: past 48 entries by a plain
// scan, else a new one.
GLUE_COLD static NameEntry* new_entry(Func* f, const char* key) {
    const unsigned h = slot_of(key);
    if (f->ncache >= 48) {  // table too full: plain scan of the rest
        for (int i = 0; i < f->ncache; ++i)
            if (f->cache[i].key == key) return &f->cache[i];
    }
    if (f->ncache == f->capcache) {
        int cap = f->capcache ? f->capcache * 2 : 8;
        auto* c = static_cast<NameEntry*>(PyMem_Realloc(f->cache, cap * sizeof(NameEntry)));
        if (!c) throw std::bad_alloc();
        f->cache = c;
        f->capcache = cap;
    }
    PyObject* s = PyUnicode_InternFromString(key);
    if (!s) throw py::error_already_set();
    int at = f->ncache++;
    NameEntry& e = f->cache[at];
    e = NameEntry{key, s, nullptr, 0, 0, nullptr, nullptr};
    if (at < 48) {
        for (int probe = 0; probe < 64; ++probe) {
            int16_t& slot = f->index[(h + probe) & 63];
            if (slot < 0) {
                slot = static_cast<int16_t>(at);
                break;
            }
        }
    }
    return &e;
}

static PyObject* cached_name(Func* f, const char* key) { return cached_entry(f, key)->name; }

static PyObject* new_kwnames(Func* f, NameEntry* e);

// The keyword-name tuple (name,) for the literal `key`: made once, then
// kept by the function object beside the interned name. Immutable and owned
// by the function, which every call holds, it is valid for as long as the
// function lives; there is nothing to invalidate.
static inline PyObject* cached_kwnames(Func* f, const char* key) {
    NameEntry* e = cached_entry(f, key);
    if (e->kwnames) return e->kwnames;
    return new_kwnames(f, e);
}

GLUE_COLD static PyObject* new_kwnames(Func* f, NameEntry* e) {
    const ptrdiff_t idx = e - f->cache;
    // Making a tuple may run the collector, and a finaliser this function
    // again: the cache may have moved, or the entry been given its tuple.
    PyObject* t = PyTuple_Pack(1, e->name);
    if (!t) throw py::error_already_set();
    e = &f->cache[idx];
    if (e->kwnames) {
        Py_DECREF(t);
    } else {
        e->kwnames = t;
    }
    return e->kwnames;
}

static py::object lookup_again(Func* f, NameEntry* e, PyObject* b);

// The builtins a function of the module sees, as for a Python function:
// the ones its twin was made with (the namespace's __builtins__ then), fixed
// for the function's life. Reading them costs no thread-state lookup.
static inline PyObject* builtins_of(Func* f) {
    return reinterpret_cast<PyFunctionObject*>(f->tmpl)->func_builtins;
}

static inline py::object fast_lookup(Func* f, const char* key) {
    NameEntry* e = cached_entry(f, key);
    if (e->value && watch::unchanged(f->globals, e->gver)) {
        // Found in an unchanged namespace, a name is the same whatever the
        // builtins are; found in the builtins, only in the same, unchanged
        // builtins.
        if (!e->bdict) return py::reinterpret_borrow<py::object>(e->value);
        PyObject* b = builtins_of(f);
        if (e->bdict == b && watch::unchanged(b, e->bver)) return py::reinterpret_borrow<py::object>(e->value);
        return lookup_again(f, e, b);
    }
    return lookup_again(f, e, builtins_of(f));
}

// What a module-level name is at call time: the module namespace's entry,
// else the builtins' (borrowed; *in_globals says which), else NameError as
// the interpreter raises it.
static inline PyObject* find_global(PyObject* globals, PyObject* builtins, PyObject* name,
                                    bool* in_globals) {
    PyObject* v = PyDict_GetItemWithError(globals, name);
    *in_globals = v != nullptr;
    if (v) return v;
    if (PyErr_Occurred()) throw py::error_already_set();
    v = PyDict_GetItemWithError(builtins, name);
    if (v) return v;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
}

// The lookup itself, when the entry's value is missing or its stamps are
// stale.
GLUE_COLD static py::object lookup_again(Func* f, NameEntry* e, PyObject* b) {
    const ptrdiff_t idx = e - f->cache;
    // The stamps are taken before the lookups: a key's __eq__ that changes a
    // dictionary meanwhile leaves a stale stamp, so the next call looks again.
    const uint64_t gver = watch::stamp(f->globals);
    const uint64_t bver = watch::stamp(b);
    py::object keep_b = py::reinterpret_borrow<py::object>(b);
    py::object name = py::reinterpret_borrow<py::object>(e->name);
    bool in_globals;
    PyObject* v = find_global(f->globals, b, name.ptr(), &in_globals);
    py::object value = py::reinterpret_borrow<py::object>(v);
    // The lookups above may have run Python code (a key's __eq__) that grew
    // the cache: find the entry again, fill it in whole, and only then let
    // the old value go (its __del__ may call this function again and grow
    // or refill the cache).
    e = &f->cache[idx];
    PyObject* old = e->value;
    e->value = Py_NewRef(v);
    e->gver = gver;
    e->bdict = in_globals ? nullptr : b;
    e->bver = bver;
    Py_XDECREF(old);
    return value;
}

py::object lookup(py::handle globals, py::handle name) {
    bool in_globals;
    return py::reinterpret_borrow<py::object>(
        find_global(globals.ptr(), PyEval_GetBuiltins(), name.ptr(), &in_globals));
}

py::handle Call::function() const { return reinterpret_cast<PyObject*>(fn_); }
py::dict Call::globals() const { return py::reinterpret_borrow<py::dict>(fn_->globals); }
py::object Call::g(const char* name) const {
    return fast_lookup(fn_, name);
}

// Returns a borrowed string that belongs to the function's cache.
PyObject* Call::name(const char* name) const {
    return cached_name(fn_, name);
}

PyObject* Call::kwnames(const char* name) const { return cached_kwnames(fn_, name); }

ACall::ACall(const Call& c) : fn_(py::reinterpret_borrow<py::object>(c.function())) {
    slots_.reserve(c.size());
    for (Py_ssize_t i = 0; i < c.size(); ++i)
        slots_.push_back(py::reinterpret_borrow<py::object>(c[i]));
}
PyObject* ACall::name(const char* name) const {
    return cached_name(reinterpret_cast<Func*>(fn_.ptr()), name);
}
PyObject* ACall::kwnames(const char* name) const {
    return cached_kwnames(reinterpret_cast<Func*>(fn_.ptr()), name);
}
py::object ACall::g(const char* name) const {
    return fast_lookup(reinterpret_cast<Func*>(fn_.ptr()), name);
}

// A Python function defined in the module's namespace and compiled under
// the module's file name, named after `f`, that calls its first argument
// with the rest: what a module written in Python would run its call from.
static PyObject* module_relay(Func* f) {
    if (f->relay) return f->relay;
    py::dict globals = py::reinterpret_borrow<py::dict>(f->globals);
    py::object file;
    PyObject* fv = PyDict_GetItemWithError(f->globals, py::str("__file__").ptr());
    if (fv && PyUnicode_Check(fv)) {
        file = py::reinterpret_borrow<py::object>(fv);
    } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        file = py::str("<") + py::reinterpret_borrow<py::str>(f->qualname) + py::str(">");
    }
    py::object builtins = py::module_::import("builtins");
    py::object code = builtins.attr("compile")(
        "def relay(fn, /, *args, **kwargs): return fn(*args, **kwargs)\n", file, "exec", 0, true);
    py::dict local;
    builtins.attr("exec")(code, globals, local);
    py::object fn = local["relay"];
    py::object fcode = fn.attr("__code__");
    fn.attr("__code__") = fcode.attr("replace")(py::arg("co_name") = py::handle(f->name),
                                                py::arg("co_qualname") = py::handle(f->qualname));
    if (!f->relay) f->relay = fn.release().ptr();
    return f->relay;
}

py::object call_as_module(const Call& c, py::handle fn, std::initializer_list<PyObject*> pos,
                          std::initializer_list<KW> kw) {
    py::object relay =
        py::reinterpret_borrow<py::object>(module_relay(reinterpret_cast<Func*>(c.function().ptr())));
    return vectorcall_with(c, relay, fn.ptr(), pos, kw);
}

py::object call_as_module(const ACall& c, py::handle fn, std::initializer_list<PyObject*> pos,
                          std::initializer_list<KW> kw) {
    py::object relay =
        py::reinterpret_borrow<py::object>(module_relay(reinterpret_cast<Func*>(c.function().ptr())));
    return vectorcall_with(c, relay, fn.ptr(), pos, kw);
}

// Lets the def-statement twin raise the interpreter's own TypeError.
static PyObject* binding_error(Func* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // The twin has the same signature and gets the untouched arguments, so it is expected to fail
    // with the proper text. If it accepts them, the two binders disagree, and that is reported as
    // a SystemError.
    PyObject* r = PyObject_Vectorcall(f->tmpl, args, nargsf, kwnames);
    if (r) {
        Py_DECREF(r);
        PyErr_Format(PyExc_SystemError, "argument binding of %U() failed", f->qualname);
    }
    return nullptr;
}

// Runs the body with the bound arguments; NULL with an error set when it
// raised.
static PyObject* run_body(Func* f, PyObject* const* slots, Py_ssize_t total) {
    PyObject* result = nullptr;
    try {
        Call c(slots, total, f);
        if (f->impl) {
            result = f->impl(c).release().ptr();
        } else {
            Coro co = f->aimpl(ACall(c));
            result = make_coroutine(std::move(co), f->name, f->qualname).release().ptr();
        }
        if (!result && !PyErr_Occurred()) result = Py_NewRef(Py_None);
    } catch (...) {
        set_error_from_current_exception();
        result = nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Argument binding
// ---------------------------------------------------------------------------
//
// A call's slots are in declaration order: the argcount positional
// parameters, the *args tuple, the keyword-only parameters, the **kwargs
// dict. Each binding step below fills some of them and answers how it went.

namespace {

enum class Bound {
    Ok,        // go on
    Mismatch,  // the call does not bind: the twin raises the interpreter's TypeError
    Error,     // an error is set (no memory, a failed dict operation)
};

inline Py_ssize_t star_slot(const Func* f) { return f->argcount; }
inline Py_ssize_t kwonly_slot(const Func* f) { return f->argcount + (f->varargs ? 1 : 0); }
inline Py_ssize_t kwargs_slot(const Func* f) { return kwonly_slot(f) + f->kwonly; }

// The slots of one call and what the call owns for them: the *args tuple,
// the **kwargs dict and the keyword-only defaults it holds. All of it is let
// go when the call is over.
//
// Defaults are held for the whole call, as a Python frame holds them. The
// positional ones live in the function's own tuple, which nothing can
// replace (__defaults__ is read-only) while the caller holds the function;
// each keyword-only one is held on its own, since __kwdefaults__ is a
// mutable dict that the body may change. Bit k of `kwheld` marks
// keyword-only slot k as holding a default we own; past 64 of them a list
// holds the rest.
struct Binding {
    PyObject** slots;
    PyObject** kwonly;          // slots + kwonly_slot(f)
    PyObject* star = nullptr;   // owned
    PyObject* kw = nullptr;     // owned
    uint64_t kwheld = 0;
    PyObject* kwheld_more = nullptr;  // owned list, or NULL

    Binding(const Func* f, PyObject** s) noexcept : slots(s), kwonly(s + kwonly_slot(f)) {}
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    ~Binding() {
        if (kwheld || kwheld_more) release_defaults();
        Py_XDECREF(star);
        Py_XDECREF(kw);
    }
    void release_defaults() noexcept {
        for (int k = 0; kwheld; ++k, kwheld >>= 1)
            if (kwheld & 1) Py_DECREF(kwonly[k]);
        Py_CLEAR(kwheld_more);
    }
};

// The positional arguments into their slots; the surplus into the *args
// tuple (always made for a function that has one); the **kwargs dict made.
inline Bound bind_positional(Func* f, PyObject* const* args, Py_ssize_t nargs, Binding& b) {
    const Py_ssize_t argc = f->argcount;
    const Py_ssize_t n = nargs < argc ? nargs : argc;
    for (Py_ssize_t i = 0; i < n; ++i) b.slots[i] = args[i];
    if (nargs > argc && !f->varargs) return Bound::Mismatch;
    if (f->varargs) {
        b.star = PyTuple_New(nargs > argc ? nargs - argc : 0);
        if (!b.star) return Bound::Error;
        for (Py_ssize_t i = argc; i < nargs; ++i) PyTuple_SET_ITEM(b.star, i - argc, Py_NewRef(args[i]));
        b.slots[star_slot(f)] = b.star;
    }
    if (f->varkw) {
        b.kw = PyDict_New();
        if (!b.kw) return Bound::Error;
        b.slots[kwargs_slot(f)] = b.kw;
    }
    return Bound::Ok;
}

// The slot keyword `key` names among lo..hi (but `skip`), compared by
// value: for a key that is not one of the interned names.
GLUE_COLD Py_ssize_t keyword_slot_by_value(const Func* f, PyObject* key, Py_ssize_t lo, Py_ssize_t hi,
                                           Py_ssize_t skip) {
    PyObject* const* names = &PyTuple_GET_ITEM(f->varnames, 0);
    for (Py_ssize_t i = lo; i < hi; ++i) {
        if (i == skip) continue;
        int eq = PyUnicode_Compare(names[i], key);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();  // not a str: names no parameter
    }
    return -1;
}

// The slot of the parameter that keyword `key` names, -1 when none does
// (positional-only parameters are not named by keyword). Names are
// interned, so identity finds them but for a key built at run time.
inline Py_ssize_t keyword_slot(const Func* f, PyObject* key) {
    PyObject* const* names = &PyTuple_GET_ITEM(f->varnames, 0);
    const Py_ssize_t lo = f->posonly, hi = kwargs_slot(f);
    const Py_ssize_t skip = f->varargs ? star_slot(f) : -1;
    for (Py_ssize_t i = lo; i < hi; ++i)
        if (names[i] == key && i != skip) return i;
    return keyword_slot_by_value(f, key, lo, hi, skip);
}

// The keyword arguments (their values follow the positional ones in `args`)
// into the slots they name, the others into **kwargs.
inline Bound bind_keywords(Func* f, PyObject* const* values, PyObject* kwnames, Binding& b) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nk; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        const Py_ssize_t idx = keyword_slot(f, key);
        if (idx >= 0) {
            if (b.slots[idx]) return Bound::Mismatch;  // given twice
            b.slots[idx] = values[j];
        } else if (b.kw) {
            if (PyDict_SetItem(b.kw, key, values[j]) < 0) return Bound::Error;
        } else {
            return Bound::Mismatch;
        }
    }
    return Bound::Ok;
}

// Defaults into the positional slots no argument filled, from the first
// that might be unfilled (`given`, the number of positional arguments).
inline Bound fill_positional_defaults(Func* f, Py_ssize_t given, Binding& b) {
    const Py_ssize_t argc = f->argcount;
    for (Py_ssize_t i = given; i < argc; ++i) {
        if (b.slots[i]) continue;
        const Py_ssize_t d = i - (argc - f->ndefaults);
        if (d < 0) return Bound::Mismatch;  // a required parameter missing
        b.slots[i] = PyTuple_GET_ITEM(f->defaults, d);
    }
    return Bound::Ok;
}

// Defaults into the keyword-only slots no argument filled, each held by the
// call (see Binding).
inline Bound hold_kwonly_defaults(Func* f, Binding& b) {
    const Py_ssize_t base = kwonly_slot(f);
    for (Py_ssize_t k = 0; k < f->kwonly; ++k) {
        if (b.kwonly[k]) continue;
        PyObject* d = f->kwdefaults
                          ? PyDict_GetItemWithError(f->kwdefaults, PyTuple_GET_ITEM(f->varnames, base + k))
                          : nullptr;
        if (!d) {
            b.release_defaults();
            return PyErr_Occurred() ? Bound::Error : Bound::Mismatch;
        }
        if (k < 64) {
            b.kwheld |= uint64_t{1} << k;
            b.kwonly[k] = Py_NewRef(d);
        } else {
            if (!b.kwheld_more && !(b.kwheld_more = PyList_New(0))) return Bound::Error;
            if (PyList_Append(b.kwheld_more, d) < 0) return Bound::Error;
            b.kwonly[k] = d;
        }
    }
    return Bound::Ok;
}

}  // namespace

// The general entry: binds the arguments by the interpreter's rules, then
// runs the body.
static PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
    Func* f = reinterpret_cast<Func*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = f->total;
    PyObject* small[12];
    std::vector<PyObject*> big;
    PyObject** slots = small;
    if (total > 12) {
        big.assign(total, nullptr);
        slots = big.data();
    } else {
        for (Py_ssize_t i = 0; i < total; ++i) small[i] = nullptr;
    }
    Binding b(f, slots);
    Bound r = bind_positional(f, args, nargs, b);
    if (r == Bound::Ok && kwnames) r = bind_keywords(f, args + nargs, kwnames, b);
    if (r == Bound::Ok) r = fill_positional_defaults(f, nargs, b);
    if (r == Bound::Ok && f->kwonly) r = hold_kwonly_defaults(f, b);
    if (r == Bound::Ok) return run_body(f, slots, total);
    if (r == Bound::Mismatch) return binding_error(f, args, nargsf, kwnames);
    return nullptr;
}

// The entry of a function whose parameters are all positional (no *args,
// keyword-only parameters or **kwargs): given every one of them by
// position and nothing else, the caller's array, which the caller holds
// for the whole call, is the slots; any other call is bound in full.
static PyObject* positional_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                       PyObject* kwnames) {
    Func* f = reinterpret_cast<Func*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == f->argcount && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) return run_body(f, args, nargs);
    return func_vectorcall(self, args, nargsf, kwnames);
}

static int func_traverse(PyObject* self, visitproc visit, void* arg) {
    Func* f = reinterpret_cast<Func*>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->tmpl);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->varnames);
    Py_VISIT(f->relay);
    Py_VISIT(f->dict);
    for (int i = 0; i < f->ncache; ++i) Py_VISIT(f->cache[i].value);
    return 0;
}

static int func_clear(PyObject* self) {
    Func* f = reinterpret_cast<Func*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->tmpl);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->relay);
    Py_CLEAR(f->dict);
    // The cache is detached before its values go: a value's __del__ that
    // calls this function then finds an empty cache, not one being freed.
    NameEntry* cache = f->cache;
    const int ncache = f->ncache;
    f->ncache = 0;
    f->cache = nullptr;
    f->capcache = 0;
    for (auto& slot : f->index) slot = -1;
    for (int i = 0; i < ncache; ++i) {
        Py_CLEAR(cache[i].name);
        Py_CLEAR(cache[i].value);
        Py_CLEAR(cache[i].kwnames);
    }
    PyMem_Free(cache);
    return 0;
}

static void func_dealloc(PyObject* self) {
    // Untracking comes first, so the collector cannot traverse the object while its fields are
    // being released. Weak references are cleared while the fields still exist, since their
    // callbacks run Python code.
    PyObject_GC_UnTrack(self);
    Func* f = reinterpret_cast<Func*>(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    func_clear(self);
    Py_TYPE(self)->tp_free(self);
}

static PyObject* func_repr(PyObject* self) {
    Func* f = reinterpret_cast<Func*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

static PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Binds like a Python function: access through an instance gives a bound method, and access
    // through the class gives the function itself.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

static PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<Func*>(self)->name);
}
static int set_str_attr(PyObject** slot, PyObject* v, const char* what) {
    // A NULL value means the attribute is being deleted, which is refused just like a non-string.
    if (!v || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(v);
    Py_SETREF(*slot, v);
    return 0;
}
static int set_name(PyObject* self, PyObject* v, void*) {
    return set_str_attr(&reinterpret_cast<Func*>(self)->name, v, "__name__");
}
static PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<Func*>(self)->qualname);
}
static int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_attr(&reinterpret_cast<Func*>(self)->qualname, v, "__qualname__");
}
static PyObject* get_annotations(PyObject* self, void*) {
    Func* f = reinterpret_cast<Func*>(self);
    // The dict is created on demand after annotations were removed. If that fails, NULL is
    // returned with the error set.
    if (!f->annotations) f->annotations = PyDict_New();
    return Py_XNewRef(f->annotations);
}
static int set_annotations(PyObject* self, PyObject* v, void*) {
    Func* f = reinterpret_cast<Func*>(self);
    // Deleting the attribute and assigning None both drop the dict, and the next read starts an
    // empty one.
    if (v == nullptr || v == Py_None) {
        Py_CLEAR(f->annotations);
        return 0;
    }
    if (!PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_INCREF(v);
    Py_XSETREF(f->annotations, v);
    return 0;
}
static PyObject* get_defaults(PyObject* self, void*) {
    Func* f = reinterpret_cast<Func*>(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
static PyObject* get_kwdefaults(PyObject* self, void*) {
    Func* f = reinterpret_cast<Func*>(self);
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}
static PyObject* get_globals(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<Func*>(self)->globals);
}
static PyObject* get_signature(PyObject* self, void*) {
    Func* f = reinterpret_cast<Func*>(self);
    try {
        // inspect works on the twin, which is a real Python function, so defaults and parameter
        // kinds come out as for a def statement.
        py::object inspect = py::module_::import("inspect");
        // Keep the twin's annotations in step with ours (they may be replaced).
        PyObject* ann = f->annotations ? f->annotations : Py_None;
        if (PyObject_SetAttrString(f->tmpl, "__annotations__", ann) < 0)
            throw py::error_already_set();
        return inspect.attr("signature")(py::handle(f->tmpl)).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}
static PyObject* get_text_signature(PyObject*, void*) { Py_RETURN_NONE; }

static PyObject* func_reduce(PyObject* self, PyObject*) {
    // pickle takes a string from __reduce__ as the name of a global, so the function is stored by
    // reference and looked up again on loading.
    return Py_NewRef(reinterpret_cast<Func*>(self)->qualname);
}

static PyGetSetDef func_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMemberDef func_members[] = {
    {"__module__", T_OBJECT, offsetof(Func, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Func, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

static PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

static PyTypeObject* func_type() {
    if (FuncType.tp_flags & Py_TPFLAGS_READY) return &FuncType;
    FuncType.tp_name = "halvora.function";
    FuncType.tp_basicsize = sizeof(Func);
    // HAVE_VECTORCALL makes the interpreter use the pointer stored in each object, and
    // PyVectorcall_Call serves tp_call from the same one. METHOD_DESCRIPTOR lets obj.f(x) pass obj
    // as the first argument without creating a bound method.
    FuncType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                        Py_TPFLAGS_METHOD_DESCRIPTOR;
    FuncType.tp_vectorcall_offset = offsetof(Func, vectorcall);
    FuncType.tp_call = PyVectorcall_Call;
    FuncType.tp_dealloc = func_dealloc;
    FuncType.tp_traverse = func_traverse;
    FuncType.tp_clear = func_clear;
    FuncType.tp_repr = func_repr;
    FuncType.tp_descr_get = func_descr_get;
    FuncType.tp_getset = func_getset;
    FuncType.tp_members = func_members;
    FuncType.tp_methods = func_methods;
    FuncType.tp_dictoffset = offsetof(Func, dict);
    FuncType.tp_weaklistoffset = offsetof(Func, weakreflist);
    if (PyType_Ready(&FuncType) < 0) throw py::error_already_set();
    return &FuncType;
}

void future_annotations(py::handle module) {
    py::object feat = import_from("__future__", "annotations");
    // Leaves the feature object in the module under the name that postponed looks for. It affects
    // only functions made afterwards.
    module.attr("annotations") = feat;
}

static bool postponed(py::handle globals) {
    PyObject* a = PyDict_GetItemString(globals.ptr(), "annotations");
    if (!a) return false;
    py::object fut = py::module_::import("__future__");
    // The check is by identity, so a module variable that merely happens to be called annotations
    // does not switch the mode on.
    return a == fut.attr("annotations").ptr();
}

// The def-statement twin of a function: `def <name><sig>: pass` (async
// for a coroutine function) compiled and run in the module namespace, so
// its defaults and annotations are evaluated there now, named `qn`.
static py::object compile_twin(py::dict globals, const std::string& qn, const std::string& name,
                               const char* sig, bool async) {
    std::string src = std::string(async ? "async def " : "def ") + name + sig + ":\n    pass\n";
    int flags = postponed(globals) ? 0x1000000 /* CO_FUTURE_ANNOTATIONS */ : 0;
    py::object builtins = py::module_::import("builtins");
    py::object code = builtins.attr("compile")(src, "<" + qn + ">", "exec", flags, true);
    py::dict local;
    builtins.attr("exec")(code, globals, local);
    py::object tmpl = local[name.c_str()];
    py::object tcode = tmpl.attr("__code__");
    tmpl.attr("__code__") = tcode.attr("replace")(py::arg("co_qualname") = qn);
    tmpl.attr("__qualname__") = qn;
    py::object modname = py::none();
    if (globals.contains("__name__")) modname = globals["__name__"];
    tmpl.attr("__module__") = modname;
    return tmpl;
}

// A new function object (not yet tracked by the collector) with its names,
// namespace and twin, an empty name cache and no parameters read yet.
static py::object new_func(Impl impl, AsyncImpl aimpl, const std::string& name, const std::string& qn,
                      const char* doc, py::dict globals, py::object tmpl) {
    Func* f = PyObject_GC_New(Func, func_type());
    if (!f) throw py::error_already_set();
    f->vectorcall = func_vectorcall;
    f->impl = impl;
    f->aimpl = aimpl;
    // Every field set before anything that may throw: the owner frees a
    // whole object.
    f->name = f->qualname = f->module = f->doc = f->globals = f->tmpl = nullptr;
    f->defaults = f->kwdefaults = f->annotations = f->varnames = f->relay = nullptr;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->ncache = 0;
    f->capcache = 0;
    f->cache = nullptr;
    for (auto& slot : f->index) slot = -1;
    f->argcount = f->posonly = f->kwonly = f->ndefaults = f->total = 0;
    f->varargs = f->varkw = false;
    py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    f->name = py::str(name).release().ptr();
    f->qualname = py::str(qn).release().ptr();
    f->module = py::object(tmpl.attr("__module__")).release().ptr();
    f->doc = doc ? py::str(doc).release().ptr() : Py_NewRef(Py_None);
    f->globals = Py_NewRef(globals.ptr());
    f->tmpl = tmpl.release().ptr();
    return owner;
}

// co_varnames lists positional, keyword-only, *args, **kwargs; the names in
// declaration order instead (positional, *args, keyword-only, **kwargs), the
// order of the slots a Call sees, interned.
static py::object declaration_order_names(const Func* f, py::tuple vn) {
    std::vector<Py_ssize_t> order;
    for (Py_ssize_t i = 0; i < f->argcount; ++i) order.push_back(i);
    if (f->varargs) order.push_back(f->argcount + f->kwonly);
    for (Py_ssize_t i = 0; i < f->kwonly; ++i) order.push_back(f->argcount + i);
    if (f->varkw) order.push_back(f->argcount + f->kwonly + (f->varargs ? 1 : 0));
    py::object names = own(PyTuple_New(f->total));
    for (Py_ssize_t i = 0; i < f->total; ++i) {
        PyObject* s = Py_NewRef(PyTuple_GET_ITEM(vn.ptr(), order[i]));
        PyUnicode_InternInPlace(&s);
        PyTuple_SET_ITEM(names.ptr(), i, s);
    }
    return names;
}

// The twin's parameters: defaults, annotations, the counts the binder
// works with, the entry it is called through.
static void read_parameters(Func* f) {
    py::handle t(f->tmpl);
    py::object defaults = t.attr("__defaults__");
    py::object kwdefaults = t.attr("__kwdefaults__");
    f->defaults = defaults.is_none() ? nullptr : defaults.release().ptr();
    f->kwdefaults = kwdefaults.is_none() ? nullptr : kwdefaults.release().ptr();
    f->annotations = py::object(t.attr("__annotations__")).release().ptr();
    py::object c = t.attr("__code__");
    f->argcount = c.attr("co_argcount").cast<Py_ssize_t>();
    f->posonly = c.attr("co_posonlyargcount").cast<Py_ssize_t>();
    f->kwonly = c.attr("co_kwonlyargcount").cast<Py_ssize_t>();
    int cflags = c.attr("co_flags").cast<int>();
    f->varargs = (cflags & 0x04) != 0;  // CO_VARARGS
    f->varkw = (cflags & 0x08) != 0;    // CO_VARKEYWORDS
    f->ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    f->total = f->argcount + f->kwonly + f->varargs + f->varkw;
    if (!f->varargs && !f->varkw && f->kwonly == 0) f->vectorcall = positional_vectorcall;
    f->varnames = declaration_order_names(f, c.attr("co_varnames")).release().ptr();
}

static py::object make_func(py::handle module, const char* qualname, const char* sig, Impl impl,
                            AsyncImpl aimpl, const char* doc) {
    py::dict globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    std::string qn(qualname);
    std::string name = qn.substr(qn.rfind('.') == std::string::npos ? 0 : qn.rfind('.') + 1);
    py::object tmpl = compile_twin(globals, qn, name, sig, aimpl != nullptr);
    py::object ownf = new_func(impl, aimpl, name, qn, doc, globals, std::move(tmpl));
    Func* f = reinterpret_cast<Func*>(ownf.ptr());
    read_parameters(f);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    if (aimpl) {
        py::object marker = py::module_::import("asyncio.coroutines").attr("_is_coroutine");
        ownf.attr("_is_coroutine") = marker;
    }
    return ownf;
}

py::object function(py::handle module, const char* qualname, const char* sig, Impl impl,
                    const char* doc) {
    return make_func(module, qualname, sig, impl, nullptr, doc);
}
py::object async_function(py::handle module, const char* qualname, const char* sig,
                          AsyncImpl impl, const char* doc) {
    return make_func(module, qualname, sig, nullptr, impl, doc);
}
py::object def(py::handle module, const char* name, const char* sig, Impl impl,
               const char* doc) {
    // The name serves both as the qualified name and as the module attribute, so it should have no
    // dots. Methods use function instead and are placed in a class namespace.
    py::object f = function(module, name, sig, impl, doc);
    module.attr(name) = f;
    return f;
}
py::object def_async(py::handle module, const char* name, const char* sig, AsyncImpl impl,
                     const char* doc) {
    py::object f = async_function(module, name, sig, impl, doc);
    module.attr(name) = f;
    return f;
}

}  // namespace glue
