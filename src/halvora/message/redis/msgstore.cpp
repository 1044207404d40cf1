// halvora.message.redis.msgstore: a priority queue of messages kept in Redis.
//
// Three keys per queue: the queue itself (a sorted set of JSON texts scored
// by due time), `<key>_processing` (a hash from msg_id to the JSON text
// taken by pop) and `<key>_retry` (a sorted set of texts waiting to go back
// into the queue). Every move of a message between two keys is one
// MULTI/EXEC transaction, so a client that dies half-way leaves the message
// where it was, never nowhere.
#include "glue.hpp"

namespace py = pybind11;

namespace {

using glue::own;

// Shorthand that returns an owned reference to the attribute.
py::object getattr(py::handle o, PyObject* name) { return own(PyObject_GetAttr(o.ptr(), name)); }

// o.name(*args)
template <class... A>
py::object call_method(py::handle o, PyObject* name, A... args) {
    // The object itself goes first and is counted: call_method(pipe, zrem, key, raw) passes three
    // entries, pipe, key and raw. The offset flag tells Python that it may change argv[0] for the
    // length of the call.
    PyObject* argv[] = {o.ptr(), py::handle(args).ptr()...};
    return own(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

// Now: the wall-clock Unix time in whole seconds, int(time.time()).
py::object now_seconds(glue::Call& c) {
    py::object t = call_method(c.g("time"), c.name("time"));
    // Drops the fraction, so 1000.9 becomes 1000. All scores and due checks in this queue start
    // from such whole seconds.
    return own(PyNumber_Long(t.ptr()));
}

// Makes {key: value}, the {member: score} form that the client's zadd takes.
py::object single_mapping(py::handle key, py::handle value) {
    py::object d = own(PyDict_New());
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return d;
}

// A transaction pipeline of the client (MULTI ... EXEC on execute()).
py::object transaction(glue::Call& c, py::handle client) {
    // The True asks redis-py for a MULTI/EXEC pipeline. Commands called on it are only collected;
    // execute() sends them together and returns their replies in the same order.
    return call_method(client, c.name("pipeline"), py::handle(Py_True));
}

// __init__(self, host, port, db, queue_key, model_class)
py::object queue_init(glue::Call& c) {
    py::handle self = c[0];
    py::object redis_cls = getattr(c.g("redis"), c.name("Redis"));
    // The last value, True, is for decode_responses: replies then arrive as str, not bytes, so
    // message texts and ids can be used directly as they come back.
    PyObject* argv[] = {c[1].ptr(), c[2].ptr(), c[3].ptr(), Py_True};
    py::object kwnames = own(PyTuple_Pack(4, c.name("host"), c.name("port"), c.name("db"),
                                          c.name("decode_responses")));
    py::object client = own(PyObject_Vectorcall(redis_cls.ptr(), argv, 0, kwnames.ptr()));
    py::handle queue_key = c[4];
    py::object empty = own(PyUnicode_FromString(""));
    // The key is formatted as text before the suffixes are added, so "jobs" gives
    // "jobs_processing" and "jobs_retry". The attribute queue_key keeps the value as it was
    // passed.
    py::object base = own(PyObject_Format(queue_key.ptr(), empty.ptr()));
    py::object processing = own(PyUnicode_FromFormat("%U_processing", base.ptr()));
    py::object retry = own(PyUnicode_FromFormat("%U_retry", base.ptr()));
    if (PyObject_SetAttr(self.ptr(), c.name("redis"), client.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), c.name("queue_key"), queue_key.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), c.name("processing_key"), processing.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), c.name("retry_key"), retry.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), c.name("model_class"), c[5].ptr()) < 0)
        throw py::error_already_set();
    return py::none();
}

