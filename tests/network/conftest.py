"""Local HTTP servers on 127.0.0.1 for the network tests.

`web_server` is a real aiohttp web application running in its own thread and
event loop; `drop_server` accepts connections and closes them without an
answer; `refused_url` points at a loopback port nobody listens on.
"""

import asyncio
import json
import socket
import threading
import types
from collections import Counter

import pytest
from aiohttp import web

ARTICLE_HTML = """<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>River town opens its new library</title>
  <meta name="author" content="Jane Writer">
</head>
<body>
  <nav><a href="/">Home</a> | <a href="/news">News</a></nav>
  <article>
    <h1>River town opens its new library</h1>
    <p>The river town of Eastbrook opened its new public library on Saturday, ending a
    decade of planning, fundraising and debate about where the building should stand.</p>
    <p>Hundreds of residents queued before the doors opened at nine in the morning, and the
    children's reading room was full within the first hour, according to the librarians.</p>
    <p>The building replaces a cramped branch that had served the town since 1962. It holds
    more than forty thousand books, a <a href="http://127.0.0.1/archive">local history archive</a>
    and a workshop with <em>three</em> sewing machines and a laser cutter.</p>
    <p>"We wanted a place where everyone feels welcome," said the head librarian, who has
    worked in the town for twenty years and led the campaign for the new building.</p>
  </article>
  <footer>Copyright Eastbrook Gazette</footer>
</body>
</html>
"""

# A page from which neither the article parser nor newspaper's fulltext
# extracts anything.
LIST_HTML = (
    "<html><head><title>Lists</title></head><body><ul><li>Alpha item one</li>"
    "<li>Beta <b>bold</b> two</li><li><a href='http://127.0.0.1/x'>Gamma link</a></li></ul>"
    "</body></html>"
)

GBK_TEXT = "中文网页：编码测试，你好世界。"


class Recorder:
    """What the server saw: hits per path and the last request per path."""

    def __init__(self):
        self.hits = Counter()
        self.requests = {}

    def reset(self):
        self.hits.clear()
        self.requests.clear()


def _make_app(rec: Recorder) -> web.Application:
    async def record(request: web.Request) -> None:
        body = await request.read()
        rec.hits[request.path] += 1
        rec.requests[request.path] = {
            "method": request.method,
            "headers": dict(request.headers),
            "query": dict(request.query),
            "body": body,
            "host": request.headers.get("Host"),
            "url": str(request.url),
        }

    async def status(request):
        await record(request)
        code = int(request.match_info["code"])
        return web.Response(status=code, text=f"status {code}", headers={"X-Test": "yes"})

    async def text(request):
        await record(request)
        return web.Response(text="hello 世界", headers={"X-Test": "yes"})

    async def echo(request):
        await record(request)
        seen = rec.requests[request.path]
        return web.json_response(
            {
                "method": seen["method"],
                "query": seen["query"],
                "body": seen["body"].decode("utf-8", "replace"),
                "content_type": request.headers.get("Content-Type"),
                "user_agent": request.headers.get("User-Agent"),
            }
        )

    async def slow(request):
        await record(request)
        await asyncio.sleep(float(request.query.get("delay", "2")))
        return web.Response(text="late")

    async def redirect(request):
        await record(request)
        raise web.HTTPFound("/text")

    async def gbk(request):
        await record(request)
        return web.Response(
            body=f"<html><body><p>{GBK_TEXT}</p></body></html>".encode("gbk"),
            headers={"Content-Type": "text/html; charset=gbk"},
        )

    async def binary(request):
        await record(request)
        return web.Response(body=bytes(range(256)) * 4, content_type="image/png")

    async def article(request):
        await record(request)
        return web.Response(text=ARTICLE_HTML, content_type="text/html")

    async def lists(request):
        await record(request)
        return web.Response(text=LIST_HTML, content_type="text/html")

    app = web.Application()
    app.router.add_route("*", "/status/{code}", status)
    app.router.add_route("*", "/text", text)
    app.router.add_route("*", "/echo", echo)
    app.router.add_get("/slow", slow)
    app.router.add_get("/redirect", redirect)
    app.router.add_get("/gbk", gbk)
    app.router.add_get("/binary", binary)
    app.router.add_get("/article", article)
    app.router.add_get("/lists", lists)
    return app


class _LoopThread:
    """An event loop in a daemon thread, for servers that tests of either
    kind (plain and asyncio) can reach."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(10)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


@pytest.fixture(scope="session")
def _server_loop():
    lt = _LoopThread()
    yield lt
    lt.stop()


class WebServer:
    def __init__(self, base: str, rec: Recorder):
        self.base = base
        self.rec = rec

    def url(self, path: str) -> str:
        return self.base + path


@pytest.fixture(scope="session")
def _web_server(_server_loop):
    rec = Recorder()
    state = {}

    async def start():
        runner = web.AppRunner(_make_app(rec), access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        state["runner"] = runner
        return port

    port = _server_loop.run(start())
    yield WebServer(f"http://127.0.0.1:{port}", rec)
    _server_loop.run(state["runner"].cleanup())


@pytest.fixture
def web_server(_web_server):
    _web_server.rec.reset()
    return _web_server


@pytest.fixture(scope="session")
def _drop_server(_server_loop):
    hits = Counter()

    async def handle(reader, writer):
        hits["conn"] += 1
        try:
            await reader.read(1024)
        except ConnectionError:
            pass
        writer.close()

    async def start():
        return await asyncio.start_server(handle, "127.0.0.1", 0)

    server = _server_loop.run(start())
    port = server.sockets[0].getsockname()[1]
    yield f"http://127.0.0.1:{port}/", hits

    async def stop():
        server.close()
        await server.wait_closed()

    _server_loop.run(stop())


@pytest.fixture
def drop_server(_drop_server):
    url, hits = _drop_server
    hits.clear()
    return url, hits


@pytest.fixture
def refused_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}/"


@pytest.fixture(autouse=True)
def _no_proxy_env(monkeypatch):
    # Requests from the tests go straight to loopback, never to a proxy from
    # the environment, and explicit proxies are never bypassed.
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "DDGS_PROXY"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)


def decode_echo(record):
    return json.loads(record["content"])


@pytest.fixture(scope="session")
def pages():
    """The HTML the web server serves, for comparisons."""
    return types.SimpleNamespace(article=ARTICLE_HTML, lists=LIST_HTML, gbk_text=GBK_TEXT)
