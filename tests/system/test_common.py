import os
import stat
import sys
import time

import pytest

from halvora.system import common
from halvora.system.common import _kv, _run_cmd, _safe_int, _which


@pytest.fixture
def bin_dir(tmp_path, monkeypatch):
    """A folder of fake programs put first on PATH."""
    d = tmp_path / "bin"
    d.mkdir()
    monkeypatch.setenv("PATH", f"{d}{os.pathsep}{os.environ.get('PATH', '')}")

    def make(name, script):
        p = d / name
        p.write_text("#!/bin/sh\n" + script)
        p.chmod(p.stat().st_mode | stat.S_IXUSR)
        return str(p)

    return make


def test_run_cmd_success_and_failure(bin_dir):
    bin_dir("tool", 'echo "out $1"; echo "err" >&2; exit ${2:-0}\n')
    assert _run_cmd(["tool", "a"]) == (0, "out a\n", "err\n")
    code, out, err = _run_cmd(["tool", "b", "4"])
    assert code == 4 and out == "out b\n"


def test_missing_program_is_a_code_not_an_exception(tmp_path):
    code, out, err = _run_cmd(["no-such-program-here"])
    assert code != 0 and out == ""
    code, _, _ = _run_cmd([str(tmp_path / "absent")])
    assert code != 0
    assert _which("no-such-program-here") is None


def test_current_folder_is_never_searched(tmp_path, monkeypatch):
    p = tmp_path / "localtool"
    p.write_text("#!/bin/sh\necho local\n")
    p.chmod(0o755)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PATH", os.pathsep.join(["", ".", "/usr/bin", "/bin"]))
    assert _which("localtool") is None
    assert _run_cmd(["localtool"])[0] != 0


def test_timeout_kills_the_child_and_its_pipeline():
    start = time.monotonic()
    code, out, err = _run_cmd(["sleep", "30"], timeout=0.3)
    assert code != 0 and "timed out" in err
    code, _, _ = _run_cmd("sleep 30 | cat", shell=True, timeout=0.3)
    assert code != 0
    assert time.monotonic() - start < 10


def test_output_is_text_even_when_undecodable(bin_dir):
    bin_dir("raw", r"printf 'a\377b\r\r\nc\r\n'" + "\n")
    code, out, _ = _run_cmd(["raw"])
    assert code == 0 and isinstance(out, str)
    assert out.startswith("a") and out.endswith("b\nc\n")


def test_output_is_capped(bin_dir):
    bin_dir("flood", "head -c 20000000 /dev/zero\n")
    code, out, _ = _run_cmd(["flood"])
    assert code == 0 and 0 < len(out) <= 8 * 1024 * 1024


def test_shell_pipeline_and_no_stdin():
    assert _run_cmd("printf 'x\\ny\\n' | grep y", shell=True) == (0, "y\n", "")
    code, out, _ = _run_cmd(["cat"], timeout=5)  # gets EOF, not a hang
    assert code == 0 and out == ""


def test_callers_list_is_left_alone():
    cmd = ["true"]
    assert _run_cmd(cmd)[0] == 0
    assert cmd == ["true"]
    assert _run_cmd(("true",))[0] == 0


def test_which_finds_programs(bin_dir):
    path = bin_dir("thing", "exit 0\n")
    assert _which("thing") == path
    assert _which(path) == path


@pytest.mark.parametrize("block, expected", [
    ("\nName          : NVIDIA GeForce RTX 4090\nDriverVersion : 31.0.15.3623\nAdapterRAM    : 4293918720\n",
     {"Name": "NVIDIA GeForce RTX 4090", "DriverVersion": "31.0.15.3623", "AdapterRAM": "4293918720"}),
    ("AdapterRAM=1073741824\nName=Intel(R) UHD Graphics\nPNPDeviceID=PCI\\VEN_8086&DEV_9BC4\n",
     {"AdapterRAM": "1073741824", "Name": "Intel(R) UHD Graphics", "PNPDeviceID": "PCI\\VEN_8086&DEV_9BC4"}),
    ("Name : a=b", {"Name": "a=b"}),
    ("", {}),
    ("   ", {}),
    ("no separators here", {}),
])
def test_kv(block, expected):
    assert _kv(block) == expected


@pytest.mark.parametrize("text, expected", [
    (" 8192 ", 8192), ("0", 0), (None, None), ("", None), ("N/A", None), ("4.5", None), ("[N/A]", None),
])
def test_safe_int(text, expected):
    assert _safe_int(text) == expected


# ---------------------------------------------------------------------------
# Signal handlers, odd flags and odd limits
# ---------------------------------------------------------------------------

CHATTY = "import sys, time\nfor _ in range(16):\n    sys.stdout.write('x' * 65536); sys.stdout.flush(); time.sleep(0.01)\n"


def test_signal_handler_with_failing_os_call_keeps_reading(tmp_path):
    # The handler's failed stat leaves its own errno behind; an interrupted
    # wait must still be taken as interrupted, not as "stop reading".
    import signal

    missing = str(tmp_path / "missing")
    seen = []

    def handler(signum, frame):
        seen.append(signum)
        try:
            os.stat(missing)
        except OSError:
            pass

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
    try:
        code, out, err = _run_cmd([sys.executable, "-c", CHATTY], timeout=20)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert seen
    assert (code, len(out), err) == (0, 16 * 65536, "")


class Truth:
    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


def test_shell_whose_truth_fails_is_the_usual_failure(tmp_path):
    marker = tmp_path / "ran"
    assert _run_cmd(["touch", str(marker)], shell=Truth(RuntimeError("no truth here"))) == (1, "", "no truth here")
    assert _run_cmd(f"touch {marker}", shell=Truth(ValueError("bad flag"))) == (1, "", "bad flag")
    assert not marker.exists()
    with pytest.raises(KeyboardInterrupt):
        _run_cmd(["touch", str(marker)], shell=Truth(KeyboardInterrupt()))
    assert not marker.exists()


@pytest.mark.parametrize("timeout", [float("inf"), 1e300, 1e10, float("nan"), 2 ** 70])
def test_unbounded_and_nan_limits_let_the_program_finish(timeout):
    # inf and limits past any real run are no limit; NaN gets the default.
    assert _run_cmd(["sh", "-c", "sleep 0.2; echo done"], timeout=timeout) == (0, "done\n", "")
    assert _run_cmd("sleep 0.2; echo done", shell=True, timeout=timeout) == (0, "done\n", "")


@pytest.mark.parametrize("timeout", [float("-inf"), -1e300, -1, 0])
def test_limits_at_or_below_zero_have_run_out(timeout):
    start = time.monotonic()
    code, out, err = _run_cmd(["sleep", "30"], timeout=timeout)
    assert code == -9 and out == "" and err == f"timed out after {timeout} seconds"
    assert time.monotonic() - start < 10


def test_unconvertible_limit_is_the_usual_failure():
    code, out, err = _run_cmd(["true"], timeout="soon")
    assert code == 1 and out == "" and "soon" in err
    code, out, err = _run_cmd(["true"], timeout=10 ** 400)
    assert code == 1 and out == "" and err
