// halvora.security.asymseal: RSA key pairs in PEM, RSA-OAEP + AES-GCM hybrid
// encryption and RSA-PSS signatures in JSON envelopes. Every primitive is the
// cryptography package's (OpenSSL); this module only arranges the calls.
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

using glue::KW;
using glue::attr;
using glue::call;
using glue::compare;
using glue::own;
using glue::set_item;
using glue::truth;

// Subclasses of bytes and bytearray pass as well. A str or a memoryview does not, and callers turn
// that into a TypeError.
bool is_bytes_like(py::handle v) { return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()); }

// Runs `body`; an error derived from Exception becomes
// `AsymmetricCryptoError(prefix + str(e))` raised from it.
template <class F>
py::object guarded(glue::Call& c, const char* prefix, F&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        py::object err = c.g("AsymmetricCryptoError");
        py::object msg = glue::cat({py::str(prefix), glue::exc_str(e)});
        glue::raise_from(err, msg, e);
    }
}

// hashes.SHA256()
py::object sha256(glue::Call& c) { return call(c, attr(c, c.g("hashes"), "SHA256"), {}); }

// padding.MGF1(algorithm=hashes.SHA256())
py::object mgf1(glue::Call& c, py::handle padding) {
    // The argument lists carry raw pointers that own nothing, so the objects behind them are held
    // in locals until the call returns. The other padding builders follow the same pattern.
    py::object h = sha256(c);
    return call(c, attr(c, padding, "MGF1"), {}, {{"algorithm", h.ptr()}});
}

// padding.OAEP(mgf=MGF1(SHA256()), algorithm=SHA256(), label=None)
py::object oaep(glue::Call& c) {
    // Both encrypt and decrypt take their padding from here. The hash, the mask function and the
    // label have to agree on the two sides, so a change made here makes existing envelopes
    // impossible to open.
    py::object padding = c.g("padding");
    py::object mgf = mgf1(c, padding);
    py::object h = sha256(c);
    return call(c, attr(c, padding, "OAEP"), {},
                {{"mgf", mgf.ptr()}, {"algorithm", h.ptr()}, {"label", Py_None}});
}

// padding.PSS(mgf=MGF1(SHA256()), salt_length=PSS.MAX_LENGTH)
py::object pss(glue::Call& c) {
    py::object padding = c.g("padding");
    py::object mgf = mgf1(c, padding);
    py::object cls = attr(c, padding, "PSS");
    // MAX_LENGTH lets the library work out the largest salt the key and the hash allow. With a
    // 2048-bit key and SHA-256 that is 256 - 32 - 2 = 222 bytes. sign and verify share this
    // builder, so both expect the same length.
    py::object max_len = attr(c, cls, "MAX_LENGTH");
    return call(c, cls, {}, {{"mgf", mgf.ptr()}, {"salt_length", max_len.ptr()}});
}

// The password goes to the library as given. It has to be None for an unencrypted key, because the
// library raises a TypeError both when a needed password is absent and when one is given for a key
// that has none.
py::object load_private(glue::Call& c, py::handle pem, py::handle password) {
    py::object ser = c.g("serialization");
    return call(c, attr(c, ser, "load_pem_private_key"), {pem.ptr()}, {{"password", password.ptr()}});
}

py::object load_public(glue::Call& c, py::handle pem) {
    py::object ser = c.g("serialization");
    return call(c, attr(c, ser, "load_pem_public_key"), {pem.ptr()});
}

// The key an operation works with: a loaded key of the library's RSA class
// (rsa.RSAPrivateKey / rsa.RSAPublicKey) as it is, anything else loaded
// from PEM. PEM bytes are never taken for a key object, so they reach the
// loader exactly as before.
py::object private_key(glue::Call& c, py::handle key, py::handle password) {
    if (!PyBytes_CheckExact(key.ptr()) && glue::is_instance(key, attr(c, c.g("rsa"), "RSAPrivateKey")))
        return glue::borrow(key.ptr());
    return load_private(c, key, password);
}

py::object public_key(glue::Call& c, py::handle key) {
    if (!PyBytes_CheckExact(key.ptr()) && glue::is_instance(key, attr(c, c.g("rsa"), "RSAPublicKey")))
        return glue::borrow(key.ptr());
    return load_public(c, key);
}

[[noreturn]] void type_error(const char* msg) { glue::raise(PyExc_TypeError, msg); }

// ---------------------------------------------------------------------------
// Key pairs
// ---------------------------------------------------------------------------

// The bytes written to a key file: UTF-8 text with CR LF turned into LF.
py::object pretty_pem(py::handle pem) {
    // The pointer and length are borrowed from the bytes object, so pem must stay alive until the
    // text has been decoded. Anything that is not bytes fails here with a TypeError.
    char* buf;
    Py_ssize_t len;
    if (PyBytes_AsStringAndSize(pem.ptr(), &buf, &len) < 0) throw py::error_already_set();
    py::object text = own(PyUnicode_DecodeUTF8(buf, len, "strict"));
    py::object crlf = py::str("\r\n"), lf = py::str("\n");
    // A count of -1 replaces every occurrence, so "A\r\nB\r\n" becomes "A\nB\n". Text that already
    // uses plain line feeds comes out the same.
    py::object fixed = own(PyUnicode_Replace(text.ptr(), crlf.ptr(), lf.ptr(), -1));
    return own(PyUnicode_AsUTF8String(fixed.ptr()));
}

