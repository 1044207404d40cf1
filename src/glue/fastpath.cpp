// The shared Base64 coder and json.loads stand-in (see fastpath.hpp).
#include "fastpath.hpp"

#include <cstring>
#include <new>

namespace glue::fast {

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// From this many bytes (encoding) or characters (decoding) on, the
// vectorised coder of the pybase64 package does the work; below it, the
// call into Python costs more than the table coder here.
constexpr Py_ssize_t kVectorFrom = 2048;

// The two characters of every 12-bit value: one lookup per half group.
struct PairTable {
    char v[4096][2];
    constexpr PairTable() : v() {
        for (int i = 0; i < 4096; ++i) {
            v[i][0] = kAlphabet[i >> 6];
            v[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr PairTable kPairs;

// The value of a character already moved to its place in a group of four
// (shifted by 18, 12, 6 or 0 bits); bit 24 marks a character outside the
// alphabet ("=" included), so one test covers a whole group.
constexpr uint32_t kBad = 1u << 24;
struct PlacedTable {
    uint32_t v[4][256];
    constexpr PlacedTable() : v() {
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 256; ++i) v[k][i] = kBad;
        for (int i = 0; i < 64; ++i)
            for (int k = 0; k < 4; ++k)
                v[k][static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint32_t>(i) << (18 - 6 * k);
    }
};
constexpr PlacedTable kPlaced;

inline uint32_t group(const unsigned char* s) {
    return kPlaced.v[0][s[0]] | kPlaced.v[1][s[1]] | kPlaced.v[2][s[2]] | kPlaced.v[3][s[3]];
}

// Decodes s[0..n) of exact Base64 into out; false when it is not exact.
// n is a multiple of four.
bool decode_exact_into(const unsigned char* s, Py_ssize_t n, unsigned char* out) {
    if (n == 0) return true;
    const Py_ssize_t last = n - 4;
    for (Py_ssize_t i = 0; i < last; i += 4) {
        uint32_t w = group(s + i);
        if (w & kBad) return false;
        out[0] = static_cast<unsigned char>(w >> 16);
        out[1] = static_cast<unsigned char>(w >> 8);
        out[2] = static_cast<unsigned char>(w);
        out += 3;
    }
    const unsigned char* g = s + last;
    if (g[3] != '=') {
        uint32_t w = group(g);
        if (w & kBad) return false;
        out[0] = static_cast<unsigned char>(w >> 16);
        out[1] = static_cast<unsigned char>(w >> 8);
        out[2] = static_cast<unsigned char>(w);
    } else if (g[2] != '=') {
        uint32_t w = kPlaced.v[0][g[0]] | kPlaced.v[1][g[1]] | kPlaced.v[2][g[2]];
        if (w & kBad) return false;
        out[0] = static_cast<unsigned char>(w >> 16);
        out[1] = static_cast<unsigned char>(w >> 8);
    } else {
        uint32_t w = kPlaced.v[0][g[0]] | kPlaced.v[1][g[1]];
        if (w & kBad) return false;
        out[0] = static_cast<unsigned char>(w >> 16);
    }
    return true;
}

// pybase64.<name> (a new reference), or NULL without an error when the
// package cannot be imported. A failed import is not retried.
PyObject* vector_coder(const char* name) {
    static bool unavailable = false;
    if (unavailable) return nullptr;
    PyObject* mod = PyImport_ImportModule("pybase64");
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
        PyErr_Clear();
        unavailable = true;
        return nullptr;
    }
    PyObject* fn = PyObject_GetAttrString(mod, name);
    Py_DECREF(mod);
    if (!fn) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return fn;
}

// Clears a pending error derived from Exception; rethrows anything else.
void drop_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
}

}  // namespace

Py_ssize_t b64_text_size(Py_ssize_t n) {
    if (n > (PY_SSIZE_T_MAX / 4) * 3 - 3) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    return (n + 2) / 3 * 4;
}

void b64_encode_into(const unsigned char* in, Py_ssize_t n, char* out) {
    // Six bytes at a time from one eight-byte load (read before anything is
    // written, which keeps the in-place expansion safe).
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 6) {
        uint64_t w = 0;
        std::memcpy(&w, in + i, 8);
        w = __builtin_bswap64(w);
        std::memcpy(out, kPairs.v[(w >> 52) & 0xFFF], 2);
        std::memcpy(out + 2, kPairs.v[(w >> 40) & 0xFFF], 2);
        std::memcpy(out + 4, kPairs.v[(w >> 28) & 0xFFF], 2);
        std::memcpy(out + 6, kPairs.v[(w >> 16) & 0xFFF], 2);
        out += 8;
    }
    for (; i + 3 <= n; i += 3) {
        uint32_t w = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        std::memcpy(out, kPairs.v[w >> 12], 2);
        std::memcpy(out + 2, kPairs.v[w & 0xFFF], 2);
        out += 4;
    }
    if (n - i == 1) {
        uint32_t w = uint32_t(in[i]) << 16;
        out[0] = kAlphabet[w >> 18];
        out[1] = kAlphabet[(w >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (n - i == 2) {
        uint32_t w = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out[0] = kAlphabet[w >> 18];
        out[1] = kAlphabet[(w >> 12) & 63];
        out[2] = kAlphabet[(w >> 6) & 63];
        out[3] = '=';
    }
}

py::object b64_encode_str(py::handle obj) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const auto* in = static_cast<const unsigned char*>(view.buf);
    const Py_ssize_t n = view.len;
    const Py_ssize_t len = b64_text_size(n);
    if (n >= kVectorFrom) {
        if (PyObject* fn = vector_coder("b64encode_as_string")) {
            PyObject* r = PyObject_CallOneArg(fn, obj.ptr());
            Py_DECREF(fn);
            if (r && PyUnicode_CheckExact(r) && PyUnicode_IS_ASCII(r) && PyUnicode_GET_LENGTH(r) == len)
                return py::reinterpret_steal<py::object>(r);
            Py_XDECREF(r);
            if (PyErr_Occurred()) drop_exception();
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

py::object b64_decode_exact(py::handle obj, const unsigned char* s, Py_ssize_t n) {
    if (n % 4) return py::object();
    const Py_ssize_t pads = n == 0 ? 0 : (s[n - 1] == '=') + (s[n - 1] == '=' && s[n - 2] == '=');
    const Py_ssize_t len = n / 4 * 3 - pads;
    if (n >= kVectorFrom) {
        // The package's validating decoder refuses exactly what is not
        // exact Base64 here (alphabet, padding only at the end, length).
        if (PyObject* fn = vector_coder("b64decode")) {
            PyObject* args[] = {obj.ptr(), Py_None, Py_True};
            PyObject* r = PyObject_Vectorcall(fn, args, 3, nullptr);
            Py_DECREF(fn);
            if (r && PyBytes_CheckExact(r) && PyBytes_GET_SIZE(r) == len)
                return py::reinterpret_steal<py::object>(r);
            Py_XDECREF(r);
            // A refusal (or anything unexpected) is judged again below.
            if (PyErr_Occurred()) drop_exception();
        }
    }
    PyObject* b = PyBytes_FromStringAndSize(nullptr, len);
    if (!b) throw py::error_already_set();
    auto* dst = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(b));
    bool ok;
    if (n >= 64 * 1024) {
        Py_BEGIN_ALLOW_THREADS ok = decode_exact_into(s, n, dst);
        Py_END_ALLOW_THREADS
    } else {
        ok = decode_exact_into(s, n, dst);
    }
    if (!ok) {
        Py_DECREF(b);
        return py::object();
    }
    return py::reinterpret_steal<py::object>(b);
}

const char* b64_refusal(const unsigned char* s, Py_ssize_t n) {
    auto value = [](unsigned char ch) -> int {
        const char* p = ch ? static_cast<const char*>(std::memchr(kAlphabet, ch, 64)) : nullptr;
        return ch == '=' ? 64 : p ? static_cast<int>(p - kAlphabet) : 255;
    };
    Py_ssize_t pad_at = n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int v = value(s[i]);
        if (v == 255) return "Only base64 data is allowed";
        if (v == 64) {
            pad_at = i;
            break;
        }
    }
    for (Py_ssize_t i = pad_at; i < n; ++i)
        if (s[i] != '=') return value(s[i]) == 255 ? "Only base64 data is allowed" : "Excess data after padding";
    const Py_ssize_t pads = n - pad_at;
    if (pads > 2 || (pads > 0 && (pad_at % 4 == 0 || pad_at % 4 + pads > 4))) return "Excess padding not allowed";
    if (n % 4 != 0) return "Incorrect padding";
    return nullptr;
}

// ---------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------

namespace {

_Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
inline uint64_t version_of(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
_Pragma("GCC diagnostic pop")

// What the last full check of the json module found. Only identities and
// version tags are kept, never references: a dictionary's version tag is
// unique to one state of one dictionary, so while the dictionaries read
// from the live module still show the tags seen here, the objects found in
// them are the same ones and alive.
struct JsonSeen {
    PyObject* modules = nullptr;  // sys.modules
    uint64_t modules_version = 0;
    PyObject* namespace_ = nullptr;  // the json module's __dict__
    uint64_t namespace_version = 0;
    PyObject* loads = nullptr;    // json.loads
    PyObject* decoder = nullptr;  // json._default_decoder
    PyTypeObject* decoder_type = nullptr;
    unsigned int decoder_type_version = 0;
    PyObject* decoder_dict = nullptr;  // its instance __dict__
    uint64_t decoder_dict_version = 0;
    PyObject* scan = nullptr;  // json._default_decoder.scan_once
};
JsonSeen seen;

PyObject* instance_dict(PyObject* obj) {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

// The scanner, when `json` is still what the last full check found.
PyObject* seen_scanner(py::handle json) {
    if (!seen.scan || !PyModule_CheckExact(json.ptr())) return nullptr;
    PyObject* ns = PyModule_GetDict(json.ptr());
    if (ns != seen.namespace_ || version_of(ns) != seen.namespace_version) return nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    if (modules != seen.modules || version_of(modules) != seen.modules_version) return nullptr;
    // The function object itself may have been given another __module__.
    PyObject* where = PyFunction_GET_MODULE(seen.loads);
    if (!where || !PyUnicode_CheckExact(where) || !PyUnicode_IS_ASCII(where) || PyUnicode_GET_LENGTH(where) != 4 ||
        std::memcmp(PyUnicode_1BYTE_DATA(where), "json", 4) != 0)
        return nullptr;
    PyTypeObject* t = Py_TYPE(seen.decoder);
    if (t != seen.decoder_type || t->tp_version_tag != seen.decoder_type_version) return nullptr;
    PyObject* d = instance_dict(seen.decoder);
    if (d != seen.decoder_dict || version_of(d) != seen.decoder_dict_version) return nullptr;
    return seen.scan;
}

// The full check: `json` is the interpreter's json module with its own
// loads, and `_default_decoder.scan_once` is read as attribute lookup
// would. Records what it found; the scanner (borrowed) or NULL.
PyObject* check_scanner(const Call& c, py::handle json) {
    seen.scan = nullptr;
    if (!PyModule_CheckExact(json.ptr()) || !is_library_function(c, json, "json", "loads")) return nullptr;
    PyObject* ns = PyModule_GetDict(json.ptr());
    PyObject* loads = PyDict_GetItemWithError(ns, c.name("loads"));
    PyObject* dec = loads && PyFunction_Check(loads) ? PyDict_GetItemWithError(ns, c.name("_default_decoder")) : nullptr;
    if (!dec) {
        PyErr_Clear();
        return nullptr;
    }
    PyTypeObject* t = Py_TYPE(dec);
    // A class attribute of that name (a descriptor) would come first.
    if (_PyType_Lookup(t, c.name("scan_once")) || PyErr_Occurred() ||
        !PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* d = instance_dict(dec);
    PyObject* scan = d ? PyDict_GetItemWithError(d, c.name("scan_once")) : nullptr;
    if (!scan) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* modules = PyImport_GetModuleDict();
    seen.modules = modules;
    seen.modules_version = version_of(modules);
    seen.namespace_ = ns;
    seen.namespace_version = version_of(ns);
    seen.loads = loads;
    seen.decoder = dec;
    seen.decoder_type = t;
    seen.decoder_type_version = t->tp_version_tag;
    seen.decoder_dict = d;
    seen.decoder_dict_version = version_of(d);
    seen.scan = scan;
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

}  // namespace

Json json_loads_str(const Call& c, py::handle json, PyObject* text, py::object& out) {
    PyObject* scan = seen_scanner(json);
    if (!scan) scan = check_scanner(c, json);
    if (!scan) return Json::Library;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    if (n > 0 && PyUnicode_READ(kind, data, 0) == 0xFEFF) return Json::Refused;
    PyObject* args = PyTuple_New(2);
    if (!args) throw py::error_already_set();
    PyObject* start = PyLong_FromSsize_t(skip_blanks(kind, data, 0, n));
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
        drop_exception();
        return Json::Refused;
    }
    py::object result = py::reinterpret_steal<py::object>(r);
    if (!PyTuple_CheckExact(r) || PyTuple_GET_SIZE(r) != 2) return Json::Library;
    Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(r, 1));
    if (end == -1 && PyErr_Occurred()) {
        drop_exception();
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
        drop_exception();
        return Json::Library;
    }
    py::object keep = py::reinterpret_steal<py::object>(text);
    return json_loads_str(c, json, text, out);
}

bool json_plain_text(PyObject* s) {
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return false;
    const auto* p = PyUnicode_1BYTE_DATA(s);
    unsigned bad = 0;
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        bad |= (p[i] < 0x20) | (p[i] > 0x7e) | (p[i] == '"') | (p[i] == '\\');
    return !bad;
}

bool json_copy_plain(const unsigned char* s, Py_ssize_t n, char* out) {
    unsigned char bad = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char ch = s[i];
        out[i] = static_cast<char>(ch);
        bad |= (ch < 0x20) | (ch > 0x7e) | (ch == '"') | (ch == '\\');
    }
    return !bad;
}

// ---------------------------------------------------------------------------
// Lookups kept between calls
// ---------------------------------------------------------------------------

py::object module_attr(const Call& c, py::handle module, const char* name, AttrSeen& seen) {
    PyObject* m = module.ptr();
    if (PyModule_CheckExact(m)) {
        PyObject* d = PyModule_GetDict(m);
        if (seen.value && d == seen.dict && version_of(d) == seen.version)
            return py::reinterpret_borrow<py::object>(seen.value);
        seen.value = nullptr;
        PyObject* v = PyObject_GetAttr(m, c.name(name));
        if (!v) throw py::error_already_set();
        // Kept only when it is the namespace's own entry (what the version
        // tag vouches for), not something a module __getattr__ made.
        PyObject* entry = PyDict_GetItemWithError(d, c.name(name));
        if (entry == v) {
            seen.dict = d;
            seen.version = version_of(d);
            seen.value = v;
        } else if (PyErr_Occurred()) {
            PyErr_Clear();
        }
        return py::reinterpret_steal<py::object>(v);
    }
    return own(PyObject_GetAttr(m, c.name(name)));
}

PyObject* kwnames(const Call& c, const char* name, KwSeen& seen) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) {
        PyErr_SetString(PyExc_RuntimeError, "no interpreter state dict");
        return nullptr;
    }
    if (seen.tuple && state == seen.state && version_of(state) == seen.state_version &&
        version_of(seen.table) == seen.table_version)
        return seen.tuple;
    seen.tuple = nullptr;
    // {name: (name,)} under one private key of the interpreter's dict.
    PyObject* home = c.name("halvora.glue.kwnames");
    PyObject* table = PyDict_GetItemWithError(state, home);
    if (!table) {
        if (PyErr_Occurred()) return nullptr;
        PyObject* fresh = PyDict_New();
        if (!fresh) return nullptr;
        int r = PyDict_SetItem(state, home, fresh);
        Py_DECREF(fresh);
        if (r < 0) return nullptr;
        table = fresh;
    }
    if (!PyDict_CheckExact(table)) {
        PyErr_SetString(PyExc_RuntimeError, "interpreter state entry halvora.glue.kwnames replaced");
        return nullptr;
    }
    PyObject* key = c.name(name);
    PyObject* t = PyDict_GetItemWithError(table, key);
    if (!t) {
        if (PyErr_Occurred()) return nullptr;
        t = PyTuple_Pack(1, key);
        if (!t) return nullptr;
        int r = PyDict_SetItem(table, key, t);
        Py_DECREF(t);  // the table keeps it
        if (r < 0) return nullptr;
    }
    if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 1 || PyTuple_GET_ITEM(t, 0) != key) {
        PyErr_SetString(PyExc_RuntimeError, "interpreter state entry halvora.glue.kwnames replaced");
        return nullptr;
    }
    seen.state = state;
    seen.state_version = version_of(state);
    seen.table = table;
    seen.table_version = version_of(table);
    seen.tuple = t;
    return t;
}

}  // namespace glue::fast
