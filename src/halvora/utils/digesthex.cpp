// halvora.utils.digesthex: MD5 of the text form of any value.
#include "fastpath.hpp"
#include "glue.hpp"
#include "ops.hpp"

#include <cstdint>
#include <cstring>

namespace py = pybind11;

namespace {

using glue::failed;
using glue::failed_absorbing;
using glue::maybe;
using glue::ok;

// "(text: Any, length: int = 32, isHex: bool = True)"
enum { TEXT, LENGTH, IS_HEX };

// v == n for a C long, by the interpreter's equality, for the absorbing
// path below: -1 with the error pending (glue::equals throws instead).
int equals_long(PyObject* v, long n) {
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long x = PyLong_AsLongAndOverflow(v, &overflow);
        return !overflow && x == n;
    }
    py::object k = maybe(PyLong_FromLong(n));
    if (!k) return -1;
    return PyObject_RichCompareBool(v, k.ptr(), Py_EQ);
}

// hashlib.md5 as the module's attribute, read again only when the
// module's namespace has changed.
glue::fast::AttrSeen md5_seen;

// MD5 (RFC 1321) of a short text, for when hashlib.md5 is the library's own
// constructor: the same digest without a hasher object.
struct Md5 {
    uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

    static uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

    void block(const unsigned char* p) {
        static constexpr uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static constexpr int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
                   uint32_t(p[4 * i + 3]) << 24;
        uint32_t A = a, B = b, C = c, D = d;
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = (B & C) | (~B & D);
                g = i;
            } else if (i < 32) {
                f = (D & B) | (~D & C);
                g = (5 * i + 1) & 15;
            } else if (i < 48) {
                f = B ^ C ^ D;
                g = (3 * i + 5) & 15;
            } else {
                f = C ^ (B | ~D);
                g = (7 * i) & 15;
            }
            const uint32_t t = D;
            D = C;
            C = B;
            B = B + rotl(A + f + K[i] + m[g], R[i]);
            A = t;
        }
        a += A;
        b += B;
        c += C;
        d += D;
    }

    // The 16-byte digest of p[0..n).
    static void digest(const unsigned char* p, size_t n, unsigned char out[16]) {
        Md5 h;
        size_t i = 0;
        for (; i + 64 <= n; i += 64) h.block(p + i);
        unsigned char tail[128] = {};
        const size_t rest = n - i;
        std::memcpy(tail, p + i, rest);
        tail[rest] = 0x80;
        const size_t len = rest + 1 + 8 <= 64 ? 64 : 128;
        const uint64_t bits = static_cast<uint64_t>(n) * 8;
        for (int k = 0; k < 8; ++k) tail[len - 8 + k] = static_cast<unsigned char>(bits >> (8 * k));
        h.block(tail);
        if (len == 128) h.block(tail + 64);
        const uint32_t words[4] = {h.a, h.b, h.c, h.d};
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j) out[4 * k + j] = static_cast<unsigned char>(words[k] >> (8 * j));
    }
};

// Texts up to this many bytes are hashed here when hashlib.md5 is the
// library's; longer ones by the library's hasher.
constexpr Py_ssize_t kOwnDigestUpTo = 4096;

// Lower-case hex of a digest, as hexdigest() writes it: two characters per
// byte from one table.
struct HexPairs {
    char v[256][2];
    constexpr HexPairs() : v() {
        const char* digits = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            v[i][0] = digits[i >> 4];
            v[i][1] = digits[i & 15];
        }
    }
};
constexpr HexPairs kHexPairs;

PyObject* hex_of(const unsigned char* p, Py_ssize_t n) {
    PyObject* s = PyUnicode_New(2 * n, 127);
    if (!s) return nullptr;
    char* d = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(d + 2 * i, kHexPairs.v[p[i]], 2);
    return s;
}

