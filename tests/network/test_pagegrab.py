import importlib
import inspect
import sys
import types

import html2text
import pytest
from newspaper import Article

import halvora.network.pagegrab as pg
import halvora.network.requests as reqmod
from halvora.network.pagegrab import HTMLContent

UA_INIT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/123.0.0.0 Safari/537.36")
UA_FETCH = UA_INIT.replace("Chrome/123", "Chrome/125")


@pytest.fixture(autouse=True)
def quiet_backoff(monkeypatch):
    calls = []
    monkeypatch.setattr(reqmod, "time", types.SimpleNamespace(sleep=calls.append))
    return calls


def test_module_namespace_and_class_shape():
    from charset_normalizer import from_bytes

    assert pg.from_bytes is from_bytes and pg.html2text is html2text and pg.Article is Article
    assert pg.fetch_url is reqmod.fetch_url and pg.is_url is reqmod.is_url and pg.HTTPMethod is reqmod.HTTPMethod
    assert pg.__doc__ is None
    assert HTMLContent.__bases__ == (Article,) and HTMLContent.__doc__ is None
    own = {k for k in vars(HTMLContent) if not k.startswith("__") or k == "__init__"}
    assert own == {"__init__", "safe_html2md", "fetch_html"}
    assert isinstance(vars(HTMLContent)["safe_html2md"], staticmethod)
    assert HTMLContent.safe_html2md.__annotations__ == {"html": str, "pure_text": bool, "return": str}
    assert HTMLContent.fetch_html.__annotations__ == {"url": str, "headers": dict, "proxies": dict, "return": None}
    assert str(inspect.signature(HTMLContent.__init__)) == "(self, url, **kwargs)"
    assert "ConnectionError" in HTMLContent.fetch_html.__doc__ and HTMLContent.__init__.__doc__ is None


def test_import_needs_charset_normalizer(monkeypatch):
    monkeypatch.setitem(sys.modules, "charset_normalizer", None)
    monkeypatch.delitem(sys.modules, "halvora.network.pagegrab")
    with pytest.raises(ImportError):
        importlib.import_module("halvora.network.pagegrab")


@pytest.mark.parametrize("url", ["ftp://127.0.0.1/file", "127.0.0.1/page", "http://"])
def test_bad_url_raises_before_any_request(monkeypatch, url):
    calls = []
    monkeypatch.setattr(pg, "fetch_url", lambda **kw: calls.append(kw))
    with pytest.raises(ValueError) as err:
        HTMLContent(url)
    assert str(err.value) == "URL is not correct:\n" + url
    assert calls == []


def test_real_article(pages, web_server):
    page = HTMLContent(web_server.url("/article"))
    assert page.title == "River town opens its new library"
    assert page.text.startswith("The river town of Eastbrook opened its new public library")
    assert "Copyright" not in page.text and "Home" not in page.text
    assert page.html == pages.article
    md = page.markdown
    assert md.startswith("[Home](</>) | [News](</news>)") and "# River town opens its new library" in md
    assert "[local history archive](<http://127.0.0.1/archive>)" in md and "_three_" in md
    seen = web_server.rec.requests["/article"]
    assert seen["headers"]["User-Agent"] == UA_INIT
    assert web_server.rec.hits["/article"] == 1


def test_non_utf8_page(pages, web_server):
    page = HTMLContent(web_server.url("/gbk"))
    assert pages.gbk_text in page.text and pages.gbk_text in page.markdown


def test_http_error_raises_connection_error_without_retry(web_server, quiet_backoff):
    with pytest.raises(ConnectionError) as err:
        HTMLContent(web_server.url("/status/404"))
    assert str(err.value) == "[ERROR] Failed to fetch HTML:\nHTTP error 404"
    assert web_server.rec.hits["/status/404"] == 1 and quiet_backoff == []


def test_request_errors_are_tried_three_times(refused_url, quiet_backoff):
    with pytest.raises(ConnectionError) as err:
        HTMLContent(refused_url)
    assert str(err.value).startswith("[ERROR] Failed to fetch HTML:\n")
    assert "Connection refused" in str(err.value)
    assert quiet_backoff == [0.5, 1.0]


def test_fetch_html_headers(web_server):
    page = HTMLContent(web_server.url("/article"))
    page.fetch_html(web_server.url("/echo"))
    assert web_server.rec.requests["/echo"]["headers"]["User-Agent"] == UA_FETCH
    assert '"method": "GET"' in page.html
    page.fetch_html(web_server.url("/echo"), headers={})
    assert web_server.rec.requests["/echo"]["headers"]["User-Agent"].startswith("python-requests/")
    page.fetch_html(web_server.url("/echo"), {"User-Agent": "custom/1"})
    assert web_server.rec.requests["/echo"]["headers"]["User-Agent"] == "custom/1"


def test_fetch_html_calls_fetch_url_with_the_stated_keywords(web_server, monkeypatch):
    page = HTMLContent(web_server.url("/article"))
    calls = []

    def fake(**kw):
        calls.append(kw)
        return {"success": True, "content": "<p>x</p>", "error": None}

    monkeypatch.setattr(pg, "fetch_url", fake)
    assert page.fetch_html("http://127.0.0.1/a") is None
    assert calls == [{"url": "http://127.0.0.1/a", "method": reqmod.HTTPMethod.GET,
                      "headers": {"User-Agent": UA_FETCH}, "max_retries": 2}]
    assert page.html == "<p>x</p>"
    # Each use builds its own header dictionary.
    calls[0]["headers"]["User-Agent"] = "changed"
    page.fetch_html("http://127.0.0.1/a")
    assert calls[1]["headers"] == {"User-Agent": UA_FETCH}