// push(self, message): ZADD queue_key (now + priority) text.
py::object queue_push(glue::Call& c) {
    py::handle self = c[0], message = c[1];
    // The due time counts from this moment, so the clock is read before the message is encoded.
    py::object now = now_seconds(c);
    py::object priority = getattr(message, c.name("priority"));
    int truth = PyObject_IsTrue(priority.ptr());
    if (truth < 0) throw py::error_already_set();
    // A priority of 0 or None gives the current time and skips the addition, which None could not
    // take part in. At second 1000 priority 5 gives 1005, not due for five seconds, and -5 gives
    // 995, ahead of messages pushed with 0 at that time.
    py::object score = truth ? own(PyNumber_Add(now.ptr(), priority.ptr())) : now;
    py::object text = call_method(message, c.name("model_dump_json"));
    py::object client = getattr(self, c.name("redis"));
    py::object key = getattr(self, c.name("queue_key"));
    // A sorted set holds a member once, so pushing the identical text again changes its score and
    // adds no second entry.
    call_method(client, c.name("zadd"), key, single_mapping(text, score));
    return py::none();
}

// pop(self): takes the first due member out of the queue and records it in
// the processing hash, both in one transaction.
py::object queue_pop(glue::Call& c) {
    py::handle self = c[0];
    // Read once for the whole call. A member that becomes due while the loop runs waits for the
    // next pop().
    py::object now = now_seconds(c);
    py::object client = getattr(self, c.name("redis"));
    py::object key = getattr(self, c.name("queue_key"));
    py::object zero = own(PyLong_FromLong(0));
    py::object one = own(PyLong_FromLong(1));
    py::object range_kw = own(PyTuple_Pack(2, c.name("start"), c.name("num")));
    for (;;) {
        // Equals client.zrangebyscore(key, 0, now, start=0, num=1). The count 4 covers the client
        // and three positional arguments; the last two go by keyword. Redis returns the lowest
        // score first, so this is the member that has been due longest.
        PyObject* argv[] = {client.ptr(), key.ptr(), zero.ptr(), now.ptr(), zero.ptr(), one.ptr()};
        py::object reply = own(PyObject_VectorcallMethod(
            c.name("zrangebyscore"), argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, range_kw.ptr()));
        Py_ssize_t n = PyObject_Length(reply.ptr());
        if (n < 0) throw py::error_already_set();
        if (n == 0) return py::none();
        // The exact stored text is kept, because zrem finds a member only by identical text, and
        // encoding the parsed message again might not reproduce it.
        py::object raw = own(PySequence_GetItem(reply.ptr(), 0));

        py::object model_class = getattr(self, c.name("model_class"));
        PyObject* parsed = PyObject_CallMethodOneArg(model_class.ptr(), c.name("model_validate_json"),
                                                     raw.ptr());
        if (!parsed) {
            // Only ordinary errors park the member. On others, such as KeyboardInterrupt, it stays
            // in the queue untouched.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            // A member that cannot be parsed is parked in the retry set with
            // the score +inf (never due, kept for inspection); the parse
            // error then goes to the caller.
            PyObject *et, *ev, *etb;
            // The pending error is taken out of the interpreter because the Redis calls below must
            // run without one. It is put back once they have succeeded.
            PyErr_Fetch(&et, &ev, &etb);
            PyErr_NormalizeException(&et, &ev, &etb);
            if (etb) PyException_SetTraceback(ev, etb);
            py::object type = own(et), value = own(ev);
            // The traceback may be null, so it is not wrapped with own() as the other two are.
            py::object tb = py::reinterpret_steal<py::object>(etb);
            try {
                py::object inf = own(PyFloat_FromDouble(Py_HUGE_VAL));
                py::object pipe = transaction(c, client);
                call_method(pipe, c.name("zrem"), key, raw);
                call_method(pipe, c.name("zadd"), getattr(self, c.name("retry_key")),
                            single_mapping(raw, inf));
                call_method(pipe, c.name("execute"));
            } catch (py::error_already_set& e) {
                // If parking fails, the caller gets the Redis error with the parse error attached
                // as its __context__. PyException_SetContext takes over a reference, hence
                // inc_ref().
                PyException_SetContext(e.value().ptr(), value.inc_ref().ptr());
                throw;
            }
            // PyErr_Restore takes over all three references, hence release().
            PyErr_Restore(type.release().ptr(), value.release().ptr(), tb.release().ptr());
            throw py::error_already_set();
        }
        py::object message = own(parsed);
        // Read before any change in Redis, so an object without msg_id raises while the member is
        // still in the queue.
        py::object msg_id = getattr(message, c.name("msg_id"));

        py::object pipe = transaction(c, client);
        // zrem must stay the first command, since results[0] below is read as its reply: 1 if this
        // call removed the member, 0 if it was already gone.
        call_method(pipe, c.name("zrem"), key, raw);
        call_method(pipe, c.name("hset"), getattr(self, c.name("processing_key")), msg_id, raw);
        py::object results = call_method(pipe, c.name("execute"));
        py::object removed = own(PySequence_GetItem(results.ptr(), 0));
        int took = PyObject_IsTrue(removed.ptr());
        if (took < 0) throw py::error_already_set();
        if (took) return message;
        // Another consumer removed the member first: it is theirs. Go on
        // with the next due member.
    }
}

