// halvora.utils.digesthex: MD5 of the text form of any value.
#include "fastpath.hpp"
#include "glue.hpp"

#include <cstring>

namespace py = pybind11;

namespace {

py::object failed() {
    PyObject* t = PyTuple_Pack(2, Py_False, Py_None);
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

py::object ok(PyObject* steal) {
    PyObject* t = PyTuple_New(2);
    if (!t) {
        Py_DECREF(steal);
        throw py::error_already_set();
    }
    PyTuple_SET_ITEM(t, 0, Py_NewRef(Py_True));
    PyTuple_SET_ITEM(t, 1, steal);
    return py::reinterpret_steal<py::object>(t);
}

// length == n by the interpreter's equality; -1 on error.
int equals(PyObject* length, long n) {
    if (PyLong_CheckExact(length)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(length, &overflow);
        return !overflow && v == n;
    }
    PyObject* k = PyLong_FromLong(n);
    if (!k) return -1;
    int r = PyObject_RichCompareBool(length, k, Py_EQ);
    Py_DECREF(k);
    return r;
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

// The whole digest as lower-case hex; NULL with an error set on failure.
PyObject* md5_hex(glue::Call& c, PyObject* text) {
    py::object str = c.g("str");
    PyObject* form = str.ptr() == reinterpret_cast<PyObject*>(&PyUnicode_Type)
                         ? PyObject_Str(text)
                         : PyObject_CallOneArg(str.ptr(), text);
    if (!form) return nullptr;
    PyObject* data;
    if (PyUnicode_CheckExact(form) && PyUnicode_IS_ASCII(form))
        data = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(form)),
                                         PyUnicode_GET_LENGTH(form));
    else
        data = PyUnicode_Check(form) ? PyUnicode_AsUTF8String(form)
                                     : PyObject_CallMethod(form, "encode", "ss", "utf-8", "strict");
    Py_DECREF(form);
    if (!data) return nullptr;
    py::object keep_data = py::reinterpret_steal<py::object>(data);
    PyObject* hasher = nullptr;
    bool feed = false;
    {
        py::object hashlib = c.g("hashlib");
        py::object ctor;
        try {
            ctor = glue::fast::module_attr(c, hashlib, "md5", md5_seen);
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
        // Not for security: say so where the platform honours the flag.
        PyObject* kwnames = glue::fast::kwnames(c, "usedforsecurity", flag_seen);
        if (!kwnames) return nullptr;
        feed = library_constructor(ctor.ptr());
        PyObject* args[] = {data, Py_False};
        hasher = feed ? PyObject_Vectorcall(ctor.ptr(), args, 1, kwnames)
                      : PyObject_Vectorcall(ctor.ptr(), args + 1, 0, kwnames);
        if (!hasher && PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            hasher = PyObject_CallNoArgs(ctor.ptr());
            if (hasher && feed) {
                PyObject* r = PyObject_CallMethodOneArg(hasher, c.name("update"), data);
                if (!r) Py_CLEAR(hasher);
                Py_XDECREF(r);
            }
        } else if (hasher && !feed) {
            PyObject* r = PyObject_CallMethodOneArg(hasher, c.name("update"), data);
            if (!r) Py_CLEAR(hasher);
            Py_XDECREF(r);
        }
    }
    if (!hasher) return nullptr;
    if (feed) {
        // The library's hasher: its digest() bytes, written out as hex.
        PyObject* digest = PyObject_CallMethodNoArgs(hasher, c.name("digest"));
        Py_DECREF(hasher);
        if (!digest) return nullptr;
        PyObject* hex = PyBytes_CheckExact(digest) ? hex_of(digest) : nullptr;
        if (!hex && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "digest() did not return bytes");
        Py_DECREF(digest);
        return hex;
    }
    PyObject* hex = PyObject_CallMethodNoArgs(hasher, c.name("hexdigest"));
    Py_DECREF(hasher);
    return hex;
}

py::object md5(glue::Call& c) {
    PyObject* text = c[0].ptr();
    PyObject* length = c[1].ptr();
    PyObject* is_hex = c[2].ptr();
    if (text == Py_None) return failed();
    PyObject* hex = md5_hex(c, text);
    if (!hex) goto error;
    {
        int truth = PyObject_IsTrue(is_hex);
        if (truth < 0) {
            Py_DECREF(hex);
            goto error;
        }
        if (!truth) return ok(hex);
        int is16 = equals(length, 16);
        if (is16 < 0) {
            Py_DECREF(hex);
            goto error;
        }
        if (is16) {
            PyObject* mid = PySequence_GetSlice(hex, 8, 24);
            Py_DECREF(hex);
            if (!mid) goto error;
            return ok(mid);
        }
        int is32 = equals(length, 32);
        if (is32 < 0) {
            Py_DECREF(hex);
            goto error;
        }
        if (is32) return ok(hex);
        Py_DECREF(hex);
        return failed();
    }
error:
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return failed();
    }
    throw py::error_already_set();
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
