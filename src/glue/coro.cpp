// C++20 coroutines as Python coroutine objects.
#include "glue.hpp"
#include "ops.hpp"
#include "internal.hpp"

namespace glue {

void Coro::Pending::clear() noexcept {
    Py_CLEAR(iter);
    Py_CLEAR(result);
    Py_CLEAR(et);
    Py_CLEAR(ev);
    Py_CLEAR(etb);
    Py_CLEAR(handling);
}

// Destroying a frame releases what an unfinished await and an uncollected return value still hold.
// These are Python references, so the GIL has to be held whenever a frame is destroyed.
Coro::promise_type::~promise_type() {
    pending.clear();
    Py_CLEAR(retval);
}

int FrameRoots::traverse(visitproc visit, void* arg) const {
    for (const Root* r = head; r; r = r->next_) Py_VISIT(r->obj_.ptr());
    return 0;
}

int ACall::traverse(visitproc visit, void* arg) const {
    Py_VISIT(fn_.ptr());
    for (const py::object& o : slots_) Py_VISIT(o.ptr());
    return 0;
}

// Everything the frame owns, as a Python frame's locals are visited.
int Coro::promise_type::traverse(visitproc visit, void* arg) const {
    if (args) {
        if (int r = args->traverse(visit, arg)) return r;
    }
    if (int r = roots.traverse(visit, arg)) return r;
    Py_VISIT(pending.iter);
    Py_VISIT(pending.result);
    Py_VISIT(pending.et);
    Py_VISIT(pending.ev);
    Py_VISIT(pending.etb);
    Py_VISIT(pending.handling);
    Py_VISIT(retval);
    return 0;
}

// The iterator that `await o` drives, by the interpreter's rules.
static PyObject* awaitable_iter(PyObject* o) {
    // An exact interpreter coroutine is its own iterator. Other types need the am_await slot,
    // including the coroutine type defined below, whose slot returns the object itself.
    if (PyCoro_CheckExact(o)) return Py_NewRef(o);
    PyTypeObject* t = Py_TYPE(o);
    unaryfunc am_await = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     t->tp_name);
        return nullptr;
    }
    PyObject* res = am_await(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res)) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        // The message is formatted before res is released, because the type name is read through
        // res.
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

// Receives the operand of a co_await in the body. An unusable operand throws inside the body at
// that await, so the body can catch it like another error.
Coro::Awaiter Coro::promise_type::await_transform(py::handle aw) {
    PyObject* it = awaitable_iter(aw.ptr());
    if (!it) throw py::error_already_set();
    return Awaiter(it);
}

// Moves the iterator into the promise, where step finds it while the frame is suspended. Setting
// iter to null leaves the reference with a single owner, and p is remembered for await_resume.
void Coro::Awaiter::await_suspend(handle_type h) noexcept {
    p = &h.promise();
    p->pending.clear();
    p->pending.iter = iter;
    iter = nullptr;
}

// Runs when step or coro_close resumes the frame, and turns what they left in pending into a
// thrown error or the value of the await expression.
py::object Coro::Awaiter::await_resume() {
    Pending& pd = p->pending;
    if (pd.et) {
        // PyErr_Restore steals all three references, so the fields are nulled before the throw;
        // otherwise a later clear would release them again.
        PyErr_Restore(pd.et, pd.ev, pd.etb);
        pd.et = pd.ev = pd.etb = nullptr;
        throw py::error_already_set();
    }
    // The reference moves to the caller, and a missing result becomes None.
    PyObject* r = pd.result ? pd.result : Py_NewRef(Py_None);
    pd.result = nullptr;
    return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------------------
// The Python object
// ---------------------------------------------------------------------------

struct PyCoro {
    PyObject_HEAD
    Coro::handle_type h;
    PyObject* name;
    PyObject* qualname;
    // Head of the weak reference list, which the interpreter finds through tp_weaklistoffset.
    PyObject* weakreflist;
    // started stays false until the first resume, or until an unstarted coroutine is closed or
    // thrown into. running is true while the frame or the iterator it awaits executes under step,
    // and blocks re-entry.
    bool started, running;
};

// Only the header is set here; coro_type fills in the slots on first use.
static PyTypeObject CoroType = {PyVarObject_HEAD_INIT(nullptr, 0)};

static void destroy_frame(PyCoro* c) {
    if (c->h) {
        // The handle is emptied before the frame is destroyed. Releasing the frame's locals can
        // run Python code that reaches this object again, and that code must find a finished
        // coroutine rather than a half-destroyed one.
        Coro::handle_type h = std::exchange(c->h, {});
        h.destroy();
    }
}

static void set_stop_iteration(PyObject* value) {
    // The instance is built explicitly because PyErr_SetObject would spread a tuple over the
    // constructor's arguments. A return value of (1, 2) thus arrives as StopIteration((1, 2)),
    // whose value is the whole tuple.
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!e) return;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
}

