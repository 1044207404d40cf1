// The shared Base64 coder and json.loads stand-in (see fastpath.hpp).
#include "fastpath.hpp"
#include "internal.hpp"
#include "jsonwrite.hpp"
#include "ops.hpp"

#include <cstring>
#include <new>
#include <string>

namespace glue::fast {

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// From this many bytes (encoding) or characters (decoding) on, the
// vectorised coder of the pybase64 package does the work where our own
// coder has no vector kernel as wide (below AVX2); below that size, the
// call into Python costs more than the table coder.
constexpr Py_ssize_t kVectorFrom = 2048;

bool borrow_vector_coder(Py_ssize_t n) { return n >= kVectorFrom && b64_isa() < 2; }

// The vectorised coder pybase64.<name>, found again while sys.modules and
// the package's namespace are unchanged.
struct Coder {
    const char* name;
    PyInterpreterState* interp = nullptr;
    uint64_t modules_stamp = 0, ns_stamp = 0;
    PyObject* modules = nullptr;  // the interpreter's sys.modules dict, identity only
    PyObject* ns = nullptr;
    PyObject* fn = nullptr;  // identity only; the namespace holds it
};
Coder encoder_seen{"b64encode_as_string"}, decoder_seen{"b64decode"};
bool no_vector_coder = false;  // the package could not be imported; not retried

// The coder (a new reference), or NULL without an error when the package
// is not there.
PyObject* find_vector_coder(Coder& k, PyObject* modules);

inline PyObject* vector_coder(Coder& k) {
    if (k.fn && k.interp == PyInterpreterState_Get() && watch::unchanged(k.modules, k.modules_stamp) &&
        watch::unchanged(k.ns, k.ns_stamp))
        return Py_NewRef(k.fn);
    return find_vector_coder(k, PyImport_GetModuleDict());
}

GLUE_COLD PyObject* find_vector_coder(Coder& k, PyObject* modules) {
    k.fn = nullptr;
    if (no_vector_coder) return nullptr;
    const uint64_t ms = watch::stamp(modules);
    PyObject* mod = PyDict_GetItemString(modules, "pybase64");
    if (!mod) {
        // Imported once; from then on sys.modules has it.
        PyObject* fresh = PyImport_ImportModule("pybase64");
        if (!fresh) {
            absorb(PyExc_ImportError);
            no_vector_coder = true;
            return nullptr;
        }
        Py_DECREF(fresh);
        return nullptr;  // found (and kept) from sys.modules on the next call
    }
    if (!PyModule_CheckExact(mod)) return nullptr;
    PyObject* ns = PyModule_GetDict(mod);
    const uint64_t ns_stamp = watch::stamp(ns);
    PyObject* fn = PyDict_GetItemString(ns, k.name);
    // A stand-in set on the package is not ours to call: our own coder
    // writes the same text.
    if (!fn || !is_pybase64_native(fn, k.name)) return nullptr;
    k.interp = PyInterpreterState_Get();
    k.modules = modules;
    k.modules_stamp = ms;
    k.ns = ns;
    k.ns_stamp = ns_stamp;
    k.fn = fn;
    return Py_NewRef(fn);
}

// fn(*args) for a coder found by vector_coder: a built-in function taking
// its arguments as an array is called as the interpreter's own call of a
// built-in does it, anything else through vectorcall.
inline PyObject* call_coder(PyObject* fn, PyObject* const* args, Py_ssize_t n) {
    using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    if (PyCFunction_CheckExact(fn) &&
        (PyCFunction_GET_FLAGS(fn) & ~METH_COEXIST) == (METH_FASTCALL | METH_KEYWORDS)) {
        auto meth = reinterpret_cast<FastWithKeywords>(reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(fn)));
        return meth(PyCFunction_GET_SELF(fn), args, n, nullptr);
    }
    return PyObject_Vectorcall(fn, args, n, nullptr);
}

}  // namespace

bool is_pybase64_native(PyObject* fn, const char* name) {
    if (!PyCFunction_CheckExact(fn)) return false;
    auto* f = reinterpret_cast<PyCFunctionObject*>(fn);
    if (!f->m_ml || std::strcmp(f->m_ml->ml_name, name) != 0) return false;
    PyObject* native = PyDict_GetItemString(PyImport_GetModuleDict(), "pybase64._pybase64");
    return native && PyCFunction_GET_SELF(fn) == native;
}

Py_ssize_t b64_text_size(Py_ssize_t n) {
    if (n > (PY_SSIZE_T_MAX / 4) * 3 - 3) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    return (n + 2) / 3 * 4;
}

namespace {

// The text of in[0..n), the bytes of `obj` (held by the caller for the whole
// call): pybase64's coder on `obj` where it is the wider one
// (borrow_vector_coder) and the package's own, when it answers with text of
// the exact length, else ours.
py::object encode_text(py::handle obj, const unsigned char* in, Py_ssize_t n) {
    const Py_ssize_t len = b64_text_size(n);
    if (borrow_vector_coder(n)) {
        if (PyObject* fn = vector_coder(encoder_seen)) {
            PyObject* arg = obj.ptr();
            PyObject* r = call_coder(fn, &arg, 1);
            Py_DECREF(fn);
            if (r && PyUnicode_CheckExact(r) && PyUnicode_IS_ASCII(r) && PyUnicode_GET_LENGTH(r) == len)
                return py::reinterpret_steal<py::object>(r);
            Py_XDECREF(r);
            absorb();
        }
    }
    PyObject* s = PyUnicode_New(len, 127);
    if (!s) throw py::error_already_set();
    char* dst = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
    if (n >= 64 * 1024) {
        Py_BEGIN_ALLOW_THREADS b64_encode_into(in, n, dst);
        Py_END_ALLOW_THREADS
    } else {
        b64_encode_into(in, n, dst);
    }
    return py::reinterpret_steal<py::object>(s);
}

}  // namespace

py::object b64_encode_str(py::handle obj) {
    if (PyBytes_CheckExact(obj.ptr())) {
        // Immutable: read in place.
        return encode_text(obj, reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(obj.ptr())),
                           PyBytes_GET_SIZE(obj.ptr()));
    }
    // The exported view keeps a bytearray from resizing while it is read.
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    return encode_text(obj, static_cast<const unsigned char*>(view.buf), view.len);
}

