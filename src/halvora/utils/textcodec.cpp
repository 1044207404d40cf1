// halvora.utils.textcodec: strict standard Base64 text for byte strings.
#include <cstring>

#include "glue.hpp"

namespace py = pybind11;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet letters, 64 for '=', 255 for everything else.
struct DecodeTable {
    unsigned char v[256];
    // Runs at compile time. The fill with 255 has to come first, since the next steps overwrite
    // only the 65 bytes that have a meaning.
    constexpr DecodeTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 255;
        // The bound of 64 leaves out the terminating NUL of kAlphabet, so byte 0 stays at 255 and
        // is refused like other foreign bytes.
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        v[static_cast<unsigned char>('=')] = 64;
    }
};
constexpr DecodeTable kDecode;

// Writes (n + 2) / 3 * 4 characters and no terminator; the caller must have sized `out` for that.
// "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
void encode_into(const unsigned char* in, Py_ssize_t n, char* out) {
    Py_ssize_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // One byte left fills two letters, the second with four zero bits at its end: "a" (0x61) gives
    // 24 and 16, so "YQ==".
    if (n - i == 1) {
        unsigned v = in[i] << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
}

// Decodes exact Base64 (alphabet only, length a multiple of four, at most
// two '=' and only at the very end). NULL without an error set when the
// text is not exact Base64.
PyObject* decode_strict(const unsigned char* s, Py_ssize_t n) {
    if (n % 4) return nullptr;
    Py_ssize_t pad = 0;
    // Only the last two characters count as padding. A '=' further forward stays in the part
    // looked up in the table, where its 64 is refused: "====" has pad 2 and fails on its first
    // character.
    if (n >= 1 && s[n - 1] == '=') pad = (n >= 2 && s[n - 2] == '=') ? 2 : 1;
    const Py_ssize_t body = n - pad;
    // Each '=' stands for one byte less: "YQ==" gives 3 - 2 = 1. Empty text gives 0 and ends as
    // empty bytes, not as a failure.
    Py_ssize_t outlen = n / 4 * 3 - pad;
    PyObject* out = PyBytes_FromStringAndSize(nullptr, outlen);
    if (!out) return nullptr;
    unsigned char* o = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out));
    Py_ssize_t i = 0;
    // With padding, body is n - 1 or n - 2, so the loop stops before the last group and leaves i
    // at its start.
    for (; i + 4 <= body; i += 4) {
        unsigned a = kDecode.v[s[i]], b = kDecode.v[s[i + 1]], c = kDecode.v[s[i + 2]],
                 d = kDecode.v[s[i + 3]];
        // Letter values fit in six bits, so the OR reaches 64 only if at least one of the four is
        // '=' or a foreign byte. One test covers the group.
        if ((a | b | c | d) >= 64) {
            Py_DECREF(out);
            return nullptr;
        }
        unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
        *o++ = static_cast<unsigned char>(v >> 16);
        *o++ = static_cast<unsigned char>(v >> 8);
        *o++ = static_cast<unsigned char>(v);
    }
    if (pad) {
        unsigned a = kDecode.v[s[i]], b = kDecode.v[s[i + 1]];
        // With two '=' the third position holds padding, whose table value 64 would fail the check
        // below; zero stands in for it.
        unsigned c = pad == 1 ? kDecode.v[s[i + 2]] : 0;
        if (a >= 64 || b >= 64 || c >= 64) {
            Py_DECREF(out);
            return nullptr;
        }
        unsigned v = (a << 18) | (b << 12) | (c << 6);
        *o++ = static_cast<unsigned char>(v >> 16);
        if (pad == 1) *o++ = static_cast<unsigned char>(v >> 8);
    }
    return out;
}

py::object b64encode(glue::Call& c) {
    PyObject* b = c[0].ptr();
    if (!PyBytes_Check(b) && !PyByteArray_Check(b))
        glue::raise(PyExc_TypeError, "b64e 入参必须是 bytes/bytearray");
    py::object base64 = c.g("base64");
    if (!glue::is_library_module(c, base64, "base64")) {
        // The replacement module gets real bytes even when the argument is a bytearray.
        py::object raw = py::reinterpret_steal<py::object>(PyBytes_FromObject(b));
        if (!raw) throw py::error_already_set();
        return base64.attr("b64encode")(raw).attr("decode")("ascii");
    }
    const unsigned char* in;
    Py_ssize_t n;
    if (PyBytes_Check(b)) {
        in = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(b));
        n = PyBytes_GET_SIZE(b);
    } else {
        in = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(b));
        n = PyByteArray_GET_SIZE(b);
    }
    // Keeps the length computed next from overflowing Py_ssize_t; it must stay ahead of that
    // multiplication.
    if (n > (PY_SSIZE_T_MAX - 3) / 4 * 3) throw std::bad_alloc();
    Py_ssize_t outlen = (n + 2) / 3 * 4;
    // A maximum character of 127 gives an ASCII string with one byte per character, which is what
    // lets encode_into write through a char pointer.
    PyObject* s = PyUnicode_New(outlen, 127);
    if (!s) throw py::error_already_set();
    encode_into(in, n, static_cast<char*>(PyUnicode_DATA(s)));
    return py::reinterpret_steal<py::object>(s);
}

[[noreturn]] void decode_failed(const py::error_already_set& e) {
    glue::raise_from(PyExc_ValueError, py::str("Base64 解码失败: ") + glue::exc_str(e), e);
}

py::object b64decode(glue::Call& c) {
    PyObject* s = c[0].ptr();
    if (!PyUnicode_Check(s)) glue::raise(PyExc_TypeError, "b64d 入参必须是 str");
    py::object base64 = c.g("base64");
    bool real = glue::is_library_module(c, base64, "base64");
    // decode_strict reads one byte per character, so only ASCII strings may reach it.
    if (real && PyUnicode_IS_ASCII(s)) {
        PyObject* out = decode_strict(reinterpret_cast<const unsigned char*>(PyUnicode_DATA(s)),
                                      PyUnicode_GET_LENGTH(s));
        if (out) return py::reinterpret_steal<py::object>(out);
        // NULL has two meanings here. A pending error is a failed allocation and must be thrown;
        // without one the text is just not exact, and the slower path below finds the reason.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // Not exact Base64 (or a substituted base64 module): the library's
    // validating decoder says why.
    try {
        py::object out = base64.attr("b64decode")(py::handle(s), py::arg("validate") = true);
        if (!real) return out;
        // The validating decoder lets surplus "=" after a complete group
        // through ("YWJj="); that is not exact Base64 either.
        PyErr_SetString(py::module_::import("binascii").attr("Error").ptr(),
                        "Excess data after padding");
        // Thrown inside the try on purpose of control flow: the handler below catches it, so this
        // case leaves through decode_failed like the library's own errors.
        throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        decode_failed(e);
    }
}

}  // namespace

HALVORA_MODULE(textcodec) {
    // Both functions fetch this name again on each call, so a replaced attribute can take effect
    // after import.
    m.attr("base64") = glue::import("base64");
    glue::def(m, "b64encode", "(b: bytes) -> str", b64encode,
              "Base64 编码为 ASCII 字符串（无换行），入参必须是 bytes。");
    glue::def(m, "b64decode", "(s: str) -> bytes", b64decode,
              "Base64 字符串解码为 bytes；附带基本校验。");
}
