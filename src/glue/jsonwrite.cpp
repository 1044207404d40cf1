// The JSON writer standing in for json.dumps (see jsonwrite.hpp).
#include "jsonwrite.hpp"
#include "internal.hpp"
#include "ops.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace glue::json {

// ---------------------------------------------------------------------------
// Whether json.dumps is the library's own
// ---------------------------------------------------------------------------

namespace detail {

bool default_settings(PyObject* d, bool call) {
    struct Setting {
        const char* name;
        PyObject* value;
    };
    static constexpr int kEncoder = 6, kCall = 9;
    const Setting want[kCall] = {{"skipkeys", Py_False},  {"ensure_ascii", Py_True}, {"check_circular", Py_True},
                                 {"allow_nan", Py_True},  {"sort_keys", Py_False},   {"indent", Py_None},
                                 {"cls", Py_None},        {"separators", Py_None},   {"default", Py_None}};
    const int n = call ? kCall : kEncoder;
    if (!d || !PyDict_Check(d) || PyDict_GET_SIZE(d) != n) return false;
    // Read by walking the entries: a lookup could compare a key of another
    // kind by its __eq__. Distinct keys, as many as wanted, each one of the
    // names: every name is there once.
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return false;
        int i = 0;
        while (i < n && PyUnicode_CompareWithASCIIString(k, want[i].name) != 0) ++i;
        if (i == n || v != want[i].value) return false;
    }
    return true;
}

}  // namespace detail

namespace {

PyObject* instance_dict(PyObject* obj) {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

// The stamp of a dictionary about to be read; 0 (compared on every call)
// where no stamp can vouch for it: from 3.13 an object's attributes may
// stay in its inline values, and a store there neither changes the
// dictionary's version nor reaches its watchers.
uint64_t dict_stamp(PyObject* d) {
#if PY_VERSION_HEX >= 0x030D0000
    if (reinterpret_cast<PyDictObject*>(d)->ma_values) return 0;
#endif
    return watch::stamp(d);
}

// json._default_encoder as last found the library's default one:
// identities and stamps, no references. The json namespace holds the
// encoder and the JSONEncoder class while its stamp holds; the encoder's
// dictionary is its own while the encoder keeps it (a replaced one is a
// new dictionary, with a new stamp).
struct EncoderSeen {
    PyInterpreterState* interp = nullptr;
    PyObject* ns = nullptr;
    uint64_t ns_stamp = 0;
    PyObject* encoder = nullptr;
    PyObject* cls = nullptr;
    PyObject* dict = nullptr;
    uint64_t dict_stamp = 0;  // 0: its entries are read on every call
};
EncoderSeen encoder_seen;

GLUE_COLD bool check_default_encoder(const Call& c, PyObject* ns) {
    EncoderSeen& s = encoder_seen;
    s.encoder = nullptr;
    const uint64_t ns_stamp = watch::stamp(ns);
    // Held: a lookup may meet a key whose __eq__ runs, and making the
    // encoder's dictionary may collect garbage.
    py::object enc = borrow(PyDict_GetItemWithError(ns, c.name("_default_encoder")));
    py::object cls = enc ? borrow(PyDict_GetItemWithError(ns, c.name("JSONEncoder"))) : py::object();
    if (!enc || !cls || reinterpret_cast<PyObject*>(Py_TYPE(enc.ptr())) != cls.ptr()) return false;
    PyObject* d = instance_dict(enc.ptr());
    if (!d) return false;
    const uint64_t stamp = dict_stamp(d);
    // Whatever ran meanwhile left the namespace as its stamp says.
    if (!detail::default_settings(d, false) || !watch::unchanged(ns, ns_stamp)) return false;
    s.interp = PyInterpreterState_Get();
    s.ns = ns;
    s.ns_stamp = ns_stamp;
    s.encoder = enc.ptr();  // identities: the namespace holds both
    s.cls = cls.ptr();
    s.dict = d;
    s.dict_stamp = stamp;
    return true;
}

// json._default_encoder, which json.dumps(value) runs, is an exact
// JSONEncoder (the library's class, checked with dumps) holding the
// default settings as its only attributes, so that its encode is the
// library's and reads the class's separators.
bool default_encoder(const Call& c, PyObject* json) {
    const EncoderSeen& s = encoder_seen;
    PyObject* ns = PyModule_GetDict(json);
    if (s.encoder && ns == s.ns && s.interp == PyInterpreterState_Get() && watch::unchanged(ns, s.ns_stamp)) {
        if (reinterpret_cast<PyObject*>(Py_TYPE(s.encoder)) != s.cls) return false;
        PyObject* d = instance_dict(s.encoder);
        if (d == s.dict && (watch::unchanged(d, s.dict_stamp) || detail::default_settings(d, false))) return true;
    }
    const bool ok = check_default_encoder(c, ns);
    if (PyErr_Occurred()) {
        absorb();  // a key's __eq__ raised: KeyboardInterrupt and the like go on
        return false;
    }
    return ok;
}

}  // namespace

bool library_dumps(const Call& c, py::handle json, Seps seps) {
    if (!is_library_function(c, json, "json", "dumps")) return false;
    return seps == Seps::Compact || default_encoder(c, json.ptr());
}

py::object call_dumps(const Call& c, py::handle json, py::handle value, Seps seps) {
    py::object fn = attr(c, json, "dumps");
    if (seps == Seps::Default) return call(c, fn, {value.ptr()});
    py::object separators = own(PyTuple_Pack(2, c.name(","), c.name(":")));
    return call(c, fn, {value.ptr()}, {{"separators", separators.ptr()}});
}

py::object dumps(const Call& c, py::handle json, py::handle value, Seps seps) {
    if (library_dumps(c, json, seps)) {
        Writer w(seps);
        if (w.value(value)) return w.str();
    }
    return call_dumps(c, json, value, seps);
}

// ---------------------------------------------------------------------------
// The writer
// ---------------------------------------------------------------------------

namespace {

// How many nested lists and dicts json.dumps, called from here, could enter
// before the interpreter's recursion limit stops it, less a margin: the
// writer writes no deeper, leaving the limit for json.dumps to meet. Its
// own frames (dumps, encode, iterencode) count against the Python limit,
// its C encoder's nesting against the C one (the same counter on 3.11).
int nesting_budget() {
    constexpr int kFrames = 3, kMargin = 2;
#if PY_VERSION_HEX >= 0x030E0000
    if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
        absorb(PyExc_RecursionError);
        return -1;
    }
    Py_LeaveRecursiveCall();
    return Writer::kDepth;
#else
    PyThreadState* ts = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    if (ts->py_recursion_remaining < kFrames + kMargin) return -1;
    const int left = ts->c_recursion_remaining - 1 - kMargin;  // one C level to enter dumps
#else
    const int left = ts->recursion_remaining - kFrames - kMargin;
#endif
    return left < Writer::kDepth ? left : Writer::kDepth;
#endif
}

// json.dumps writes these characters of a str unchanged; the rest as
// escapes (ensure_ascii).
constexpr bool plain(Py_UCS4 ch) { return ch >= ' ' && ch <= '~' && ch != '\\' && ch != '"'; }

// 1 for the one-byte characters that json.dumps escapes.
struct EscapedTable {
    unsigned char v[256];
    constexpr EscapedTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = plain(static_cast<Py_UCS4>(i)) ? 0 : 1;
    }
};
constexpr EscapedTable kEscaped;

