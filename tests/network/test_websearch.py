import dataclasses
import importlib
import inspect
import sys

import pytest

import halvora.network.websearch as ws
from halvora.network.websearch import DuckError, SearchResult, Worker

DEFAULT_PARAMS = {"region": "wt-wt", "safesearch": "moderate", "timelimit": None, "max_results": 20}


class FakeClient:
    """Stands in for the search client (the service is not reachable here)."""

    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        self.closed = 0
        self.answer = []
        self.error = None
        FakeClient.instances.append(self)

    def text(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.answer

    def close(self):
        self.closed += 1


@pytest.fixture
def client(monkeypatch):
    FakeClient.instances = []
    monkeypatch.setattr(ws, "DDGS", FakeClient)
    return FakeClient


def test_module_namespace():
    from ddgs import DDGS

    assert ws.DDGS is DDGS
    for name in ["annotations", "dataclass", "asdict", "Dict", "Any", "List", "Optional", "Union"]:
        assert hasattr(ws, name), name
    assert ws.__doc__ is None
    assert ws.annotations is importlib.import_module("__future__").annotations


def test_import_needs_ddgs(monkeypatch):
    monkeypatch.setitem(sys.modules, "ddgs", None)
    monkeypatch.delitem(sys.modules, "halvora.network.websearch")
    with pytest.raises(ImportError):
        importlib.import_module("halvora.network.websearch")


def test_search_result_is_a_dataclass():
    assert dataclasses.is_dataclass(SearchResult) and SearchResult.__bases__ == (object,)
    assert [(f.name, f.type) for f in dataclasses.fields(SearchResult)] == [("title", "str"), ("href", "str"), ("body", "str")]
    r = SearchResult("t", href="h", body="b")
    assert repr(r) == "SearchResult(title='t', href='h', body='b')"
    assert r == SearchResult("t", "h", "b") and SearchResult.__hash__ is None
    assert dataclasses.asdict(r) == {"title": "t", "href": "h", "body": "b"}
    assert SearchResult.from_raw.__annotations__ == {"d": "Dict[str, Any]", "return": "'SearchResult'"}
    with pytest.raises(TypeError):
        SearchResult("only title")


@pytest.mark.parametrize(
    "raw, expected",
    [
        ({"title": "  T ", "href": "\thttp://h\n", "body": " b "}, ("T", "http://h", "b")),
        ({"title": None, "body": ""}, ("", "", "")),
        ({}, ("", "", "")),
        ({"title": "x", "href": "y", "body": "z", "extra": 1}, ("x", "y", "z")),
    ],
)
def test_from_raw(raw, expected):
    assert SearchResult.from_raw(raw) == SearchResult(*expected)


def test_from_raw_strips_like_str_strip():
    class Text(str):
        def strip(self):
            return "custom"

    spaces = " \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u2028\u3000"
    raw = {"title": spaces + "标题 a" + spaces, "href": "\u200bzero-width\u200b", "body": Text(" b ")}
    r = SearchResult.from_raw(raw)
    assert r.title == raw["title"].strip() == "标题 a"
    assert r.href == raw["href"]  # not whitespace for str.strip either
    assert r.body == "custom"


def test_from_raw_builds_the_calling_class():
    @dataclasses.dataclass
    class Sub(SearchResult):
        pass

    assert type(Sub.from_raw({"title": "a"})) is Sub


def test_duck_error_forms():
    e = DuckError("x")
    assert isinstance(e, RuntimeError) and e.args == ("x",)
    assert (e.message, e.query, e.backend, e.params, e.cause) == ("x", None, None, {}, None)
    assert str(e) == "[DuckError] x"
    assert repr(e) == "DuckError(message='x', query=None, backend=None, params={}, cause=None)"
    params = {"region": "de-de"}
    cause = OSError("net down")
    e = DuckError("failed", query="q", backend="duckduckgo", params=params, cause=cause)
    assert e.params is params
    assert str(e) == "[DuckError] failed | query='q' backend=duckduckgo params={'region': 'de-de'} | cause=OSError('net down')"
    assert str(DuckError("m", cause=cause)) == "[DuckError] m | cause=OSError('net down')"

    class Sub(DuckError):
        pass

    assert repr(Sub("s")).startswith("DuckError(message='s'")
    with pytest.raises(TypeError):
        DuckError("m", "positional query")
    assert "duckduckgo" in DuckError.__doc__
    assert "return" not in DuckError.__init__.__annotations__


def test_worker_builds_the_client_with_keywords(client):
    w = Worker(proxy="socks5://127.0.0.1:9", timeout=3, verify=False)
    assert w._ddgs is client.instances[0]
    assert client.instances[0].kwargs == {"proxy": "socks5://127.0.0.1:9", "timeout": 3, "verify": False}
    assert Worker()._ddgs.kwargs == {"proxy": None, "timeout": 10, "verify": True}
    with pytest.raises(TypeError):
        Worker("positional")
    assert Worker._SAFESEARCH == {"off", "moderate", "on"}


def test_worker_with_the_real_client():
    from ddgs import DDGS

    real_cls = type(DDGS())
    seen = []

    class Spy(real_cls):
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs))
            super().__init__(*args, **kwargs)

    ws_ddgs = ws.DDGS
    try:
        ws.DDGS = Spy
        w = Worker(proxy="http://127.0.0.1:9", timeout=7, verify=False)
    finally:
        ws.DDGS = ws_ddgs
    assert seen == [((), {"proxy": "http://127.0.0.1:9", "timeout": 7, "verify": False})]
    assert (w._ddgs._proxy, w._ddgs._timeout, w._ddgs._verify) == ("http://127.0.0.1:9", 7, False)
    # The real class straight from the module attribute, without any traffic.
    plain = Worker()
    assert isinstance(plain._ddgs, real_cls)
    assert (plain._ddgs._proxy, plain._ddgs._timeout, plain._ddgs._verify) == (None, 10, True)
    plain.close()  # the real client has no close(): nothing happens


