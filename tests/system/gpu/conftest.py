"""Fake programs on an isolated PATH for the accelerator probes.

Each fake is a small executable that looks up the output and exit code for
its argument list in a JSON table, logs how it was called and prints the
output as raw bytes. PATH holds only the fake folder (plus the real tools a
test links in explicitly), and the CUDA/cuDNN variables are cleared, so the
probes never see what the host itself has installed.
"""

import importlib
import json
import os
import shutil
import sys
from pathlib import Path

import pytest

# Verbatim output of the real programs (see fixtures/real/README.md).
REAL = Path(__file__).resolve().parent / "fixtures" / "real"

HOST_PATH = os.environ.get("PATH", os.defpath)

CUDA_VARS = ("CUDA_PATH", "CUDA_HOME", "CUDA_ROOT", "CUDNN_PATH", "CUDNN_ROOT", "LD_LIBRARY_PATH")

SCRIPT = """#!{python}
import json, os, sys
name = os.path.basename(sys.argv[0])
with open({answers!r} + os.sep + name + ".json", encoding="utf-8") as f:
    table = json.load(f)
with open({log!r}, "a", encoding="utf-8") as f:
    f.write(json.dumps([name] + sys.argv[1:]) + "\\n")
entry = table.get(" ".join(sys.argv[1:]), table.get("*"))
if entry is None:
    sys.exit(1)
out, code = entry
sys.stdout.buffer.write(out.encode("utf-8"))
sys.stdout.flush()
sys.exit(code)
"""


def real_output(name):
    return (REAL / name).read_text(encoding="utf-8")


class FakeBin:
    def __init__(self, root: Path):
        self.dir = root / "bin"
        self.answers = root / "answers"
        self.log = root / "calls.jsonl"
        self.dir.mkdir()
        self.answers.mkdir()

    def add(self, name, out="", code=0, args=None, others=True):
        """A fake `name`. `args` maps an argument string ("-l", "--version",
        "" for none) to an output or an (output, code) pair; any other
        argument list gets `out`/`code`, or fails when `others` is false."""
        table = {"*": [out, code]} if others else {}
        for key, answer in (args or {}).items():
            table[key] = list(answer) if isinstance(answer, tuple) else [answer, 0]
        (self.answers / f"{name}.json").write_text(json.dumps(table), encoding="utf-8")
        path = self.dir / name
        path.write_text(SCRIPT.format(python=sys.executable, answers=str(self.answers),
                                      log=str(self.log)), encoding="utf-8")
        path.chmod(0o755)
        return str(path)

    def link(self, *programs):
        """Puts the host's real `programs` into the fake folder."""
        for prog in programs:
            real = shutil.which(prog, path=HOST_PATH)
            assert real, prog
            (self.dir / prog).symlink_to(real)

    def calls(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text(encoding="utf-8").splitlines()]


@pytest.fixture
def fake(tmp_path, monkeypatch):
    fb = FakeBin(tmp_path)
    monkeypatch.setenv("PATH", str(fb.dir))
    for var in CUDA_VARS:
        monkeypatch.delenv(var, raising=False)
    return fb


@pytest.fixture
def real():
    """Verbatim output of a real program, by fixture file name."""
    return real_output


@pytest.fixture
def gpuquery():
    return importlib.import_module("halvora.system.gpu.gpuquery")


@pytest.fixture
def toolkitprobe():
    return importlib.import_module("halvora.system.gpu.toolkitprobe")


@pytest.fixture
def general():
    return importlib.import_module("halvora.system.gpu.general")


@pytest.fixture
def deeplibprobe():
    return importlib.import_module("halvora.system.gpu.deeplibprobe")