def test_proxies_are_honoured(web_server, refused_url):
    # The target port is closed: the page can only arrive through the proxy
    # (the local server).
    proxies = {"http": web_server.base}
    page = HTMLContent(web_server.url("/article"))
    page.fetch_html(refused_url + "text", proxies=proxies)
    assert page.html == "hello 世界"
    via_ctor = HTMLContent(refused_url + "article", proxies=proxies)
    assert via_ctor.title == "River town opens its new library"
    assert web_server.rec.requests["/article"]["host"] == refused_url[len("http://"):-1]


def test_other_fetch_errors_pass_through(monkeypatch):
    def broken(**kw):
        raise KeyError("boom")

    monkeypatch.setattr(pg, "fetch_url", broken)
    with pytest.raises(KeyError):
        HTMLContent("http://127.0.0.1/x")


def test_html2text_fallback_when_nothing_is_extracted(pages, web_server):
    page = HTMLContent(web_server.url("/lists"))
    assert page.text == HTMLContent.safe_html2md(pages.lists, pure_text=True)
    assert page.markdown == HTMLContent.safe_html2md(pages.lists)
    assert "Alpha item one" in page.text and "**" not in page.text and "](" not in page.text
    assert "Beta **bold** two" in page.markdown and "[Gamma link](<http://127.0.0.1/x>)" in page.markdown


@pytest.mark.parametrize(
    "extracted, expected",
    [("  Extracted body \n", "Extracted body"), ("   ", None), ("", None)],
)
def test_fulltext_fallback(pages, web_server, monkeypatch, extracted, expected):
    seen = []

    def fake_fulltext(html):
        seen.append(html)
        return extracted

    monkeypatch.setattr(pg, "fulltext", fake_fulltext)
    page = HTMLContent(web_server.url("/lists"))
    assert seen == [pages.lists]
    assert page.text == (expected or HTMLContent.safe_html2md(pages.lists, pure_text=True))
    assert page.markdown == HTMLContent.safe_html2md(pages.lists)


def test_fulltext_not_called_when_the_parser_found_text(web_server, monkeypatch):
    monkeypatch.setattr(pg, "fulltext", lambda html: pytest.fail("fulltext called"))
    assert HTMLContent(web_server.url("/article")).text


def test_fulltext_failure_is_printed(pages, web_server, monkeypatch, capsys):
    def broken(html):
        raise RuntimeError("no luck")

    monkeypatch.setattr(pg, "fulltext", broken)
    page = HTMLContent(web_server.url("/lists"))
    assert capsys.readouterr().out == "[WARN] fulltext extraction failed: no luck\n"
    assert page.text == HTMLContent.safe_html2md(pages.lists, pure_text=True)


def test_html2text_failure_falls_back_to_raw_html(pages, web_server, monkeypatch, capsys):
    class Broken:
        def handle(self, html):
            raise ValueError("bad markup")

    monkeypatch.setattr(pg, "html2text", types.SimpleNamespace(HTML2Text=Broken))
    page = HTMLContent(web_server.url("/lists"))
    assert page.text == pages.lists.strip() and page.markdown == pages.lists.strip()
    assert capsys.readouterr().out == "[WARN] html2text handle failed: bad markup\n" * 2


def test_safe_html2md_options(monkeypatch):
    order = []

    class Recorder:
        def __setattr__(self, name, value):
            order.append((name, value))

        def handle(self, html):
            return "  converted  \n"

    monkeypatch.setattr(pg, "html2text", types.SimpleNamespace(HTML2Text=Recorder))
    assert HTMLContent.safe_html2md("<p>x</p>", 0) == "converted"
    assert order == [("body_width", 0), ("ignore_links", 0), ("ignore_images", 0),
                     ("skip_internal_links", False), ("unicode_snob", True), ("ignore_emphasis", 0),
                     ("ignore_tables", 0), ("protect_links", True), ("single_line_break", False)]
    assert [v for _, v in order][1] is not False  # passed unchanged


def test_safe_html2md_real_conversion():
    html = "<h2>Title</h2><p>Some <em>text</em> with <a href='http://127.0.0.1/'>a link</a>.</p>" \
           "<table><tr><th>k</th><th>v</th></tr><tr><td>1</td><td>2</td></tr></table>"
    md = HTMLContent.safe_html2md(html)
    plain = HTMLContent.safe_html2md(html, pure_text=True)
    assert md.startswith("## Title") and "_text_" in md and "[a link](<http://127.0.0.1/>)" in md
    assert "k| v" in md and "---|---" in md and "k" in plain
    assert "_text_" not in plain and "](" not in plain and "a link" in plain


def test_subclass_overrides_are_used(pages, monkeypatch):
    monkeypatch.setattr(pg, "fetch_url", lambda **kw: pytest.fail("no request expected"))

    class Local(HTMLContent):
        stored = []

        def fetch_html(self, url, headers=None, proxies=None):
            assert headers == {"User-Agent": UA_INIT}
            self.html = pages.article

    page = Local("http://127.0.0.1/offline")
    assert page.title == "River town opens its new library" and page.markdown

    class OldStyle(HTMLContent):
        def set_html(self, html):
            self.stored.append(html)
            self.html = html

    OldStyle.stored = []
    monkeypatch.setattr(pg, "fetch_url", lambda **kw: {"success": True, "content": pages.article})
    OldStyle("http://127.0.0.1/old")
    assert OldStyle.stored == [pages.article]


def test_markdown_set_first(pages, monkeypatch):
    marks = []

    class Spy(HTMLContent):
        def parse(self):
            marks.append(self.markdown)
            super().parse()

    monkeypatch.setattr(pg, "fetch_url", lambda **kw: {"success": True, "content": pages.article})
    page = Spy("http://127.0.0.1/x")
    assert marks == [None] and isinstance(page.markdown, str)
