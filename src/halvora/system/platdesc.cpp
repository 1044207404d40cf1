// halvora.system.platdesc: a description of the host's operating system,
// taken from the interpreter's `platform` and `locale` modules.
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

py::object get_os_info(glue::Call& c) {
    py::object platform = c.g("platform");
    py::object system = glue::method(c, platform, "system");
    py::object version = glue::method(c, platform, "version");
    py::object release = glue::method(c, platform, "release");
    py::object architecture = glue::method(c, platform, "machine");
    py::object machine = glue::method(c, platform, "machine");
    py::object processor = glue::method(c, platform, "processor");
    if (!glue::truth(processor)) processor = glue::attr(c, glue::method(c, platform, "uname"), "processor");
    py::object locale = c.g("locale");
    // Called from the module's own frame: its DeprecationWarning is ours.
    py::object getdefaultlocale = glue::attr(c, locale, "getdefaultlocale");
    py::object lang_enc[2];
    glue::unpack(glue::call_as_module(c, getdefaultlocale), lang_enc, 2);
    py::object &language = lang_enc[0], &encoding = lang_enc[1];
    py::dict rec;
    glue::set_item(c, rec, "system", system);
    glue::set_item(c, rec, "version", version);
    glue::set_item(c, rec, "release", release);
    glue::set_item(c, rec, "architecture", architecture);
    glue::set_item(c, rec, "machine", machine);
    glue::set_item(c, rec, "processor", processor);
    glue::set_item(c, rec, "language", language);
    glue::set_item(c, rec, "encoding", encoding);
    return std::move(rec);
}

// Prints one line per key of an OS record: key, colon, tab, value.
py::object demo(glue::Call& c) {
    py::object rec = glue::method(c, c.g("OSInfo"), "get_os_info");
    py::object print = c.g("print");
    for (auto item : glue::method(c, rec, "items")) {
        py::object kv[2];
        glue::unpack(item, kv, 2);
        print(py::str("{}:\t{}").format(kv[0], kv[1]));
    }
    return py::none();
}

}  // namespace

HALVORA_MODULE(platdesc) {
    m.attr("__doc__") = py::str(
        "操作系统信息：通过标准库 platform 与 locale 描述主机的操作系统。\n\n"
        "OSInfo.get_os_info() 每次调用都返回一个新字典，依次包含 system、version、\n"
        "release、architecture、machine、processor、language、encoding 八个键。");
    m.attr("platform") = glue::import("platform");
    m.attr("locale") = glue::import("locale");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Dict") = glue::import_from("typing", "Dict");

    m.attr("OSInfo") = glue::make_class(m, "OSInfo", py::tuple(), [&](py::object ns) {
        ns["get_os_info"] = glue::staticmethod(glue::function(
            m, "OSInfo.get_os_info", "() -> Dict[str, Any]", get_os_info,
            "获取操作系统信息。\n\n"
            "Returns:\n"
            "    Dict[str, Any]: 包含 system、version、release、architecture、machine、\n"
            "    processor、language、encoding 八个键的新字典。"));
    });
    glue::def(m, "_demo", "()", demo, "打印本机操作系统信息（演示）。");
}
