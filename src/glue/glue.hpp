// The shared C++ layer of halvora: module init, Python-shaped functions and
// classes, call-time name lookup, error rules and C++20 coroutines that the
// interpreter sees as ordinary coroutine objects.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <initializer_list>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace glue {
namespace py = pybind11;

struct Func;

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

// The arguments of one call, bound to the parameters in declaration order
// (positional, then the *args tuple, then keyword-only, then the **kwargs
// dict).
// The arguments are the caller's (who holds them for the whole call), the
// defaults the call's own: each slot stays valid until the call returns,
// whatever Python code runs meanwhile. Anything else read out of a dict, a
// list or a tuple that Python code can reach must be held (py::object)
// before more Python code runs.
class Call {
public:
    Call(PyObject* const* slots, Py_ssize_t n, Func* fn) : slots_(slots), n_(n), fn_(fn) {}
    py::handle operator[](Py_ssize_t i) const { return slots_[i]; }
    Py_ssize_t size() const { return n_; }
    // The function object being called.
    py::handle function() const;
    // Its module namespace (the function's __globals__).
    py::dict globals() const;
    // Call-time lookup of a module-level name: module namespace, then the
    // builtins. Raises NameError like the interpreter when neither has it.
    // `name` must be a string literal: its interned str is cached by the
    // literal's address. For a name computed at run time use
    // lookup(c.globals(), py::str(...)).
    py::object g(const char* name) const;
    // An interned str for the literal `name`, kept by the function object
    // for its lifetime (borrowed, valid across calls into Python; same rule
    // for `name` as g()).
    PyObject* name(const char* name) const;
    // The keyword-name tuple (name(name),) of a vectorcall that passes that
    // one keyword, kept by the function object like name() (borrowed).
    PyObject* kwnames(const char* name) const;

private:
    PyObject* const* slots_;
    Py_ssize_t n_;
    Func* fn_;
};

class Root;
class Coro;

// What a coroutine frame reports to the garbage collector besides the
// call's arguments: the Root objects alive in it.
struct FrameRoots {
    Root* head = nullptr;
    int traverse(visitproc visit, void* arg) const;
};

// Owned copy of a call's arguments, for coroutines (whose body outlives the
// call that created them). The coroutine's promise reports them to the
// garbage collector for as long as the frame exists.
class ACall {
public:
    explicit ACall(const Call& c);
    ACall(ACall&&) = default;
    ACall& operator=(ACall&&) = default;
    py::handle operator[](size_t i) const { return slots_[i]; }
    size_t size() const { return slots_.size(); }
    py::handle function() const { return fn_; }
    py::object g(const char* name) const;
    PyObject* name(const char* name) const;
    PyObject* kwnames(const char* name) const;
    int traverse(visitproc visit, void* arg) const;

private:
    friend class Root;
    friend class Coro;
    std::vector<py::object> slots_;
    py::object fn_;
    FrameRoots* frame_ = nullptr;  // set by the promise of the frame holding this copy
};

// Lookup in a namespace, then builtins; NameError when absent.
py::object lookup(py::handle globals, py::handle name);

using Impl = py::object (*)(Call&);
using AsyncImpl = Coro (*)(ACall);

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

// Creates a function object. `qualname` may be dotted ("Cls.meth"); its last
// component is the __name__. `sig` is the parameter list and return
// annotation as written in a def statement, e.g.
//   "(value: Any, fmt: str = '%Y-%m-%d') -> tuple[bool, Optional[date]]".
// Defaults and annotations are evaluated in the module namespace at this
// moment, as a def statement would; with `from __future__ import annotations`
// in the namespace (see future_annotations) annotations stay text.
py::object function(py::handle module, const char* qualname, const char* sig, Impl impl,
                    const char* doc = nullptr);
py::object async_function(py::handle module, const char* qualname, const char* sig,
                          AsyncImpl impl, const char* doc = nullptr);

// function() bound into the module namespace under its name.
py::object def(py::handle module, const char* name, const char* sig, Impl impl,
               const char* doc = nullptr);
py::object def_async(py::handle module, const char* name, const char* sig, AsyncImpl impl,
                     const char* doc = nullptr);

py::object staticmethod(py::handle f);
py::object classmethod(py::handle f);

