// Test-only extension exercising the shared C++ layer (not shipped).
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

// Returns the bound arguments as a tuple, in parameter order.
py::object echo(glue::Call& c) {
    py::tuple t(c.size());
    for (Py_ssize_t i = 0; i < c.size(); ++i) t[i] = c[i];
    return t;
}

// The borrow takes a new reference, so the result stays valid independently of the argument slot
// it came from.
py::object ident(glue::Call& c) { return py::reinterpret_borrow<py::object>(c[0]); }

py::object call_print(glue::Call& c) {
    glue::print(c, c[0], py::arg("end") = "!\n");
    return py::none();
}

py::object lookup_name(glue::Call& c) { return glue::lookup(c.globals(), c[0]); }

// fn(x, y=x) and fn(x, y=x, z=x) through glue::call.
py::object call_keywords(glue::Call& c) {
    enum { FN, X, TWO };
    py::handle fn = c[FN], x = c[X];
    if (glue::truth(c[TWO])) return glue::call(c, fn, {x.ptr()}, {{"y", x.ptr()}, {"z", x.ptr()}});
    return glue::call(c, fn, {x.ptr()}, {{"y", x.ptr()}});
}

// Four names of the module's namespace and the builtins through the
// function's name cache (what a module body does for every global).
py::object names(glue::Call& c) {
    py::object a = c.g("len"), b = c.g("str"), d = c.g("int"), e = c.g("echo");
    return py::reinterpret_borrow<py::object>(Py_None);
}

// raise RuntimeError("wrapped: " + str(e)) from e, for Exception only.
py::object wrap_errors(glue::Call& c) {
    try {
        return c[0]();
    } catch (py::error_already_set& e) {
        // The bare throw passes on the original error unchanged, so a KeyboardInterrupt, which is
        // not an Exception, reaches the caller unwrapped.
        if (!glue::is_exception(e)) throw;
        // There is no return after this call, so the function relies on it throwing. A
        // ValueError("x") becomes RuntimeError("wrapped: x") with the first error as its cause.
        glue::raise_from(PyExc_RuntimeError, py::str("wrapped: ") + glue::exc_str(e), e);
    }
}

// Appends `tag` to `log` when destroyed: shows C++ cleanup in coroutines.
struct Sentinel {
    py::object log;
    // Not owned: the text must outlive the Sentinel, which a string literal does.
    const char* tag;
    ~Sentinel() {
        if (log) log.attr("append")(tag);
    }
};

glue::Coro sleeper(glue::ACall a) {
    // Lives in the coroutine frame, so it is destroyed on normal return, on an error, and when a
    // suspended frame is torn down. A full run logs "slept" then "cleanup"; one stopped during the
    // sleep logs only "cleanup".
    Sentinel s{py::reinterpret_borrow<py::object>(a[1]), "cleanup"};
    py::object asyncio = a.g("asyncio");
    // The second argument of asyncio.sleep is the value it returns, so r is the delay itself: 0.01
    // in, 0.01 out.
    py::object r = co_await asyncio.attr("sleep")(a[0], a[0]);
    s.log.attr("append")("slept");
    co_return r;
}

glue::Coro gather_sum(glue::ACall a) {
    py::object asyncio = a.g("asyncio");
    py::list out;
    for (auto item : a[0]) {
        // A zero sleep gives the event loop one turn and hands the item back. Items are awaited
        // one after another, so [1, 2] yields the list [1, 2] in input order, with no addition.
        py::object v = co_await asyncio.attr("sleep")(0, item);
        out.append(v);
    }
    co_return out;
}

glue::Coro failing(glue::ACall a) {
    py::object asyncio = a.g("asyncio");
    // Suspends once first, so the error is raised on resumption and not in the coroutine's first
    // step.
    co_await asyncio.attr("sleep")(0);
    glue::raise(PyExc_ValueError, a[0]);
}

// async with cm as v: return await body(v)
glue::Coro with_body(glue::ACall a) {
    glue::AsyncWith with(a, a[0]);
    glue::Root v(a);
    v = co_await with.enter();
    std::exception_ptr err;
    py::object r = py::none();
    try {
        r = co_await a[1](v.get());
    } catch (...) {
        err = std::current_exception();
    }
    co_await with.exit(err);
    co_return r;
}

// Catches Exception from an awaited call, as `except Exception` would.
glue::Coro absorbing(glue::ACall a) {
    std::string what;
    try {
        co_await a[0]();
        co_return py::str("no error");
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        what = glue::exc_str(e).cast<std::string>();
    }
    co_return py::str("caught: " + what);
}

// --- small operations (ops.hpp) ---------------------------------------------

// with cm as v: return body(v); "suppressed" when __exit__ swallowed the error.
py::object sync_with(glue::Call& c) {
    py::handle cm = c[0], body = c[1];
    py::object r = glue::with(c, cm, [&](py::handle v) { return glue::call0(body, v); });
    return r ? r : py::str("suppressed");
}

// raise ValueError("kept"), with cleanup() run under KeepError meanwhile.
py::object keep_error(glue::Call& c) {
    py::handle cleanup = c[0];
    PyErr_SetString(PyExc_ValueError, "kept");
    {
        glue::KeepError keep;
        PyObject* r = PyObject_CallNoArgs(cleanup.ptr());
        Py_XDECREF(r);
    }
    glue::throw_pending();
}

// s.strip() and d.get("key") through the glue's operations.
py::object strip_text(glue::Call& c) {
    enum { S };
    return glue::strip(c, c[S]);
}
py::object get_key(glue::Call& c) {
    enum { D };
    return glue::get(c, c[D], "key");
}

}  // namespace

