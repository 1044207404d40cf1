// halvora.system.gpu.gpuquery: what nvidia-smi says about the host (driver,
// the CUDA version it names, the NVIDIA devices).
#include "glue.hpp"
#include "ops.hpp"
#include "probekit.hpp"

namespace py = pybind11;
using namespace probekit;

namespace {

py::object probe_nvidia_smi(glue::Call& c) {
    py::dict info;
    set(info, c.name("available"), Py_False);
    if (!truth(call0(c.g("_which"), c.name("nvidia-smi")))) return std::move(info);

    py::int_ one(1);
    py::object out;
    if (run_ok(call0(c.g("_run_cmd"), strs({c.name("nvidia-smi")})), out)) {
        set(info, c.name("available"), Py_True);
        py::object m = method(c.g("re"), c.name("search"), c.name("Driver Version:\\s*([\\d.]+)"), out);
        if (truth(m)) set(info, c.name("driver_version"), method(m, c.name("group"), one));
        m = method(c.g("re"), c.name("search"), c.name("CUDA Version:\\s*([\\d.]+)"), out);
        if (truth(m)) set(info, c.name("cuda_version_from_smi"), method(m, c.name("group"), one));
    }

    py::list devices;
    py::list query = strs({c.name("nvidia-smi"),
                           c.name("--query-gpu=name,driver_version,memory.total,compute_cap,uuid"),
                           c.name("--format=csv,noheader,nounits")});
    if (run_ok(call0(c.g("_run_cmd"), query), out)) {
        for (auto line : lines(c, out)) {
            py::object fields = split(c, line, c.name(","));
            py::list parts;
            for (auto p : fields) append(parts, strip(c, p));
            if (PyList_GET_SIZE(parts.ptr()) < 5) continue;
            py::dict dev;
            set(dev, c.name("name"), parts[0]);
            set(dev, c.name("driver_version"), parts[1]);
            set(dev, c.name("memory_total_mb"), call0(c.g("_safe_int"), parts[2]));
            set(dev, c.name("compute_capability"), parts[3]);
            set(dev, c.name("uuid"), parts[4]);
            append(devices, dev);
        }
    } else if (run_ok(call0(c.g("_run_cmd"), strs({c.name("nvidia-smi"), c.name("-L")})), out)) {
        py::int_ two(2);
        for (auto line : lines(c, out)) {
            py::object m = method(c.g("re"), c.name("match"),
                                  c.name("GPU\\s+\\d+:\\s+(.+?)\\s+\\(UUID:\\s*([^)]+)\\)"), line);
            if (!truth(m)) continue;
            py::dict dev;
            set(dev, c.name("name"), method(m, c.name("group"), one));
            set(dev, c.name("uuid"), method(m, c.name("group"), two));
            append(devices, dev);
        }
    }
    if (PyList_GET_SIZE(devices.ptr())) set(info, c.name("devices"), devices);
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
