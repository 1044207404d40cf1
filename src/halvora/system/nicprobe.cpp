// halvora.system.nicprobe: the host's network adapters with a hardware
// address, from psutil, filtered, ranked best-first and one per MAC.
#include "glue.hpp"
#include "inventory.hpp"

namespace py = pybind11;

namespace {

// Substrings of a lower-cased adapter name (or description) that mark a
// virtual adapter, tried in this order.
constexpr const char* kHints[] = {
    "veth",   "docker", "br-",      "virbr",    "vmnet", "vboxnet", "hyper-v", "hyperv",
    "wi-fi direct", "loopback", "tailscale", "zerotier", "utun", "tap", "tun",
};

using glue::equals;
using glue::own;
using glue::truth;
using glue::unpack;

// `a == "literal"`; `text` must be a string literal (its interned str is
// cached by address).
bool equals_text(glue::Call& c, py::handle a, const char* text) {
    return equals(a, c.name(text));
}

py::object method0(py::handle obj, PyObject* name) {
    return own(PyObject_CallMethodNoArgs(obj.ptr(), name));
}

// getattr(obj, name, default)
py::object attr_or(py::handle obj, PyObject* name, py::handle dflt) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}


py::object norm_mac(glue::Call& c) {
    py::handle mac = c[1];
    if (!truth(mac)) return py::none();
    py::object s = method0(mac, c.name("strip"));
    s = method0(s, c.name("upper"));
    s = own(PyObject_CallMethodObjArgs(s.ptr(), c.name("replace"), c.name("-"), c.name(":"), nullptr));
    py::object parts = own(PyObject_CallMethodOneArg(s.ptr(), c.name("split"), c.name(":")));
    Py_ssize_t n = PyObject_Length(parts.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 6) return py::none();
    for (Py_ssize_t i = 0; i < 6; ++i) {
        py::object g = own(PySequence_GetItem(parts.ptr(), i));
        Py_ssize_t len = PyObject_Length(g.ptr());
        if (len < 0) throw py::error_already_set();
        if (len != 2) return py::none();
    }
    py::object int_type = c.g("int");
    py::int_ base(16);
    for (Py_ssize_t i = 0; i < 6; ++i) {
        py::object g = own(PySequence_GetItem(parts.ptr(), i));
        PyObject* v = PyObject_CallFunctionObjArgs(int_type.ptr(), g.ptr(), base.ptr(), nullptr);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return py::none();
        }
        Py_DECREF(v);
    }
    return own(PyUnicode_Join(c.name(":"), parts.ptr()));
}

py::dict flags_dict(glue::Call& c, bool laa, bool mc) {
    py::dict d;
    d[py::handle(c.name("is_laa"))] = py::bool_(laa);
    d[py::handle(c.name("is_multicast"))] = py::bool_(mc);
    return d;
}

// Both bits of the first octet, or None when reading it raised an Exception.
PyObject* first_octet_flags(glue::Call& c, py::handle mac) {
    PyObject* parts = PyObject_CallMethodOneArg(mac.ptr(), c.name("split"), c.name(":"));
    if (!parts) return nullptr;
    PyObject* piece = PySequence_GetItem(parts, 0);
    Py_DECREF(parts);
    if (!piece) return nullptr;
    py::object int_type = c.g("int");
    py::int_ base(16);
    PyObject* first = PyObject_CallFunctionObjArgs(int_type.ptr(), piece, base.ptr(), nullptr);
    Py_DECREF(piece);
    if (!first) return nullptr;
    py::object f = py::reinterpret_steal<py::object>(first);
    PyObject* a = PyNumber_And(first, py::int_(2).ptr());
    if (!a) return nullptr;
    int laa = PyObject_IsTrue(a);
    Py_DECREF(a);
    if (laa < 0) return nullptr;
    PyObject* b = PyNumber_And(first, py::int_(1).ptr());
    if (!b) return nullptr;
    int mc = PyObject_IsTrue(b);
    Py_DECREF(b);
    if (mc < 0) return nullptr;
    return flags_dict(c, laa, mc).release().ptr();
}

py::object mac_flags(glue::Call& c) {
    PyObject* r = first_octet_flags(c, c[1]);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return flags_dict(c, false, false);
}

py::object lowered_or_empty(glue::Call& c, py::handle v) {
    if (!truth(v)) return py::reinterpret_borrow<py::object>(c.name(""));
    return method0(v, c.name("lower"));
}