// Writes the private key file so that it is never readable by anyone but
// the owner and never seen half written: a 0600 temporary file in the same
// directory (mkstemp), flushed to disk, then renamed over `path`.
void write_private_file(glue::Call& c, py::handle dir, py::handle path, py::handle data) {
    py::object os = c.g("os");
    py::object tempfile = c.g("tempfile");
    py::object made = call(c, attr(c, tempfile, "mkstemp"), {},
                           {{"suffix", glue::lit(c, ".tmp").ptr()},
                            {"prefix", glue::lit(c, ".private.pem.").ptr()},
                            {"dir", dir.ptr()}});
    py::object parts[2];
    glue::unpack(made, parts, 2);
    py::object fd = parts[0], tmp = parts[1];
    bool open = true;
    try {
        py::object write = attr(c, os, "write");
        py::object view = own(PyMemoryView_FromObject(data.ptr()));
        Py_ssize_t total = PyObject_Length(data.ptr()), done = 0;
        while (done < total) {
            py::object part = own(PySequence_GetSlice(view.ptr(), done, total));
            Py_ssize_t n = PyLong_AsSsize_t(call(c, write, {fd.ptr(), part.ptr()}).ptr());
            if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (n <= 0) glue::raise(PyExc_OSError, "short write to the private key file");
            done += n;
        }
        call(c, attr(c, os, "fsync"), {fd.ptr()});
        open = false;
        call(c, attr(c, os, "close"), {fd.ptr()});
        call(c, attr(c, os, "replace"), {tmp.ptr(), path.ptr()});
    } catch (...) {
        // Leave nothing behind; the original error is what the caller sees.
        glue::ignoring([&] {
            if (open) call(c, attr(c, os, "close"), {fd.ptr()});
        });
        glue::ignoring([&] { call(c, attr(c, os, "unlink"), {tmp.ptr()}); });
        throw;
    }
}

// with open(path, "wb") as f: f.write(data)
void write_file(glue::Call& c, py::handle path, py::handle data) {
    py::object f = call(c, c.g("open"), {path.ptr(), glue::lit(c, "wb").ptr()});
    try {
        glue::method(c, f, "write", data.ptr());
    } catch (...) {
        glue::ignoring([&] { glue::method(c, f, "close"); });
        throw;
    }
    glue::method(c, f, "close");
}

py::object generate_keypair(glue::Call& c) {
    enum { KEY_SIZE, PRIVATE_PASSWORD, SAVE_TO };
    py::handle key_size = c[KEY_SIZE], password = c[PRIVATE_PASSWORD], save_to = c[SAVE_TO];
    return guarded(c, "生成密钥对失败: ", [&]() -> py::object {
        py::object sizes = py::make_tuple(2048, 3072, 4096);
        if (!glue::contains(sizes, key_size)) glue::raise(PyExc_ValueError, "RSA key_size 仅支持 2048/3072/4096。");

        py::object rsa = c.g("rsa");
        py::object exponent = py::int_(65537);
        py::object priv = call(c, attr(c, rsa, "generate_private_key"), {},
                               {{"public_exponent", exponent.ptr()}, {"key_size", key_size.ptr()}});

        py::object ser = c.g("serialization");
        py::object protection = truth(password)
                                    ? call(c, attr(c, ser, "BestAvailableEncryption"), {password.ptr()})
                                    : call(c, attr(c, ser, "NoEncryption"), {});
        py::object pem = attr(c, attr(c, ser, "Encoding"), "PEM");
        py::object pkcs8 = attr(c, attr(c, ser, "PrivateFormat"), "PKCS8");
        py::object priv_pem = glue::call(c, attr(c, priv, "private_bytes"), {},
                                     {{"encoding", pem.ptr()},
                                      {"format", pkcs8.ptr()},
                                      {"encryption_algorithm", protection.ptr()}});
        py::object spki = attr(c, attr(c, ser, "PublicFormat"), "SubjectPublicKeyInfo");
        py::object pub = glue::method(c, priv, "public_key");
        py::object pub_pem =
            glue::call(c, attr(c, pub, "public_bytes"), {}, {{"encoding", pem.ptr()}, {"format", spki.ptr()}});

        if (truth(save_to)) {
            py::object os = c.g("os");
            call(c, attr(c, os, "makedirs"), {save_to.ptr()}, {{"exist_ok", Py_True}});
            py::object join = attr(c, attr(c, os, "path"), "join");
            py::object priv_path = call(c, join, {save_to.ptr(), glue::lit(c, "private.pem").ptr()});
            write_private_file(c, save_to, priv_path, pretty_pem(priv_pem));
            py::object pub_path = call(c, join, {save_to.ptr(), glue::lit(c, "public.pem").ptr()});
            write_file(c, pub_path, pretty_pem(pub_pem));
        }
        return py::make_tuple(priv_pem, pub_pem);
    });
}

// ---------------------------------------------------------------------------
// Hybrid encryption
// ---------------------------------------------------------------------------