py::object b64_decode_exact(py::handle obj, const unsigned char* s, Py_ssize_t n) {
    if (n % 4) return py::object();
    const Py_ssize_t pads = n == 0 ? 0 : (s[n - 1] == '=') + (s[n - 1] == '=' && s[n - 2] == '=');
    const Py_ssize_t len = n / 4 * 3 - pads;
    if (borrow_vector_coder(n)) {
        // The package's validating decoder refuses exactly what is not
        // exact Base64 here (alphabet, padding only at the end, length).
        if (PyObject* fn = vector_coder(decoder_seen)) {
            PyObject* args[] = {obj.ptr(), Py_None, Py_True};
            PyObject* r = call_coder(fn, args, 3);
            Py_DECREF(fn);
            if (r && PyBytes_CheckExact(r) && PyBytes_GET_SIZE(r) == len)
                return py::reinterpret_steal<py::object>(r);
            Py_XDECREF(r);
            // A refusal (or anything unexpected) is judged again below.
            absorb();
        }
    }
    PyObject* b = PyBytes_FromStringAndSize(nullptr, len);
    if (!b) throw py::error_already_set();
    auto* dst = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(b));
    Py_ssize_t wrote;
    if (n >= 64 * 1024) {
        Py_BEGIN_ALLOW_THREADS wrote = b64_decode_into(s, n, dst);
        Py_END_ALLOW_THREADS
    } else {
        wrote = b64_decode_into(s, n, dst);
    }
    if (wrote != len) {
        Py_DECREF(b);
        return py::object();
    }
    return py::reinterpret_steal<py::object>(b);
}

std::string b64_refusal(const unsigned char* s, Py_ssize_t n) {
    // The steps of the library's validating decoder (binascii.a2b_base64
    // in strict mode), with its words.
    auto value = [](unsigned char ch) -> int {
        const char* p = ch ? static_cast<const char*>(std::memchr(kAlphabet, ch, 64)) : nullptr;
        return p ? static_cast<int>(p - kAlphabet) : -1;
    };
    if (n > 0 && s[0] == '=') return "Leading padding not allowed";
    int quad = 0, pads = 0;
    bool padding = false;
    Py_ssize_t groups = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (s[i] == '=') {
            padding = true;
            if (quad >= 2 && quad + ++pads >= 4) {
                if (i + 1 < n) return "Excess data after padding";
                return std::string();
            }
            continue;
        }
        if (value(s[i]) < 0) return "Only base64 data is allowed";
        if (padding) return "Discontinuous padding not allowed";
        pads = 0;
        if (++quad == 4) {
            quad = 0;
            ++groups;
        }
    }
    if (quad == 1)
        return "Invalid base64-encoded string: number of data characters (" + std::to_string(groups * 4 + 1) +
               ") cannot be 1 more than a multiple of 4";
    if (quad != 0) return "Incorrect padding";
    // The library takes "=" after a whole group as the end; exact Base64
    // has none there.
    if (padding) return "Excess padding not allowed";
    return std::string();
}

void raise_b64_refusal(py::handle text, const char* prefix) {
    PyObject* s = text.ptr();
    std::string why;
    py::object cause;
    if (!PyUnicode_Check(s) || !PyUnicode_IS_ASCII(s)) {
        why = "string argument should contain only ASCII characters";
        cause = own(PyObject_CallOneArg(PyExc_ValueError, py::str(why).ptr()));
    } else {
        why = b64_refusal(PyUnicode_1BYTE_DATA(s), PyUnicode_GET_LENGTH(s));
        if (why.empty()) why = "Only base64 data is allowed";
        py::object error = import("binascii").attr("Error");
        cause = own(PyObject_CallOneArg(error.ptr(), py::str(why).ptr()));
    }
    py::object exc = own(PyObject_CallOneArg(PyExc_ValueError, py::str(std::string(prefix) + why).ptr()));
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), cause.release().ptr());
    raise_instance(exc);
}

// ---------------------------------------------------------------------------
// Proofs that an object is the library's own
// ---------------------------------------------------------------------------

namespace {

// What a full check read, kept as identities and stamps (glue::watch), no
// references: while every stamp holds, every object the check found is
// still where it found it, unchanged and alive. Function objects are
// checked further for a replaced __code__, __defaults__ or __kwdefaults__,
// which no dictionary sees (nor their __qualname__).
struct Proof {
    static constexpr int kDicts = 8, kTypes = 3, kFuncs = 8;
    PyInterpreterState* interp = nullptr;
    PyObject* subject = nullptr;  // the module object the check was about
    bool valid = false;   // the stamps below describe what the check read
    bool result = false;  // what the check found (a "no" is kept too: the
                          // general path it leads to is right whatever changed)
    bool overflow = false;  // more was read than a proof holds: never valid
    int nd = 0, nt = 0, nf = 0;
    PyObject* dicts[kDicts];
    uint64_t stamps[kDicts];
    PyTypeObject* types[kTypes];
    unsigned int tstamps[kTypes];
    PyObject* funcs[kFuncs];
    PyObject* code[kFuncs];
    PyObject* defaults[kFuncs];
    PyObject* kwdefaults[kFuncs];
    PyObject* qualnames[kFuncs];

