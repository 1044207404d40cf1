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
    py::object parts = split(c, line, ":", 1);
    py::object last = own(PySequence_GetItem(parts.ptr(), -1));
    return strip(c, last);
}

// Windows: the blocks of a Format-List / format:list output, one adapter each.
void read_blocks(glue::Call& c, py::handle out, py::list& adapters) {
    PyObject* blank_lines = c.name("\n\\s*\n");
    py::object blocks = method(c, c.g("re"), "split", blank_lines, method(c, out, "strip"));
    for (auto block : blocks) {
        py::object kv = call0(c.g("_kv"), block);
        if (!truth(kv)) continue;
        py::dict e;
        set_item(c, e, "name", get(c, kv, "Name"));
        set_item(c, e, "driver_version", get(c, kv, "DriverVersion"));
        set_item(c, e, "vram_bytes", call0(c.g("_safe_int"), get(c, kv, "AdapterRAM")));
        set_item(c, e, "pnp_device_id", get(c, kv, "PNPDeviceID"));
        append(adapters, e);
    }
}

void windows_adapters(glue::Call& c, py::list& adapters) {
    py::object out;
    py::object ps = which(c, "powershell");
    if (!truth(ps)) ps = which(c, "pwsh");
    if (truth(ps)) {
        py::list cmd = argv(c,
                            {"-NoProfile", "-Command",
                             "Get-CimInstance Win32_VideoController | Select-Object "
                             "Name,DriverVersion,AdapterRAM,PNPDeviceID | Format-List"},
                            ps);
        if (run_ok(run_cmd(c, cmd), out)) read_blocks(c, out, adapters);
    }
    if (PyList_GET_SIZE(adapters.ptr()) == 0 && truth(which(c, "wmic"))) {
        if (run(c,
                {"wmic", "path", "win32_VideoController", "get",
                 "Name,DriverVersion,AdapterRAM,PNPDeviceID", "/format:list"},
                out))
            read_blocks(c, out, adapters);
    }
}

void linux_adapters(glue::Call& c, py::list& adapters) {
    if (!truth(which(c, "lspci"))) return;
    py::object out;
    if (!run_ok(run_shell(c, "lspci | egrep -i 'vga|3d|display'"), out)) return;
    for (auto line : lines(c, out)) {
        py::dict e;
        set_item(c, e, "lspci", line);
        append(adapters, e);
    }
}

void macos_adapters(glue::Call& c, py::list& adapters) {
    py::object out;
    if (truth(which(c, "system_profiler"))) {
        if (run_timeout8(c, {"system_profiler", "SPDisplaysDataType", "-json"}, out)) {
            glue::ignoring([&] {
                py::object data = method(c, c.g("json"), "loads", out);
                PyObject* key = c.name("SPDisplaysDataType");
                py::object items = method(c, data, "get", key, py::list());
                for (auto item : items) {
                    py::dict e;
                    set_item(c, e, "name", get(c, item, "sppci_model"));
                    set_item(c, e, "vram", get(c, item, "spdisplays_vram"));
                    set_item(c, e, "vendor", get(c, item, "spdisplays_vendor"));
                    set_item(c, e, "metal", get(c, item, "spdisplays_metal"));
                    append(adapters, e);
                }
            });
        }
    }
    if (PyList_GET_SIZE(adapters.ptr()) == 0 && truth(which(c, "system_profiler"))) {
        if (run(c, {"system_profiler", "SPDisplaysDataType"}, out)) {
            py::object name = py::none(), vram = py::none();
            for (auto line : lines(c, out)) {
                if (contains(c, line, "Chipset Model:")) name = line_value(c, line);
                if (contains(c, line, "VRAM")) vram = line_value(c, line);
            }
            if (truth(name)) {
                py::dict e;
                set_item(c, e, "name", name);
                set_item(c, e, "vram", vram);
                append(adapters, e);
            }
        }
    }
}

py::object probe_gpu_adapters_generic(glue::Call& c) {
    py::list adapters;
    py::object sysname = method(c, c.g("platform"), "system");
    if (is_system(c, sysname, "Windows")) {
        windows_adapters(c, adapters);
    } else if (is_system(c, sysname, "Linux")) {
        linux_adapters(c, adapters);
    } else if (is_system(c, sysname, "Darwin")) {
        macos_adapters(c, adapters);
    }
    return std::move(adapters);
}