// Finishes the frame once it is done: its return value or its error.
static PySendResult finish(PyCoro* c, PyObject** presult) {
    Coro::promise_type& p = c->h.promise();
    PySendResult r;
    if (p.error) {
        // The stored exception is rethrown because the converter works on the exception currently
        // being handled.
        try {
            std::rethrow_exception(p.error);
        } catch (...) {
            set_error_from_current_exception();
        }
        *presult = nullptr;
        r = PYGEN_ERROR;
    } else {
        *presult = p.retval ? p.retval : Py_NewRef(Py_None);
        // The caller now owns the value; without this the promise's destructor would release it a
        // second time.
        p.retval = nullptr;
        r = PYGEN_RETURN;
    }
    // This comes last because p lives inside the frame, so the result or error has to be taken out
    // first.
    destroy_frame(c);
    return r;
}

// The pending error as one exception instance (its traceback attached).
static PyObject* fetch_error() noexcept { return take_error().release().ptr(); }

// Closes the iterator the frame awaits before a GeneratorExit reaches the
// frame, as `yield from` does: 0 done, -1 with an error pending.
static int close_iter(PyObject* it) {
    PyObject* cl = nullptr;
    if (PyObject_GetOptionalAttrString_compat(it, "close", &cl) < 0) PyErr_WriteUnraisable(it);
    if (!cl) return 0;
    PyObject* r = PyObject_CallNoArgs(cl);
    Py_DECREF(cl);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// ---------------------------------------------------------------------------
// Driving the frame
// ---------------------------------------------------------------------------
//
// A suspended frame always awaits one iterator, p.pending.iter (every
// awaiter the promise accepts leaves one there). A step moves that iterator
// on, as `yield from` would: while it yields, its values go out to whoever
// drives the coroutine; once it is done, its result or error is put in
// p.pending for the co_await to resume with, and the frame runs on to its
// next co_await or its end.

namespace {

// What a step does first to the awaited iterator.
enum class Move {
    Send,   // send a value in
    Throw,  // throw an error in through its throw()
    Raise,  // close it and raise the error at the frame's co_await itself
};

// Sets the error a step refuses with (running already, or the frame gone);
// false when the step may go on.
bool refused(PyCoro* c, PyObject* exc) {
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    if (!c->h) {
        if (exc) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return true;
    }
    return false;
}

// Marks the coroutine running for as long as it lives.
struct Running {
    PyCoro* c;
    explicit Running(PyCoro* co) noexcept : c(co) { c->running = true; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { c->running = false; }
};

// The frame suspended again where it should not be: at an await with
// nothing pending. Unreachable through the promise's await_transform; the
// frame goes rather than be resumed blind.
GLUE_COLD PySendResult lost(PyCoro* c) {
    destroy_frame(c);
    PyErr_SetString(PyExc_SystemError, "coroutine suspended with nothing awaited");
    return PYGEN_ERROR;
}

// Runs the frame on. PYGEN_NEXT: it is suspended at its next co_await,
// an iterator pending; otherwise it has finished, and *presult is its end.
inline PySendResult run_frame(PyCoro* c, PyObject** presult) {
    c->h.resume();
    if (c->h.done()) return finish(c, presult);
    if (!c->h.promise().pending.iter) return lost(c);
    return PYGEN_NEXT;
}

// The first step of a frame: it runs to its first co_await (PYGEN_NEXT),
// unless its first step is a throw (it then never runs and the error is
// raised) or the send of a value that is not None.
PySendResult start(PyCoro* c, PyObject* arg, PyObject* exc, PyObject** presult) {
    if (exc) {
        c->started = true;
        destroy_frame(c);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return PYGEN_ERROR;
    }
    if (arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    c->started = true;
    return run_frame(c, presult);
}

// How a step begins when `exc` is thrown in (*err then owns it), or a value
// sent (no error). GeneratorExit closes the awaited iterator first, and is
// raised at the await; an error from that close is what reaches the frame.
Move first_move(Coro::Pending& pd, PyObject* exc, PyObject** err) {
    if (!exc) return Move::Send;
    *err = Py_NewRef(exc);
    if (!PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) return Move::Throw;
    if (pd.iter && close_iter(pd.iter) < 0) Py_SETREF(*err, fetch_error());
    return Move::Raise;
}

// Sends `arg` into the awaited iterator. An __aexit__ being driven sees the
// error it was given as the one being handled (throw() and close() reach it
// without, as the interpreter's own coroutines do).
inline PySendResult send_in(Coro::Pending& pd, PyObject* arg, PyObject** res) {
    HandledScope hs(pd.handling);
    return PyIter_Send(pd.iter, arg, res);
}

// Throws `err` into the awaited iterator through its throw(), as
// `yield from` does: 1 with *r and *res its answer (a StopIteration is its
// return value), 0 when it has no throw() (the error then lands at the
// await), -1 when asking for throw() failed (error set).
int throw_in(Coro::Pending& pd, PyObject* err, PySendResult* r, PyObject** res) {
    PyObject* thr = nullptr;
    if (pd.iter && PyObject_GetOptionalAttrString_compat(pd.iter, "throw", &thr) < 0) return -1;
    if (!thr) return 0;
    *res = PyObject_CallOneArg(thr, err);
    Py_DECREF(thr);
    if (*res) {
        *r = PYGEN_NEXT;
    } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* v = fetch_error();
        *res = v ? PyObject_GetAttrString(v, "value") : Py_NewRef(Py_None);
        Py_XDECREF(v);
        *r = *res ? PYGEN_RETURN : PYGEN_ERROR;
    } else {
        *r = PYGEN_ERROR;
    }
    return 1;
}

// The awaited iterator is done: what it returned (r PYGEN_RETURN, res) or
// the error it raised (pending) is left for the co_await to resume with.
void settle(Coro::Pending& pd, PySendResult r, PyObject* res) {
    Py_CLEAR(pd.iter);
    if (r == PYGEN_RETURN) {
        pd.result = res;
    } else {
        PyErr_Fetch(&pd.et, &pd.ev, &pd.etb);
        PyErr_NormalizeException(&pd.et, &pd.ev, &pd.etb);
        if (pd.etb) PyException_SetTraceback(pd.ev, pd.etb);
    }
}

// The awaited iterator let go, and `err` (taken over) left for the
// co_await to raise. The error being handled stays: an AsyncWith exit step
// still needs it.
void settle_raise(Coro::Pending& pd, PyObject* err) {
    Py_CLEAR(pd.iter);
    Py_CLEAR(pd.result);
    Py_CLEAR(pd.et);
    Py_CLEAR(pd.ev);
    Py_CLEAR(pd.etb);
    pd.et = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(err)));
    pd.ev = err;
    pd.etb = PyException_GetTraceback(err);
}

// Moves the awaited iterator on (`how`, with `arg` or `err`, which it takes
// over) and the frame after it, for as long as what the frame awaits
// finishes without yielding.
PySendResult drive(PyCoro* c, Move how, PyObject* arg, PyObject* err, PyObject** presult) {
    Coro::Pending& pd = c->h.promise().pending;
    for (;;) {
        PyObject* res = nullptr;
        PySendResult r = PYGEN_ERROR;
        if (how == Move::Throw) {
            const int thrown = throw_in(pd, err, &r, &res);
            if (thrown < 0) {
                Py_DECREF(err);
                return PYGEN_ERROR;
            }
            if (thrown) {
                Py_CLEAR(err);
            } else {
                how = Move::Raise;
            }
        } else if (how == Move::Send) {
            r = send_in(pd, arg, &res);
        }
        if (how == Move::Raise) {
            settle_raise(pd, std::exchange(err, nullptr));
        } else if (r == PYGEN_NEXT) {
            *presult = res;
            return PYGEN_NEXT;
        } else {
            settle(pd, r, res);
        }
        if (PySendResult ended = run_frame(c, presult); ended != PYGEN_NEXT) return ended;
        how = Move::Send;
        arg = Py_None;
    }
}

}  // namespace

