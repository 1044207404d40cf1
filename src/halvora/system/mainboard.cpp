// halvora.system.mainboard: the system board, BIOS, chassis and machine
// identity, from the DMI files on Linux, system_profiler and ioreg on macOS
// and wmic on Windows. Every value is stripped and placeholder texts are
// dropped, so the record holds only real facts.
#include "glue.hpp"
#include "inventory.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kDmiDir = "/sys/class/dmi/id";

using glue::equals;
using glue::own;
using glue::truth;
using glue::unpack;

// Runs one command through the module's _run_cmd; true when it succeeded
// (code == 0 and a non-empty output), with the output in `out`.
bool run(glue::Call& c, py::list argv, py::object& out, bool timeout8) {
    py::object run_cmd = c.g("_run_cmd");
    py::object res;
    if (timeout8) {
        res = run_cmd(argv, py::arg("timeout") = 8);
    } else {
        res = run_cmd(argv);
    }
    py::object parts[3];
    unpack(res, parts, 3);
    if (!equals(parts[0], py::int_(0))) return false;
    if (!truth(parts[1])) return false;
    out = parts[1];
    return true;
}

py::list argv(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* s : items) l.append(py::str(s));
    return l;
}

// {k: v for k, v in d.items() if v is not None}
py::dict without_none(py::dict d) {
    py::dict out;
    for (auto item : d) {
        if (!item.second.is_none()) out[item.first] = item.second;
    }
    return out;
}

