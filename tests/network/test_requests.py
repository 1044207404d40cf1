import asyncio
import base64
import gc
import inspect
import logging
import sys
import time
import types
import warnings
from enum import Enum
from typing import Any, Dict, Optional

import pytest
import requests as http

import halvora.network.requests as reqmod
from halvora.network.requests import HTTPMethod, async_fetch_url, fetch_url, is_url

LOGGER = "halvora.network.requests"
KEYS = ["success", "status_code", "content", "headers", "error"]


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def lines(level=None):
        return [
            (r.levelname, r.getMessage())
            for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)
        ]

    return lines


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep of the module, recorded instead of waited for."""
    calls = []
    monkeypatch.setattr(reqmod, "time", types.SimpleNamespace(sleep=calls.append))
    return calls


@pytest.fixture
def async_sleeps(monkeypatch):
    calls = []
    real = asyncio.sleep

    async def sleep(delay):
        calls.append(delay)
        await real(0)

    monkeypatch.setattr(reqmod, "asyncio", types.SimpleNamespace(sleep=sleep))
    return calls


# ---------------------------------------------------------------------------
# HTTPMethod, is_url, the module namespace
# ---------------------------------------------------------------------------


def test_http_method_enum():
    assert HTTPMethod.__bases__ == (str, Enum)
    assert [m.value for m in HTTPMethod] == ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"]
    assert HTTPMethod.POST == "POST" and hash(HTTPMethod.POST) == hash("POST")
    assert type(HTTPMethod.POST.value) is str
    assert f"{HTTPMethod.POST}" == str(HTTPMethod.POST) == "HTTPMethod.POST"
    assert HTTPMethod("PATCH") is HTTPMethod.PATCH
    with pytest.raises(ValueError):
        HTTPMethod("get")


@pytest.mark.parametrize(
    "value, expected",
    [
        ("HTTPS://example.org/a", True),
        ("http://127.0.0.1:8080", True),
        ("http://user:pw@host", True),
        ("ftp://example.org", False),
        ("http://", False),
        ("http:///path/only", False),
        ("example.org", False),
        (b"http://example.org", False),
        (None, False),
        (42, False),
        ("http://[::1/", False),
    ],
)
def test_is_url(value, expected):
    assert is_url(value) is expected


def test_is_url_lets_interrupts_through(monkeypatch):
    def interrupt(_):
        raise KeyboardInterrupt

    monkeypatch.setattr(reqmod, "urlparse", interrupt)
    with pytest.raises(KeyboardInterrupt):
        is_url("http://x")


def test_namespace_and_signatures():
    for name in ["Enum", "aiohttp", "asyncio", "ssl", "requests", "time", "logging", "urlparse",
                 "Optional", "Dict", "Any", "Union", "logger", "HTTPMethod", "is_url", "fetch_url",
                 "async_fetch_url", "main"]:
        assert hasattr(reqmod, name), name
    assert reqmod.requests is http
    assert reqmod.logger.name == LOGGER
    sig = inspect.signature(fetch_url)
    assert list(sig.parameters) == ["url", "method", "headers", "params", "data", "json_data",
                                    "timeout", "max_retries", "backoff_factor", "verify_ssl", "proxies"]
    assert sig.parameters["method"].default is HTTPMethod.GET
    assert fetch_url.__annotations__["headers"] == Optional[Dict[str, str]]
    assert fetch_url.__annotations__["return"] == Dict[str, Any]
    asig = inspect.signature(async_fetch_url)
    assert list(asig.parameters)[-1] == "proxy"
    assert [p.default for p in asig.parameters.values()][6:] == [10, 3, 0.5, True, None]
    assert asyncio.iscoroutinefunction(async_fetch_url)
    assert asyncio.iscoroutinefunction(reqmod.main) and reqmod.main.__doc__ is None
    assert "重试" in fetch_url.__doc__ and "网址" in is_url.__doc__


def test_import_configures_a_fresh_root_logger(run_child):
    out = run_child(
        "import logging, sys, halvora.network.requests as r\n"
        "root = logging.getLogger()\n"
        "h = root.handlers\n"
        "print(len(h), type(h[0]).__name__, h[0].stream is sys.stderr, root.level == logging.INFO)\n"
        "r.logger.debug('hidden'); r.logger.warning('shown')\n"
    ).stdout.strip()
    assert out == "1 StreamHandler True True"


def test_import_leaves_a_configured_root_logger_alone(run_child):
    out = run_child(
        "import logging\n"
        "root = logging.getLogger(); h = logging.NullHandler(); root.addHandler(h); root.setLevel(logging.ERROR)\n"
        "import halvora.network.requests\n"
        "print(root.handlers == [h], root.level == logging.ERROR)\n"
    ).stdout.strip()
    assert out == "True True"


def test_import_fails_without_aiohttp(monkeypatch):
    import importlib

    monkeypatch.setitem(sys.modules, "aiohttp", None)
    monkeypatch.delitem(sys.modules, "halvora.network.requests")
    with pytest.raises(ImportError):
        importlib.import_module("halvora.network.requests")


# ---------------------------------------------------------------------------
# fetch_url: responses
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("code", [200, 204, 299])
def test_fetch_success(web_server, logs, code):
    res = fetch_url(web_server.url(f"/status/{code}"))
    assert list(res) == KEYS
    assert res["success"] is True and res["status_code"] == code and res["error"] is None
    assert res["content"] == ("" if code == 204 else f"status {code}")
    assert type(res["headers"]) is dict and res["headers"]["X-Test"] == "yes"
    assert web_server.rec.hits[f"/status/{code}"] == 1
    assert logs("WARNING") == []


@pytest.mark.parametrize("code", [300, 404, 500])
def test_fetch_non_success_is_reported_once(web_server, logs, sleeps, code):
    res = fetch_url(web_server.url(f"/status/{code}"), max_retries=3)
    assert list(res) == KEYS
    assert res == {"success": False, "status_code": code, "content": None,
                   "headers": res["headers"], "error": f"HTTP error {code}"}
    assert res["headers"]["X-Test"] == "yes"
    assert web_server.rec.hits[f"/status/{code}"] == 1
    assert logs("WARNING") == [("WARNING", f"Non-success status code: {code}")]
    assert sleeps == []


def test_fetch_sends_the_request_as_given(web_server):
    res = fetch_url(web_server.url("/echo"), method=HTTPMethod.POST, headers={"User-Agent": "ua/1"},
                    params={"q": "1"}, json_data={"k": [1, 2]})
    seen = web_server.rec.requests["/echo"]
    assert res["success"]
    assert seen["method"] == "POST" and seen["query"] == {"q": "1"}
    assert seen["headers"]["User-Agent"] == "ua/1"
    assert seen["body"] == b'{"k": [1, 2]}'
    fetch_url(web_server.url("/echo"), method=HTTPMethod.PUT, data={"a": "b"})
    assert web_server.rec.requests["/echo"]["body"] == b"a=b"
    fetch_url(web_server.url("/echo"), method=HTTPMethod.PATCH, data="raw body")
    assert web_server.rec.requests["/echo"]["body"] == b"raw body"


def test_fetch_bodies(web_server):
    head = fetch_url(web_server.url("/text"), method=HTTPMethod.HEAD)
    assert head["success"] and head["content"] == ""
    assert fetch_url(web_server.url("/redirect"))["content"] == "hello 世界"
    gbk = fetch_url(web_server.url("/gbk"))["content"]
    assert "中文网页：编码测试，你好世界。" in gbk
    binary = fetch_url(web_server.url("/binary"))["content"]
    assert isinstance(binary, str) and binary


def test_fetch_debug_line_and_no_retry_on_success(web_server, logs):
    fetch_url(web_server.url("/text"), method=HTTPMethod.GET)
    assert logs("DEBUG") == [("DEBUG", f"[HTTPMethod.GET] Attempt 1: {web_server.url('/text')}")]
    assert web_server.rec.hits["/text"] == 1


# ---------------------------------------------------------------------------
# fetch_url: request errors and back-off
# ---------------------------------------------------------------------------


def test_fetch_retries_refused_connections_with_backoff(refused_url, logs, sleeps):
    res = fetch_url(refused_url)
    assert list(res) == KEYS
    assert res["success"] is False and res["status_code"] is None and res["content"] is None
    assert res["headers"] == {} and "Connection refused" in res["error"]
    assert sleeps == [0.5, 1.0, 2.0]
    levels = [lv for lv, _ in logs()]
    assert levels == ["DEBUG", "ERROR", "INFO"] * 3 + ["DEBUG", "ERROR"]
    assert [m for _, m in logs("INFO")] == [f"Retrying after {s} seconds..." for s in ("0.5", "1.0", "2.0")]
    assert [m for _, m in logs("DEBUG")] == [f"[HTTPMethod.GET] Attempt {i}: {refused_url}" for i in range(1, 5)]
    errors = [m for _, m in logs("ERROR")]
    assert len(errors) == 4 and errors[-1] == "Request exception: " + res["error"]


def test_fetch_backoff_really_pauses(refused_url):
    start = time.monotonic()
    res = fetch_url(refused_url, max_retries=2, backoff_factor=0.1)
    assert time.monotonic() - start >= 0.3 - 0.01
    assert res["status_code"] is None


def test_fetch_retries_dropped_connections(drop_server, sleeps):
    url, hits = drop_server
    res = fetch_url(url, max_retries=2)
    assert res["success"] is False and res["status_code"] is None and res["error"]
    assert hits["conn"] == 3 and sleeps == [0.5, 1.0]


def test_fetch_retries_timeouts(web_server, sleeps):
    res = fetch_url(web_server.url("/slow?delay=1"), timeout=0.2, max_retries=1)
    assert res["status_code"] is None and "timed out" in res["error"].lower()
    assert web_server.rec.hits["/slow"] == 2 and sleeps == [0.5]


@pytest.mark.parametrize("factor, shown, pauses", [(0, "0.0", [0, 0]), (0.25, "0.2", [0.25, 0.5]), (1, "1.0", [1, 2])])
def test_fetch_backoff_values(refused_url, logs, sleeps, factor, shown, pauses):
    fetch_url(refused_url, max_retries=2, backoff_factor=factor)
    assert sleeps == pauses
    assert logs("INFO")[0] == ("INFO", f"Retrying after {shown} seconds...")


def test_fetch_max_retries_edges(refused_url, logs, sleeps):
    res = fetch_url(refused_url, max_retries=0)
    assert res["status_code"] is None and sleeps == []
    assert [lv for lv, _ in logs()] == ["DEBUG", "ERROR"]
    assert fetch_url(refused_url, max_retries=-1) is None
    assert len(logs()) == 2
    with pytest.raises(TypeError):
        fetch_url(refused_url, max_retries="2")
    with pytest.raises(TypeError):
        fetch_url(refused_url, max_retries=1.0)


def test_fetch_malformed_url_is_retried(logs, sleeps):
    res = fetch_url("no-scheme.example/path", max_retries=1)
    assert res["status_code"] is None and "No scheme supplied" in res["error"]
    assert sleeps == [0.5]


def test_fetch_other_errors_propagate(web_server, logs, monkeypatch):
    # A plain text method has no `value`: raised right after the DEBUG line.
    with pytest.raises(AttributeError):
        fetch_url(web_server.url("/echo"), method="GET")
    assert web_server.rec.hits["/echo"] == 0
    assert [lv for lv, _ in logs()] == ["DEBUG"]

    calls = []

    def broken(**kw):
        calls.append(kw)
        raise KeyError("not a request error")

    monkeypatch.setattr(reqmod, "requests", types.SimpleNamespace(request=broken, exceptions=http.exceptions))
    with pytest.raises(KeyError):
        fetch_url("http://127.0.0.1:9/")
    assert len(calls) == 1
    assert list(calls[0]) == ["method", "url", "headers", "params", "data", "json", "timeout", "verify", "proxies"]


def test_fetch_negative_backoff_raises_at_the_pause(refused_url):
    with pytest.raises(ValueError):
        fetch_url(refused_url, max_retries=1, backoff_factor=-1)


def test_fetch_interrupt_during_pause_passes(refused_url, monkeypatch):
    def interrupt(_):
        raise KeyboardInterrupt

    monkeypatch.setattr(reqmod, "time", types.SimpleNamespace(sleep=interrupt))
    with pytest.raises(KeyboardInterrupt):
        fetch_url(refused_url)


def test_fetch_masks_passwords_in_log_lines_only(web_server, refused_url, logs, sleeps):
    url = web_server.url("/echo").replace("http://", "http://alice:s3cret@")
    res = fetch_url(url)
    assert res["success"]
    # The request itself still carries the credentials.
    auth = web_server.rec.requests["/echo"]["headers"]["Authorization"]
    assert base64.b64decode(auth.split()[1]) == b"alice:s3cret"
    assert logs("DEBUG") == [("DEBUG", f"[HTTPMethod.GET] Attempt 1: {url.replace('s3cret', '***')}")]

    bad = "alice:s3cret@127.0.0.1/x"  # no scheme: the library's error quotes the URL
    res = fetch_url(bad, max_retries=1, proxies={"http": "http://bob:pxpass@127.0.0.1:9"})
    assert "s3cret" in res["error"]  # the record is not a log line
    text = "\n".join(m for _, m in logs())
    assert "s3cret" not in text and "pxpass" not in text
    assert "alice:***@127.0.0.1/x" in text


def test_fetch_passes_proxies(web_server, refused_url):
    # The local server plays the proxy: the target port is closed, so the
    # answer can only come through the proxy.
    res = fetch_url(refused_url + "text", proxies={"http": web_server.base})
    assert res["success"] and res["content"] == "hello 世界"
    assert web_server.rec.requests["/text"]["host"] == refused_url[len("http://"):-1]


# ---------------------------------------------------------------------------
# async_fetch_url
# ---------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("code, ok", [(200, True), (299, True), (404, False), (500, False)])
async def test_async_fetch_statuses(web_server, logs, async_sleeps, code, ok):
    res = await async_fetch_url(web_server.url(f"/status/{code}"))
    assert list(res) == KEYS
    assert res["success"] is ok and res["status_code"] == code
    assert res["content"] == (f"status {code}" if ok else None)
    assert res["error"] == (None if ok else f"HTTP error {code}")
    assert type(res["headers"]) is dict and res["headers"]["X-Test"] == "yes"
    assert web_server.rec.hits[f"/status/{code}"] == 1
    assert logs() == [] and async_sleeps == []


@pytest.mark.asyncio
async def test_async_fetch_request_and_bodies(web_server):
    res = await async_fetch_url(web_server.url("/echo"), HTTPMethod.POST, {"User-Agent": "ua/2"},
                                {"q": "x"}, None, {"n": 1})
    seen = web_server.rec.requests["/echo"]
    assert res["success"] and seen["method"] == "POST" and seen["query"] == {"q": "x"}
    assert seen["headers"]["User-Agent"] == "ua/2" and seen["body"] == b'{"n": 1}'
    head = await async_fetch_url(web_server.url("/text"), method=HTTPMethod.HEAD)
    assert head["success"] and head["content"] == ""
    gbk = await async_fetch_url(web_server.url("/gbk"))
    assert "你好世界" in gbk["content"]


@pytest.mark.asyncio
async def test_async_fetch_concurrent_calls(web_server):
    results = await asyncio.gather(*(async_fetch_url(web_server.url("/text")) for _ in range(8)))
    assert all(r["content"] == "hello 世界" for r in results)
    assert web_server.rec.hits["/text"] == 8


@pytest.mark.asyncio
async def test_async_fetch_retries_with_backoff(refused_url, logs, async_sleeps):
    res = await async_fetch_url(refused_url)
    assert list(res) == KEYS and res["status_code"] is None and res["headers"] == {}
    assert async_sleeps == [0.5, 1.0, 2.0]
    assert [lv for lv, _ in logs()] == ["ERROR", "INFO"] * 3 + ["ERROR"]
    assert [m for _, m in logs("INFO")] == [f"Retrying in {s}s..." for s in ("0.5", "1.0", "2.0")]
    assert logs("ERROR")[-1] == ("ERROR", "Request attempt 4 failed: " + res["error"])


@pytest.mark.asyncio
async def test_async_fetch_dropped_connection(drop_server, logs, async_sleeps):
    url, hits = drop_server
    res = await async_fetch_url(url, max_retries=2)
    assert res["status_code"] is None and res["error"] == "Server disconnected"
    # aiohttp itself may reconnect once inside an attempt.
    assert hits["conn"] >= 3 and len(logs("ERROR")) == 3 and async_sleeps == [0.5, 1.0]


@pytest.mark.asyncio
async def test_async_fetch_plain_text_method(web_server, logs, async_sleeps):
    res = await async_fetch_url(web_server.url("/echo"), method="GET", max_retries=2)
    assert res == {"success": False, "status_code": None, "content": None, "headers": {},
                   "error": "'str' object has no attribute 'value'"}
    assert web_server.rec.hits["/echo"] == 0
    assert async_sleeps == [0.5, 1.0] and len(logs("ERROR")) == 3


@pytest.mark.asyncio
async def test_async_fetch_max_retries_edges(refused_url, logs, async_sleeps):
    assert await async_fetch_url(refused_url, max_retries=-1) is None
    assert logs() == []
    res = await async_fetch_url(refused_url, max_retries=0)
    assert res["status_code"] is None and async_sleeps == []
    assert [m for _, m in logs()] == ["Request attempt 1 failed: " + res["error"]]
    with pytest.raises(TypeError):
        await async_fetch_url(refused_url, max_retries=None)


@pytest.mark.asyncio
async def test_async_fetch_timeout_gives_empty_error(web_server, logs):
    res = await async_fetch_url(web_server.url("/slow?delay=2"), timeout=0.2, max_retries=0)
    assert res["error"] == "" and res["status_code"] is None
    assert logs("ERROR") == [("ERROR", "Request attempt 1 failed: ")]


@pytest.mark.asyncio
async def test_async_fetch_negative_backoff(refused_url, logs):
    res = await async_fetch_url(refused_url, max_retries=1, backoff_factor=-1)
    assert res["status_code"] is None
    assert logs("INFO") == [("INFO", "Retrying in -1.0s...")]


@pytest.mark.asyncio
async def test_async_fetch_unverified_context_made_once(refused_url, monkeypatch, async_sleeps):
    import ssl

    made = []

    def unverified():
        made.append(ssl._create_unverified_context())
        return made[-1]

    monkeypatch.setattr(reqmod, "ssl", types.SimpleNamespace(_create_unverified_context=unverified))
    await async_fetch_url(refused_url, max_retries=2, verify_ssl=False)
    assert len(made) == 1 and made[0].verify_mode == ssl.CERT_NONE and not made[0].check_hostname
    await async_fetch_url(refused_url, max_retries=0, verify_ssl=True)
    assert len(made) == 1


@pytest.mark.asyncio
async def test_async_fetch_masks_passwords(web_server, refused_url, logs, async_sleeps):
    url = refused_url.replace("http://", "http://alice:s3cret@")
    res = await async_fetch_url(url, max_retries=1, proxy="http://bob:pxpass@127.0.0.1:9")
    assert res["status_code"] is None
    text = "\n".join(m for _, m in logs())
    assert "s3cret" not in text and "pxpass" not in text
    ok = await async_fetch_url(web_server.url("/echo").replace("http://", "http://alice:s3cret@"))
    assert ok["success"]
    auth = web_server.rec.requests["/echo"]["headers"]["Authorization"]
    assert base64.b64decode(auth.split()[1]) == b"alice:s3cret"


@pytest.mark.asyncio
async def test_async_fetch_passes_proxy(web_server, refused_url):
    res = await async_fetch_url(refused_url + "text", proxy=web_server.base)
    assert res["success"] and res["content"] == "hello 世界"


def _no_leaks(coro_factory):
    """Runs the coroutine on a fresh loop; returns (outcome, loop errors, warnings)."""
    errors = []

    async def runner():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
        return await coro_factory()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outcome = asyncio.run(runner())
        except BaseException as e:  # noqa: BLE001 - the outcome is what the test checks
            outcome = e
        gc.collect()
    return outcome, errors, [w for w in caught if "nclosed" in str(w.message)]


@pytest.mark.parametrize("where", ["request", "pause"])
def test_async_fetch_cancellation(web_server, refused_url, where):
    log = []

    async def scenario():
        if where == "request":
            call = async_fetch_url(web_server.url("/slow?delay=5"), timeout=10)
        else:
            call = async_fetch_url(refused_url, backoff_factor=30)
        task = asyncio.ensure_future(call)
        await asyncio.sleep(0.3)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            log.append("cancelled")
            raise
        return "finished"

    start = time.monotonic()
    outcome, errors, leaks = _no_leaks(scenario)
    assert isinstance(outcome, asyncio.CancelledError) and log == ["cancelled"]
    assert time.monotonic() - start < 3
    assert errors == [] and leaks == []


def test_async_fetch_timeout_leaves_no_open_session(web_server):
    outcome, errors, leaks = _no_leaks(
        lambda: async_fetch_url(web_server.url("/slow?delay=2"), timeout=0.2, max_retries=1, backoff_factor=0)
    )
    assert outcome["error"] == "" and errors == [] and leaks == []


def test_async_fetch_is_a_coroutine_until_awaited(web_server):
    coro = async_fetch_url(web_server.url("/text"))
    assert asyncio.iscoroutine(coro)
    assert web_server.rec.hits["/text"] == 0
    coro.close()
    with pytest.raises(TypeError):
        async_fetch_url()


# ---------------------------------------------------------------------------
# Demonstrations
# ---------------------------------------------------------------------------


def test_demo_writes_the_structure_file(monkeypatch, tmp_path, capsys):
    calls = []

    def fake_fetch(**kw):
        calls.append(kw)
        return {"success": True, "status_code": 200, "content": "data_demo\n_cell 1", "headers": {}, "error": None}

    monkeypatch.setattr(reqmod, "fetch_url", fake_fetch)
    monkeypatch.chdir(tmp_path)
    reqmod._demo()
    assert calls[0]["method"] is HTTPMethod.GET and calls[0]["max_retries"] == 2
    assert calls[0]["url"].endswith(".cif")
    assert (tmp_path / "tmp.cif").read_text(encoding="utf8") == "data_demo\n_cell 1"
    assert capsys.readouterr().out == "请求成功： data_demo\n_cell 1\n写入成功\n"

    monkeypatch.setattr(reqmod, "fetch_url", lambda **kw: {"success": False, "error": "HTTP error 503"})
    (tmp_path / "tmp.cif").unlink()
    reqmod._demo()
    assert capsys.readouterr().out == "请求失败： HTTP error 503\n"
    assert not (tmp_path / "tmp.cif").exists()


def test_main_demo_coroutine(monkeypatch, capsys):
    seen = []

    async def fake(**kw):
        seen.append(kw)
        return {"success": True, "content": "<note/>"}

    monkeypatch.setattr(reqmod, "async_fetch_url", fake)
    assert asyncio.run(reqmod.main()) is None
    assert seen[0]["timeout"] == 5 and seen[0]["max_retries"] == 2 and seen[0]["proxy"] is None
    assert capsys.readouterr().out == "请求成功： <note/>\n"
