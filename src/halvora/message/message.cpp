// halvora.message.message: the message class of the Redis queue.
//
// A message is an ordinary object whose public instance attributes are its
// fields: `text`, `priority`, `msg_id` and whatever extra keywords it was
// built with, in that order. Its JSON text is json.dumps() of those fields
// (the json module read at call time), so any program can read it back, and
// model_validate_json() reads it with json.loads() and the class's own
// constructor. While the json functions are the library's own default paths
// (checked by identity, see State), plain messages are written and read
// here, and a message of this class is built without the generic call.
#include "fastpath.hpp"
#include "glue.hpp"
#include "jsonwrite.hpp"
#include "ops.hpp"
#include "watch.hpp"

#include <charconv>
#include <initializer_list>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace py = pybind11;

namespace {

constexpr int kMaxDepth = 64;
// How deep the plain JSON reader goes before leaving a text to the json
// module.
constexpr int kPlainDepth = 32;

// Public field names: no leading underscore, and nothing that would hide
// the class's own model_* methods. Reads the code points only: no object is
// made.
bool is_field_name(PyObject* key) {
    if (!PyUnicode_Check(key) || PyUnicode_GET_LENGTH(key) == 0) return false;
    if (PyUnicode_READ_CHAR(key, 0) == '_') return false;
    static constexpr char kReserved[] = "model_";
    constexpr Py_ssize_t n = sizeof kReserved - 1;
    if (PyUnicode_GET_LENGTH(key) < n) return true;
    const int kind = PyUnicode_KIND(key);
    const void* data = PyUnicode_DATA(key);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, data, i) != static_cast<Py_UCS4>(kReserved[i])) return true;
    return false;
}

[[noreturn]] void field_error(PyObject* type, py::handle field, const char* what) {
    PyErr_Format(type, "message field %R %s", field.ptr(), what);
    glue::throw_pending();
}

// Accepts exactly what survives a JSON round trip unchanged in kind: None,
// bool, int, finite float, str, list, tuple (read back as a list) and dict
// with str keys, nested up to kMaxDepth levels.
void check_json_value(py::handle field, py::handle v, int depth) {
    if (depth > kMaxDepth) field_error(PyExc_ValueError, field, "is nested too deeply");
    PyObject* o = v.ptr();  // held by the caller
    if (o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyUnicode_Check(o)) return;
    if (PyFloat_Check(o)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(o))) field_error(PyExc_ValueError, field, "holds a float that is not finite");
        return;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        // An exact list is walked itself, and a nested value's __iter__ (a
        // list subclass's) may change it: its length is read at each step
        // and each item held while it is checked, as a for loop does.
        py::object seq = glue::own(PySequence_Fast(o, ""));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            py::object item = glue::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
            check_json_value(field, item, depth + 1);
        }
        return;
    }
    if (PyDict_Check(o)) {
        // A copy of the entries (pairs in a list of this call's own).
        py::object items = glue::own(PyDict_Items(o));
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle kv = PyList_GET_ITEM(items.ptr(), i);
            if (!PyUnicode_Check(PyTuple_GET_ITEM(kv.ptr(), 0)))
                field_error(PyExc_TypeError, field, "holds a mapping whose keys are not all str");
            check_json_value(field, PyTuple_GET_ITEM(kv.ptr(), 1), depth + 1);
        }
        return;
    }
    PyErr_Format(PyExc_TypeError, "message field %R holds a value of type %.200s, which JSON cannot carry",
                 field.ptr(), Py_TYPE(o)->tp_name);
    glue::throw_pending();
}

// The hex text of a random (version 4) UUID, as uuid.uuid4().hex gives it,
// from os.urandom.
py::object new_msg_id(glue::Call& c) {
    py::object urandom = glue::attr(c, c.g("os"), "urandom");
    py::object raw = glue::call0(urandom, py::int_(16));
    if (!PyBytes_Check(raw.ptr()) || PyBytes_GET_SIZE(raw.ptr()) != 16)
        glue::raise(PyExc_RuntimeError, "os.urandom(16) did not return 16 bytes");
    unsigned char b[16];
    std::memcpy(b, PyBytes_AS_STRING(raw.ptr()), 16);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char kHex[] = "0123456789abcdef";
    char out[32];
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHex[b[i] >> 4];
        out[2 * i + 1] = kHex[b[i] & 0x0F];
    }
    return glue::own(PyUnicode_FromStringAndSize(out, 32));
}

