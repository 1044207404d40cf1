// halvora.utils.strings: the text helpers of the crypto envelopes: strict
// standard Base64 (RFC 4648 alphabet, "=" padding, one line) and JSON bytes.
#include "glue.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace py = pybind11;

namespace {

// The position of a character is its six-bit value, so the order must not change. Reverse derives
// its table from this one, which keeps encoder and decoder in step.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Above this many input bytes the coders run without the GIL.
constexpr Py_ssize_t kReleaseGil = 64 * 1024;

// Reverse alphabet: 0..63 for data characters, 64 for "=", 255 otherwise.
struct Reverse {
    uint8_t v[256];
    // Fills in order: everything is marked invalid first, then the 64 data characters and "="
    // overwrite their slots. Being constexpr, the table is computed at compile time and needs no
    // start-up code.
    constexpr Reverse() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 255;
        for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
        v[static_cast<uint8_t>('=')] = 64;
    }
};
constexpr Reverse kReverse;

// Writes exactly (n + 2) / 3 * 4 characters and no terminator; the caller supplies a buffer of
// that size. It touches no Python objects, which is what allows it to run without the GIL.
void encode_block(const uint8_t* in, Py_ssize_t n, char* out) {
    Py_ssize_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form one 24-bit number that is cut into four six-bit indexes. "Man" is
        // 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
        uint32_t w = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[0] = kAlphabet[(w >> 18) & 63];
        out[1] = kAlphabet[(w >> 12) & 63];
        out[2] = kAlphabet[(w >> 6) & 63];
        out[3] = kAlphabet[w & 63];
        out += 4;
    }
    Py_ssize_t rest = n - i;
    // One byte left over fills two characters, the second padded with zero bits: "M" gives indexes
    // 19 and 16, hence "TQ==". When nothing is left over, neither branch runs.
    if (rest == 1) {
        uint32_t w = uint32_t(in[i]) << 16;
        out[0] = kAlphabet[(w >> 18) & 63];
        out[1] = kAlphabet[(w >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (rest == 2) {
        // Two bytes left over fill three characters, so "Ma" becomes "TWE=".
        uint32_t w = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out[0] = kAlphabet[(w >> 18) & 63];
        out[1] = kAlphabet[(w >> 12) & 63];
        out[2] = kAlphabet[(w >> 6) & 63];
        out[3] = '=';
    }
}

// Checks `s` (n ASCII characters) for exact Base64: alphabet only, length a
// multiple of four, at most two "=" and only at the very end. Returns the
// decoded length, or -1 with `why` set.
Py_ssize_t validate(const uint8_t* s, Py_ssize_t n, const char*& why) {
    // Stays at n when there is no "=", which makes the second loop empty and the padding count
    // zero.
    Py_ssize_t pad_at = n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        uint8_t v = kReverse.v[s[i]];
        if (v == 255) {
            why = "Only base64 data is allowed";
            return -1;
        }
        if (v == 64) {
            pad_at = i;
            break;
        }
    }
    // From the first "=" on, only "=" may follow. "TQ=x" fails as excess data, while a character
    // outside the alphabet gets the same message as in the first loop.
    for (Py_ssize_t i = pad_at; i < n; ++i) {
        if (s[i] != '=') {
            why = kReverse.v[s[i]] == 255 ? "Only base64 data is allowed" : "Excess data after padding";
            return -1;
        }
    }
    const Py_ssize_t pads = n - pad_at;
    // Padding must complete a group that has been started. "TWFu=" fails because pad_at % 4 is 0,
    // and "TWE==" fails because 3 + 2 exceeds 4. Three or more "=" are refused outright.
    if (pads > 2 || (pads > 0 && (pad_at % 4 == 0 || pad_at % 4 + pads > 4))) {
        why = "Excess padding not allowed";
        return -1;
    }
    // Catches what is too short: "TWF" without padding, or "TQ=" with one "=" missing, which
    // passes the test above because 2 + 1 does not exceed 4.
    if (n % 4 != 0) {
        why = "Incorrect padding";
        return -1;
    }
    // Each group of four gives three bytes, less one per "=": "TQ==" gives 3 - 2 = 1. Empty text
    // gives 0, a valid result and not an error.
    return n / 4 * 3 - pads;
}

// Performs no checks of its own: the text must have passed validate, and outlen must be the length
// it returned. Like the encoder it uses no Python objects.
void decode_block(const uint8_t* s, Py_ssize_t n, uint8_t* out, Py_ssize_t outlen) {
    // Counts only groups without padding. "TQ==" has outlen 1, so full is 0 and its group is left
    // to the tail code below.
    Py_ssize_t full = outlen / 3, i = 0;
    for (Py_ssize_t g = 0; g < full; ++g, i += 4) {
        uint32_t w = (uint32_t(kReverse.v[s[i]]) << 18) | (uint32_t(kReverse.v[s[i + 1]]) << 12) |
                     (uint32_t(kReverse.v[s[i + 2]]) << 6) | kReverse.v[s[i + 3]];
        *out++ = uint8_t(w >> 16);
        *out++ = uint8_t(w >> 8);
        *out++ = uint8_t(w);
    }
    Py_ssize_t rest = outlen - full * 3;
    if (rest > 0) {
        // The tail reads two characters for one byte and three for two bytes. The "=" positions
        // are never looked up, since their table value of 64 would set a bit that belongs to a
        // neighbouring character.
        uint32_t w = (uint32_t(kReverse.v[s[i]]) << 18) | (uint32_t(kReverse.v[s[i + 1]]) << 12);
        if (rest == 2) w |= uint32_t(kReverse.v[s[i + 2]]) << 6;
        *out++ = uint8_t(w >> 16);
        if (rest == 2) *out++ = uint8_t(w >> 8);
    }
}

// Does not return, and b64d depends on that: after a failed validation the length is -1 and must
// not reach the allocation.
[[noreturn]] void decode_error(const char* why) {
    glue::raise(PyExc_ValueError, py::str(std::string("Base64 解码失败: ") + why));
}

py::object b64encode(glue::Call& c) {
    PyObject* b = c[0].ptr();
    // Only bytes, bytearray and their subclasses are accepted; other buffer types such as
    // memoryview raise TypeError.
    if (!PyBytes_Check(b) && !PyByteArray_Check(b)) {
        PyErr_SetString(PyExc_TypeError, "b64encode 入参必须是 bytes/bytearray");
        throw py::error_already_set();
    }
    Py_buffer view;
    // While this view is held, a bytearray cannot be resized, so the source pointer stays valid
    // even when the GIL is released. Each exit after this point has to release the view.
    if (PyObject_GetBuffer(b, &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    const Py_ssize_t n = view.len;
    // Guards the size calculation: the output is a third longer than the input, so a larger n
    // could push outlen past PY_SSIZE_T_MAX.
    if (n > (PY_SSIZE_T_MAX / 4) * 3 - 3) {
        PyBuffer_Release(&view);
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    // Rounds up to whole groups: 0 bytes give 0 characters, 1 to 3 give 4, and 4 give 8.
    const Py_ssize_t outlen = (n + 2) / 3 * 4;
    // A maximum character of 127 requests the compact ASCII form with one byte per character, so
    // the encoder can write straight into the string. This is allowed because no other code has
    // seen the new object yet.
    PyObject* out = PyUnicode_New(outlen, 127);
    if (!out) {
        PyBuffer_Release(&view);
        throw py::error_already_set();
    }
    char* dst = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out));
    const auto* src = static_cast<const uint8_t*>(view.buf);
    if (n >= kReleaseGil) {
        Py_BEGIN_ALLOW_THREADS encode_block(src, n, dst);
        Py_END_ALLOW_THREADS
    } else {
        encode_block(src, n, dst);
    }
    PyBuffer_Release(&view);
    return py::reinterpret_steal<py::object>(out);
}

py::object b64d(glue::Call& c) {
    PyObject* s = c[0].ptr();
    if (!PyUnicode_Check(s)) {
        PyErr_SetString(PyExc_TypeError, "b64d 入参必须是 str");
        throw py::error_already_set();
    }
    // An ASCII str stores one byte per character, so the length in characters is also the number
    // of bytes that validate and decode_block read.
    if (!PyUnicode_IS_ASCII(s)) decode_error("string argument should contain only ASCII characters");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const auto* src = reinterpret_cast<const uint8_t*>(PyUnicode_1BYTE_DATA(s));
    const char* why = nullptr;
    Py_ssize_t outlen;
    if (n >= kReleaseGil) {
        // Only raw bytes of an immutable str are read here. A failure is merely noted in why, and
        // the Python exception is raised once the GIL is held again.
        Py_BEGIN_ALLOW_THREADS outlen = validate(src, n, why);
        Py_END_ALLOW_THREADS
    } else {
        outlen = validate(src, n, why);
    }
    if (outlen < 0) decode_error(why);
    // The bytes object is created uninitialised at its exact size; decode_block then fills all
    // outlen bytes before it is returned.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, outlen);
    if (!out) throw py::error_already_set();
    auto* dst = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out));
    if (n >= kReleaseGil) {
        Py_BEGIN_ALLOW_THREADS decode_block(src, n, dst, outlen);
        Py_END_ALLOW_THREADS
    } else {
        decode_block(src, n, dst, outlen);
    }
    return py::reinterpret_steal<py::object>(out);
}

