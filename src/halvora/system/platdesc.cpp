// halvora.system.platdesc: a description of the host's operating system,
// taken from the interpreter's `platform` and `locale` modules.
#include "glue.hpp"

namespace py = pybind11;

namespace {

// `a, b = value` with the interpreter's rules and messages.
void unpack2(py::handle value, py::object& first, py::object& second) {
    PyObject* v = value.ptr();
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2) {  // the interpreter's fast path
        first = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, 0));
        second = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, 1));
        return;
    }
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
            !PySequence_Check(v)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object* slots[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            throw py::error_already_set();
        }
        *slots[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::object call0(py::handle obj, PyObject* name) {
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object own_attr(py::handle obj, PyObject* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object get_os_info(glue::Call& c) {
    py::object platform = c.g("platform");
    py::object system = call0(platform, c.name("system"));
    py::object version = call0(platform, c.name("version"));
    py::object release = call0(platform, c.name("release"));
    py::object architecture = call0(platform, c.name("machine"));
    py::object machine = call0(platform, c.name("machine"));
    py::object processor = call0(platform, c.name("processor"));
    int truth = PyObject_IsTrue(processor.ptr());
    if (truth < 0) throw py::error_already_set();
    if (!truth) processor = call0(platform, c.name("uname")).attr(c.name("processor"));
    py::object locale = c.g("locale");
    py::object language, encoding;
    // Called from the module's own frame: its DeprecationWarning is ours.
    py::object getdefaultlocale = own_attr(locale, c.name("getdefaultlocale"));
    unpack2(glue::call_as_module(c, getdefaultlocale), language, encoding);
    PyObject* rec = PyDict_New();
    if (!rec) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(rec);
    if (PyDict_SetItem(rec, c.name("system"), system.ptr()) < 0 ||
        PyDict_SetItem(rec, c.name("version"), version.ptr()) < 0 ||
        PyDict_SetItem(rec, c.name("release"), release.ptr()) < 0 ||
        PyDict_SetItem(rec, c.name("architecture"), architecture.ptr()) < 0 ||
        PyDict_SetItem(rec, c.name("machine"), machine.ptr()) < 0 ||
        PyDict_SetItem(rec, c.name("processor"), processor.ptr()) < 0 ||
        PyDict_SetItem(rec, c.name("language"), language.ptr()) < 0 ||
        PyDict_SetItem(rec, c.name("encoding"), encoding.ptr()) < 0)
        throw py::error_already_set();
    return owned;
}

// Prints one line per key of an OS record: key, colon, tab, value.
py::object demo(glue::Call& c) {
    py::object rec = c.g("OSInfo").attr("get_os_info")();
    py::object print = c.g("print");
    for (auto item : py::reinterpret_borrow<py::dict>(rec)) {
        print(py::str("{}:\t{}").format(item.first, item.second));
    }
    return py::none();
}

}  // namespace

HALVORA_MODULE(platdesc) {
    m.attr("__doc__") = py::str(
        "操作系统信息：通过标准库 platform 与 locale 描述主机的操作系统。\n\n"
        "OSInfo.get_os_info() 每次调用都返回一个新字典，依次包含 system、version、\n"
        "release、architecture、machine、processor、language、encoding 八个键。");
    m.attr("platform") = glue::import("platform");
    m.attr("locale") = glue::import("locale");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Dict") = glue::import_from("typing", "Dict");

    m.attr("OSInfo") = glue::make_class(m, "OSInfo", py::tuple(), [&](py::object ns) {
        ns["get_os_info"] = glue::staticmethod(glue::function(
            m, "OSInfo.get_os_info", "() -> Dict[str, Any]", get_os_info,
            "获取操作系统信息。\n\n"
            "Returns:\n"
            "    Dict[str, Any]: 包含 system、version、release、architecture、machine、\n"
            "    processor、language、encoding 八个键的新字典。"));
    });
    glue::def(m, "_demo", "()", demo, "打印本机操作系统信息（演示）。");
}