// The halvora.utils.strings module as loaded (sys.modules), or an empty
// object.
py::object strings_module(glue::Call& c) {
    PyObject* m = PyImport_GetModule(glue::lit(c, "halvora.utils.strings").ptr());
    if (!m) glue::absorb();
    py::object mod = glue::maybe(m);
    if (mod && !PyModule_Check(mod.ptr())) return py::object();
    return mod;
}

// True when this module's `name` is still the function halvora.utils.strings
// defines under that name: the same object in both namespaces, one of the
// package's own functions (a C type of the glue, which Python code cannot
// make) defined in that module's namespace.
bool strings_own(glue::Call& c, py::handle strings, const char* name) {
    py::object here = c.g(name);
    PyObject* ns = PyModule_GetDict(strings.ptr());
    py::object there;
    try {
        there = glue::dict_get(c, ns, name);
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        return false;
    }
    if (!there) return false;
    if (here.ptr() != there.ptr()) return false;
    PyTypeObject* t = Py_TYPE(there.ptr());
    if (PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) || std::strcmp(t->tp_name, "halvora.function") != 0) return false;
    py::object globals = glue::attr_or(c, there, "__globals__", py::handle());
    py::object fname = glue::attr_or(c, there, "__name__", py::handle());
    return globals.ptr() == ns && fname && PyUnicode_Check(fname.ptr()) &&
           PyUnicode_CompareWithASCIIString(fname.ptr(), name) == 0;
}

// The json module halvora.utils.strings writes and reads with.
py::object strings_json(glue::Call& c, py::handle strings) {
    return glue::attr_or(c, strings, "json", py::handle());
}

// True while this module's b64encode and json_dumps_bytes are still the
// ones of halvora.utils.strings, whose json.dumps is the library's: the
// envelope may then be written here, to the same bytes.
bool own_envelope_writers(glue::Call& c) {
    py::object strings = strings_module(c);
    if (!strings || !strings_own(c, strings, "b64encode") || !strings_own(c, strings, "json_dumps_bytes"))
        return false;
    py::object json = strings_json(c, strings);
    return json && glue::json::library_dumps(c, json, glue::json::Seps::Compact);
}

// True while this module's json_loads_bytes and b64d are still the ones of
// halvora.utils.strings, whose json.loads is the library's own (its own
// decoder included: the glue's json fast path, which makes that judgement,
// applies to it): an envelope of the writer's own shape may then be read
// here, to the same values.
bool own_envelope_readers(glue::Call& c) {
    py::object strings = strings_module(c);
    if (!strings || !strings_own(c, strings, "json_loads_bytes") || !strings_own(c, strings, "b64d")) return false;
    py::object json = strings_json(c, strings);
    if (!json || !glue::is_library_function(c, json, "json", "loads")) return false;
    py::object empty = own(PyUnicode_FromStringAndSize("{}", 2)), parsed;
    return glue::fast::json_loads_str(c, json, empty.ptr(), parsed) == glue::fast::Json::Value;
}

// The AES-GCM cipher's limit on data and associated data (its
// OverflowError beyond it is the library's to raise).
constexpr Py_ssize_t kCipherMax = 0x7fffffff;

// From this many plaintext bytes on, the envelope is sealed in one
// streaming pass; below it the cipher's one call and the text of its output
// cost less than setting up the stream (the streaming cipher's objects
// alone cost about 10 us; the output of one call is still in the caches).
constexpr Py_ssize_t kStreamFrom = 2 * 1024 * 1024;

// The envelope json_dumps_bytes writes for the members v, alg, ek, n, ct
// and, when `aad` is bytes, aad, in one allocation of its exact size: the
// JSON writer's text, the Base64 members coded straight into it. The
// ciphertext is AES-GCM of `data` under `key`, `nonce` with `aad` (the
// library's own `cipher` made from `key`): streamed straight into the
// text, or the cipher's one call for small data or when the streaming
// objects are not the library's. A null object when `version` or `alg` is
// not a plain value.
py::object write_envelope(glue::Call& c, py::handle version, py::handle alg, py::handle ek, py::handle nonce,
                          py::handle cipher, py::handle key, py::handle data, py::handle aad) {
    if (!PyBytes_CheckExact(ek.ptr())) return py::object();
    const Py_ssize_t n = PyBytes_GET_SIZE(data.ptr());
    glue::json::Writer w(glue::json::Seps::Compact);
    if (!w.begin() || !w.member("v", version) || !w.member("alg", alg)) return py::object();
    const int ek_hole = w.hole("ek", glue::fast::b64_text_size(PyBytes_GET_SIZE(ek.ptr())));
    const int n_hole = w.hole("n", glue::fast::b64_text_size(PyBytes_GET_SIZE(nonce.ptr())));
    const int ct_hole = w.hole("ct", glue::fast::b64_text_size(n + 16));
    const int aad_hole = aad.is_none() ? 0 : w.hole("aad", glue::fast::b64_text_size(PyBytes_GET_SIZE(aad.ptr())));
    if (aad_hole < 0 || !w.end()) return py::object();
    py::object out = glue::seal::large_bytes(w.size());
    char* d = PyBytes_AS_STRING(out.ptr());
    w.copy_into(d);
    glue::seal::encode_into(c, ek, d + w.hole_at(ek_hole));
    glue::seal::encode_into(c, nonce, d + w.hole_at(n_hole));
    char* ct = d + w.hole_at(ct_hole);
    if (n < kStreamFrom || !glue::seal::encrypt_b64(c, key, nonce, data, aad, ct)) {
        // The cipher's output, written by the library into bytes that
        // are not zero-filled first (its own encrypt clears them).
        py::object sealed = glue::seal::aesgcm_encrypt_into(c, cipher, nonce, data, aad, 0, 0);
        if (!sealed) sealed = glue::method(c, cipher, "encrypt", nonce.ptr(), data.ptr(), aad.ptr());
        if (!PyBytes_CheckExact(sealed.ptr()) || PyBytes_GET_SIZE(sealed.ptr()) != n + 16) return py::object();
        glue::seal::encode_into(c, sealed, ct);
    }
    if (!aad.is_none()) glue::seal::encode_into(c, aad, d + w.hole_at(aad_hole));
    return out;
}

