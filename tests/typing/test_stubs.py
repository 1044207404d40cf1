"""The stubs against the runtime (stubtest) and against typed user code (mypy --strict).

Both tools run in a child process with this interpreter and environment, so
they see the same halvora the rest of the suite imports: the installed
package, or the working tree when PYTHONPATH points at src."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent


def run_tool(*args, cwd=None, env=None):
    r = subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, timeout=600, cwd=cwd,
                       env=env)
    return r.returncode, r.stdout + r.stderr


@pytest.fixture(scope="module")
def mypy_strict(tmp_path_factory):
    cache = tmp_path_factory.mktemp("mypy-cache")

    def check(path):
        return run_tool("mypy", "--strict", "--cache-dir", str(cache), "--no-error-summary", str(path))

    return check


def test_stubtest_passes(tmp_path):
    # stubtest has no cache option: its cache goes where MYPY_CACHE_DIR says,
    # not into the directory the suite runs from.
    env = {**os.environ, "MYPY_CACHE_DIR": str(tmp_path / "mypy-cache")}
    code, out = run_tool("mypy.stubtest", "halvora", "--allowlist", str(HERE / "stubtest-allowlist.txt"), env=env)
    # stubtest also fails on an allowlist entry that no longer matches, so
    # the list cannot outlive the reasons written beside its entries.
    assert code == 0, out


def test_allowlist_entries_say_why():
    for line in (HERE / "stubtest-allowlist.txt").read_text(encoding="utf-8").splitlines():
        entry, _, why = line.partition("#")
        if entry.strip():
            assert why.strip(), f"allowlist entry without a reason: {line!r}"


def test_typed_user_code_has_no_false_error(mypy_strict):
    code, out = mypy_strict(HERE / "usage.py")
    assert code == 0, out


# Mistakes that fail at run time; the stubs must make mypy report each one.
CAUGHT = [
    ("queue.pop().text", 'Item "None" of'),
    ('save_uploaded_file("f").keys()', '"Path" has no attribute "keys"'),
    ('save_uploaded_file("f", return_info=True).name', '"dict[str, Any]" has no attribute "name"'),
    ('Worker().search("q")[0].title', '"dict[str, str]" has no attribute "title"'),
    ("MessageReceiver(queue, plain_callback)", 'Argument 2 to "MessageReceiver" has incompatible type'),
    ('fetch_url("http://127.0.0.1/", method="GET")', 'Argument "method" to "fetch_url" has incompatible type "str"'),
    # connect returns True, not the slot: used as a decorator, it leaves a bool.
    ("on_change(1.0)", '"bool" not callable'),
]


def test_typed_user_code_mistakes_are_reported(mypy_strict, tmp_path):
    head = textwrap.dedent("""\
        from halvora.message.message import MessageModel
        from halvora.message.redis.msgpoll import MessageReceiver
        from halvora.message.redis.msgstore import RedisMessageQueue
        from halvora.message.signal.signal import Signal
        from halvora.network.requests import fetch_url
        from halvora.network.upload import save_uploaded_file
        from halvora.network.websearch import Worker

        queue = RedisMessageQueue()

        def plain_callback(message: MessageModel) -> None: ...

        class Thermometer:
            changed = Signal(float)

        @Thermometer.changed.connect
        def on_change(value: float) -> None: ...
        """)
    first = head.count("\n") + 1
    script = tmp_path / "mistakes.py"
    script.write_text(head + "".join(f"{line}\n" for line, _ in CAUGHT), encoding="utf-8")
    code, out = mypy_strict(script)
    assert code == 1, out
    errors = {}
    for m in re.finditer(r"^.*?mistakes\.py:(\d+): error: (.*)$", out, re.M):
        errors.setdefault(int(m[1]), []).append(m[2])
    for number, (line, expected) in enumerate(CAUGHT, start=first):
        assert any(expected in e for e in errors.get(number, [])), f"{line!r} not reported:\n{out}"
    assert set(errors) == set(range(first, first + len(CAUGHT))), out