// A dictionary that a fast path relies on, as it was when recorded: the
// dict itself (held), a copy of its entries (which keeps them alive), and
// its stamp when last found equal to the copy.
struct Watched {
    py::object dict, copy;
    uint64_t stamp = 0;
    void record(py::handle d);
    bool unchanged(PyObject* d);
};

// What the module keeps between calls (in a capsule in its namespace, so
// nothing lives in a C++ static): its own class and __init__, and the json
// objects that json.loads(text) uses by default, as they were when the
// module was loaded, with the dictionaries that path reads. While all of
// them are unchanged, a plain message is read here.
struct State {
    py::object cls, init;           // MessageModel and its own __init__
    py::object json;
    py::object builtins;  // the builtins of the json modules' functions
    py::object builtin_values[5];  // kBuiltinNames there, as recorded
    uint64_t builtins_stamp = 0;   // its stamp when they were last found there
    // json.loads(text) of a str, by default: loads, _default_decoder (a
    // JSONDecoder whose C scanner has the default settings), json.decoder.
    bool loads_own = false;
    py::object loads, loads_code;
    Watched loads_kwdefaults;
    py::object decoder;
    Watched decoder_dict;
    py::object decoder_type;
    Watched decoder_type_dict;
    py::object decode_code, decode_defaults, raw_decode_code;
    py::object decmod;
    Watched decmod_dict;
};

constexpr const char* kStateName = "halvora.message.message._state";

// The builtins that the default paths call: JSONEncoder.encode calls the
// first four, json.loads isinstance and JSONDecoder.decode len.
constexpr const char* kBuiltinNames[] = {"isinstance", "str", "list", "tuple", "len"};

State& state(const glue::Call& c) {
    py::object cap = c.g("_state");
    auto* st = static_cast<State*>(PyCapsule_GetPointer(cap.ptr(), kStateName));
    if (!st) glue::throw_pending();
    return *st;
}

// For the identity checks below, which give up on any surprise (the
// library then runs): the entry of dict `d` for the literal `key`, held,
// empty when absent; and whether that entry is `expected` (an object the
// caller holds). A lookup that raises (a key's __eq__) gives empty and
// false, its error (an Exception) dropped.
py::object entry_ignoring_errors(const glue::Call& c, py::handle d, const char* key) {
    py::object v;
    glue::ignoring([&] { v = glue::dict_get(c, d, key); });
    return v;
}
bool entry_is(const glue::Call& c, py::handle d, const char* key, py::handle expected) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), c.name(key));  // compared only, never kept
    if (!v) glue::absorb();
    return v == expected.ptr();
}

// Whether dict `d` holds exactly the entries of `copy`, in the same order,
// each key and value the same object. Runs no Python code.
bool same_entries(PyObject* d, PyObject* copy) {
    if (!d || !PyDict_Check(d) || PyDict_GET_SIZE(d) != PyDict_GET_SIZE(copy)) return false;
    Py_ssize_t i = 0, j = 0;
    PyObject *k1, *v1, *k2, *v2;
    while (PyDict_Next(d, &i, &k1, &v1)) {
        if (!PyDict_Next(copy, &j, &k2, &v2) || k1 != k2 || v1 != v2) return false;
    }
    return true;
}


void Watched::record(py::handle d) {
    dict = glue::borrow(d.ptr());
    stamp = glue::watch::stamp(d.ptr());
    copy = glue::own(PyDict_Copy(d.ptr()));
}

// The same dictionary with the same entries: vouched for by its stamp, or
// else compared entry by entry, and a dict found equal again is trusted
// under its stamp now.
bool Watched::unchanged(PyObject* d) {
    if (!d || d != dict.ptr()) return false;
    if (glue::watch::unchanged(d, stamp)) return true;
    const uint64_t now = glue::watch::stamp(d);
    if (!same_entries(d, copy.ptr())) return false;
    stamp = now;
    return true;
}

