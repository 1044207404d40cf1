// halvora.system.gpu.gpuquery: what nvidia-smi says about the host (driver,
// the CUDA version it names, the NVIDIA devices).
#include "glue.hpp"
#include "ops.hpp"
#include "probekit.hpp"

namespace py = pybind11;
using namespace probekit;

namespace {

// `nvidia-smi --query-gpu=...`: one device a line, five fields.
void queried_devices(glue::Call& c, py::handle out, py::list& devices) {
    for (auto line : lines(c, out)) {
        py::object fields = split(c, line, ",");
        py::list parts;
        for (auto p : fields) append(parts, strip(c, p));
        if (PyList_GET_SIZE(parts.ptr()) < 5) continue;
        py::dict dev;
        set_item(c, dev, "name", parts[0]);
        set_item(c, dev, "driver_version", parts[1]);
        set_item(c, dev, "memory_total_mb", call0(c.g("_safe_int"), parts[2]));
        set_item(c, dev, "compute_capability", parts[3]);
        set_item(c, dev, "uuid", parts[4]);
        append(devices, dev);
    }
}

// `nvidia-smi -L`: "GPU n: name (UUID: ...)" lines.
void listed_devices(glue::Call& c, py::handle out, py::list& devices) {
    for (auto line : lines(c, out)) {
        py::object m = re_match(c, "GPU\\s+\\d+:\\s+(.+?)\\s+\\(UUID:\\s*([^)]+)\\)", line);
        if (!truth(m)) continue;
        py::dict dev;
        set_item(c, dev, "name", group(c, m, 1));
        set_item(c, dev, "uuid", group(c, m, 2));
        append(devices, dev);
    }
}

py::object probe_nvidia_smi(glue::Call& c) {
    py::dict info;
    set_item(c, info, "available", Py_False);
    if (!truth(which(c, "nvidia-smi"))) return std::move(info);

    py::object out;
    if (run(c, {"nvidia-smi"}, out)) {
        set_item(c, info, "available", Py_True);
        py::object m = re_search(c, "Driver Version:\\s*([\\d.]+)", out);
        if (truth(m)) set_item(c, info, "driver_version", group(c, m, 1));
        m = re_search(c, "CUDA Version:\\s*([\\d.]+)", out);
        if (truth(m)) set_item(c, info, "cuda_version_from_smi", group(c, m, 1));
    }

    py::list devices;
    if (run(c,
            {"nvidia-smi", "--query-gpu=name,driver_version,memory.total,compute_cap,uuid",
             "--format=csv,noheader,nounits"},
            out)) {
        queried_devices(c, out, devices);
    } else if (run(c, {"nvidia-smi", "-L"}, out)) {
        listed_devices(c, out, devices);
    }
    if (PyList_GET_SIZE(devices.ptr())) set_item(c, info, "devices", devices);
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
