// halvora.message.redis.msgpost: the producer side of the message queue.
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

using glue::own;

// __init__(self, queue, model_class=MessageModel)
py::object sender_init(glue::Call& c) {
    // These indices follow the parameter order of the signature string registered for __init__
    // below, so the two must change together.
    enum { SELF, QUEUE, MODEL_CLASS };
    glue::set_attr(c, c[SELF], "queue", c[QUEUE]);
    glue::set_attr(c, c[SELF], "model_class", c[MODEL_CLASS]);
    return py::none();
}

// send(self, text, priority=0, **kwargs): model_class(text=text,
// priority=priority, **kwargs), then queue.push(message).
py::object sender_send(glue::Call& c) {
    enum { SELF, TEXT, PRIORITY, KWARGS };
    py::handle self = c[SELF];
    // Looked up on the instance at each send, so assigning another class to the attribute takes
    // effect from the next message.
    py::object model_class = glue::attr(c, self, "model_class");
    py::object message;
    // Without extra fields the two keywords go straight into the call and no dict is built.
    if (PyDict_GET_SIZE(c[KWARGS].ptr()) == 0) {
        message = glue::call(c, model_class, {}, {{"text", c[TEXT].ptr()}, {"priority", c[PRIORITY].ptr()}});
    } else {
        // text and priority first, then the extra fields in their order.
        py::dict kw;
        kw["text"] = c[TEXT];
        kw["priority"] = c[PRIORITY];
        // Merging into a fresh dict leaves the received kwargs unchanged; a negative result means
        // a Python error is already set, which is thrown on from here.
        if (PyDict_Update(kw.ptr(), c[KWARGS].ptr()) < 0) glue::throw_pending();
        message = own(PyObject_Call(model_class.ptr(), py::tuple().ptr(), kw.ptr()));
    }
    // Reached only once the message exists, so a model that refuses its fields leaves the queue
    // untouched. With RedisMessageQueue, priority 5 sent at second 1000 is scored 1005 and pop
    // skips it until then; priority 0 is due at once.
    glue::method(c, glue::attr(c, self, "queue"), "push", message);
    return py::none();
}

}  // namespace

HALVORA_MODULE(msgpost) {
    m.attr("MessageModel") = glue::import_from("halvora.message.message", "MessageModel");
    m.attr("RedisMessageQueue") =
        glue::import_from("halvora.message.redis.msgstore", "RedisMessageQueue");

    m.attr("MessageSender") = glue::make_class(m, "MessageSender", py::tuple(), [&](py::object ns) {
        ns["__init__"] = glue::function(
            m, "MessageSender.__init__", "(self, queue: RedisMessageQueue, model_class=MessageModel)",
            sender_init,
            "Args:\n    queue (RedisMessageQueue): 消息推入的队列（任何带 push(message) 方法的对象均可）。\n"
            "    model_class: 用于构造消息的类，默认 MessageModel。");
        ns["send"] = glue::function(
            m, "MessageSender.send", "(self, text: str, priority: int = 0, **kwargs)", sender_send,
            "构造消息并推入队列。\n\n"
            "Args:\n    text (str): 消息正文。\n"
            "    priority (int): 优先级，数值越小越先处理，同时也是入队后延迟投递的秒数，默认 0。\n"
            "    **kwargs: 其他字段，原样作为关键字参数传给消息类。");
    }, "消息发送者：构造消息并推入 Redis 消息队列。");
}
