// halvora.system.gpu.inspector: GPUInfo, the GPU part of the hardware
// fingerprint. It runs the accelerator probes once, at construction, and
// keeps only what stays the same between two runs on an unchanged host:
// versions, device names and ids, library files, adapters and platforms;
// no raw program output, no paths that depend on the caller's environment,
// nothing measured.
#include "glue.hpp"
#include "inventory.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

using glue::call0;

// A copy of `src` with only the listed keys, in the probe's own order.
py::dict keep(py::handle src, std::initializer_list<const char*> keys) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(src)) {
        // Held: storing the key hashes it, which may run code of a str
        // subclass that changes `src`.
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        for (const char* k : keys) {
            if (PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), k) == 0) {
                out[key] = value;
                break;
            }
        }
    }
    return out;
}

py::dict as_dict(py::object v) {
    // A probe result of another type stops the construction of GPUInfo here, before it can reach
    // the unchecked cast in keep.
    if (!PyDict_Check(v.ptr())) glue::raise(PyExc_TypeError, "probe result is not a dict");
    return py::reinterpret_borrow<py::dict>(v);
}

// cuDNN library entries in a fixed order (the folder search follows a set
// whose order changes from one process to the next).
py::object sorted_libraries(glue::Call& c, py::handle libs) {
    if (libs.is_none()) return py::list();
    py::list rows, keys;
    for (auto e : libs) {
        if (!PyDict_Check(e.ptr())) glue::raise(PyExc_TypeError, "cuDNN library entry is not a dict");
        py::dict d = py::reinterpret_borrow<py::dict>(e);
        py::object path = d.contains("path") ? py::object(d["path"]) : py::object(py::none());
        py::object lib = d.contains("library") ? py::object(d["library"]) : py::object(py::none());
        py::object ver =
            d.contains("version_guess") ? py::object(d["version_guess"]) : py::object(py::none());
        py::dict row;
        row["library"] = lib;
        row["path"] = path;
        row["version_guess"] = ver;
        py::object path_text = call0(c.g("str"), path.is_none() ? py::str("") : path);
        keys.append(py::make_tuple(path_text, call0(c.g("str"), lib), py::int_(py::len(rows))));
        rows.append(row);
    }
    py::list out;
    for (auto t : call0(c.g("sorted"), keys)) out.append(rows[t[py::int_(2)]]);
    return std::move(out);
}

py::object collect(glue::Call& c) {
    py::dict info;
    py::dict nvidia = as_dict(call0(c.g("_probe_nvidia_smi")));
    info["nvidia"] = keep(nvidia, {"available", "driver_version", "cuda_version_from_smi", "devices"});

    py::dict nvcc = as_dict(call0(c.g("_probe_nvcc")));
    info["cuda_toolkit"] =
        keep(nvcc, {"available", "cuda_toolkit_version", "cuda_toolkit_build"});

    py::dict cudnn = as_dict(call0(c.g("_probe_cudnn")));
    py::object libs = cudnn.contains("libraries") ? py::object(cudnn["libraries"]) : py::object(py::none());
    py::object rows = sorted_libraries(c, libs);
    py::dict dnn;
    dnn["available"] = py::bool_(py::len(rows) > 0);
    dnn["libraries"] = rows;
    info["cudnn"] = dnn;

    info["adapters"] = call0(c.g("_probe_gpu_adapters_generic"));

    py::dict rocm = as_dict(call0(c.g("_probe_rocm")));
    info["rocm"] = keep(rocm, {"available", "hip_version", "rocm_version_guess", "devices_guess",
                               "driver_version_guess"});

    py::dict opencl = as_dict(call0(c.g("_probe_opencl")));
    info["opencl"] = keep(opencl, {"available", "platforms"});

    info["metal"] = call0(c.g("_probe_metal_support"));
    return std::move(info);
}

py::object init(glue::Call& c) {
    enum { SELF };
    glue::set_attr(c, c[SELF], "_info", collect(c));
    return py::none();
}

// __init__ is the class's own (it gathers the record with no method of the
// class); get_data and __str__ are the inventory shape's.
constexpr glue::Inventory kGPUInfo{
    .name = "GPUInfo",
    .info_method = nullptr,
    .str_sig = "(self) -> str",
    .str_doc = "返回 GPU 信息的 JSON 文本。",
    .get_data_sig = "(self) -> Dict[str, Any]",
    .get_data_doc = "返回 GPU 信息的深拷贝。",
};

}  // namespace

HALVORA_MODULE(inspector) {
    m.attr("copy") = glue::import("copy");
    m.attr("json") = glue::import("json");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("_probe_nvidia_smi") =
        glue::import_from("halvora.system.gpu.gpuquery", "_probe_nvidia_smi");
    m.attr("_probe_nvcc") = glue::import_from("halvora.system.gpu.toolkitprobe", "_probe_nvcc");
    m.attr("_probe_cudnn") = glue::import_from("halvora.system.gpu.deeplibprobe", "_probe_cudnn");
    for (const char* name : {"_probe_gpu_adapters_generic", "_probe_rocm", "_probe_opencl",
                             "_probe_metal_support"})
        m.attr(name) = glue::import_from("halvora.system.gpu.general", name);

    m.attr("GPUInfo") = glue::make_class(
        m, "GPUInfo", py::tuple(),
        [&](py::object ns) {
            ns["__init__"] = glue::function(m, "GPUInfo.__init__", "(self) -> None", init,
                                            "运行各加速器探测，保存本机稳定不变的 GPU 信息。");
            glue::inventory_get_data<kGPUInfo>(m, ns);
            glue::inventory_str<kGPUInfo>(m, ns);
        },
        "GPU 信息：NVIDIA 驱动与设备、CUDA 工具包、cuDNN 库、显示适配器、ROCm、OpenCL 与 Metal，\n"
        "只含两次运行之间不会变化的事实（无耗时、无原始输出、无温度），可用于硬件指纹。");
}
