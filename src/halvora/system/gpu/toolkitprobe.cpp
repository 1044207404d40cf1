// halvora.system.gpu.toolkitprobe: the CUDA compiler driver (nvcc): where it
// lies and which toolkit release and build it belongs to.
#include "glue.hpp"

namespace py = pybind11;

namespace {

// `a, b, _ = res` with the interpreter's unpacking errors.
void unpack3(py::handle res, py::object& rc, py::object& out) {
    PyObject* it = PyObject_GetIter(res.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !PySequence_Check(res.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(res.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[3];
    for (int i = 0; i < 3; ++i) {
        PyObject* x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(x);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    rc = std::move(items[0]);
    out = std::move(items[1]);
}

bool truthy(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

py::object probe_nvcc(glue::Call& c) {
    py::dict info;
    info["available"] = py::bool_(false);
    py::object nvcc = c.g("_which")("nvcc");
    if (!truthy(nvcc)) return std::move(info);

    py::list argv;
    argv.append(nvcc);
    argv.append(py::str("--version"));
    py::object rc, out;
    unpack3(c.g("_run_cmd")(argv), rc, out);
    py::int_ zero(0);
    PyObject* eq = PyObject_RichCompare(rc.ptr(), zero.ptr(), Py_EQ);
    if (!eq) throw py::error_already_set();
    info["available"] = py::reinterpret_steal<py::object>(eq);
    info["nvcc_path"] = nvcc;
    int again = PyObject_RichCompareBool(rc.ptr(), zero.ptr(), Py_EQ);
    if (again < 0) throw py::error_already_set();
    if (!again || !truthy(out)) return std::move(info);

    py::object re = c.g("re");
    py::object m = re.attr("search")("release\\s+(\\d+\\.\\d+)", out, re.attr("I"));
    if (truthy(m)) info["cuda_toolkit_version"] = m.attr("group")(1);
    re = c.g("re");
    m = re.attr("search")("\\bV(\\d+\\.\\d+\\.\\d+)\\b", out);
    if (truthy(m)) info["cuda_toolkit_build"] = m.attr("group")(1);
    return std::move(info);
}

}  // namespace

HALVORA_MODULE(toolkitprobe) {
    m.attr("re") = glue::import("re");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("_run_cmd") = glue::import_from("halvora.system.common", "_run_cmd");
    m.attr("_which") = glue::import_from("halvora.system.common", "_which");
    glue::def(m, "_probe_nvcc", "() -> Dict[str, Any]", probe_nvcc,
              "探测 CUDA 工具包（nvcc）的版本与路径。");
}