// confirm(self, msg_id): HDEL processing_key msg_id.
py::object queue_confirm(glue::Call& c) {
    py::handle self = c[0];
    py::object client = getattr(self, c.name("redis"));
    // HDEL of an id that is not in the hash removes nothing and raises nothing, so confirming the
    // same message twice passes quietly.
    call_method(client, c.name("hdel"), getattr(self, c.name("processing_key")), c[1]);
    return py::none();
}

// retry_failed(self, delay=10): every processing entry into the retry set
// (due after `delay`), then every due retry member back into the queue
// (scored now); each of the two moves is one transaction.
py::object queue_retry_failed(glue::Call& c) {
    py::handle self = c[0], delay = c[1];
    // One reading of the clock serves both moves. With delay 10 at second 1000 an entry is due at
    // 1010 and stays in the retry set for now; with delay 0 it is due at 1000 and the second half
    // of this same call puts it back into the queue.
    py::object now = now_seconds(c);
    py::object client = getattr(self, c.name("redis"));
    py::object processing_key = getattr(self, c.name("processing_key"));
    py::object retry_key = getattr(self, c.name("retry_key"));

    py::object entries = call_method(client, c.name("hgetall"), processing_key);
    Py_ssize_t n = PyObject_Length(entries.ptr());
    if (n < 0) throw py::error_already_set();
    // zadd and hdel need at least one member or field, so an empty hash skips the transaction.
    if (n > 0) {
        py::object due = own(PyNumber_Add(now.ptr(), delay.ptr()));
        py::object mapping = own(PyDict_New());
        py::object ids = own(PyList_New(0));
        py::object items = call_method(entries, c.name("items"));
        py::object it = own(PyObject_GetIter(items.ptr()));
        // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred() check
        // after the loop tells the two apart.
        while (PyObject* pair = PyIter_Next(it.ptr())) {
            py::object p = own(pair);
            py::object id = own(PySequence_GetItem(pair, 0));
            py::object raw = own(PySequence_GetItem(pair, 1));
            // The retry set is keyed by message text and the hash by msg_id, so each pair goes
            // into both collections: text with due time for zadd, id for hdel.
            if (PyDict_SetItem(mapping.ptr(), raw.ptr(), due.ptr()) < 0 ||
                PyList_Append(ids.ptr(), id.ptr()) < 0)
                throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object pipe = transaction(c, client);
        call_method(pipe, c.name("zadd"), retry_key, mapping);
        py::object hdel = getattr(pipe, c.name("hdel"));
        py::object args = own(PyList_AsTuple(ids.ptr()));
        // hdel takes the ids as separate arguments, so the tuple becomes (processing_key, id1,
        // id2, ...). Only ids read above are deleted; an entry with a new id added since then
        // stays for the next call.
        args = own(PySequence_Concat(py::make_tuple(processing_key).ptr(), args.ptr()));
        own(PyObject_Call(hdel.ptr(), args.ptr(), nullptr));
        call_method(pipe, c.name("execute"));
    }

    py::object zero = own(PyLong_FromLong(0));
    // Runs after the first move, so it sees what was just parked. The upper bound is the current
    // time, which the +inf score of unreadable members never meets.
    py::object members = call_method(client, c.name("zrangebyscore"), retry_key, zero, now);
    Py_ssize_t k = PyObject_Length(members.ptr());
    if (k < 0) throw py::error_already_set();
    if (k > 0) {
        py::object key = getattr(self, c.name("queue_key"));
        py::object mapping = own(PyDict_New());
        py::object it = own(PyObject_GetIter(members.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object r = own(raw);
            // The score is the current time without the priority, so a returned message is due at
            // once. Its text, and the priority written in it, stays the same.
            if (PyDict_SetItem(mapping.ptr(), raw, now.ptr()) < 0) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object pipe = transaction(c, client);
        call_method(pipe, c.name("zadd"), key, mapping);
        py::object zrem = getattr(pipe, c.name("zrem"));
        // PySequence_List makes a copy, so putting the key in front leaves the reply unchanged.
        // The call becomes zrem(retry_key, text1, text2, ...), with the same members that zadd
        // received.
        py::object args = own(PySequence_List(members.ptr()));
        if (PyList_Insert(args.ptr(), 0, retry_key.ptr()) < 0) throw py::error_already_set();
        args = own(PyList_AsTuple(args.ptr()));
        own(PyObject_Call(zrem.ptr(), args.ptr(), nullptr));
        call_method(pipe, c.name("execute"));
    }
    return py::none();
}

}  // namespace

// The methods read `redis` and `time` through c.g(). The signature of __init__ uses Type and has
// MessageModel as its default, so these names are set before the class is made.
HALVORA_MODULE(msgstore) {
    m.attr("redis") = glue::import("redis");
    m.attr("time") = glue::import("time");
    m.attr("Type") = glue::import_from("typing", "Type");
    m.attr("MessageModel") = glue::import_from("halvora.message.message", "MessageModel");

    m.attr("RedisMessageQueue") = glue::make_class(m, "RedisMessageQueue", py::tuple(), [&](py::object ns) {
        ns["__init__"] = glue::function(
            m, "RedisMessageQueue.__init__",
            "(self, host: str = 'localhost', port: int = 6379, db: int = 0, "
            "queue_key: str = 'message_queue', model_class: Type[MessageModel] = MessageModel)",
            queue_init,
            "连接参数与队列键名。构造时不发送任何 Redis 命令。\n\n"
            "Args:\n    host (str): Redis 主机，默认 \"localhost\"。\n"
            "    port (int): 端口，默认 6379。\n    db (int): 数据库编号，默认 0。\n"
            "    queue_key (str): 队列有序集合的键名，默认 \"message_queue\"；"
            "处理中哈希为其后加 \"_processing\"，重试有序集合为其后加 \"_retry\"。\n"
            "    model_class: 消息类，默认 MessageModel。");
        ns["push"] = glue::function(
            m, "RedisMessageQueue.push", "(self, message: MessageModel)", queue_push,
            "把消息的 JSON 文本加入队列，分数为当前整秒时间加优先级（即到期时间）。");
        ns["pop"] = glue::function(
            m, "RedisMessageQueue.pop", "(self) -> MessageModel", queue_pop,
            "取出分数最低且已到期的消息，记入处理中哈希并返回；没有到期消息时返回 None。\n\n"
            "取出与记录在同一事务中完成。无法解析的成员移入重试集合（分数 +inf，永不到期，留待检查），"
            "解析错误照常抛给调用者。");
        ns["confirm"] = glue::function(m, "RedisMessageQueue.confirm", "(self, msg_id: str)",
                                       queue_confirm, "确认消息已处理完毕：删除其处理中记录。");
        ns["retry_failed"] = glue::function(
            m, "RedisMessageQueue.retry_failed", "(self, delay: int = 10)", queue_retry_failed,
            "把所有处理中的消息移入重试集合（delay 秒后到期），再把已到期的重试消息以当前时间为分数放回队列。");
    }, "基于 Redis 有序集合的优先级消息队列，带处理中与重试记录。");
}
