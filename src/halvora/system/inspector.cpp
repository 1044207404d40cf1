// halvora.system.inspector: one inventory of the host (operating system,
// processor, network adapters, system board) combined into a system record.
#include "glue.hpp"
#include "ops.hpp"
#include "inventory.hpp"

namespace py = pybind11;

namespace {

py::object si_generate(glue::Call& c) {
    enum { SELF, INCLUDE_VIRTUAL, INCLUDE_LOOPBACK, ONLY_UP, REQUIRE_IP, PREFER_NON_LAA };
    // prefer_non_laa is accepted and has no effect on the record.
    py::object os_rec = glue::method(c, c.g("OSInfo"), "get_os_info");
    py::object cpu = glue::call0(c.g("CPUInfo"));
    py::object nic = glue::call(c, c.g("NetAdapterInfo"), {},
                                {{"include_virtual", c[INCLUDE_VIRTUAL].ptr()},
                                 {"include_loopback", c[INCLUDE_LOOPBACK].ptr()},
                                 {"only_up", c[ONLY_UP].ptr()},
                                 {"require_ip", c[REQUIRE_IP].ptr()}});
    py::object mb = glue::call0(c.g("MainboardInfo"));
    py::dict rec;
    glue::set_item(c, rec, "os", os_rec);
    glue::set_item(c, rec, "cpu", glue::method(c, cpu, "get_data"));
    glue::set_item(c, rec, "macs", glue::method(c, nic, "get_data"));
    glue::set_item(c, rec, "mb", glue::method(c, mb, "get_data"));
    return std::move(rec);
}

py::object demo(glue::Call& c) {
    py::object cls = c.g("SystemInfo");
    py::str stars(std::string(80, '*'));
    py::object si = glue::call0(cls);
    glue::print(c, glue::method(c, si, "get_data"));
    glue::print(c, stars);
    glue::print(c, py::str(si));
    glue::print(c, stars);
    py::object with_ip = glue::call(c, cls, {}, {{"require_ip", Py_True}});
    glue::print(c, glue::method(c, with_ip, "get_data"));
    return py::none();
}

constexpr glue::Inventory kSystemInfo{
    .name = "SystemInfo",
    .info_method = "_generate_system_info",
    .init_sig = "(self, include_virtual: bool = False, include_loopback: bool = False,"
                " only_up: bool = True, require_ip: bool = False, prefer_non_laa: bool = True)",
    .forward = {"include_virtual", "include_loopback", "only_up", "require_ip", "prefer_non_laa"},
    .init_doc = "采集一次主机清单并保存为系统记录。\n\n"
                "Args:\n"
                "    include_virtual: 是否包含虚拟网卡。\n"
                "    include_loopback: 是否包含回环网卡。\n"
                "    only_up: 是否只保留已启用的网卡。\n"
                "    require_ip: 是否要求网卡有 IP 地址。\n"
                "    prefer_non_laa: 保留的选项，对记录没有影响。",
    .get_data_sig = "(self) -> Dict[str, Any]",
    .get_data_doc = "返回系统记录（os、cpu、macs、mb）的深拷贝。",
    .get_data_none = true,
    .doc = "主机系统信息汇总：操作系统、处理器、网卡与主板。",
};

}  // namespace

HALVORA_MODULE(inspector) {
    glue::future_annotations(m);
    m.attr("copy") = glue::import("copy");
    m.attr("json") = glue::import("json");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("CPUInfo") = glue::import_from("halvora.system.cpu", "CPUInfo");
    m.attr("MainboardInfo") = glue::import_from("halvora.system.mainboard", "MainboardInfo");
    m.attr("NetAdapterInfo") = glue::import_from("halvora.system.nicprobe", "NetAdapterInfo");
    m.attr("OSInfo") = glue::import_from("halvora.system.platdesc", "OSInfo");

    m.attr("SystemInfo") = glue::inventory_class<kSystemInfo>(m, [&](py::object ns) {
        ns["_generate_system_info"] = glue::function(
            m, "SystemInfo._generate_system_info",
            "(self, *, include_virtual: bool = False, include_loopback: bool = False,"
            " only_up: bool = True, require_ip: bool = False, prefer_non_laa: bool = True)"
            " -> Dict[str, Any]",
            si_generate,
            "依次采集操作系统、处理器、网卡与主板信息，返回新的系统记录。");
    });
    glue::def(m, "_demo", "()", demo, "打印本机的系统信息（演示）。");
}
