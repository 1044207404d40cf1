// halvora.security.vaultblob: the CFGBOX blob, AES-GCM under a raw key or a
// key derived from a password with scrypt. The primitives are the
// cryptography package's (OpenSSL); this module builds and reads the format.
#include "fastpath.hpp"
#include "glue.hpp"
#include "jsonwrite.hpp"
#include "ops.hpp"
#include "sealing.hpp"

#include <cstring>
#include <initializer_list>
#include <string>

namespace py = pybind11;

namespace {

// What a blob header may ask of the machine before its tag is checked:
// scrypt needs 128 * n * r bytes and time proportional to n * r * p.
constexpr long long kMaxScryptN = 1LL << 20;
constexpr long long kMaxScryptR = 32;
constexpr long long kMaxScryptP = 16;
// Limits the product where the single limits would allow more. n = 2^20 with r = 8 needs 128 *
// 2^20 * 8 = 2^30 bytes and just passes, while the same n with r = 9 is refused.
constexpr long long kMaxScryptMemory = 1LL << 30;

using glue::KW;
using glue::call;
using glue::own;

using glue::attr;
using glue::compare;
using glue::item;
using glue::set_attr;
using glue::set_item;
using glue::truth;

// Raises the interpreter's own ValueError (not glue::value_error's lookup
// of the name in the module namespace), as every error of this module does.
[[noreturn]] void builtin_value_error(const char* msg) { glue::raise(PyExc_ValueError, msg); }

// A raw key takes precedence when the box was given both a key and a password. derive applies the
// same rule, so the header written by encrypt agrees with the key that was used.
bool has_raw_key(glue::Call& c, py::handle self) { return !attr(c, self, "_key").is_none(); }

// ---------------------------------------------------------------------------
// Key derivation
// ---------------------------------------------------------------------------

// The key of one blob with the given scrypt parameters.
py::object derive(glue::Call& c, py::handle self, py::handle salt, py::handle params) {
    py::object key = attr(c, self, "_key");
    if (!key.is_none()) return key;
    py::object kdf = attr(c, self, "_kdf_name");
    if (compare(kdf, glue::lit(c, "scrypt"), Py_NE))
        glue::raise(PyExc_ValueError, glue::cat({py::str("Unsupported KDF: "), glue::text_of(kdf)}));
    py::object scrypt = c.g("Scrypt");
    if (scrypt.is_none()) glue::raise(PyExc_RuntimeError, "Missing 'cryptography' Scrypt.");
    py::object length = py::int_(32);
    py::object n = item(c, params, "n"), r = item(c, params, "r"), p = item(c, params, "p");
    py::object backend = call(c, c.g("default_backend"), {});
    py::object kdf_obj = call(c, scrypt, {},
                              {{"salt", salt.ptr()},
                               {"length", length.ptr()},
                               {"n", n.ptr()},
                               {"r", r.ptr()},
                               {"p", p.ptr()},
                               {"backend", backend.ptr()}});
    py::object password = attr(c, self, "_password");
    return glue::method(c, kdf_obj, "derive", password.ptr());
}

py::object derive_key(glue::Call& c) {
    enum { SELF, SALT };
    py::handle self = c[SELF], salt = c[SALT];
    py::object params = attr(c, self, "_scrypt_params");
    return derive(c, self, salt, params);
}

// The scrypt values a header asks for must stay within the bounds above.
void check_scrypt_bounds(glue::Call& c, py::handle params) {
    long long v[3];
    const char* keys[3] = {"n", "r", "p"};
    for (int i = 0; i < 3; ++i) {
        py::object x = item(c, params, keys[i]);
        int overflow = 0;
        v[i] = PyLong_Check(x.ptr()) ? PyLong_AsLongLongAndOverflow(x.ptr(), &overflow) : -1;
        if (v[i] == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) v[i] = -1;
    }
    const long long n = v[0], r = v[1], p = v[2];
    // Memory is 128*n*r bytes; the time goes with 128*n*r*p bytes mixed,
    // held to the same 1 GiB (a few seconds of one core).
    bool ok = n >= 2 && n <= kMaxScryptN && (n & (n - 1)) == 0 && r >= 1 && r <= kMaxScryptR &&
              p >= 1 && p <= kMaxScryptP && 128 * n * r <= kMaxScryptMemory &&
              128 * n * r * p <= kMaxScryptMemory;
    if (!ok) {
        builtin_value_error(
            "scrypt parameters out of bounds (n must be a power of two from 2 to 1048576, r from 1 "
            "to 32, p from 1 to 16, and 128*n*r bytes at most 1 GiB).");
    }
}

// ---------------------------------------------------------------------------
// Header text
// ---------------------------------------------------------------------------
//
// The header is what json.dumps(header, separators=(",", ":")) writes, with
// standard Base64 for salt and nonce. When the interpreter's own json and
// base64 are in place and every value is of a plain type, the same bytes are
// written here directly; anything else goes through those modules.

void b64_into(py::handle b, char* out) {
    glue::fast::b64_encode_into(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(b.ptr())),
                                PyBytes_GET_SIZE(b.ptr()), out);
}