constexpr char kHex[] = "0123456789abcdef";

// The escape of a character that is not plain, as the C escaper writes
// it; its length.
inline size_t escape(Py_UCS4 ch, char* out) {
    out[0] = '\\';
    switch (ch) {
        case '\\': out[1] = '\\'; return 2;
        case '"': out[1] = '"'; return 2;
        case '\b': out[1] = 'b'; return 2;
        case '\f': out[1] = 'f'; return 2;
        case '\n': out[1] = 'n'; return 2;
        case '\r': out[1] = 'r'; return 2;
        case '\t': out[1] = 't'; return 2;
        default: break;
    }
    size_t n = 0;
    if (ch >= 0x10000) {  // a UTF-16 surrogate pair
        const Py_UCS4 v = ch - 0x10000;
        const Py_UCS4 hi = 0xD800 | (v >> 10);
        out[1] = 'u';
        out[2] = kHex[(hi >> 12) & 0xF];
        out[3] = kHex[(hi >> 8) & 0xF];
        out[4] = kHex[(hi >> 4) & 0xF];
        out[5] = kHex[hi & 0xF];
        out[6] = '\\';
        n = 6;
        ch = 0xDC00 | (v & 0x3FF);
    }
    out[n + 1] = 'u';
    out[n + 2] = kHex[(ch >> 12) & 0xF];
    out[n + 3] = kHex[(ch >> 8) & 0xF];
    out[n + 4] = kHex[(ch >> 4) & 0xF];
    out[n + 5] = kHex[ch & 0xF];
    return n + 6;
}

}  // namespace

Writer::Writer(Seps seps)
    : compact_(seps == Seps::Compact),
      p_(small_),
      cap_(sizeof small_) {
    entered_ = nesting_budget();
    if (entered_ < 0) failed_ = true;
}

