// C++20 coroutines as Python coroutine objects.
#include "glue.hpp"
#include "internal.hpp"

namespace glue {

// Runs C++20 coroutine frames behind a Python object that supports send, throw, close and
// iteration. A co_await in a body turns its operand into an iterator, and suspending parks that
// iterator in the promise's pending record. step drives the iterator and hands out what it yields;
// when the iterator ends, step stores its result or error in pending and resumes the frame, where
// await_resume picks it up. PyCoro owns the frame, and an empty handle means the coroutine is
// over. AsyncWith builds `async with` on the same awaiters.
void Coro::Pending::clear() noexcept {
    Py_CLEAR(iter);
    Py_CLEAR(result);
    Py_CLEAR(et);
    Py_CLEAR(ev);
    Py_CLEAR(etb);
}

// Destroying a frame releases what an unfinished await and an uncollected return value still hold.
// These are Python references, so the GIL has to be held whenever a frame is destroyed.
Coro::promise_type::~promise_type() {
    pending.clear();
    Py_CLEAR(retval);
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

// One step of the coroutine: send `arg` in, or throw `exc` (an exception
// instance) in when it is not NULL.
static PySendResult step(PyCoro* c, PyObject* arg, PyObject* exc, PyObject** presult) {
    *presult = nullptr;
    // A body can reach its own coroutine object and send to it, but a frame that is already
    // executing must not be resumed.
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    // With no frame left, a thrown exception comes straight back to the caller, while a send is an
    // error of its own.
    if (!c->h) {
        if (exc) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return PYGEN_ERROR;
    }
    Coro::promise_type& p = c->h.promise();
    c->running = true;
    // A guard object resets the flag on each of the return paths below, including those through
    // finish.
    struct Unrun {
        PyCoro* c;
        ~Unrun() { c->running = false; }
    } unrun{c};

    if (!c->started) {
        // Throwing into an unstarted coroutine runs none of its body: the frame is dropped and the
        // exception goes back to the caller.
        if (exc) {
            c->started = true;
            destroy_frame(c);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            return PYGEN_ERROR;
        }
        // No await exists yet that could receive a value. started remains false, so the coroutine
        // can still be run after this error.
        if (arg && arg != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->started = true;
        c->h.resume();
        // A body may end without suspending at all. Otherwise it has stopped at a co_await and
        // left an iterator in pending, which must be started with None.
        if (c->h.done()) return finish(c, presult);
        arg = Py_None;
    }
    // Each turn drives the current iterator once. A yielded value leaves the function; a finished
    // await resumes the body, which then either ends or supplies the iterator for the next turn.
    for (;;) {
        PyObject* it = p.pending.iter;
        PyObject* res = nullptr;
        PySendResult r;
        if (exc) {
            PyObject* thr = nullptr;
            if (PyObject_GetOptionalAttrString_compat(it, "throw", &thr) < 0) {
                r = PYGEN_ERROR;
            } else if (!thr) {
                // The awaitable cannot take it: the error lands at the await.
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
                r = PYGEN_ERROR;
            } else {
                // The awaitable gets the first chance to handle the exception, and it may well
                // yield another value instead of failing.
                res = PyObject_CallOneArg(thr, exc);
                Py_DECREF(thr);
                if (res) {
                    r = PYGEN_NEXT;
                } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    // StopIteration out of throw() means the awaitable finished, and its value is
                    // the result of the await: StopIteration(5) makes the co_await give 5.
                    PyObject *t, *v, *tb;
                    PyErr_Fetch(&t, &v, &tb);
                    PyErr_NormalizeException(&t, &v, &tb);
                    res = v ? PyObject_GetAttrString(v, "value") : Py_NewRef(Py_None);
                    Py_XDECREF(t);
                    Py_XDECREF(v);
                    Py_XDECREF(tb);
                    r = res ? PYGEN_RETURN : PYGEN_ERROR;
                } else {
                    r = PYGEN_ERROR;
                }
            }
            // The exception is delivered once; later turns send None.
            exc = nullptr;
        } else {
            r = PyIter_Send(it, arg, &res);
        }
        // The iterator stays in pending, so the next send or throw continues with it.
        if (r == PYGEN_NEXT) {
            *presult = res;
            return PYGEN_NEXT;
        }
        // This await is over, so the iterator is dropped before the body resumes; cr_await then
        // reads None while the body runs.
        Py_CLEAR(p.pending.iter);
        if (r == PYGEN_RETURN) {
            p.pending.result = res;
        } else {
            PyErr_Fetch(&p.pending.et, &p.pending.ev, &p.pending.etb);
            // Normalizing makes ev a real instance, which the traceback can then be attached to.
            PyErr_NormalizeException(&p.pending.et, &p.pending.ev, &p.pending.etb);
            if (p.pending.etb) PyException_SetTraceback(p.pending.ev, p.pending.etb);
        }
        c->h.resume();
        if (c->h.done()) return finish(c, presult);
        arg = Py_None;
    }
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

// Resumes the frame itself instead of going through step, because a body that awaits again after
// being closed is an error here, not a source of another value.
static PyObject* coro_close(PyObject* self, PyObject*) {
    PyCoro* c = reinterpret_cast<PyCoro*>(self);
    if (!c->h) Py_RETURN_NONE;
    // An unstarted body has nothing to unwind. Dropping the frame also prevents the never-awaited
    // warning, since the finalizer stops at an empty handle.
    if (!c->started) {
        c->started = true;
        destroy_frame(c);
        Py_RETURN_NONE;
    }
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    Coro::promise_type& p = c->h.promise();
    PyObject* exc = nullptr;
    // Close what the frame is awaiting first, as `yield from` does; an error
    // from that replaces the GeneratorExit.
    if (p.pending.iter) {
        // A separate reference keeps the iterator alive while its close() runs arbitrary Python
        // code.
        PyObject* it = Py_NewRef(p.pending.iter);
        PyObject* cl = nullptr;
        if (PyObject_GetOptionalAttrString_compat(it, "close", &cl) < 0) {
            // fall through with the error as what is thrown in
        } else if (cl) {
            PyObject* r = PyObject_CallNoArgs(cl);
            Py_DECREF(cl);
            Py_XDECREF(r);
        }
        Py_DECREF(it);
        if (PyErr_Occurred()) {
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            PyErr_NormalizeException(&t, &v, &tb);
            if (tb) PyException_SetTraceback(v, tb);
            Py_XDECREF(t);
            Py_XDECREF(tb);
            exc = v;
        }
    }
    if (!exc) exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    // Deliver it at the await itself.
    Py_CLEAR(p.pending.iter);
    p.pending.clear();
    // pending owns its references: the type gets a new one, and ev takes over the one held by exc.
    // await_resume throws this pair when the frame resumes.
    p.pending.et = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    p.pending.ev = exc;
    c->running = true;
    c->h.resume();
    c->running = false;
    // The body caught the exception and awaited again. Its frame is destroyed, so the coroutine is
    // over even though close() fails.
    if (!c->h.done()) {
        destroy_frame(c);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    PyObject* res;
    PySendResult r = finish(c, &res);
    if (r == PYGEN_RETURN) {
        Py_DECREF(res);
        Py_RETURN_NONE;
    }
    // GeneratorExit leaving the body is the normal way to end a close, so it and StopIteration
    // count as success; other errors reach the caller.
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
    PyObject *t, *v, *tb;
    // Finalizers can run while an exception is in flight, so the current one is set aside and put
    // back at the end.
    PyErr_Fetch(&t, &v, &tb);
    if (!c->started) {
        c->started = true;
        // The call fails when a warning filter turns warnings into errors. A finalizer has no
        // caller to raise to, so the error is reported as unraisable.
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
    PyErr_Restore(t, v, tb);
}

static int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    PyCoro* c = reinterpret_cast<PyCoro*>(self);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    // The promise can be reached only while a frame exists; after that just the two names remain.
    if (c->h) {
        Coro::promise_type& p = c->h.promise();
        Py_VISIT(p.pending.iter);
        Py_VISIT(p.pending.result);
        Py_VISIT(p.pending.ev);
        Py_VISIT(p.retval);
    }
    return 0;
}

static int coro_clear(PyObject* self) {
    PyCoro* c = reinterpret_cast<PyCoro*>(self);
    // A running frame is skipped because step is still working with pending.
    if (c->h && !c->running) c->h.promise().pending.clear();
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

AsyncWith::AsyncWith(py::object cm) : cm_(std::move(cm)) {}

py::object AsyncWith::enter() {
    // The methods are looked up on the type and given the manager explicitly, as the interpreter
    // does, so attributes set on the instance are ignored.
    py::object tp = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(cm_.ptr())));
    py::object aenter, aexit;
    if (!py::hasattr(tp, "__aenter__")) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(cm_.ptr())->tp_name);
        throw py::error_already_set();
    }
    aenter = tp.attr("__aenter__");
    // __aexit__ is checked before __aenter__ is called, so a manager lacking it is rejected
    // without having been entered.
    if (!py::hasattr(tp, "__aexit__")) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol "
                     "(missed __aexit__ method)",
                     Py_TYPE(cm_.ptr())->tp_name);
        throw py::error_already_set();
    }
    aexit = tp.attr("__aexit__");
    // Kept for exit, which therefore may only be called after enter has succeeded.
    exit_ = aexit;
    return aenter(cm_);
}