// Decodes exact standard Base64 text (what base64.b64decode gives for it);
// false when the text is anything else, for the library to judge.
bool b64_exact(PyObject* text, py::object& out) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return false;
    out = glue::fast::b64_decode_exact(text, PyUnicode_1BYTE_DATA(text), PyUnicode_GET_LENGTH(text));
    return static_cast<bool>(out);
}

// json.loads(text): the library's own scanner for a plain str, json.loads
// itself for anything else and for any refusal, so its errors are the
// library's.
py::object json_loads(glue::Call& c, py::handle json, py::handle text) {
    py::object out;
    if (PyUnicode_CheckExact(text.ptr()) &&
        glue::fast::json_loads_str(c, json, text.ptr(), out) == glue::fast::Json::Value)
        return out;
    return call(c, attr(c, json, "loads"), {text.ptr()});
}

// The header line (without its line feed): the JSON writer's text, salt
// and nonce left as holes for their Base64 text; false when a value is
// not plain.
bool write_header(glue::json::Writer& w, int (&holes)[2], py::handle kdf, py::handle salt,
                  py::handle nonce, py::handle params) {
    if (!PyBytes_CheckExact(salt.ptr()) || !PyBytes_CheckExact(nonce.ptr())) return false;
    py::object one = py::int_(1);
    if (!w.begin() || !w.member("v", one) || !w.member("alg", "AESGCM") || !w.member("kdf", kdf))
        return false;
    holes[0] = w.hole("salt", glue::fast::b64_text_size(PyBytes_GET_SIZE(salt.ptr())));
    holes[1] = w.hole("nonce", glue::fast::b64_text_size(PyBytes_GET_SIZE(nonce.ptr())));
    return holes[1] >= 0 && w.member("scrypt", params) && w.end();
}

// The header's text at d, its holes filled.
void put_header(const glue::json::Writer& w, const int (&holes)[2], py::handle salt, py::handle nonce, char* d) {
    w.copy_into(d);
    b64_into(salt, d + w.hole_at(holes[0]));
    b64_into(nonce, d + w.hole_at(holes[1]));
}

// ---------------------------------------------------------------------------
// The box
// ---------------------------------------------------------------------------

py::object init(glue::Call& c) {
    enum { SELF, KEY, PASSWORD, KDF, SCRYPT_N, SCRYPT_R, SCRYPT_P, SALT };
    py::handle self = c[SELF], key = c[KEY], password = c[PASSWORD], kdf = c[KDF];
    py::handle n = c[SCRYPT_N], r = c[SCRYPT_R], p = c[SCRYPT_P], salt = c[SALT];
    if (c.g("AESGCM").is_none())
        glue::raise(PyExc_RuntimeError,
                    "Missing dependency: 'cryptography'. Please `pip install cryptography`.");
    if (key.is_none() && password.is_none())
        builtin_value_error("You must provide either a 32-byte key or a password.");
    set_attr(c, self, "_kdf_name", kdf);
    py::dict params;
    set_item(c, params, "n", n);
    set_item(c, params, "r", r);
    set_item(c, params, "p", p);
    set_attr(c, self, "_scrypt_params", params);
    if (password.is_none()) {
        set_attr(c, self, "_password", py::none());
    } else {
        py::object encoded = glue::method(c, password, "encode", glue::lit(c, "utf-8"));
        set_attr(c, self, "_password", encoded);
    }
    set_attr(c, self, "_key", key);
    set_attr(c, self, "_salt", salt);
    return py::none();
}

