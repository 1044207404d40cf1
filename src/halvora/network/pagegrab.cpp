// halvora.network.pagegrab: fetch a web page and extract its text and a
// Markdown rendering on top of newspaper's Article.
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

// The constructor passes this agent string in its explicit headers, so a page loaded by building
// the object carries it. The second string below applies when fetch_html is called with headers
// left as None.
constexpr const char* kUserAgentInit =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/123.0.0.0 Safari/537.36";
constexpr const char* kUserAgentFetch =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/125.0.0.0 Safari/537.36";

using glue::own;

py::dict user_agent(const char* ua) {
    py::dict d;
    d["User-Agent"] = py::str(ua);
    return d;
}

using glue::length;
using glue::truth;
using glue::super_attr;

py::object init(glue::Call& c) {
    enum { SELF, URL, KWARGS };
    py::handle self = c[SELF], url = c[URL], kwargs = c[KWARGS];
    glue::set_attr(c, self, "markdown", py::none());
    py::object base_init = super_attr(c, self, "__init__");
    py::object args = py::make_tuple(url);
    own(PyObject_Call(base_init.ptr(), args.ptr(), kwargs.ptr()));

    py::object ok = glue::call0(c.g("is_url"), url);
    if (!truth(ok)) glue::raise(c.g("ValueError"), glue::cat({py::str("URL is not correct:\n"), glue::text_of(url)}));

    py::object headers = user_agent(kUserAgentInit);
    // A proxy that the caller configured for this article also carries the
    // page request.
    PyObject* proxies_key = c.name("proxies");
    py::object proxies = glue::borrow(PyDict_GetItemWithError(kwargs.ptr(), proxies_key));
    if (!proxies && PyErr_Occurred()) glue::throw_pending();
    py::object fetch = glue::attr(c, self, "fetch_html");
    if (proxies && !proxies.is_none())
        glue::call(c, fetch, {}, {{"url", url.ptr()}, {"headers", headers.ptr()}, {"proxies", proxies.ptr()}});
    else
        glue::call(c, fetch, {}, {{"url", url.ptr()}, {"headers", headers.ptr()}});

    glue::method(c, self, "parse");

    py::object html = glue::attr(c, self, "html");
    py::object text = glue::attr(c, self, "text");
    if (length(html) != 0 && length(text) == 0) {
        try {
            py::object page = glue::attr(c, self, "html");
            py::object r = glue::call0(c.g("fulltext"), page);
            if (truth(r)) glue::set_attr(c, self, "text", glue::method(c, r, "strip"));
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
            glue::print(c, py::str("[WARN] fulltext extraction failed:"), e.value());
        }
    }

    for (const char* attr : {"text", "markdown"}) {
        py::object cur = glue::attr(c, self, attr);
        if (!cur.is_none() && length(cur) != 0) continue;
        py::object page = glue::attr(c, self, "html");
        py::object conv = glue::attr(c, self, "safe_html2md");
        PyObject* pure = attr[0] == 't' ? Py_True : Py_False;
        glue::set_attr(c, self, attr, glue::call(c, conv, {page.ptr()}, {{"pure_text", pure}}));
    }
    return py::none();
}

py::object safe_html2md(glue::Call& c) {
    enum { HTML, PURE_TEXT };
    py::handle html = c[HTML], pure = c[PURE_TEXT];
    py::object module = c.g("html2text");
    py::object conv = glue::method(c, module, "HTML2Text");
    struct Opt {
        const char* name;
        PyObject* value;
    };
    const Opt opts[] = {
        {"body_width", nullptr},       {"ignore_links", pure.ptr()},   {"ignore_images", pure.ptr()},
        {"skip_internal_links", Py_False}, {"unicode_snob", Py_True},  {"ignore_emphasis", pure.ptr()},
        {"ignore_tables", pure.ptr()}, {"protect_links", Py_True},     {"single_line_break", Py_False},
    };
    py::object zero = own(PyLong_FromLong(0));
    for (const Opt& o : opts) glue::set_attr(c, conv, o.name, o.value ? o.value : zero.ptr());
    py::object out;
    try {
        out = glue::method(c, conv, "handle", html);
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        glue::print(c, py::str("[WARN] html2text handle failed:"), e.value());
        out = py::reinterpret_borrow<py::object>(html);
    }
    return glue::method(c, out, "strip");
}

