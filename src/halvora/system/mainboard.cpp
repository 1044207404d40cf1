// halvora.system.mainboard: the system board, BIOS, chassis and machine
// identity, from the DMI files on Linux, system_profiler and ioreg on macOS
// and wmic on Windows. Every value is stripped and placeholder texts are
// dropped, so the record holds only real facts.
#include "glue.hpp"
#include "inventory.hpp"
#include "ops.hpp"
#include "gpu/probekit.hpp"

namespace py = pybind11;

namespace {

// Builds a flat dict of board facts when a MainboardInfo is created and keeps it in _info for
// __str__ and get_data. _get_motherboard_info picks one reader by platform name: Linux reads small
// files under this directory through _read_first, while Windows and macOS parse the output of
// commands started by run. Values pass through _clean, which turns empty and placeholder texts
// into None, and None entries are removed before the dict is returned. A source that fails only
// makes its keys absent, so users of the record cannot count on a given key.
constexpr const char* kDmiDir = "/sys/class/dmi/id";

using glue::call0;
using glue::get;
using glue::own;
using glue::truth;
using glue::unpack;
using probekit::run;

// {k: v for k, v in d.items() if v is not None}
py::dict without_none(py::dict d) {
    py::dict out;
    for (auto item : d) {
        // Only None is dropped; an empty or zero value would stay.
        if (!item.second.is_none()) out[item.first] = item.second;
    }
    return out;
}

// seq[i]
py::object item(py::handle seq, long i) {
    py::object index = own(PyLong_FromLong(i));
    return own(PyObject_GetItem(seq.ptr(), index.ptr()));
}

py::object mb_clean(glue::Call& c) {
    enum { SELF, VAL };
    py::handle val = c[VAL];
    if (!truth(val)) return py::none();
    py::object s = glue::method(c, glue::text_of(val), "strip");
    if (!truth(s)) return py::none();
    py::object pattern = c.g("_PLACEHOLDER_RE");
    py::object match = glue::method(c, pattern, "match", s);
    if (truth(match)) return py::none();
    return s;
}

// try:
//     with open(path, "r", encoding="utf-8") as f: return self._clean(f.read().strip())
// except Exception: return None
py::object mb_read_first(glue::Call& c) {
    enum { SELF, PATH };
    py::handle self = c[SELF], path = c[PATH];
    // A missing or unreadable file is the common case (several DMI files are
    // for root only): open()'s failure is absorbed without a C++ exception.
    py::object args = py::make_tuple(path, glue::lit(c, "r"));
    py::dict kw;
    glue::set_item(c, kw, "encoding", glue::lit(c, "utf-8"));
    py::object f = glue::maybe(PyObject_Call(c.g("open").ptr(), args.ptr(), kw.ptr()));
    if (!f) {
        glue::absorb();
        return py::none();
    }
    try {
        py::object r = glue::with(c, f, [&](py::handle fh) {
            py::object text = glue::method(c, glue::method(c, fh, "read"), "strip");
            return glue::method(c, self, "_clean", text);
        });
        return r ? r : py::none();
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        return py::none();
    }
}

py::object mb_linux(glue::Call& c) {
    static constexpr const char* kFiles[][2] = {
        {"vendor", "board_vendor"},        {"product", "board_name"},
        {"version", "board_version"},      {"serial", "board_serial"},
        {"system_vendor", "sys_vendor"},   {"system_product", "product_name"},
        {"bios_version", "bios_version"},  {"bios_date", "bios_date"},
        {"chassis_serial", "chassis_serial"},
    };
    enum { SELF };
    py::handle self = c[SELF];
    py::dict info;
    py::object os_path = glue::attr(c, c.g("os"), "path");
    PyObject* base = c.name(kDmiDir);
    if (truth(glue::method(c, os_path, "isdir", base))) {
        py::object read_first = glue::attr(c, self, "_read_first");
        py::object join = glue::attr(c, os_path, "join");
        py::dict found;
        // kFiles holds string literals, so their interned strings can be cached.
        for (auto& kf : kFiles) {
            PyObject* file = c.name(kf[1]);
            py::object path = call0(join, base, file);
            glue::set_item(c, found, kf[0], call0(read_first, path));
        }
        glue::method(c, info, "update", found);
    }
    return without_none(info);
}

// Property lines "Name=value" of a wmic list output, keyed by the stripped,
// lower-cased name; later lines win.
py::dict property_map(glue::Call& c, py::handle self, py::handle out) {
    py::dict props;
    py::object clean = glue::attr(c, self, "_clean");
    py::str eq("=");
    py::int_ one(1);
    for (auto line : glue::method(c, out, "splitlines")) {
        if (!glue::contains(line, eq)) continue;
        py::object kv[2];
        unpack(glue::method(c, line, "split", eq, one), kv, 2);
        py::object key = glue::method(c, glue::method(c, kv[0], "strip"), "lower");
        props[key] = call0(clean, kv[1]);
    }
    return props;
}

py::object mb_windows(glue::Call& c) {
    enum { SELF };
    py::handle self = c[SELF];
    py::dict info;
    py::object out;
    if (run(c, {"wmic", "baseboard", "get", "Manufacturer,Product,Version,SerialNumber", "/format:list"},
            out)) {
        py::dict props = property_map(c, self, out);
        py::dict board;
        board["vendor"] = get(c, props, "manufacturer");
        board["product"] = get(c, props, "product");
        board["version"] = get(c, props, "version");
        board["serial"] = get(c, props, "serialnumber");
        glue::method(c, info, "update", board);
    }
    if (run(c, {"wmic", "bios", "get", "SMBIOSBIOSVersion,ReleaseDate", "/format:list"}, out)) {
        py::dict props = property_map(c, self, out);
        info["bios_version"] = get(c, props, "smbiosbiosversion");
        info["bios_release_date_raw"] = get(c, props, "releasedate");
    }
    if (run(c, {"wmic", "csproduct", "get", "UUID", "/format:list"}, out)) {
        py::object clean = glue::attr(c, self, "_clean");
        for (auto line : glue::method(c, out, "splitlines")) {
            py::object low = glue::method(c, glue::method(c, line, "strip"), "lower");
            PyObject* prefix = c.name("uuid=");
            if (!truth(glue::method(c, low, "startswith", prefix))) continue;
            py::object parts = glue::method(c, line, "split", py::str("="), py::int_(1));
            info["system_uuid"] = call0(clean, item(parts, 1));
            break;
        }
    }
    return without_none(info);
}

// data.get(first) or data.get(second), cleaned
py::object pick(glue::Call& c, py::handle clean, py::handle data, const char* first,
                const char* second) {
    py::object get = glue::attr(c, data, "get");
    PyObject *k1 = c.name(first), *k2 = c.name(second);
    py::object v = call0(get, k1);
    if (!truth(v)) v = call0(get, k2);
    return call0(clean, v);
}

// system_profiler's JSON report: model, serial and chip.
void macos_json(glue::Call& c, py::handle clean, py::handle out, py::dict& info) {
    glue::ignoring([&] {
        py::object doc = glue::method(c, c.g("json"), "loads", out);
        py::list dflt;
        dflt.append(py::dict());
        PyObject* key = c.name("SPHardwareDataType");
        py::object data = item(glue::method(c, doc, "get", key, dflt), 0);
        py::dict found;
        found["model_identifier"] = pick(c, clean, data, "machine_model", "hw_model");
        found["serial"] = pick(c, clean, data, "serial_number", "serial_number_system");
        found["chip"] = pick(c, clean, data, "chip_type", "cpu_type");
        glue::method(c, info, "update", found);
    });
}

// system_profiler's text report, "Name: value" lines.
void macos_text(glue::Call& c, py::handle clean, py::handle out, py::dict& info) {
    py::str colon(":");
    py::int_ one(1);
    for (auto line : glue::method(c, out, "splitlines")) {
        py::object ls = glue::method(c, line, "strip");
        py::object low = glue::method(c, ls, "lower");
        py::object starts = glue::attr(c, low, "startswith");
        auto starts_with = [&](const char* prefix) {
            PyObject* p = c.name(prefix);
            return truth(call0(starts, p));
        };
        const char* key = nullptr;
        if (starts_with("model identifier:")) {
            key = "model_identifier";
        } else if (starts_with("serial number")) {
            // A "Serial Number" line without a colon holds no value: skip it.
            if (!glue::contains(ls, colon)) continue;
            key = "serial";
        } else if (starts_with("chip:") || starts_with("processor name:")) {
            key = "chip";
        }
        if (!key) continue;
        py::object parts = glue::method(c, ls, "split", colon, one);
        info[key] = call0(clean, item(parts, 1));
    }
}

py::object mb_macos(glue::Call& c) {
    enum { SELF };
    py::handle self = c[SELF];
    py::dict info;
    py::object clean = glue::attr(c, self, "_clean");
    py::object out;

    if (probekit::run_timeout8(c, {"system_profiler", "SPHardwareDataType", "-json"}, out))
        macos_json(c, clean, out, info);
    if (!truth(info) && probekit::run_timeout8(c, {"system_profiler", "SPHardwareDataType"}, out))
        macos_text(c, clean, out, info);
    if (run(c, {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, out)) {
        py::object match = probekit::re_search(c, R"re("IOPlatformUUID"\s=\s"([^"]+)")re", out);
        if (truth(match)) info["system_uuid"] = call0(clean, probekit::group(c, match, 1));
    }
    return without_none(info);
}

py::object mb_get_info(glue::Call& c) {
    enum { SELF };
    py::handle self = c[SELF];
    py::object name = glue::method(c, c.g("platform"), "system");
    py::object data;
    if (probekit::is_system(c, name, "Linux")) {
        data = glue::method(c, self, "_mb_linux");
    } else if (probekit::is_system(c, name, "Windows")) {
        data = glue::method(c, self, "_mb_windows");
    } else if (probekit::is_system(c, name, "Darwin")) {
        data = glue::method(c, self, "_mb_macos");
    } else {
        data = py::dict();
    }
    py::object clean = glue::attr(c, self, "_clean");
    py::object keys = own(PySequence_List(glue::method(c, data, "keys").ptr()));
    for (auto k : keys) {
        py::object v = own(PyObject_GetItem(data.ptr(), k.ptr()));
        if (call0(clean, v).is_none()) glue::method(c, data, "pop", k, py::none());
    }
    return data;
}

constexpr glue::Inventory kMainboardInfo{
    .name = "MainboardInfo",
    .info_method = "_get_motherboard_info",
};

}  // namespace

HALVORA_MODULE(mainboard) {
    m.attr("os") = glue::import("os");
    m.attr("re") = glue::import("re");
    m.attr("json") = glue::import("json");
    m.attr("copy") = glue::import("copy");
    m.attr("platform") = glue::import("platform");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    m.attr("_run_cmd") = glue::import_from("halvora.system.common", "_run_cmd");
    py::object re = m.attr("re");
    m.attr("_PLACEHOLDER_RE") = re.attr("compile")(
        "^(?:none|unknown|default|string|to be filled|not provided|n/?a|system manufacturer|"
        "system product name)$",
        re.attr("I"));

    m.attr("MainboardInfo") = glue::make_class(m, "MainboardInfo", py::tuple(), [&](py::object ns) {
        glue::inventory_init<kMainboardInfo>(m, ns);
        glue::inventory_str<kMainboardInfo>(m, ns);
        ns["_clean"] = glue::function(m, "MainboardInfo._clean",
                                      "(self, val: Optional[str]) -> Optional[str]", mb_clean);
        ns["_read_first"] = glue::function(m, "MainboardInfo._read_first",
                                           "(self, path: str) -> Optional[str]", mb_read_first);
        ns["_mb_linux"] =
            glue::function(m, "MainboardInfo._mb_linux", "(self) -> Dict[str, Any]", mb_linux);
        ns["_mb_windows"] =
            glue::function(m, "MainboardInfo._mb_windows", "(self) -> Dict[str, Any]", mb_windows);
        ns["_mb_macos"] =
            glue::function(m, "MainboardInfo._mb_macos", "(self) -> Dict[str, Any]", mb_macos);
        ns["_get_motherboard_info"] = glue::function(
            m, "MainboardInfo._get_motherboard_info", "(self) -> Dict[str, Any]", mb_get_info,
            "跨平台获取主板信息，不依赖额外的第三方库。\n"
            "在机器与权限允许的范围内返回 vendor、product、version、serial、bios_version、\n"
            "bios_date、system_uuid 等字段，取不到的字段省略。");
        glue::inventory_get_data<kMainboardInfo>(m, ns);
    });
}
