import importlib
import os
import socket
import subprocess
import sys


def run(*args, cwd=None, env=None):
    return subprocess.run([sys.executable, "-m", "halvora", *args], capture_output=True, text=True, timeout=120,
                          cwd=cwd, env=env)


def test_lists_demonstrations():
    r = run()
    assert r.returncode == 0
    assert "fingerprints" in r.stdout and "asymseal" in r.stdout


def test_unknown_demonstration():
    r = run("nosuchmodule")
    assert r.returncode == 2 and "nosuchmodule" in r.stderr


def demo_env(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("no_proxy", "https_proxy", "http_proxy", "all_proxy")}
    # The child runs in another directory: keep a relative PYTHONPATH pointing where it did.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    env["TMPDIR"] = str(tmp_path / "tmp")  # where the upload demonstration saves its copies
    (tmp_path / "tmp").mkdir(exist_ok=True)
    env.update(extra)
    return env


def test_upload_demonstration_outside_a_clone_names_what_it_needs(tmp_path):
    r = run("upload", cwd=tmp_path, env=demo_env(tmp_path))
    assert r.returncode == 1
    assert "Traceback" not in r.stderr
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and "README.md" in lines[0] and str(tmp_path) in lines[0]
    assert r.stdout == ""


def test_upload_demonstration_saves_the_readme(tmp_path):
    (tmp_path / "README.md").write_text("# notes\n" + "text line\n" * 20, encoding="utf-8")
    r = run("upload", cwd=tmp_path, env=demo_env(tmp_path))
    assert r.returncode == 0, r.stderr
    saved = sorted(p.name for p in (tmp_path / "tmp" / "uploads").iterdir())
    assert "sample_README.md" in saved and len(saved) == 2
    assert "'hash_alg': 'sha256'" in r.stdout


def test_requests_demonstration_exits_non_zero_when_its_fetch_failed(tmp_path):
    # Every request goes to a proxy on a loopback port that refuses connections.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = demo_env(tmp_path, HTTPS_PROXY=f"http://127.0.0.1:{port}", HTTP_PROXY=f"http://127.0.0.1:{port}")
    r = run("requests", cwd=tmp_path, env=env)
    assert r.returncode == 1
    assert "请求失败：" in r.stdout and "Traceback" not in r.stderr
    assert not (tmp_path / "tmp.cif").exists()


def test_requests_demonstration_exits_zero_when_its_fetch_succeeded(tmp_path, monkeypatch):
    requests_module = importlib.import_module("halvora.network.requests")
    ok = {"success": True, "status_code": 200, "content": "data_demo\n", "headers": {}, "error": None}
    monkeypatch.setattr(requests_module, "fetch_url", lambda **kw: ok)
    monkeypatch.chdir(tmp_path)
    assert requests_module._demo() == 0
    assert (tmp_path / "tmp.cif").read_text(encoding="utf8") == "data_demo\n"