// Whether `b` is the builtins dict recorded and still holds the recorded
// values under kBuiltinNames: looked up unless it is unchanged since they
// were last found there.
bool same_builtins(const glue::Call& c, State& st, PyObject* b) {
    if (b != st.builtins.ptr()) return false;
    if (glue::watch::unchanged(b, st.builtins_stamp)) return true;
    // Taken before the lookups, which may run a key's __eq__.
    const uint64_t now = glue::watch::stamp(b);
    for (unsigned i = 0; i < 5; ++i)
        if (!entry_is(c, b, kBuiltinNames[i], st.builtin_values[i])) return false;
    st.builtins_stamp = now;
    return true;
}

PyObject* instance_dict(PyObject* o) {
    PyObject** slot = _PyObject_GetDictPtr(o);
    return slot ? *slot : nullptr;
}

// Whether json.loads(text), for an exact str and called as Python code
// calls it with one argument, runs the library's default path unchanged:
// the same json module, `loads` (its code and keyword defaults, the
// builtins it and decode call), `_default_decoder` (its class and that class's
// dictionary, decode and raw_decode with their code and defaults, its own
// dictionary with the C scanner made with the default settings), and the
// same json.decoder namespace. By identity, no Python code runs.
bool loads_is_library_default(const glue::Call& c, State& st, py::handle json) {
    if (!st.loads_own || json.ptr() != st.json.ptr()) return false;
    py::handle ns = PyModule_GetDict(json.ptr());
    if (!entry_is(c, ns, "loads", st.loads)) return false;
    PyObject* loads = st.loads.ptr();
    if (PyFunction_GET_CODE(loads) != st.loads_code.ptr() ||
        !st.loads_kwdefaults.unchanged(PyFunction_GET_KW_DEFAULTS(loads)))
        return false;
    if (!same_builtins(c, st, reinterpret_cast<PyFunctionObject*>(loads)->func_builtins)) return false;
    if (!entry_is(c, ns, "_default_decoder", st.decoder)) return false;
    PyObject* dec = st.decoder.ptr();
    PyTypeObject* t = Py_TYPE(dec);
    if (reinterpret_cast<PyObject*>(t) != st.decoder_type.ptr() || !st.decoder_type_dict.unchanged(t->tp_dict) ||
        !st.decoder_dict.unchanged(instance_dict(dec)))
        return false;
    py::object decode = entry_ignoring_errors(c, t->tp_dict, "decode");
    py::object raw = entry_ignoring_errors(c, t->tp_dict, "raw_decode");
    if (!decode || !raw) return false;
    if (PyFunction_GET_CODE(decode.ptr()) != st.decode_code.ptr() ||
        PyFunction_GET_DEFAULTS(decode.ptr()) != st.decode_defaults.ptr() ||
        PyFunction_GET_CODE(raw.ptr()) != st.raw_decode_code.ptr() ||
        reinterpret_cast<PyFunctionObject*>(decode.ptr())->func_builtins != st.builtins.ptr())
        return false;
    return st.decmod_dict.unchanged(PyModule_GetDict(st.decmod.ptr()));
}

// json.loads(text) of the library's default path for a JSON object of
// plain values, read here: strings without escapes or control characters,
// integers of up to 18 digits, true, false, null, arrays and objects nested
// up to kPlainDepth, blanks (space, tab, line feed, carriage return)
// between them. These the library's C scanner reads into exactly these
// values (str, int, bool, None, list, dict with the last of equal keys);
// anything else (floats, escapes, NaN, errors of any kind) makes it give
// up, and the library reads the text. Runs no Python code.
class PlainParse {
public:
    // `names`: interned ASCII strs that a key of the outer object equal to
    // one of them is given as (the same text, without a new str).
    PlainParse(PyObject* text, std::initializer_list<PyObject*> names)
        : text_(text), kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), n_(PyUnicode_GET_LENGTH(text)),
          names_(names) {}
    // The object, or an empty object when the text is not of that kind
    // (an error is then pending only for a failure such as MemoryError).
    py::object parse() {
        blanks();
        if (peek() != '{') return {};
        py::object v = object(0);
        if (!v) return {};
        blanks();
        if (i_ != n_) return {};
        return v;
    }

