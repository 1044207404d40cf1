// halvora.system.gpu.gpuquery: what nvidia-smi says about the host (driver,
// the CUDA version it names, the NVIDIA devices).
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

bool equals_zero(py::handle rc) {
    py::int_ zero(0);
    int r = PyObject_RichCompareBool(rc.ptr(), zero.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Runs `argv` and gives its output when the run counts (code 0, non-empty).
bool run_ok(glue::Call& c, py::list argv, py::object& out) {
    py::object res = c.g("_run_cmd")(argv);
    py::object rc;
    unpack3(res, rc, out);
    return equals_zero(rc) && truthy(out);
}

py::list cmd(std::initializer_list<const char*> parts) {
    py::list l;
    for (const char* p : parts) l.append(py::str(p));
    return l;
}

py::object probe_nvidia_smi(glue::Call& c) {
    py::dict info;
    info["available"] = py::bool_(false);
    if (!truthy(c.g("_which")("nvidia-smi"))) return std::move(info);

    py::object out;
    if (run_ok(c, cmd({"nvidia-smi"}), out)) {
        info["available"] = py::bool_(true);
        py::object m = c.g("re").attr("search")("Driver Version:\\s*([\\d.]+)", out);
        if (truthy(m)) info["driver_version"] = m.attr("group")(1);
        m = c.g("re").attr("search")("CUDA Version:\\s*([\\d.]+)", out);
        if (truthy(m)) info["cuda_version_from_smi"] = m.attr("group")(1);
    }

    py::list devices;
    if (run_ok(c,
               cmd({"nvidia-smi", "--query-gpu=name,driver_version,memory.total,compute_cap,uuid",
                    "--format=csv,noheader,nounits"}),
               out)) {
        py::str comma(",");
        for (auto line : out.attr("splitlines")()) {
            py::list parts;
            for (auto p : line.attr("split")(comma)) parts.append(p.attr("strip")());
            if (py::len(parts) < 5) continue;
            py::dict dev;
            dev["name"] = parts[0];
            dev["driver_version"] = parts[1];
            dev["memory_total_mb"] = c.g("_safe_int")(parts[2]);
            dev["compute_capability"] = parts[3];
            dev["uuid"] = parts[4];
            devices.append(dev);
        }
    } else if (run_ok(c, cmd({"nvidia-smi", "-L"}), out)) {
        for (auto line : out.attr("splitlines")()) {
            py::object m = c.g("re").attr("match")(
                "GPU\\s+\\d+:\\s+(.+?)\\s+\\(UUID:\\s*([^)]+)\\)", line);
            if (!truthy(m)) continue;
            py::dict dev;
            dev["name"] = m.attr("group")(1);
            dev["uuid"] = m.attr("group")(2);
            devices.append(dev);
        }
    }
    if (py::len(devices)) info["devices"] = devices;
    return std::move(info);
}

}  // namespace

HALVORA_MODULE(gpuquery) {
    m.attr("re") = glue::import("re");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("List") = glue::import_from("typing", "List");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("_run_cmd") = glue::import_from("halvora.system.common", "_run_cmd");
    m.attr("_safe_int") = glue::import_from("halvora.system.common", "_safe_int");
    m.attr("_which") = glue::import_from("halvora.system.common", "_which");
    glue::def(m, "_probe_nvidia_smi", "() -> Dict[str, Any]", probe_nvidia_smi,
              "如果存在 nvidia-smi，用它探测驱动版本、CUDA 版本和设备列表等信息。");
}
