// halvora.network.requests: HTTP requests with retries and exponential
// back-off, synchronously through the requests library and asynchronously
// through aiohttp.
#include "glue.hpp"
#include "ops.hpp"

#include <initializer_list>
#include <vector>

namespace py = pybind11;

namespace {

using glue::own;

using glue::cat;

// Works like Python's format(v, spec): with ".1f" a pause of 0.5 becomes "0.5" and one of 2
// becomes "2.0".
py::object fmt(py::handle v, const char* format) {
    py::object s = own(PyUnicode_FromString(format));
    return own(PyObject_Format(v.ptr(), s.ptr()));
}

using glue::text_of;

// ---------------------------------------------------------------------------
// Passwords in log lines
// ---------------------------------------------------------------------------

// The "user:password@" part of a URL and its masked form "user:***@".
struct Secret {
    py::object raw, masked;
};

// PyUnicode_FindChar returns -1 for "not found" and -2 for an error. The error is thrown, so
// callers need to test only for a negative index. A dir of 1 searches forwards and -1 backwards.
Py_ssize_t find_char(PyObject* s, Py_UCS4 ch, Py_ssize_t from, Py_ssize_t to, int dir) {
    Py_ssize_t r = PyUnicode_FindChar(s, ch, from, to, dir);
    if (r == -2) throw py::error_already_set();
    return r;
}

// Finds the user information with a password in the authority of `url`
// (after "scheme://", up to the first "/", "?" or "#"); URLs without a
// scheme are read from their start, so that malformed ones are covered too.
void add_secret(std::vector<Secret>& out, PyObject* url) {
    if (!PyUnicode_Check(url)) return;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(url);
    if (find_char(url, '@', 0, n, 1) < 0) return;
    py::object sep = own(PyUnicode_FromString("://"));
    Py_ssize_t start = PyUnicode_Find(url, sep.ptr(), 0, n, 1);
    if (start == -2) throw py::error_already_set();
    if (start >= 0) {
        start += 3;
    } else {
        start = 0;
        while (start < n && PyUnicode_READ_CHAR(url, start) == '/') ++start;
    }
    Py_ssize_t end = n;
    for (Py_UCS4 ch : {Py_UCS4('/'), Py_UCS4('?'), Py_UCS4('#')}) {
        Py_ssize_t i = find_char(url, ch, start, end, 1);
        if (i >= 0) end = i;
    }
    Py_ssize_t at = find_char(url, '@', start, end, -1);
    if (at < 0) return;
    Py_ssize_t colon = find_char(url, ':', start, at, 1);
    if (colon < 0 || colon + 1 == at) return;  // no password
    py::object raw = own(PyUnicode_Substring(url, start, at + 1));
    py::object user = own(PyUnicode_Substring(url, start, colon + 1));
    py::object stars = own(PyUnicode_FromString("***@"));
    out.push_back({raw, cat({user, stars})});
}

// Accepts both proxy forms used here: the single string of async_fetch_url and the
// scheme-to-address dictionary of fetch_url. For a dictionary the values are examined, not the
// keys.
void add_proxy_secrets(std::vector<Secret>& out, py::handle proxies) {
    if (PyUnicode_Check(proxies.ptr())) {
        add_secret(out, proxies.ptr());
    } else if (PyDict_Check(proxies.ptr())) {
        // PyDict_Next hands out borrowed references and needs the dictionary to keep its size
        // during the walk; add_secret only reads the values.
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(proxies.ptr(), &pos, &k, &v)) add_secret(out, v);
    }
}

py::object masked(py::object text, const std::vector<Secret>& secrets) {
    for (const Secret& s : secrets) {
        if (!PyUnicode_Check(text.ptr())) break;
        // The count of -1 replaces every occurrence, as an address can appear more than once in an
        // error message. The replacements run one after another, each on the result of the one
        // before.
        text = own(PyUnicode_Replace(text.ptr(), s.raw.ptr(), s.masked.ptr(), -1));
    }
    return text;
}

// ---------------------------------------------------------------------------
// Shared pieces of both request functions
// ---------------------------------------------------------------------------

template <class C>
void log(const C& c, const char* level, py::handle msg) {
    glue::method(c, c.g("logger"), level, msg);
}