py::object is_encrypted(glue::Call& c) {
    enum { BLOB };
    py::handle blob = c[BLOB];
    if (!truth(blob)) return py::bool_(false);
    py::object magic = attr(c, c.g("VaultBlob"), "MAGIC");
    return glue::method(c, blob, "startswith", magic.ptr());
}

// base64.b64encode(raw).decode()
py::object b64_text(glue::Call& c, py::handle b64, py::handle raw) {
    py::object enc = call(c, attr(c, b64, "b64encode"), {raw.ptr()});
    return glue::method(c, enc, "decode");
}

py::object encrypt(glue::Call& c) {
    enum { SELF, PLAINTEXT };
    py::handle self = c[SELF], plaintext = c[PLAINTEXT];
    py::object os = c.g("os");
    py::object salt = attr(c, self, "_salt");
    if (!truth(salt)) {
        py::object sixteen = py::int_(16);
        salt = call(c, attr(c, os, "urandom"), {sixteen.ptr()});
    }
    py::object key = glue::method(c, self, "_derive_key", salt.ptr());
    py::object twelve = py::int_(12);
    py::object nonce = call(c, attr(c, os, "urandom"), {twelve.ptr()});
    py::object cipher = call(c, c.g("AESGCM"), {key.ptr()});
    py::object aad = attr(c, self, "AAD");

    bool raw = has_raw_key(c, self);
    py::object kdf = raw ? py::none() : attr(c, self, "_kdf_name");
    py::object params = raw ? py::none() : attr(c, self, "_scrypt_params");
    py::object b64 = c.g("base64");
    py::object json = c.g("json");
    glue::json::Writer header_text(glue::json::Seps::Compact);
    int holes[2] = {-1, -1};
    const bool fast_header = glue::is_library_function(c, b64, "base64", "b64encode") &&
                             glue::json::library_dumps(c, json, glue::json::Seps::Compact) &&
                             write_header(header_text, holes, kdf, salt, nonce, params);
    if (fast_header) {
        // Magic, header line and ciphertext in one buffer, the cipher
        // writing its output in place.
        py::object magic = attr(c, self, "MAGIC");
        if (PyBytes_CheckExact(magic.ptr())) {
            const Py_ssize_t lm = PyBytes_GET_SIZE(magic.ptr()), lh = header_text.size();
            py::object out = glue::seal::aesgcm_encrypt_into(c, cipher, nonce, plaintext, aad, lm + lh + 1, 0);
            if (out) {
                char* d = PyBytes_AS_STRING(out.ptr());
                std::memcpy(d, PyBytes_AS_STRING(magic.ptr()), lm);
                put_header(header_text, holes, salt, nonce, d + lm);
                d[lm + lh] = '\n';
                return out;
            }
        }
    }
    py::object sealed = glue::method(c, cipher, "encrypt", nonce.ptr(), plaintext.ptr(), aad.ptr());
    py::object line;
    if (fast_header) {
        line = own(PyBytes_FromStringAndSize(nullptr, header_text.size()));
        put_header(header_text, holes, salt, nonce, PyBytes_AS_STRING(line.ptr()));
    } else {
        py::dict header;
        set_item(c, header, "v", py::int_(1));
        set_item(c, header, "alg", glue::lit(c, "AESGCM"));
        set_item(c, header, "kdf", kdf);
        set_item(c, header, "salt", b64_text(c, b64, salt));
        set_item(c, header, "nonce", b64_text(c, b64, nonce));
        set_item(c, header, "scrypt", params);
        py::object seps = py::make_tuple(glue::lit(c, ","), glue::lit(c, ":"));
        py::object text = call(c, attr(c, json, "dumps"), {header.ptr()}, {{"separators", seps.ptr()}});
        line = glue::method(c, text, "encode", glue::lit(c, "utf-8"));
    }

    py::object magic = attr(c, self, "MAGIC");
    if (PyBytes_CheckExact(magic.ptr()) && PyBytes_CheckExact(line.ptr()) && PyBytes_CheckExact(sealed.ptr())) {
        const Py_ssize_t lm = PyBytes_GET_SIZE(magic.ptr()), lh = PyBytes_GET_SIZE(line.ptr()),
                         ls = PyBytes_GET_SIZE(sealed.ptr());
        if (ls <= PY_SSIZE_T_MAX - lm - lh - 1) {
            PyObject* out = PyBytes_FromStringAndSize(nullptr, lm + lh + 1 + ls);
            if (!out) throw py::error_already_set();
            char* d = PyBytes_AS_STRING(out);
            std::memcpy(d, PyBytes_AS_STRING(magic.ptr()), lm);
            std::memcpy(d + lm, PyBytes_AS_STRING(line.ptr()), lh);
            d[lm + lh] = '\n';
            std::memcpy(d + lm + lh + 1, PyBytes_AS_STRING(sealed.ptr()), ls);
            return py::reinterpret_steal<py::object>(out);
        }
    }
    py::object lf = py::bytes("\n");
    py::object out = own(PyNumber_Add(magic.ptr(), line.ptr()));
    out = own(PyNumber_Add(out.ptr(), lf.ptr()));
    return own(PyNumber_Add(out.ptr(), sealed.ptr()));
}

