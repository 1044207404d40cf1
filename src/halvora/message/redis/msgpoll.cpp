// halvora.message.redis.msgpoll: the consumer side of the message queue.
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

using glue::own;

// __init__(self, queue, callback, retry_interval=30)
py::object receiver_init(glue::Call& c) {
    PyObject* self = c[0].ptr();
    if (PyObject_SetAttr(self, c.name("queue"), c[1].ptr()) < 0 ||
        PyObject_SetAttr(self, c.name("callback"), c[2].ptr()) < 0 ||
        PyObject_SetAttr(self, c.name("retry_interval"), c[3].ptr()) < 0)
        throw py::error_already_set();
    return py::none();
}

// run(self): polls the queue for ever on the caller's event loop. Each
// pass pops one message, awaits the callback with it and confirms it (a
// failure is printed and leaves the message in processing), sleeps one
// second when nothing was due, then has the queue put unconfirmed messages
// back after `retry_interval` seconds.
glue::Coro receiver_run(glue::ACall a) {
    py::handle self = a[0];
    // The message being handled, kept across the callback's await.
    glue::Root msg(a);
    for (;;) {
        {
            py::object queue = glue::attr(a, self, "queue");
            msg = glue::method(a, queue, "pop");
        }
        int due = PyObject_IsTrue(msg.ptr());
        if (due < 0) throw py::error_already_set();
        if (due) {
            bool failed = false;
            py::object error;
            try {
                py::object callback = glue::attr(a, self, "callback");
                if (!callback.is_none()) {
                    py::object aw = glue::call0(callback, msg);
                    callback = py::object();
                    co_await std::move(aw);
                    py::object q = glue::attr(a, self, "queue");
                    py::object id = glue::attr(a, msg, "msg_id");
                    glue::method(a, q, "confirm", id);
                }
            } catch (py::error_already_set& e) {
                if (!glue::is_exception(e)) throw;
                failed = true;
                error = py::reinterpret_borrow<py::object>(e.value());
            }
            if (failed) {
                py::object text = own(PyObject_Str(error.ptr()));
                error = py::object();
                py::object prefix = own(PyUnicode_FromString("消息处理失败: "));
                py::object line = own(PyUnicode_Concat(prefix.ptr(), text.ptr()));
                glue::print(a, line);
            }
        } else {
            py::object sleep = own(PyObject_GetAttr(a.g("asyncio").ptr(), a.name("sleep")));
            py::object one = own(PyLong_FromLong(1));
            py::object aw = glue::call0(sleep, one);
            sleep = py::object();
            co_await std::move(aw);
        }
        msg = py::object();
        py::object queue2 = glue::attr(a, self, "queue");
        py::object interval = glue::attr(a, self, "retry_interval");
        py::object kwnames = own(PyTuple_Pack(1, a.name("delay")));
        PyObject* argv[] = {queue2.ptr(), interval.ptr()};
        own(PyObject_VectorcallMethod(a.name("retry_failed"), argv,
                                      1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
    }
}

}  // namespace

HALVORA_MODULE(msgpoll) {
    m.attr("asyncio") = glue::import("asyncio");
    m.attr("RedisMessageQueue") =
        glue::import_from("halvora.message.redis.msgstore", "RedisMessageQueue");

    m.attr("MessageReceiver") = glue::make_class(m, "MessageReceiver", py::tuple(), [&](py::object ns) {
        ns["__init__"] = glue::function(
            m, "MessageReceiver.__init__",
            "(self, queue: RedisMessageQueue, callback: any, retry_interval: int = 30)", receiver_init,
            "Args:\n    queue (RedisMessageQueue): 要消费的队列。\n"
            "    callback: 异步回调，以消息为唯一参数调用并等待其结果；为 None 时不处理也不确认消息。\n"
            "    retry_interval (int): 未确认的消息在重试集合中等待的秒数，默认 30。");
        ns["run"] = glue::async_function(
            m, "MessageReceiver.run", "(self)", receiver_run,
            "在调用者的事件循环上持续轮询队列：取出消息、等待回调并确认；"
            "处理失败时打印一行并保留处理中记录；无消息时休眠一秒；每轮结束后调用 retry_failed。"
            "任务被取消时结束。");
    }, "消息接收者：异步轮询 Redis 消息队列并把消息交给回调处理。");
}
