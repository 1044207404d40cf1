// halvora.message.redis.msgstore: a priority queue of messages kept in Redis.
//
// Three keys per queue: the queue itself (a sorted set of JSON texts scored
// by due time), `<key>_processing` (a hash from msg_id to the JSON text
// taken by pop) and `<key>_retry` (a sorted set of texts waiting to go back
// into the queue); with a lease a fourth, `<key>_leases` (a sorted set of
// msg_ids scored by the second their lease ends). Every move of a message
// between keys is one step on the server (a script, or a MULTI/EXEC
// transaction), so a client that dies half-way leaves the message where it
// was, never nowhere, and consumers racing for one member never record it
// twice. A member that cannot be delivered (not parsable, not text in the
// client's encoding, an id the client cannot send, a model that refuses
// it) is parked in the retry set at +inf with its bytes unchanged.
#include "glue.hpp"
#include "ops.hpp"

#include <algorithm>
#include <vector>

namespace py = pybind11;

namespace {

using glue::own;

// Now: the wall-clock Unix time in whole seconds, int(time.time()).
py::object now_seconds(glue::Call& c) {
    py::object t = glue::method(c, c.g("time"), "time");
    return own(PyNumber_Long(t.ptr()));
}

// {"decode_responses": True, **options}, refused when the options set
// decode_responses to a false value.
py::object decoded_options(glue::Call& c, py::object kwargs, py::handle options) {
    glue::set_item(c, kwargs, "decode_responses", py::handle(Py_True));
    if (PyDict_Update(kwargs.ptr(), options.ptr()) < 0) glue::throw_pending();
    py::object decode = glue::dict_get(c, kwargs, "decode_responses");
    if (!decode) glue::throw_pending();
    if (!glue::truth(decode))
        glue::value_error(c, py::str("RedisMessageQueue needs replies decoded as text: "
                                     "decode_responses must stay True"));
    return kwargs;
}

// Makes {key: value}, the {member: score} form that the client's zadd takes.
py::object single_mapping(py::handle key, py::handle value) {
    py::object d = own(PyDict_New());
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return d;
}

// A transaction pipeline of the client (MULTI ... EXEC on execute()).
py::object transaction(glue::Call& c, py::handle client) {
    return glue::method(c, client, "pipeline", py::handle(Py_True));
}

// Raises ValueError when the client's replies are not decoded text (a
// client without get_encoder is taken as it is).
void require_decoded(glue::Call& c, py::handle client) {
    py::object get_encoder = glue::attr_or(c, client, "get_encoder", py::handle());
    if (!get_encoder) return;
    py::object encoder = glue::call0(get_encoder);
    if (glue::truth(glue::attr(c, encoder, "decode_responses"))) return;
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
    py::object keyslot = glue::attr_or(c, client, "keyslot", py::handle());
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
    enum { SELF, HOST, PORT, DB, QUEUE_KEY, MODEL_CLASS, CLIENT, LEASE, REDIS_OPTIONS };
    py::handle self = c[SELF], host = c[HOST], port = c[PORT], db = c[DB], queue_key = c[QUEUE_KEY];
    py::handle given = c[CLIENT], lease = c[LEASE], options = c[REDIS_OPTIONS];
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
        py::object redis_cls = glue::attr(c, c.g("redis"), "Redis");
        if (PyDict_GET_SIZE(options.ptr()) == 0) {
            client = glue::call(c, redis_cls, {},
                                {{"host", host.ptr()}, {"port", port.ptr()}, {"db", db.ptr()},
                                 {"decode_responses", Py_True}});
        } else {
            py::object kwargs = own(PyDict_New());
            glue::set_item(c, kwargs, "host", host);
            glue::set_item(c, kwargs, "port", port);
            glue::set_item(c, kwargs, "db", db);
            kwargs = decoded_options(c, std::move(kwargs), options);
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
    glue::set_attr(c, self, "redis", client);
    glue::set_attr(c, self, "queue_key", queue_key);
    glue::set_attr(c, self, "processing_key", processing);
    glue::set_attr(c, self, "retry_key", retry);
    glue::set_attr(c, self, "model_class", c[MODEL_CLASS]);
    glue::set_attr(c, self, "lease", lease);
    glue::set_attr(c, self, "lease_key", lease_key);
    return py::none();
}

// from_url(cls, url, queue_key, model_class, *, lease, **redis_options):
// the client of Redis.from_url(url, decode_responses=True, **redis_options).
py::object queue_from_url(glue::Call& c) {
    enum { CLS, URL, QUEUE_KEY, MODEL_CLASS, LEASE, REDIS_OPTIONS };
    py::handle cls = c[CLS], url = c[URL];
    py::object kwargs = decoded_options(c, own(PyDict_New()), c[REDIS_OPTIONS]);
    py::object redis_cls = glue::attr(c, c.g("redis"), "Redis");
    py::object from_url = glue::attr(c, redis_cls, "from_url");
    py::object args = own(PyTuple_Pack(1, url.ptr()));
    py::object client = own(PyObject_Call(from_url.ptr(), args.ptr(), kwargs.ptr()));
    return glue::call(c, cls, {}, {{"queue_key", c[QUEUE_KEY].ptr()}, {"model_class", c[MODEL_CLASS].ptr()},
                                   {"client", client.ptr()}, {"lease", c[LEASE].ptr()}});
}

// push(self, message): ZADD queue_key (now + priority) text.
py::object queue_push(glue::Call& c) {
    enum { SELF, MESSAGE };
    py::handle self = c[SELF], message = c[MESSAGE];
    py::object now = now_seconds(c);
    py::object priority = glue::attr(c, message, "priority");
    py::object score = glue::truth(priority) ? own(PyNumber_Add(now.ptr(), priority.ptr())) : now;
    py::object text = glue::method(c, message, "model_dump_json");
    py::object client = glue::attr(c, self, "redis");
    py::object key = glue::attr(c, self, "queue_key");
    glue::method(c, client, "zadd", key, single_mapping(text, score));
    return py::none();
}

using glue::take_error;

// Server-side scripts, with the SHA-1 of their text that EVALSHA knows them
// by. Each runs as one step on the server, so no other client sees a member
// half-way between two keys.
struct Script {
    const char* source;
    const char* sha;
};

// POP: the head of the queue due by ARGV[1], read with cjson and, when its
// msg_id is a text (and ARGV[2] is "1"), recorded in the processing hash
// (and the leases, KEYS[3] at ARGV[3]) and removed: replies {member, id}.
// A member the script cannot read that way (not UTF-8, not JSON, no text
// msg_id) comes back untaken as {member}; nil when nothing is due. The
// writes come before the removal, so a failing write loses nothing.
// CLAIM: takes a member the client parsed, if still in the queue (1) or not
// (0). FIX: records a taken member under the id the model gave instead of
// the one the script read. PARK: a member nobody can take, into the retry
// set at +inf, out of the queue and of its processing record. EXPIRED: up
// to ARGV[3] entries whose lease ended by ARGV[1], into the retry set;
// also tells whether entries without a lease may exist. LEASELESS: one
// HSCAN step over the hash moving entries that have no lease. REQUEUE: up
// to ARGV[2] due retry members back into the queue.
constexpr Script POP_SCRIPT{R"LUA(local function utf8(s)
  if not string.find(s, '[\128-\255]') then return true end
  local i, n = 1, #s
  while i <= n do
    local a = string.byte(s, i)
    if a < 128 then
      i = i + 1
    elseif a >= 194 and a <= 223 then
      local b = string.byte(s, i + 1)
      if not b or b < 128 or b > 191 then return false end
      i = i + 2
    elseif a >= 224 and a <= 239 then
      local b, c = string.byte(s, i + 1, i + 2)
      if not c or b < 128 or b > 191 or c < 128 or c > 191 then return false end
      if (a == 224 and b < 160) or (a == 237 and b > 159) then return false end
      i = i + 3
    elseif a >= 240 and a <= 244 then
      local b, c, d = string.byte(s, i + 1, i + 3)
      if not d or b < 128 or b > 191 or c < 128 or c > 191 or d < 128 or d > 191 then return false end
      if (a == 240 and b < 144) or (a == 244 and b > 143) then return false end
      i = i + 4
    else
      return false
    end
  end
  return true
end
local m = redis.call('ZRANGEBYSCORE', KEYS[1], 0, ARGV[1], 'LIMIT', 0, 1)[1]
if not m then return false end
if ARGV[2] ~= '1' or not utf8(m) then return {m} end
local ok, doc = pcall(cjson.decode, m)
local id = nil
if ok and type(doc) == 'table' then id = doc['msg_id'] end
if type(id) ~= 'string' then return {m} end
redis.call('HSET', KEYS[2], id, m)
if KEYS[3] then redis.call('ZADD', KEYS[3], ARGV[3], id) end
redis.call('ZREM', KEYS[1], m)
return {m, id}
)LUA", "6d30e4fc717d3e61325793677a692a153f5b4471"};
constexpr Script CLAIM_SCRIPT{R"LUA(if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return 0 end
redis.call('HSET', KEYS[2], ARGV[2], ARGV[1])
if KEYS[3] then redis.call('ZADD', KEYS[3], ARGV[3], ARGV[2]) end
redis.call('ZREM', KEYS[1], ARGV[1])
return 1
)LUA", "8a93d58c05c25c56de8a56577641e93bf10cebb4"};
constexpr Script FIX_SCRIPT{R"LUA(if ARGV[2] == ARGV[3] or redis.call('HGET', KEYS[1], ARGV[2]) ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], ARGV[3], ARGV[1])
redis.call('HDEL', KEYS[1], ARGV[2])
if KEYS[2] then
  redis.call('ZADD', KEYS[2], ARGV[4], ARGV[3])
  redis.call('ZREM', KEYS[2], ARGV[2])
end
return 1
)LUA", "9a428ab111d60dc8d698c709da5cb0f4bbb084eb"};
constexpr Script PARK_SCRIPT{R"LUA(redis.call('ZADD', KEYS[3], 'inf', ARGV[1])
redis.call('ZREM', KEYS[1], ARGV[1])
if redis.call('HGET', KEYS[2], ARGV[2]) == ARGV[1] then
  redis.call('HDEL', KEYS[2], ARGV[2])
  if KEYS[4] then redis.call('ZREM', KEYS[4], ARGV[2]) end
end
return 1
)LUA", "346f9d4046af92751fbe591646049eec3d44f020"};
constexpr Script EXPIRED_SCRIPT{R"LUA(local n = tonumber(ARGV[3])
local ids = redis.call('ZRANGEBYSCORE', KEYS[2], '-inf', ARGV[1], 'LIMIT', 0, n)
for _, id in ipairs(ids) do
  local m = redis.call('HGET', KEYS[1], id)
  if m then
    redis.call('ZADD', KEYS[3], ARGV[2], m)
    redis.call('HDEL', KEYS[1], id)
  end
  redis.call('ZREM', KEYS[2], id)
end
local leaseless = 0
if #ids < n and redis.call('HLEN', KEYS[1]) > redis.call('ZCARD', KEYS[2]) then leaseless = 1 end
return {#ids, leaseless}
)LUA", "3a5484183d70d0e1451deb93cb3264dcd278c456"};
constexpr Script LEASELESS_SCRIPT{R"LUA(local r = redis.call('HSCAN', KEYS[1], ARGV[1], 'COUNT', ARGV[3])
local kv = r[2]
for i = 1, #kv, 2 do
  if not redis.call('ZSCORE', KEYS[2], kv[i]) then
    redis.call('ZADD', KEYS[3], ARGV[2], kv[i + 1])
    redis.call('HDEL', KEYS[1], kv[i])
  end
end
return r[1]
)LUA", "370f67220115b031d1e2174ce11018ebff1b7518"};
constexpr Script REQUEUE_SCRIPT{R"LUA(local ms = redis.call('ZRANGEBYSCORE', KEYS[1], 0, ARGV[1], 'LIMIT', 0, tonumber(ARGV[2]))
for _, m in ipairs(ms) do
  redis.call('ZADD', KEYS[2], ARGV[1], m)
  redis.call('ZREM', KEYS[1], m)
end
return #ms
)LUA", "5923bac9c45315be96364dae55377d0aa708e9ab"};

// obj.<name>(*argv[1:]) for an argument vector built at run time, argv[0]
// being obj (a variadic glue::method with a runtime length).
py::object method_argv(glue::Call& c, const char* name, std::vector<PyObject*>& argv) {
    PyObject* method = c.name(name);
    return own(PyObject_VectorcallMethod(method, argv.data(), argv.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Runs `s` with EVALSHA; when the server does not know it (its first use,
// after a restart or SCRIPT FLUSH) once more with EVAL, which also loads it
// for the next calls. `items` are the keys, then the arguments.
py::object run_script(glue::Call& c, py::handle client, const Script& s, size_t nkeys,
                      std::initializer_list<py::handle> items) {
    py::object numkeys = own(PyLong_FromSize_t(nkeys));
    std::vector<PyObject*> argv;
    argv.reserve(items.size() + 3);
    argv.push_back(client.ptr());
    PyObject* sha = c.name(s.sha);
    argv.push_back(sha);
    argv.push_back(numkeys.ptr());
    for (py::handle h : items) argv.push_back(h.ptr());
    py::object error;
    try {
        return method_argv(c, "evalsha", argv);
    } catch (py::error_already_set& e) {
        e.restore();
        error = take_error();
    }
    py::object exceptions = glue::attr(c, c.g("redis"), "exceptions");
    py::object noscript = glue::attr(c, exceptions, "NoScriptError");
    if (!PyErr_GivenExceptionMatches(error.ptr(), noscript.ptr())) glue::raise_instance(error);
    error = py::object();
    py::object source = own(PyUnicode_FromString(s.source));
    argv[1] = source.ptr();
    return method_argv(c, "eval", argv);
}

// client.execute_command(*args) with the reply's bytes left undecoded: the
// way to read members that are not text in the client's encoding.
template <class... A>
py::object undecoded(glue::Call& c, py::handle client, const char* command, const A&... args) {
    PyObject* cmd = c.name(command);
    return glue::call(c, glue::attr(c, client, "execute_command"), {cmd, py::handle(args).ptr()...},
                      {{"NEVER_DECODE", Py_True}});
}

// The error the client's own decoding of `raw` raises (UnicodeDecodeError),
// or an empty object when it decodes.
py::object decode_error(glue::Call& c, py::handle client, py::handle raw) {
    py::object encoder = glue::method(c, client, "get_encoder");
    py::object decode = glue::attr(c, encoder, "decode");
    try {
        glue::call(c, decode, {raw.ptr()}, {{"force", Py_True}});
        return py::object();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        e.restore();
        return take_error();
    }
}

// What one pop needs to know about its queue, read once per call.
struct PopKeys {
    py::handle self;
    py::object client, key, processing, lease_key, deadline;
    bool leased() const { return !lease_key.is_none(); }
};

// Parks a member that pop cannot deliver in the retry set with the score
// +inf (never due, kept for inspection), its bytes unchanged, removing it
// from the queue and from the processing record `id` (when the record still
// holds it) in the same step; then raises `error`, the reason. When parking
// fails the member stays where it was and that failure goes out instead,
// with `error` as its context.
[[noreturn]] void park(glue::Call& c, const PopKeys& k, py::handle raw, py::handle id, py::object error) {
    try {
        py::object retry = glue::attr(c, k.self, "retry_key");
        if (k.leased())
            run_script(c, k.client, PARK_SCRIPT, 4, {k.key, k.processing, retry, k.lease_key, raw, id});
        else
            run_script(c, k.client, PARK_SCRIPT, 3, {k.key, k.processing, retry, raw, id});
    } catch (py::error_already_set& e) {
        PyException_SetContext(e.value().ptr(), error.inc_ref().ptr());
        throw;
    }
    glue::raise_instance(error);
}

// True when the client sends and reads text as UTF-8, the only encoding
// the pop script can check members against.
bool utf8_client(glue::Call& c, py::handle client) {
    py::object get_encoder = glue::attr_or(c, client, "get_encoder", py::handle());
    if (!get_encoder) return false;
    py::object encoding = glue::attr_or(c, glue::call0(get_encoder), "encoding", py::handle());
    if (!encoding || !PyUnicode_Check(encoding.ptr())) return false;
    if (PyUnicode_CompareWithASCIIString(encoding.ptr(), "utf-8") == 0) return true;  // redis-py's default
    py::object lower = glue::method(c, encoding, "lower");
    py::object dashed = own(PyUnicode_FromString("utf-8")), plain = own(PyUnicode_FromString("utf8"));
    return glue::equals(lower, dashed) || glue::equals(lower, plain);
}

// pop(self): takes the first due member out of the queue and records it in
// the processing hash, in one script on the server: one round trip for a
// member whose msg_id the script can read, and one when nothing is due. A
// member it cannot read is parsed here and then claimed by a second script.
py::object queue_pop(glue::Call& c) {
    enum { SELF };
    py::handle self = c[SELF];
    py::object now = now_seconds(c);
    PopKeys k;
    k.self = self;
    k.client = glue::attr(c, self, "redis");
    k.key = glue::attr(c, self, "queue_key");
    k.processing = glue::attr(c, self, "processing_key");
    k.lease_key = glue::attr_or(c, self, "lease_key");
    if (k.leased()) k.deadline = own(PyNumber_Add(now.ptr(), glue::attr(c, self, "lease").ptr()));
    py::object zero = own(PyLong_FromLong(0));
    py::object one = own(PyLong_FromLong(1));
    py::handle mode = utf8_client(c, k.client) ? one : zero;
    for (;;) {
        py::object reply;
        try {
            reply = k.leased() ? run_script(c, k.client, POP_SCRIPT, 3, {k.key, k.processing, k.lease_key, now, mode, k.deadline})
                               : run_script(c, k.client, POP_SCRIPT, 2, {k.key, k.processing, now, mode});
        } catch (py::error_already_set& e) {
            // A member that is not text in the client's encoding (written by
            // another client) fails inside the client's reply decoding: read
            // its bytes undecoded and park them, or every later pop would
            // fail on it too.
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        }
        if (!reply) {
            PyObject* limit = c.name("LIMIT");
            py::object head = undecoded(c, k.client, "ZRANGEBYSCORE", k.key, zero, now, limit, zero, one);
            if (glue::length(head) == 0) continue;  // taken or parked by another consumer meanwhile
            py::object raw = own(PySequence_GetItem(head.ptr(), 0));
            py::object error = decode_error(c, k.client, raw);
            if (!error) continue;  // the queue changed meanwhile: read it again
            park(c, k, raw, py::str(""), std::move(error));
        }
        if (reply.is_none()) return py::none();
        py::object raw = own(PySequence_GetItem(reply.ptr(), 0));
        const bool taken = glue::length(reply) > 1;
        py::object recorded = taken ? own(PySequence_GetItem(reply.ptr(), 1)) : py::str("");

        // Everything the member itself can make fail happens here: the
        // parse, reading its msg_id, and encoding that id for the hash field
        // the way the client would send it. Any such failure parks the member
        // and goes to the caller; a failure of the server or the connection
        // leaves the member where it was.
        py::object message, msg_id, field;
        try {
            py::object model_class = glue::attr(c, self, "model_class");
            message = glue::method(c, model_class, "model_validate_json", raw);
            msg_id = glue::attr(c, message, "msg_id");
            if (!taken || !PyUnicode_CheckExact(msg_id.ptr()) || !glue::equals(msg_id, recorded)) {
                py::object encoder = glue::method(c, k.client, "get_encoder");
                field = glue::method(c, encoder, "encode", msg_id);
            }
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
            e.restore();
            py::object error = take_error();
            park(c, k, raw, recorded, std::move(error));  // the member's error goes to the caller
        }
        if (taken) {
            // The model gave another id than the script read: the record
            // moves to the model's id, which is what confirm will be given.
            if (field) {
                if (k.leased())
                    run_script(c, k.client, FIX_SCRIPT, 2, {k.processing, k.lease_key, raw, recorded, field, k.deadline});
                else
                    run_script(c, k.client, FIX_SCRIPT, 1, {k.processing, raw, recorded, field});
            }
            return message;
        }
        py::object got = k.leased()
            ? run_script(c, k.client, CLAIM_SCRIPT, 3, {k.key, k.processing, k.lease_key, raw, field, k.deadline})
            : run_script(c, k.client, CLAIM_SCRIPT, 2, {k.key, k.processing, raw, field});
        if (glue::truth(got)) return message;
        // Another consumer took the member first: it is theirs, and the
        // processing hash is left as they made it. Go on with the next due
        // member.
    }
}

// confirm(self, msg_id): HDEL processing_key msg_id; with a lease, the
// entry and its lease go together in one transaction.
py::object queue_confirm(glue::Call& c) {
    enum { SELF, MSG_ID };
    py::handle self = c[SELF], msg_id = c[MSG_ID];
    py::object client = glue::attr(c, self, "redis");
    py::object processing = glue::attr(c, self, "processing_key");
    py::object lease_key = glue::attr_or(c, self, "lease_key");
    if (lease_key.is_none()) {
        glue::method(c, client, "hdel", processing, msg_id);
        return py::none();
    }
    py::object pipe = transaction(c, client);
    glue::method(c, pipe, "hdel", processing, msg_id);
    glue::method(c, pipe, "zrem", lease_key, msg_id);
    glue::method(c, pipe, "execute");
    return py::none();
}

// Entries moved per transaction or script: small enough that each step
// holds the server for well under a millisecond.
constexpr Py_ssize_t BATCH = 500;

// After a read whose reply the client could not decode (UnicodeDecodeError;
// any other error goes out): keeps the first such error of the call in
// `error`, so the read can be made again undecoded.
void keep_decode_error(py::error_already_set& e, py::object& error) {
    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
    e.restore();
    py::object taken = take_error();
    if (!error) error = std::move(taken);
}

// client.<method>(*args); when the client cannot decode the reply, the
// same read as `command` with the bytes undecoded (`raw` then true), the
// decoding error kept in `error`.
template <class... A>
py::object read_or_undecoded(glue::Call& c, py::handle client, const char* method, const char* command,
                             py::object& error, bool& raw, const A&... args) {
    try {
        return glue::method(c, client, method, args...);
    } catch (py::error_already_set& e) {
        keep_decode_error(e, error);
    }
    raw = true;
    return undecoded(c, client, command, args...);
}

// name(key, *items[lo:hi]) on the pipeline `pipe`.
void pipe_call(glue::Call& c, py::handle pipe, const char* name, py::handle key, py::handle items,
               Py_ssize_t lo, Py_ssize_t hi) {
    py::object slice = own(PyList_GetSlice(items.ptr(), lo, hi));
    py::object head = own(PyTuple_Pack(1, key.ptr()));
    py::object rest = own(PyList_AsTuple(slice.ptr()));
    py::object args = own(PySequence_Concat(head.ptr(), rest.ptr()));
    own(PyObject_Call(glue::attr(c, pipe, name).ptr(), args.ptr(), nullptr));
}

// {members[i]: scores[i] for lo <= i < hi} (a score list of one entry
// scores every member with it).
py::object mapping_of(py::handle members, py::handle scores, Py_ssize_t lo, Py_ssize_t hi) {
    py::object d = own(PyDict_New());
    const bool one = PyList_GET_SIZE(scores.ptr()) == 1;
    for (Py_ssize_t i = lo; i < hi; ++i) {
        py::object m = glue::borrow(PyList_GET_ITEM(members.ptr(), i));
        py::object s = glue::borrow(PyList_GET_ITEM(scores.ptr(), one ? 0 : i));
        if (PyDict_SetItem(d.ptr(), m.ptr(), s.ptr()) < 0) throw py::error_already_set();
    }
    return d;
}

// retry_failed(self, delay=10): processing entries into the retry set (due
// after `delay`), then due retry members back into the queue (scored now).
// Moves go in transactions (or, with a lease, scripts) of at most BATCH
// entries, adding before removing, so a large backlog never holds the
// server for long and an error leaves each entry in one place. Without a
// lease every processing entry moves; with one only those whose lease has
// ended, or that have none, and only the due part of the leases is read.
// A member that is not text in the client's encoding moves with its bytes
// unchanged, but is parked in the retry set at +inf instead of coming due;
// its decoding error is raised once everything else has moved.
py::object queue_retry_failed(glue::Call& c) {
    enum { SELF, DELAY };
    py::handle self = c[SELF], delay = c[DELAY];
    py::object now = now_seconds(c);
    py::object client = glue::attr(c, self, "redis");
    py::object processing_key = glue::attr(c, self, "processing_key");
    py::object retry_key = glue::attr(c, self, "retry_key");
    py::object lease_key = glue::attr_or(c, self, "lease_key");
    py::object inf = own(PyFloat_FromDouble(Py_HUGE_VAL));
    py::object zero = own(PyLong_FromLong(0));
    py::object batch = own(PyLong_FromSsize_t(BATCH));
    py::object error;

    if (!lease_key.is_none()) {
        py::object due = own(PyNumber_Add(now.ptr(), delay.ptr()));
        bool leaseless = false;
        for (;;) {
            py::object r = run_script(c, client, EXPIRED_SCRIPT, 3,
                                      {processing_key, lease_key, retry_key, now, due, batch});
            py::object moved = own(PySequence_GetItem(r.ptr(), 0));
            leaseless = glue::truth(own(PySequence_GetItem(r.ptr(), 1)));
            if (!glue::compare(moved, batch, Py_GE)) break;
        }
        if (leaseless) {
            py::object cursor = zero;
            do {
                cursor = run_script(c, client, LEASELESS_SCRIPT, 3,
                                    {processing_key, lease_key, retry_key, cursor, due, batch});
            } while (!glue::equals(cursor, py::str("0")) && !glue::equals(cursor, zero));
        }
        py::object key = glue::attr(c, self, "queue_key");
        for (;;) {
            py::object moved = run_script(c, client, REQUEUE_SCRIPT, 2, {retry_key, key, now, batch});
            if (!glue::compare(moved, batch, Py_GE)) break;
        }
        return py::none();
    }

    bool raw_entries = false;
    py::object entries = read_or_undecoded(c, client, "hgetall", "HGETALL", error, raw_entries, processing_key);
    if (glue::length(entries) > 0) {
        py::object due = own(PyNumber_Add(now.ptr(), delay.ptr()));
        py::object members = own(PyList_New(0)), scores = own(PyList_New(0)), ids = own(PyList_New(0));
        py::object items = glue::method(c, entries, "items");
        py::object it = own(PyObject_GetIter(items.ptr()));
        while (PyObject* pair = PyIter_Next(it.ptr())) {
            py::object p = own(pair);
            py::object id = own(PySequence_GetItem(p.ptr(), 0));
            py::object raw = own(PySequence_GetItem(p.ptr(), 1));
            py::handle score = raw_entries && decode_error(c, client, raw) ? inf : due;
            if (PyList_Append(members.ptr(), raw.ptr()) < 0 || PyList_Append(scores.ptr(), score.ptr()) < 0 ||
                PyList_Append(ids.ptr(), id.ptr()) < 0)
                throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
        for (Py_ssize_t lo = 0; lo < n; lo += BATCH) {
            const Py_ssize_t hi = std::min(n, lo + BATCH);
            py::object pipe = transaction(c, client);
            glue::method(c, pipe, "zadd", retry_key, mapping_of(members, scores, lo, hi));
            pipe_call(c, pipe, "hdel", processing_key, ids, lo, hi);
            glue::method(c, pipe, "execute");
        }
    }

    bool raw_members = false;
    py::object members =
        read_or_undecoded(c, client, "zrangebyscore", "ZRANGEBYSCORE", error, raw_members, retry_key, zero, now);
    if (glue::length(members) > 0) {
        py::object key = glue::attr(c, self, "queue_key");
        py::object back = own(PyList_New(0)), parked = own(PyList_New(0));
        py::object it = own(PyObject_GetIter(members.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object r = own(raw);
            py::handle into = raw_members && decode_error(c, client, r) ? parked : back;
            if (PyList_Append(into.ptr(), r.ptr()) < 0) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object now_score = own(PyList_New(0)), inf_score = own(PyList_New(0));
        if (PyList_Append(now_score.ptr(), now.ptr()) < 0 || PyList_Append(inf_score.ptr(), inf.ptr()) < 0)
            throw py::error_already_set();
        const Py_ssize_t np = PyList_GET_SIZE(parked.ptr());
        for (Py_ssize_t lo = 0; lo < np; lo += BATCH) {
            py::object pipe = transaction(c, client);
            glue::method(c, pipe, "zadd", retry_key, mapping_of(parked, inf_score, lo, std::min(np, lo + BATCH)));
            glue::method(c, pipe, "execute");
        }
        const Py_ssize_t nb = PyList_GET_SIZE(back.ptr());
        for (Py_ssize_t lo = 0; lo < nb; lo += BATCH) {
            const Py_ssize_t hi = std::min(nb, lo + BATCH);
            py::object pipe = transaction(c, client);
            glue::method(c, pipe, "zadd", key, mapping_of(back, now_score, lo, hi));
            pipe_call(c, pipe, "zrem", retry_key, back, lo, hi);
            glue::method(c, pipe, "execute");
        }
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
            "选取、移除与记录由服务器上的一段脚本一步完成（一次往返；脚本用 cjson 读取 msg_id），"
            "只有真正移除了该成员的消费者才会记录它，因此多个消费者可以同时消费同一队列。"
            "有租约时同时记录租约。无法取出的成员（无法解析、无法解码、id 无法发送、消息类拒绝）"
            "原样移入重试集合（分数 +inf，永不到期，留待检查），错误照常抛给调用者，"
            "下一次 pop 继续处理后面的消息。");
        ns["confirm"] = glue::function(m, "RedisMessageQueue.confirm", "(self, msg_id: str)",
                                       queue_confirm, "确认消息已处理完毕：删除其处理中记录（有租约时连同租约，在同一事务中）。");
        ns["retry_failed"] = glue::function(
            m, "RedisMessageQueue.retry_failed", "(self, delay: int = 10)", queue_retry_failed,
            "把所有处理中的消息移入重试集合（delay 秒后到期），再把已到期的重试消息以当前时间为分数放回队列。\n\n"
            "每批至多 500 条，逐批以事务或脚本移动。有租约时只移动租约已过期或没有租约的处理中消息，"
            "且只读取已到期的租约。\n\n"
            "无法解码的成员原样留在重试集合（分数 +inf），其余照常移动，之后再抛出解码错误。");
    }, "基于 Redis 有序集合的优先级消息队列，带处理中与重试记录。");
}
