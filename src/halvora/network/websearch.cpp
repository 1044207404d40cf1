// halvora.network.websearch: web text search through the ddgs client with
// the "duckduckgo" backend.
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

// Builds a Python module with a result record, an error class and a client wrapper, whose method
// bodies are the C++ functions below. A search checks its arguments, calls the client held in the
// instance's _ddgs, turns each dict hit into a SearchResult through from_raw, and by default
// converts those records back into plain dicts. Failures of the client call are re-raised as
// DuckError, while argument errors and errors from converting the hits reach the caller unchanged.
// The constructor must have set _ddgs before search or close runs.
constexpr const char* kBackend = "duckduckgo";

using glue::own;

using glue::attr;
using glue::cat;
using glue::get;
using glue::set_attr;
using glue::strip;
using glue::truth;

// ---------------------------------------------------------------------------
// SearchResult
// ---------------------------------------------------------------------------

py::object from_raw(glue::Call& c) {
    // The enumerators index the bound arguments, so here and in the functions below their order
    // must match the parameter order in the signature string at registration.
    enum { CLS, D };
    py::handle cls = c[CLS], d = c[D];
    constexpr const char* kFields[3] = {"title", "href", "body"};
    py::object values[3];
    for (int i = 0; i < 3; ++i) {
        py::object v = get(c, d, kFields[i]);
        // A falsy value such as None becomes an empty string before stripping, so None never
        // reaches strip.
        if (!truth(v)) v = py::str("");
        values[i] = strip(c, v);
    }
    // Calling cls rather than a fixed class lets a subclass build its own type. The values array
    // keeps the strings alive while the argument list holds bare pointers to them.
    return glue::call(c, cls, {},
                      {{"title", values[0].ptr()}, {"href", values[1].ptr()}, {"body", values[2].ptr()}});
}

// ---------------------------------------------------------------------------
// DuckError
// ---------------------------------------------------------------------------

using glue::super_attr;

py::object duck_init(glue::Call& c) {
    enum { SELF, MESSAGE, QUERY, BACKEND, PARAMS, CAUSE };
    py::handle self = c[SELF], message = c[MESSAGE], query = c[QUERY], backend = c[BACKEND],
               params = c[PARAMS], cause = c[CAUSE];
    py::object base_init = super_attr(c, self, "__init__");
    // The base initialiser gets the message alone; the other details live only as attributes.
    glue::call0(base_init, message);
    set_attr(c, self, "message", message);
    set_attr(c, self, "query", query);
    set_attr(c, self, "backend", backend);
    // None and an empty dict both lead to a fresh dict, so instances never share a default and
    // params can be read without a None check.
    if (truth(params)) {
        set_attr(c, self, "params", params);
    } else {
        set_attr(c, self, "params", py::dict());
    }
    set_attr(c, self, "cause", cause);
    return py::none();
}

py::object duck_str(glue::Call& c) {
    enum { SELF };
    py::handle self = c[SELF];
    // Falsy details are left out. With message "m", query "q", backend "duckduckgo", empty params
    // and no cause, the text is: [DuckError] m | query='q' backend=duckduckgo
    py::object out = cat({py::str("[DuckError] "), own(PyObject_Str(attr(c, self, "message").ptr()))});
    py::list parts;
    py::object query = attr(c, self, "query");
    if (truth(query)) parts.append(cat({py::str("query="), own(PyObject_Repr(query.ptr()))}));
    py::object backend = attr(c, self, "backend");
    if (truth(backend)) parts.append(cat({py::str("backend="), own(PyObject_Str(backend.ptr()))}));
    py::object params = attr(c, self, "params");
    if (truth(params)) parts.append(cat({py::str("params="), own(PyObject_Str(params.ptr()))}));
    if (PyList_GET_SIZE(parts.ptr()) > 0) {
        out = cat({out, py::str(" | "), own(PyUnicode_Join(py::str(" ").ptr(), parts.ptr()))});
    }
    // The cause gets its own separator instead of joining parts, so it comes last even when no
    // other detail is present.
    py::object cause = attr(c, self, "cause");
    if (truth(cause)) out = cat({out, py::str(" | cause="), own(PyObject_Repr(cause.ptr()))});
    return out;
}

py::object duck_repr(glue::Call& c) {
    enum { SELF };
    py::handle self = c[SELF];
    py::object out = py::str("DuckError(");
    bool first = true;
    // Unlike duck_str, this prints all five fields, unset ones too: an error made from "m" alone
    // gives DuckError(message='m', query=None, backend=None, params={}, cause=None).
    for (const char* name : {"message", "query", "backend", "params", "cause"}) {
        std::string label = std::string(first ? "" : ", ") + name + "=";
        first = false;
        out = cat({out, py::str(label)});
        out = cat({out, own(PyObject_Repr(attr(c, self, name).ptr()))});
    }
    return cat({out, py::str(")")});
}

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