py::object probe_rocm(glue::Call& c) {
    py::dict info;
    set_item(c, info, "available", Py_False);
    bool any_hit = false;
    py::object out;

    if (run(c, {"hipcc", "--version"}, out)) {
        any_hit = true;
        py::object m = re_search(c, "HIP version:\\s*([\\d.]+)", out);
        if (truth(m)) set_item(c, info, "hip_version", group(c, m, 1));
        set_item(c, info, "hipcc_raw", out);
    }
    if (run(c, {"rocminfo"}, out)) {
        any_hit = true;
        py::object m = re_search_i(c, "ROCm\\s*Version\\s*:\\s*([\\d.]+)", out);
        if (truth(m)) set_item(c, info, "rocm_version_guess", group(c, m, 1));
        py::object names = re_findall(c, "Name\\s*:\\s*(.+)", out);
        if (truth(names)) {
            py::set uniq;
            for (auto n : names)
                if (PySet_Add(uniq.ptr(), strip(c, n).ptr()) < 0) glue::throw_pending();
            set_item(c, info, "devices_guess", own(PySequence_List(call0(c.g("sorted"), uniq).ptr())));
        }
    }
    if (run(c, {"rocm-smi"}, out)) {
        any_hit = true;
        py::object m = re_search_i(c, "Driver version:\\s*([\\d.\\-]+)", out);
        if (truth(m)) set_item(c, info, "driver_version_guess", group(c, m, 1));
        set_item(c, info, "rocm_smi_raw", out);
    }
    set_item(c, info, "available", any_hit ? Py_True : Py_False);
    return std::move(info);
}

// `clinfo -l`: the platforms, each with its devices.
py::list opencl_platforms(glue::Call& c, py::handle out) {
    py::list platforms;
    py::object current = py::none();
    py::object devices;  // current's "devices" list
    for (auto line : lines(c, out)) {
        if (startswith(c, line, "Platform #")) {
            if (truth(current)) append(platforms, current);
            py::dict rec;
            devices = py::list();
            set_item(c, rec, "name", line_value(c, line));
            set_item(c, rec, "devices", devices);
            current = std::move(rec);
            continue;
        }
        // clinfo draws each device of a platform with "+--" except the
        // last one, which gets "`--".
        py::object s = strip(c, line);
        if (startswith(c, s, "+-- Device #") || startswith(c, s, "`-- Device #")) {
            py::object dev = line_value(c, line);
            if (!current.is_none()) append(devices, dev);
        }
    }
    if (truth(current)) append(platforms, current);
    return platforms;
}

py::object probe_opencl(glue::Call& c) {
    py::dict info;
    set_item(c, info, "available", Py_False);
    if (!truth(which(c, "clinfo"))) return std::move(info);

    py::object out;
    if (run(c, {"clinfo", "-l"}, out)) {
        set_item(c, info, "available", Py_True);
        set_item(c, info, "platforms", opencl_platforms(c, out));
        return std::move(info);
    }
    if (run(c, {"clinfo"}, out)) {
        set_item(c, info, "available", Py_True);
        py::object end = own(PyLong_FromLong(5000));
        py::object cut = own(PySlice_New(nullptr, end.ptr(), nullptr));
        set_item(c, info, "raw", own(PyObject_GetItem(out.ptr(), cut.ptr())));
    }
    return std::move(info);
}

py::object probe_metal_support(glue::Call& c) {
    py::object sysname = method(c, c.g("platform"), "system");
    if (!is_system(c, sysname, "Darwin")) return py::none();
    if (!truth(which(c, "system_profiler"))) return py::none();
    py::object out;
    if (!run(c, {"system_profiler", "SPDisplaysDataType"}, out)) return py::none();
    if (truth(re_search_i(c, "Metal:\\s*Supported", out))) return py::bool_(true);
    if (truth(re_search_i(c, "Metal:\\s*Unsupported", out))) return py::bool_(false);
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
    // The parsing and process helpers come from halvora.system.common and are bound under the
    // names the probes ask c.g for, so renaming one here means changing those lookups too.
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
