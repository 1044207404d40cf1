// halvora.message.redis.msgpoll: the consumer side of the message queue.
#include "glue.hpp"
#include "ops.hpp"

#include <algorithm>

namespace py = pybind11;

namespace {

using glue::own;

// __init__(self, queue, callback, retry_interval=30, *, reconnect=False,
// in_thread=False)
py::object receiver_init(glue::Call& c) {
    enum { SELF, QUEUE, CALLBACK, RETRY_INTERVAL, RECONNECT, IN_THREAD };
    py::handle self = c[SELF];
    glue::set_attr(c, self, "queue", c[QUEUE]);
    glue::set_attr(c, self, "callback", c[CALLBACK]);
    glue::set_attr(c, self, "retry_interval", c[RETRY_INTERVAL]);
    glue::set_attr(c, self, "reconnect", c[RECONNECT]);
    glue::set_attr(c, self, "in_thread", c[IN_THREAD]);
    return py::none();
}

// The errors a reconnecting receiver rides out: the Redis client's
// connection family (refused, reset, time-out, a server still loading its
// data, no master known yet, a cluster without a serving node), but not a
// refused password or permission, which waiting does not mend.
bool connection_trouble(const glue::ACall& a, const py::error_already_set& e) {
    py::object exceptions = glue::import("redis.exceptions");
    py::object value = e.value();
    for (const char* name : {"AuthenticationError", "AuthorizationError"}) {
        py::object cls = glue::attr_or(a, exceptions, name, py::handle());
        if (cls && glue::is_instance(value, cls)) return false;
    }
    for (const char* name : {"ConnectionError", "TimeoutError", "ClusterDownError", "TryAgainError"}) {
        py::object cls = glue::attr_or(a, exceptions, name, py::handle());
        if (cls && glue::is_instance(value, cls)) return true;
    }
    return false;
}

// The module's logger (named after the module), for the outage notes.
py::object logger(const glue::ACall& a) {
    py::object logging = glue::import("logging");
    return glue::method(a, logging, "getLogger", a.g("__name__"));
}

// A note of the outage that names the error class only: a client's message
// may carry addresses, and nothing of its options belongs in a log.
void note_outage(const glue::ACall& a, const py::error_already_set& e) {
    py::object cls = glue::attr(a, py::handle(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr()))), "__name__");
    py::object fmt = py::str("Redis unavailable (%s); retrying with backoff (0.1 s up to 10 s) until it answers");
    glue::method(a, logger(a), "warning", fmt, cls);
}

void note_recovery(const glue::ACall& a, double waited) {
    py::object fmt = py::str("Redis reachable again after %.1f s");
    glue::method(a, logger(a), "info", fmt, py::float_(waited));
}

// One queue call of the pass: `queue.<name>(arg)` (or with the keyword
// `delay` for retry_failed), on the loop's thread or, with in_thread, in a
// worker thread through asyncio.to_thread. With reconnect, an error of the
// connection family is ridden out: one warning per outage, then waits of
// 0.1 s doubling up to 10 s (the loop's sleep, so cancellable), and the call
// is made again. The result lands in `out`.
#define QUEUE_CALL(out, NAME, ARG, DELAY_KW)                                                       \
    for (double backoff = 0.1, waited = 0.0;;) {                                                   \
        bool trouble = false;                                                                      \
        try {                                                                                      \
            py::object q_ = glue::attr(a, self, "queue");                                          \
            py::object fn_ = glue::attr(a, q_, NAME);                                              \
            q_ = py::object();                                                                     \
            if (glue::truth(glue::attr_or(a, self, "in_thread"))) {                                   \
                py::object to_thread_ = glue::attr(a, a.g("asyncio"), "to_thread");                \
                py::object aw_ = (DELAY_KW)                                                        \
                    ? glue::call(a, to_thread_, {fn_.ptr()}, {{"delay", py::handle(ARG).ptr()}})   \
                    : (py::handle(ARG) ? glue::call0(to_thread_, fn_, py::handle(ARG))             \
                                       : glue::call0(to_thread_, fn_));                            \
                fn_ = py::object();                                                                \
                to_thread_ = py::object();                                                         \
                out = co_await std::move(aw_);                                                     \
            } else {                                                                               \
                out = (DELAY_KW) ? glue::call(a, fn_, {}, {{"delay", py::handle(ARG).ptr()}})      \
                                 : (py::handle(ARG) ? glue::call0(fn_, py::handle(ARG))            \
                                                    : glue::call0(fn_));                           \
            }                                                                                      \
        } catch (py::error_already_set& e) {                                                       \
            if (!glue::truth(glue::attr_or(a, self, "reconnect")) || !connection_trouble(a, e)) throw; \
            if (waited == 0.0) note_outage(a, e);                                                  \
            trouble = true;                                                                        \
        }                                                                                          \
        if (!trouble) {                                                                            \
            if (waited > 0.0) note_recovery(a, waited);                                            \
            break;                                                                                 \
        }                                                                                          \
        {                                                                                          \
            py::object sleep_ = glue::attr(a, a.g("asyncio"), "sleep");                            \
            py::object aw_ = glue::call0(sleep_, py::float_(backoff));                             \
            sleep_ = py::object();                                                                 \
            co_await std::move(aw_);                                                               \
        }                                                                                          \
        waited += backoff;                                                                         \
        backoff = std::min(backoff * 2, 10.0);                                                     \
    }

