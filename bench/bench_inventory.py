"""Wall time of the host inventory and the hardware fingerprint.

Each inventory is timed through halvora and gathered the same way directly
from Python (psutil, py-cpuinfo, platform/locale, the DMI files), side by
side in one run. A second table repeats the cheap inventories with
py-cpuinfo's answer cached, so what remains is our own layer's work.

    PYTHONPATH=src python3 bench/bench_inventory.py [--rounds N]
"""

import argparse
import copy
import hashlib
import json
import locale
import os
import platform
import re
import statistics
import sys
import tempfile
import time
import types
import warnings

import cpuinfo
import psutil

warnings.filterwarnings("ignore", category=DeprecationWarning)

import halvora.security.fingerprints as fingerprints  # noqa: E402
import halvora.system.cpu as hcpu  # noqa: E402
import halvora.system.inspector as hinspector  # noqa: E402
import halvora.system.mainboard as hmainboard  # noqa: E402
import halvora.system.nicprobe as hnicprobe  # noqa: E402
from halvora.system.mainboard import MainboardInfo  # noqa: E402
from halvora.system.nicprobe import NetAdapterInfo  # noqa: E402
from halvora.system.platdesc import OSInfo  # noqa: E402

DMI = "/sys/class/dmi/id"
DMI_FILES = [("vendor", "board_vendor"), ("product", "board_name"), ("version", "board_version"),
             ("serial", "board_serial"), ("system_vendor", "sys_vendor"), ("system_product", "product_name"),
             ("bios_version", "bios_version"), ("bios_date", "bios_date"), ("chassis_serial", "chassis_serial")]
PLACEHOLDER = re.compile(r"^(?:none|unknown|default|string|to be filled|not provided|n/?a|"
                         r"system manufacturer|system product name)$", re.I)
HINTS = ("veth", "docker", "br-", "virbr", "vmnet", "vboxnet", "hyper-v", "hyperv", "wi-fi direct",
         "loopback", "tailscale", "zerotier", "utun", "tap", "tun")


# --- the same inventory, directly from Python ---------------------------------
# Written as this system's classes would be in plain Python (same methods,
# same lookups, same copies), so the ratio shows what our layer costs.

class PyOSInfo:
    @staticmethod
    def get_os_info():
        system, version, release = platform.system(), platform.version(), platform.release()
        arch, machine = platform.machine(), platform.machine()
        proc = platform.processor()
        if not proc:
            proc = platform.uname().processor
        lang, enc = locale.getdefaultlocale()
        return {"system": system, "version": version, "release": release, "architecture": arch,
                "machine": machine, "processor": proc, "language": lang, "encoding": enc}


class PyCPUInfo:
    get_cpu = staticmethod(cpuinfo.get_cpu_info)

    def __init__(self):
        self._info = self._get_cpu_info()

    def get_data(self):
        return copy.deepcopy(self._info)

    def _get_cpu_info(self):
        rec = {}
        try:
            d = self.get_cpu()
            values = (d.get("brand_raw"), d.get("arch"), d.get("bits"), d.get("count"),
                      d.get("hz_advertised_friendly"), d.get("l2_cache_size"))
            rec = dict(zip(("brand_raw", "arch", "bits", "count_logical", "hz_advertised", "l2_cache_size"), values))
        except Exception:
            pass
        if not rec.get("brand_raw"):
            p = platform.processor()
            rec["brand_raw"] = p if p else None
        return rec


