import os
import sys
import time

import pytest

from halvora.system import common
from halvora.system.common import _kv, _run_cmd, _safe_int, _which


def test_run_cmd_success_and_failure(fakebin):
    fakebin.script("tool", 'echo "out $1"; echo "err" >&2; exit ${2:-0}\n')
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


def test_output_is_text_even_when_undecodable(fakebin):
    fakebin.script("raw", r"printf 'a\377b\r\r\nc\r\n'" + "\n")
    code, out, _ = _run_cmd(["raw"])
    assert code == 0 and isinstance(out, str)
    assert out.startswith("a") and out.endswith("b\nc\n")


def test_output_is_capped(fakebin):
    fakebin.script("flood", "head -c 20000000 /dev/zero\n")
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


def test_which_finds_programs(fakebin):
    path = fakebin.script("thing", "exit 0\n")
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


# ---------------------------------------------------------------------------
# What overridable methods give back is checked before it is read
# ---------------------------------------------------------------------------

SPLITLINES_RESULTS = """
    from halvora.system.common import _kv

    class Sub(str):
        pass

    def kv_of(lines):
        class Block(str):
            def splitlines(self):
                return lines() if callable(lines) else lines
        try:
            return repr(_kv(Block("Name: real")))
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    for lines in ([1, 2], ["Name: x", b"Size: 1"], [None], 5, None,
                  ("Name: x", "Size = 2"), lambda: (Sub(s) for s in ["A: 1", "junk", "B=2"]), []):
        print(kv_of(lines))
"""


def test_kv_reads_only_str_lines_from_an_overridden_splitlines(run_child):
    assert run_child(SPLITLINES_RESULTS).stdout.splitlines() == [
        "TypeError: splitlines() gave a line of type int, not str",
        "TypeError: splitlines() gave a line of type bytes, not str",
        "TypeError: splitlines() gave a line of type NoneType, not str",
        "TypeError: 'int' object is not iterable",
        "TypeError: 'NoneType' object is not iterable",
        "{'Name': 'x', 'Size': '2'}",
        "{'A': '1', 'B': '2'}",
        "{}",
    ]


STRIP_RESULTS = """
    from halvora.system.common import _safe_int

    def safe_int_of(result):
        class Text(str):
            def strip(self):
                return result
        return repr(_safe_int(Text(" 7 ")))

    for result in (5, 2.5, b" 12 ", bytearray(b"3"), object(), None, [1], "x", " 9 ", 10 ** 30):
        print(safe_int_of(result))
"""


def test_safe_int_converts_whatever_an_overridden_strip_gives_as_int_would(run_child):
    # int(text.strip()): int() of the result, None for what int() refuses.
    assert run_child(STRIP_RESULTS).stdout.splitlines() == [
        "5", "2", "12", "3", "None", "None", "None", "None", "9", repr(10 ** 30)]


