// halvora.system.nicprobe: the host's network adapters with a hardware
// address, from psutil, filtered, ranked best-first and one per MAC.
#include "glue.hpp"
#include "inventory.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

// Substrings of a lower-cased adapter name (or description) that mark a
// virtual adapter, tried in this order.
constexpr const char* kHints[] = {
    "veth",   "docker", "br-",      "virbr",    "vmnet", "vboxnet", "hyper-v", "hyperv",
    "wi-fi direct", "loopback", "tailscale", "zerotier", "utun", "tap", "tun",
};

using glue::contains;
using glue::equals;
using glue::own;
using glue::truth;
using glue::unpack;

py::object norm_mac(glue::Call& c) {
    enum { SELF, MAC };
    py::handle mac = c[MAC];
    if (!truth(mac)) return py::none();
    PyObject *dash = c.name("-"), *colon = c.name(":");
    py::object s = glue::method(c, mac, "strip");
    s = glue::method(c, s, "upper");
    s = glue::method(c, s, "replace", dash, colon);
    py::object parts = glue::method(c, s, "split", colon);
    if (glue::length(parts) != 6) return py::none();
    for (Py_ssize_t i = 0; i < 6; ++i) {
        if (glue::length(own(PySequence_GetItem(parts.ptr(), i))) != 2) return py::none();
    }
    py::object int_type = c.g("int");
    py::int_ base(16);
    for (Py_ssize_t i = 0; i < 6; ++i) {
        py::object group = own(PySequence_GetItem(parts.ptr(), i));
        try {
            glue::call0(int_type, group, base);
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
            return py::none();
        }
    }
    return own(PyUnicode_Join(colon, parts.ptr()));
}

py::dict flags_dict(glue::Call& c, bool laa, bool mc) {
    py::dict d;
    glue::set_item(c, d, "is_laa", py::bool_(laa));
    glue::set_item(c, d, "is_multicast", py::bool_(mc));
    return d;
}

// Both bits of the first octet.
py::object first_octet_flags(glue::Call& c, py::handle mac) {
    PyObject* colon = c.name(":");
    py::object parts = glue::method(c, mac, "split", colon);
    py::object piece = own(PySequence_GetItem(parts.ptr(), 0));
    py::object first = glue::call0(c.g("int"), piece, py::int_(16));
    bool laa = truth(own(PyNumber_And(first.ptr(), py::int_(2).ptr())));
    bool mc = truth(own(PyNumber_And(first.ptr(), py::int_(1).ptr())));
    return flags_dict(c, laa, mc);
}

py::object mac_flags(glue::Call& c) {
    enum { SELF, MAC };
    try {
        return first_octet_flags(c, c[MAC]);
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        return flags_dict(c, false, false);
    }
}

py::object lowered_or_empty(glue::Call& c, py::handle v) {
    if (!truth(v)) return py::reinterpret_borrow<py::object>(glue::lit(c, ""));
    return glue::method(c, v, "lower");
}

py::object looks_virtual(glue::Call& c) {
    enum { SELF, NAME, DESC };
    py::object name_l = lowered_or_empty(c, c[NAME]);
    py::object desc_l = lowered_or_empty(c, c[DESC]);
    for (const char* h : kHints) {
        py::handle hint = c.name(h);  // kHints holds string literals
        if (contains(name_l, hint) || contains(desc_l, hint)) return py::bool_(true);
    }
    return py::bool_(false);
}

bool is_ip_family(glue::Call& c, py::handle family) {
    py::object text = own(PyObject_Str(family.ptr()));
    if (glue::equals(c, text, "AddressFamily.AF_INET") || glue::equals(c, text, "AddressFamily.AF_INET6"))
        return true;
    PyObject* empty = c.name("");
    py::object name = glue::attr_or(c, family, "name", empty);
    return glue::equals(c, name, "AF_INET") || glue::equals(c, name, "AF_INET6");
}

// Whether an IP record's address counts (not empty, not the loopback).
bool counting_address(glue::Call& c, py::handle address) {
    py::object addr = truth(address) ? py::reinterpret_borrow<py::object>(address)
                                      : py::reinterpret_borrow<py::object>(glue::lit(c, ""));
    PyObject* percent = c.name("%");
    py::object parts = glue::method(c, addr, "split", percent);
    py::object head = own(PySequence_GetItem(parts.ptr(), 0));
    if (!truth(head)) return false;
    return !glue::equals(c, head, "127.0.0.1") && !glue::equals(c, head, "::1");
}