class PyNetAdapterInfo:
    def __init__(self, *, include_virtual=False, include_loopback=False, only_up=True, require_ip=False):
        self._info = self._get_mac_addresses(include_virtual=include_virtual, include_loopback=include_loopback,
                                             only_up=only_up, require_ip=require_ip)

    def get_data(self):
        return copy.deepcopy(self._info)

    def _norm_mac(self, mac):
        if not mac:
            return None
        parts = mac.strip().upper().replace("-", ":").split(":")
        if len(parts) != 6 or any(len(p) != 2 for p in parts):
            return None
        try:
            for p in parts:
                int(p, 16)
        except Exception:
            return None
        return ":".join(parts)

    def _mac_flags(self, mac):
        try:
            first = int(mac.split(":")[0], 16)
            return {"is_laa": bool(first & 2), "is_multicast": bool(first & 1)}
        except Exception:
            return {"is_laa": False, "is_multicast": False}

    def _looks_virtual(self, name, desc=None):
        name_l = name.lower() if name else ""
        desc_l = desc.lower() if desc else ""
        return any(h in name_l or h in desc_l for h in HINTS)

    def _get_mac_addresses(self, *, include_virtual=False, include_loopback=False, only_up=True, require_ip=False):
        addrs = psutil.net_if_addrs() or {}
        stats = psutil.net_if_stats() or {}
        out = []
        for name, recs in addrs.items():
            mac, has_ip = None, False
            loop = name.lower() in ("lo", "lo0")
            for r in recs:
                if getattr(psutil, "AF_LINK", object()) == r.family:
                    mac = self._norm_mac(r.address)
                if str(r.family) in ("AddressFamily.AF_INET", "AddressFamily.AF_INET6") or \
                        getattr(r.family, "name", "") in ("AF_INET", "AF_INET6"):
                    a = (r.address or "").split("%")[0]
                    if a and a not in ("127.0.0.1", "::1"):
                        has_ip = True
            st = stats.get(name)
            if st:
                up, speed, mtu = bool(st.isup), getattr(st, "speed", None), getattr(st, "mtu", None)
            else:
                up, speed, mtu = False, None, None
            virtual = self._looks_virtual(name, None)
            if not mac or (not include_loopback and (loop or mac == "00:00:00:00:00:00")):
                continue
            if (not include_virtual and virtual) or (only_up and not up) or (require_ip and not has_ip):
                continue
            out.append({"name": name, "mac": mac, "is_up": up, "has_ip": has_ip, "is_loopback": loop,
                        "is_virtual": virtual, "speed": speed, "mtu": mtu, "desc": None,
                        "flags": self._mac_flags(mac)})

        def score(it):
            f = it["flags"]
            sp = it["speed"]
            return ((0 if f["is_laa"] else 1) + (0 if f["is_multicast"] else 1),
                    sp if isinstance(sp, int) and sp > 0 else 0, 0 if it["is_virtual"] else 1)

        out.sort(key=score, reverse=True)
        seen, kept = set(), []
        for it in out:
            if it["mac"] not in seen:
                seen.add(it["mac"])
                kept.append(it)
        return kept


class PyMainboardInfo:
    osmod = os  # the module's `os`, replaceable like ours

    def __init__(self):
        self._info = self._get_motherboard_info()

    def get_data(self):
        return copy.deepcopy(self._info)

    def _clean(self, v):
        if not v:
            return None
        s = str(v).strip()
        if not s or PLACEHOLDER.match(s):
            return None
        return s

    def _read_first(self, path):
        try:
            with open(path, "r", encoding="utf-8") as f:
                return self._clean(f.read().strip())
        except Exception:
            return None

    def _mb_linux(self):
        info = {}
        path = self.osmod.path
        if path.isdir(DMI):
            info.update({k: self._read_first(path.join(DMI, f)) for k, f in DMI_FILES})
        return {k: v for k, v in info.items() if v is not None}

    def _get_motherboard_info(self):
        data = self._mb_linux() if platform.system() == "Linux" else {}
        for k in list(data.keys()):
            if self._clean(data[k]) is None:
                data.pop(k, None)
        return data


class PySystemInfo:
    cpu_cls, mb_cls = PyCPUInfo, PyMainboardInfo

    def __init__(self):
        os_rec = PyOSInfo.get_os_info()
        cpu, nic, mb = self.cpu_cls(), PyNetAdapterInfo(), self.mb_cls()
        self._info = {"os": os_rec, "cpu": cpu.get_data(), "macs": nic.get_data(), "mb": mb.get_data()}

    def get_data(self):
        return copy.deepcopy(self._info)


def py_fingerprint(system_cls=PySystemInfo):
    inputs = system_cls().get_data()
    inputs["salt"] = ""
    return {"id": hashlib.sha256(str(inputs).encode("utf-8")).hexdigest(), "hash": "sha256", "inputs": inputs}


# --- timing -------------------------------------------------------------------

def per_call_ms(fn, inner):
    t = time.perf_counter()
    for _ in range(inner):
        fn()
    return (time.perf_counter() - t) / inner * 1e3