private:
    Py_UCS4 peek() const { return i_ < n_ ? PyUnicode_READ(kind_, data_, i_) : 0; }
    void blanks() {
        while (i_ < n_) {
            Py_UCS4 ch = PyUnicode_READ(kind_, data_, i_);
            if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') break;
            ++i_;
        }
    }
    bool word(const char* w) {
        Py_ssize_t j = i_;
        for (; *w; ++w, ++j)
            if (j >= n_ || PyUnicode_READ(kind_, data_, j) != static_cast<Py_UCS4>(*w)) return false;
        i_ = j;
        return true;
    }
    py::object value(int depth) {
        switch (peek()) {
            case '"': return string();
            case '{': return depth < kPlainDepth ? object(depth + 1) : py::object();
            case '[': return depth < kPlainDepth ? array(depth + 1) : py::object();
            case 't': return word("true") ? glue::borrow(Py_True) : py::object();
            case 'f': return word("false") ? glue::borrow(Py_False) : py::object();
            case 'n': return word("null") ? glue::borrow(Py_None) : py::object();
            default: return integer();
        }
    }
    // The key of the outer object that starts at i_ (its quote), when it is
    // one of names_: that str, i_ past the closing quote.
    py::object known_key() {
        for (PyObject* name : names_) {
            const Py_ssize_t len = PyUnicode_GET_LENGTH(name);
            if (i_ + len + 2 > n_ || PyUnicode_READ(kind_, data_, i_ + len + 1) != '"') continue;
            const auto* p = PyUnicode_1BYTE_DATA(name);
            Py_ssize_t j = 0;
            while (j < len && PyUnicode_READ(kind_, data_, i_ + 1 + j) == p[j]) ++j;
            if (j == len) {
                i_ += len + 2;
                return glue::borrow(name);
            }
        }
        return {};
    }
    py::object string() {
        const Py_ssize_t start = ++i_;
        while (i_ < n_) {
            Py_UCS4 ch = PyUnicode_READ(kind_, data_, i_);
            if (ch == '"') break;
            if (ch == '\\' || ch < 0x20) return {};
            ++i_;
        }
        if (i_ >= n_) return {};
        return glue::maybe(PyUnicode_Substring(text_, start, i_++));
    }
    // -?(0|[1-9][0-9]*), not followed by a fraction or an exponent.
    py::object integer() {
        Py_ssize_t j = i_;
        bool neg = false;
        if (j < n_ && PyUnicode_READ(kind_, data_, j) == '-') {
            neg = true;
            ++j;
        }
        const Py_ssize_t first = j;
        unsigned long long v = 0;  // exact up to the 18 digits kept
        while (j < n_) {
            Py_UCS4 ch = PyUnicode_READ(kind_, data_, j);
            if (ch < '0' || ch > '9') break;
            v = v * 10 + (ch - '0');
            ++j;
        }
        const Py_ssize_t digits = j - first;
        if (digits == 0 || digits > 18 || (digits > 1 && PyUnicode_READ(kind_, data_, first) == '0')) return {};
        if (j < n_) {
            Py_UCS4 ch = PyUnicode_READ(kind_, data_, j);
            if (ch == '.' || ch == 'e' || ch == 'E') return {};
        }
        i_ = j;
        const auto value = static_cast<long long>(v);
        return glue::maybe(PyLong_FromLongLong(neg ? -value : value));
    }
    py::object array(int depth) {
        ++i_;
        py::object list = glue::maybe(PyList_New(0));
        if (!list) return {};
        blanks();
        if (peek() == ']') {
            ++i_;
            return list;
        }
        for (;;) {
            blanks();
            py::object v = value(depth);
            if (!v || PyList_Append(list.ptr(), v.ptr()) < 0) return {};
            blanks();
            Py_UCS4 ch = peek();
            ++i_;
            if (ch == ']') return list;
            if (ch != ',') return {};
        }
    }
    py::object object(int depth) {
        ++i_;
        py::object d = glue::maybe(PyDict_New());
        if (!d) return {};
        blanks();
        if (peek() == '}') {
            ++i_;
            return d;
        }
        for (;;) {
            blanks();
            if (peek() != '"') return {};
            py::object k = depth == 0 ? known_key() : py::object();
            if (!k) k = string();
            if (!k) return {};
            blanks();
            if (peek() != ':') return {};
            ++i_;
            blanks();
            py::object v = value(depth);
            if (!v || PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) return {};
            blanks();
            Py_UCS4 ch = peek();
            ++i_;
            if (ch == '}') return d;
            if (ch != ',') return {};
        }
    }

    PyObject* text_;
    int kind_;
    const void* data_;
    Py_ssize_t n_, i_ = 0;
    std::initializer_list<PyObject*> names_;
};

