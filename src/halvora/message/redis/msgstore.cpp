// halvora.message.redis.msgstore: a priority queue of messages kept in Redis.
//
// Three keys per queue: the queue itself (a sorted set of JSON texts scored
// by due time), `<key>_processing` (a hash from msg_id to the JSON text
// taken by pop) and `<key>_retry` (a sorted set of texts waiting to go back
// into the queue). Every move of a message between two keys is one step on
// the server (pop's take script, or a MULTI/EXEC transaction), so a client
// that dies half-way leaves the message where it was, never nowhere, and
// consumers racing for one member never record it twice. A member that
// cannot be delivered (not parsable, or not text in the client's encoding)
// is parked in the retry set at +inf with its bytes unchanged.
#include "glue.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

using glue::own;

// Now: the wall-clock Unix time in whole seconds, int(time.time()).
py::object now_seconds(glue::Call& c) {
    py::object t = glue::method(c.g("time"), c.name("time"));
    return own(PyNumber_Long(t.ptr()));
}

py::object single_mapping(py::handle key, py::handle value) {
    py::object d = own(PyDict_New());
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return d;
}

// A transaction pipeline of the client (MULTI ... EXEC on execute()).
py::object transaction(glue::Call& c, py::handle client) {
    return glue::method(client, c.name("pipeline"), py::handle(Py_True));
}

// Raises ValueError when the client's replies are not decoded text (a
// client without get_encoder is taken as it is).
void require_decoded(glue::Call& c, py::handle client) {
    py::object get_encoder = glue::attr_or(client, c.name("get_encoder"), py::handle());
    if (!get_encoder) return;
    py::object encoder = glue::call0(get_encoder);
    if (glue::truth(glue::attr(encoder, c.name("decode_responses")))) return;
    glue::value_error(c, py::str("RedisMessageQueue needs a client whose replies are decoded text: "
                                 "create it with decode_responses=True"));
}

// The lease argument: None, or a whole number of seconds above 0.
void check_lease(glue::Call& c, py::handle lease) {
    if (lease.is_none()) return;
    if (!PyLong_Check(lease.ptr()) || PyBool_Check(lease.ptr()))
        glue::raise(c.g("TypeError"), "lease must be a whole number of seconds (int) or None");
    if (!glue::compare(lease, own(PyLong_FromLong(0)), Py_GT))
        glue::value_error(c, py::str("lease must be at least 1 second"));
}

// With a cluster client (one that has keyslot), every key of the queue must
// lie in one slot, since pop's script and the transactions touch several of
// them at once. The slots come from the client's own keyslot: no command.
void check_slots(glue::Call& c, py::handle client, py::handle base, std::initializer_list<py::handle> keys) {
    py::object keyslot = glue::attr_or(client, c.name("keyslot"), py::handle());
    if (!keyslot || !PyCallable_Check(keyslot.ptr())) return;
    py::object first;
    bool differ = false;
    for (py::handle k : keys) {
        py::object slot = glue::call0(keyslot, k);
        if (!first) first = slot;
        else if (!glue::equals(first, slot)) differ = true;
    }
    if (!differ) return;
    py::object names = own(PyList_New(0));
    for (py::handle k : keys)
        if (PyList_Append(names.ptr(), own(PyObject_Repr(k.ptr())).ptr()) < 0) throw py::error_already_set();
    py::object joined = own(PyUnicode_Join(py::str(", ").ptr(), names.ptr()));
    py::object msg = own(PyUnicode_FromFormat(
        "the queue's keys %U map to different Redis Cluster slots; put the queue key in a hash tag "
        "so that all of them share one slot, e.g. queue_key='{%U}'",
        joined.ptr(), base.ptr()));
    glue::value_error(c, msg);
}