def test_search_maps_hits(client):
    w = Worker()
    w._ddgs.answer = [
        {"title": " One ", "href": "http://127.0.0.1/1", "body": " first "},
        "not a dict",
        {"title": None, "href": "http://127.0.0.1/2"},
        42,
    ]
    assert w.search("news") == [
        {"title": "One", "href": "http://127.0.0.1/1", "body": "first"},
        {"title": "", "href": "http://127.0.0.1/2", "body": ""},
    ]
    assert w._ddgs.calls == [(("news",), {"region": "wt-wt", "safesearch": "moderate", "timelimit": None,
                                          "backend": "duckduckgo", "max_results": 20})]
    assert list(w._ddgs.calls[0][1]) == ["region", "safesearch", "timelimit", "backend", "max_results"]
    records = w.search(" ", max_results=3, region="de-de", safesearch="off", timelimit="w", as_dict=False)
    assert records == [SearchResult("One", "http://127.0.0.1/1", "first"), SearchResult("", "http://127.0.0.1/2", "")]
    assert w._ddgs.calls[1] == ((" ",), {"region": "de-de", "safesearch": "off", "timelimit": "w",
                                         "backend": "duckduckgo", "max_results": 3})
    first, second = w.search("a"), w.search("a")
    assert first == second and first is not second


@pytest.mark.parametrize("answer", [None, [], (), ""])
def test_search_empty_answers(client, answer):
    w = Worker()
    w._ddgs.answer = answer
    assert w.search("q") == []


@pytest.mark.parametrize("query", ["", None, 0, b"news", ["news"]])
def test_search_rejects_bad_queries(client, query):
    w = Worker()
    with pytest.raises(ValueError) as err:
        w.search(query)
    assert str(err.value) == "query 不能为空且必须为字符串。"
    assert w._ddgs.calls == []