// The four filters of one enumeration.
struct Filters {
    bool include_virtual, include_loopback, only_up, require_ip;
};

// One adapter of `addrs` (step 3 of the enumeration): its dictionary, or an
// empty object when a filter skips it.
py::object adapter_entry(glue::Call& c, const Filters& f, py::handle self, py::handle stats,
                         py::handle name, py::handle addr_list) {
    py::object psutil = c.g("psutil");
    py::object mac = py::none();
    bool has_ip = false;
    py::object lname = glue::method(c, name, "lower");
    bool is_loopback = glue::equals(c, lname, "lo") || glue::equals(c, lname, "lo0");

    for (py::handle rec : addr_list) {
        py::object no_link = own(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
        py::object link = glue::attr_or(c, psutil, "AF_LINK", no_link);
        if (equals(link, glue::attr(c, rec, "family")))
            mac = glue::method(c, self, "_norm_mac", glue::attr(c, rec, "address"));
        if (is_ip_family(c, glue::attr(c, rec, "family")) &&
            counting_address(c, glue::attr(c, rec, "address")))
            has_ip = true;
    }

    py::object st = glue::method(c, stats, "get", name);
    bool is_up = false;
    py::object speed = py::none(), mtu = py::none();
    if (truth(st)) {
        is_up = truth(glue::attr(c, st, "isup"));
        speed = glue::attr_or(c, st, "speed");
        mtu = glue::attr_or(c, st, "mtu");
    }
    py::object desc = py::none();  // no adapter description is collected
    py::object is_virtual = glue::method(c, self, "_looks_virtual", name, desc);

    if (mac.is_none()) return py::object();
    if (!f.include_loopback && (is_loopback || glue::equals(c, mac, "00:00:00:00:00:00")))
        return py::object();
    if (!f.include_virtual && truth(is_virtual)) return py::object();
    if (f.only_up && !is_up) return py::object();
    if (f.require_ip && !has_ip) return py::object();

    py::object flags = glue::method(c, self, "_mac_flags", mac);
    py::dict entry;
    glue::set_item(c, entry, "name", name);
    glue::set_item(c, entry, "mac", mac);
    glue::set_item(c, entry, "is_up", py::bool_(is_up));
    glue::set_item(c, entry, "has_ip", py::bool_(has_ip));
    glue::set_item(c, entry, "is_loopback", py::bool_(is_loopback));
    glue::set_item(c, entry, "is_virtual", is_virtual);
    glue::set_item(c, entry, "speed", speed);
    glue::set_item(c, entry, "mtu", mtu);
    glue::set_item(c, entry, "desc", py::none());
    glue::set_item(c, entry, "flags", flags);
    return std::move(entry);
}

// The ranking key of one entry: (unicast/universal score, speed, physical).
py::object score(glue::Call& c, py::handle entry) {
    py::object fl = glue::item(c, entry, "flags");
    long laa = truth(glue::item(c, fl, "is_laa")) ? 0 : 1;
    long mc = truth(glue::item(c, fl, "is_multicast")) ? 0 : 1;
    py::object sp = glue::item(c, entry, "speed");
    py::int_ zero(0);
    py::object speed_key = zero;
    if (truth(glue::call0(c.g("isinstance"), sp, py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)))) &&
        glue::compare(sp, zero, Py_GT))
        speed_key = sp;
    long phys = truth(glue::item(c, entry, "is_virtual")) ? 0 : 1;
    return py::make_tuple(py::int_(laa + mc), speed_key, py::int_(phys));
}

// Step 4: the entries ranked best-first, as entries.sort(key=_score,
// reverse=True) orders them (the interpreter's own stable list.sort over the
// indexes).
py::list rank(glue::Call& c, const py::list& entries) {
    Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
    py::list keys;
    for (py::handle entry : entries) keys.append(score(c, entry));
    py::object count = own(PyLong_FromSsize_t(n));
    py::list order = own(PySequence_List(
        glue::call0(py::handle(reinterpret_cast<PyObject*>(&PyRange_Type)), count).ptr()));
    glue::call(c, glue::attr(c, order, "sort"), {},
               {{"key", glue::attr(c, keys, "__getitem__").ptr()}, {"reverse", Py_True}});
    py::list ranked;
    for (py::handle idx : order) ranked.append(entries[idx]);
    return ranked;
}