py::object encrypt(glue::Call& c) {
    enum { PLAINTEXT, PUBLIC_PEM, AAD };
    py::handle plaintext = c[PLAINTEXT], public_pem = c[PUBLIC_PEM], aad = c[AAD];
    return guarded(c, "加密失败: ", [&]() -> py::object {
        if (!is_bytes_like(plaintext)) type_error("plaintext 必须是 bytes 或 bytearray。");
        py::object pub = public_key(c, public_pem);
        py::object aesgcm = c.g("AESGCM");
        py::object bits = py::int_(256);
        py::object key = call(c, attr(c, aesgcm, "generate_key"), {}, {{"bit_length", bits.ptr()}});
        py::object twelve = py::int_(12);
        py::object nonce = call(c, attr(c, c.g("os"), "urandom"), {twelve.ptr()});
        py::object data = own(PyBytes_FromObject(plaintext.ptr()));
        py::object cipher = call(c, aesgcm, {key.ptr()});

        // The library's own cipher, given what it accepts, runs unseen, so
        // it runs later, straight into the envelope; any other cipher, and
        // anything the library may refuse, runs here as the steps say. The
        // associated data is copied once: the cipher authenticates, and the
        // envelope carries, exactly these bytes.
        py::object aad_copy;
        bool later = PyBytes_CheckExact(key.ptr()) && PyBytes_CheckExact(nonce.ptr()) &&
                     PyBytes_GET_SIZE(nonce.ptr()) == 12 && PyBytes_GET_SIZE(data.ptr()) <= kCipherMax &&
                     (aad.is_none() || PyBytes_Check(aad.ptr()) || PyByteArray_Check(aad.ptr())) &&
                     glue::seal::library_aesgcm(c, cipher, {"encrypt"});
        if (later && !aad.is_none()) {
            aad_copy = own(PyBytes_FromObject(aad.ptr()));
            later = PyBytes_GET_SIZE(aad_copy.ptr()) <= kCipherMax;
        }
        py::handle sealed_aad = aad_copy ? py::handle(aad_copy) : aad;
        py::object sealed;
        if (!later) sealed = glue::method(c, cipher, "encrypt", nonce.ptr(), data.ptr(), aad.ptr());
        py::object pad = oaep(c);
        py::object ek = glue::method(c, pub, "encrypt", key.ptr(), pad.ptr());

        py::object cls = c.g("AsymmetricCrypto");
        py::object version = attr(c, cls, "VERSION");
        py::object alg = attr(c, cls, "ENC_ALG");
        if (later && own_envelope_writers(c)) {
            py::object env = write_envelope(c, version, alg, ek, nonce, cipher, key, data, sealed_aad);
            if (env) return env;
        }
        if (later) sealed = glue::method(c, cipher, "encrypt", nonce.ptr(), data.ptr(), sealed_aad.ptr());
        data = py::object();
        py::object b64 = c.g("b64encode");
        py::dict env;
        set_item(c, env, "v", version);
        set_item(c, env, "alg", alg);
        set_item(c, env, "ek", call(c, b64, {ek.ptr()}));
        set_item(c, env, "n", call(c, b64, {nonce.ptr()}));
        set_item(c, env, "ct", call(c, b64, {sealed.ptr()}));
        sealed = py::object();
        if (!aad.is_none()) set_item(c, env, "aad", call(c, b64, {aad.ptr()}));
        return call(c, c.g("json_dumps_bytes"), {env.ptr()});
    });
}

// ---------------------------------------------------------------------------
// Reading an envelope of the writer's own shape
// ---------------------------------------------------------------------------

// Where the members lie in an envelope that is exactly what the writer
// produces: {"v":<int>,"alg":"..","ek":"..","n":"..","ct":".."} with
// ,"aad":".." before the closing brace or not, no blanks, every text but
// ct's plain (printable ASCII without '"' and '\'), nothing after it.
struct Shape {
    Py_ssize_t v, v_len, alg, alg_len, ek, ek_len, n, n_len, ct, ct_len, aad = -1, aad_len = 0;
};

// From this envelope size on, the reader below is worth its checks.
constexpr Py_ssize_t kReadFrom = 16 * 1024;