    void begin(PyObject* subj) {
        valid = overflow = false;
        nd = nt = nf = 0;
        subject = subj;
        interp = PyInterpreterState_Get();
    }
    // Called before the dictionary is read.
    void dict(PyObject* d) {
        for (int i = 0; i < nd; ++i)
            if (dicts[i] == d) return;  // stamped already, earlier
        if (nd < kDicts) {
            dicts[nd] = d;
            stamps[nd] = watch::stamp(d);
            // A dictionary this interpreter cannot watch: never valid.
            if (stamps[nd++] == 0) overflow = true;
        } else {
            overflow = true;
        }
    }
    void type(PyTypeObject* t) {
        if (nt < kTypes) {
            types[nt] = t;
            tstamps[nt++] = watch::type_stamp(t);
        } else {
            overflow = true;
        }
    }
    void func(PyObject* f) {
        if (nf < kFuncs) {
            funcs[nf] = f;
            code[nf] = PyFunction_GET_CODE(f);
            defaults[nf] = PyFunction_GET_DEFAULTS(f);
            qualnames[nf] = reinterpret_cast<PyFunctionObject*>(f)->func_qualname;
            kwdefaults[nf++] = PyFunction_GET_KW_DEFAULTS(f);
        } else {
            overflow = true;
        }
    }
    bool holds(PyObject* subj) const { return holds(subj, PyInterpreterState_Get()); }
    // `now` is the running interpreter: another interpreter's objects are
    // not looked at at all.
    bool holds(PyObject* subj, PyInterpreterState* now) const {
        if (!valid || overflow || subj != subject || interp != now) return false;
        // Every stamp is non-zero here (see dict()).
        for (int i = 0; i < nd; ++i) {
#if PY_VERSION_HEX >= 0x030C0000
            if (stamps[i] != watch::shared->epoch) return false;
#else
            if (reinterpret_cast<PyDictObject*>(dicts[i])->ma_version_tag != stamps[i]) return false;
#endif
        }
        for (int i = 0; i < nt; ++i)
            if (!watch::type_unchanged(types[i], tstamps[i])) return false;
        for (int i = 0; i < nf; ++i) {
            PyObject* f = funcs[i];
            if (PyFunction_GET_CODE(f) != code[i] || PyFunction_GET_DEFAULTS(f) != defaults[i] ||
                PyFunction_GET_KW_DEFAULTS(f) != kwdefaults[i] ||
                reinterpret_cast<PyFunctionObject*>(f)->func_qualname != qualnames[i])
                return false;
        }
        return true;
    }
};

// The entry `name` of dict d (borrowed), NULL when missing. An error
// from the lookup (a key's __eq__ may raise) stays pending, and so does
// one an earlier lookup left: the check then fails, and its caller judges
// the error as `except Exception` would (absorbed, or raised when it is
// KeyboardInterrupt and the like).
PyObject* entry(PyObject* d, const char* name) {
    if (PyErr_Occurred()) return nullptr;
    PyObject* key = PyUnicode_FromString(name);
    if (!key) return nullptr;
    PyObject* v = PyDict_GetItemWithError(d, key);
    Py_DECREF(key);
    return v;
}

bool ascii_is(PyObject* s, const char* text) {
    return s && PyUnicode_Check(s) && PyUnicode_CompareWithASCIIString(s, text) == 0;
}

// The module sys.modules[name] when it is an exact module, with its
// namespace; both recorded in `p`.
PyObject* library_namespace(Proof& p, PyObject* modules, const char* name, PyObject** module = nullptr) {
    PyObject* m = entry(modules, name);
    if (!m || !PyModule_CheckExact(m)) return nullptr;
    PyObject* ns = PyModule_GetDict(m);
    p.dict(ns);
    if (module) *module = m;
    return ns;
}

// f is a function the library module with namespace `ns` defined under
// `qualname` in its own source file (not a wrapper, not one made
// elsewhere and put there); recorded in `p`.
bool defined_in(Proof& p, PyObject* f, PyObject* ns, const char* qualname) {
    if (!f || !PyFunction_Check(f)) return false;
    // Recorded first, so that a "no" found in its code or names is looked
    // at again once they change back.
    p.func(f);
    if (PyFunction_GET_GLOBALS(f) != ns) return false;
    auto* fn = reinterpret_cast<PyFunctionObject*>(f);
    if (!ascii_is(fn->func_qualname, qualname)) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(f));
    PyObject* file = entry(ns, "__file__");
    if (!file || !PyUnicode_Check(file) || !code->co_filename ||
        PyUnicode_Compare(file, code->co_filename) != 0) {
        absorb();
        return false;
    }
    return true;
}

// f is the built-in function `name` of the library extension module
// `module` (its own, by identity).
bool builtin_of(Proof& p, PyObject* f, PyObject* modules, const char* module, const char* name) {
    PyObject* m = nullptr;
    PyObject* ns = library_namespace(p, modules, module, &m);
    if (!ns || !f || !PyCFunction_Check(f) || PyCFunction_GET_SELF(f) != m) return false;
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    return def && def->ml_name && std::strcmp(def->ml_name, name) == 0 && entry(ns, name) == f;
}

// The class attribute `name` of t as attribute lookup finds it (borrowed).
PyObject* class_attr(PyTypeObject* t, const char* name) {
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) {
        absorb();
        return nullptr;
    }
    PyObject* v = _PyType_Lookup(t, s);
    Py_DECREF(s);
    return v;
}

// t reads attributes by the default rule and its `method` is the library's
// function `qualname` of namespace ns.
bool method_of(Proof& p, PyTypeObject* t, const char* method, PyObject* ns, const char* qualname) {
    return t->tp_getattro == PyObject_GenericGetAttr && defined_in(p, class_attr(t, method), ns, qualname);
}

// ---------------------------------------------------------------------------
// The checks, one per library function a fast path stands in for. Each
// runs with no Python code of its own (plain dictionary reads of str keys)
// and records what it read.
// ---------------------------------------------------------------------------