AsyncWith::ExitAwaiter AsyncWith::exit(std::exception_ptr err) {
    py::object aw;
    if (!err) {
        aw = exit_(cm_, py::none(), py::none(), py::none());
    } else {
        // Rethrowing is the way to see what kind of exception the pointer holds. A Python error
        // passes its own type, value and traceback to __aexit__.
        try {
            std::rethrow_exception(err);
        } catch (py::error_already_set& e) {
            py::object v = py::reinterpret_borrow<py::object>(e.value());
            py::object t = py::reinterpret_borrow<py::object>(e.type());
            py::object tb = py::reinterpret_borrow<py::object>(e.trace());
            if (!tb) tb = py::none();
            aw = exit_(cm_, t, v, tb);
        } catch (...) {
            // A plain C++ exception is first made a Python error, which the new error_already_set
            // then takes from the indicator. A std::bad_alloc reaches __aexit__ as MemoryError.
            set_error_from_current_exception();
            py::error_already_set e;
            aw = exit_(cm_, py::reinterpret_borrow<py::object>(e.type()),
                       py::reinterpret_borrow<py::object>(e.value()), py::none());
        }
    }
    PyObject* it = awaitable_iter(aw.ptr());
    if (!it) throw py::error_already_set();
    // The original pointer travels with the awaiter, because the decision to suppress comes only
    // after __aexit__ has been awaited.
    return ExitAwaiter{Coro::Awaiter(it), err};
}

void AsyncWith::ExitAwaiter::await_resume() {
    py::object r = inner.await_resume();
    // Without an exception the result of __aexit__ is ignored, and its truth value is not even
    // tested.
    if (!err) return;
    int suppress = PyObject_IsTrue(r.ptr());
    if (suppress < 0) throw py::error_already_set();
    // A false result rethrows the original exception object rather than the converted one, so
    // outer C++ handlers see its real type.
    if (!suppress) std::rethrow_exception(err);
}

}  // namespace glue