// __init__(self, host, port, db, queue_key, model_class, *, client, lease,
// **redis_options)
py::object queue_init(glue::Call& c) {
    py::handle self = c[0], host = c[1], port = c[2], db = c[3], queue_key = c[4];
    py::handle given = c[6], lease = c[7], options = c[8];
    check_lease(c, lease);
    py::object client;
    if (!given.is_none()) {
        // An existing client is used as it is; the connection arguments
        // would have nothing to act on.
        bool others = PyDict_GET_SIZE(options.ptr()) != 0 ||
                      !glue::equals(host, py::str("localhost")) ||
                      !glue::equals(port, own(PyLong_FromLong(6379))) ||
                      !glue::equals(db, own(PyLong_FromLong(0)));
        if (others)
            glue::raise(c.g("TypeError"),
                        "RedisMessageQueue() takes either client= or the connection arguments "
                        "(host, port, db, Redis options), not both");
        require_decoded(c, given);
        client = py::reinterpret_borrow<py::object>(given);
    } else {
        py::object redis_cls = glue::attr(c.g("redis"), c.name("Redis"));
        if (PyDict_GET_SIZE(options.ptr()) == 0) {
            PyObject* argv[] = {host.ptr(), port.ptr(), db.ptr(), Py_True};
            py::object kwnames = own(PyTuple_Pack(4, c.name("host"), c.name("port"), c.name("db"),
                                                  c.name("decode_responses")));
            client = own(PyObject_Vectorcall(redis_cls.ptr(), argv, 0, kwnames.ptr()));
        } else {
            py::object kwargs = own(PyDict_New());
            if (PyDict_SetItem(kwargs.ptr(), c.name("host"), host.ptr()) < 0 ||
                PyDict_SetItem(kwargs.ptr(), c.name("port"), port.ptr()) < 0 ||
                PyDict_SetItem(kwargs.ptr(), c.name("db"), db.ptr()) < 0 ||
                PyDict_SetItem(kwargs.ptr(), c.name("decode_responses"), Py_True) < 0 ||
                PyDict_Update(kwargs.ptr(), options.ptr()) < 0)
                throw py::error_already_set();
            py::object decode = glue::borrow(PyDict_GetItemWithError(kwargs.ptr(), c.name("decode_responses")));
            if (!decode) throw py::error_already_set();
            if (!glue::truth(decode))
                glue::value_error(c, py::str("RedisMessageQueue needs replies decoded as text: "
                                             "decode_responses must stay True"));
            py::object empty = own(PyTuple_New(0));
            client = own(PyObject_Call(redis_cls.ptr(), empty.ptr(), kwargs.ptr()));
        }
    }
    py::object empty = own(PyUnicode_FromString(""));
    py::object base = own(PyObject_Format(queue_key.ptr(), empty.ptr()));
    py::object processing = own(PyUnicode_FromFormat("%U_processing", base.ptr()));
    py::object retry = own(PyUnicode_FromFormat("%U_retry", base.ptr()));
    py::object lease_key = lease.is_none() ? py::none() : own(PyUnicode_FromFormat("%U_leases", base.ptr()));
    if (lease.is_none())
        check_slots(c, client, base, {queue_key, processing, retry});
    else
        check_slots(c, client, base, {queue_key, processing, retry, lease_key});
    if (PyObject_SetAttr(self.ptr(), c.name("redis"), client.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), c.name("queue_key"), queue_key.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), c.name("processing_key"), processing.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), c.name("retry_key"), retry.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), c.name("model_class"), c[5].ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), c.name("lease"), lease.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), c.name("lease_key"), lease_key.ptr()) < 0)
        throw py::error_already_set();
    return py::none();
}

// from_url(cls, url, queue_key, model_class, *, lease, **redis_options):
// the client of Redis.from_url(url, decode_responses=True, **redis_options).
py::object queue_from_url(glue::Call& c) {
    py::handle cls = c[0], url = c[1], options = c[5];
    py::object kwargs = own(PyDict_New());
    if (PyDict_SetItem(kwargs.ptr(), c.name("decode_responses"), Py_True) < 0 ||
        PyDict_Update(kwargs.ptr(), options.ptr()) < 0)
        throw py::error_already_set();
    py::object decode = glue::borrow(PyDict_GetItemWithError(kwargs.ptr(), c.name("decode_responses")));
    if (!decode) throw py::error_already_set();
    if (!glue::truth(decode))
        glue::value_error(c, py::str("RedisMessageQueue needs replies decoded as text: "
                                     "decode_responses must stay True"));
    py::object redis_cls = glue::attr(c.g("redis"), c.name("Redis"));
    py::object from_url = glue::attr(redis_cls, c.name("from_url"));
    py::object args = own(PyTuple_Pack(1, url.ptr()));
    py::object client = own(PyObject_Call(from_url.ptr(), args.ptr(), kwargs.ptr()));
    return glue::call(c, cls, {}, {{"queue_key", c[2].ptr()}, {"model_class", c[3].ptr()},
                                   {"client", client.ptr()}, {"lease", c[4].ptr()}});
}