def table(title, rows, rounds):
    """Times both sides in alternation, `inner` calls per sample; medians."""
    print(f"\n{title}")
    print(f"{'inventory':<34}{'halvora ms':>12}{'Python ms':>12}{'ratio':>8}")
    for name, ours, theirs, inner in rows:
        ours(), theirs()  # warm-up
        a_t, b_t = [], []
        for _ in range(rounds):
            a_t.append(per_call_ms(ours, inner))
            b_t.append(per_call_ms(theirs, inner))
        a, b = statistics.median(a_t), statistics.median(b_t)
        print(f"{name:<34}{a:>12.4f}{b:>12.4f}{a / b:>8.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    r = args.rounds

    with tempfile.TemporaryDirectory() as tmp:
        # A DMI tree for the board reads (this host may have none).
        texts = ["ASUSTeK COMPUTER INC.", "PRIME Z390-A", "Rev X.0x", "Default string", "System manufacturer",
                 "To Be Filled By O.E.M.", "1401", "07/16/2019", "N/A"]
        for (_, fname), text in zip(DMI_FILES, texts):
            with open(os.path.join(tmp, fname), "w", encoding="utf-8") as f:
                f.write(text + "\n")
        real_os = hmainboard.os
        dmi_os = types.SimpleNamespace(path=types.SimpleNamespace(
            isdir=lambda p: os.path.isdir(tmp if p == DMI else p),
            join=lambda a, *b: os.path.join(tmp if a == DMI else a, *b)))

        class PyDMIBoard(PyMainboardInfo):
            osmod = dmi_os

        class PySystemDMI(PySystemInfo):
            mb_cls = PyDMIBoard

        print(f"halvora inventory benchmark: median of {r} rounds, Python {sys.version.split()[0]}")
        table("Real host (py-cpuinfo, psutil, platform, locale)", [
            ("OS record (platform, locale)", OSInfo.get_os_info, PyOSInfo.get_os_info, 200),
            ("processor (py-cpuinfo)", lambda: hcpu.CPUInfo().get_data(), lambda: PyCPUInfo().get_data(), 3),
            ("network adapters (psutil)", lambda: NetAdapterInfo().get_data(),
             lambda: PyNetAdapterInfo().get_data(), 50),
        ], r)

        hmainboard.os = dmi_os
        try:
            def py_board():
                return PyDMIBoard().get_data()

            def py_system():
                return PySystemDMI().get_data()

            assert MainboardInfo().get_data() == py_board()
            table("System board (9 DMI files in a temporary tree)", [
                ("system board", lambda: MainboardInfo().get_data(), py_board, 50),
            ], r)
            table("Whole inventory (py-cpuinfo dominates)", [
                ("SystemInfo()", lambda: hinspector.SystemInfo().get_data(), py_system, 3),
                ("generate_hardware_fingerprint()", fingerprints.generate_hardware_fingerprint,
                 lambda: py_fingerprint(lambda: types.SimpleNamespace(get_data=py_system)), 3),
            ], r)

            # py-cpuinfo's answer cached on both sides: what remains is the inventory code itself.
            cached = cpuinfo.get_cpu_info()
            real_get = hcpu.get_cpu
            hcpu.get_cpu = lambda: cached
            PyCPUInfo.get_cpu = staticmethod(lambda: cached)
            try:
                addrs, stats = psutil.net_if_addrs(), psutil.net_if_stats()
                frozen = types.SimpleNamespace(net_if_addrs=lambda: addrs, net_if_stats=lambda: stats,
                                               AF_LINK=psutil.AF_LINK)
                real_nic_psutil = hnicprobe.psutil
                hnicprobe.psutil = frozen
                globals()["psutil"] = frozen
                try:
                    table("psutil answer cached (the adapter code itself)", [
                        ("network adapters (defaults)", lambda: NetAdapterInfo().get_data(),
                         lambda: PyNetAdapterInfo().get_data(), 500),
                        ("network adapters (all)",
                         lambda: NetAdapterInfo(include_virtual=True, include_loopback=True, only_up=False).get_data(),
                         lambda: PyNetAdapterInfo(include_virtual=True, include_loopback=True, only_up=False).get_data(),
                         500),
                    ], r)
                finally:
                    hnicprobe.psutil = real_nic_psutil
                    globals()["psutil"] = real_nic_psutil
                table("py-cpuinfo answer cached (our layer's own cost)", [
                    ("processor record", lambda: hcpu.CPUInfo().get_data(), lambda: PyCPUInfo().get_data(), 500),
                    ("SystemInfo()", lambda: hinspector.SystemInfo().get_data(), py_system, 100),
                    ("generate_hardware_fingerprint()", fingerprints.generate_hardware_fingerprint,
                     lambda: py_fingerprint(lambda: types.SimpleNamespace(get_data=py_system)), 100),
                ], r)
            finally:
                hcpu.get_cpu = real_get
                PyCPUInfo.get_cpu = staticmethod(cpuinfo.get_cpu_info)
        finally:
            hmainboard.os = real_os
        assert NetAdapterInfo().get_data() == PyNetAdapterInfo().get_data()
        assert OSInfo.get_os_info() == PyOSInfo.get_os_info()


if __name__ == "__main__":
    main()