// How far back from the end the reader looks for the aad member.
constexpr Py_ssize_t kAadScan = 8 * 1024;

bool base64_char(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
           ch == '/' || ch == '=';
}

bool read_shape(const char* s, Py_ssize_t len, Shape& m) {
    Py_ssize_t i = 0;
    auto lit = [&](const char* text) {
        const Py_ssize_t k = static_cast<Py_ssize_t>(std::strlen(text));
        if (len - i < k || std::memcmp(s + i, text, static_cast<size_t>(k)) != 0) return false;
        i += k;
        return true;
    };
    auto plain = [&](Py_ssize_t& at, Py_ssize_t& n) {
        at = i;
        while (i < len && s[i] != '"') {
            const auto ch = static_cast<unsigned char>(s[i]);
            if (ch < 0x20 || ch > 0x7e || ch == '\\') return false;
            ++i;
        }
        n = i - at;
        return i < len;
    };
    if (!lit("{\"v\":")) return false;
    m.v = i;
    if (i < len && s[i] == '-') ++i;
    const Py_ssize_t digits = i;
    while (i < len && s[i] >= '0' && s[i] <= '9') ++i;
    // A JSON integer: no leading zero, short enough for any int() limit.
    if (i == digits || i - digits > 18 || (s[digits] == '0' && i - digits > 1)) return false;
    m.v_len = i - m.v;
    if (!lit(",\"alg\":\"") || !plain(m.alg, m.alg_len)) return false;
    if (!lit("\",\"ek\":\"") || !plain(m.ek, m.ek_len)) return false;
    if (!lit("\",\"n\":\"") || !plain(m.n, m.n_len)) return false;
    if (!lit("\",\"ct\":\"")) return false;
    m.ct = i;
    // The end, read backwards so that ct's text is not read here: `"}`
    // closes the last member, which is aad's when `","aad":"` stands before
    // a run of Base64 characters there (looked for within kAadScan
    // characters), else ct's. Whatever stands in ct's place, its decoding
    // judges (a quote or an escape in it is not Base64).
    if (len - i < 2 || s[len - 2] != '"' || s[len - 1] != '}') return false;
    const Py_ssize_t close = len - 2;
    const Py_ssize_t floor = close - i > kAadScan ? close - kAadScan : i;
    Py_ssize_t k = close;
    while (k > floor && base64_char(s[k - 1])) --k;
    if (k == floor) {
        m.ct_len = close - m.ct;
        return true;
    }
    constexpr const char* kOpen = "\",\"aad\":\"";
    if (k - i < 9 || std::memcmp(s + k - 9, kOpen, 9) != 0) return false;
    m.aad = k;
    m.aad_len = close - k;
    m.ct_len = k - 9 - m.ct;
    return true;
}

py::object text_at(const char* s, Py_ssize_t at, Py_ssize_t n) {
    return own(PyUnicode_DecodeASCII(s + at, n, "strict"));
}

// decrypt's steps for an envelope the reader has parsed into `env`
// (the module's own steps 2 to 4 with the helpers named there).
struct Members {
    py::object ek, nonce, ct, aad;
};

[[noreturn]] void unsupported() { glue::raise(PyExc_ValueError, "不支持的版本或算法。"); }

void check_version(glue::Call& c, py::handle v, py::handle alg) {
    py::object cls = c.g("AsymmetricCrypto");
    bool bad = compare(v, attr(c, cls, "VERSION"), Py_NE);
    if (!bad) bad = compare(alg, attr(c, cls, "ENC_ALG"), Py_NE);
    if (bad) unsupported();
}

// Steps 1 to 4 of decrypt, exactly as the module's steps say, for `blob`.
Members parse_envelope(glue::Call& c, py::handle blob) {
    py::object env = call(c, c.g("json_loads_bytes"), {blob.ptr()});
    py::object cls = c.g("AsymmetricCrypto");
    py::object v = glue::get(c, env, "v");
    bool bad = compare(v, attr(c, cls, "VERSION"), Py_NE);
    if (!bad) {
        py::object alg = glue::get(c, env, "alg");
        bad = compare(alg, attr(c, cls, "ENC_ALG"), Py_NE);
    }
    if (bad) unsupported();
    py::object b64d = c.g("b64d");
    auto member = [&](const char* name) {
        py::object raw = glue::item(c, env, name);
        return call(c, b64d, {raw.ptr()});
    };
    Members m;
    m.ek = member("ek");
    m.nonce = member("n");
    m.ct = member("ct");
    m.aad = glue::contains(c, env, "aad") ? member("aad") : py::none();
    return m;
}