py::object fetch_html(glue::Call& c) {
    enum { SELF, URL, HEADERS, PROXIES };
    py::handle self = c[SELF], url = c[URL], headers = c[HEADERS], proxies = c[PROXIES];
    py::object method = glue::attr(c, c.g("HTTPMethod"), "GET");
    py::object sent = headers.is_none() ? py::object(user_agent(kUserAgentFetch))
                                        : py::reinterpret_borrow<py::object>(headers);
    py::int_ retries(2);
    py::object fetch_url = c.g("fetch_url");
    py::object res;
    // The caller's proxies are honoured: the page request goes through them.
    if (!proxies.is_none())
        res = glue::call(c, fetch_url, {},
                         {{"url", url.ptr()}, {"method", method.ptr()}, {"headers", sent.ptr()},
                          {"max_retries", retries.ptr()}, {"proxies", proxies.ptr()}});
    else
        res = glue::call(c, fetch_url, {},
                         {{"url", url.ptr()}, {"method", method.ptr()}, {"headers", sent.ptr()},
                          {"max_retries", retries.ptr()}});
    py::object success = own(PyObject_GetItem(res.ptr(), py::str("success").ptr()));
    if (!truth(success)) {
        py::object err = own(PyObject_GetItem(res.ptr(), py::str("error").ptr()));
        glue::raise(c.g("ConnectionError"),
                    glue::cat({py::str("[ERROR] Failed to fetch HTML:\n"), glue::text_of(err)}));
    }
    py::object content = own(PyObject_GetItem(res.ptr(), py::str("content").ptr()));
    // newspaper4k stores a page through its `html` property; older releases
    // have set_html().
    if (py::object setter = glue::attr_or(c, self, "set_html", py::handle()))
        glue::call0(setter, content);
    else
        glue::set_attr(c, self, "html", content);
    return py::none();
}

}  // namespace

// The functions above ask for names such as fulltext, html2text and fetch_url through c.g, and the
// attributes stored here carry those same names. Renaming one means changing both places.
HALVORA_MODULE(pagegrab) {
    m.attr("from_bytes") = glue::import_from("charset_normalizer", "from_bytes");
    m.attr("html2text") = glue::import("html2text");
    m.attr("Article") = glue::import_from("newspaper", "Article");
    m.attr("fulltext") = glue::import_from("newspaper", "fulltext");
    for (const char* n : {"HTTPMethod", "fetch_url", "is_url"})
        m.attr(n) = glue::import_from("halvora.network.requests", n);

    m.attr("HTMLContent") = glue::make_class(
        m, "HTMLContent", py::make_tuple(m.attr("Article")), [&](py::object ns) {
            ns["__init__"] = glue::function(m, "HTMLContent.__init__", "(self, url, **kwargs)", init);
            // As a static method it receives no self, which is why safe_html2md reads the HTML
            // from slot 0 and the constructor passes just the page.
            ns["safe_html2md"] = glue::staticmethod(glue::function(
                m, "HTMLContent.safe_html2md", "(html: str, pure_text: bool = False) -> str",
                safe_html2md,
                "将 HTML 转换为 Markdown 或纯文本。\n\n"
                "Args:\n"
                "    html (str): 页面 HTML。\n"
                "    pure_text (bool): 为 True 时输出纯文本（忽略链接、图片、强调与表格），"
                "否则输出 Markdown。默认 False。\n\n"
                "Returns:\n"
                "    str: 去除首尾空白的转换结果；转换失败时为去除首尾空白的原始 HTML。"));
            ns["fetch_html"] = glue::function(
                m, "HTMLContent.fetch_html",
                "(self, url: str, headers: dict = None, proxies: dict = None) -> None", fetch_html,
                "抓取页面 HTML 并交给文章对象保存。\n\n"
                "Args:\n"
                "    url (str): 页面地址。\n"
                "    headers (dict): 请求头；为 None 时使用默认浏览器 User-Agent。\n"
                "    proxies (dict): 协议到代理地址的映射，随请求一并传递。\n\n"
                "Returns:\n"
                "    None\n\n"
                "Raises:\n"
                "    ConnectionError: 抓取失败（非 2xx 状态或多次请求异常）时抛出。");
        });
}
