// halvora.utils.digesthex: MD5 of the text form of any value.
#include "glue.hpp"

namespace py = pybind11;

namespace {

// The result for an input that cannot be hashed or an unsupported length. md5 reports such cases
// through this pair and does not raise.
py::object failed() {
    PyObject* t = PyTuple_Pack(2, Py_False, Py_None);
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

// Takes over the caller's reference in every case: the tuple owns it on success, and it is
// released if the tuple cannot be created. Callers must not release it afterwards.
py::object ok(PyObject* steal) {
    PyObject* t = PyTuple_New(2);
    if (!t) {
        Py_DECREF(steal);
        throw py::error_already_set();
    }
    // PyTuple_SET_ITEM steals a reference, so True needs a new one of its own.
    PyTuple_SET_ITEM(t, 0, Py_NewRef(Py_True));
    PyTuple_SET_ITEM(t, 1, steal);
    return py::reinterpret_steal<py::object>(t);
}

// length == n by the interpreter's equality; -1 on error.
int equals(PyObject* length, long n) {
    // An exact int is compared in C, and a value too large for long simply counts as unequal.
    // Other types go through Python equality, so 16.0 matches 16.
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

// The whole digest as lower-case hex; NULL with an error set on failure.
PyObject* md5_hex(glue::Call& c, PyObject* text) {
    py::object str = c.g("str");
    // str is looked up through c.g, and the direct C conversion is used only when that gives the
    // built-in type; anything else is called like a normal object.
    PyObject* form = str.ptr() == reinterpret_cast<PyObject*>(&PyUnicode_Type)
                         ? PyObject_Str(text)
                         : PyObject_CallOneArg(str.ptr(), text);
    if (!form) return nullptr;
    // The encoding is strict, so text with a lone surrogate raises UnicodeEncodeError, which md5
    // turns into its failure pair.
    PyObject* data = PyUnicode_Check(form) ? PyUnicode_AsUTF8String(form)
                                           : PyObject_CallMethod(form, "encode", "ss", "utf-8", "strict");
    Py_DECREF(form);
    if (!data) return nullptr;
    PyObject* hasher = nullptr;
    {
        py::object hashlib = c.g("hashlib");
        PyObject* ctor = PyObject_GetAttr(hashlib.ptr(), c.name("md5"));
        if (ctor) {
            // Not for security: say so where the platform honours the flag.
            PyObject* kwnames = PyTuple_Pack(1, c.name("usedforsecurity"));
            if (kwnames) {
                PyObject* args[] = {Py_False};
                // With zero positional arguments, the single array element is the value of the one
                // keyword in kwnames.
                hasher = PyObject_Vectorcall(ctor, args, 0, kwnames);
                Py_DECREF(kwnames);
                // A constructor that does not know the keyword raises TypeError; it is then called
                // again without it. Other errors are kept and end the computation.
                if (!hasher && PyErr_ExceptionMatches(PyExc_TypeError)) {
                    PyErr_Clear();
                    hasher = PyObject_CallNoArgs(ctor);
                }
            }
            Py_DECREF(ctor);
        }
    }
    if (!hasher) {
        Py_DECREF(data);
        return nullptr;
    }
    PyObject* r = PyObject_CallMethodOneArg(hasher, c.name("update"), data);
    Py_DECREF(data);
    if (!r) {
        Py_DECREF(hasher);
        return nullptr;
    }
    Py_DECREF(r);
    PyObject* hex = PyObject_CallMethodNoArgs(hasher, c.name("hexdigest"));
    Py_DECREF(hasher);
    return hex;
}

py::object md5(glue::Call& c) {
    PyObject* text = c[0].ptr();
    PyObject* length = c[1].ptr();
    PyObject* is_hex = c[2].ptr();
    // None is refused before conversion, since str() would turn it into the text "None" and hash
    // that.
    if (text == Py_None) return failed();
    PyObject* hex = md5_hex(c, text);
    // The braces that follow limit the scope of the int variables: C++ does not allow a goto to
    // jump forward past initialised variables that are still in scope at the label.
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
            // The short form is the middle half of the 32 characters, not the first half. For the
            // text "abc" the digest is 900150983cd24fb0d6963f7d28e17f72 and the slice gives
            // 3cd24fb0d6963f7d.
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
        // Any other length, such as 20, ends in the failure pair; the digest already computed is
        // released first.
        Py_DECREF(hex);
        return failed();
    }
error:
    // Ordinary exceptions become the failure pair, so a caller sees no reason for the failure.
    // KeyboardInterrupt and other exceptions outside Exception still propagate.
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
