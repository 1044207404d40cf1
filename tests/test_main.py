import subprocess
import sys


def run(*args):
    return subprocess.run([sys.executable, "-m", "halvora", *args], capture_output=True, text=True, timeout=120)


def test_lists_demonstrations():
    r = run()
    assert r.returncode == 0
    assert "fingerprints" in r.stdout and "asymseal" in r.stdout


def test_unknown_demonstration():
    r = run("nosuchmodule")
    assert r.returncode == 2 and "nosuchmodule" in r.stderr
