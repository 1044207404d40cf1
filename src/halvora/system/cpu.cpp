// halvora.system.cpu: the host processor as py-cpuinfo describes it.
#include "glue.hpp"
#include "ops.hpp"
#include "inventory.hpp"

namespace py = pybind11;

namespace {

// Keys of the processor record and the py-cpuinfo keys they come from.
struct Field {
    const char* key;
    // Missing source entries do not stop the read: a dict's get gives None for them, so the record
    // keeps its key with None as the value.
    const char* source;
};
constexpr Field kFields[] = {
    {"brand_raw", "brand_raw"},
    {"arch", "arch"},
    {"bits", "bits"},
    {"count_logical", "count"},
    {"hz_advertised", "hz_advertised_friendly"},
    {"l2_cache_size", "l2_cache_size"},
};
constexpr int kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

// Reads the six entries of the package's description; a false return means
// an Exception was raised and dropped.
bool read_description(glue::Call& c, py::dict& out) {
    py::object desc = glue::maybe(PyObject_CallNoArgs(c.g("get_cpu").ptr()));
    if (!desc) return false;
    PyObject* get_name = c.name("get");
    py::object values[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) {
        py::object get = glue::maybe(PyObject_GetAttr(desc.ptr(), get_name));
        if (!get) return false;
        // kFields holds string literals, so their interned strings can be cached.
        PyObject* source = c.name(kFields[i].source);
        values[i] = glue::maybe(PyObject_CallOneArg(get.ptr(), source));
        if (!values[i]) return false;
    }
    py::dict rec;
    for (int i = 0; i < kFieldCount; ++i) {
        PyObject* key = c.name(kFields[i].key);
        if (PyDict_SetItem(rec.ptr(), key, values[i].ptr()) < 0) glue::throw_pending();
    }
    out = std::move(rec);
    return true;
}

py::object cpu_get_cpu_info(glue::Call& c) {
    py::dict info;
    if (!read_description(c, info)) {
        // Only what `except Exception` would catch is dropped.
        glue::absorb();
    }
    PyObject* brand_key = c.name("brand_raw");
    py::object brand = glue::borrow(PyDict_GetItemWithError(info.ptr(), brand_key));
    if (!brand && PyErr_Occurred()) glue::throw_pending();
    if (!brand || !glue::truth(brand)) {
        py::object proc = glue::method(c, c.g("platform"), "processor");
        py::object value = glue::truth(proc) ? proc : py::none();
        if (PyDict_SetItem(info.ptr(), brand_key, value.ptr()) < 0) glue::throw_pending();
    }
    return std::move(info);
}

constexpr glue::Inventory kCPUInfo{
    .name = "CPUInfo",
    .info_method = "_get_cpu_info",
    .get_data_sig = "(self) -> Dict[str, Any]",
    .get_data_doc = "获取处理器信息，返回包含处理器信息的字典。",
};

}  // namespace

HALVORA_MODULE(cpu) {
    m.attr("json") = glue::import("json");
    m.attr("copy") = glue::import("copy");
    m.attr("platform") = glue::import("platform");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("get_cpu") = glue::import_from("cpuinfo", "get_cpu_info");

    m.attr("CPUInfo") = glue::inventory_class<kCPUInfo>(m, [&](py::object ns) {
        ns["_get_cpu_info"] = glue::function(m, "CPUInfo._get_cpu_info",
                                             "(self) -> Dict[str, Any]", cpu_get_cpu_info);
    });
}