// Binds `annotations` in the module namespace as `from __future__ import
// annotations` would; functions defined afterwards keep text annotations.
void future_annotations(py::handle module);

// Builds a class as a class statement would: the metaclass from `bases` and
// `kwds`, its __prepare__ namespace, `__module__`, `__qualname__` and (when
// given) `__doc__` set first, then `body(ns)` fills the namespace in order.
template <class Body>
py::object make_class(py::handle module, const char* qualname, py::tuple bases, Body&& body,
                      const char* doc = nullptr, py::dict kwds = py::dict());

// Imports a module by its absolute dotted name (the interpreter's __import__
// semantics, returning the leaf module).
py::object import(const char* name);
// `from <module> import <name>`: raises the interpreter's ImportError when
// the name is missing.
py::object import_from(const char* module, const char* name);

// Takes over a new reference from the C API; a NULL result raises the
// pending error.
inline py::object own(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The interpreter's truth test and `a == b` (no identity shortcut).
bool truth(py::handle o);
bool equals(py::handle a, py::handle b);

// fn(*pos, **kw) through vectorcall; keyword names must be string literals
// (they become the call's cached interned strings).
struct KW {
    const char* name;
    PyObject* value;
};
py::object call(const Call& c, py::handle fn, std::initializer_list<PyObject*> pos,
                std::initializer_list<KW> kw = {});
py::object call(const ACall& c, py::handle fn, std::initializer_list<PyObject*> pos,
                std::initializer_list<KW> kw = {});

// fn(*pos, **kw) called from a frame of the calling function's own module
// (its namespace, its __file__), so a warning raised by what fn runs is
// attributed to that module, as it would be for a module written in Python:
// the default filters hide a DeprecationWarning and
// `warnings.filterwarnings(..., module="halvora...")` matches it. Costs one
// interpreted frame: meant for calls that may warn.
py::object call_as_module(const Call& c, py::handle fn, std::initializer_list<PyObject*> pos = {},
                          std::initializer_list<KW> kw = {});
py::object call_as_module(const ACall& c, py::handle fn, std::initializer_list<PyObject*> pos = {},
                          std::initializer_list<KW> kw = {});

// `super().name` inside the method being called (the one whose function
// object is c.function()), found through type(self).__mro__ like the
// zero-argument super() of a Python method.
py::object super_attr(const Call& c, py::handle self, const char* name);

// True when `mod` is the module the interpreter has loaded as `name`
// (sys.modules), not a substitute set on our module, and its attribute `fn`
// is still the library's own, unchanged, together with everything a C++
// fast path standing in for it relies on, by identity (not by names): for
// json.dumps its keyword defaults, the JSONEncoder class (metaclass, bases,
// __new__, __init__, encode, iterencode, default, no shadowing class
// settings) and the C encoder (see glue::json::library_dumps, which adds the
// default encoder); for base64.b64encode and
// b64decode the binascii functions they call; for hashlib.md5 the
// interpreter's own constructor; otherwise a function defined in that
// module's own source. What a check found is kept between calls as
// identities validated by glue::watch stamps. `name` and `fn` literals.
bool is_library_function(const Call& c, py::handle mod, const char* name, const char* fn);

// `a, b, ... = value` (n targets) with the interpreter's rules and messages.
void unpack(py::handle value, py::object* slots, int n);

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// True when the pending error derives from Exception (what `except
// Exception` would catch). KeyboardInterrupt, SystemExit, CancelledError and
// GeneratorExit do not.
bool is_exception(const py::error_already_set& e);
// str(exc) of the caught error.
py::str exc_str(const py::error_already_set& e);
// Raises `type(msg)`.
[[noreturn]] void raise(py::handle type, py::handle msg);
[[noreturn]] void raise(py::handle type, const char* msg);
// `raise type(msg) from cause` (cause kept as __cause__ and __context__).
[[noreturn]] void raise_from(py::handle type, py::handle msg, const py::error_already_set& cause);
// Raises an already-built exception instance (optionally from a cause).
[[noreturn]] void raise_instance(py::handle exc);
[[noreturn]] void raise_instance_from(py::handle exc, const py::error_already_set& cause);
// Throws the pending Python error as a C++ exception.
[[noreturn]] inline void throw_pending() { throw py::error_already_set(); }
// Converts the in-flight C++ exception into a pending Python error.
void set_error_from_current_exception() noexcept;

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

// print(*args) through the `print` that the call's module namespace sees.
template <class C, class... A>
void print(const C& call, A&&... args) {
    call.g("print")(std::forward<A>(args)...);
}

// ---------------------------------------------------------------------------
// Coroutines
// ---------------------------------------------------------------------------

// A Python object that a coroutine frame keeps across `co_await`s. Any
// object a frame holds while suspended (other than the call's arguments and
// what it is awaiting) must live in a Root, so that the garbage collector
// sees it as a Python coroutine's local would be seen and a cycle through
// the coroutine is collected:
//   glue::Root session(a, make_session(a));
//   co_await ...;
//   use(session.ptr());
// A Root is a frame local (neither copied nor moved); assigning replaces the
// object held.
class Root {
public:
    explicit Root(const ACall& a, py::object o = py::object()) noexcept
        : obj_(std::move(o)), list_(a.frame_) {
        if (list_) {
            next_ = list_->head;
            if (next_) next_->prev_ = this;
            list_->head = this;
        }
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    ~Root() {
        if (list_) {
            if (prev_) {
                prev_->next_ = next_;
            } else {
                list_->head = next_;
            }
            if (next_) next_->prev_ = prev_;
        }
    }
    Root& operator=(py::object o) noexcept {
        obj_ = std::move(o);
        return *this;
    }
    const py::object& get() const noexcept { return obj_; }
    PyObject* ptr() const noexcept { return obj_.ptr(); }
    operator py::handle() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return bool(obj_); }
    // Hands the object back, leaving the Root empty.
    py::object release() noexcept { return std::move(obj_); }

private:
    friend struct FrameRoots;
    py::object obj_;
    FrameRoots* list_;
    Root* prev_ = nullptr;
    Root* next_ = nullptr;
};

struct AsyncWithExit;

class Coro {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    // What the await of a Python awaitable leaves in the promise.
    struct Pending {
        PyObject* iter = nullptr;    // the awaitable's iterator being driven (owned)
        PyObject* result = nullptr;  // value the iterator returned (owned)
        PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;  // error it raised (owned)
        // The exception being handled while `iter` runs (an `__aexit__`
        // awaited with an error): the interpreter's handled exception for
        // the code it runs (owned).
        PyObject* handling = nullptr;
        void clear() noexcept;
    };

    // co_await on a Python awaitable: the driver forwards send/throw to the
    // awaitable's iterator (like `yield from`) and resumes the frame with its
    // result, or with its error as a thrown py::error_already_set.
    struct Awaiter {
        PyObject* iter = nullptr;  // owned until await_suspend hands it to the driver
        promise_type* p = nullptr;
        explicit Awaiter(PyObject* it) noexcept : iter(it) {}
        Awaiter(Awaiter&& o) noexcept : iter(std::exchange(o.iter, nullptr)), p(o.p) {}
        Awaiter(const Awaiter&) = delete;
        bool await_ready() const noexcept { return false; }
        void await_suspend(handle_type h) noexcept;
        py::object await_resume();
        ~Awaiter() { Py_XDECREF(iter); }
    };

    struct promise_type {
        // A user-declared constructor keeps g++ from aggregate-initialising
        // the promise from the coroutine's arguments. With an ACall first
        // parameter the promise gets the frame's own copy of it.
        promise_type() noexcept {}
        template <class... Rest>
        explicit promise_type(ACall& a, Rest&...) noexcept : args(&a) {
            a.frame_ = &roots;
        }
        promise_type(const promise_type&) = delete;
        const ACall* args = nullptr;  // the frame's copy of the call's arguments
        FrameRoots roots;
        Pending pending;
        PyObject* retval = nullptr;  // owned
        std::exception_ptr error;
        Coro get_return_object() { return Coro(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void unhandled_exception() noexcept { error = std::current_exception(); }
        void return_value(py::object v) noexcept { retval = v.release().ptr(); }
        // What a co_await takes, and nothing else: each of these suspends
        // the frame with one iterator pending for the driver (coro.cpp) to
        // move on, so awaiting anything other (std::suspend_always, another
        // library's awaiter) does not compile. A Python awaitable, awaited
        // as `await` does:
        Awaiter await_transform(py::handle aw);
        // ...taken over: it is released as soon as it is done;
        Awaiter await_transform(py::object&& aw) {
            py::object o = std::move(aw);
            return await_transform(py::handle(o));
        }
        // ...and the exit step of an AsyncWith.
        AsyncWithExit&& await_transform(AsyncWithExit&& step) noexcept;
        int traverse(visitproc visit, void* arg) const;
        ~promise_type();
    };

    explicit Coro(handle_type h) : h_(h) {}
    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro(const Coro&) = delete;
    ~Coro() {
        if (h_) h_.destroy();
    }
    handle_type release() { return std::exchange(h_, {}); }

private:
    handle_type h_;
};

// Wraps a coroutine frame in a Python coroutine object.
py::object make_coroutine(Coro&& c, py::handle name, py::handle qualname);

// What `co_await with.exit(err)` awaits: the awaitable `__aexit__` returned,
// with the error handed to it.
struct AsyncWithExit {
    Coro::Awaiter inner;
    PyObject* exc = nullptr;   // the error handed to __aexit__ (owned)
    std::exception_ptr cpp;    // ...when it began as a C++ exception
    AsyncWithExit(PyObject* it, PyObject* e, std::exception_ptr c) noexcept
        : inner(it), exc(e), cpp(std::move(c)) {}
    AsyncWithExit(AsyncWithExit&& o) noexcept
        : inner(std::move(o.inner)), exc(std::exchange(o.exc, nullptr)), cpp(std::move(o.cpp)) {}
    ~AsyncWithExit() { Py_XDECREF(exc); }
    bool await_ready() const noexcept { return false; }
    void await_suspend(Coro::handle_type h) noexcept;
    void await_resume();  // rethrows the error unless __aexit__ returned a true value
};

inline AsyncWithExit&& Coro::promise_type::await_transform(AsyncWithExit&& step) noexcept {
    return std::move(step);
}

// `async with cm as v:` for coroutines:
//   AsyncWith with(a, cm);
//   py::object v = co_await with.enter();
//   std::exception_ptr err;
//   try { ... } catch (...) { err = std::current_exception(); }
//   co_await with.exit(err);   // rethrows err unless __aexit__ suppressed it
// exit() takes the error over (err is left empty); while `__aexit__` runs,
// err is the exception being handled, so an error it raises has err as its
// __context__. The context manager and its `__aexit__` are frame roots.
class AsyncWith {
public:
    AsyncWith(const ACall& a, py::handle cm);
    py::object enter();  // the awaitable of __aenter__
    AsyncWithExit exit(std::exception_ptr& err);

private:
    Root cm_, exit_;
};

// ---------------------------------------------------------------------------
// Module init
// ---------------------------------------------------------------------------

using Body = void (*)(py::module_);
int run_body(PyObject* m, Body body) noexcept;

}  // namespace glue

// Defines PyInit_<name> with multi-phase initialisation; the braces that
// follow are the module body, run afresh on every import with `m` the new
// module (already in sys.modules).
#define HALVORA_MODULE(name)                                                              \
    static void halvora_body_(::pybind11::module_ m);                                   \
    static int halvora_exec_(PyObject* m) { return ::glue::run_body(m, &halvora_body_); } \
    static PyModuleDef_Slot halvora_slots_[] = {{Py_mod_exec, (void*)&halvora_exec_},    \
                                                {0, nullptr}};                            \
    static PyModuleDef halvora_def_ = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, \
                                       halvora_slots_, nullptr, nullptr, nullptr};       \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                              \
        return PyModuleDef_Init(&halvora_def_);                                           \
    }                                                                                     \
    static void halvora_body_([[maybe_unused]] ::pybind11::module_ m)

// ---------------------------------------------------------------------------
// Templates
// ---------------------------------------------------------------------------
namespace glue {

py::object class_prepare(py::handle module, const char* qualname, py::tuple bases,
                         py::dict kwds, const char* doc, py::object& meta);
py::object class_finish(py::handle meta, const char* qualname, py::tuple bases, py::handle ns,
                        py::dict kwds);

template <class Body>
py::object make_class(py::handle module, const char* qualname, py::tuple bases, Body&& body,
                      const char* doc, py::dict kwds) {
    py::object meta;
    py::object ns = class_prepare(module, qualname, bases, kwds, doc, meta);
    body(ns);
    return class_finish(meta, qualname, bases, ns, kwds);
}

}  // namespace glue
