// The small operations module code is written with. Names are string
// literals, interned once per function through the call (`c` is the
// glue::Call or glue::ACall being run), so no call site spells c.name():
//
//   py::object v = glue::attr(c, obj, "name");            // obj.name
//   py::object d = glue::attr_or(c, obj, "name");         // getattr(obj, "name", None)
//   glue::set_attr(c, obj, "name", v);                    // obj.name = v
//   py::object r = glue::method(c, obj, "strip");         // obj.strip()
//   py::object r = glue::method(c, obj, "get", key, dflt);
//   py::object s = glue::cat({a, b, c});                  // a + b + c (str)
//   bool lt = glue::compare(a, b, Py_LT);                 // a < b
//   bool t = glue::truth(obj);                            // bool(obj)
//   py::object v = glue::item(c, d, "key");               // d["key"]
//   glue::set_item(c, d, "key", v);                       // d["key"] = v
//   py::object v = glue::dict_get(c, d, "key");           // d's own entry, or empty
//   py::handle s = glue::lit(c, "utf-8");                 // the str constant "utf-8"
//   py::object v = glue::get(c, d, "key");                // d.get("key")
//   bool in = glue::contains(c, text, ":");               // ":" in text
//   py::object s = glue::strip(c, text);                  // text.strip()
//
// Fast paths that absorb errors have try_call0, try_call, try_method and
// try_str: an empty result leaves the error pending for absorb().
//
// Every result is an owned py::object; a Python error becomes
// py::error_already_set.
#pragma once

#include "glue.hpp"

#include <initializer_list>
#include <span>
#include <vector>

namespace glue {

inline py::object attr(py::handle o, PyObject* name) { return own(PyObject_GetAttr(o.ptr(), name)); }
template <class C>
py::object attr(const C& c, py::handle o, const char* name) {
    return attr(o, c.name(name));
}

// getattr(o, name, dflt): only AttributeError gives the default. With a
// null `dflt` (py::handle()) an absent attribute gives an empty py::object.
inline py::object attr_or(py::handle o, PyObject* name, py::handle dflt = py::none()) {
    PyObject* v = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(o.ptr(), name, &v) < 0) throw_pending();
#else
    if (_PyObject_LookupAttr(o.ptr(), name, &v) < 0) throw_pending();
#endif
    if (!v) return py::reinterpret_borrow<py::object>(dflt);
    return py::reinterpret_steal<py::object>(v);
}
template <class C>
py::object attr_or(const C& c, py::handle o, const char* name, py::handle dflt = py::none()) {
    return attr_or(o, c.name(name), dflt);
}

inline void set_attr(py::handle o, PyObject* name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) throw_pending();
}
template <class C>
void set_attr(const C& c, py::handle o, const char* name, py::handle v) {
    set_attr(o, c.name(name), v);
}