// json.dumps(obj) and json.dumps(obj, separators=...) as the library
// runs them: its dumps with the default keyword values, the JSONEncoder
// class it makes (or whose default instance it uses: that instance is the
// json writer's to check, being read on every call where no stamp covers
// it) with its own metaclass, creation, methods and class attributes, the
// builtins its encode and iterencode call, and the C encoder maker and
// string escaper they hand the work to. What the writer of plain JSON
// stands in for.
bool check_json_dumps(Proof& p, PyObject* modules, PyObject* json) {
    PyObject* m = nullptr;
    PyObject* ns = library_namespace(p, modules, "json", &m);
    PyObject* dumps = ns ? entry(ns, "dumps") : nullptr;
    if (!ns || m != json || !defined_in(p, dumps, ns, "dumps")) return false;
    // Every argument a caller leaves out takes the library's default.
    PyObject* kwd = PyFunction_GET_KW_DEFAULTS(dumps);
    if (!kwd || !PyDict_CheckExact(kwd)) return false;
    p.dict(kwd);
    if (!glue::json::detail::default_settings(kwd, true)) return false;
    PyObject* ens = library_namespace(p, modules, "json.encoder");
    if (!ens) return false;
    PyObject* cls = entry(ens, "JSONEncoder");
    if (!cls || entry(ns, "JSONEncoder") != cls || !PyType_Check(cls)) return false;
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    p.type(t);
    // Made and filled in as a plain class is: type's call, object's
    // __new__, attributes stored by the default rule, nothing run when an
    // instance goes.
    if (Py_TYPE(cls) != &PyType_Type || t->tp_base != &PyBaseObject_Type || PyTuple_GET_SIZE(t->tp_mro) != 2 ||
        t->tp_new != PyBaseObject_Type.tp_new || t->tp_setattro != PyObject_GenericSetAttr || t->tp_finalize ||
        t->tp_del)
        return false;
    if (!method_of(p, t, "__init__", ens, "JSONEncoder.__init__") ||
        !method_of(p, t, "encode", ens, "JSONEncoder.encode") ||
        !method_of(p, t, "iterencode", ens, "JSONEncoder.iterencode") ||
        !method_of(p, t, "default", ens, "JSONEncoder.default"))
        return false;
    // The settings are the instance's own (no class attribute, a
    // descriptor least of all, in their way); the separators a default
    // instance reads are the class's.
    for (const char* setting : {"skipkeys", "ensure_ascii", "check_circular", "allow_nan", "sort_keys", "indent"})
        if (class_attr(t, setting)) return false;
    if (!ascii_is(class_attr(t, "item_separator"), ", ") || !ascii_is(class_attr(t, "key_separator"), ": "))
        return false;
    // iterencode makes its float formatter with -INFINITY as a default.
    PyObject* inf = entry(ens, "INFINITY");
    if (!inf || !PyFloat_CheckExact(inf)) return false;
    PyObject* ascii = entry(ens, "encode_basestring_ascii");
    if (!ascii || entry(ens, "c_encode_basestring_ascii") != ascii ||
        !builtin_of(p, ascii, modules, "_json", "encode_basestring_ascii"))
        return false;
    // The C encoder's maker is a type of _json, not a class made by a
    // class statement (those all share JSONEncoder's deallocator).
    PyObject* maker = entry(ens, "c_make_encoder");
    PyObject* jns = library_namespace(p, modules, "_json");
    if (!maker || !jns || !PyType_Check(maker) || entry(jns, "make_encoder") != maker ||
        reinterpret_cast<PyTypeObject*>(maker)->tp_dealloc == t->tp_dealloc)
        return false;
    // The builtins encode and iterencode call: isinstance, str, list,
    // tuple and float.
    PyObject* bns = library_namespace(p, modules, "builtins");
    auto* encode = reinterpret_cast<PyFunctionObject*>(class_attr(t, "encode"));
    auto* iterencode = reinterpret_cast<PyFunctionObject*>(class_attr(t, "iterencode"));
    if (!bns || encode->func_builtins != bns || iterencode->func_builtins != bns ||
        !builtin_of(p, entry(bns, "isinstance"), modules, "builtins", "isinstance"))
        return false;
    return entry(bns, "str") == reinterpret_cast<PyObject*>(&PyUnicode_Type) &&
           entry(bns, "list") == reinterpret_cast<PyObject*>(&PyList_Type) &&
           entry(bns, "tuple") == reinterpret_cast<PyObject*>(&PyTuple_Type) &&
           entry(bns, "float") == reinterpret_cast<PyObject*>(&PyFloat_Type);
}

// The loaded base64 module's namespace when `base64` is that module, else
// NULL.
PyObject* base64_namespace(Proof& p, PyObject* modules, PyObject* base64) {
    PyObject* m = nullptr;
    PyObject* ns = library_namespace(p, modules, "base64", &m);
    return ns && m == base64 ? ns : nullptr;
}

// Whether base64's `binascii` is the loaded binascii and its `fn` the
// interpreter's own.
bool binascii_own(Proof& p, PyObject* modules, PyObject* ns, const char* fn) {
    PyObject* bin = nullptr;
    PyObject* bns = library_namespace(p, modules, "binascii", &bin);
    return bns && entry(ns, "binascii") == bin && builtin_of(p, entry(bns, fn), modules, "binascii", fn);
}

// base64.b64encode(b) through binascii.b2a_base64.
bool check_b64encode(Proof& p, PyObject* modules, PyObject* base64) {
    PyObject* ns = base64_namespace(p, modules, base64);
    return ns && defined_in(p, entry(ns, "b64encode"), ns, "b64encode") && binascii_own(p, modules, ns, "b2a_base64");
}

// base64.b64decode(s, validate=...) through binascii.a2b_base64.
bool check_b64decode(Proof& p, PyObject* modules, PyObject* base64) {
    PyObject* ns = base64_namespace(p, modules, base64);
    return ns && defined_in(p, entry(ns, "b64decode"), ns, "b64decode") &&
           defined_in(p, entry(ns, "_bytes_from_decode_data"), ns, "_bytes_from_decode_data") &&
           binascii_own(p, modules, ns, "a2b_base64");
}

// hashlib.md5: the OpenSSL constructor of _hashlib, or _md5's.
bool check_md5(Proof& p, PyObject* modules, PyObject* hashlib) {
    PyObject* m = nullptr;
    PyObject* ns = library_namespace(p, modules, "hashlib", &m);
    if (!ns || m != hashlib) return false;
    PyObject* f = entry(ns, "md5");
    if (!f || !PyCFunction_Check(f)) return false;
    PyObject* owner = PyCFunction_GET_SELF(f);
    if (owner == entry(modules, "_hashlib")) return builtin_of(p, f, modules, "_hashlib", "openssl_md5");
    return builtin_of(p, f, modules, "_md5", "md5");
}