// A str that json.dumps writes unchanged between quotes.
bool plain_text(PyObject* s) {
    // Subclasses of str are refused, since this path is meant for plain values only. DEL (0x7f)
    // falls outside the accepted range because json.dumps escapes it, as it does control
    // characters, quotes and backslashes.
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return false;
    const auto* p = PyUnicode_1BYTE_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (p[i] < 0x20 || p[i] > 0x7e || p[i] == '"' || p[i] == '\\') return false;
    return true;
}

// The bytes json.dumps(obj, separators=(",", ":")) gives for a dict of
// plain str keys to plain str or int values; false for anything else.
bool write_flat_object(PyObject* obj, std::string& out) {
    // Works in two passes: the first checks types and adds up a size, the second writes. No Python
    // code runs in between, so the dict cannot change while the GIL is held.
    if (!PyDict_CheckExact(obj)) return false;
    Py_ssize_t pos = 0, size = 2;
    PyObject *k, *v;
    while (PyDict_Next(obj, &pos, &k, &v)) {
        if (!plain_text(k)) return false;
        if (PyUnicode_CheckExact(v)) {
            if (!plain_text(v)) return false;
            size += PyUnicode_GET_LENGTH(v) + 2;
        } else if (PyLong_CheckExact(v)) {
            // A generous allowance: a 64-bit integer needs at most 20 characters, sign included.
            // For {"a":1} the estimate is 2 + 24 + 1 + 4 = 31, while 7 bytes are written.
            size += 24;
        } else {
            return false;
        }
        size += PyUnicode_GET_LENGTH(k) + 4;
    }
    out.reserve(static_cast<size_t>(size));
    out += '{';
    pos = 0;
    bool first = true;
    while (PyDict_Next(obj, &pos, &k, &v)) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out.append(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(k)), PyUnicode_GET_LENGTH(k));
        out += "\":";
        if (PyUnicode_CheckExact(v)) {
            out += '"';
            out.append(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(v)), PyUnicode_GET_LENGTH(v));
            out += '"';
        } else {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            // An integer beyond 64 bits leaves the job to json.dumps. Part of the text is already
            // in out by then, so the caller must discard it when the result is false.
            if (overflow) return false;
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            out += std::to_string(x);
        }
    }
    out += '}';
    return true;
}