// range(max_retries + 1), as an iterator.
template <class C>
py::object attempts(const C& c, py::handle max_retries) {
    // The extra one is the first try: max_retries 3 yields attempts 0, 1, 2 and 3, and 0 yields a
    // single attempt. With -1 the range is empty, so the request loops don't run and their
    // functions return None.
    py::object one = own(PyLong_FromLong(1));
    py::object n = own(PyNumber_Add(max_retries.ptr(), one.ptr()));
    py::object r = own(PyObject_CallOneArg(c.g("range").ptr(), n.ptr()));
    return own(PyObject_GetIter(r.ptr()));
}

// 200 <= status < 300, as the chained comparison evaluates it.
bool is_success(py::handle status) {
    // The lower bound is included and the upper one isn't: 200 and 299 succeed, 199 and 300 don't.
    // The second comparison is made only if the first holds.
    py::object lo = own(PyLong_FromLong(200)), hi = own(PyLong_FromLong(300));
    int a = PyObject_RichCompareBool(lo.ptr(), status.ptr(), Py_LE);
    if (a < 0) throw py::error_already_set();
    if (!a) return false;
    int b = PyObject_RichCompareBool(status.ptr(), hi.ptr(), Py_LT);
    if (b < 0) throw py::error_already_set();
    return b != 0;
}

bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Both request functions build their results here, so success and failure carry the same five keys
// and callers can read any of them without checking that it exists.
py::dict record(bool success, py::handle status, py::handle content, py::handle headers,
                py::handle error) {
    py::dict d;
    d["success"] = py::bool_(success);
    d["status_code"] = status;
    d["content"] = content;
    d["headers"] = headers;
    d["error"] = error;
    return d;
}

// dict(headers)
py::dict copy_headers(py::handle headers) {
    // Copies the header mapping into a plain dictionary that no longer depends on the response.
    // Name lookups in the copy are case-sensitive, unlike in the libraries' own header types, and
    // a name that occurs twice ends up as one entry.
    py::dict d;
    if (PyDict_Merge(d.ptr(), headers.ptr(), 1) < 0) throw py::error_already_set();
    return d;
}

py::dict response_record(py::handle status, py::handle headers, py::handle text_if_ok,
                         bool ok) {
    // The text is used only on success. A 404 gives content None and the error "HTTP error 404",
    // but keeps its status and headers.
    if (ok) return record(true, status, text_if_ok, copy_headers(headers), py::none());
    py::object err = cat({py::str("HTTP error "), text_of(status)});
    return record(false, status, py::none(), copy_headers(headers), err);
}

// Describes a request that ended in an exception. status_code None distinguishes it from an HTTP
// error, and headers is an empty dictionary instead of None, so it can still be searched.
py::dict failure_record(py::handle error_text) {
    return record(false, py::none(), py::none(), py::dict(), error_text);
}

// backoff_factor * (2 ** attempt)
py::object pause_for(py::handle backoff, py::handle attempt) {
    // Attempts count from 0, so a factor of 0.5 gives pauses of 0.5, 1 and 2 seconds after the
    // first three failures. The arithmetic is done on Python objects, which lets the factor be an
    // int or a float.
    py::object two = own(PyLong_FromLong(2));
    py::object p = own(PyNumber_Power(two.ptr(), attempt.ptr(), Py_None));
    return own(PyNumber_Multiply(backoff.ptr(), p.ptr()));
}

// ---------------------------------------------------------------------------
// is_url
// ---------------------------------------------------------------------------

py::object is_url(glue::Call& c) {
    enum { URL };
    try {
        py::object parsed = glue::call0(c.g("urlparse"), c[URL]);
        py::object scheme = glue::attr(c, parsed, "scheme");
        py::object netloc = glue::attr(c, parsed, "netloc");
        int web = 0;
        for (const char* want : {"http", "https"}) {
            PyObject* w = c.name(want);
            web = PyObject_RichCompareBool(scheme.ptr(), w, Py_EQ);
            if (web < 0) glue::throw_pending();
            if (web) break;
        }
        if (!web) return py::bool_(false);
        return py::bool_(glue::truth(netloc));
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        return py::bool_(false);
    }
}

// ---------------------------------------------------------------------------
// fetch_url
// ---------------------------------------------------------------------------

enum Arg { URL, METHOD, HEADERS, PARAMS, DATA, JSON, TIMEOUT, RETRIES, BACKOFF, VERIFY, PROXY };