// A module's plain function: fn is the module's own (defined in its file).
bool check_function(Proof& p, PyObject* modules, PyObject* mod, const char* name, const char* fn) {
    PyObject* m = nullptr;
    PyObject* ns = library_namespace(p, modules, name, &m);
    return ns && m == mod && defined_in(p, entry(ns, fn), ns, fn);
}

// The proofs kept, one per (module, function) literal pair asked about.
struct Kept {
    const char* name;
    const char* fn;
    Proof proof;
};
constexpr int kKept = 12;
Kept kept[kKept];
int nkept = 0;

Proof* proof_for(const char* name, const char* fn) {
    for (int i = 0; i < nkept; ++i)
        if (kept[i].name == name && kept[i].fn == fn) return &kept[i].proof;
    for (int i = 0; i < nkept; ++i)
        if (std::strcmp(kept[i].name, name) == 0 && std::strcmp(kept[i].fn, fn) == 0) return &kept[i].proof;
    if (nkept == kKept) return nullptr;
    kept[nkept].name = name;
    kept[nkept].fn = fn;
    return &kept[nkept++].proof;
}

}  // namespace

namespace {

// The proof kept for this very pair of literals when it still holds for
// `mod`, else NULL: the common case, a few comparisons.
inline const Proof* holding(PyObject* mod, const char* name, const char* fn) {
    PyInterpreterState* now = PyInterpreterState_Get();
    for (int i = 0; i < nkept; ++i) {
        const Kept& k = kept[i];
        if (k.name == name && k.fn == fn) return k.proof.holds(mod, now) ? &k.proof : nullptr;
    }
    return nullptr;
}

GLUE_COLD bool check_library_function(py::handle mod, const char* name, const char* fn) {
    Proof scratch;
    Proof* p = proof_for(name, fn);
    if (!p) p = &scratch;
    if (p->holds(mod.ptr())) return p->result;
    if (!PyModule_CheckExact(mod.ptr())) return false;
    PyObject* modules = PyImport_GetModuleDict();
    p->begin(mod.ptr());
    p->dict(modules);
    bool ok;
    if (std::strcmp(name, "json") == 0 && std::strcmp(fn, "dumps") == 0)
        ok = check_json_dumps(*p, modules, mod.ptr());
    else if (std::strcmp(name, "base64") == 0 && std::strcmp(fn, "b64encode") == 0)
        ok = check_b64encode(*p, modules, mod.ptr());
    else if (std::strcmp(name, "base64") == 0 && std::strcmp(fn, "b64decode") == 0)
        ok = check_b64decode(*p, modules, mod.ptr());
    else if (std::strcmp(name, "hashlib") == 0 && std::strcmp(fn, "md5") == 0)
        ok = check_md5(*p, modules, mod.ptr());
    else
        ok = check_function(*p, modules, mod.ptr(), name, fn);
    const bool failed = PyErr_Occurred() != nullptr;
    if (failed) {
        absorb();
        ok = false;
    }
    p->valid = !failed;
    p->result = ok;
    return ok;
}

constexpr const char* kWhole = "";

GLUE_COLD bool check_library_module(py::handle mod, const char* name) {
    Proof scratch;
    Proof* p = proof_for(name, kWhole);
    if (!p) p = &scratch;
    if (p->holds(mod.ptr())) return p->result;
    PyObject* modules = PyImport_GetModuleDict();
    p->begin(mod.ptr());
    p->dict(modules);
    bool ok = entry(modules, name) == mod.ptr();
    const bool failed = PyErr_Occurred() != nullptr;
    if (failed) {
        absorb();
        ok = false;
    }
    p->valid = !failed;
    p->result = ok;
    return ok;
}

}  // namespace

bool library_function(py::handle mod, const char* name, const char* fn) {
    if (const Proof* p = holding(mod.ptr(), name, fn)) return p->result;
    return check_library_function(mod, name, fn);
}

bool library_module(py::handle mod, const char* name) {
    if (const Proof* p = holding(mod.ptr(), name, kWhole)) return p->result;
    return check_library_module(mod, name);
}

// ---------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------