// The whole digest as lower-case hex; empty with an error set on failure.
py::object md5_hex(glue::Call& c, py::handle text) {
    py::object form = glue::try_str(c, text);
    if (!form) return form;
    PyObject* f = form.ptr();
    py::object hashlib = c.g("hashlib");
    // The interpreter's own constructor (by identity), which feeds bytes
    // given to it exactly as one update() call does.
    const bool library = glue::is_library_function(c, hashlib, "hashlib", "md5");
    if (library && PyUnicode_CheckExact(f) && PyUnicode_IS_ASCII(f) && PyUnicode_GET_LENGTH(f) <= kOwnDigestUpTo) {
        unsigned char digest[16];
        Md5::digest(PyUnicode_1BYTE_DATA(f), static_cast<size_t>(PyUnicode_GET_LENGTH(f)), digest);
        return maybe(hex_of(digest, 16));
    }
    py::object data;
    if (PyUnicode_CheckExact(f) && PyUnicode_IS_ASCII(f))
        data = maybe(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(f)),
                                               PyUnicode_GET_LENGTH(f)));
    else
        data = PyUnicode_Check(f) ? maybe(PyUnicode_AsUTF8String(f))
                                  : glue::try_method(c, form, "encode", glue::lit(c, "utf-8"), glue::lit(c, "strict"));
    if (!data) return data;
    py::object hasher;
    bool feed = false;
    {
        py::object ctor;
        try {
            ctor = glue::fast::module_attr(c, hashlib, "md5", md5_seen);
        } catch (py::error_already_set& e) {
            e.restore();
            return py::object();
        }
        // Not for security: say so where the platform honours the flag.
        PyObject* kwnames = c.kwnames("usedforsecurity");
        feed = library;
        hasher = feed ? glue::try_call(ctor, {data.ptr(), Py_False}, kwnames)
                      : glue::try_call(ctor, {Py_False}, kwnames);
        bool update = false;
        if (!hasher && PyErr_ExceptionMatches(PyExc_TypeError)) {
            glue::absorb(PyExc_TypeError);  // no usedforsecurity on this platform
            hasher = glue::try_call0(ctor);
            update = static_cast<bool>(hasher);
        } else if (hasher && !feed) {
            update = true;
        }
        if (update && !glue::try_method(c, hasher, "update", data)) return py::object();
    }
    if (!hasher) return hasher;
    if (feed) {
        // The library's hasher: its digest() bytes, written out as hex.
        py::object digest = glue::try_method(c, hasher, "digest");
        if (!digest) return digest;
        if (!PyBytes_CheckExact(digest.ptr())) {
            PyErr_SetString(PyExc_TypeError, "digest() did not return bytes");
            return py::object();
        }
        return maybe(hex_of(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(digest.ptr())),
                            PyBytes_GET_SIZE(digest.ptr())));
    }
    return glue::try_method(c, hasher, "hexdigest");
}

// isHex's truth for the absorbing path: -1 with the error pending.
int hex_wanted(py::handle flag) {
    try {
        return glue::truth(flag) ? 1 : 0;
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
}

py::object md5(glue::Call& c) {
    py::handle text = c[TEXT];
    PyObject* length = c[LENGTH].ptr();
    if (text.is_none()) return failed();
    py::object hex = md5_hex(c, text);
    if (!hex) return failed_absorbing();
    int truth = hex_wanted(c[IS_HEX]);
    if (truth < 0) return failed_absorbing();
    if (!truth) return ok(std::move(hex));
    int is16 = equals_long(length, 16);
    if (is16 < 0) return failed_absorbing();
    if (is16) {
        py::object mid = maybe(PySequence_GetSlice(hex.ptr(), 8, 24));
        if (!mid) return failed_absorbing();
        return ok(std::move(mid));
    }
    int is32 = equals_long(length, 32);
    if (is32 < 0) return failed_absorbing();
    if (is32) return ok(std::move(hex));
    return failed();
}

}  // namespace

HALVORA_MODULE(digesthex) {
    m.attr("hashlib") = glue::import("hashlib");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    glue::def(m, "md5", "(text: Any, length: int = 32, isHex: bool = True) -> tuple[bool, Optional[str]]",
              md5,
              "计算输入内容的 MD5 值。\n\n"
              "Args:\n"
              "    text: 任意可转换为文本的输入（取其 str() 文本形式，UTF-8 编码）。\n"
              "    length: 输出长度，16 或 32，默认 32。\n"
              "    isHex: 是否输出十六进制文本，默认 True。\n\n"
              "Returns:\n"
              "    tuple[bool, Optional[str]]: (是否成功, 摘要文本或 None)。");
}