@pytest.mark.parametrize("level", ["Moderate", "strict", "", None])
def test_search_rejects_bad_safesearch(client, level):
    w = Worker()
    with pytest.raises(ValueError) as err:
        w.search("q", safesearch=level)
    assert str(err.value) == f"safesearch 仅支持 {Worker._SAFESEARCH}，收到：{level!r}"
    assert w._ddgs.calls == []


@pytest.mark.parametrize("error", [OSError("offline"), TimeoutError(), ValueError("rate limited")])
def test_client_failures_become_duck_errors(client, error):
    w = Worker()
    w._ddgs.error = error
    with pytest.raises(DuckError) as err:
        w.search("news")
    e = err.value
    assert e.message == "DuckDuckGo 搜索失败" and e.query == "news" and e.backend == "duckduckgo"
    assert e.params == DEFAULT_PARAMS and list(e.params) == list(DEFAULT_PARAMS)
    assert e.cause is error and e.__cause__ is error
    assert str(e) == ("[DuckError] DuckDuckGo 搜索失败 | query='news' backend=duckduckgo params="
                      "{'region': 'wt-wt', 'safesearch': 'moderate', 'timelimit': None, 'max_results': 20}"
                      f" | cause={error!r}")


def test_missing_client_or_text_is_wrapped(client):
    w = Worker()
    w._ddgs = object()
    with pytest.raises(DuckError) as err:
        w.search("q")
    assert isinstance(err.value.__cause__, AttributeError)
    del w._ddgs
    with pytest.raises(DuckError):
        w.search("q")


def test_interrupts_are_not_wrapped(client):
    w = Worker()
    w._ddgs.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        w.search("q")


def test_conversion_errors_pass_through(client):
    w = Worker()
    w._ddgs.answer = [{"title": 5}]
    with pytest.raises(AttributeError):
        w.search("q")


def test_close_and_context_manager(client):
    w = Worker()
    w.close()
    w.close()
    assert w._ddgs.closed == 2
    with Worker() as inner:
        assert isinstance(inner, Worker)
    assert inner._ddgs.closed == 1
    with pytest.raises(RuntimeError, match="inside"):
        with Worker() as failing:
            raise RuntimeError("inside")
    assert failing._ddgs.closed == 1
    assert failing.__exit__(None, None, None) is None


def test_close_tolerates_odd_clients(client):
    w = Worker()

    class NoClose:
        pass

    class NotCallable:
        close = "nope"

    class Failing:
        def close(self):
            raise OSError("already gone")

    for c in (NoClose(), NotCallable(), Failing()):
        w._ddgs = c
        assert w.close() is None

    class Interrupting:
        def close(self):
            raise KeyboardInterrupt

    w._ddgs = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        w.close()


def test_signatures():
    assert str(inspect.signature(Worker.__init__)) == (
        "(self, *, proxy: 'Optional[str]' = None, timeout: 'int' = 10, verify: 'bool' = True) -> 'None'")
    assert str(inspect.signature(Worker.search)) == (
        "(self, query: 'str', *, max_results: 'int' = 20, region: 'str' = 'wt-wt', "
        "safesearch: 'str' = 'moderate', timelimit: 'Optional[str]' = None, as_dict: 'bool' = True) "
        "-> 'Union[List[SearchResult], List[Dict[str, str]]]'")
    assert str(inspect.signature(DuckError.__init__)) == (
        "(self, message: 'str', *, query: 'str' = None, backend: 'str' = None, params: 'dict' = None, "
        "cause: 'Exception' = None)")
    assert Worker.__enter__.__annotations__ == {"return": "'Worker'"}
    assert "duckduckgo" in Worker.__doc__


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), RuntimeError("lookup failed")])
def test_close_lookup_errors_other_than_attribute_error_pass(client, exc):
    # getattr(client, "close", None): only AttributeError means "no close".
    class Guarded:
        @property
        def close(self):
            raise exc

    w = Worker()
    w._ddgs = Guarded()
    with pytest.raises(type(exc)):
        w.close()