// __init__'s work on a new message: the checks, then the attributes text,
// priority, msg_id and each of `fields` (a dict) in its order.
void init_message(glue::Call& c, py::handle self, py::handle text, py::handle priority, py::handle msg_id,
                  py::handle fields) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "message text must be str, not %.200s", Py_TYPE(text.ptr())->tp_name);
        glue::throw_pending();
    }
    if (!priority.is_none()) {
        if (PyFloat_Check(priority.ptr())) {
            if (!std::isfinite(PyFloat_AS_DOUBLE(priority.ptr())))
                glue::raise(PyExc_ValueError, "message priority must be a finite number");
        } else if (!PyLong_Check(priority.ptr())) {
            PyErr_Format(PyExc_TypeError, "message priority must be int, float or None, not %.200s",
                         Py_TYPE(priority.ptr())->tp_name);
            glue::throw_pending();
        }
    }
    py::object id;
    if (msg_id.is_none()) {
        id = new_msg_id(c);
    } else {
        if (!PyUnicode_Check(msg_id.ptr())) {
            PyErr_Format(PyExc_TypeError, "message msg_id must be str, not %.200s",
                         Py_TYPE(msg_id.ptr())->tp_name);
            glue::throw_pending();
        }
        if (PyUnicode_GET_LENGTH(msg_id.ptr()) == 0) glue::raise(PyExc_ValueError, "message msg_id must not be empty");
        id = glue::borrow(msg_id.ptr());
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(fields.ptr(), &pos, &key, &value)) {
        if (!is_field_name(key))
            field_error(PyExc_ValueError, key,
                        "is not allowed (names starting with '_' or 'model_' are reserved)");
        check_json_value(key, value, 0);
    }
    glue::set_attr(c, self, "text", text);
    glue::set_attr(c, self, "priority", priority);
    glue::set_attr(c, self, "msg_id", id);
    pos = 0;
    while (PyDict_Next(fields.ptr(), &pos, &key, &value)) {
        // Held: a setter or a key's __hash__ may change the dict.
        py::object k = glue::borrow(key), v = glue::borrow(value);
        glue::set_attr(self, k.ptr(), v);
    }
}

// __init__(self, /, *, text, priority=0, msg_id=None, **fields)
py::object model_init(glue::Call& c) {
    enum { SELF, TEXT, PRIORITY, MSG_ID, FIELDS };
    init_message(c, c[SELF], c[TEXT], c[PRIORITY], c[MSG_ID], c[FIELDS]);
    return py::none();
}

// The public fields of a message, in attribute order, as a new dict.
py::dict public_fields(py::handle self) {
    py::dict out;
    py::object d = glue::maybe(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d) {
        glue::absorb(PyExc_AttributeError);
        return out;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
        if (!is_field_name(key)) continue;
        // Held: a str subclass's __hash__ may change the instance dict.
        py::object k = glue::borrow(key), v = glue::borrow(value);
        if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) glue::throw_pending();
    }
    return out;
}

// model_dump(self)
py::object model_dump(glue::Call& c) {
    enum { SELF };
    return public_fields(c[SELF]);
}

// model_dump_json(self): json.dumps(self's fields), the json module read
// at call time. For a message of this class whose fields hold plain values,
// and while json.dumps is the library's own default path, the glue's JSON
// writer writes the public names of the instance dictionary in order (what
// model_dump gives); otherwise json.dumps is called as Python code calls it.
py::object model_dump_json(glue::Call& c) {
    enum { SELF };
    namespace json = glue::json;
    PyObject* self = c[SELF].ptr();
    py::object mod = c.g("json");
    if (reinterpret_cast<PyObject*>(Py_TYPE(self)) == state(c).cls.ptr() &&
        json::library_dumps(c, mod, json::Seps::Default)) {
        PyObject* d = instance_dict(self);
        json::Writer w(json::Seps::Default);
        bool plain = d && w.begin();
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (plain && PyDict_Next(d, &pos, &key, &value))
            if (is_field_name(key)) plain = w.member(key, value);
        if (plain && w.end()) return w.str();
    }
    return json::call_dumps(c, mod, public_fields(self), json::Seps::Default);
}

