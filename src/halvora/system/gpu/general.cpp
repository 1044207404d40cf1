// halvora.system.gpu.general: the host's graphics hardware as the platform's
// own tools report it: display adapters, ROCm, OpenCL and Metal.
#include "glue.hpp"

namespace py = pybind11;

namespace {

// `a, b, _ = res` with the interpreter's unpacking errors.
void unpack3(py::handle res, py::object& rc, py::object& out) {
    PyObject* it = PyObject_GetIter(res.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !PySequence_Check(res.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(res.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[3];
    for (int i = 0; i < 3; ++i) {
        PyObject* x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(x);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    rc = std::move(items[0]);
    out = std::move(items[1]);
}

bool truthy(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool equals_zero(py::handle rc) {
    py::int_ zero(0);
    int r = PyObject_RichCompareBool(rc.ptr(), zero.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::list cmd(std::initializer_list<const char*> parts) {
    py::list l;
    for (const char* p : parts) l.append(py::str(p));
    return l;
}

bool run_ok(glue::Call& c, py::handle res, py::object& out) {
    py::object rc;
    unpack3(res, rc, out);
    return equals_zero(rc) && truthy(out);
}

// The text after a line's first colon, stripped (the whole line stripped
// when it has none).
py::object line_value(py::handle line) {
    py::object parts = line.attr("split")(":", 1);
    return parts[py::int_(-1)].attr("strip")();
}

bool contains(py::handle text, const char* sub) {
    int r = PySequence_Contains(text.ptr(), py::str(sub).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool starts_with(py::handle text, const char* prefix) {
    return truthy(text.attr("startswith")(prefix));
}

// Windows: the blocks of a Format-List / format:list output, one adapter each.
void read_blocks(glue::Call& c, py::handle out, py::list& adapters) {
    py::object blocks = c.g("re").attr("split")("\n\\s*\n", out.attr("strip")());
    for (auto block : blocks) {
        py::object kv = c.g("_kv")(block);
        if (!truthy(kv)) continue;
        py::dict e;
        e["name"] = kv.attr("get")("Name");
        e["driver_version"] = kv.attr("get")("DriverVersion");
        e["vram_bytes"] = c.g("_safe_int")(kv.attr("get")("AdapterRAM"));
        e["pnp_device_id"] = kv.attr("get")("PNPDeviceID");
        adapters.append(e);
    }
}

py::object probe_gpu_adapters_generic(glue::Call& c) {
    py::list adapters;
    py::object sysname = c.g("platform").attr("system")();
    auto is = [&](const char* name) {
        int r = PyObject_RichCompareBool(sysname.ptr(), py::str(name).ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    py::object out;
    if (is("Windows")) {
        py::object ps = c.g("_which")("powershell");
        if (!truthy(ps)) ps = c.g("_which")("pwsh");
        if (truthy(ps)) {
            py::list argv;
            argv.append(ps);
            argv.append(py::str("-NoProfile"));
            argv.append(py::str("-Command"));
            argv.append(py::str("Get-CimInstance Win32_VideoController | Select-Object "
                                "Name,DriverVersion,AdapterRAM,PNPDeviceID | Format-List"));
            if (run_ok(c, c.g("_run_cmd")(argv), out)) read_blocks(c, out, adapters);
        }
        if (py::len(adapters) == 0 && truthy(c.g("_which")("wmic"))) {
            py::object res = c.g("_run_cmd")(cmd({"wmic", "path", "win32_VideoController", "get",
                                                  "Name,DriverVersion,AdapterRAM,PNPDeviceID",
                                                  "/format:list"}));
            if (run_ok(c, res, out)) read_blocks(c, out, adapters);
        }
    } else if (is("Linux")) {
        if (truthy(c.g("_which")("lspci"))) {
            py::object res = c.g("_run_cmd")("lspci | egrep -i 'vga|3d|display'",
                                              py::arg("shell") = true);
            if (run_ok(c, res, out)) {
                for (auto line : out.attr("splitlines")()) {
                    py::dict e;
                    e["lspci"] = line;
                    adapters.append(e);
                }
            }
        }
    } else if (is("Darwin")) {
        if (truthy(c.g("_which")("system_profiler"))) {
            py::object res = c.g("_run_cmd")(cmd({"system_profiler", "SPDisplaysDataType", "-json"}),
                                              py::arg("timeout") = 8);
            if (run_ok(c, res, out)) {
                try {
                    py::object data = c.g("json").attr("loads")(out);
                    py::object items = data.attr("get")("SPDisplaysDataType", py::list());
                    for (auto item : items) {
                        py::object get = item.attr("get");
                        py::dict e;
                        e["name"] = get("sppci_model");
                        e["vram"] = get("spdisplays_vram");
                        e["vendor"] = get("spdisplays_vendor");
                        e["metal"] = get("spdisplays_metal");
                        adapters.append(e);
                    }
                } catch (py::error_already_set& e) {
                    if (!glue::is_exception(e)) throw;
                }
            }
        }
        if (py::len(adapters) == 0 && truthy(c.g("_which")("system_profiler"))) {
            py::object res = c.g("_run_cmd")(cmd({"system_profiler", "SPDisplaysDataType"}));
            if (run_ok(c, res, out)) {
                py::object name = py::none(), vram = py::none();
                for (auto line : out.attr("splitlines")()) {
                    if (contains(line, "Chipset Model:")) name = line_value(line);
                    if (contains(line, "VRAM")) vram = line_value(line);
                }
                if (truthy(name)) {
                    py::dict e;
                    e["name"] = name;
                    e["vram"] = vram;
                    adapters.append(e);
                }
            }
        }
    }
    return std::move(adapters);
}

py::object probe_rocm(glue::Call& c) {
    py::dict info;
    info["available"] = py::bool_(false);
    bool any_hit = false;
    py::object out;

    if (run_ok(c, c.g("_run_cmd")(cmd({"hipcc", "--version"})), out)) {
        any_hit = true;
        py::object m = c.g("re").attr("search")("HIP version:\\s*([\\d.]+)", out);
        if (truthy(m)) info["hip_version"] = m.attr("group")(1);
        info["hipcc_raw"] = out;
    }
    if (run_ok(c, c.g("_run_cmd")(cmd({"rocminfo"})), out)) {
        any_hit = true;
        py::object re = c.g("re");
        py::object m = re.attr("search")("ROCm\\s*Version\\s*:\\s*([\\d.]+)", out, re.attr("I"));
        if (truthy(m)) info["rocm_version_guess"] = m.attr("group")(1);
        py::object names = c.g("re").attr("findall")("Name\\s*:\\s*(.+)", out);
        if (truthy(names)) {
            py::set uniq;
            for (auto n : names) uniq.add(n.attr("strip")());
            info["devices_guess"] = py::list(c.g("sorted")(uniq));
        }
    }
    if (run_ok(c, c.g("_run_cmd")(cmd({"rocm-smi"})), out)) {
        any_hit = true;
        py::object re = c.g("re");
        py::object m = re.attr("search")("Driver version:\\s*([\\d.\\-]+)", out, re.attr("I"));
        if (truthy(m)) info["driver_version_guess"] = m.attr("group")(1);
        info["rocm_smi_raw"] = out;
    }
    info["available"] = py::bool_(any_hit);
    return std::move(info);
}

py::object probe_opencl(glue::Call& c) {
    py::dict info;
    info["available"] = py::bool_(false);
    if (!truthy(c.g("_which")("clinfo"))) return std::move(info);

    py::object out;
    if (run_ok(c, c.g("_run_cmd")(cmd({"clinfo", "-l"})), out)) {
        info["available"] = py::bool_(true);
        py::list platforms;
        py::object current = py::none();
        for (auto line : out.attr("splitlines")()) {
            if (starts_with(line, "Platform #")) {
                if (truthy(current)) platforms.append(current);
                py::dict rec;
                rec["name"] = line_value(line);
                rec["devices"] = py::list();
                current = std::move(rec);
                continue;
            }
            // clinfo draws every device but the last of a platform with
            // "+--" and the last one with "`--".
            py::object s = line.attr("strip")();
            if (starts_with(s, "+-- Device #") || starts_with(s, "`-- Device #")) {
                py::object dev = line_value(line);
                if (!current.is_none()) current["devices"].attr("append")(dev);
            }
        }
        if (truthy(current)) platforms.append(current);
        info["platforms"] = platforms;
        return std::move(info);
    }
    if (run_ok(c, c.g("_run_cmd")(cmd({"clinfo"})), out)) {
        info["available"] = py::bool_(true);
        info["raw"] = out[py::slice(py::none(), py::int_(5000), py::none())];
    }
    return std::move(info);
}

py::object probe_metal_support(glue::Call& c) {
    py::object sysname = c.g("platform").attr("system")();
    int ne = PyObject_RichCompareBool(sysname.ptr(), py::str("Darwin").ptr(), Py_NE);
    if (ne < 0) throw py::error_already_set();
    if (ne) return py::none();
    if (!truthy(c.g("_which")("system_profiler"))) return py::none();
    py::object out;
    if (!run_ok(c, c.g("_run_cmd")(cmd({"system_profiler", "SPDisplaysDataType"})), out))
        return py::none();
    py::object re = c.g("re");
    if (truthy(re.attr("search")("Metal:\\s*Supported", out, re.attr("I"))))
        return py::bool_(true);
    re = c.g("re");
    if (truthy(re.attr("search")("Metal:\\s*Unsupported", out, re.attr("I"))))
        return py::bool_(false);
    return py::none();
}

}  // namespace

HALVORA_MODULE(general) {
    m.attr("json") = glue::import("json");
    m.attr("re") = glue::import("re");
    m.attr("platform") = glue::import("platform");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("List") = glue::import_from("typing", "List");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    m.attr("_kv") = glue::import_from("halvora.system.common", "_kv");
    m.attr("_run_cmd") = glue::import_from("halvora.system.common", "_run_cmd");
    m.attr("_safe_int") = glue::import_from("halvora.system.common", "_safe_int");
    m.attr("_which") = glue::import_from("halvora.system.common", "_which");
    glue::def(m, "_probe_gpu_adapters_generic", "() -> List[Dict[str, Any]]",
              probe_gpu_adapters_generic,
              "列出本机显示适配器：Windows 用 PowerShell 的 Get-CimInstance（失败时用 wmic），"
              "Linux 用 lspci，macOS 用 system_profiler。");
    glue::def(m, "_probe_rocm", "() -> Dict[str, Any]", probe_rocm,
              "探测 ROCm：hipcc --version（HIP 版本）、rocminfo（ROCm 版本与设备名）、"
              "rocm-smi（驱动版本）。");
    glue::def(m, "_probe_opencl", "() -> Dict[str, Any]", probe_opencl,
              "如果安装了 clinfo，探测 OpenCL 平台与设备。");
    glue::def(m, "_probe_metal_support", "() -> Optional[bool]", probe_metal_support,
              "简单检查 macOS 是否支持 Metal：在 system_profiler 输出中查找 \"Metal: Supported\" 标记。");
}