namespace {

// json.loads(s) for a str s: the default decoder's decode, its raw_decode,
// and the C scanner those call, all the library's own. The decoder's own
// attributes live in its instance dictionary, which the proof does not
// hold (it may be replaced, and freed, while json's namespace is not
// touched): up to 3.12 its identity and stamp are checked on each call;
// from 3.13 on, where a store into an object's inline attributes changes
// neither its tag nor reaches a watcher, its three entries are read on
// each call instead.
struct JsonSeen {
    Proof proof;
    PyObject* decoder = nullptr;       // json._default_decoder (json's namespace holds it)
    PyObject* decoder_dict = nullptr;  // its instance __dict__, identity only
    uint64_t decoder_stamp = 0;        // that dictionary's stamp (up to 3.12)
    bool decoder_said_no = false;      // a "no" found in the decoder's own entries
    PyObject* scan = nullptr;          // its scan_once
#if PY_VERSION_HEX >= 0x030D0000
    // Held by the tuple the interpreter's state dict keeps (see keep_alive):
    // the scanner is compared with this very object on each call, never
    // with another one made later where it was.
    PyObject* scan_key = nullptr;
    PyObject* decode_key = nullptr;
    PyObject* raw_decode_key = nullptr;
#endif
};
JsonSeen seen;

PyObject* instance_dict(PyObject* obj) {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

// The decoder's instance dictionary is the one the check read, unchanged
// since (the identity first: the one read may be gone, another made at
// its address). Never true on 3.13, where no stamp says so.
inline bool decoder_dict_unchanged() {
#if PY_VERSION_HEX >= 0x030D0000
    return false;
#else
    PyObject* d = instance_dict(seen.decoder);
    return d && d == seen.decoder_dict && watch::unchanged(d, seen.decoder_stamp);
#endif
}

// The decoder still reads "scan_once" as the check found, and has no
// decode or raw_decode of its own.
inline bool decoder_unchanged() {
#if PY_VERSION_HEX >= 0x030D0000
    // Read in whatever dictionary the decoder has now. The names are
    // exact str: the reads run no Python code (short of a key of another
    // type with an equal hash, which json.loads would meet as well).
    PyObject* d = instance_dict(seen.decoder);
    if (!d) return false;
    int has = PyDict_Contains(d, seen.decode_key);
    if (has == 0) has = PyDict_Contains(d, seen.raw_decode_key);
    if (has != 0) {
        if (has < 0) absorb();
        return false;
    }
    PyObject* scan = PyDict_GetItemWithError(d, seen.scan_key);
    if (scan == seen.scan) return true;
    if (!scan && PyErr_Occurred()) absorb();
    return false;
#else
    return decoder_dict_unchanged();
#endif
}

// A scanner made by the C make_scanner with none of the decoder's hooks
// set (object_hook, object_pairs_hook None; parse_float float, parse_int
// int, parse_constant the module's own table), so that running it has no
// effect beyond its result.
bool plain_scanner(Proof& p, PyObject* modules, PyObject* scan, PyObject* dns) {
    PyObject* jns = library_namespace(p, modules, "_json");
    PyObject* maker = jns ? entry(jns, "make_scanner") : nullptr;
    if (!maker || !PyType_Check(maker) || reinterpret_cast<PyObject*>(Py_TYPE(scan)) != maker) return false;
    struct Want {
        const char* name;
        PyObject* value;
    };
    PyObject* constants = entry(dns, "_CONSTANTS");
    if (!constants) return false;
    const Want wants[] = {{"object_hook", Py_None},
                          {"object_pairs_hook", Py_None},
                          {"parse_float", reinterpret_cast<PyObject*>(&PyFloat_Type)},
                          {"parse_int", reinterpret_cast<PyObject*>(&PyLong_Type)}};
    for (const Want& w : wants) {
        PyObject* v = PyObject_GetAttrString(scan, w.name);
        Py_XDECREF(v);
        if (v != w.value) return false;
    }
    PyObject* pc = PyObject_GetAttrString(scan, "parse_constant");
    if (!pc) return false;
    const bool own = PyCFunction_Check(pc) && PyCFunction_GET_SELF(pc) == constants;
    Py_DECREF(pc);
    return own;
}

#if PY_VERSION_HEX >= 0x030D0000
constexpr const char* kKeptKey = "halvora.glue.json_decoder";

// Keeps (scan, "scan_once", "decode", "raw_decode") in the interpreter's
// state dict, one tuple that every module's copy of the glue shares while
// they find the same scanner, and takes the names from it; the entry is
// recorded in `p`. False (an error may be set) when it cannot be kept.
bool keep_alive(Proof& p, PyObject* scan) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) return false;
    const char* names[] = {"scan_once", "decode", "raw_decode"};
    PyObject* want[4] = {scan, nullptr, nullptr, nullptr};
    py::object held[4];
    for (int i = 0; i < 3; ++i) {
        held[i + 1] = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(names[i]));
        if (!held[i + 1]) return false;
        want[i + 1] = held[i + 1].ptr();
    }
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(kKeptKey));
    if (!key) return false;
    auto same = [&](PyObject* t) {
        if (!t || !PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 4) return false;
        for (int i = 0; i < 4; ++i)
            if (PyTuple_GET_ITEM(t, i) != want[i]) return false;
        return true;
    };
    PyObject* kept = PyDict_GetItemWithError(state, key.ptr());
    if (!same(kept)) {
        if (PyErr_Occurred()) return false;
        py::object t = py::reinterpret_steal<py::object>(PyTuple_Pack(4, want[0], want[1], want[2], want[3]));
        if (!t || PyDict_SetItem(state, key.ptr(), t.ptr()) < 0) return false;
    }
    // Stamped once it holds what is wanted; read again after the stamp.
    p.dict(state);
    kept = PyDict_GetItemWithError(state, key.ptr());
    if (!same(kept)) return false;
    seen.scan_key = PyTuple_GET_ITEM(kept, 1);
    seen.decode_key = PyTuple_GET_ITEM(kept, 2);
    seen.raw_decode_key = PyTuple_GET_ITEM(kept, 3);
    return true;
}
#endif

// The full check; the scanner (borrowed) or NULL.
PyObject* check_scanner(py::handle json) {
    seen.scan = nullptr;
    seen.decoder = seen.decoder_dict = nullptr;
    seen.decoder_said_no = false;
    Proof& p = seen.proof;
    PyObject* modules = PyImport_GetModuleDict();
    p.begin(json.ptr());
    p.dict(modules);
    PyObject* m = nullptr;
    PyObject* ns = library_namespace(p, modules, "json", &m);
    if (!ns || m != json.ptr() || !defined_in(p, entry(ns, "loads"), ns, "loads")) return nullptr;
    PyObject* dns = library_namespace(p, modules, "json.decoder");
    PyObject* dec = entry(ns, "_default_decoder");
    if (!dns || !dec) return nullptr;
    PyTypeObject* t = Py_TYPE(dec);
    p.type(t);
    // Any decoder whose class keeps the library's decode and raw_decode
    // (a subclass too) and reads its attributes by the default rule; a
    // class attribute "scan_once" (a descriptor) would come first.
    if (!method_of(p, t, "decode", dns, "JSONDecoder.decode") ||
        !method_of(p, t, "raw_decode", dns, "JSONDecoder.raw_decode") || class_attr(t, "scan_once"))
        return nullptr;
    // From here on a "no" may come from the decoder's own entries.
    seen.decoder = dec;
    seen.decoder_said_no = true;
    PyObject* d = instance_dict(dec);
    if (!d) return nullptr;
    seen.decoder_dict = d;
#if PY_VERSION_HEX < 0x030D0000
    seen.decoder_stamp = watch::stamp(d);
#endif
    PyObject* scan = entry(d, "scan_once");
    if (!scan || entry(d, "decode") || entry(d, "raw_decode")) return nullptr;
    if (!plain_scanner(p, modules, scan, dns)) return nullptr;
    if (PyErr_Occurred()) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (!keep_alive(p, scan)) return nullptr;
#else
    if (seen.decoder_stamp == 0) return nullptr;  // not watched: never found unchanged
#endif
    seen.decoder_said_no = false;
    seen.scan = scan;
    return scan;
}