// decrypt for an envelope of the writer's own shape, its ciphertext decoded
// chunk by chunk into the streaming decryptor; a null object when the
// reader does not apply (nothing observable has happened then).
//
// The module's steps decode ct (step 3) before the associated data, the key
// and the cipher (steps 4 to 7); here ct is decoded last, as it is
// decrypted. So whenever a step fails before ct has been read, ct is checked
// first: when its text is not exact Base64, that text may also be something
// json.loads reads otherwise (an escape, a control character), and the
// module's own steps 1 to 3 then say which error is raised.
py::object read_envelope(glue::Call& c, py::handle blob, py::handle private_pem, py::handle password) {
    if (!PyBytes_CheckExact(blob.ptr()) || PyBytes_GET_SIZE(blob.ptr()) < kReadFrom) return py::object();
    const char* s = PyBytes_AS_STRING(blob.ptr());
    Shape m;
    if (!read_shape(s, PyBytes_GET_SIZE(blob.ptr()), m) || !own_envelope_readers(c)) return py::object();

    // ct not readable as exact Base64: the module's steps decide. They
    // raise (as json.loads or b64d) or, when json.loads reads ct into exact
    // Base64 after all, give the members to go on with.
    auto settle = [&]() -> Members {
        if (glue::seal::b64_valid(c, blob, m.ct, m.ct_len)) return Members{};
        return parse_envelope(c, blob);
    };
    auto step = [&](auto&& fn) {
        try {
            return fn();
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
            settle();
            throw;
        }
    };

    // Steps 1 to 3, ct aside: the values json.loads gives for this text.
    py::object ek, nonce, aad = py::none();
    step([&] {
        py::object v = own(PyLong_FromString(std::string(s + m.v, static_cast<size_t>(m.v_len)).c_str(), nullptr, 10));
        check_version(c, v, text_at(s, m.alg, m.alg_len));
        py::object b64d = c.g("b64d");
        ek = call(c, b64d, {text_at(s, m.ek, m.ek_len).ptr()});
        nonce = call(c, b64d, {text_at(s, m.n, m.n_len).ptr()});
        // Step 4.
        if (m.aad >= 0) aad = call(c, b64d, {text_at(s, m.aad, m.aad_len).ptr()});
        return 0;
    });
    // Steps 5 to 7.
    py::object key, cipher;
    step([&] {
        py::object priv = private_key(c, private_pem, password);
        py::object pad = oaep(c);
        key = glue::method(c, priv, "decrypt", ek.ptr(), pad.ptr());
        cipher = call(c, c.g("AESGCM"), {key.ptr()});
        return 0;
    });
    const bool stream = PyBytes_CheckExact(key.ptr()) && PyBytes_CheckExact(nonce.ptr()) &&
                        PyBytes_GET_SIZE(nonce.ptr()) == 12 && m.ct_len / 4 * 3 <= kCipherMax &&
                        (aad.is_none() || (PyBytes_CheckExact(aad.ptr()) && PyBytes_GET_SIZE(aad.ptr()) <= kCipherMax)) &&
                        glue::seal::library_aesgcm(c, cipher, {"decrypt"});
    if (stream) {
        py::object plaintext;
        switch (glue::seal::decrypt_b64(c, key, nonce, blob, m.ct, m.ct_len, aad, plaintext)) {
            case glue::seal::Opened::Plaintext:
                return plaintext;
            case glue::seal::Opened::Refused: {
                // Not exact Base64 as it stands: what json.loads reads there.
                Members read = parse_envelope(c, blob);
                return glue::method(c, cipher, "decrypt", read.nonce.ptr(), read.ct.ptr(), read.aad.ptr());
            }
            case glue::seal::Opened::NotOwn:
                break;
        }
    }
    // Another cipher: the module's step 7 with ct as b64d gives it, or, when
    // b64d refuses the text read here, with the members the module's steps
    // read (or their error).
    py::object ct;
    try {
        ct = call(c, c.g("b64d"), {text_at(s, m.ct, m.ct_len).ptr()});
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        Members read = parse_envelope(c, blob);
        return glue::method(c, cipher, "decrypt", read.nonce.ptr(), read.ct.ptr(), read.aad.ptr());
    }
    return glue::method(c, cipher, "decrypt", nonce.ptr(), ct.ptr(), aad.ptr());
}

py::object decrypt(glue::Call& c) {
    enum { BLOB, PRIVATE_PEM, PRIVATE_PASSWORD };
    py::handle blob = c[BLOB], private_pem = c[PRIVATE_PEM], password = c[PRIVATE_PASSWORD];
    return guarded(c, "解密失败: ", [&]() -> py::object {
        if (py::object plaintext = read_envelope(c, blob, private_pem, password)) return plaintext;
        Members m = parse_envelope(c, blob);
        py::object priv = private_key(c, private_pem, password);
        py::object pad = oaep(c);
        py::object key = glue::method(c, priv, "decrypt", m.ek.ptr(), pad.ptr());
        py::object cipher = call(c, c.g("AESGCM"), {key.ptr()});
        return glue::method(c, cipher, "decrypt", m.nonce.ptr(), m.ct.ptr(), m.aad.ptr());
    });
}

// ---------------------------------------------------------------------------
// Signatures
// ---------------------------------------------------------------------------

py::object sign(glue::Call& c) {
    enum { DATA, PRIVATE_PEM, PRIVATE_PASSWORD };
    py::handle data = c[DATA], private_pem = c[PRIVATE_PEM], password = c[PRIVATE_PASSWORD];
    return guarded(c, "签名失败: ", [&]() -> py::object {
        if (!is_bytes_like(data)) type_error("data 必须是 bytes 或 bytearray。");
        py::object priv = private_key(c, private_pem, password);
        py::object pad = pss(c);
        py::object h = sha256(c);
        py::object sig = glue::method(c, priv, "sign", data.ptr(), pad.ptr(), h.ptr());
        py::object cls = c.g("AsymmetricCrypto");
        py::dict env;
        set_item(c, env, "v", attr(c, cls, "VERSION"));
        set_item(c, env, "alg", attr(c, cls, "SIG_ALG"));
        set_item(c, env, "sig", call(c, c.g("b64encode"), {sig.ptr()}));
        return call(c, c.g("json_dumps_bytes"), {env.ptr()});
    });
}