py::object fetch_url(glue::Call& c) {
    py::handle url = c[URL], method = c[METHOD], max_retries = c[RETRIES];
    py::object it = attempts(c, max_retries);
    py::object one = own(PyLong_FromLong(1));
    while (PyObject* raw_attempt = PyIter_Next(it.ptr())) {
        py::object attempt = py::reinterpret_steal<py::object>(raw_attempt);
        try {
            std::vector<Secret> secrets;
            add_secret(secrets, url.ptr());
            py::object number = own(PyNumber_Add(attempt.ptr(), one.ptr()));
            log(c, "debug",
                masked(cat({py::str("["), fmt(method, ""), py::str("] Attempt "), text_of(number),
                            py::str(": "), fmt(url, "")}),
                       secrets));
            py::object value = glue::attr(c, method, "value");
            py::object resp = glue::call(c, glue::attr(c, c.g("requests"), "request"), {},
                                         {{"method", value.ptr()},
                                          {"url", url.ptr()},
                                          {"headers", c[HEADERS].ptr()},
                                          {"params", c[PARAMS].ptr()},
                                          {"data", c[DATA].ptr()},
                                          {"json", c[JSON].ptr()},
                                          {"timeout", c[TIMEOUT].ptr()},
                                          {"verify", c[VERIFY].ptr()},
                                          {"proxies", c[PROXY].ptr()}});
            py::object status = glue::attr(c, resp, "status_code");
            if (is_success(status)) {
                py::object text = glue::attr(c, resp, "text");
                py::object headers = glue::attr(c, resp, "headers");
                return response_record(status, headers, text, true);
            }
            log(c, "warning", cat({py::str("Non-success status code: "), text_of(status)}));
            py::object headers = glue::attr(c, resp, "headers");
            return response_record(status, headers, py::none(), false);
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
            py::object exceptions = glue::attr(c, c.g("requests"), "exceptions");
            py::object base = glue::attr(c, exceptions, "RequestException");
            if (!PyErr_GivenExceptionMatches(e.value().ptr(), base.ptr())) throw;
            py::object err_text = glue::exc_str(e);
            std::vector<Secret> secrets;
            add_secret(secrets, url.ptr());
            add_proxy_secrets(secrets, c[PROXY]);
            log(c, "error", masked(cat({py::str("Request exception: "), err_text}), secrets));
            if (!less(attempt, max_retries)) return failure_record(err_text);
            py::object sleep_time = pause_for(c[BACKOFF], attempt);
            log(c, "info", cat({py::str("Retrying after "), fmt(sleep_time, ".1f"),
                                py::str(" seconds...")}));
            py::object time = c.g("time");
            glue::method(c, time, "sleep", sleep_time);
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

// ---------------------------------------------------------------------------
// async_fetch_url
// ---------------------------------------------------------------------------

// aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=timeout))
py::object open_session(const glue::ACall& a) {
    py::object aiohttp = a.g("aiohttp");
    py::object timeout =
        glue::call(a, glue::attr(a, aiohttp, "ClientTimeout"), {}, {{"total", a[TIMEOUT].ptr()}});
    return glue::call(a, glue::attr(a, aiohttp, "ClientSession"), {}, {{"timeout", timeout.ptr()}});
}

// session.request(method=method.value, url=..., ...), the request's context
// manager.
py::object open_request(const glue::ACall& a, py::handle session, py::handle ssl_context) {
    py::object value = glue::attr(a, a[METHOD], "value");
    return glue::call(a, glue::attr(a, session, "request"), {},
                      {{"method", value.ptr()},
                       {"url", a[URL].ptr()},
                       {"headers", a[HEADERS].ptr()},
                       {"params", a[PARAMS].ptr()},
                       {"data", a[DATA].ptr()},
                       {"json", a[JSON].ptr()},
                       {"ssl", ssl_context.ptr()},
                       {"proxy", a[PROXY].ptr()}});
}

// What the frame keeps across an await is in a Root (or is an int or a str,
// which take no part in reference cycles).
glue::Coro async_fetch_url(glue::ACall a) {
    glue::Root ssl_context(a, py::none());
    if (!glue::truth(a[VERIFY])) {
        py::object ssl = a.g("ssl");
        ssl_context = glue::method(a, ssl, "_create_unverified_context");
    }
    py::handle max_retries = a[RETRIES];
    glue::Root it(a, attempts(a, max_retries));
    py::object one = own(PyLong_FromLong(1));
    while (PyObject* raw_attempt = PyIter_Next(it.ptr())) {
        py::object attempt = py::reinterpret_steal<py::object>(raw_attempt);
        glue::Root err_text(a);  // str(exc): may be a str subclass
        glue::Root result(a);
        try {
            // A fresh client session and one request per attempt, both left
            // (and awaited) before the attempt ends.
            glue::Root session(a, open_session(a));
            glue::AsyncWith session_cm(a, session);
            co_await session_cm.enter();
            std::exception_ptr session_err;
            try {
                glue::AsyncWith req_cm(a, open_request(a, session, ssl_context));
                glue::Root resp(a);
                resp = co_await req_cm.enter();
                std::exception_ptr req_err;
                try {
                    py::object body = co_await glue::method(a, resp, "text");
                    py::object status = glue::attr(a, resp, "status");
                    py::object headers = glue::attr(a, resp, "headers");
                    result = response_record(status, headers, body, is_success(status));
                } catch (...) {
                    req_err = std::current_exception();
                }
                co_await req_cm.exit(req_err);
            } catch (...) {
                session_err = std::current_exception();
            }
            co_await session_cm.exit(session_err);
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
            err_text = glue::exc_str(e);
            result = py::object();
        }
        if (result) co_return result.release();
        std::vector<Secret> secrets;
        add_secret(secrets, a[URL].ptr());
        add_proxy_secrets(secrets, a[PROXY]);
        py::object number = own(PyNumber_Add(attempt.ptr(), one.ptr()));
        log(a, "error",
            masked(cat({py::str("Request attempt "), text_of(number), py::str(" failed: "), err_text}),
                   secrets));
        if (!less(attempt, max_retries)) co_return failure_record(err_text);
        py::object sleep_time = pause_for(a[BACKOFF], attempt);
        log(a, "info", cat({py::str("Retrying in "), fmt(sleep_time, ".1f"), py::str("s...")}));
        secrets.clear();
        number = py::object();
        py::object pause = glue::method(a, a.g("asyncio"), "sleep", sleep_time);
        sleep_time = py::object();
        co_await std::move(pause);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    co_return py::none();
}

// ---------------------------------------------------------------------------
// Demonstrations
// ---------------------------------------------------------------------------

constexpr const char* kDemoXml = "https://www.w3schools.com/xml/note.xml";
constexpr const char* kDemoCif = "https://www.crystallography.net/cod/1000000.cif";

glue::Coro demo_main(glue::ACall a) {
    py::object fetch;
    {
        py::str url(kDemoXml);
        py::object get = glue::attr(a, a.g("HTTPMethod"), "GET");
        py::int_ timeout(5), retries(2);
        fetch = glue::call(a, a.g("async_fetch_url"), {},
                           {{"url", url.ptr()}, {"method", get.ptr()}, {"proxy", Py_None},
                            {"timeout", timeout.ptr()}, {"max_retries", retries.ptr()}});
    }
    py::object res = co_await std::move(fetch);
    if (py::bool_(res["success"])) {
        glue::print(a, py::str("请求成功："), res["content"]);
    } else {
        glue::print(a, py::str("请求失败："), res["error"]);
    }
    co_return py::none();
}

py::object demo(glue::Call& c) {
    py::str url(kDemoCif);
    py::object get = glue::attr(c, c.g("HTTPMethod"), "GET");
    py::int_ retries(2);
    py::object res = glue::call(c, c.g("fetch_url"), {},
                                {{"url", url.ptr()}, {"method", get.ptr()}, {"max_retries", retries.ptr()}});
    if (py::bool_(res["success"])) {
        py::object content = res["content"];
        glue::print(c, py::str("请求成功："), content);
        py::str name("tmp.cif"), mode("w"), utf8("utf8");
        py::object f = glue::call(c, c.g("open"), {name.ptr(), mode.ptr()}, {{"encoding", utf8.ptr()}});
        std::exception_ptr err;
        try {
            glue::method(c, f, "write", content);
            glue::method(c, f, "flush");
        } catch (...) {
            err = std::current_exception();
        }
        glue::method(c, f, "close");
        if (err) std::rethrow_exception(err);
        glue::print(c, py::str("写入成功"));
    } else {
        glue::print(c, py::str("请求失败："), res["error"]);
        return py::int_(1);  // the exit status of `python -m halvora requests`
    }
    return py::int_(0);
}

}  // namespace

// The signature and help text fetch_url and async_fetch_url share; they
// differ in the summary, what the time-out covers and how a proxy is given.
#define FETCH_SIG(proxy_param)                                                                 \
    "(url: str, method: HTTPMethod = HTTPMethod.GET, headers: Optional[Dict[str, str]] = None, " \
    "params: Optional[Dict[str, Any]] = None, data: Optional[Union[Dict[str, Any], str]] = None, " \
    "json_data: Optional[Dict[str, Any]] = None, timeout: int = 10, max_retries: int = 3, "       \
    "backoff_factor: float = 0.5, verify_ssl: bool = True, " proxy_param ") -> Dict[str, Any]"
#define FETCH_DOC(summary, timeout_text, proxy_line)                                            \
    summary "\n\n"                                                                               \
    "Args:\n"                                                                                    \
    "    url (str): 请求地址。\n"                                                                 \
    "    method (HTTPMethod): 请求方法，默认 HTTPMethod.GET。\n"                                  \
    "    headers (Optional[Dict[str, str]]): 请求头。\n"                                          \
    "    params (Optional[Dict[str, Any]]): URL 查询参数。\n"                                     \
    "    data (Optional[Union[Dict[str, Any], str]]): 表单字段或原始请求体。\n"                   \
    "    json_data (Optional[Dict[str, Any]]): 以 JSON 发送的请求体。\n"                          \
    "    timeout (int): " timeout_text "，默认 10。\n"                                            \
    "    max_retries (int): 首次之后的最多重试次数，默认 3；为负数时不发请求并返回 None。\n"       \
    "    backoff_factor (float): 退避系数（秒），第 k 次重试前等待 backoff_factor * 2 ** (k - 1) 秒。\n" \
    "    verify_ssl (bool): 是否校验证书，默认 True。\n"                                          \
    "    " proxy_line "\n\n"                                                                     \
    "Returns:\n"                                                                                 \
    "    Dict[str, Any]: 含 success、status_code、content、headers、error 五个键的结果字典；"      \
    "任何响应状态都不重试。"

HALVORA_MODULE(requests) {
    m.attr("Enum") = glue::import_from("enum", "Enum");
    m.attr("aiohttp") = glue::import("aiohttp");
    m.attr("asyncio") = glue::import("asyncio");
    m.attr("ssl") = glue::import("ssl");
    m.attr("requests") = glue::import("requests");
    m.attr("time") = glue::import("time");
    py::object logging = glue::import("logging");
    m.attr("logging") = logging;
    m.attr("urlparse") = glue::import_from("urllib.parse", "urlparse");
    for (const char* n : {"Optional", "Dict", "Any", "Union"}) m.attr(n) = glue::import_from("typing", n);

    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
    logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"));

    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    m.attr("HTTPMethod") = glue::make_class(
        m, "HTTPMethod", py::make_tuple(str_type, m.attr("Enum")), [&](py::object ns) {
            for (const char* n : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})
                ns[py::str(n)] = py::str(n);
        });

    glue::def(m, "is_url", "(s: str) -> bool", is_url,
              "判断文本是否为 http/https 网址。\n\n"
              "Args:\n    s (str): 待检查的文本。\n\n"
              "Returns:\n    bool: 协议为 http 或 https 且网络位置（主机）非空时为 True，否则为 False；"
              "解析出错时也返回 False。");

    glue::def(m, "fetch_url", FETCH_SIG("proxies: Optional[Dict[str, str]] = None"), fetch_url,
              FETCH_DOC("发送同步 HTTP 请求，请求异常时按指数退避重试。",
                        "连接及每次等待数据的超时秒数",
                        "proxies (Optional[Dict[str, str]]): 协议到代理地址的映射。"));
    glue::def_async(m, "async_fetch_url", FETCH_SIG("proxy: Optional[str] = None"), async_fetch_url,
                    FETCH_DOC("发送异步 HTTP 请求（aiohttp），出错时按指数退避重试。",
                              "每次尝试的总超时秒数",
                              "proxy (Optional[str]): 代理地址。"));
    glue::def_async(m, "main", "()", demo_main);
    glue::def(m, "_demo", "()", demo);
}