// cls(**parsed) for this module's own class, unchanged (its own __init__,
// object's __new__, the metaclass type), without the generic call: the
// keys, interned, picked out by identity, and __init__'s work done on a new
// instance. False (nothing done) when the class is another or changed.
bool build_own(glue::Call& c, State& st, py::handle cls, py::handle parsed, py::object& out) {
    if (cls.ptr() != st.cls.ptr() || Py_TYPE(cls.ptr()) != &PyType_Type) return false;
    auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (t->tp_new != PyBaseObject_Type.tp_new || glue::type_entry(c, t, "__init__").ptr() != st.init.ptr())
        return false;
    py::handle text_key = glue::lit(c, "text"), priority_key = glue::lit(c, "priority"),
               id_key = glue::lit(c, "msg_id");
    py::object text, priority = py::int_(0), msg_id = py::none();
    py::dict fields;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // The parsed dict is this call's own: no Python code can reach it.
    while (PyDict_Next(parsed.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        PyObject* k = Py_NewRef(key);
        PyUnicode_InternInPlace(&k);
        py::object name = glue::own(k);
        if (k == text_key.ptr()) {
            text = glue::borrow(value);
        } else if (k == priority_key.ptr()) {
            priority = glue::borrow(value);
        } else if (k == id_key.ptr()) {
            msg_id = glue::borrow(value);
        } else if (PyDict_SetItem(fields.ptr(), k, value) < 0) {
            glue::throw_pending();
        }
    }
    if (!text) return false;
    py::tuple no_args(0);
    py::object self = glue::own(PyBaseObject_Type.tp_new(t, no_args.ptr(), nullptr));
    init_message(c, self, text, priority, msg_id, fields);
    out = std::move(self);
    return true;
}

// model_validate_json(cls, json_data): parses the JSON text of a message
// and builds it with the class's own constructor.
py::object model_validate_json(glue::Call& c) {
    enum { CLS, JSON_DATA };
    py::handle cls = c[CLS], data = c[JSON_DATA];
    if (!PyUnicode_Check(data.ptr()) && !PyBytes_Check(data.ptr()) && !PyByteArray_Check(data.ptr())) {
        PyErr_Format(PyExc_TypeError, "message JSON must be str, bytes or bytearray, not %.200s",
                     Py_TYPE(data.ptr())->tp_name);
        glue::throw_pending();
    }
    py::object json = c.g("json");
    State& st = state(c);
    py::object obj;
    bool own_parse = false;
    // While json.loads is the library's own default path: a plain message
    // read here, anything else by the library's C scanner.
    if (PyUnicode_CheckExact(data.ptr()) && loads_is_library_default(c, st, json)) {
        obj = PlainParse(data.ptr(), {glue::lit(c, "text").ptr(), glue::lit(c, "priority").ptr(),
                                      glue::lit(c, "msg_id").ptr()})
                  .parse();
        if (!obj && PyErr_Occurred()) glue::throw_pending();
        own_parse = obj || glue::fast::json_loads_str(c, json, data.ptr(), obj) == glue::fast::Json::Value;
    }
    // Otherwise (and for text the scanner refuses, so that the error is
    // the library's) json.loads as Python code calls it.
    if (!own_parse) obj = glue::call0(glue::attr(c, json, "loads"), data);
    if (!PyDict_Check(obj.ptr())) {
        PyErr_Format(PyExc_ValueError, "message JSON must be an object, not %.200s", Py_TYPE(obj.ptr())->tp_name);
        glue::throw_pending();
    }
    if (!glue::dict_get(c, obj, "text")) glue::raise(PyExc_ValueError, "message JSON lacks the field 'text'");
    py::object built;
    if (own_parse && PyDict_CheckExact(obj.ptr()) && build_own(c, st, cls, obj, built)) return built;
    return glue::call_star(cls, py::handle(), obj);  // cls(**obj)
}

// __eq__(self, other)
py::object model_eq(glue::Call& c) {
    enum { SELF, OTHER };
    py::handle self = c[SELF], other = c[OTHER];
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return glue::borrow(Py_NotImplemented);
    return py::bool_(glue::equals(public_fields(self), public_fields(other)));
}

// "Name(key=repr(value), ...)" of the public fields, made of Python
// strings as Python code would make it: any text a __repr__ gives (lone
// surrogates included), and its errors, are the value's own.
py::object model_repr(glue::Call& c) {
    enum { SELF };
    py::handle self = c[SELF];
    py::dict fields = public_fields(self);
    const char* name = Py_TYPE(self.ptr())->tp_name;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    py::list parts;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // `fields` is this call's own dict: no __repr__ can reach it.
    while (PyDict_Next(fields.ptr(), &pos, &key, &value)) {
        py::object part = glue::own(PyUnicode_FromFormat("%S=%R", key, value));
        if (PyList_Append(parts.ptr(), part.ptr()) < 0) glue::throw_pending();
    }
    py::str sep(", ");
    py::object inner = glue::own(PyUnicode_Join(sep.ptr(), parts.ptr()));
    return glue::own(PyUnicode_FromFormat("%s(%U)", name, inner.ptr()));
}

void destroy_state(PyObject* cap) {
    delete static_cast<State*>(PyCapsule_GetPointer(cap, kStateName));
}

// What the module body records, as entry_ignoring_errors() above: the
// entry `name` of dict `d`, held; empty when absent, and when the lookup
// raised (an Exception, dropped: that fast path is then not recorded).
py::object entry_ignoring_errors(py::handle d, const char* name) {
    py::object v;
    glue::ignoring([&] { v = glue::dict_get(d, py::str(name).ptr()); });
    return v;
}

bool defined_in(py::handle f, py::handle ns) {
    return f && PyFunction_Check(f.ptr()) && PyFunction_GET_GLOBALS(f.ptr()) == ns.ptr();
}

// What json.loads(text) uses by default, recorded when it is the
// library's own.
void record_loads(State& st, py::handle json, py::handle builtins) {
    py::object decmod = glue::import("json.decoder");
    py::object accel = glue::import("_json");
    py::dict ns = json.attr("__dict__");
    py::dict dns = decmod.attr("__dict__");
    py::object loads = entry_ignoring_errors(ns, "loads");
    py::object dec = entry_ignoring_errors(ns, "_default_decoder");
    py::object dec_type = entry_ignoring_errors(dns, "JSONDecoder");
    if (!defined_in(loads, ns) || !dec || !dec_type || !PyType_Check(dec_type.ptr()) ||
        reinterpret_cast<PyObject*>(Py_TYPE(dec.ptr())) != dec_type.ptr() ||
        reinterpret_cast<PyFunctionObject*>(loads.ptr())->func_builtins != st.builtins.ptr())
        return;
    py::dict tdict = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(dec_type.ptr())->tp_dict);
    py::object decode = entry_ignoring_errors(tdict, "decode"), raw = entry_ignoring_errors(tdict, "raw_decode");
    if (!defined_in(decode, dns) || !defined_in(raw, dns) || !PyFunction_GET_DEFAULTS(decode.ptr())) return;
    PyObject* kwd = PyFunction_GET_KW_DEFAULTS(loads.ptr());
    PyObject* ddict = instance_dict(dec.ptr());
    if (!kwd || !ddict) return;
    py::dict want_kwd;
    for (const char* k : {"cls", "object_hook", "parse_float", "parse_int", "parse_constant", "object_pairs_hook"})
        want_kwd[k] = py::none();
    if (!glue::equals(py::handle(kwd), want_kwd)) return;
    // The scanner: the accelerator's, made with the default settings.
    py::object scan = entry_ignoring_errors(py::handle(ddict), "scan_once");
    py::object scanner_type = entry_ignoring_errors(accel.attr("__dict__"), "make_scanner");
    if (!scan || !scanner_type || reinterpret_cast<PyObject*>(Py_TYPE(scan.ptr())) != scanner_type.ptr()) return;
    py::object fl = builtins.attr("float"), in = builtins.attr("int");
    if (scan.attr("strict").ptr() != Py_True || !scan.attr("object_hook").is_none() ||
        !scan.attr("object_pairs_hook").is_none() || scan.attr("parse_float").ptr() != fl.ptr() ||
        scan.attr("parse_int").ptr() != in.ptr())
        return;
    st.loads = loads;
    st.loads_code = glue::borrow(PyFunction_GET_CODE(loads.ptr()));
    st.loads_kwdefaults.record(kwd);
    st.decoder = dec;
    st.decoder_dict.record(ddict);
    st.decoder_type = dec_type;
    st.decoder_type_dict.record(tdict);
    st.decode_code = glue::borrow(PyFunction_GET_CODE(decode.ptr()));
    st.decode_defaults = glue::borrow(PyFunction_GET_DEFAULTS(decode.ptr()));
    st.raw_decode_code = glue::borrow(PyFunction_GET_CODE(raw.ptr()));
    st.decmod = decmod;
    st.decmod_dict.record(dns);
    st.loads_own = true;
}