py::object verify(glue::Call& c) {
    enum { DATA, SIGNATURE_BLOB, PUBLIC_PEM };
    py::handle data = c[DATA], blob = c[SIGNATURE_BLOB], public_pem = c[PUBLIC_PEM];
    try {
        if (!is_bytes_like(data)) type_error("data 必须是 bytes 或 bytearray。");
        py::object env = call(c, c.g("json_loads_bytes"), {blob.ptr()});
        py::object cls = c.g("AsymmetricCrypto");
        py::object v = glue::get(c, env, "v");
        if (compare(v, attr(c, cls, "VERSION"), Py_NE)) return py::bool_(false);
        py::object alg = glue::get(c, env, "alg");
        if (compare(alg, attr(c, cls, "SIG_ALG"), Py_NE)) return py::bool_(false);
        py::object raw = glue::item(c, env, "sig");
        py::object sig = call(c, c.g("b64d"), {raw.ptr()});
        py::object pub = public_key(c, public_pem);
        py::object pad = pss(c);
        py::object h = sha256(c);
        glue::method(c, pub, "verify", sig.ptr(), data.ptr(), pad.ptr(), h.ptr());
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        // InvalidSignature first (a mismatch), then anything else of Exception.
        bool mismatch = false;
        try {
            mismatch = e.matches(c.g("InvalidSignature"));
        } catch (py::error_already_set& inner) {
            if (!glue::is_exception(inner)) throw;
        }
        if (mismatch || glue::is_exception(e)) return py::bool_(false);
        throw;
    }
}

// ---------------------------------------------------------------------------
// Demonstration
// ---------------------------------------------------------------------------

py::object demo(glue::Call& c) {
    enum { PASSWORD };
    py::handle password = c[PASSWORD];
    py::object crypto = c.g("AsymmetricCrypto");
    py::object size = py::int_(2048);
    py::object pair = call(c, attr(c, crypto, "generate_keypair"), {},
                           {{"key_size", size.ptr()}, {"private_password", password.ptr()}});
    py::object keys[2];
    glue::unpack(pair, keys, 2);
    py::object priv = keys[0], pub = keys[1];

    py::object msg = glue::method(c, py::str("Hello, hybrid encryption! \xf0\x9f\x94\x90"), "encode", glue::lit(c, "utf-8"));
    py::object meta = py::bytes("meta:example");
    py::object blob = call(c, attr(c, crypto, "encrypt"), {msg.ptr(), pub.ptr()}, {{"aad", meta.ptr()}});
    py::object pt = call(c, attr(c, crypto, "decrypt"), {blob.ptr(), priv.ptr()},
                         {{"private_password", password.ptr()}});
    if (compare(pt, msg, Py_NE)) glue::raise_instance(glue::call0(py::handle(PyExc_AssertionError)));
    glue::print(c, "Decrypt OK:", glue::method(c, pt, "decode", glue::lit(c, "utf-8")));

    py::object sig = call(c, attr(c, crypto, "sign"), {msg.ptr(), priv.ptr()},
                          {{"private_password", password.ptr()}});
    py::object ok = call(c, attr(c, crypto, "verify"), {msg.ptr(), sig.ptr(), pub.ptr()});
    glue::print(c, "Verify OK:", ok);
    py::object bang = py::bytes("!");
    py::object tampered = own(PyNumber_Add(msg.ptr(), bang.ptr()));
    py::object bad = call(c, attr(c, crypto, "verify"), {tampered.ptr(), sig.ptr(), pub.ptr()});
    glue::print(c, "Verify with tamper:", bad);
    return py::none();
}

}  // namespace