// The header line and the sealed data after the magic. For bytes and
// bytearray blobs the sealed data is a memoryview of the blob (no copy).
void split_blob(glue::Call& c, py::handle blob, py::handle magic, py::object& header_line,
                py::object& sealed) {
    Py_ssize_t skip = glue::length(magic);
    PyObject* b = blob.ptr();
    if (PyBytes_CheckExact(b) || PyByteArray_CheckExact(b)) {
        const char* data = PyBytes_CheckExact(b) ? PyBytes_AS_STRING(b) : PyByteArray_AS_STRING(b);
        Py_ssize_t len = PyBytes_CheckExact(b) ? PyBytes_GET_SIZE(b) : PyByteArray_GET_SIZE(b);
        if (skip > len) skip = len;
        const char* start = data + skip;
        const void* nl = std::memchr(start, '\n', static_cast<size_t>(len - skip));
        if (!nl) builtin_value_error("not enough values to unpack (expected 2, got 1)");
        Py_ssize_t cut = static_cast<const char*>(nl) - data;
        header_line = own(PyBytes_FromStringAndSize(start, cut - skip));
        py::object view = own(PyMemoryView_FromObject(b));
        sealed = own(PySequence_GetSlice(view.ptr(), cut + 1, len));
        return;
    }
    py::object rest = own(PySequence_GetSlice(b, skip, PY_SSIZE_T_MAX));
    py::object lf = py::bytes("\n"), one = py::int_(1);
    py::object parts = glue::method(c, rest, "split", lf.ptr(), one.ptr());
    py::object seq = own(PySequence_Fast(parts.ptr(), "cannot unpack non-iterable object"));
    Py_ssize_t got = PySequence_Fast_GET_SIZE(seq.ptr());
    if (got < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
        throw py::error_already_set();
    }
    if (got > 2) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    header_line = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
    sealed = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), 1));
}

// The blob's header: its line after the magic, decoded as UTF-8 and read as
// JSON; `sealed` is what follows the line.
py::object read_header(glue::Call& c, py::handle blob, py::handle magic, py::object& sealed) {
    py::object header_line;
    split_blob(c, blob, magic, header_line, sealed);
    py::object text;
    if (PyBytes_CheckExact(header_line.ptr())) {
        text = own(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(header_line.ptr()),
                                        PyBytes_GET_SIZE(header_line.ptr()), "strict"));
    } else {
        text = glue::method(c, header_line, "decode", glue::lit(c, "utf-8"));
    }
    py::object header = json_loads(c, c.g("json"), text);
    py::object one = py::int_(1);
    bool bad = compare(glue::get(c, header, "v"), one, Py_NE);
    if (!bad) bad = compare(glue::get(c, header, "alg"), glue::lit(c, "AESGCM"), Py_NE);
    if (bad) builtin_value_error("Unsupported header version/alg.");
    return header;
}