// The json module and the builtins its functions read, then what
// json.loads(text) uses by default.
void record_json(State& st, py::module_ m) {
    py::object json = m.attr("json");
    py::object builtins = glue::import("builtins");
    st.json = json;
    st.builtins = builtins.attr("__dict__");
    for (unsigned i = 0; i < 5; ++i) st.builtin_values[i] = builtins.attr(kBuiltinNames[i]);
    record_loads(st, json, builtins);
}

void record_state(py::module_ m) {
    auto st = std::make_unique<State>();
    st->cls = m.attr("MessageModel");
    st->init = entry_ignoring_errors(reinterpret_cast<PyTypeObject*>(st->cls.ptr())->tp_dict, "__init__");
    record_json(*st, m);
    py::object cap = glue::own(PyCapsule_New(st.get(), kStateName, destroy_state));
    st.release();
    m.attr("_state") = cap;
}

}  // namespace

HALVORA_MODULE(message) {
    m.attr("json") = glue::import("json");
    m.attr("os") = glue::import("os");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    m.attr("Union") = glue::import_from("typing", "Union");
    m.attr("MessageModel") = glue::make_class(m, "MessageModel", py::tuple(), [&](py::object ns) {
        ns["__init__"] = glue::function(
            m, "MessageModel.__init__",
            "(self, /, *, text: str, priority: Union[int, float, None] = 0, "
            "msg_id: Optional[str] = None, **fields: Any) -> None",
            model_init,
            "创建一条消息。\n\n"
            "Args:\n    text (str): 消息正文。\n"
            "    priority (int | float | None): 优先级，同时也是入队后延迟投递的秒数，默认 0。\n"
            "    msg_id (str | None): 消息标识，缺省时生成 uuid4 的十六进制文本。\n"
            "    **fields: 其他字段，值必须可以无损地写成 JSON。");
        ns["model_dump"] = glue::function(m, "MessageModel.model_dump", "(self) -> dict[str, Any]",
                                          model_dump, "以字典形式返回消息的全部字段。");
        ns["model_dump_json"] = glue::function(m, "MessageModel.model_dump_json", "(self) -> str",
                                               model_dump_json, "返回消息的 JSON 文本。");
        ns["model_validate_json"] = glue::classmethod(glue::function(
            m, "MessageModel.model_validate_json",
            "(cls, json_data: Union[str, bytes, bytearray]) -> 'MessageModel'", model_validate_json,
            "由 model_dump_json() 生成的 JSON 文本重建消息；文本无法解析时抛出 ValueError 或 TypeError。"));
        ns["__eq__"] = glue::function(m, "MessageModel.__eq__", "(self, other: object) -> bool",
                                      model_eq);
        ns["__hash__"] = py::none();
        ns["__repr__"] = glue::function(m, "MessageModel.__repr__", "(self) -> str", model_repr);
    }, "消息队列中的消息：字段 text、priority、msg_id 以及任意附加字段。");
    record_state(m);
}