// One step of the coroutine: send `arg` in, or throw `exc` (an exception
// instance) in when it is not NULL. Then, as long as the frame awaits
// something that finishes without yielding, resume it and go on.
static PySendResult step(PyCoro* c, PyObject* arg, PyObject* exc, PyObject** presult) {
    *presult = nullptr;
    if (refused(c, exc)) return PYGEN_ERROR;
    Running running(c);
    if (!c->started) {
        if (PySendResult r = start(c, arg, exc, presult); r != PYGEN_NEXT) return r;
        arg = Py_None;
    }
    PyObject* err = nullptr;  // owned
    const Move how = first_move(c->h.promise().pending, exc, &err);
    return drive(c, how, arg, err, presult);
}

// Lets PyIter_Send receive a return value directly, without a StopIteration being created and
// unpacked.
static PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return step(reinterpret_cast<PyCoro*>(self), arg, nullptr, presult);
}

// Translates a step into the method convention: a yielded value is returned, a return value is
// raised as StopIteration, and an error passes as NULL with the indicator already set.
static PyObject* result_as_method(PySendResult r, PyObject* res) {
    if (r == PYGEN_NEXT) return res;
    if (r == PYGEN_RETURN) {
        if (res == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            set_stop_iteration(res);
        }
        Py_DECREF(res);
    }
    return nullptr;
}

static PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* res;
    PySendResult r = step(reinterpret_cast<PyCoro*>(self), arg, nullptr, &res);
    return result_as_method(r, res);
}

static PyObject* coro_iternext(PyObject* self) {
    PyObject* res;
    PySendResult r = step(reinterpret_cast<PyCoro*>(self), Py_None, nullptr, &res);
    if (r == PYGEN_RETURN) {
        // For tp_iternext, NULL without an error already means the end, so a None result needs no
        // exception object.
        if (res != Py_None) set_stop_iteration(res);
        Py_DECREF(res);
        return nullptr;
    }
    return r == PYGEN_NEXT ? res : nullptr;
}

// throw(exc) / throw(type[, value[, tb]])
static PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // In the class form, a value that is already an instance is thrown as it is, a tuple
        // supplies the constructor arguments, and another value is the only argument.
        // throw(ValueError, (1, 2)) builds ValueError(1, 2).
        if (PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
            exc = Py_NewRef(val);
        } else if (val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
        if (!exc) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None) {
        if (!PyTraceBack_Check(tb)) {
            Py_DECREF(exc);
            PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
            return nullptr;
        }
        PyException_SetTraceback(exc, tb);
    }
    PyObject* res;
    PySendResult r = step(reinterpret_cast<PyCoro*>(self), Py_None, exc, &res);
    // step only borrows the exception, so the reference made above is released here.
    Py_DECREF(exc);
    return result_as_method(r, res);
}