// Step 5: the first (best-ranked) entry of each MAC.
py::list one_per_mac(glue::Call& c, const py::list& ranked) {
    py::list out;
    py::set seen;
    for (py::handle entry : ranked) {
        py::object mac = glue::item(c, entry, "mac");
        if (contains(seen, mac)) continue;
        seen.add(mac);
        out.append(entry);
    }
    return out;
}

py::object get_mac_addresses(glue::Call& c) {
    enum { SELF, INCLUDE_VIRTUAL, INCLUDE_LOOPBACK, ONLY_UP, REQUIRE_IP };
    py::handle self = c[SELF];
    const Filters f{truth(c[INCLUDE_VIRTUAL]), truth(c[INCLUDE_LOOPBACK]), truth(c[ONLY_UP]),
                    truth(c[REQUIRE_IP])};

    py::object psutil = c.g("psutil");
    py::object addrs = glue::method(c, psutil, "net_if_addrs");
    if (!truth(addrs)) addrs = py::dict();
    py::object stats = glue::method(c, psutil, "net_if_stats");
    if (!truth(stats)) stats = py::dict();

    py::list entries;
    for (py::handle pair : glue::method(c, addrs, "items")) {
        py::object pv[2];
        unpack(pair, pv, 2);
        py::object entry = adapter_entry(c, f, self, stats, pv[0], pv[1]);
        if (entry) entries.append(entry);
    }
    return one_per_mac(c, rank(c, entries));
}

constexpr glue::Inventory kNetAdapterInfo{
    .name = "NetAdapterInfo",
    .info_method = "_get_mac_addresses",
    .init_sig = "(self, *, include_virtual: bool = False, include_loopback: bool = False,"
                " only_up: bool = True, require_ip: bool = False)",
    .forward = {"include_virtual", "include_loopback", "only_up", "require_ip"},
};

}  // namespace

HALVORA_MODULE(nicprobe) {
    m.attr("copy") = glue::import("copy");
    m.attr("json") = glue::import("json");
    m.attr("psutil") = glue::import("psutil");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("List") = glue::import_from("typing", "List");
    m.attr("Tuple") = glue::import_from("typing", "Tuple");

    m.attr("NetAdapterInfo") = glue::inventory_class<kNetAdapterInfo>(m, [&](py::object ns) {
        ns["_norm_mac"] = glue::function(
            m, "NetAdapterInfo._norm_mac", "(self, mac: Optional[str]) -> Optional[str]", norm_mac,
            "规范化 MAC 地址为 AA:BB:CC:DD:EE:FF 形式（大写、冒号分隔）；无法解析时返回 None。");
        ns["_mac_flags"] = glue::function(
            m, "NetAdapterInfo._mac_flags", "(self, mac: str) -> Dict[str, bool]", mac_flags,
            "解析 MAC 首字节的标志位：is_laa 为本地管理位（bit1），is_multicast 为组播位（bit0）。");
        ns["_looks_virtual"] = glue::function(
            m, "NetAdapterInfo._looks_virtual",
            "(self, name: str, desc: Optional[str] = None) -> bool", looks_virtual,
            "简单启发式：按常见虚拟网卡名称关键字判断是否为虚拟网卡。");
        ns["_get_mac_addresses"] = glue::function(
            m, "NetAdapterInfo._get_mac_addresses",
            "(self, *, include_virtual: bool = False, include_loopback: bool = False,"
            " only_up: bool = True, require_ip: bool = False) -> List[Dict[str, Any]]",
            get_mac_addresses,
            "枚举带 MAC 地址的网卡，过滤、排序（优先者在前）并按 MAC 去重。\n\n"
            "每项为一个字典：\n"
            "    name: 网卡名称\n"
            "    mac: 规范化的 MAC 地址\n"
            "    is_up: 是否处于启用状态\n"
            "    has_ip: 是否有（非回环的）IP 地址\n"
            "    is_loopback: 是否为回环网卡\n"
            "    is_virtual: 是否像虚拟网卡\n"
            "    speed: 链路速率（Mbps），未知时为 None\n"
            "    mtu: MTU，未知时为 None\n"
            "    desc: 网卡描述（始终为 None）\n"
            "    flags: MAC 标志位 {is_laa, is_multicast}");
    });
}
