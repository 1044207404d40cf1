// halvora.utils.textcodec: strict standard Base64 text for byte strings.
#include "fastpath.hpp"
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

py::object b64encode(glue::Call& c) {
    PyObject* b = c[0].ptr();
    if (!PyBytes_Check(b) && !PyByteArray_Check(b))
        glue::raise(PyExc_TypeError, "b64e 入参必须是 bytes/bytearray");
    py::object base64 = c.g("base64");
    if (!glue::is_library_module(c, base64, "base64")) {
        py::object raw = py::reinterpret_steal<py::object>(PyBytes_FromObject(b));
        if (!raw) throw py::error_already_set();
        return glue::method(c, glue::method(c, base64, "b64encode", raw), "decode", c.name("ascii"));
    }
    return glue::fast::b64_encode_str(b);
}

[[noreturn]] void decode_failed(const py::error_already_set& e) {
    glue::raise_from(PyExc_ValueError, py::str("Base64 解码失败: ") + glue::exc_str(e), e);
}

py::object b64decode(glue::Call& c) {
    PyObject* s = c[0].ptr();
    if (!PyUnicode_Check(s)) glue::raise(PyExc_TypeError, "b64d 入参必须是 str");
    py::object base64 = c.g("base64");
    bool real = glue::is_library_module(c, base64, "base64");
    if (real && PyUnicode_IS_ASCII(s)) {
        py::object out = glue::fast::b64_decode_exact(
            s, reinterpret_cast<const unsigned char*>(PyUnicode_DATA(s)), PyUnicode_GET_LENGTH(s));
        if (out) return out;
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
        throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        decode_failed(e);
    }
}

}  // namespace

HALVORA_MODULE(textcodec) {
    m.attr("base64") = glue::import("base64");
    glue::def(m, "b64encode", "(b: bytes) -> str", b64encode,
              "Base64 编码为 ASCII 字符串（无换行），入参必须是 bytes。");
    glue::def(m, "b64decode", "(s: str) -> bytes", b64decode,
              "Base64 字符串解码为 bytes；附带基本校验。");
}