Writer::~Writer() {
    if (p_ != small_) PyMem_Free(p_);
}

void Writer::grow(size_t n) {
    constexpr size_t kMax = static_cast<size_t>(PY_SSIZE_T_MAX);
    if (n > kMax - n_) throw std::bad_alloc();
    size_t want = cap_ * 2;
    if (want < n_ + n || want > kMax) want = n_ + n;
    char* q = static_cast<char*>(PyMem_Malloc(want));
    if (!q) throw std::bad_alloc();
    std::memcpy(q, p_, n_);
    if (p_ != small_) PyMem_Free(p_);
    p_ = q;
    cap_ = want;
}

inline char* Writer::room(size_t n) {
    if (cap_ - n_ < n) grow(n);
    return p_ + n_;
}

inline void Writer::put(const char* s, size_t n) {
    std::memcpy(room(n), s, n);
    n_ += n;
}

inline void Writer::item_sep() {
    if (compact_) put(',');
    else put(", ", 2);
}

inline void Writer::key_sep() {
    if (compact_) put(':');
    else put(": ", 2);
}

// `entered_` holds the levels still free; a list or dict takes one.
inline bool Writer::enter() {
    if (entered_ <= 0) return false;
    --entered_;
    return true;
}

inline void Writer::leave() { ++entered_; }

void Writer::ascii_text(const char* s, size_t n) {
    char* d = room(6 * n + 2);  // each character at most one \u escape
    char* const start = d;
    *d++ = '"';
    // Copied whole while checked; written again when a character needs
    // its escape.
    unsigned char bad = 0;
    for (size_t i = 0; i < n; ++i) {
        d[i] = s[i];
        bad |= kEscaped.v[static_cast<unsigned char>(s[i])];
    }
    if (!bad) {
        d += n;
    } else {
        for (size_t i = 0; i < n; ++i) {
            const unsigned char ch = static_cast<unsigned char>(s[i]);
            if (kEscaped.v[ch]) d += escape(ch, d);
            else *d++ = static_cast<char>(ch);
        }
    }
    *d++ = '"';
    n_ += static_cast<size_t>(d - start);
}

bool Writer::text(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    // Room for the quotes and the text unescaped; escapes make more.
    char* d = room(static_cast<size_t>(n) + 2);
    *d++ = '"';
    Py_ssize_t i = 0;
    if (kind == PyUnicode_1BYTE_KIND) {
        // Copied whole while checked (short text through the table, long
        // text in a loop the compiler vectorises); written again from the
        // first escape on when there is one.
        // (A byte-wide flag, so that the vectorised loop stays byte-wide.)
        const auto* p = static_cast<const unsigned char*>(data);
        unsigned char bad = 0;
        if (n < 32) {
            for (Py_ssize_t j = 0; j < n; ++j) {
                d[j] = static_cast<char>(p[j]);
                bad |= kEscaped.v[p[j]];
            }
        } else {
            for (Py_ssize_t j = 0; j < n; ++j) {
                const unsigned char ch = p[j];
                d[j] = static_cast<char>(ch);
                bad |= static_cast<unsigned char>((ch < 0x20) | (ch > 0x7e) | (ch == '"') | (ch == '\\'));
            }
        }
        if (!bad) {
            d[n] = '"';
            n_ += static_cast<size_t>(n) + 2;
            return true;
        }
        n_ += 1;
        while (i < n) {
            // A run of plain characters, then one escape.
            Py_ssize_t j = i;
            while (j < n && !kEscaped.v[p[j]]) ++j;
            std::memcpy(p_ + n_, p + i, static_cast<size_t>(j - i));
            n_ += static_cast<size_t>(j - i);
            if ((i = j) == n) break;
            char e[12];
            const size_t len = escape(p[i++], e);
            // The rest unescaped, the escape, and the closing quote.
            std::memcpy(room(len + static_cast<size_t>(n - i) + 1), e, len);
            n_ += len;
        }
    } else {
        n_ += 1;
        while (i < n) {
            const Py_UCS4 ch = PyUnicode_READ(kind, data, i++);
            if (plain(ch)) {
                p_[n_++] = static_cast<char>(ch);
                continue;
            }
            char e[12];
            const size_t len = escape(ch, e);
            std::memcpy(room(len + static_cast<size_t>(n - i) + 1), e, len);
            n_ += len;
        }
    }
    p_[n_++] = '"';
    return true;
}