// push(self, message): ZADD queue_key (now + priority) text.
py::object queue_push(glue::Call& c) {
    py::handle self = c[0], message = c[1];
    py::object now = now_seconds(c);
    py::object priority = glue::attr(message, c.name("priority"));
    py::object score = glue::truth(priority) ? own(PyNumber_Add(now.ptr(), priority.ptr())) : now;
    py::object text = glue::method(message, c.name("model_dump_json"));
    py::object client = glue::attr(self, c.name("redis"));
    py::object key = glue::attr(self, c.name("queue_key"));
    glue::method(client, c.name("zadd"), key, single_mapping(text, score));
    return py::none();
}

using glue::take_error;

// The take of pop, run by the server as one step: the member leaves the
// queue, and only the consumer whose ZREM removed it records it in the
// processing hash. KEYS: queue, processing hash; ARGV: member, msg_id.
// Replies 1 when this call took the member, 0 when another consumer had.
constexpr const char* TAKE_SCRIPT =
    "if redis.call('ZREM', KEYS[1], ARGV[1]) == 1 then "
    "redis.call('HSET', KEYS[2], ARGV[2], ARGV[1]) return 1 end return 0";
// SHA-1 of TAKE_SCRIPT, the name EVALSHA knows it by.
constexpr const char* TAKE_SHA = "f65aa005ca7227260cc6925ae92b088abff39995";