static void add_coroutine_soundness_probes(py::module_ m);

HALVORA_MODULE(_glue_probe) {
    m.attr("asyncio") = glue::import("asyncio");
    glue::def(m, "echo", "(a, b=1, /, c=2, *args, d, e=5, **kw) -> tuple", echo, "Echo the binding.");
    glue::def(m, "plain", "(x)", echo);
    glue::def(m, "ident", "(x, y=None)", ident);
    // The same function through pybind11's own def, for the call benchmark.
    m.attr("pyb_ident") = py::cpp_function([](py::object x, py::object) { return x; }, py::arg("x"),
                                           py::arg("y") = py::none());
    glue::def(m, "kwself", "(self, /, **kwargs)", echo);
    {
        // More slots than a call keeps on the stack, and more keyword-only
        // defaults than the call's bit set marks (the rest held in a list):
        // (a, *args, k0=0, ..., k68=68, k69=object(), k70, **kw)
        std::string sig = "(a, *args";
        for (int i = 0; i < 69; ++i) sig += ", k" + std::to_string(i) + "=" + std::to_string(i);
        sig += ", k69=object(), k70, **kw)";
        glue::def(m, "many", sig.c_str(), echo);
    }
    glue::def(m, "call_print", "(x)", call_print);
    glue::def(m, "lookup_name", "(name)", lookup_name);
    glue::def(m, "call_keywords", "(fn, x, two=False)", call_keywords);
    glue::def(m, "names", "()", names);
    glue::def(m, "wrap_errors", "(fn)", wrap_errors);
    glue::def_async(m, "sleeper", "(t, log)", sleeper);
    glue::def_async(m, "gather_sum", "(items)", gather_sum);
    glue::def_async(m, "failing", "(msg)", failing);
    glue::def_async(m, "with_body", "(cm, body)", with_body);
    glue::def_async(m, "absorbing", "(fn)", absorbing);
    py::object base = glue::import_from("collections", "OrderedDict");
    m.attr("Thing") = glue::make_class(m, "Thing", py::make_tuple(base), [&](py::object ns) {
        ns["LIMIT"] = 3;
        ns["method"] = glue::function(m, "Thing.method", "(self, x=0)", echo, "A method.");
        ns["stat"] = glue::staticmethod(glue::function(m, "Thing.stat", "(x)", echo));
        ns["cls"] = glue::classmethod(glue::function(m, "Thing.cls", "(cls, x)", echo));
    }, "A probe class.");
    glue::future_annotations(m);
    glue::def(m, "postponed", "(x: Undefined) -> AlsoUndefined", echo);
    glue::def(m, "sync_with", "(cm, body)", sync_with);
    glue::def(m, "keep_error", "(cleanup)", keep_error);
    glue::def(m, "strip_text", "(s)", strip_text);
    glue::def(m, "get_key", "(d)", get_key);
    add_coroutine_soundness_probes(m);

    // --- References held across Python code, warnings charged to the module.
    // reentrant_lookup(grow): reads `reentry_value`; with `grow` true a dozen
    // more names too, which grows the function's name cache (the test's
    // __del__ of the old value calls it so, in the middle of a lookup).
    glue::def(m, "reentrant_lookup", "(grow)", [](glue::Call& c) -> py::object {
        py::object v = c.g("reentry_value");
        if (glue::truth(c[0])) {
            c.g("abs"), c.g("all"), c.g("any"), c.g("ascii"), c.g("bin"), c.g("bool");
            c.g("chr"), c.g("dict"), c.g("dir"), c.g("divmod"), c.g("enumerate"), c.g("filter");
        }
        return v;
    });
    // hook(), then the keyword-only default n, which hook may replace.
    glue::def(m, "default_after_hook", "(hook, *, n=int('123456789012345678901234567890'))",
              [](glue::Call& c) -> py::object {
                  c[0]();
                  return py::reinterpret_borrow<py::object>(c[1]);
              });
    // fn(*args) through call_as_module: its warnings are this module's.
    glue::def(m, "warn_through", "(fn, /, *args)", [](glue::Call& c) -> py::object {
        py::tuple args = py::reinterpret_borrow<py::tuple>(c[1]);
        if (args.size() == 0) return glue::call_as_module(c, c[0]);
        return glue::call_as_module(c, c[0], {args[0].ptr()});
    });
}

// ---------------------------------------------------------------------------
// Coroutine soundness: what the collector sees, close(), exception context
// ---------------------------------------------------------------------------
namespace {

// held = make(); await aw; return held   (held kept in a frame Root)
glue::Coro keeper(glue::ACall a) {
    glue::Root held(a, py::reinterpret_borrow<py::object>(a[0])());
    co_await a[1];
    co_return held.release();
}

// return await aw
glue::Coro await_it(glue::ACall a) {
    py::object r = co_await a[0];
    co_return r;
}

// try: fn()  except BaseException: raise RuntimeError("handled")
py::object raise_in_catch(glue::Call& c) {
    try {
        c[0]();
    } catch (py::error_already_set&) {
        glue::raise(PyExc_RuntimeError, "handled");
    }
    return py::none();
}

}  // namespace

static void add_coroutine_soundness_probes(py::module_ m) {
    glue::def_async(m, "keeper", "(make, aw)", keeper);
    glue::def_async(m, "await_it", "(aw)", await_it);
    glue::def(m, "raise_in_catch", "(fn)", raise_in_catch);
}