bool Writer::write(PyObject* v, int depth) {
    if (v == Py_None) {
        put("null", 4);
        return true;
    }
    if (v == Py_True) {
        put("true", 4);
        return true;
    }
    if (v == Py_False) {
        put("false", 5);
        return true;
    }
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyUnicode_Type) return text(v);
    if (t == &PyLong_Type) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return false;  // (an exact int sets no error)
        char* d = room(24);
        n_ += static_cast<size_t>(std::to_chars(d, d + 24, x).ptr - d);
        return true;
    }
    if (t == &PyFloat_Type) {
        const double x = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(x)) return false;  // NaN and the infinities: allow_nan's to write
        // float.__repr__, which the C encoder calls.
        char* r = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!r) {
            absorb(PyExc_MemoryError);
            return false;
        }
        put(r, std::strlen(r));
        PyMem_Free(r);
        return true;
    }
    if (t == &PyList_Type || t == &PyTuple_Type) {
        const bool list = t == &PyList_Type;
        const Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
        if (depth >= kDepth || !enter()) return false;
        put('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) item_sep();
            if (!write(list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i), depth + 1)) return false;
        }
        put(']');
        leave();
        return true;
    }
    if (t == &PyDict_Type) {
        if (depth >= kDepth || !enter()) return false;
        put('{');
        Py_ssize_t pos = 0;
        PyObject *k, *x;
        bool first = true;
        while (PyDict_Next(v, &pos, &k, &x)) {
            if (!PyUnicode_CheckExact(k)) return false;
            if (!first) item_sep();
            first = false;
            text(k);
            key_sep();
            if (!write(x, depth + 1)) return false;
        }
        put('}');
        leave();
        return true;
    }
    return false;
}

bool Writer::value(py::handle v) {
    if (failed_ || n_ != 0) return false;
    if (!write(v.ptr(), 0)) failed_ = true;
    return !failed_;
}

bool Writer::begin() {
    if (failed_ || n_ != 0 || !enter()) {
        failed_ = true;
        return false;
    }
    put('{');
    first_ = true;
    return true;
}

bool Writer::key(const char* k) {
    if (failed_) return false;
    if (!first_) item_sep();
    first_ = false;
    ascii_text(k, std::strlen(k));
    key_sep();
    return true;
}

bool Writer::member(py::handle k, py::handle v) {
    if (failed_ || !PyUnicode_CheckExact(k.ptr())) {
        failed_ = true;
        return false;
    }
    if (!first_) item_sep();
    first_ = false;
    text(k.ptr());
    key_sep();
    if (!write(v.ptr(), 1)) failed_ = true;
    return !failed_;
}

bool Writer::member(const char* k, py::handle v) {
    if (!key(k)) return false;
    if (!write(v.ptr(), 1)) failed_ = true;
    return !failed_;
}

bool Writer::member(const char* k, const char* text) {
    if (!key(k)) return false;
    ascii_text(text, std::strlen(text));
    return true;
}

int Writer::hole(const char* k, Py_ssize_t n) {
    if (nholes_ == kHoles || n < 0 || !key(k)) {
        failed_ = true;
        return -1;
    }
    put('"');
    hole_text_[nholes_] = n_;
    hole_len_[nholes_] = n;
    put('"');
    return nholes_++;
}

bool Writer::end() {
    if (failed_) return false;
    put('}');
    leave();
    return true;
}

Py_ssize_t Writer::size() const {
    Py_ssize_t total = static_cast<Py_ssize_t>(n_);
    for (int i = 0; i < nholes_; ++i) {
        if (hole_len_[i] > PY_SSIZE_T_MAX - total) {
            PyErr_NoMemory();
            throw_pending();
        }
        total += hole_len_[i];
    }
    return total;
}

Py_ssize_t Writer::hole_at(int i) const {
    Py_ssize_t at = static_cast<Py_ssize_t>(hole_text_[i]);
    for (int j = 0; j < i; ++j) at += hole_len_[j];
    return at;
}

void Writer::copy_into(char* out) const {
    size_t from = 0;
    for (int i = 0; i < nholes_; ++i) {
        std::memcpy(out, p_ + from, hole_text_[i] - from);
        out += hole_text_[i] - from + static_cast<size_t>(hole_len_[i]);
        from = hole_text_[i];
    }
    std::memcpy(out, p_ + from, n_ - from);
}

py::object Writer::str() const {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n_), 127);
    if (!s) throw_pending();
    std::memcpy(PyUnicode_1BYTE_DATA(s), p_, n_);
    return py::reinterpret_steal<py::object>(s);
}

py::object Writer::bytes() const {
    return own(PyBytes_FromStringAndSize(p_, static_cast<Py_ssize_t>(n_)));
}

}  // namespace glue::json