// o.name(*args) through vectorcall.
template <class... A>
py::object method(py::handle o, PyObject* name, const A&... args) {
    PyObject* argv[] = {o.ptr(), py::handle(args).ptr()...};
    return own(PyObject_VectorcallMethod(
        name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class C, class... A>
    requires requires(const C& c) { c.name(""); }
py::object method(const C& c, py::handle o, const char* name, const A&... args) {
    return method(o, c.name(name), args...);
}

// f(*args) through vectorcall.
template <class... A>
py::object call0(py::handle f, const A&... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return own(PyObject_Vectorcall(f.ptr(), argv + 1,
                                   sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// o.name(*args) over an argument vector only known at run time.
inline py::object method_argv(py::handle o, PyObject* name, std::span<PyObject* const> args) {
    std::vector<PyObject*> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(o.ptr());
    argv.insert(argv.end(), args.begin(), args.end());
    return own(PyObject_VectorcallMethod(name, argv.data(), argv.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class C>
py::object method_argv(const C& c, py::handle o, const char* name, std::span<PyObject* const> args) {
    return method_argv(o, c.name(name), args);
}

// f(*args, **kwargs) with a tuple and a dict (either may be empty handles).
inline py::object call_star(py::handle f, py::handle args, py::handle kwargs) {
    py::object empty;
    if (!args) empty = own(PyTuple_New(0));
    return own(PyObject_Call(f.ptr(), args ? args.ptr() : empty.ptr(), kwargs ? kwargs.ptr() : nullptr));
}

// f(*args) for fast paths that absorb errors: never throws; an empty result
// leaves the error pending (see absorb()).
template <class... A>
py::object try_call0(py::handle f, const A&... args) noexcept {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return py::reinterpret_steal<py::object>(
        PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// o.name(*args) for fast paths that absorb errors: an empty result leaves
// the error pending (see absorb()).
template <class... A>
py::object try_method(py::handle o, PyObject* name, const A&... args) noexcept {
    PyObject* argv[] = {o.ptr(), py::handle(args).ptr()...};
    return py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(
        name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class C, class... A>
    requires requires(const C& c) { c.name(""); }
py::object try_method(const C& c, py::handle o, const char* name, const A&... args) {
    return try_method(o, c.name(name), args...);
}

// fn(*args) with keywords, for fast paths that absorb errors: the keyword
// names as a tuple the glue keeps between calls (c.kwnames("name"),
// borrowed: held here for the call); `args` holds the positional arguments,
// then one value per name. An empty result leaves the error pending.
inline py::object try_call(py::handle fn, std::initializer_list<PyObject*> args, PyObject* kwnames) noexcept {
    constexpr size_t kMax = 8;
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    if (args.size() > kMax || nkw > args.size()) {
        PyErr_SetString(PyExc_SystemError, "glue::try_call: bad arguments");
        return py::object();
    }
    PyObject* buf[1 + kMax] = {};
    size_t n = 1;
    for (PyObject* a : args) buf[n++] = a;
    py::object names = py::reinterpret_borrow<py::object>(kwnames);
    return py::reinterpret_steal<py::object>(PyObject_Vectorcall(
        fn.ptr(), buf + 1, (args.size() - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

// str(v) through the `str` the call's module sees (the type's own slot
// while that is the builtin str), for fast paths that absorb errors: an
// empty result leaves the error pending.
template <class C>
py::object try_str(const C& c, py::handle v) {
    py::object str = c.g("str");
    if (str.ptr() == reinterpret_cast<PyObject*>(&PyUnicode_Type))
        return py::reinterpret_steal<py::object>(PyObject_Str(v.ptr()));
    return try_call0(str, v);
}

// a == "text" for a literal text (no identity shortcut, as glue::equals).
template <class C>
bool equals(const C& c, py::handle a, const char* text) {
    return equals(a, c.name(text));
}

// The entry `name` along the MRO of type `t`, as attribute lookup finds it
// on the class (no descriptor called), held; empty when there is none.
inline py::object type_entry(PyTypeObject* t, PyObject* name) {
    PyObject* v = _PyType_Lookup(t, name);
    if (!v && PyErr_Occurred()) throw_pending();
    return py::reinterpret_borrow<py::object>(v);
}
template <class C>
py::object type_entry(const C& c, PyTypeObject* t, const char* name) {
    return type_entry(t, c.name(name));
}

// o[key] and o[key] = v, as the subscript does it.
inline py::object item(py::handle o, PyObject* key) { return own(PyObject_GetItem(o.ptr(), key)); }
template <class C>
py::object item(const C& c, py::handle o, const char* key) {
    return item(o, c.name(key));
}
inline void set_item(py::handle o, PyObject* key, py::handle v) {
    if (PyObject_SetItem(o.ptr(), key, v.ptr()) < 0) throw_pending();
}
template <class C>
void set_item(const C& c, py::handle o, const char* key, py::handle v) {
    set_item(o, c.name(key), v);
}

// A dict's own entry for key (no __missing__, no overridden __getitem__),
// held strongly; empty when the key is absent.
inline py::object dict_get(py::handle d, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
    if (!v && PyErr_Occurred()) throw_pending();
    return py::reinterpret_borrow<py::object>(v);
}
template <class C>
py::object dict_get(const C& c, py::handle d, const char* key) {
    return dict_get(d, c.name(key));
}

// d.get(key) for a literal key: an exact dict's own table (what dict.get
// reads), anything else through its own get().
template <class C>
py::object get(const C& c, py::handle d, const char* key) {
    PyObject* k = c.name(key);
    if (PyDict_CheckExact(d.ptr())) {
        py::object v = dict_get(d, k);
        return v ? v : py::reinterpret_borrow<py::object>(Py_None);
    }
    return method(c, d, "get", k);
}

// `item in container`, as the operator does it.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw_pending();
    return r != 0;
}
// `"text" in container` for a literal text.
template <class C>
bool contains(const C& c, py::handle container, const char* text) {
    return contains(container, c.name(text));
}

// s.strip() with no argument. An exact str is stripped here by the
// interpreter's own rule (the characters for which Py_UNICODE_ISSPACE
// holds, at both ends; the same object when there are none); anything else
// has its own strip() called.
template <class C>
py::object strip(const C& c, py::handle s) {
    PyObject* o = s.ptr();
    if (!PyUnicode_CheckExact(o)) return method(c, s, "strip");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    Py_ssize_t i = 0, j = n;
    while (i < j && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
    while (j > i && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, j - 1))) --j;
    if (i == 0 && j == n) return py::reinterpret_borrow<py::object>(s);
    return own(PyUnicode_Substring(o, i, j));
}

// The str constant `text` as a value (interned once per function, as names
// are): glue::method(c, s, "startswith", glue::lit(c, "uuid=")).
template <class C>
py::handle lit(const C& c, const char* text) {
    return c.name(text);
}

// a + b + ... for str parts.
inline py::object cat(std::initializer_list<py::handle> parts) {
    py::tuple t(static_cast<Py_ssize_t>(parts.size()));
    Py_ssize_t i = 0;
    for (py::handle p : parts) PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(p.ptr()));
    py::object empty = own(PyUnicode_FromStringAndSize("", 0));
    return own(PyUnicode_Join(empty.ptr(), t.ptr()));
}

// A reference from the C API kept in a py::object without raising: `maybe`
// takes over a new reference that may be NULL (the error then pending, for
// paths that absorb it without a C++ exception); `borrow` holds a borrowed
// one (or NULL) strongly.
inline py::object maybe(PyObject* o) { return py::reinterpret_steal<py::object>(o); }
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// str(o)
inline py::object text_of(py::handle o) { return own(PyObject_Str(o.ptr())); }

// Inlined wherever it is called, whatever the compiler would choose.
#if defined(_MSC_VER)
#define HALVORA_ALWAYS_INLINE __forceinline
#else
#define HALVORA_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

// The success-flag results of the conversion helpers: (True, value) and
// (False, None).
HALVORA_ALWAYS_INLINE py::object ok(py::object value) {
    py::object t = own(PyTuple_New(2));
    PyTuple_SET_ITEM(t.ptr(), 0, Py_NewRef(Py_True));
    PyTuple_SET_ITEM(t.ptr(), 1, value.release().ptr());
    return t;
}
// (True, value) for a new reference from the C API (not NULL).
inline py::object ok(PyObject* value) { return ok(py::reinterpret_steal<py::object>(value)); }
inline py::object failed() { return own(PyTuple_Pack(2, Py_False, Py_None)); }

// `a <op> b` as the operator does it, then its truth (op is Py_LT, Py_EQ,
// ...; no identity shortcut, unlike a container's membership test).
inline bool compare(py::handle a, py::handle b, int op) {
    return truth(own(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// isinstance(o, cls)
inline bool is_instance(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw_pending();
    return r != 0;
}

// `raise ValueError(msg)` with the ValueError the call's module sees.
template <class C>
[[noreturn]] void value_error(const C& c, py::handle msg) {
    raise(c.g("ValueError"), msg);
}

// try: fn() / except Exception: pass
template <class F>
void ignoring(F&& fn) {
    try {
        fn();
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
    }
}

// The one way module code absorbs a pending C-API error (raw calls that
// returned NULL or -1): `except Exception: pass` by default, or
// `except <type>: pass`. An error that does not match (KeyboardInterrupt,
// SystemExit, CancelledError, or another class than `type`) stays the
// caller's: it is thrown as py::error_already_set. No pending error: nothing.
inline void absorb(PyObject* type = PyExc_Exception) {
    if (!PyErr_Occurred()) return;
    if (!PyErr_ExceptionMatches(type)) throw_pending();
    PyErr_Clear();
}

// `except <type>: return (False, None)`: the conversion helpers' failure
// for an error a raw C-API call left pending (see absorb()).
inline py::object failed_absorbing(PyObject* type = PyExc_Exception) {
    absorb(type);
    return failed();
}

// len(o)
inline Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw_pending();
    return n;
}

}  // namespace glue

namespace glue {

// Makes `context` (an exception instance) the __context__ of the pending
// error, as an error raised inside `except` or `finally` gets it.
inline void set_pending_context(PyObject* context) noexcept {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (v && context && v != context) PyException_SetContext(v, Py_NewRef(context));
    PyErr_Restore(t, v, tb);
}

// Keeps the pending Python error (if any) while cleanup code runs, and puts
// it back when the guard ends. An error the cleanup raised meanwhile wins,
// with the kept one as its __context__, as an error raised in a `finally`
// block would have it.
//
//   { glue::KeepError keep;  release_something(); }   // error still pending after
class KeepError {
public:
    KeepError() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    KeepError(const KeepError&) = delete;
    KeepError& operator=(const KeepError&) = delete;
    ~KeepError() { restore(); }
    // Whether an error was pending when the guard began.
    bool holds() const noexcept { return type_ != nullptr; }
    // Puts the kept error back now (the destructor then does nothing).
    void restore() noexcept {
        if (!type_) return;
        if (PyErr_Occurred()) {
            chain_context(type_, value_, tb_);
        } else {
            PyErr_Restore(type_, value_, tb_);
        }
        type_ = value_ = tb_ = nullptr;
    }
    // Drops the kept error.
    void discard() noexcept {
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(tb_);
    }

private:
    // Sets (type, value, tb), normalised, as the __context__ of the pending
    // error; takes over the three references.
    static void chain_context(PyObject* type, PyObject* value, PyObject* tb) noexcept {
        // The kept error is normalised while no error is pending.
        PyObject *nt, *nv, *ntb;
        PyErr_Fetch(&nt, &nv, &ntb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb && value) PyException_SetTraceback(value, tb);
        PyErr_Restore(nt, nv, ntb);
        set_pending_context(value);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// The pending error as one exception instance, its traceback attached; the
// error indicator is cleared. (An error must be pending.)
inline py::object take_error() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return own(v);
}

// `with cm as v: return body(v)` with the interpreter's rules: __exit__
// gets the body's error and may suppress it (the result is then an empty
// py::object); an error raised by __exit__ itself has the body's error as
// its __context__.
// The special method `name` of o as the interpreter finds it: on o's
// type, bound to o; empty when the type has none.
inline py::object special_method(py::handle o, PyObject* name) {
    PyTypeObject* t = Py_TYPE(o.ptr());
    PyObject* f = _PyType_Lookup(t, name);
    if (!f) {
        if (PyErr_Occurred()) throw_pending();
        return py::object();
    }
    py::object held = py::reinterpret_borrow<py::object>(f);
    descrgetfunc get = Py_TYPE(f)->tp_descr_get;
    if (!get) return held;
    return own(get(f, o.ptr(), reinterpret_cast<PyObject*>(t)));
}

template <class C, class Body>
py::object with(const C& c, py::handle cm, Body&& body) {
    py::object enter = special_method(cm, c.name("__enter__"));
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(cm.ptr())->tp_name);
        throw_pending();
    }
    py::object exit = special_method(cm, c.name("__exit__"));
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(cm.ptr())->tp_name);
        throw_pending();
    }
    py::object value = call0(enter);
    py::object result;
    try {
        result = body(value);
    } catch (py::error_already_set& e) {
        e.restore();
        py::object err = take_error();
        py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(err.ptr()));
        py::object trace = maybe(PyException_GetTraceback(err.ptr()));
        PyObject* r = PyObject_CallFunctionObjArgs(exit.ptr(), type.ptr(), err.ptr(),
                                                   trace ? trace.ptr() : Py_None, nullptr);
        if (!r) {
            set_pending_context(err.ptr());
            throw_pending();
        }
        if (truth(own(r))) return py::object();
        PyErr_Restore(Py_NewRef(type.ptr()), err.release().ptr(), trace.release().ptr());
        throw_pending();
    }
    call0(exit, py::none(), py::none(), py::none());
    return result;
}

}  // namespace glue