py::object mb_clean(glue::Call& c) {
    PyObject* val = c[1].ptr();
    int t = PyObject_IsTrue(val);
    if (t < 0) throw py::error_already_set();
    if (!t) return py::none();
    py::object text = own(PyObject_Str(val));
    py::object s = glue::method(c, text, "strip");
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
    py::handle self = c[0], path = c[1];
    // A missing file is the common case: open()'s failure is handled without
    // raising a C++ exception.
    PyObject* kwnames = PyTuple_Pack(1, c.name("encoding"));
    if (!kwnames) glue::throw_pending();
    PyObject* argv[] = {path.ptr(), c.name("r"), c.name("utf-8")};
    PyObject* f = PyObject_Vectorcall(c.g("open").ptr(), argv, 2, kwnames);
    Py_DECREF(kwnames);
    if (!f) {
        glue::absorb();
        return py::none();
    }
    try {
        py::object r = glue::with(c, own(f), [&](py::handle fh) {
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
    py::handle self = c[0];
    py::dict info;
    py::object os_path = glue::attr(c, c.g("os"), "path");
    PyObject* base = c.name(kDmiDir);
    if (truth(own(PyObject_CallMethodOneArg(os_path.ptr(), c.name("isdir"), base)))) {
        py::object read_first = glue::attr(c, self, "_read_first");
        py::object join = glue::attr(c, os_path, "join");
        py::dict found;
        // kFiles holds string literals, so their interned strings can be cached.
        for (auto& kf : kFiles) {
            PyObject* jargs[] = {base, c.name(kf[1])};
            py::object path = own(PyObject_Vectorcall(join.ptr(), jargs, 2, nullptr));
            py::object value = glue::call0(read_first, path);
            if (PyDict_SetItem(found.ptr(), c.name(kf[0]), value.ptr()) < 0)
                throw py::error_already_set();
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
    for (auto line : glue::method(c, out, "splitlines")) {
        int has = PySequence_Contains(line.ptr(), eq.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) continue;
        py::object kv[2];
        unpack(own(PyObject_CallMethod(line.ptr(), "split", "Oi", eq.ptr(), 1)), kv, 2);
        py::object key = kv[0].attr("strip")().attr("lower")();
        props[key] = clean(kv[1]);
    }
    return props;
}

py::object mb_windows(glue::Call& c) {
    py::handle self = c[0];
    py::dict info;
    py::object out;
    if (run(c, argv({"wmic", "baseboard", "get", "Manufacturer,Product,Version,SerialNumber",
                     "/format:list"}),
            out, false)) {
        py::dict props = property_map(c, self, out);
        py::dict board;
        board["vendor"] = glue::method(c, props, "get", c.name("manufacturer"));
        board["product"] = glue::method(c, props, "get", c.name("product"));
        board["version"] = glue::method(c, props, "get", c.name("version"));
        board["serial"] = glue::method(c, props, "get", c.name("serialnumber"));
        glue::method(c, info, "update", board);
    }
    if (run(c, argv({"wmic", "bios", "get", "SMBIOSBIOSVersion,ReleaseDate", "/format:list"}), out,
            false)) {
        py::dict props = property_map(c, self, out);
        info["bios_version"] = glue::method(c, props, "get", c.name("smbiosbiosversion"));
        info["bios_release_date_raw"] = glue::method(c, props, "get", c.name("releasedate"));
    }
    if (run(c, argv({"wmic", "csproduct", "get", "UUID", "/format:list"}), out, false)) {
        py::object clean = glue::attr(c, self, "_clean");
        for (auto line : glue::method(c, out, "splitlines")) {
            py::object low = glue::method(c, glue::method(c, line, "strip"), "lower");
            if (!truth(glue::method(c, low, "startswith", c.name("uuid=")))) continue;
            py::object parts = own(PyObject_CallMethod(line.ptr(), "split", "si", "=", 1));
            info["system_uuid"] = clean(parts[py::int_(1)]);
            break;
        }
    }
    return without_none(info);
}

// data.get(first) or data.get(second), cleaned
py::object pick(glue::Call& c, py::handle clean, py::handle data, const char* first,
                const char* second) {
    py::object get = glue::attr(c, data, "get");
    py::object v = glue::call0(get, c.name(first));
    if (!truth(v)) v = glue::call0(get, c.name(second));
    return glue::call0(clean, v);
}

py::object mb_macos(glue::Call& c) {
    py::handle self = c[0];
    py::dict info;
    py::object clean = glue::attr(c, self, "_clean");
    py::object out;

    if (run(c, argv({"system_profiler", "SPHardwareDataType", "-json"}), out, true)) {
        try {
            py::object doc = glue::method(c, c.g("json"), "loads", out);
            py::list dflt;
            dflt.append(py::dict());
            py::object data = glue::method(c, doc, "get", c.name("SPHardwareDataType"), dflt)[py::int_(0)];
            py::dict found;
            found["model_identifier"] = pick(c, clean, data, "machine_model", "hw_model");
            found["serial"] = pick(c, clean, data, "serial_number", "serial_number_system");
            found["chip"] = pick(c, clean, data, "chip_type", "cpu_type");
            glue::method(c, info, "update", found);
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
        }
    }

    if (!truth(info) && run(c, argv({"system_profiler", "SPHardwareDataType"}), out, true)) {
        py::str colon(":");
        for (auto line : glue::method(c, out, "splitlines")) {
            py::object ls = glue::method(c, line, "strip");
            py::object low = glue::method(c, ls, "lower");
            py::object starts = glue::attr(c, low, "startswith");
            const char* key = nullptr;
            if (truth(starts("model identifier:"))) {
                key = "model_identifier";
            } else if (truth(starts("serial number"))) {
                // A "Serial Number" line without a colon holds no value: skip it.
                int has = PySequence_Contains(ls.ptr(), colon.ptr());
                if (has < 0) throw py::error_already_set();
                if (!has) continue;
                key = "serial";
            } else if (truth(starts("chip:")) || truth(starts("processor name:"))) {
                key = "chip";
            }
            if (!key) continue;
            py::object parts = own(PyObject_CallMethod(ls.ptr(), "split", "Oi", colon.ptr(), 1));
            info[key] = clean(parts[py::int_(1)]);
        }
    }

    if (run(c, argv({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}), out, false)) {
        py::object match =
            c.g("re").attr("search")(R"re("IOPlatformUUID"\s=\s"([^"]+)")re", out);
        if (truth(match)) info["system_uuid"] = clean(glue::method(c, match, "group", py::int_(1)));
    }
    return without_none(info);
}

py::object mb_get_info(glue::Call& c) {
    py::handle self = c[0];
    py::object name = glue::method(c, c.g("platform"), "system");
    py::object data;
    if (equals(name, py::str("Linux"))) {
        data = glue::method(c, self, "_mb_linux");
    } else if (equals(name, py::str("Windows"))) {
        data = glue::method(c, self, "_mb_windows");
    } else if (equals(name, py::str("Darwin"))) {
        data = glue::method(c, self, "_mb_macos");
    } else {
        data = py::dict();
    }
    py::object clean = glue::attr(c, self, "_clean");
    py::object keys = own(PySequence_List(glue::method(c, data, "keys").ptr()));
    for (auto k : keys) {
        if (clean(data[k]).is_none()) glue::method(c, data, "pop", k, py::none());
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
