"""Call cost of the function type and speed of the small helpers.

Run: python3 bench/bench_foundation.py   (against an installed halvora built
with -Ccmake.define.HALVORA_TESTING=ON, or PYTHONPATH=src after tools/dev)

Every row is timed side by side in one run; "ratio" is how many times faster
ours is than the reference (above 1 means ours is faster).

python3 bench/bench_foundation.py --small-calls   only the small-call rows
    (Base64 48 B / 4 KiB against pybase64, md5 against hashlib, fJSON
    against pydantic, the json stand-in and the name cache), with goals.
python3 bench/bench_foundation.py --callgrind     the same rows in
    instructions per call, counted by valgrind's callgrind (the loop with
    an empty body taken out): each side runs in its own child process.
python3 bench/bench_foundation.py --callgrind --all-pythons [--src]
    the callgrind table once per CPython that tools/test-all tests (3.11,
    3.12, 3.13), each in the environment tools/test-all made for it
    (build/test-all/X.Y/venv, with the wheel it built), then one table of
    the ratios side by side. --src runs each against the working tree
    instead (PYTHONPATH=src: the modules built for that version in place).
--only TEXT (with --callgrind) keeps the rows whose label or reference
    contains TEXT (may be given more than once).
"""

import base64
import binascii
import datetime as _dt
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import timeit

try:
    from halvora.utils.digesthex import md5 as hv_md5
    from halvora.utils.strings import b64d as hv_b64d
    from halvora.utils.textcodec import b64decode as hv_b64decode
    from halvora.utils.textcodec import b64encode as hv_b64encode
    from halvora.utils.valuecast import ValueCast
except ImportError:
    if "--all-pythons" not in sys.argv:  # the runner alone needs no halvora
        raise

try:
    from halvora import _glue_probe as probe
except ImportError:  # built without the test-only extension
    probe = None

try:
    from pydantic import Json, TypeAdapter
except ImportError:
    TypeAdapter = None

try:
    import pybase64
except ImportError:
    pybase64 = None



# --- straightforward pure-Python versions of the same rules -----------------

def py_ident(x, y=None):
    return x


class PyCast:
    FAIL = (False, None)

    @staticmethod
    def fInt(value):
        try:
            return True, int(value)
        except (ValueError, TypeError):
            return PyCast.FAIL

    @staticmethod
    def fFloat(value):
        try:
            return True, float(value)
        except (ValueError, TypeError):
            return PyCast.FAIL

    @staticmethod
    def fBool(value):
        if isinstance(value, bool):
            return True, value
        if isinstance(value, str):
            v = value.strip().lower()
            if v in {"1", "true", "yes", "y"}:
                return True, True
            if v in {"0", "false", "no", "n"}:
                return True, False
            return PyCast.FAIL
        if isinstance(value, (int, float)):
            return True, bool(value)
        return PyCast.FAIL

    @staticmethod
    def fDate(value, fmt="%Y-%m-%d"):
        try:
            if isinstance(value, _dt.date):
                return True, value
            return True, _dt.datetime.strptime(str(value), fmt).date()
        except Exception:
            return PyCast.FAIL

    @staticmethod
    def fJSON(value):
        if isinstance(value, dict):
            return True, value
        try:
            return True, json.loads(value)
        except Exception:
            return PyCast.FAIL


def py_md5(text, length=32, isHex=True):
    if text is None:
        return False, None
    try:
        h = hashlib.md5(usedforsecurity=False)
        h.update(str(text).encode("utf-8"))
        if isHex:
            full = h.hexdigest()
            if length == 16:
                return True, full[8:24]
            if length == 32:
                return True, full
            return False, None
        return True, h.hexdigest()
    except Exception:
        return False, None


def py_md5_direct(text, length=32, isHex=True):
    """The same steps written the short way: one constructor call with the
    bytes, then hexdigest() and the slicing."""
    if text is None:
        return False, None
    try:
        full = hashlib.md5(str(text).encode()).hexdigest()
        if isHex:
            if length == 16:
                return True, full[8:24]
            if length == 32:
                return True, full
            return False, None
        return True, full
    except Exception:
        return False, None


def py_b64encode(b):
    if not isinstance(b, (bytes, bytearray)):
        raise TypeError("b64e 入参必须是 bytes/bytearray")
    return base64.b64encode(bytes(b)).decode("ascii")