// base64.b64decode(text), in C++ while base64 is the library's own.
py::object header_bytes(glue::Call& c, py::handle b64, bool own_b64, py::handle text) {
    py::object out;
    if (own_b64 && b64_exact(text.ptr(), out)) return out;
    return call(c, attr(c, b64, "b64decode"), {text.ptr()});
}

// The scrypt values to try for this blob: the box's own, or, where the
// header names scrypt and gives values that differ from them, those values
// over the box's (checked against the bounds). `adopted` gets the header's
// converted values, which the box takes over once the tag has verified.
py::object trial_params(glue::Call& c, py::handle header, py::handle kdf, bool raw,
                        py::handle current, py::object& adopted) {
    py::object params = py::reinterpret_borrow<py::object>(current);
    if (raw || !compare(kdf, glue::lit(c, "scrypt"), Py_EQ)) return params;
    py::object sp = glue::get(c, header, "scrypt");
    if (!truth(sp)) sp = py::dict();
    py::dict found;
    py::object to_int = c.g("int");
    for (const char* k : {"n", "r", "p"}) {
        if (!glue::contains(c, sp, k)) continue;
        py::object raw_value = item(c, sp, k);
        set_item(c, found, k,
                 to_int.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type) ? own(PyNumber_Long(raw_value.ptr()))
                                                                           : call(c, to_int, {raw_value.ptr()}));
    }
    adopted = found;
    if (PyDict_GET_SIZE(found.ptr()) == 0) return params;
    py::dict trial;
    if (PyDict_Update(trial.ptr(), current.ptr()) < 0) {
        // A mapping that is not a dict: copy it key by key.
        glue::absorb();
        for (const char* k : {"n", "r", "p"}) set_item(c, trial, k, item(c, current, k));
    }
    bool changed = false;
    for (auto kv : found) {
        py::object old = glue::dict_get(trial, kv.first.ptr());
        if (!old || compare(old, kv.second, Py_NE)) changed = true;
        trial[kv.first] = kv.second;
    }
    if (!changed) return params;
    check_scrypt_bounds(c, trial);
    return std::move(trial);
}

// The key for one blob: _derive_key for the box's own values; for trial
// values the box's own derivation, or a replaced _derive_key that sees the
// trial values for this one call.
py::object blob_key(glue::Call& c, py::handle self, py::handle salt, py::handle params,
                    py::handle current) {
    if (params.is(current)) return glue::method(c, self, "_derive_key", salt.ptr());
    py::object own_fn = attr(c, c.g("VaultBlob"), "_derive_key");
    py::object bound = attr(c, self, "_derive_key");
    if (PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == own_fn.ptr() &&
        PyMethod_GET_SELF(bound.ptr()) == self.ptr())
        return derive(c, self, salt, params);
    set_attr(c, self, "_scrypt_params", params);
    py::object key;
    try {
        key = call(c, bound, {salt.ptr()});
    } catch (...) {
        set_attr(c, self, "_scrypt_params", current);
        throw;
    }
    set_attr(c, self, "_scrypt_params", current);
    return key;
}

py::object open_blob(glue::Call& c, py::handle self, py::handle blob, py::handle magic) {
    py::object sealed;
    py::object header = read_header(c, blob, magic, sealed);

    py::object salt_text = glue::get(c, header, "salt");
    py::object nonce_text = glue::get(c, header, "nonce");
    if (!truth(salt_text) || !truth(nonce_text)) builtin_value_error("Malformed header (salt/nonce missing).");
    py::object b64 = c.g("base64");
    bool own_b64 = glue::is_library_function(c, b64, "base64", "b64decode");
    py::object salt = header_bytes(c, b64, own_b64, salt_text);
    py::object nonce = header_bytes(c, b64, own_b64, nonce_text);

    py::object kdf = glue::get(c, header, "kdf");
    bool raw = has_raw_key(c, self);
    if (kdf.is_none() && !raw) builtin_value_error("This blob requires a raw key, but only password was provided.");

    py::object current = attr(c, self, "_scrypt_params");
    py::object adopted;
    py::object params = trial_params(c, header, kdf, raw, current, adopted);
    py::object key = blob_key(c, self, salt, params, current);

    py::object cipher = call(c, c.g("AESGCM"), {key.ptr()});
    py::object aad = attr(c, self, "AAD");
    // Written by the library into bytes that are not zero-filled first (its
    // own decrypt clears them); any refusal comes from its own decrypt.
    py::object plaintext = glue::seal::aesgcm_decrypt_into(c, cipher, nonce, sealed, aad);
    if (!plaintext) plaintext = glue::method(c, cipher, "decrypt", nonce.ptr(), sealed.ptr(), aad.ptr());
    sealed = py::object();
    if (adopted) glue::method(c, current, "update", adopted.ptr());
    return plaintext;
}

