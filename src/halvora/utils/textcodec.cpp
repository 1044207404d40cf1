// halvora.utils.textcodec: strict standard Base64 text for byte strings.
#include "fastpath.hpp"
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

py::object b64encode(glue::Call& c) {
    enum { B };
    PyObject* b = c[B].ptr();
    if (!PyBytes_Check(b) && !PyByteArray_Check(b))
        glue::raise(PyExc_TypeError, "b64e 入参必须是 bytes/bytearray");
    py::object base64 = c.g("base64");
    // The library's own base64.b64encode (and the binascii function it
    // calls): the shared coder gives its text. Anything else is called.
    if (glue::is_library_function(c, base64, "base64", "b64encode")) return glue::fast::b64_encode_str(b);
    py::object raw = glue::own(PyBytes_FromObject(b));
    return glue::method(c, glue::method(c, base64, "b64encode", raw), "decode", glue::lit(c, "ascii"));
}

py::object b64decode(glue::Call& c) {
    enum { S };
    PyObject* s = c[S].ptr();
    if (!PyUnicode_Check(s)) glue::raise(PyExc_TypeError, "b64d 入参必须是 str");
    py::object base64 = c.g("base64");
    if (glue::is_library_function(c, base64, "base64", "b64decode")) {
        // The library's validating decoder: exact Base64 decodes; anything
        // else is refused with the library's reason.
        if (PyUnicode_IS_ASCII(s)) {
            py::object out = glue::fast::b64_decode_exact(
                s, reinterpret_cast<const unsigned char*>(PyUnicode_DATA(s)), PyUnicode_GET_LENGTH(s));
            if (out) return out;
        }
        glue::fast::raise_b64_refusal(s, "Base64 解码失败: ");
    }
    // A replaced base64.b64decode is called as the module would call it.
    try {
        return glue::call(c, glue::attr(c, base64, "b64decode"), {s}, {{"validate", Py_True}});
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        glue::raise_from(PyExc_ValueError, glue::cat({py::str("Base64 解码失败: "), glue::exc_str(e)}), e);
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