// close(): GeneratorExit is thrown in (closing the awaited iterator
// first); the frame unwinds, and what it awaits meanwhile (an __aexit__) is
// driven on. Only a value yielded while closing is an error.
static PyObject* coro_close(PyObject* self, PyObject*) {
    PyCoro* c = reinterpret_cast<PyCoro*>(self);
    if (!c->h) Py_RETURN_NONE;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!c->started) {
        c->started = true;
        destroy_frame(c);
        Py_RETURN_NONE;
    }
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject* res;
    PySendResult r = step(c, Py_None, exc, &res);
    Py_DECREF(exc);
    if (r == PYGEN_NEXT) {
        // The frame stays suspended where it yielded, as a Python
        // coroutine's does.
        Py_DECREF(res);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(res);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

static PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

static void coro_finalize(PyObject* self) {
    PyCoro* c = reinterpret_cast<PyCoro*>(self);
    if (!c->h) return;
    KeepError keep;
    if (!c->started) {
        c->started = true;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                             c->qualname) < 0)
            PyErr_WriteUnraisable(self);
        destroy_frame(c);
    } else {
        PyObject* r = coro_close(self, nullptr);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(self);
        }
    }
}

static int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    PyCoro* c = reinterpret_cast<PyCoro*>(self);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    if (c->h) return c->h.promise().traverse(visit, arg);
    return 0;
}

// Part of unreachable garbage: the finaliser has already closed a started
// frame (or warned about an unstarted one); what is left of it goes, with
// every reference it holds.
static int coro_clear(PyObject* self) {
    PyCoro* c = reinterpret_cast<PyCoro*>(self);
    if (c->h && !c->running) {
        c->started = true;
        destroy_frame(c);
    }
    return 0;
}

static void coro_dealloc(PyObject* self) {
    // The finalizer needs a complete object, so it runs before any teardown. It can bring the
    // object back to life, and then nothing may be freed.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    PyCoro* c = reinterpret_cast<PyCoro*>(self);
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    // Usually the finalizer has already destroyed the frame, but closing can return early with an
    // error and leave it in place.
    destroy_frame(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_TYPE(self)->tp_free(self);
}

static PyObject* coro_repr(PyObject* self) {
    PyCoro* c = reinterpret_cast<PyCoro*>(self);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", c->qualname, self);
}

static PyObject* get_cname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<PyCoro*>(self)->name);
}
static PyObject* get_cqualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<PyCoro*>(self)->qualname);
}
static PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<PyCoro*>(self)->running);
}
// Gives the iterator the frame is waiting on, or None while it is not suspended at an await.
static PyObject* get_cr_await(PyObject* self, void*) {
    PyCoro* c = reinterpret_cast<PyCoro*>(self);
    if (c->h && c->h.promise().pending.iter) return Py_NewRef(c->h.promise().pending.iter);
    Py_RETURN_NONE;
}
static PyObject* get_suspended(PyObject* self, void*) {
    PyCoro* c = reinterpret_cast<PyCoro*>(self);
    return PyBool_FromLong(c->h && c->started && !c->running);
}