HALVORA_MODULE(asymseal) {
    glue::future_annotations(m);
    m.attr("Tuple") = glue::import_from("typing", "Tuple");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("os") = glue::import("os");
    m.attr("tempfile") = glue::import("tempfile");
    m.attr("serialization") = glue::import_from("cryptography.hazmat.primitives", "serialization");
    m.attr("hashes") = glue::import_from("cryptography.hazmat.primitives", "hashes");
    m.attr("rsa") = glue::import_from("cryptography.hazmat.primitives.asymmetric", "rsa");
    m.attr("padding") = glue::import_from("cryptography.hazmat.primitives.asymmetric", "padding");
    m.attr("AESGCM") = glue::import_from("cryptography.hazmat.primitives.ciphers.aead", "AESGCM");
    m.attr("InvalidSignature") = glue::import_from("cryptography.exceptions", "InvalidSignature");
    m.attr("b64d") = glue::import_from("halvora.utils.strings", "b64d");
    m.attr("b64encode") = glue::import_from("halvora.utils.strings", "b64encode");
    m.attr("json_dumps_bytes") = glue::import_from("halvora.utils.strings", "json_dumps_bytes");
    m.attr("json_loads_bytes") = glue::import_from("halvora.utils.strings", "json_loads_bytes");

    py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
    m.attr("AsymmetricCryptoError") = glue::make_class(
        m, "AsymmetricCryptoError", py::make_tuple(exception), [](py::object) {},
        "统一异常封装，便于上层捕获与处理");

    m.attr("AsymmetricCrypto") = glue::make_class(m, "AsymmetricCrypto", py::tuple(), [&](py::object ns) {
        ns["VERSION"] = 1;
        ns["ENC_ALG"] = "RSA-OAEP-AESGCM";
        ns["SIG_ALG"] = "RSA-PSS-SHA256";
        ns["generate_keypair"] = glue::staticmethod(glue::function(
            m, "AsymmetricCrypto.generate_keypair",
            "(*, key_size: int = 2048, private_password: Optional[bytes] = None, "
            "save_to: Optional[str] = None) -> Tuple[bytes, bytes]",
            generate_keypair,
            "生成 RSA 密钥对（公钥指数 65537）。\n\n"
            "Args:\n"
            "    key_size: 模长，仅支持 2048/3072/4096。\n"
            "    private_password: 非空时用其加密私钥（PKCS#8，库的最佳可用方案）。\n"
            "    save_to: 非空时把 private.pem（仅属主可读写，原子写入）与 public.pem 写入该目录。\n\n"
            "Returns:\n"
            "    (私钥 PEM, 公钥 PEM) 字节串。\n\n"
            "Raises:\n"
            "    AsymmetricCryptoError: 任何失败，前缀“生成密钥对失败: ”。"));
        ns["encrypt"] = glue::staticmethod(glue::function(
            m, "AsymmetricCrypto.encrypt",
            "(plaintext: bytes, public_pem: bytes, *, aad: Optional[bytes] = None) -> bytes", encrypt,
            "混合加密：随机 AES-256-GCM 密钥加密数据，RSA-OAEP(SHA-256) 加密该密钥。\n\n"
            "Args:\n"
            "    plaintext: 待加密的 bytes 或 bytearray。\n"
            "    public_pem: 接收方 RSA 公钥 PEM（或已加载的 RSAPublicKey）。\n"
            "    aad: 可选的附加认证数据（随信封传输，不加密）。\n\n"
            "Returns:\n"
            "    JSON 信封字节串（v、alg、ek、n、ct，以及可选的 aad）。\n\n"
            "Raises:\n"
            "    AsymmetricCryptoError: 任何失败，前缀“加密失败: ”。"));
        ns["decrypt"] = glue::staticmethod(glue::function(
            m, "AsymmetricCrypto.decrypt",
            "(blob: bytes, private_pem: bytes, *, private_password: Optional[bytes] = None) -> bytes",
            decrypt,
            "解开 encrypt 生成的 JSON 信封。\n\n"
            "Args:\n"
            "    blob: JSON 信封字节串。\n"
            "    private_pem: 对应的 RSA 私钥 PEM（或已加载的 RSAPrivateKey，多次解密时只需加载一次）。\n"
            "    private_password: 私钥 PEM 的口令（未加密私钥为 None；已加载的私钥不需要口令）。\n\n"
            "Returns:\n"
            "    明文 bytes。\n\n"
            "Raises:\n"
            "    AsymmetricCryptoError: 任何失败（版本/算法不符、篡改、密钥或口令错误），前缀“解密失败: ”。"));
        ns["sign"] = glue::staticmethod(glue::function(
            m, "AsymmetricCrypto.sign",
            "(data: bytes, private_pem: bytes, *, private_password: Optional[bytes] = None) -> bytes",
            sign,
            "RSA-PSS(SHA-256, MGF1-SHA-256, 最大盐长) 签名。\n\n"
            "Args:\n"
            "    data: 待签名的 bytes 或 bytearray。\n"
            "    private_pem: RSA 私钥 PEM（或已加载的 RSAPrivateKey）。\n"
            "    private_password: 私钥 PEM 的口令（未加密私钥为 None；已加载的私钥不需要口令）。\n\n"
            "Returns:\n"
            "    JSON 签名信封字节串（v、alg、sig）。\n\n"
            "Raises:\n"
            "    AsymmetricCryptoError: 任何失败，前缀“签名失败: ”。"));
        ns["verify"] = glue::staticmethod(glue::function(
            m, "AsymmetricCrypto.verify", "(data: bytes, signature_blob: bytes, public_pem: bytes) -> bool",
            verify,
            "校验 sign 生成的签名信封。\n\n"
            "Args:\n"
            "    data: 被签名的数据。\n"
            "    signature_blob: JSON 签名信封字节串。\n"
            "    public_pem: RSA 公钥 PEM（或已加载的 RSAPublicKey）。\n\n"
            "Returns:\n"
            "    签名有效为 True；任何失败（含格式错误）均为 False，不抛出异常。"));
    }, "RSA 密钥对、混合加密（RSA-OAEP + AES-GCM）与 RSA-PSS 签名；全部操作均为静态方法。");

    glue::def(m, "_demo", "(*, password: bytes = b'demo-password') -> None", demo,
              "演示：生成带口令的密钥对，加解密一条消息并签名、验签（含篡改）。");
}