py::object worker_init(glue::Call& c) {
    enum { SELF, PROXY, TIMEOUT, VERIFY };
    // One client is made per instance and reused by each search. An error from its constructor
    // propagates as it is, since nothing here wraps it.
    py::object client = glue::call(c, c.g("DDGS"), {},
                                   {{"proxy", c[PROXY].ptr()}, {"timeout", c[TIMEOUT].ptr()},
                                    {"verify", c[VERIFY].ptr()}});
    set_attr(c, c[SELF], "_ddgs", client);
    return py::none();
}

py::object search(glue::Call& c) {
    enum { SELF, QUERY, MAX_RESULTS, REGION, SAFESEARCH, TIMELIMIT, AS_DICT };
    py::handle self = c[SELF], query = c[QUERY], safesearch = c[SAFESEARCH];
    // Rejects None, an empty string and non-strings such as b"x". A string of blanks is truthy and
    // passes on to the client.
    if (!truth(query) || !PyUnicode_Check(query.ptr()))
        glue::raise(c.g("ValueError"), "query 不能为空且必须为字符串。");
    py::object levels = attr(c, self, "_SAFESEARCH");
    // The test is exact, so "Off" is refused. The result is -1 on error: an unhashable value such
    // as a list raises TypeError from the set lookup, not the ValueError below.
    int allowed = PySequence_Contains(levels.ptr(), safesearch.ptr());
    if (allowed < 0) throw py::error_already_set();
    if (!allowed) {
        py::object msg = cat({py::str("safesearch 仅支持 "), own(PyObject_Str(levels.ptr()))});
        msg = cat({msg, py::str("，收到：")});
        msg = cat({msg, own(PyObject_Repr(safesearch.ptr()))});
        glue::raise(c.g("ValueError"), msg);
    }

    py::object hits;
    // The attribute lookups are inside the try as well, so a missing _ddgs or text method also
    // surfaces as DuckError.
    try {
        py::object client = attr(c, self, "_ddgs");
        py::object text = attr(c, client, "text");
        PyObject* backend = c.name(kBackend);
        hits = glue::call(c, text, {query.ptr()},
                          {{"region", c[REGION].ptr()}, {"safesearch", safesearch.ptr()},
                           {"timelimit", c[TIMELIMIT].ptr()}, {"backend", backend},
                           {"max_results", c[MAX_RESULTS].ptr()}});
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and must pass through
        // unwrapped.
        if (!glue::is_exception(e)) throw;
        // Query and backend are not repeated here because DuckError carries them as separate
        // attributes.
        py::dict params;
        params["region"] = c[REGION];
        params["safesearch"] = safesearch;
        params["timelimit"] = c[TIMELIMIT];
        params["max_results"] = c[MAX_RESULTS];
        py::str backend(kBackend), message("DuckDuckGo 搜索失败");
        py::object err = glue::call(c, c.g("DuckError"), {message.ptr()},
                                    {{"query", query.ptr()}, {"backend", backend.ptr()},
                                     {"params", params.ptr()}, {"cause", e.value().ptr()}});
        glue::raise_instance_from(err, e);
    }

    // None or an empty answer becomes an empty list, so the iteration below works and the caller
    // gets an empty list.
    if (!truth(hits)) hits = py::list();
    py::object records = py::list();
    py::object from_raw_fn = attr(c, c.g("SearchResult"), "from_raw");
    py::object it = own(PyObject_GetIter(hits.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        // PyIter_Next returns a new reference; item takes it over and releases it on each path,
        // including the continue below. raw is valid only while item lives.
        py::object item = py::reinterpret_steal<py::object>(raw);
        // Entries that are not dicts are dropped silently, so there may be fewer records than
        // hits.
        if (!PyDict_Check(raw)) continue;
        py::object rec = own(PyObject_CallOneArg(from_raw_fn.ptr(), raw));
        if (PyList_Append(records.ptr(), rec.ptr()) < 0) throw py::error_already_set();
    }
    // PyIter_Next returns null both at the end and on failure; without this check a failed
    // iteration would pass for a complete, shorter result.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!truth(c[AS_DICT])) return records;
    // Dicts are made from the cleaned records, not the raw hits: {"title": " A ", "href": "u",
    // "body": None, "rank": 1} comes out as {"title": "A", "href": "u", "body": ""}.
    py::object asdict = c.g("asdict");
    py::list out;
    for (py::handle rec : records) out.append(glue::call0(asdict, rec));
    return out;
}

py::object close(glue::Call& c) {
    enum { SELF };
    py::object client = attr(c, c[SELF], "_ddgs");
    // A client without a callable close makes this a no-op.
    py::object closer = glue::attr_or(c, client, "close", py::handle());
    if (!closer || !PyCallable_Check(closer.ptr())) return py::none();
    // Errors from closing are suppressed, so leaving a with block does not replace an exception
    // already in flight. _ddgs stays set, so a second close calls the client again.
    glue::ignoring([&] { glue::call0(closer); });
    return py::none();
}

py::object enter(glue::Call& c) {
    enum { SELF };
    // The argument slot is only borrowed, so a new reference is taken for the return value.
    return py::reinterpret_borrow<py::object>(c[SELF]);
}

py::object exit_(glue::Call& c) {
    enum { SELF, EXC_TYPE, EXC, TB };
    // Looking close up on the instance honours a subclass override. Returning None afterwards lets
    // an exception from the with block propagate.
    glue::method(c, c[SELF], "close");
    return py::none();
}

}  // namespace