py::object decrypt(glue::Call& c) {
    enum { SELF, BLOB };
    py::handle self = c[SELF], blob = c[BLOB];
    py::object magic = attr(c, self, "MAGIC");
    if (!truth(glue::method(c, blob, "startswith", magic.ptr())))
        builtin_value_error("Not an encrypted CFGBOX blob or magic header missing.");
    try {
        return open_blob(c, self, blob, magic);
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        glue::raise_from(PyExc_ValueError, glue::cat({py::str("Decryption failed: "), glue::exc_str(e)}), e);
    }
}

}  // namespace

HALVORA_MODULE(vaultblob) {
    glue::future_annotations(m);
    m.attr("os") = glue::import("os");
    m.attr("json") = glue::import("json");
    m.attr("base64") = glue::import("base64");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    m.attr("Literal") = glue::import_from("typing", "Literal");

    py::object aesgcm = py::none(), scrypt = py::none(), backend = py::none();
    try {
        aesgcm = glue::import_from("cryptography.hazmat.primitives.ciphers.aead", "AESGCM");
        scrypt = glue::import_from("cryptography.hazmat.primitives.kdf.scrypt", "Scrypt");
        backend = glue::import_from("cryptography.hazmat.backends", "default_backend");
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        // If one import fails, all three names are set to None, even those already loaded. The
        // module can still be imported without the package, and creating a box then raises the
        // RuntimeError in init.
        aesgcm = py::none();
        scrypt = py::none();
        backend = py::none();
    }
    m.attr("AESGCM") = aesgcm;
    m.attr("Scrypt") = scrypt;
    m.attr("default_backend") = backend;

    m.attr("VaultBlob") = glue::make_class(m, "VaultBlob", py::tuple(), [&](py::object ns) {
        // The magic ends in a line feed of its own, which makes it the first line of the blob.
        // Changing it or AAD makes existing blobs impossible to open, the first at the prefix
        // check and the second at the tag.
        ns["MAGIC"] = py::bytes("CFGBOX\n");
        ns["AAD"] = py::bytes("CFGBOX-v1");
        ns["__init__"] = glue::function(
            m, "VaultBlob.__init__",
            "(self, *, key: Optional[bytes] = None, password: Optional[str] = None, "
            "kdf: Literal['scrypt'] = 'scrypt', scrypt_n: int = 16384, scrypt_r: int = 8, "
            "scrypt_p: int = 1, salt: Optional[bytes] = None)",
            init);
        // encrypt and open_blob find this method by its name on the instance, so renaming it here
        // alone would break both.
        ns["_derive_key"] = glue::function(m, "VaultBlob._derive_key", "(self, salt: bytes) -> bytes", derive_key);
        ns["is_encrypted"] = glue::staticmethod(
            glue::function(m, "VaultBlob.is_encrypted", "(blob: bytes) -> bool", is_encrypted));
        ns["encrypt"] = glue::function(m, "VaultBlob.encrypt", "(self, plaintext: bytes) -> bytes", encrypt);
        ns["decrypt"] = glue::function(m, "VaultBlob.decrypt", "(self, blob: bytes) -> bytes", decrypt);
    },
        "极简 AEAD 加密盒（AES-GCM）。\n\n"
        "- 支持用口令经 scrypt 派生 32 字节密钥；\n"
        "- 也可直接传入 32 字节密钥（key）。\n\n"
        "文件格式：MAGIC 行 + JSON 头 + 换行 + 密文；\n"
        "JSON 头包含 v、alg、kdf、salt、nonce 以及 scrypt 参数。");
}
