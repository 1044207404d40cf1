// halvora.system.monitors: the displays connected to the host, as screeninfo
// reports them.
#include "glue.hpp"
#include "inventory.hpp"

namespace py = pybind11;

namespace {

// getattr(obj, name, default): only AttributeError gives the default.
py::object attr_or(py::handle obj, PyObject* name, py::handle dflt) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

py::object attr_of(py::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object mon_displays(glue::Call& c) {
    py::list out;
    py::object monitors = c.g("get_monitors")();
    py::object enumerate = c.g("enumerate");
    py::object format = c.g("format");
    py::str empty("");
    py::object it = enumerate(monitors);
    for (auto pair : it) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
        py::object idx = t[0];
        py::object mon = t[1];
        py::str dflt = py::str("DISPLAY-") + py::str(format(idx, empty));
        py::dict rec;
        rec["index"] = idx;
        rec["name"] = attr_or(mon, c.name("name"), dflt);
        rec["width"] = attr_of(mon, c.name("width"));
        rec["height"] = attr_of(mon, c.name("height"));
        rec["x"] = attr_of(mon, c.name("x"));
        rec["y"] = attr_of(mon, c.name("y"));
        rec["is_primary"] = attr_of(mon, c.name("is_primary"));
        rec["physical_width"] = attr_or(mon, c.name("width_mm"), py::none());
        rec["physical_height"] = attr_or(mon, c.name("height_mm"), py::none());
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
