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
    set(info, c.name("available"), Py_False);
    py::object nvcc = call0(c.g("_which"), c.name("nvcc"));
    if (!truth(nvcc)) return std::move(info);

    py::object rc, out;
    unpack3(call0(c.g("_run_cmd"), strs({nvcc.ptr(), c.name("--version")})), rc, out);
    py::object zero = own(PyLong_FromLong(0));
    set(info, c.name("available"), own(PyObject_RichCompare(rc.ptr(), zero.ptr(), Py_EQ)));
    set(info, c.name("nvcc_path"), nvcc);
    if (!equals(rc, zero) || !truth(out)) return std::move(info);

    py::int_ one(1);
    py::object re = c.g("re");
    py::object m = method(re, c.name("search"), c.name("release\\s+(\\d+\\.\\d+)"), out,
                          attr(re, c.name("I")));
    if (truth(m)) set(info, c.name("cuda_toolkit_version"), method(m, c.name("group"), one));
    m = method(c.g("re"), c.name("search"), c.name("\\bV(\\d+\\.\\d+\\.\\d+)\\b"), out);
    if (truth(m)) set(info, c.name("cuda_toolkit_build"), method(m, c.name("group"), one));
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
