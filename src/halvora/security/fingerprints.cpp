// halvora.security.fingerprints: a salted SHA-256 identifier of the host,
// computed from the interpreter's literal text of a fresh inventory.
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

using glue::own;
using glue::truth;

py::object generate(glue::Call& c) {
    py::handle is_gpu = c[0];
    py::handle salt = c[1];
    py::object sys_info = c.g("SystemInfo")();
    py::object inputs = glue::method(c, sys_info, "get_data");
    if (truth(is_gpu)) {
        py::object gpu = c.g("GPUInfo")();
        py::object data = glue::method(c, gpu, "get_data");
        if (PyObject_SetItem(inputs.ptr(), c.name("gpu"), data.ptr()) < 0)
            glue::throw_pending();
    }
    py::object salt_value = truth(salt) ? py::reinterpret_borrow<py::object>(salt) : py::reinterpret_borrow<py::object>(c.name(""));
    if (PyObject_SetItem(inputs.ptr(), c.name("salt"), salt_value.ptr()) < 0)
        glue::throw_pending();
    py::object text = own(PyObject_Str(inputs.ptr()));
    py::object raw = own(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
    py::object digest = glue::method(c, glue::method(c, c.g("hashlib"), "sha256", raw), "hexdigest");
    py::dict result;
    result[py::handle(c.name("id"))] = digest;
    result[py::handle(c.name("hash"))] = py::handle(c.name("sha256"));
    result[py::handle(c.name("inputs"))] = inputs;
    return std::move(result);
}

py::object demo(glue::Call& c) {
    py::object print = c.g("print");
    py::object fp = c.g("generate_hardware_fingerprint");
    py::str stars(std::string(80, '*'));
    print(fp());
    print(stars);
    for (const char* salt : {"my-app", "another-app-salt"}) {
        print(fp(py::arg("salt") = salt));
        print(stars);
    }
    return py::none();
}

}  // namespace

HALVORA_MODULE(fingerprints) {
    glue::future_annotations(m);
    m.attr("hashlib") = glue::import("hashlib");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    m.attr("GPUInfo") = glue::import_from("halvora.system.gpu.inspector", "GPUInfo");
    m.attr("SystemInfo") = glue::import_from("halvora.system.inspector", "SystemInfo");

    glue::def(m, "generate_hardware_fingerprint",
              "(isGPU: bool = False, salt: Optional[str] = None) -> Dict[str, Any]", generate,
              "生成硬件指纹。\n\n"
              "采集一次主机清单（操作系统、处理器、网卡、主板），可选加入 GPU 信息，\n"
              "并加入盐值（未给出时为空字符串），对整个字典的 str() 文本按 UTF-8 编码\n"
              "计算 SHA-256。\n\n"
              "Args:\n"
              "    isGPU: 为真时加入 GPUInfo().get_data() 的结果（键 \"gpu\"）。\n"
              "    salt: 调用方的盐值；为假值时记为空字符串。\n\n"
              "Returns:\n"
              "    Dict[str, Any]: {\"id\": 64 位小写十六进制摘要, \"hash\": \"sha256\",\n"
              "    \"inputs\": 参与计算的字典}。");
    glue::def(m, "_demo", "()", demo, "打印默认参数与若干演示盐值下的硬件指纹（演示）。");
}