// json.dumps(obj, separators=(",", ":")) as UTF-8 bytes (ASCII, since
// non-ASCII characters are escaped).
py::object json_dumps_bytes(glue::Call& c) {
    py::object json = c.g("json");
    // The direct writer is tried only when this check accepts json.dumps; in other cases, and for
    // values the writer refuses, the call below decides the output.
    if (glue::is_library_function(c, json, "json", "dumps")) {
        std::string out;
        if (write_flat_object(c[0].ptr(), out)) {
            PyObject* b = PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
            if (!b) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(b);
        }
    }
    PyObject* dumps = PyObject_GetAttr(json.ptr(), c.name("dumps"));
    if (!dumps) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(dumps);
    PyObject* seps = PyTuple_New(2);
    if (!seps) throw py::error_already_set();
    py::object keep_seps = py::reinterpret_steal<py::object>(seps);
    PyTuple_SET_ITEM(seps, 0, Py_NewRef(c.name(",")));
    PyTuple_SET_ITEM(seps, 1, Py_NewRef(c.name(":")));
    // The empty first slot belongs to PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee
    // overwrite args[-1] for a moment. The object is the one positional argument and seps the
    // value of the keyword.
    PyObject* args[] = {nullptr, c[0].ptr(), seps};
    PyObject* kwnames = PyTuple_Pack(1, c.name("separators"));
    if (!kwnames) throw py::error_already_set();
    PyObject* text = PyObject_Vectorcall(dumps, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    Py_DECREF(kwnames);
    if (!text) throw py::error_already_set();
    py::object keep_text = py::reinterpret_steal<py::object>(text);
    // A dumps that was replaced may return something other than str, and the UTF-8 conversion
    // below needs a real one.
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "json.dumps returned %.100s, not str", Py_TYPE(text)->tp_name);
        throw py::error_already_set();
    }
    PyObject* out = PyUnicode_AsUTF8String(text);
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// The library's scanner on UTF-8 bytes that json.loads would read as UTF-8
// (no BOM, no NUL among the first bytes): the steps of json.loads without
// its interpreted wrapper. Returns NULL, with no error set, when the library
// itself should judge the input.
PyObject* scan_utf8(glue::Call& c, py::handle json, PyObject* b) {
    const char* p = PyBytes_AS_STRING(b);
    const Py_ssize_t len = PyBytes_GET_SIZE(b);
    // Only text that opens with "{" is handled. That rules out a UTF-8 BOM, and the zero test
    // rules out UTF-16-LE, where "{" is followed by a NUL byte. Arrays and bare values go to
    // json.loads.
    if (len < 2 || p[0] != '{' || p[1] == 0) return nullptr;
    // json.loads decodes bytes with the same error handler, so encoded surrogates give the same
    // text on both routes.
    PyObject* text = PyUnicode_DecodeUTF8(p, len, "surrogatepass");
    if (!text) {
        PyErr_Clear();
        return nullptr;
    }
    py::object keep = py::reinterpret_steal<py::object>(text);
    // _default_decoder is an internal name of the json package. If it or scan_once is missing,
    // each later step is skipped, the error is cleared below and the caller falls back to
    // json.loads.
    PyObject* dec = PyObject_GetAttr(json.ptr(), c.name("_default_decoder"));
    PyObject* scan = dec ? PyObject_GetAttr(dec, c.name("scan_once")) : nullptr;
    Py_XDECREF(dec);
    PyObject* zero = scan ? PyLong_FromLong(0) : nullptr;
    PyObject* r = zero ? PyObject_CallFunctionObjArgs(scan, text, zero, nullptr) : nullptr;
    Py_XDECREF(zero);
    Py_XDECREF(scan);
    PyObject* obj = nullptr;
    if (r && PyTuple_CheckExact(r) && PyTuple_GET_SIZE(r) == 2) {
        Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(r, 1));
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        const int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        if (end >= 0) {
            // The scanner stops right after the value, so trailing JSON whitespace is skipped
            // here. In {"a":1} x the loop stops at "x" before the end, no object is returned, and
            // json.loads gets to report the extra data.
            while (end < n) {
                Py_UCS4 ch = PyUnicode_READ(kind, data, end);
                if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') break;
                ++end;
            }
            if (end == n) obj = Py_NewRef(PyTuple_GET_ITEM(r, 0));
        }
    }
    Py_XDECREF(r);
    // A scan error is dropped because json.loads will parse the input again and raise its own
    // exception. Anything outside Exception, such as KeyboardInterrupt, is passed on at once.
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            Py_XDECREF(obj);
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    return obj;
}