def py_b64decode(s):
    if not isinstance(s, str):
        raise TypeError("b64d 入参必须是 str")
    try:
        if len(s) % 4 or s.count("=") > 2 or s.rstrip("=") != s.replace("=", ""):
            raise binascii.Error("not exact Base64")
        return base64.b64decode(s, validate=True)
    except Exception as e:
        raise ValueError(f"Base64 解码失败: {e}") from e


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


ROWS = []


def row(label, ours, ref, ref_name, number=200_000):
    t_ours = best(ours, number)
    t_ref = best(ref, number)
    ROWS.append((label, ref_name, t_ours * 1e9, t_ref * 1e9, t_ref / t_ours))


def small_call_rows():
    """(label, ours, reference, reference name, goal) of the small calls."""
    rows = []
    if pybase64 is not None:
        for n, label, goal in ((48, "48 B", 0.8), (4096, "4 KiB", 0.9)):
            raw = os.urandom(n)
            text = base64.b64encode(raw).decode()
            rows.append((f"textcodec.b64encode {label}", lambda raw=raw: hv_b64encode(raw),
                         lambda raw=raw: pybase64.b64encode_as_string(raw), "pybase64", goal))
            rows.append((f"textcodec.b64decode {label}", lambda text=text: hv_b64decode(text),
                         lambda text=text: pybase64.b64decode(text, validate=True), "pybase64", goal))
    rows.append(("md5('abc')", lambda: hv_md5("abc"),
                 lambda: hashlib.md5("abc".encode(), usedforsecurity=False).hexdigest(), "hashlib", 1.0))
    small = '{"a": [1, 2], "b": "x"}'
    if TypeAdapter is not None:
        ta_dict = TypeAdapter(dict)
        rows.append(("fJSON small object", lambda: ValueCast.fJSON(small), lambda: ta_dict.validate_json(small),
                     "pydantic TypeAdapter(dict)", 1.2))
    rows.append(("fJSON small object", lambda: ValueCast.fJSON(small), lambda: json.loads(small), "json.loads",
                 None))
    names = getattr(probe, "names", None)
    if names is not None:
        rows.append(("name cache, 4 globals", lambda: names(), lambda: py_names(), "pure Python", None))
    return rows


def py_names():
    a, b, d, e = len, str, int, py_ident
    return None


def small_calls():
    print(f"Python {sys.version.split()[0]}")
    header = f"{'operation':<28} {'reference':<27} {'ours ns':>9} {'ref ns':>9} {'ratio':>6}  goal"
    print(header)
    for label, ours, ref, ref_name, goal in small_call_rows():
        number = 200_000
        t_o, t_r = [], []
        for _ in range(5):  # interleaved, so both sides see the same machine
            t_o.append(timeit.timeit(ours, number=number) / number)
            t_r.append(timeit.timeit(ref, number=number) / number)
        ratio = min(t_r) / min(t_o)
        mark = "" if goal is None else f">= {goal:<4} {'met' if ratio >= goal else 'NOT met'}"
        print(f"{label:<28} {ref_name:<27} {min(t_o) * 1e9:9.1f} {min(t_r) * 1e9:9.1f} {ratio:6.2f}  {mark}")


def count_side(index, side, loops):
    """Runs one side of a small-call row `loops` times (index -1: a call of
    an empty lambda, the loop's own cost)."""
    fn = (lambda: None) if index < 0 else small_call_rows()[index][1 if side == "ours" else 2]
    for _ in range(100):
        fn()
    for _ in range(loops):
        fn()


