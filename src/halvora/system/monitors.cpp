// halvora.system.monitors: the displays connected to the host, as screeninfo
// reports them.
#include "glue.hpp"
#include "inventory.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

py::object mon_displays(glue::Call& c) {
    py::list out;
    py::object monitors = glue::call0(c.g("get_monitors"));
    py::object enumerate = c.g("enumerate");
    py::object format = c.g("format");
    py::str empty("");
    py::object it = glue::call0(enumerate, monitors);
    for (auto pair : it) {
        // `for idx, mon in enumerate(monitors)`
        py::object pv[2];
        glue::unpack(pair, pv, 2);
        py::object idx = pv[0];
        py::object mon = pv[1];
        py::object dflt = glue::cat({py::str("DISPLAY-"), py::str(glue::call0(format, idx, empty))});
        py::dict rec;
        rec["index"] = idx;
        rec["name"] = glue::attr_or(c, mon, "name", dflt);
        rec["width"] = glue::attr(c, mon, "width");
        rec["height"] = glue::attr(c, mon, "height");
        rec["x"] = glue::attr(c, mon, "x");
        rec["y"] = glue::attr(c, mon, "y");
        rec["is_primary"] = glue::attr(c, mon, "is_primary");
        rec["physical_width"] = glue::attr_or(c, mon, "width_mm");
        rec["physical_height"] = glue::attr_or(c, mon, "height_mm");
        out.append(rec);
    }
    return std::move(out);
}

constexpr glue::Inventory kMonitorInfo{
    .name = "MonitorInfo",
    .info_method = "_get_displays_info",
    .str_sig = "(self) -> str",
    .get_data_sig = "(self) -> List[Dict[str, Any]]",
    .get_data_doc = "获取所有显示器的信息（跨平台）。",
};

}  // namespace

HALVORA_MODULE(monitors) {
    m.attr("__doc__") = py::str(
        "显示器信息：通过 screeninfo 列出主机连接的所有显示器（跨平台）。\n\n"
        "MonitorInfo 在构造时读取一次显示器列表，get_data() 返回其深拷贝，\n"
        "str() 返回其 JSON 文本。");
    m.attr("copy") = glue::import("copy");
    m.attr("json") = glue::import("json");
    m.attr("List") = glue::import_from("typing", "List");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("get_monitors") = glue::import_from("screeninfo", "get_monitors");

    m.attr("MonitorInfo") = glue::inventory_class<kMonitorInfo>(m, [&](py::object ns) {
        ns["_get_displays_info"] = glue::function(
            m, "MonitorInfo._get_displays_info", "(self) -> List[Dict[str, Any]]", mon_displays,
            "获取所有显示器的信息（跨平台）。\n\n"
            "每个显示器一个字典，字段：\n"
            "    index: 序号（从 0 开始）\n"
            "    name: 显示器名称\n"
            "    width / height: 分辨率（像素）\n"
            "    x / y: 左上角位置（像素）\n"
            "    is_primary: 是否为主显示器\n"
            "    physical_width / physical_height: 物理尺寸（毫米），未知时为 None");
    });
}