HALVORA_MODULE(websearch) {
    glue::future_annotations(m);
    m.attr("dataclass") = glue::import_from("dataclasses", "dataclass");
    m.attr("asdict") = glue::import_from("dataclasses", "asdict");
    for (const char* n : {"Dict", "Any", "List", "Optional", "Union"})
        m.attr(n) = glue::import_from("typing", n);
    m.attr("DDGS") = glue::import_from("ddgs", "DDGS");

    py::object plain = glue::make_class(m, "SearchResult", py::tuple(), [&](py::object ns) {
        // The dataclass decorator derives its fields from these annotations, so they must be in
        // the namespace before it is applied. Their order fixes the constructor's parameters and
        // the key order of asdict.
        py::dict ann;
        ann["title"] = py::str("str");
        ann["href"] = py::str("str");
        ann["body"] = py::str("str");
        ns["__annotations__"] = ann;
        ns["from_raw"] = glue::classmethod(glue::function(
            m, "SearchResult.from_raw", "(cls, d: Dict[str, Any]) -> 'SearchResult'", from_raw));
    });
    // The decorator adds the constructor that from_raw calls with keywords; the undecorated class
    // has none taking these fields.
    m.attr("SearchResult") = m.attr("dataclass")(plain);

    // PyExc_RuntimeError is a borrowed global, so the wrapper must take its own reference. As the
    // base class, it lets handlers for RuntimeError catch DuckError too.
    py::object runtime_error =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyExc_RuntimeError));
    m.attr("DuckError") = glue::make_class(
        m, "DuckError", py::make_tuple(runtime_error),
        [&](py::object ns) {
            ns["__init__"] = glue::function(
                m, "DuckError.__init__",
                "(self, message: str, *, query: str = None, backend: str = None, "
                "params: dict = None, cause: Exception = None)",
                duck_init);
            ns["__str__"] = glue::function(m, "DuckError.__str__", "(self) -> str", duck_str);
            ns["__repr__"] = glue::function(m, "DuckError.__repr__", "(self) -> str", duck_repr);
        },
        "搜索客户端的统一异常。\n\n"
        "Attributes:\n"
        "    message (str): 错误信息。\n"
        "    query (str | None): 失败的查询词。\n"
        "    backend (str | None): 搜索后端；本工具固定为 \"duckduckgo\"。\n"
        "    params (dict): 失败调用的主要参数（未提供时为空字典）。\n"
        "    cause (Exception | None): 引发失败的原始异常。");

    m.attr("Worker") = glue::make_class(
        m, "Worker", py::tuple(),
        [&](py::object ns) {
            // This set is a class attribute shared by all instances, and search reads it through
            // self, so a subclass can supply its own levels.
            py::set levels;
            for (const char* s : {"off", "moderate", "on"}) levels.add(py::str(s));
            ns["_SAFESEARCH"] = levels;
            ns["__init__"] = glue::function(
                m, "Worker.__init__",
                "(self, *, proxy: Optional[str] = None, timeout: int = 10, verify: bool = True) -> None",
                worker_init);
            // The max_results limit is only handed to the client; search itself does not cut the
            // list.
            ns["search"] = glue::function(
                m, "Worker.search",
                "(self, query: str, *, max_results: int = 20, region: str = 'wt-wt', "
                "safesearch: str = 'moderate', timelimit: Optional[str] = None, as_dict: bool = True) "
                "-> Union[List[SearchResult], List[Dict[str, str]]]",
                search,
                "执行 DuckDuckGo 文本搜索。\n\n"
                "Args:\n"
                "    query (str): 查询词，不能为空。\n"
                "    max_results (int): 最多返回的结果数，默认 20。\n"
                "    region (str): 地区代码，默认 \"wt-wt\"。\n"
                "    safesearch (str): 安全搜索级别：\"off\"、\"moderate\" 或 \"on\"，默认 \"moderate\"。\n"
                "    timelimit (Optional[str]): 时间范围（如 \"d\"、\"w\"、\"m\"、\"y\"），默认不限。\n"
                "    as_dict (bool): 为 True 时返回字典列表，否则返回 SearchResult 列表。\n\n"
                "Returns:\n"
                "    Union[List[SearchResult], List[Dict[str, str]]]: 搜索结果。\n\n"
                "Raises:\n"
                "    ValueError: 查询词或安全搜索级别不合法。\n"
                "    DuckError: 搜索客户端调用失败。");
            ns["close"] = glue::function(m, "Worker.close", "(self) -> None", close,
                                         "关闭底层搜索客户端（若其支持关闭）。");
            ns["__enter__"] = glue::function(m, "Worker.__enter__", "(self) -> 'Worker'", enter);
            ns["__exit__"] = glue::function(m, "Worker.__exit__", "(self, exc_type, exc, tb) -> None", exit_);
        },
        "ddgs 的轻量封装：搜索后端固定为 \"duckduckgo\"，不会回退到其他搜索源，"
        "常用参数原样透传。");
}