// The scanner json.loads would run now, or NULL: the library's json with
// its own loads, decode and raw_decode.
PyObject* scanner_for(py::handle json) {
    if (seen.proof.holds(json.ptr())) {
        // What was found, or a "no" that stands while what said it does.
        if (seen.scan ? decoder_unchanged() : !seen.decoder_said_no || decoder_dict_unchanged())
            return seen.scan;
    }
    if (!PyModule_CheckExact(json.ptr())) return nullptr;
    PyObject* scan = check_scanner(json);
    if (PyErr_Occurred()) {
        absorb();
        seen.proof.valid = false;
        seen.scan = nullptr;
        return nullptr;
    }
    seen.proof.valid = true;
    return scan;
}

inline Py_ssize_t skip_blanks(int kind, const void* data, Py_ssize_t i, Py_ssize_t n) {
    while (i < n) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') break;
        ++i;
    }
    return i;
}

// A reader of the plain part of the grammar, for ASCII text: objects,
// arrays, strings without escapes or control characters, integers of up
// to 18 digits, true, false, null. What the library's scanner (with none
// of its hooks set) makes of such text is exactly this: dicts filled in
// order (a repeated key keeps its first place and its last value), lists,
// str, int and the three constants. Anything else (escapes, fractions,
// exponents, long numbers, NaN and the infinities, deep nesting, any
// error) makes it give up, and the scanner reads the text instead.
class PlainReader {
public:
    PlainReader(const unsigned char* p, Py_ssize_t n) : p_(p), n_(n) {}

    // The value of the whole text from `at` on (blanks around it allowed),
    // or an empty object when the reader gives up.
    py::object read(Py_ssize_t at) {
        i_ = at;
        py::object v = value(0);
        if (!v) return v;
        blanks();
        if (i_ != n_) return py::object();
        return v;
    }

private:
    static constexpr int kDepth = 48;
    // The keys of more than one character read so far (the first few),
    // each held.
    struct Memo {
        static constexpr int kSize = 16;
        struct Entry {
            Py_ssize_t start, len;
            PyObject* text;
        };
        Entry entries[kSize];
        int count = 0;
        Memo() = default;
        Memo(const Memo&) = delete;
        Memo& operator=(const Memo&) = delete;
        ~Memo() {
            for (int k = 0; k < count; ++k) Py_DECREF(entries[k].text);
        }
    };
    // Items of an array read so far, each held.
    struct Run {
        static constexpr int kSize = 8;
        PyObject* items[kSize];
        int count = 0;
        Run() = default;
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        ~Run() {
            for (int k = 0; k < count; ++k) Py_DECREF(items[k]);
        }
        // A list of the items, which it takes over.
        py::object take() {
            PyObject* l = PyList_New(count);
            if (!l) throw py::error_already_set();
            for (int k = 0; k < count; ++k) PyList_SET_ITEM(l, k, items[k]);
            count = 0;
            return py::reinterpret_steal<py::object>(l);
        }
    };
    const unsigned char* p_;
    Py_ssize_t n_, i_ = 0;
    Memo memo_;

    void blanks() {
        while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) ++i_;
    }
    bool word(const char* w, Py_ssize_t len) {
        if (n_ - i_ < len || std::memcmp(p_ + i_, w, static_cast<size_t>(len)) != 0) return false;
        i_ += len;
        return true;
    }
    // The text of a string at its opening quote: its start and length,
    // false when it has an escape or a control character or no end.
    bool span(Py_ssize_t& start, Py_ssize_t& len) {
        start = ++i_;
        while (i_ < n_) {
            const unsigned char ch = p_[i_];
            if (ch == '"') break;
            if (ch == '\\' || ch < 0x20) return false;
            ++i_;
        }
        if (i_ >= n_) return false;
        len = i_ - start;
        ++i_;
        return true;
    }
    // A str of ASCII text. One character is the interpreter's own cached
    // str, as the library's scanner returns it; the empty str too.
    PyObject* make_text(Py_ssize_t start, Py_ssize_t len) {
        PyObject* s = len == 1 ? PyUnicode_FromOrdinal(p_[start]) : PyUnicode_New(len, 127);
        if (!s) throw py::error_already_set();
        if (len > 1) std::memcpy(PyUnicode_1BYTE_DATA(s), p_ + start, static_cast<size_t>(len));
        return s;
    }
    py::object text() {  // at the opening quote
        Py_ssize_t start, len;
        if (!span(start, len)) return py::object();
        return py::reinterpret_steal<py::object>(make_text(start, len));
    }
    // An object's key: a key met before in this text is the same str
    // again, as the library's memo makes it (and its hash is known).
    py::object key() {  // at the opening quote
        Py_ssize_t start, len;
        if (!span(start, len)) return py::object();
        if (len > 1) {
            for (int k = 0; k < memo_.count; ++k) {
                const Memo::Entry& e = memo_.entries[k];
                if (e.len == len && std::memcmp(p_ + e.start, p_ + start, static_cast<size_t>(len)) == 0)
                    return py::reinterpret_borrow<py::object>(e.text);
            }
        }
        PyObject* s = make_text(start, len);
        if (len > 1 && memo_.count < Memo::kSize) memo_.entries[memo_.count++] = {start, len, Py_NewRef(s)};
        return py::reinterpret_steal<py::object>(s);
    }
    py::object number() {
        Py_ssize_t j = i_;
        const bool negative = p_[j] == '-';
        if (negative) ++j;
        if (j >= n_ || p_[j] < '0' || p_[j] > '9') return py::object();
        const Py_ssize_t first = j;
        long long v = 0;
        if (p_[j] == '0') {
            ++j;
        } else {
            while (j < n_ && p_[j] >= '0' && p_[j] <= '9') {
                if (j - first >= 18) return py::object();
                v = v * 10 + (p_[j] - '0');
                ++j;
            }
        }
        if (j < n_ && (p_[j] == '.' || p_[j] == 'e' || p_[j] == 'E')) return py::object();
        i_ = j;
        PyObject* r = PyLong_FromLongLong(negative ? -v : v);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    py::object value(int depth) {
        if (i_ >= n_) return py::object();
        switch (p_[i_]) {
            case '{': {
                if (depth >= kDepth) return py::object();
                ++i_;
                py::object d = own(PyDict_New());
                blanks();
                if (i_ < n_ && p_[i_] == '}') {
                    ++i_;
                    return d;
                }
                for (;;) {
                    if (i_ >= n_ || p_[i_] != '"') return py::object();
                    py::object k = key();
                    if (!k) return k;
                    blanks();
                    if (i_ >= n_ || p_[i_] != ':') return py::object();
                    ++i_;
                    blanks();
                    py::object v = value(depth + 1);
                    if (!v) return v;
                    if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
                    blanks();
                    if (i_ >= n_) return py::object();
                    if (p_[i_] == '}') {
                        ++i_;
                        return d;
                    }
                    if (p_[i_] != ',') return py::object();
                    ++i_;
                    blanks();
                }
            }
            case '[': {
                if (depth >= kDepth) return py::object();
                ++i_;
                blanks();
                if (i_ < n_ && p_[i_] == ']') {
                    ++i_;
                    return own(PyList_New(0));
                }
                // The first items are kept aside and the list made at
                // its size once they are all read (or too many to keep).
                Run run;
                py::object l;
                for (;;) {
                    py::object v = value(depth + 1);
                    if (!v) return v;
                    if (!l && run.count < Run::kSize) {
                        run.items[run.count++] = v.release().ptr();
                    } else {
                        if (!l) l = run.take();
                        if (PyList_Append(l.ptr(), v.ptr()) < 0) throw py::error_already_set();
                    }
                    blanks();
                    if (i_ >= n_) return py::object();
                    if (p_[i_] == ']') {
                        ++i_;
                        return l ? l : run.take();
                    }
                    if (p_[i_] != ',') return py::object();
                    ++i_;
                    blanks();
                }
            }
            case '"':
                return text();
            case 't':
                return word("true", 4) ? py::reinterpret_borrow<py::object>(Py_True) : py::object();
            case 'f':
                return word("false", 5) ? py::reinterpret_borrow<py::object>(Py_False) : py::object();
            case 'n':
                return word("null", 4) ? py::reinterpret_borrow<py::object>(Py_None) : py::object();
            default:
                return number();
        }
    }
};

}  // namespace

