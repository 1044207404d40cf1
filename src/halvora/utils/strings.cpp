// halvora.utils.strings: the text helpers of the crypto envelopes: strict
// standard Base64 (RFC 4648 alphabet, "=" padding, one line) and JSON bytes.
#include "fastpath.hpp"
#include "glue.hpp"
#include "jsonwrite.hpp"
#include "ops.hpp"

#include <charconv>
#include <cstring>
#include <cstdint>
#include <string>

namespace py = pybind11;

namespace {

py::object b64encode(glue::Call& c) {
    enum { B };
    PyObject* b = c[B].ptr();
    if (!PyBytes_Check(b) && !PyByteArray_Check(b)) glue::raise(PyExc_TypeError, "b64encode 入参必须是 bytes/bytearray");
    return glue::fast::b64_encode_str(b);
}

py::object b64d(glue::Call& c) {
    enum { S };
    PyObject* s = c[S].ptr();
    if (!PyUnicode_Check(s)) glue::raise(PyExc_TypeError, "b64d 入参必须是 str");
    if (PyUnicode_IS_ASCII(s)) {
        py::object out = glue::fast::b64_decode_exact(
            s, reinterpret_cast<const unsigned char*>(PyUnicode_1BYTE_DATA(s)), PyUnicode_GET_LENGTH(s));
        if (out) return out;
    }
    glue::fast::raise_b64_refusal(s, "Base64 解码失败: ");
}

// json.dumps(obj, separators=(",", ":")) as UTF-8 bytes (ASCII, since
// non-ASCII characters are escaped).
py::object json_dumps_bytes(glue::Call& c) {
    enum { OBJ };
    namespace json = glue::json;
    py::handle obj = c[OBJ];
    py::object mod = c.g("json");
    if (json::library_dumps(c, mod, json::Seps::Compact)) {
        json::Writer w(json::Seps::Compact);
        if (w.value(obj)) return w.bytes();
    }
    py::object text = json::call_dumps(c, mod, obj, json::Seps::Compact);
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "json.dumps returned %.100s, not str", Py_TYPE(text.ptr())->tp_name);
        glue::throw_pending();
    }
    return glue::own(PyUnicode_AsUTF8String(text.ptr()));
}

// json.loads of the bytes (UTF-8, -16 or -32, as the library detects them).
py::object json_loads_bytes(glue::Call& c) {
    enum { DATA };
    py::object json = c.g("json");
    PyObject* b = c[DATA].ptr();
    if (PyBytes_CheckExact(b)) {
        py::object out;
        if (glue::fast::json_loads_utf8(c, json, b, out) == glue::fast::Json::Value) return out;
    }
    return glue::method(c, json, "loads", c[DATA]);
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
