import importlib
import os

import pytest


@pytest.fixture
def run(run_child):
    """`python -m halvora *args` in a child interpreter; gives back the finished process."""
    return lambda *args, cwd=None, env=None: run_child(None, "-m", "halvora", *args, cwd=cwd, env=env,
                                                       check=False)


def test_lists_demonstrations(run):
    r = run()
    assert r.returncode == 0
    assert "fingerprints" in r.stdout and "asymseal" in r.stdout


def test_unknown_demonstration(run):
    r = run("nosuchmodule")
    assert r.returncode == 2 and "nosuchmodule" in r.stderr


def demo_env(tmp_path, **extra):
    """The changes to the child's environment: no proxy, and a temporary folder of the test's own."""
    env = {k: None for k in os.environ if k.lower() in ("no_proxy", "https_proxy", "http_proxy", "all_proxy")}
    env["TMPDIR"] = str(tmp_path / "tmp")  # where the upload demonstration saves its copies
    (tmp_path / "tmp").mkdir(exist_ok=True)
    env.update(extra)
    return env


def test_upload_demonstration_outside_a_clone_names_what_it_needs(tmp_path, run):
    r = run("upload", cwd=tmp_path, env=demo_env(tmp_path))
    assert r.returncode == 1
    assert "Traceback" not in r.stderr
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and "README.md" in lines[0] and str(tmp_path) in lines[0]
    assert r.stdout == ""


def test_upload_demonstration_saves_the_readme(tmp_path, run):
    (tmp_path / "README.md").write_text("# notes\n" + "text line\n" * 20, encoding="utf-8")
    r = run("upload", cwd=tmp_path, env=demo_env(tmp_path))
    assert r.returncode == 0, r.stderr
    saved = sorted(p.name for p in (tmp_path / "tmp" / "uploads").iterdir())
    assert "sample_README.md" in saved and len(saved) == 2
    assert "'hash_alg': 'sha256'" in r.stdout


def test_requests_demonstration_exits_non_zero_when_its_fetch_failed(tmp_path, run, refused_url):
    # Every request goes to a proxy on a loopback port that refuses connections.
    proxy = refused_url.rstrip("/")
    env = demo_env(tmp_path, HTTPS_PROXY=proxy, HTTP_PROXY=proxy)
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
