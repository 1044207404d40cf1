// halvora.utils.digesthex: MD5 of the text form of any value.
#include "fastpath.hpp"
#include "glue.hpp"
#include "ops.hpp"

#include <cstring>

namespace py = pybind11;

namespace {

using glue::failed;
using glue::maybe;
using glue::ok;

// length == n by the interpreter's equality; -1 on error.
int equals(PyObject* length, long n) {
    if (PyLong_CheckExact(length)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(length, &overflow);
        return !overflow && v == n;
    }
    py::object k = maybe(PyLong_FromLong(n));
    if (!k) return -1;
    return PyObject_RichCompareBool(length, k.ptr(), Py_EQ);
}

// hashlib.md5 as the module's attribute, read again only when the
// module's namespace has changed.
glue::fast::AttrSeen md5_seen;
glue::fast::KwSeen flag_seen;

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

PyObject* hex_of(PyObject* digest) {
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(digest));
    const Py_ssize_t n = PyBytes_GET_SIZE(digest);
    PyObject* s = PyUnicode_New(2 * n, 127);
    if (!s) return nullptr;
    char* d = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(d + 2 * i, kHexPairs.v[p[i]], 2);
    return s;
}

// True for the constructor the library itself binds to hashlib.md5 (a
// built-in of _hashlib, or of _md5 without OpenSSL), which feeds bytes
// given to it exactly as one update() call does.
bool library_constructor(PyObject* ctor) {
    if (!PyCFunction_Check(ctor)) return false;
    PyObject* mod = reinterpret_cast<PyCFunctionObject*>(ctor)->m_module;
    if (!mod || !PyUnicode_Check(mod)) return false;
    return PyUnicode_CompareWithASCIIString(mod, "_hashlib") == 0 || PyUnicode_CompareWithASCIIString(mod, "_md5") == 0;
}

// The whole digest as lower-case hex; empty with an error set on failure.
py::object md5_hex(glue::Call& c, PyObject* text) {
    py::object str = c.g("str");
    py::object form = maybe(str.ptr() == reinterpret_cast<PyObject*>(&PyUnicode_Type)
                                ? PyObject_Str(text)
                                : PyObject_CallOneArg(str.ptr(), text));
    if (!form) return form;
    PyObject* f = form.ptr();
    py::object data;
    if (PyUnicode_CheckExact(f) && PyUnicode_IS_ASCII(f))
        data = maybe(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(f)),
                                               PyUnicode_GET_LENGTH(f)));
    else
        data = maybe(PyUnicode_Check(f) ? PyUnicode_AsUTF8String(f)
                                        : PyObject_CallMethod(f, "encode", "ss", "utf-8", "strict"));
    if (!data) return data;
    py::object hasher;
    bool feed = false;
    {
        py::object ctor;
        try {
            ctor = glue::fast::module_attr(c, c.g("hashlib"), "md5", md5_seen);
        } catch (py::error_already_set& e) {
            e.restore();
            return py::object();
        }
        // Not for security: say so where the platform honours the flag.
        PyObject* kwnames = glue::fast::kwnames(c, "usedforsecurity", flag_seen);
        if (!kwnames) return py::object();
        feed = library_constructor(ctor.ptr());
        PyObject* args[] = {data.ptr(), Py_False};
        hasher = maybe(feed ? PyObject_Vectorcall(ctor.ptr(), args, 1, kwnames)
                            : PyObject_Vectorcall(ctor.ptr(), args + 1, 0, kwnames));
        bool update = false;
        if (!hasher && PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();  // no usedforsecurity on this platform
            hasher = maybe(PyObject_CallNoArgs(ctor.ptr()));
            update = static_cast<bool>(hasher);
        } else if (hasher && !feed) {
            update = true;
        }
        if (update && !maybe(PyObject_CallMethodOneArg(hasher.ptr(), c.name("update"), data.ptr())))
            return py::object();
    }
    if (!hasher) return hasher;
    if (feed) {
        // The library's hasher: its digest() bytes, written out as hex.
        py::object digest = maybe(PyObject_CallMethodNoArgs(hasher.ptr(), c.name("digest")));
        if (!digest) return digest;
        if (!PyBytes_CheckExact(digest.ptr())) {
            PyErr_SetString(PyExc_TypeError, "digest() did not return bytes");
            return py::object();
        }
        return maybe(hex_of(digest.ptr()));
    }
    return maybe(PyObject_CallMethodNoArgs(hasher.ptr(), c.name("hexdigest")));
}

py::object absorbed() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) glue::throw_pending();
    PyErr_Clear();
    return failed();
}

py::object md5(glue::Call& c) {
    PyObject* text = c[0].ptr();
    PyObject* length = c[1].ptr();
    if (text == Py_None) return failed();
    py::object hex = md5_hex(c, text);
    if (!hex) return absorbed();
    int truth = PyObject_IsTrue(c[2].ptr());
    if (truth < 0) return absorbed();
    if (!truth) return ok(std::move(hex));
    int is16 = equals(length, 16);
    if (is16 < 0) return absorbed();
    if (is16) {
        py::object mid = maybe(PySequence_GetSlice(hex.ptr(), 8, 24));
        if (!mid) return absorbed();
        return ok(std::move(mid));
    }
    int is32 = equals(length, 32);
    if (is32 < 0) return absorbed();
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