def test_safe_int_lets_an_interrupt_of_strip_through():
    class Text(str):
        def strip(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _safe_int(Text("1"))


# ---------------------------------------------------------------------------
# Exit codes of any size; interrupts during cleanup
# ---------------------------------------------------------------------------

import codecs
import subprocess
import tempfile
import types


def module_like(real, /, **replaced):
    """A stand-in for module `real` with some attributes replaced."""
    fake = types.ModuleType(real.__name__)
    fake.__dict__.update(real.__dict__)
    fake.__dict__.update(replaced)
    return fake


@pytest.fixture(params=["posix", "nt"])
def run_path(request, monkeypatch):
    """Both ways _run_cmd runs a child: pipes (POSIX) and temporary files
    (elsewhere, taken here by giving the module an `os` named "nt")."""
    if request.param == "nt":
        monkeypatch.setattr(common, "os", module_like(os, name="nt"))
    return request.param


def child_class(**methods):
    return type("Child", (subprocess.Popen,), methods)


@pytest.mark.parametrize("code", [0xC0000005, 2 ** 64 + 1, -(2 ** 63) - 1, None])
def test_exit_code_comes_back_as_wait_gave_it(monkeypatch, run_path, code):
    # A crashed child on Windows exits with 0xC0000005, past a 32-bit long.
    def wait(self, timeout=None):
        subprocess.Popen.wait(self, timeout)
        return code

    monkeypatch.setattr(common, "subprocess", module_like(subprocess, Popen=child_class(wait=wait)))
    assert _run_cmd(["sh", "-c", "echo out; echo err >&2"]) == (code, "out\n", "err\n")


class ClosesWith:
    """A file whose close() closes the real one, then raises `exc`."""

    def __init__(self, real, exc):
        self.real, self.exc = real, exc

    def fileno(self):
        return self.real.fileno()

    def close(self):
        self.real.close()
        raise self.exc


@pytest.mark.parametrize("exc, passes", [(OSError("close failed"), False), (KeyboardInterrupt(), True)])
def test_an_error_closing_a_pipe_is_ignored_an_interrupt_is_not(monkeypatch, exc, passes):
    children = []

    def init(self, *args, **kwargs):
        subprocess.Popen.__init__(self, *args, **kwargs)
        self.stdout = ClosesWith(self.stdout, exc)
        children.append(self)

    monkeypatch.setattr(common, "subprocess", module_like(subprocess, Popen=child_class(__init__=init)))
    if passes:
        with pytest.raises(KeyboardInterrupt):
            _run_cmd(["sh", "-c", "echo hi"])
    else:
        assert _run_cmd(["sh", "-c", "echo hi"]) == (0, "hi\n", "")
    child, = children
    assert child.stdout.real.closed and child.stderr.closed
    assert child.returncode == 0


@pytest.mark.parametrize("exc, passes", [(OSError("close failed"), False), (KeyboardInterrupt(), True)])
def test_an_error_closing_an_output_file_is_ignored_an_interrupt_is_not(monkeypatch, exc, passes):
    monkeypatch.setattr(common, "os", module_like(os, name="nt"))
    made = []

    def temporary_file():
        f = ClosesWith(tempfile.TemporaryFile(), exc)
        f.seek, f.read, f.write = f.real.seek, f.real.read, f.real.write
        made.append(f)
        return f

    monkeypatch.setattr(common, "tempfile", module_like(tempfile, TemporaryFile=temporary_file))

    def popen(args, stdout, stderr, **kwargs):
        return subprocess.Popen(args, stdout=stdout.real, stderr=stderr.real, **kwargs)

    monkeypatch.setattr(common, "subprocess", module_like(subprocess, Popen=popen))
    if passes:
        with pytest.raises(KeyboardInterrupt):
            _run_cmd(["sh", "-c", "echo hi"])
    else:
        assert _run_cmd(["sh", "-c", "echo hi"]) == (0, "hi\n", "")
    assert [f.real.closed for f in made] == [True, True]


@pytest.fixture
def codec(monkeypatch):
    """Registers a codec "halvora-test-codec" whose decode runs `decode[0]`,
    and makes it the locale's preferred encoding for the module."""
    decode = [None]

    def search(name):
        if name != "halvora_test_codec":
            return None
        return codecs.CodecInfo(name="halvora-test-codec", encode=codecs.utf_8_encode,
                                decode=lambda data, errors="strict": decode[0](data, errors))

    codecs.register(search)
    fake_locale = types.SimpleNamespace(getpreferredencoding=lambda do_setlocale=True: "halvora-test-codec")
    monkeypatch.setattr(common, "locale", fake_locale)
    yield decode
    codecs.unregister(search)


def raising(exc):
    def decode(data, errors):
        raise exc
    return decode


def test_locale_codec_decodes_what_is_not_utf8(codec, run_path):
    codec[0] = lambda data, errors: (bytes(data).decode("latin-1").upper(), len(data))
    assert _run_cmd(["printf", "caf\\351"]) == (0, "CAFÉ", "")


def test_failing_locale_codec_leaves_utf8_with_replacement_an_interrupt_goes_on(codec):
    codec[0] = raising(LookupError("no such thing"))
    assert _run_cmd(["printf", "caf\\351"]) == (0, "caf\ufffd", "")
    codec[0] = raising(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        _run_cmd(["printf", "caf\\351"])


@pytest.mark.parametrize("name", ["utf-8\0junk", 5, "\udcff", "no-such-codec"])
def test_unusable_locale_encoding_names_leave_utf8_with_replacement(monkeypatch, name):
    monkeypatch.setattr(common, "locale", types.SimpleNamespace(getpreferredencoding=lambda do_setlocale=True: name))
    assert _run_cmd(["printf", "caf\\351"]) == (0, "caf\ufffd", "")


class ReadsAs:
    """A temporary file whose read() gives `data`."""

    def __init__(self, data):
        self.real, self.data = tempfile.TemporaryFile(), data

    def fileno(self):
        return self.real.fileno()

    def seek(self, pos):
        return self.real.seek(pos)

    def read(self, n=-1):
        return self.data

    def close(self):
        self.real.close()


@pytest.mark.parametrize("data, expected", [
    (bytearray(b"caf\xc3\xa9\r\n"), (0, "café\n", "café\n")),
    (memoryview(b"x"), (0, "x", "x")),
    ("text", (1, "", "cannot convert 'str' object to bytes")),
])
def test_output_read_back_must_be_bytes_like(monkeypatch, data, expected):
    monkeypatch.setattr(common, "os", module_like(os, name="nt"))
    monkeypatch.setattr(common, "tempfile", module_like(tempfile, TemporaryFile=lambda: ReadsAs(data)))
    assert _run_cmd(["true"]) == expected
