// halvora.system.gpu.toolkitprobe: the CUDA compiler driver (nvcc): where it
// lies and which toolkit release and build it belongs to.
#include "glue.hpp"
#include "ops.hpp"
#include "probekit.hpp"

namespace py = pybind11;
using namespace probekit;

namespace {

py::object probe_nvcc(glue::Call& c) {
    py::dict info;
    set_item(c, info, "available", Py_False);
    py::object nvcc = which(c, "nvcc");
    if (!truth(nvcc)) return std::move(info);

    py::object rc, out;
    unpack3(run_cmd(c, argv(c, {"--version"}, nvcc)), rc, out);
    py::object zero = own(PyLong_FromLong(0));
    set_item(c, info, "available", own(PyObject_RichCompare(rc.ptr(), zero.ptr(), Py_EQ)));
    set_item(c, info, "nvcc_path", nvcc);
    if (!equals(rc, zero) || !truth(out)) return std::move(info);

    py::object m = re_search_i(c, "release\\s+(\\d+\\.\\d+)", out);
    if (truth(m)) set_item(c, info, "cuda_toolkit_version", group(c, m, 1));
    m = re_search(c, "\\bV(\\d+\\.\\d+\\.\\d+)\\b", out);
    if (truth(m)) set_item(c, info, "cuda_toolkit_build", group(c, m, 1));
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
