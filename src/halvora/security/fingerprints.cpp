// halvora.security.fingerprints: a salted SHA-256 identifier of the host,
// computed from the interpreter's literal text of a fresh inventory.
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

using glue::own;
using glue::truth;

// "(isGPU: bool = False, salt: Optional[str] = None)"
enum { IS_GPU, SALT };

py::object generate(glue::Call& c) {
    py::handle is_gpu = c[IS_GPU];
    py::handle salt = c[SALT];
    py::object sys_info = glue::call0(c.g("SystemInfo"));
    py::object inputs = glue::method(c, sys_info, "get_data");
    if (truth(is_gpu)) {
        py::object gpu = glue::call0(c.g("GPUInfo"));
        glue::set_item(c, inputs, "gpu", glue::method(c, gpu, "get_data"));
    }
    glue::set_item(c, inputs, "salt", truth(salt) ? salt : glue::lit(c, ""));
    py::object text = own(PyObject_Str(inputs.ptr()));
    py::object raw = own(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
    py::object digest = glue::method(c, glue::method(c, c.g("hashlib"), "sha256", raw), "hexdigest");
    py::dict result;
    glue::set_item(c, result, "id", digest);
    glue::set_item(c, result, "hash", glue::lit(c, "sha256"));
    glue::set_item(c, result, "inputs", inputs);
    return std::move(result);
}

py::object demo(glue::Call& c) {
    py::object fp = c.g("generate_hardware_fingerprint");
    py::str stars(std::string(80, '*'));
    glue::print(c, glue::call0(fp));
    glue::print(c, stars);
    for (const char* salt : {"my-app", "another-app-salt"}) {
        py::str text(salt);
        glue::print(c, glue::call(c, fp, {}, {{"salt", text.ptr()}}));
        glue::print(c, stars);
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