// Runs the take script with EVALSHA; when the server does not know it (its
// first use, after a restart or SCRIPT FLUSH) once more with EVAL, which
// also loads it for the next calls. True when this call took the member.
bool take(glue::Call& c, py::handle client, py::handle key, py::handle processing_key,
          py::handle raw, py::handle msg_id) {
    py::object two = own(PyLong_FromLong(2));
    PyObject* argv[] = {client.ptr(), c.name(TAKE_SHA), two.ptr(), key.ptr(), processing_key.ptr(),
                        raw.ptr(), msg_id.ptr()};
    PyObject* r = PyObject_VectorcallMethod(c.name("evalsha"), argv, 7 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nullptr);
    if (!r) {
        py::object error = take_error();
        py::object exceptions = glue::attr(c.g("redis"), c.name("exceptions"));
        py::object noscript = glue::attr(exceptions, c.name("NoScriptError"));
        if (!PyErr_GivenExceptionMatches(error.ptr(), noscript.ptr())) glue::raise_instance(error);
        error = py::object();
        py::object script = own(PyUnicode_FromString(TAKE_SCRIPT));
        argv[1] = script.ptr();
        r = PyObject_VectorcallMethod(c.name("eval"), argv, 7 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    return glue::truth(own(r));
}

// client.execute_command(*args) with the reply's bytes left undecoded: the
// way to read members that are not text in the client's encoding.
py::object undecoded(glue::Call& c, py::handle client, std::initializer_list<PyObject*> args) {
    return glue::call(c, glue::attr(client, c.name("execute_command")), args,
                      {{"NEVER_DECODE", Py_True}});
}

// The error the client's own decoding of `raw` raises (UnicodeDecodeError),
// or an empty object when it decodes.
py::object decode_error(glue::Call& c, py::handle client, py::handle raw) {
    py::object encoder = glue::method(client, c.name("get_encoder"));
    py::object decode = glue::attr(encoder, c.name("decode"));
    PyObject* argv[] = {raw.ptr(), Py_True};
    py::object kwnames = own(PyTuple_Pack(1, c.name("force")));
    PyObject* r = PyObject_Vectorcall(decode.ptr(), argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
    if (r) {
        Py_DECREF(r);
        return py::object();
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    return take_error();
}

// Parks a member that pop cannot deliver in the retry set with the score
// +inf (never due, kept for inspection), its bytes unchanged, removing it
// from the queue in the same transaction; then raises `error`, the reason.
// When parking fails the member stays in the queue and that failure goes
// out instead, with `error` as its context.
[[noreturn]] void park(glue::Call& c, py::handle self, py::handle client, py::handle key,
                       py::handle raw, py::object error) {
    try {
        py::object inf = own(PyFloat_FromDouble(Py_HUGE_VAL));
        py::object pipe = transaction(c, client);
        glue::method(pipe, c.name("zrem"), key, raw);
        glue::method(pipe, c.name("zadd"), glue::attr(self, c.name("retry_key")), single_mapping(raw, inf));
        glue::method(pipe, c.name("execute"));
    } catch (py::error_already_set& e) {
        PyException_SetContext(e.value().ptr(), error.inc_ref().ptr());
        throw;
    }
    glue::raise_instance(error);
}

// pop(self): takes the first due member out of the queue and records it in
// the processing hash, both in one server-side step (the take script).
py::object queue_pop(glue::Call& c) {
    py::handle self = c[0];
    py::object now = now_seconds(c);
    py::object client = glue::attr(self, c.name("redis"));
    py::object key = glue::attr(self, c.name("queue_key"));
    py::object zero = own(PyLong_FromLong(0));
    py::object one = own(PyLong_FromLong(1));
    py::object range_kw = own(PyTuple_Pack(2, c.name("start"), c.name("num")));
    for (;;) {
        PyObject* argv[] = {client.ptr(), key.ptr(), zero.ptr(), now.ptr(), zero.ptr(), one.ptr()};
        PyObject* got = PyObject_VectorcallMethod(c.name("zrangebyscore"), argv,
                                                  4 | PY_VECTORCALL_ARGUMENTS_OFFSET, range_kw.ptr());
        if (!got) {
            // A member that is not text in the client's encoding (written by
            // another client) fails inside the client's reply decoding: read
            // its bytes undecoded and park them, or every later pop would
            // fail on it too.
            glue::absorb(PyExc_UnicodeDecodeError);
            py::object reply = undecoded(c, client, {c.name("ZRANGEBYSCORE"), key.ptr(), zero.ptr(),
                                                     now.ptr(), c.name("LIMIT"), zero.ptr(), one.ptr()});
            Py_ssize_t n = PyObject_Length(reply.ptr());
            if (n < 0) throw py::error_already_set();
            if (n == 0) continue;  // taken or parked by another consumer meanwhile
            py::object raw = own(PySequence_GetItem(reply.ptr(), 0));
            py::object error = decode_error(c, client, raw);
            if (!error) continue;  // the queue changed meanwhile: read it again
            park(c, self, client, key, raw, std::move(error));
        }
        py::object reply = own(got);
        Py_ssize_t n = PyObject_Length(reply.ptr());
        if (n < 0) throw py::error_already_set();
        if (n == 0) return py::none();
        py::object raw = own(PySequence_GetItem(reply.ptr(), 0));

        // Everything the member itself can make fail happens here, before the
        // take: the parse, reading its msg_id, and encoding that id for the
        // hash field the way the client would send it. Any such failure parks
        // the member and goes to the caller; a failure of the take itself (the
        // server, the connection) leaves the member in the queue.
        py::object message, field;
        try {
            py::object model_class = glue::attr(self, c.name("model_class"));
            message = glue::method(model_class, c.name("model_validate_json"), raw);
            py::object msg_id = glue::attr(message, c.name("msg_id"));
            py::object encoder = glue::method(client, c.name("get_encoder"));
            field = glue::method(encoder, c.name("encode"), msg_id);
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
            e.restore();
            park(c, self, client, key, raw, take_error());  // the member's error goes to the caller
        }
        if (take(c, client, key, glue::attr(self, c.name("processing_key")), raw, field)) return message;
        // Another consumer removed the member first: it is theirs, and the
        // processing hash is left as they made it. Go on with the next due
        // member.
    }
}

// confirm(self, msg_id): HDEL processing_key msg_id.
py::object queue_confirm(glue::Call& c) {
    py::handle self = c[0];
    py::object client = glue::attr(self, c.name("redis"));
    glue::method(client, c.name("hdel"), glue::attr(self, c.name("processing_key")), c[1]);
    return py::none();
}

// After a read whose reply the client could not decode (the pending
// UnicodeDecodeError; any other error goes out): keeps the first such error
// of the call in `error`, so the read can be made again undecoded.
void keep_decode_error(py::object& error) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    py::object e = take_error();
    if (!error) error = std::move(e);
}

// retry_failed(self, delay=10): every processing entry into the retry set
// (due after `delay`), then every due retry member back into the queue
// (scored now); each of the two moves is one transaction, adding before
// removing. A member that is not text in the client's encoding moves with
// its bytes unchanged, but is parked in the retry set at +inf instead of
// coming due; its decoding error is raised once everything else has moved.
py::object queue_retry_failed(glue::Call& c) {
    py::handle self = c[0], delay = c[1];
    py::object now = now_seconds(c);
    py::object client = glue::attr(self, c.name("redis"));
    py::object processing_key = glue::attr(self, c.name("processing_key"));
    py::object retry_key = glue::attr(self, c.name("retry_key"));
    py::object inf = own(PyFloat_FromDouble(Py_HUGE_VAL));
    py::object error;

    PyObject* got = PyObject_CallMethodOneArg(client.ptr(), c.name("hgetall"), processing_key.ptr());
    bool raw_entries = !got;
    if (raw_entries) keep_decode_error(error);
    py::object entries = raw_entries ? undecoded(c, client, {c.name("HGETALL"), processing_key.ptr()})
                                     : own(got);
    Py_ssize_t n = PyObject_Length(entries.ptr());
    if (n < 0) throw py::error_already_set();
    if (n > 0) {
        py::object due = own(PyNumber_Add(now.ptr(), delay.ptr()));
        py::object mapping = own(PyDict_New());
        py::object ids = own(PyList_New(0));
        py::object items = glue::method(entries, c.name("items"));
        py::object it = own(PyObject_GetIter(items.ptr()));
        while (PyObject* pair = PyIter_Next(it.ptr())) {
            py::object p = own(pair);
            py::object id = own(PySequence_GetItem(pair, 0));
            py::object raw = own(PySequence_GetItem(pair, 1));
            py::handle score = raw_entries && decode_error(c, client, raw) ? inf : due;
            if (PyDict_SetItem(mapping.ptr(), raw.ptr(), score.ptr()) < 0 ||
                PyList_Append(ids.ptr(), id.ptr()) < 0)
                throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object pipe = transaction(c, client);
        glue::method(pipe, c.name("zadd"), retry_key, mapping);
        py::object hdel = glue::attr(pipe, c.name("hdel"));
        py::object args = own(PyList_AsTuple(ids.ptr()));
        args = own(PySequence_Concat(py::make_tuple(processing_key).ptr(), args.ptr()));
        own(PyObject_Call(hdel.ptr(), args.ptr(), nullptr));
        glue::method(pipe, c.name("execute"));
    }

    py::object zero = own(PyLong_FromLong(0));
    PyObject* argv[] = {client.ptr(), retry_key.ptr(), zero.ptr(), now.ptr()};
    got = PyObject_VectorcallMethod(c.name("zrangebyscore"), argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    nullptr);
    bool raw_members = !got;
    if (raw_members) keep_decode_error(error);
    py::object members =
        raw_members ? undecoded(c, client, {c.name("ZRANGEBYSCORE"), retry_key.ptr(), zero.ptr(), now.ptr()})
                    : own(got);
    Py_ssize_t k = PyObject_Length(members.ptr());
    if (k < 0) throw py::error_already_set();
    if (k > 0) {
        py::object key = glue::attr(self, c.name("queue_key"));
        py::object mapping = own(PyDict_New());
        py::object parked = own(PyDict_New());
        py::object args = own(PyList_New(0));
        if (PyList_Append(args.ptr(), retry_key.ptr()) < 0) throw py::error_already_set();
        py::object it = own(PyObject_GetIter(members.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object r = own(raw);
            if (raw_members && decode_error(c, client, r)) {
                if (PyDict_SetItem(parked.ptr(), raw, inf.ptr()) < 0) throw py::error_already_set();
            } else if (PyDict_SetItem(mapping.ptr(), raw, now.ptr()) < 0 || PyList_Append(args.ptr(), raw) < 0) {
                throw py::error_already_set();
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object pipe = transaction(c, client);
        if (PyDict_GET_SIZE(mapping.ptr())) glue::method(pipe, c.name("zadd"), key, mapping);
        if (PyDict_GET_SIZE(parked.ptr())) glue::method(pipe, c.name("zadd"), retry_key, parked);
        if (PyDict_GET_SIZE(mapping.ptr())) {
            py::object zrem = glue::attr(pipe, c.name("zrem"));
            args = own(PyList_AsTuple(args.ptr()));
            own(PyObject_Call(zrem.ptr(), args.ptr(), nullptr));
        }
        glue::method(pipe, c.name("execute"));
    }
    if (error) glue::raise_instance(error);
    return py::none();
}

}  // namespace

HALVORA_MODULE(msgstore) {
    m.attr("redis") = glue::import("redis");
    m.attr("time") = glue::import("time");
    m.attr("Type") = glue::import_from("typing", "Type");
    m.attr("MessageModel") = glue::import_from("halvora.message.message", "MessageModel");

    m.attr("RedisMessageQueue") = glue::make_class(m, "RedisMessageQueue", py::tuple(), [&](py::object ns) {
        ns["__init__"] = glue::function(
            m, "RedisMessageQueue.__init__",
            "(self, host: str = 'localhost', port: int = 6379, db: int = 0, "
            "queue_key: str = 'message_queue', model_class: Type[MessageModel] = MessageModel, "
            "*, client=None, lease=None, **redis_options)",
            queue_init,
            "连接参数与队列键名。构造时不发送任何 Redis 命令。\n\n"
            "Args:\n    host (str): Redis 主机，默认 \"localhost\"。\n"
            "    port (int): 端口，默认 6379。\n    db (int): 数据库编号，默认 0。\n"
            "    queue_key (str): 队列有序集合的键名，默认 \"message_queue\"；"
            "处理中哈希为其后加 \"_processing\"，重试有序集合为其后加 \"_retry\"。\n"
            "    model_class: 消息类，默认 MessageModel。\n"
            "    client: 现成的客户端（Redis、RedisCluster 或 Sentinel 的 master_for(...)），原样用作 .redis；"
            "其回复须为解码后的文本（decode_responses=True）。与 host、port、db 或其他选项不可同时给出。\n"
            "    lease (int): 租约秒数。给出时 pop 同时在 \"<queue_key>_leases\" 有序集合中记录租约，"
            "retry_failed 只移动租约已过期（或没有租约）的处理中消息，多个接收者可共用一个队列键。\n"
            "    **redis_options: 其他 Redis 构造参数（password、username、ssl、socket_timeout、retry 等）。");
        ns["from_url"] = glue::classmethod(glue::function(
            m, "RedisMessageQueue.from_url",
            "(cls, url: str, queue_key: str = 'message_queue', model_class: Type[MessageModel] = MessageModel, "
            "*, lease=None, **redis_options)",
            queue_from_url,
            "由 URL 建立队列：客户端为 Redis.from_url(url, decode_responses=True, **redis_options)。"));
        ns["push"] = glue::function(
            m, "RedisMessageQueue.push", "(self, message: MessageModel)", queue_push,
            "把消息的 JSON 文本加入队列，分数为当前整秒时间加优先级（即到期时间）。");
        ns["pop"] = glue::function(
            m, "RedisMessageQueue.pop", "(self) -> MessageModel", queue_pop,
            "取出分数最低且已到期的消息，记入处理中哈希并返回；没有到期消息时返回 None。\n\n"
            "取出与记录由服务器上的一段脚本一步完成：只有真正移除了该成员的消费者才会记录它，"
            "因此多个消费者可以同时消费同一队列。无法解析或无法解码的成员原样移入重试集合"
            "（分数 +inf，永不到期，留待检查），错误照常抛给调用者，下一次 pop 继续处理后面的消息。");
        ns["confirm"] = glue::function(m, "RedisMessageQueue.confirm", "(self, msg_id: str)",
                                       queue_confirm, "确认消息已处理完毕：删除其处理中记录。");
        ns["retry_failed"] = glue::function(
            m, "RedisMessageQueue.retry_failed", "(self, delay: int = 10)", queue_retry_failed,
            "把所有处理中的消息移入重试集合（delay 秒后到期），再把已到期的重试消息以当前时间为分数放回队列。\n\n"
            "无法解码的成员原样留在重试集合（分数 +inf），其余照常移动，之后再抛出解码错误。");
    }, "基于 Redis 有序集合的优先级消息队列，带处理中与重试记录。");
}
