// halvora.message.redis.msgpost: the producer side of the message queue.
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

using glue::own;

// __init__(self, queue, model_class=MessageModel)
py::object sender_init(glue::Call& c) {
    PyObject* self = c[0].ptr();
    if (PyObject_SetAttr(self, c.name("queue"), c[1].ptr()) < 0 ||
        PyObject_SetAttr(self, c.name("model_class"), c[2].ptr()) < 0)
        throw py::error_already_set();
    return py::none();
}

// send(self, text, priority=0, **kwargs): model_class(text=text,
// priority=priority, **kwargs), then queue.push(message).
py::object sender_send(glue::Call& c) {
    PyObject* self = c[0].ptr();
    PyObject* kwargs = c[3].ptr();
    const Py_ssize_t extra = PyDict_GET_SIZE(kwargs);
    py::object model_class = own(PyObject_GetAttr(self, c.name("model_class")));
    py::object kwnames = own(PyTuple_New(2 + extra));
    std::vector<PyObject*> argv(2 + extra);
    argv[0] = c[1].ptr();
    argv[1] = c[2].ptr();
    PyTuple_SET_ITEM(kwnames.ptr(), 0, Py_NewRef(c.name("text")));
    PyTuple_SET_ITEM(kwnames.ptr(), 1, Py_NewRef(c.name("priority")));
    PyObject *key, *value;
    Py_ssize_t pos = 0, i = 2;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(key));
        argv[i++] = value;
    }
    py::object message = own(PyObject_Vectorcall(model_class.ptr(), argv.data(), 0, kwnames.ptr()));
    py::object queue = own(PyObject_GetAttr(self, c.name("queue")));
    glue::method(c, queue, "push", message);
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