static PyGetSetDef coro_getset[] = {
    {"__name__", get_cname, nullptr, nullptr, nullptr},
    {"__qualname__", get_cqualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// coro_throw takes an argument array and a count, so its pointer is cast through a generic
// function type to fit the table; METH_FASTCALL tells the interpreter the real signature.
static PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

// The positions are am_await, am_aiter, am_anext and am_send.
static PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

static PyTypeObject* coro_type() {
    // PyType_Ready sets this flag, so the slots are filled in only until the first success.
    if (CoroType.tp_flags & Py_TPFLAGS_READY) return &CoroType;
    CoroType.tp_name = "halvora.coroutine";
    CoroType.tp_basicsize = sizeof(PyCoro);
    CoroType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CoroType.tp_dealloc = coro_dealloc;
    CoroType.tp_finalize = coro_finalize;
    CoroType.tp_traverse = coro_traverse;
    CoroType.tp_clear = coro_clear;
    CoroType.tp_repr = coro_repr;
    CoroType.tp_as_async = &coro_async;
    CoroType.tp_iter = PyObject_SelfIter;
    CoroType.tp_iternext = coro_iternext;
    CoroType.tp_methods = coro_methods;
    CoroType.tp_getset = coro_getset;
    CoroType.tp_weaklistoffset = offsetof(PyCoro, weakreflist);
    if (PyType_Ready(&CoroType) < 0) throw py::error_already_set();
    return &CoroType;
}

py::object make_coroutine(Coro&& co, py::handle name, py::handle qualname) {
    PyTypeObject* tp = coro_type();
    PyCoro* c = PyObject_GC_New(PyCoro, tp);
    if (!c) throw py::error_already_set();
    // The frame is taken over only after the allocation succeeded; before that, co still holds it.
    c->h = co.release();
    c->name = Py_NewRef(name.ptr());
    c->qualname = Py_NewRef(qualname.ptr());
    c->weakreflist = nullptr;
    c->started = false;
    c->running = false;
    // Tracking comes last because the collector may traverse the object from then on and needs its
    // fields initialized.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

// ---------------------------------------------------------------------------
// async with
// ---------------------------------------------------------------------------

AsyncWith::AsyncWith(const ACall& a, py::handle cm)
    : cm_(a, py::reinterpret_borrow<py::object>(cm)), exit_(a) {}

py::object AsyncWith::enter() {
    PyObject* cm = cm_.ptr();
    py::object tp = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(cm)));
    if (!py::hasattr(tp, "__aenter__")) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(cm)->tp_name);
        throw py::error_already_set();
    }
    py::object aenter = tp.attr("__aenter__");
    if (!py::hasattr(tp, "__aexit__")) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol "
                     "(missed __aexit__ method)",
                     Py_TYPE(cm)->tp_name);
        throw py::error_already_set();
    }
    exit_ = tp.attr("__aexit__");
    return aenter(cm_.get());
}

AsyncWithExit AsyncWith::exit(std::exception_ptr& err) {
    std::exception_ptr cpp = std::exchange(err, nullptr);
    py::object v;  // the error as the interpreter holds it, traceback attached
    if (cpp) {
        try {
            std::rethrow_exception(cpp);
        } catch (py::error_already_set& e) {
            v = py::reinterpret_borrow<py::object>(e.value());
            if (e.trace()) PyException_SetTraceback(v.ptr(), e.trace().ptr());
            cpp = nullptr;  // the frame keeps only `v`, which the collector sees
        } catch (...) {
            set_error_from_current_exception();
            v = py::reinterpret_steal<py::object>(fetch_error());
        }
    }
    HandledScope hs(v.ptr());
    py::object aw;
    if (!v) {
        aw = exit_.get()(cm_.get(), py::none(), py::none(), py::none());
    } else {
        PyObject* tb = PyException_GetTraceback(v.ptr());
        py::object tbo = tb ? py::reinterpret_steal<py::object>(tb) : py::none();
        aw = exit_.get()(cm_.get(), py::handle(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()))), v,
                         tbo);
    }
    PyObject* it = awaitable_iter(aw.ptr());
    if (!it) throw py::error_already_set();
    return AsyncWithExit(it, v.release().ptr(), std::move(cpp));
}

void AsyncWithExit::await_suspend(Coro::handle_type h) noexcept {
    inner.await_suspend(h);
    // Handled while __aexit__ runs; visible to the collector meanwhile.
    h.promise().pending.handling = std::exchange(exc, nullptr);
}

void AsyncWithExit::await_resume() {
    Coro::Pending& pd = inner.p->pending;
    if (!exc) exc = std::exchange(pd.handling, nullptr);
    py::object r = inner.await_resume();
    if (!exc) return;
    int suppress;
    {
        HandledScope hs(exc);
        suppress = PyObject_IsTrue(r.ptr());
    }
    if (suppress < 0) throw py::error_already_set();
    if (suppress) return;
    if (cpp) std::rethrow_exception(cpp);
    PyObject* e = std::exchange(exc, nullptr);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(e))), e, PyException_GetTraceback(e));
    throw py::error_already_set();
}

}  // namespace glue