bool contains(py::handle hay, py::handle needle) {
    int r = PySequence_Contains(hay.ptr(), needle.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object looks_virtual(glue::Call& c) {
    py::object name_l = lowered_or_empty(c, c[1]);
    py::object desc_l = lowered_or_empty(c, c[2]);
    for (const char* h : kHints) {
        py::handle hint = c.name(h);  // kHints holds string literals
        if (contains(name_l, hint) || contains(desc_l, hint)) return py::bool_(true);
    }
    return py::bool_(false);
}

bool is_ip_family(glue::Call& c, py::handle family) {
    py::object text = own(PyObject_Str(family.ptr()));
    if (equals_text(c, text, "AddressFamily.AF_INET") || equals_text(c, text, "AddressFamily.AF_INET6"))
        return true;
    py::object name = attr_or(family, c.name("name"), c.name(""));
    return equals_text(c, name, "AF_INET") || equals_text(c, name, "AF_INET6");
}

// Whether an IP record's address counts (not empty, not the loopback).
bool counting_address(glue::Call& c, py::handle address) {
    py::object addr = truth(address) ? py::reinterpret_borrow<py::object>(address)
                                      : py::reinterpret_borrow<py::object>(c.name(""));
    py::object parts = own(PyObject_CallMethodOneArg(addr.ptr(), c.name("split"), c.name("%")));
    py::object head = own(PySequence_GetItem(parts.ptr(), 0));
    if (!truth(head)) return false;
    return !equals_text(c, head, "127.0.0.1") && !equals_text(c, head, "::1");
}

py::object get_mac_addresses(glue::Call& c) {
    py::handle self = c[0];
    bool include_virtual = truth(c[1]);
    bool include_loopback = truth(c[2]);
    bool only_up = truth(c[3]);
    bool require_ip = truth(c[4]);

    py::object psutil = c.g("psutil");
    py::object addrs = psutil.attr(c.name("net_if_addrs"))();
    if (!truth(addrs)) addrs = py::dict();
    py::object stats = psutil.attr(c.name("net_if_stats"))();
    if (!truth(stats)) stats = py::dict();

    py::object norm = self.attr(c.name("_norm_mac"));
    py::object looks = self.attr(c.name("_looks_virtual"));
    py::object flags_of = self.attr(c.name("_mac_flags"));
    py::handle zero_mac = c.name("00:00:00:00:00:00");

    py::list entries;
    for (auto pair : method0(addrs, c.name("items"))) {
        py::object pv[2];
        unpack(pair, pv, 2);
        py::object name = pv[0], addr_list = pv[1];

        py::object mac = py::none();
        bool has_ip = false;
        py::object lname = method0(name, c.name("lower"));
        bool is_loopback = equals_text(c, lname, "lo") || equals_text(c, lname, "lo0");

        for (auto rec : addr_list) {
            py::object link = attr_or(psutil, c.name("AF_LINK"), own(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
            py::object family = rec.attr(c.name("family"));
            if (equals(link, family)) mac = norm(rec.attr(c.name("address")));
            if (is_ip_family(c, rec.attr(c.name("family"))) &&
                counting_address(c, rec.attr(c.name("address"))))
                has_ip = true;
        }

        py::object st = stats.attr(c.name("get"))(name);
        bool is_up = false;
        py::object speed = py::none(), mtu = py::none();
        if (truth(st)) {
            is_up = truth(st.attr(c.name("isup")));
            speed = attr_or(st, c.name("speed"), py::none());
            mtu = attr_or(st, c.name("mtu"), py::none());
        }
        py::object desc = py::none();  // no adapter description is collected
        py::object is_virtual = looks(name, desc);

        if (mac.is_none()) continue;
        if (!include_loopback && (is_loopback || equals(mac, zero_mac))) continue;
        if (!include_virtual && truth(is_virtual)) continue;
        if (only_up && !is_up) continue;
        if (require_ip && !has_ip) continue;

        py::object flags = flags_of(mac);
        py::dict entry;
        entry[py::handle(c.name("name"))] = name;
        entry[py::handle(c.name("mac"))] = mac;
        entry[py::handle(c.name("is_up"))] = py::bool_(is_up);
        entry[py::handle(c.name("has_ip"))] = py::bool_(has_ip);
        entry[py::handle(c.name("is_loopback"))] = py::bool_(is_loopback);
        entry[py::handle(c.name("is_virtual"))] = is_virtual;
        entry[py::handle(c.name("speed"))] = speed;
        entry[py::handle(c.name("mtu"))] = mtu;
        entry[py::handle(c.name("desc"))] = py::none();
        entry[py::handle(c.name("flags"))] = flags;
        entries.append(entry);
    }

    // Ranking key per entry: (unicast/universal score, speed, physical).
    Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
    py::list keys;
    py::object isinstance = c.g("isinstance");
    py::handle int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    py::int_ zero(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle it = PyList_GET_ITEM(entries.ptr(), i);
        py::object fl = it[py::handle(c.name("flags"))];
        long score = (truth(fl[py::handle(c.name("is_laa"))]) ? 0 : 1) + (truth(fl[py::handle(c.name("is_multicast"))]) ? 0 : 1);
        py::object sp = it[py::handle(c.name("speed"))];
        py::object speed_key = zero;
        if (truth(isinstance(sp, int_type)) &&
            truth(own(PyObject_RichCompare(sp.ptr(), zero.ptr(), Py_GT))))
            speed_key = sp;
        long phys = truth(it[py::handle(c.name("is_virtual"))]) ? 0 : 1;
        keys.append(py::make_tuple(py::int_(score), speed_key, py::int_(phys)));
    }
    // A stable descending sort of the indexes by key: the interpreter's own
    // list.sort, as entries.sort(key=..., reverse=True) would order them.
    py::list order = own(PySequence_List(own(PyObject_CallFunction(
                                                     reinterpret_cast<PyObject*>(&PyRange_Type), "n", n))
                                               .ptr()));
    py::dict sort_kw;
    sort_kw[py::handle(c.name("key"))] = keys.attr("__getitem__");
    sort_kw[py::handle(c.name("reverse"))] = py::bool_(true);
    own(PyObject_Call(order.attr("sort").ptr(), py::tuple().ptr(), sort_kw.ptr()));

    py::list out;
    py::set seen;
    for (auto idx : order) {
        Py_ssize_t i = PyLong_AsSsize_t(idx.ptr());
        py::handle it = PyList_GET_ITEM(entries.ptr(), i);
        py::object mac = it[py::handle(c.name("mac"))];
        if (contains(seen, mac)) continue;
        seen.add(mac);
        out.append(it);
    }
    return std::move(out);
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