// json.loads of the bytes (UTF-8, -16 or -32, as the library detects them).
py::object json_loads_bytes(glue::Call& c) {
    py::object json = c.g("json");
    PyObject* b = c[0].ptr();
    // Other inputs, including bytearray and str, skip the shortcut and go straight to json.loads.
    if (PyBytes_CheckExact(b) && glue::is_library_function(c, json, "json", "loads")) {
        // NULL is not a failure here but a request for the full call, so malformed input is parsed
        // twice and its error always comes from json.loads.
        if (PyObject* r = scan_utf8(c, json, b)) return py::reinterpret_steal<py::object>(r);
    }
    PyObject* r = PyObject_CallMethodOneArg(json.ptr(), c.name("loads"), b);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

HALVORA_MODULE(strings) {
    // Both JSON functions fetch this attribute at call time through c.g.
    m.attr("json") = glue::import("json");
    glue::future_annotations(m);
    glue::def(m, "b64encode", "(b: bytes) -> str", b64encode,
              "Base64 编码为 ASCII 字符串（标准字母表，\"=\" 填充，无换行），入参必须是 bytes/bytearray。");
    glue::def(m, "b64d", "(s: str) -> bytes", b64d,
              "严格校验的 Base64 解码：只接受标准字母表、长度为 4 的倍数、末尾至多两个 \"=\" 的 str；"
              "其他输入抛出 ValueError（非 str 抛出 TypeError）。");
    glue::def(m, "json_dumps_bytes", "(obj: Mapping[str, Any]) -> bytes", json_dumps_bytes,
              "把映射编码为紧凑的 JSON 字节串（UTF-8，非 ASCII 字符转义，保持插入顺序）。");
    glue::def(m, "json_loads_bytes", "(data: bytes) -> Any", json_loads_bytes,
              "把 JSON 字节串解析为对象（JSON 对象得到 dict）。");
}
