"""Fixtures for the host-inventory tests: fake programs on PATH and
stand-ins for hardware this machine does not have."""

import os
import shlex

import pytest


class FakeBin:
    """A folder of small executables, put first on PATH.

    ``add(name, out)`` makes ``name`` print ``out`` and exit with ``code``;
    ``add(name, {"args...": (out, code), ...})`` picks the reply by the exact
    argument text. Every run appends its argument text to ``calls(name)``.
    ``script(name, body)`` makes ``name`` a shell script of its own.
    """

    def __init__(self, folder):
        self.folder = folder

    def script(self, name, body):
        path = self.folder / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)
        return str(path)

    def add(self, name, replies, code=0):
        if not isinstance(replies, dict):
            replies = {None: (replies, code)}
        lines = ["#!/bin/sh", f'printf "%s\\n" "$*" >> {shlex.quote(str(self.folder / (name + ".log")))}']
        lines.append('case "$*" in')
        default = None
        for i, (args, (out, rc)) in enumerate(replies.items()):
            data = self.folder / f"{name}.{i}.out"
            data.write_bytes(out.encode() if isinstance(out, str) else out)
            body = f"cat {shlex.quote(str(data))}; exit {rc}"
            if args is None:
                default = body
            else:
                lines.append(f"  {shlex.quote(args)}) {body};;")
        lines.append(f"  *) {default or 'exit 3'};;")
        lines.append("esac")
        path = self.folder / name
        path.write_text("\n".join(lines) + "\n")
        path.chmod(0o755)
        return path

    def calls(self, name):
        log = self.folder / (name + ".log")
        return log.read_text().splitlines() if log.exists() else []


@pytest.fixture
def fakebin(tmp_path, monkeypatch):
    folder = tmp_path / "fakebin"
    folder.mkdir()
    monkeypatch.setenv("PATH", str(folder) + os.pathsep + os.environ.get("PATH", ""))
    return FakeBin(folder)


def _unpack_error(value, n):
    try:
        if n == 2:
            a, b = value  # noqa: F841
        else:
            a, b, c = value  # noqa: F841
    except (TypeError, ValueError) as exc:
        return type(exc), str(exc)
    return None


@pytest.fixture
def unpack_error():
    """The (type, message) the interpreter gives for ``a, b[, c] = value``."""
    return _unpack_error
