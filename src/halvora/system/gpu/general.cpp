// halvora.system.gpu.general: the host's graphics hardware as the platform's
// own tools report it: display adapters, ROCm, OpenCL and Metal.
#include "glue.hpp"
#include "ops.hpp"
#include "probekit.hpp"

namespace py = pybind11;
using namespace probekit;

namespace {

// The text after a line's first colon, stripped (the whole line stripped
// when it has none): `line.split(":", 1)[-1].strip()`.
py::object line_value(glue::Call& c, py::handle line) {
    py::object parts = split(c, line, c.name(":"), 1);
    py::object last = own(PySequence_GetItem(parts.ptr(), -1));
    return strip(c, last);
}

bool contains(py::handle text, PyObject* sub) {
    int r = PySequence_Contains(text.ptr(), sub);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object get(glue::Call& c, py::handle mapping, PyObject* key) {
    return method(mapping, c.name("get"), key);
}

// Windows: the blocks of a Format-List / format:list output, one adapter each.
void read_blocks(glue::Call& c, py::handle out, py::list& adapters) {
    py::object blocks =
        method(c.g("re"), c.name("split"), c.name("\n\\s*\n"), method(out, c.name("strip")));
    for (auto block : blocks) {
        py::object kv = call0(c.g("_kv"), block);
        if (!truth(kv)) continue;
        py::dict e;
        set(e, c.name("name"), get(c, kv, c.name("Name")));
        set(e, c.name("driver_version"), get(c, kv, c.name("DriverVersion")));
        set(e, c.name("vram_bytes"), call0(c.g("_safe_int"), get(c, kv, c.name("AdapterRAM"))));
        set(e, c.name("pnp_device_id"), get(c, kv, c.name("PNPDeviceID")));
        append(adapters, e);
    }
}

py::object probe_gpu_adapters_generic(glue::Call& c) {
    py::list adapters;
    py::object sysname = method(c.g("platform"), c.name("system"));
    py::object out;
    if (equals(sysname, c.name("Windows"))) {
        py::object ps = call0(c.g("_which"), c.name("powershell"));
        if (!truth(ps)) ps = call0(c.g("_which"), c.name("pwsh"));
        if (truth(ps)) {
            py::list argv = strs({ps.ptr(), c.name("-NoProfile"), c.name("-Command"),
                                  c.name("Get-CimInstance Win32_VideoController | Select-Object "
                                         "Name,DriverVersion,AdapterRAM,PNPDeviceID | Format-List")});
            if (run_ok(call0(c.g("_run_cmd"), argv), out)) read_blocks(c, out, adapters);
        }
        if (PyList_GET_SIZE(adapters.ptr()) == 0 && truth(call0(c.g("_which"), c.name("wmic")))) {
            py::list argv = strs({c.name("wmic"), c.name("path"), c.name("win32_VideoController"),
                                  c.name("get"), c.name("Name,DriverVersion,AdapterRAM,PNPDeviceID"),
                                  c.name("/format:list")});
            if (run_ok(call0(c.g("_run_cmd"), argv), out)) read_blocks(c, out, adapters);
        }
    } else if (equals(sysname, c.name("Linux"))) {
        if (truth(call0(c.g("_which"), c.name("lspci")))) {
            py::object res = c.g("_run_cmd")(py::handle(c.name("lspci | egrep -i 'vga|3d|display'")),
                                              py::arg("shell") = true);
            if (run_ok(res, out)) {
                for (auto line : lines(c, out)) {
                    py::dict e;
                    set(e, c.name("lspci"), line);
                    append(adapters, e);
                }
            }
        }
    } else if (equals(sysname, c.name("Darwin"))) {
        if (truth(call0(c.g("_which"), c.name("system_profiler")))) {
            py::list argv =
                strs({c.name("system_profiler"), c.name("SPDisplaysDataType"), c.name("-json")});
            py::object res = c.g("_run_cmd")(argv, py::arg("timeout") = 8);
            if (run_ok(res, out)) {
                try {
                    py::object data = method(c.g("json"), c.name("loads"), out);
                    py::object items =
                        method(data, c.name("get"), c.name("SPDisplaysDataType"), py::list());
                    for (auto item : items) {
                        py::dict e;
                        set(e, c.name("name"), get(c, item, c.name("sppci_model")));
                        set(e, c.name("vram"), get(c, item, c.name("spdisplays_vram")));
                        set(e, c.name("vendor"), get(c, item, c.name("spdisplays_vendor")));
                        set(e, c.name("metal"), get(c, item, c.name("spdisplays_metal")));
                        append(adapters, e);
                    }
                } catch (py::error_already_set& e) {
                    if (!glue::is_exception(e)) throw;
                }
            }
        }
        if (PyList_GET_SIZE(adapters.ptr()) == 0 &&
            truth(call0(c.g("_which"), c.name("system_profiler")))) {
            py::list argv = strs({c.name("system_profiler"), c.name("SPDisplaysDataType")});
            if (run_ok(call0(c.g("_run_cmd"), argv), out)) {
                py::object name = py::none(), vram = py::none();
                for (auto line : lines(c, out)) {
                    if (contains(line, c.name("Chipset Model:"))) name = line_value(c, line);
                    if (contains(line, c.name("VRAM"))) vram = line_value(c, line);
                }
                if (truth(name)) {
                    py::dict e;
                    set(e, c.name("name"), name);
                    set(e, c.name("vram"), vram);
                    append(adapters, e);
                }
            }
        }
    }
    return std::move(adapters);
}

py::object probe_rocm(glue::Call& c) {
    py::dict info;
    set(info, c.name("available"), Py_False);
    bool any_hit = false;
    py::int_ one(1);
    py::object out;

    if (run_ok(call0(c.g("_run_cmd"), strs({c.name("hipcc"), c.name("--version")})), out)) {
        any_hit = true;
        py::object m =
            method(c.g("re"), c.name("search"), c.name("HIP version:\\s*([\\d.]+)"), out);
        if (truth(m)) set(info, c.name("hip_version"), method(m, c.name("group"), one));
        set(info, c.name("hipcc_raw"), out);
    }
    if (run_ok(call0(c.g("_run_cmd"), strs({c.name("rocminfo")})), out)) {
        any_hit = true;
        py::object re = c.g("re");
        py::object m = method(re, c.name("search"), c.name("ROCm\\s*Version\\s*:\\s*([\\d.]+)"),
                              out, attr(re, c.name("I")));
        if (truth(m)) set(info, c.name("rocm_version_guess"), method(m, c.name("group"), one));
        py::object names = method(c.g("re"), c.name("findall"), c.name("Name\\s*:\\s*(.+)"), out);
        if (truth(names)) {
            py::set uniq;
            for (auto n : names)
                if (PySet_Add(uniq.ptr(), method(n, c.name("strip")).ptr()) < 0)
                    throw py::error_already_set();
            set(info, c.name("devices_guess"), own(PySequence_List(call0(c.g("sorted"), uniq).ptr())));
        }
    }
    if (run_ok(call0(c.g("_run_cmd"), strs({c.name("rocm-smi")})), out)) {
        any_hit = true;
        py::object re = c.g("re");
        py::object m = method(re, c.name("search"), c.name("Driver version:\\s*([\\d.\\-]+)"), out,
                              attr(re, c.name("I")));
        if (truth(m)) set(info, c.name("driver_version_guess"), method(m, c.name("group"), one));
        set(info, c.name("rocm_smi_raw"), out);
    }
    set(info, c.name("available"), any_hit ? Py_True : Py_False);
    return std::move(info);
}

py::object probe_opencl(glue::Call& c) {
    py::dict info;
    set(info, c.name("available"), Py_False);
    if (!truth(call0(c.g("_which"), c.name("clinfo")))) return std::move(info);

    py::object out;
    if (run_ok(call0(c.g("_run_cmd"), strs({c.name("clinfo"), c.name("-l")})), out)) {
        set(info, c.name("available"), Py_True);
        py::list platforms;
        py::object current = py::none();
        py::object devices;  // current's "devices" list
        for (auto line : lines(c, out)) {
            if (startswith(c, line, c.name("Platform #"))) {
                if (truth(current)) append(platforms, current);
                py::dict rec;
                devices = py::list();
                set(rec, c.name("name"), line_value(c, line));
                set(rec, c.name("devices"), devices);
                current = std::move(rec);
                continue;
            }
            // clinfo draws each device of a platform with "+--" except the
            // last one, which gets "`--".
            py::object s = strip(c, line);
            if (startswith(c, s, c.name("+-- Device #")) ||
                startswith(c, s, c.name("`-- Device #"))) {
                py::object dev = line_value(c, line);
                if (!current.is_none()) append(devices, dev);
            }
        }
        if (truth(current)) append(platforms, current);
        set(info, c.name("platforms"), platforms);
        return std::move(info);
    }
    if (run_ok(call0(c.g("_run_cmd"), strs({c.name("clinfo")})), out)) {
        set(info, c.name("available"), Py_True);
        py::object end = own(PyLong_FromLong(5000));
        py::object cut = own(PySlice_New(nullptr, end.ptr(), nullptr));
        set(info, c.name("raw"), own(PyObject_GetItem(out.ptr(), cut.ptr())));
    }
    return std::move(info);
}

py::object probe_metal_support(glue::Call& c) {
    py::object sysname = method(c.g("platform"), c.name("system"));
    int ne = PyObject_RichCompareBool(sysname.ptr(), c.name("Darwin"), Py_NE);
    if (ne < 0) throw py::error_already_set();
    if (ne) return py::none();
    if (!truth(call0(c.g("_which"), c.name("system_profiler")))) return py::none();
    py::object out;
    py::list argv = strs({c.name("system_profiler"), c.name("SPDisplaysDataType")});
    if (!run_ok(call0(c.g("_run_cmd"), argv), out)) return py::none();
    py::object re = c.g("re");
    if (truth(method(re, c.name("search"), c.name("Metal:\\s*Supported"), out, attr(re, c.name("I")))))
        return py::bool_(true);
    re = c.g("re");
    if (truth(method(re, c.name("search"), c.name("Metal:\\s*Unsupported"), out,
                      attr(re, c.name("I")))))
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
