"""The web application the network tests fetch from.

`web_server` is a real aiohttp web application on 127.0.0.1, served on the
shared server loop (tests/conftest.py, which also has `drop_server` and
`refused_url`); the clients never see a proxy from the environment.
"""

import asyncio
import json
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


class WebServer:
    def __init__(self, base: str, rec: Recorder):
        self.base = base
        self.rec = rec

    def url(self, path: str) -> str:
        return self.base + path


@pytest.fixture(scope="session")
def _web_server(serve_app):
    rec = Recorder()
    return WebServer(serve_app(_make_app(rec)), rec)


@pytest.fixture
def web_server(_web_server):
    _web_server.rec.reset()
    return _web_server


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