Json json_loads_str(const Call& c, py::handle json, PyObject* text, py::object& out) {
    (void)c;
    PyObject* scan = scanner_for(json);
    if (!scan) return Json::Library;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    if (n > 0 && PyUnicode_READ(kind, data, 0) == 0xFEFF) return Json::Refused;
    const Py_ssize_t first = skip_blanks(kind, data, 0, n);
    if (PyUnicode_IS_ASCII(text)) {
        py::object v = PlainReader(static_cast<const unsigned char*>(data), n).read(first);
        if (v) {
            out = std::move(v);
            return Json::Value;
        }
    }
    PyObject* args = PyTuple_New(2);
    if (!args) throw py::error_already_set();
    PyObject* start = PyLong_FromSsize_t(first);
    if (!start) {
        Py_DECREF(args);
        throw py::error_already_set();
    }
    PyTuple_SET_ITEM(args, 0, Py_NewRef(text));
    PyTuple_SET_ITEM(args, 1, start);
    Py_INCREF(scan);  // the call may run code that rebinds the decoder
    PyObject* r = PyObject_Call(scan, args, nullptr);
    Py_DECREF(scan);
    Py_DECREF(args);
    if (!r) {
        // StopIteration (no value) or JSONDecodeError: json.loads raises.
        absorb();
        return Json::Refused;
    }
    py::object result = py::reinterpret_steal<py::object>(r);
    if (!PyTuple_CheckExact(r) || PyTuple_GET_SIZE(r) != 2) return Json::Library;
    Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(r, 1));
    if (end == -1 && PyErr_Occurred()) {
        absorb();
        return Json::Library;
    }
    if (end < 0 || end > n || skip_blanks(kind, data, end, n) != n) return Json::Refused;
    out = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(r, 0));
    return Json::Value;
}

Json json_loads_utf8(const Call& c, py::handle json, PyObject* bytes, py::object& out) {
    const char* p = PyBytes_AS_STRING(bytes);
    const Py_ssize_t len = PyBytes_GET_SIZE(bytes);
    if (len < 2 || p[0] != '{' || p[1] == 0) return Json::Library;
    PyObject* text = PyUnicode_DecodeUTF8(p, len, "surrogatepass");
    if (!text) {
        absorb();
        return Json::Library;
    }
    py::object keep = py::reinterpret_steal<py::object>(text);
    return json_loads_str(c, json, text, out);
}



// ---------------------------------------------------------------------------
// Lookups kept between calls
// ---------------------------------------------------------------------------

py::object module_attr(const Call& c, py::handle module, const char* name, AttrSeen& seen) {
    PyObject* m = module.ptr();
    if (PyModule_CheckExact(m)) {
        PyObject* d = PyModule_GetDict(m);
        if (seen.value && d == seen.dict && watch::unchanged(d, seen.version))
            return py::reinterpret_borrow<py::object>(seen.value);
        seen.value = nullptr;
        const uint64_t stamp = watch::stamp(d);
        PyObject* v = PyObject_GetAttr(m, c.name(name));
        if (!v) throw py::error_already_set();
        // Kept only when it is the namespace's own entry (what the version
        // tag vouches for), not something a module __getattr__ made.
        PyObject* entry = PyDict_GetItemWithError(d, c.name(name));
        if (entry == v) {
            seen.dict = d;
            seen.version = stamp;
            seen.value = v;
        } else {
            absorb();
        }
        return py::reinterpret_steal<py::object>(v);
    }
    return own(PyObject_GetAttr(m, c.name(name)));
}

}  // namespace glue::fast

namespace glue {


bool is_library_function(const Call&, py::handle mod, const char* name, const char* fn) {
    return fast::library_function(mod, name, fn);
}

}  // namespace glue