// run(self): polls the queue for ever on the caller's event loop. Each
// pass pops one message, awaits the callback with it and confirms it (a
// failure is printed and leaves the message in processing), sleeps one
// second when nothing was due, then has the queue put unconfirmed messages
// back after `retry_interval` seconds.
glue::Coro receiver_run(glue::ACall a) {
    enum { SELF };
    py::handle self = a[SELF];
    // The message being handled and the argument of the current queue call,
    // kept across awaits.
    glue::Root msg(a), arg(a);
    for (;;) {
        {
            py::object got;
            QUEUE_CALL(got, "pop", py::handle(), false)
            msg = std::move(got);
        }
        if (glue::truth(msg)) {
            bool failed = false;
            py::object error;
            try {
                py::object callback = glue::attr(a, self, "callback");
                if (!callback.is_none()) {
                    py::object aw = glue::call0(callback, msg);
                    callback = py::object();
                    co_await std::move(aw);
                    arg = glue::attr(a, msg, "msg_id");
                    py::object done;
                    QUEUE_CALL(done, "confirm", arg.get(), false)
                    arg = py::object();
                }
            } catch (py::error_already_set& e) {
                if (!glue::is_exception(e)) throw;
                failed = true;
                error = py::reinterpret_borrow<py::object>(e.value());
            }
            arg = py::object();
            if (failed) {
                py::object text = glue::text_of(error);
                error = py::object();
                glue::print(a, glue::cat({py::str("消息处理失败: "), text}));
            }
        } else {
            py::object sleep = glue::attr(a, a.g("asyncio"), "sleep");
            py::object one = own(PyLong_FromLong(1));
            py::object aw = glue::call0(sleep, one);
            sleep = py::object();
            co_await std::move(aw);
        }
        msg = py::object();
        arg = glue::attr(a, self, "retry_interval");
        py::object done;
        QUEUE_CALL(done, "retry_failed", arg.get(), true)
        arg = py::object();
    }
}

#undef QUEUE_CALL

}  // namespace

HALVORA_MODULE(msgpoll) {
    m.attr("asyncio") = glue::import("asyncio");
    m.attr("RedisMessageQueue") =
        glue::import_from("halvora.message.redis.msgstore", "RedisMessageQueue");

    m.attr("MessageReceiver") = glue::make_class(m, "MessageReceiver", py::tuple(), [&](py::object ns) {
        ns["__init__"] = glue::function(
            m, "MessageReceiver.__init__",
            "(self, queue: RedisMessageQueue, callback: any, retry_interval: int = 30, *, "
            "reconnect: bool = False, in_thread: bool = False)", receiver_init,
            "Args:\n    queue (RedisMessageQueue): 要消费的队列。\n"
            "    callback: 异步回调，以消息为唯一参数调用并等待其结果；为 None 时不处理也不确认消息。\n"
            "    retry_interval (int): 未确认的消息在重试集合中等待的秒数，默认 30。\n"
            "    reconnect (bool): 为真时，pop、confirm、retry_failed 遇到 Redis 连接类错误"
            "（连接被拒或中断、超时、服务器正在加载数据、尚无主节点）不结束 run："
            "每次中断记录一条警告（本模块名的 logger），以 0.1 秒起、最长 10 秒的指数退避等待后继续。\n"
            "    in_thread (bool): 为真时，run 的每次队列调用都通过 asyncio.to_thread 在工作线程中执行，"
            "事件循环上的其他任务照常运行。");
        ns["run"] = glue::async_function(
            m, "MessageReceiver.run", "(self)", receiver_run,
            "在调用者的事件循环上持续轮询队列：取出消息、等待回调并确认；"
            "处理失败时打印一行并保留处理中记录；无消息时休眠一秒；每轮结束后调用 retry_failed。"
            "任务被取消时结束。");
    }, "消息接收者：异步轮询 Redis 消息队列并把消息交给回调处理。");
}