def instructions(index, side):
    """Instructions of one loop pass: two runs that differ only in the
    number of passes, so start-up and imports cancel out."""
    totals = []
    for loops in (10_000, 30_000):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "cg.out")
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable,
                            __file__, "--count", str(index), side, str(loops)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, PYTHONHASHSEED="0"))
            with open(out) as f:
                total = next(int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:")))
        totals.append(total)
    return (totals[1] - totals[0]) / 20_000


def callgrind(only=(), machine=False):
    """Prints the table; with `machine`, one line per row after it:
    "ROW<TAB>label<TAB>reference<TAB>ours<TAB>ref"."""
    print(f"Python {sys.version.split()[0]}: instructions per call (callgrind, empty loop taken out)")
    print(f"{'operation':<28} {'reference':<27} {'ours':>9} {'ref':>9} {'ref/ours':>8}")
    empty = instructions(-1, "ours")
    found = []
    for index, (label, _o, _r, ref_name, _goal) in enumerate(small_call_rows()):
        if only and not any(t in label or t in ref_name for t in only):
            continue
        ours, ref = instructions(index, "ours") - empty, instructions(index, "ref") - empty
        print(f"{label:<28} {ref_name:<27} {ours:9.0f} {ref:9.0f} {ref / ours:8.2f}", flush=True)
        found.append((label, ref_name, ours, ref))
    if machine:
        for label, ref_name, ours, ref in found:
            print(f"ROW\t{label}\t{ref_name}\t{ours:.0f}\t{ref:.0f}")


VERSIONS = ("3.11", "3.12", "3.13")


def all_pythons(only, src):
    """The callgrind table for each CPython tools/test-all has an
    environment for, then the ratios side by side."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    results = {}
    for v in VERSIONS:
        py = os.path.join(root, "build", "test-all", v, "venv", "bin", "python")
        if not os.path.exists(py):
            print(f"== CPython {v}: no environment at {py} (run tools/test-all): not measured\n")
            continue
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        if src:
            env["PYTHONPATH"] = os.path.join(root, "src")
        args = [py, os.path.abspath(__file__), "--callgrind", "--machine"]
        for t in only:
            args += ["--only", t]
        print(f"== CPython {v}: {py}{' (PYTHONPATH=src)' if src else ''}", flush=True)
        out = subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout
        rows = []
        for line in out.splitlines():
            if line.startswith("ROW\t"):
                _, label, ref_name, ours, ref = line.split("\t")
                rows.append((label, ref_name, int(ours), int(ref)))
            else:
                print(line)
        print()
        results[v] = rows
    if not results:
        return
    keys = []
    for rows in results.values():
        for label, ref_name, _o, _r in rows:
            if (label, ref_name) not in keys:
                keys.append((label, ref_name))
    head = " | ".join(v for v in VERSIONS if v in results)
    print("instructions per call, ours vs reference: ref/ours (above 1: ours is cheaper)")
    print(f"| path | reference | {head} |")
    print("|---|---|" + "---|" * len(results))
    for label, ref_name in keys:
        cells = []
        for v in VERSIONS:
            if v not in results:
                continue
            hit = [r for r in results[v] if (r[0], r[1]) == (label, ref_name)]
            if hit:
                _l, _n, ours, ref = hit[0]
                cells.append(f"{ours:,} vs {ref:,}: {ref / ours:.2f}")
            else:
                cells.append("-")
        print(f"| {label} | {ref_name} | " + " | ".join(cells) + " |")


def main():
    if probe is not None:
        # Each callable bound to a global, so every lambda does the same lookups.
        global hv_ident, pyb_ident
        hv_ident, pyb_ident = probe.ident, probe.pyb_ident
        row("call ident(x) positional", lambda: hv_ident(1), lambda: py_ident(1), "pure Python", 1_000_000)
        row("call ident(x, y=2) keywords", lambda: hv_ident(x=1, y=2), lambda: py_ident(x=1, y=2),
            "pure Python", 1_000_000)
        row("call ident(x) positional", lambda: hv_ident(1), lambda: pyb_ident(1), "pybind11 def", 1_000_000)
        row("call ident(x, y=2) keywords", lambda: hv_ident(x=1, y=2), lambda: pyb_ident(x=1, y=2),
            "pybind11 def", 1_000_000)

    V = ValueCast
    cases = [
        ("fInt('12345')", lambda: V.fInt("12345"), lambda: PyCast.fInt("12345")),
        ("fInt('abc') failing", lambda: V.fInt("abc"), lambda: PyCast.fInt("abc")),
        ("fFloat('3.25')", lambda: V.fFloat("3.25"), lambda: PyCast.fFloat("3.25")),
        ("fBool(' Yes ')", lambda: V.fBool(" Yes "), lambda: PyCast.fBool(" Yes ")),
        ("fDate('2024-01-05')", lambda: V.fDate("2024-01-05"), lambda: PyCast.fDate("2024-01-05")),
        ("fJSON('{\"a\": [1, 2]}')", lambda: V.fJSON('{"a": [1, 2]}'), lambda: PyCast.fJSON('{"a": [1, 2]}')),
    ]
    for label, ours, ref in cases:
        row(label, ours, ref, "pure Python", 100_000)

    if TypeAdapter is not None:
        ta_int, ta_float, ta_bool = TypeAdapter(int), TypeAdapter(float), TypeAdapter(bool)
        ta_date, ta_json = TypeAdapter(_dt.date), TypeAdapter(Json)

        def lax(adapter, value):
            try:
                return True, adapter.validate_python(value)
            except Exception:
                return False, None

        row("fInt('12345')", cases[0][1], lambda: lax(ta_int, "12345"), "pydantic TypeAdapter", 100_000)
        row("fInt('abc') failing", cases[1][1], lambda: lax(ta_int, "abc"), "pydantic TypeAdapter", 100_000)
        row("fFloat('3.25')", cases[2][1], lambda: lax(ta_float, "3.25"), "pydantic TypeAdapter", 100_000)
        row("fBool(' Yes ')", lambda: V.fBool("yes"), lambda: lax(ta_bool, "yes"), "pydantic TypeAdapter", 100_000)
        row("fDate('2024-01-05')", cases[4][1], lambda: lax(ta_date, "2024-01-05"), "pydantic TypeAdapter",
            100_000)
        row("fJSON('{\"a\": [1, 2]}')", cases[5][1], lambda: lax(ta_json, '{"a": [1, 2]}'),
            "pydantic TypeAdapter", 100_000)

        ta_object = TypeAdapter(object)

        def pyd_json(value):
            if isinstance(value, dict):
                return True, value
            try:
                return True, ta_object.validate_json(value)
            except Exception:
                return False, None

        small = '{"a": [1, 2], "b": "x"}'
        row("fJSON(small object)", lambda: V.fJSON(small), lambda: pyd_json(small), "pydantic validate_json",
            100_000)

    row("md5('abc')", lambda: hv_md5("abc"), lambda: py_md5("abc"), "pure Python", 100_000)
    row("md5('abc')", lambda: hv_md5("abc"), lambda: py_md5_direct("abc"), "pure Python, one call", 100_000)
    row("md5('abc', 16)", lambda: hv_md5("abc", 16), lambda: py_md5("abc", 16), "pure Python", 100_000)
    big_text = "x" * 1_000_000
    row("md5(1 MB text)", lambda: hv_md5(big_text), lambda: py_md5(big_text), "pure Python", 50)

    small, large = os.urandom(48), os.urandom(4_000_000)
    s_small, s_large = base64.b64encode(small).decode(), base64.b64encode(large).decode()
    row("b64encode(48 B)", lambda: hv_b64encode(small), lambda: py_b64encode(small), "pure Python", 200_000)
    row("b64encode(48 B)", lambda: hv_b64encode(small), lambda: base64.b64encode(small).decode("ascii"),
        "stdlib base64", 200_000)
    row("b64encode(4 MB)", lambda: hv_b64encode(large), lambda: py_b64encode(large), "pure Python", 20)
    row("b64encode(4 MB)", lambda: hv_b64encode(large), lambda: base64.b64encode(large).decode("ascii"),
        "stdlib base64", 20)
    row("b64decode(64 chars)", lambda: hv_b64decode(s_small), lambda: py_b64decode(s_small), "pure Python",
        200_000)
    row("b64decode(64 chars)", lambda: hv_b64decode(s_small), lambda: base64.b64decode(s_small, validate=True),
        "stdlib base64", 200_000)
    row("b64decode(5.3 MB)", lambda: hv_b64decode(s_large), lambda: py_b64decode(s_large), "pure Python", 20)
    row("b64decode(5.3 MB)", lambda: hv_b64decode(s_large), lambda: base64.b64decode(s_large, validate=True),
        "stdlib base64", 20)

    mib = os.urandom(1 << 20)
    s_mib = base64.b64encode(mib).decode()
    if pybase64 is not None:
        row("b64encode(1 MiB)", lambda: hv_b64encode(mib), lambda: pybase64.b64encode_as_string(mib), "pybase64",
            200)
        row("b64decode(1 MiB)", lambda: hv_b64decode(s_mib), lambda: pybase64.b64decode(s_mib, validate=True),
            "pybase64", 200)
    row("strings.b64d(1 MiB)", lambda: hv_b64d(s_mib), lambda: hv_b64decode(s_mib), "textcodec.b64decode", 200)

    w = max(len(r[0]) for r in ROWS)
    print(f"{'operation':<{w}}  {'reference':<22} {'ours ns':>12} {'ref ns':>12} {'ratio':>7}")
    for label, ref_name, t_o, t_r, ratio in ROWS:
        print(f"{label:<{w}}  {ref_name:<22} {t_o:12.1f} {t_r:12.1f} {ratio:7.2f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--small-calls"]:
        small_calls()
    elif sys.argv[1:2] == ["--callgrind"]:
        rest = sys.argv[2:]
        only = tuple(rest[i + 1] for i, a in enumerate(rest) if a == "--only")
        if "--all-pythons" in rest:
            all_pythons(only, "--src" in rest)
        else:
            callgrind(only, "--machine" in rest)
    elif sys.argv[1:2] == ["--count"]:
        count_side(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    else:
        main()
