import json
import math
import multiprocessing
import queue
import threading
import time

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

from halvora.message.message import MessageModel
from halvora.message.redis import msgstore
from halvora.message.redis.msgstore import RedisMessageQueue

NOW = 1_700_000_000  # int() of the clock fixture's time


def test_attributes_and_key_names(redis_server):
    q = RedisMessageQueue(port=redis_server["port"])
    assert (q.queue_key, q.processing_key, q.retry_key) == (
        "message_queue", "message_queue_processing", "message_queue_retry")
    assert q.model_class is MessageModel
    kw = q.redis.connection_pool.connection_kwargs
    assert (kw["host"], kw["port"], kw["db"], kw["decode_responses"]) == (
        "localhost", redis_server["port"], 0, True)
    assert RedisMessageQueue(queue_key=7).processing_key == "7_processing"


def test_constructor_sends_nothing():
    # Nothing listens on port 1: only a command would fail.
    RedisMessageQueue(host="127.0.0.1", port=1)


@pytest.mark.parametrize("priority, score", [
    (0, NOW), (None, NOW), (False, NOW), (5, NOW + 5), (-3, NOW - 3), (2.5, NOW + 2.5)])
def test_push_member_and_score(make_queue, plain, clock, priority, score):
    q = make_queue(queue_key="q")
    m = MessageModel(text="hi", priority=priority)
    q.push(m)
    assert plain.zrange("q", 0, -1, withscores=True) == [(m.model_dump_json(), score)]


def test_push_sends_nothing_when_the_message_fails(make_queue, plain, command_counts):
    q = make_queue(queue_key="q")

    class NoPriority:
        def model_dump_json(self):
            return "{}"

    class BadPriority(NoPriority):
        priority = "soon"

    with pytest.raises(AttributeError):
        q.push(NoPriority())
    with pytest.raises(TypeError):
        q.push(BadPriority())
    assert command_counts() == {}


def test_priority_is_a_delay(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="later", priority=5)
    q.push(m)
    clock.now = NOW + 4.999
    assert q.pop() is None
    clock.now = NOW + 5
    got = q.pop()
    assert got == m


def test_order_by_score_then_text(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    msgs = [MessageModel(text=t, msg_id=i) for t, i in (("b", "2"), ("a", "1"), ("c", "3"))]
    for m in msgs:
        q.push(m)
    q.push(MessageModel(text="urgent", priority=-1, msg_id="0"))
    out = [q.pop().msg_id for _ in range(4)]
    assert out == ["0"] + sorted(m.msg_id for m in msgs)  # byte order of the JSON texts
    assert q.pop() is None


def test_negative_scores_are_never_due(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    plain.zadd("q", {MessageModel(text="old").model_dump_json(): -1})
    assert q.pop() is None
    assert plain.zcard("q") == 1


def test_same_text_is_one_member_with_the_later_score(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="x")
    q.push(m)
    clock.now = NOW + 9
    q.push(m)
    assert plain.zrange("q", 0, -1, withscores=True) == [(m.model_dump_json(), NOW + 9)]


def test_pop_records_processing_and_confirm_ends_it(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="job", priority=0, extra={"k": 1})
    q.push(m)
    raw = m.model_dump_json()
    got = q.pop()
    assert got == m and type(got) is MessageModel
    assert plain.zcard("q") == 0
    assert plain.hgetall("q_processing") == {m.msg_id: raw}
    assert q.confirm("no-such-id") is None
    assert plain.hgetall("q_processing") == {m.msg_id: raw}
    assert q.confirm(m.msg_id) is None
    assert not plain.exists("q_processing")


def test_pop_overwrites_an_entry_with_the_same_id(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    plain.hset("q_processing", "same", "stale")
    m = MessageModel(text="fresh", msg_id="same")
    q.push(m)
    q.pop()
    assert plain.hgetall("q_processing") == {"same": m.model_dump_json()}


def test_commands_sent(make_queue, plain, clock, command_counts):
    q = make_queue(queue_key="q")
    assert q.pop() is None  # one script: its ZRANGEBYSCORE finds nothing
    q.retry_failed()
    assert command_counts() == {"evalsha": 1, "zrangebyscore": 2, "hgetall": 1}
    command_counts.reset()
    q.push(MessageModel(text="a"))
    assert command_counts() == {"zadd": 1}
    q.push(MessageModel(text="b"))
    q.pop()  # loads the take script if the server did not have it
    command_counts.reset()
    q.pop()
    # one round trip: the script's own ZRANGEBYSCORE, ZREM and HSET count as the server's calls
    assert command_counts() == {"zrangebyscore": 1, "evalsha": 1, "zrem": 1, "hset": 1}


def test_retry_failed_moves_through_the_retry_set(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="work", priority=7)
    raw = m.model_dump_json()
    q.push(m)
    clock.now = NOW + 7
    q.pop()
    q.retry_failed(delay=10)
    assert plain.zrange("q_retry", 0, -1, withscores=True) == [(raw, NOW + 17)]
    assert not plain.exists("q_processing") and not plain.exists("q")
    clock.now = NOW + 16
    q.retry_failed(delay=10)
    assert plain.zcard("q") == 0
    clock.now = NOW + 17.5
    q.retry_failed(delay=10)
    # back in the queue scored now, whatever its priority was
    assert plain.zrange("q", 0, -1, withscores=True) == [(raw, NOW + 17)]
    assert not plain.exists("q_retry")
    assert q.pop() == m


def test_retry_failed_with_zero_delay_requeues_at_once(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    for t in ("a", "b"):
        q.push(MessageModel(text=t))
    q.pop(), q.pop()
    q.retry_failed(delay=0)
    assert plain.zrange("q", 0, -1, withscores=True) == sorted(
        (v, NOW) for v in plain.zrange("q", 0, -1))
    assert plain.zcard("q") == 2
    assert not plain.exists("q_processing") and not plain.exists("q_retry")


def test_poison_member_is_parked_and_the_error_raised(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    plain.zadd("q", {"not json": NOW - 1})
    good = MessageModel(text="fine")
    q.push(good)
    with pytest.raises(json.JSONDecodeError):
        q.pop()
    assert plain.zrange("q_retry", 0, -1, withscores=True) == [("not json", math.inf)]
    assert q.pop() == good
    clock.now = NOW + 10**9
    q.retry_failed(delay=0)
    assert plain.zrange("q", 0, -1) == [good.model_dump_json()]  # the poison stays parked
    assert plain.zscore("q_retry", "not json") == math.inf


class Picky(MessageModel):
    """Refuses texts that say so, or hands back an id the client cannot send."""

    @classmethod
    def model_validate_json(cls, text):
        if "refuse" in text:
            raise ValueError("refused by the model")
        m = MessageModel.model_validate_json(text)
        if "no id" in text:
            return object()  # no msg_id
        if "none id" in text:
            m.msg_id = None  # not a value the client can send as a field
        return m


@pytest.mark.parametrize("poison, reason", [
    ('{"text":"x","msg_id":"\\ud800"}', UnicodeEncodeError),  # valid UTF-8 and valid JSON
    ('{"text":"refuse","msg_id":"r"}', ValueError),
    ('{"text":"no id","msg_id":"n"}', AttributeError),
    ('{"text":"none id","msg_id":"z"}', redis.DataError),
])
def test_a_member_pop_cannot_take_is_parked_and_the_rest_delivered(make_queue, plain, clock,
                                                                    poison, reason):
    q = make_queue(queue_key="q", model_class=Picky)
    good = [MessageModel(text=f"good {i:03}", msg_id=f"g{i:03}") for i in range(300)]
    for m in good:
        q.push(m)
    plain.zadd("q", {poison: NOW - 1})  # first in line
    with pytest.raises(reason):
        q.pop()
    assert plain.zrange("q_retry", 0, -1, withscores=True) == [(poison, math.inf)]
    got = [q.pop() for _ in good]
    assert [m.msg_id for m in got] == [m.msg_id for m in good]
    assert q.pop() is None
    assert plain.hlen("q_processing") == 300 and not plain.exists("q")
    clock.now = NOW + 10**9
    q.retry_failed(delay=0)
    assert plain.zscore("q_retry", poison) == math.inf  # parked for good, bytes unchanged


class DeadWrites:
    """The queue's client, except that its transactions and scripts go to a server that is
    not there (after the first `live_scripts` scripts, which reach the real one)."""

    def __init__(self, real, live_scripts=0):
        self.real = real
        self.live = live_scripts
        self.dead = redis.Redis(host="127.0.0.1", port=1, socket_connect_timeout=0.2,
                                retry=Retry(NoBackoff(), 0))

    def __getattr__(self, name):
        return getattr(self.real, name)

    def pipeline(self, *args, **kwargs):
        return self.dead.pipeline(*args, **kwargs)

    def _script(self, name, args):
        if self.live > 0:
            self.live -= 1
            return getattr(self.real, name)(*args)
        return getattr(self.dead, name)(*args)

    def evalsha(self, *args):
        return self._script("evalsha", args)

    def eval(self, *args):
        return self._script("eval", args)


def test_a_failure_between_take_and_record_loses_nothing(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="precious")
    q.push(m)
    real = q.redis
    q.redis = DeadWrites(real)
    with pytest.raises(redis.ConnectionError):
        q.pop()
    assert plain.zrange("q", 0, -1) == [m.model_dump_json()]
    assert not plain.exists("q_processing")
    q.redis = real
    assert q.pop() == m


@pytest.mark.parametrize("member, reason", [
    (b"{broken", json.JSONDecodeError), (b'{"text": "caf\xe9"}', UnicodeDecodeError)])
def test_a_failure_while_parking_keeps_the_poison_in_the_queue(make_queue, undecoded, clock,
                                                               member, reason):
    q = make_queue(queue_key="q")
    assert q.pop() is None  # loads the pop script
    undecoded.zadd("q", {member: NOW})
    q.redis = DeadWrites(q.redis, live_scripts=1)  # pop's script reads the member, parking fails
    with pytest.raises(redis.ConnectionError) as info:
        q.pop()
    assert isinstance(info.value.__context__, reason)
    assert undecoded.zrange("q", 0, -1) == [member]


def test_a_failure_inside_retry_failed_loses_nothing(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="unconfirmed")
    q.push(m)
    q.pop()
    real = q.redis
    q.redis = DeadWrites(real)
    with pytest.raises(redis.ConnectionError):
        q.retry_failed(delay=0)
    assert plain.hgetall("q_processing") == {m.msg_id: m.model_dump_json()}
    q.redis = real
    q.retry_failed(delay=5)
    assert plain.zrange("q_retry", 0, -1) == [m.model_dump_json()]
    clock.now = NOW + 5
    q.redis = DeadWrites(real)
    with pytest.raises(redis.ConnectionError):
        q.retry_failed(delay=5)
    assert plain.zrange("q_retry", 0, -1) == [m.model_dump_json()]
    assert plain.zcard("q") == 0


def test_redis_errors_propagate(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    plain.set("q", "a string, not a sorted set")
    with pytest.raises(redis.ResponseError):
        q.push(MessageModel(text="x"))
    with pytest.raises(redis.ResponseError):
        q.pop()


def test_take_script_is_loaded_again_after_script_flush(make_queue, plain, clock, command_counts):
    q = make_queue(queue_key="q")
    a, b, c = (MessageModel(text=t) for t in "abc")
    for m in (a, b, c):
        q.push(m)
    q.pop()
    plain.script_flush()  # as after a server restart
    command_counts.reset()
    q.pop()
    assert command_counts() == {"zrangebyscore": 1, "evalsha": 1, "eval": 1, "zrem": 1, "hset": 1}
    command_counts.reset()
    q.pop()  # EVAL left the script loaded
    assert command_counts() == {"zrangebyscore": 1, "evalsha": 1, "zrem": 1, "hset": 1}
    assert plain.hgetall("q_processing") == {m.msg_id: m.model_dump_json() for m in (a, b, c)}
    assert plain.zcard("q") == 0


# Bytes another client wrote that are not UTF-8 (the queue's client decodes every reply).
NOT_UTF8 = b'{"text": "caf\xe9", "msg_id": "latin-1"}'
ALSO_NOT_UTF8 = b"\xff\xfe"


@pytest.fixture
def undecoded(redis_server, plain):
    """A client that writes and reads bytes as they are."""
    client = redis.Redis(**redis_server)
    yield client
    client.close()


def test_an_undecodable_member_is_parked_and_the_next_pop_goes_on(make_queue, undecoded, plain,
                                                                  clock):
    q = make_queue(queue_key="q")
    undecoded.zadd("q", {NOT_UTF8: NOW - 2, ALSO_NOT_UTF8: NOW - 1})
    good = MessageModel(text="behind the poison")
    q.push(good)
    for bad in (NOT_UTF8, ALSO_NOT_UTF8):
        with pytest.raises(UnicodeDecodeError) as info:
            q.pop()
        assert info.value.object == bad  # the client's own decoding error, about that member
    assert q.pop() == good
    assert q.pop() is None
    assert undecoded.zrange("q_retry", 0, -1, withscores=True) == [
        (NOT_UTF8, math.inf), (ALSO_NOT_UTF8, math.inf)]
    assert not plain.exists("q")
    assert plain.hgetall("q_processing") == {good.msg_id: good.model_dump_json()}


def test_retry_failed_moves_the_others_past_undecodable_processing_entries(
        make_queue, undecoded, plain, clock):
    q = make_queue(queue_key="q")
    popped, under_bad_id = MessageModel(text="popped"), MessageModel(text="id not text")
    q.push(popped)
    q.pop()
    undecoded.hset("q_processing", mapping={b"bad": NOT_UTF8,
                                            b"\xff-id": under_bad_id.model_dump_json()})
    with pytest.raises(UnicodeDecodeError):
        q.retry_failed(delay=0)
    assert not plain.exists("q_processing")
    assert undecoded.zrange("q_retry", 0, -1, withscores=True) == [(NOT_UTF8, math.inf)]
    assert sorted(plain.zrange("q", 0, -1, withscores=True)) == sorted(
        (m.model_dump_json(), NOW) for m in (popped, under_bad_id))
    q.retry_failed(delay=0)  # the parked member is never due: nothing more to say
    assert {q.pop().msg_id, q.pop().msg_id} == {popped.msg_id, under_bad_id.msg_id}
    assert undecoded.zrange("q_retry", 0, -1, withscores=True) == [(NOT_UTF8, math.inf)]


def test_retry_failed_moves_the_others_past_an_undecodable_retry_member(
        make_queue, undecoded, plain, clock):
    q = make_queue(queue_key="q")
    waiting = MessageModel(text="waiting")
    undecoded.zadd("q_retry", {NOT_UTF8: NOW - 5, waiting.model_dump_json(): NOW - 5})
    with pytest.raises(UnicodeDecodeError):
        q.retry_failed()
    assert plain.zrange("q", 0, -1, withscores=True) == [(waiting.model_dump_json(), NOW)]
    assert undecoded.zrange("q_retry", 0, -1, withscores=True) == [(NOT_UTF8, math.inf)]
    q.retry_failed()
    assert q.pop() == waiting


def _consume(host, port, go, out):
    """One consumer: pops and confirms until nothing is due; puts (ids, decoding errors,
    ids that were not in the processing hash when they were popped). Gives up after 50
    decoding errors or 30 seconds, so a poison that blocks cannot hang."""
    q = RedisMessageQueue(host=host, port=port, queue_key="shared")
    q.redis.ping()  # connected before the race starts
    go.wait(30)
    ids, errors, unrecorded = [], 0, []
    deadline = time.monotonic() + 30
    while errors < 50 and time.monotonic() < deadline:
        try:
            m = q.pop()
        except UnicodeDecodeError:
            errors += 1
            continue
        if m is None:
            break
        ids.append(m.msg_id)
        if not q.redis.hexists("shared_processing", m.msg_id):
            unrecorded.append(m.msg_id)
        q.confirm(m.msg_id)
    q.redis.close()
    out.put((ids, errors, unrecorded))


@pytest.mark.parametrize("kind, consumers", [("threads", 4), ("processes", 8)])
def test_several_consumers_deliver_each_message_exactly_once(make_queue, undecoded, plain,
                                                             redis_server, kind, consumers):
    producer = make_queue(queue_key="shared")
    pushed = set()
    for i in range(600):
        m = MessageModel(text=f"m{i}")
        producer.push(m)
        pushed.add(m.msg_id)
    undecoded.zadd("shared", {NOT_UTF8: 0})  # first in line
    if kind == "threads":
        go, out = threading.Event(), queue.Queue()
        workers = [threading.Thread(target=_consume, args=(redis_server["host"], redis_server["port"],
                                                            go, out)) for _ in range(consumers)]
    else:
        ctx = multiprocessing.get_context("fork")
        go, out = ctx.Event(), ctx.Queue()
        workers = [ctx.Process(target=_consume, args=(redis_server["host"], redis_server["port"],
                                                       go, out)) for _ in range(consumers)]
    for w in workers:
        w.start()
    go.set()
    try:
        results = [out.get(timeout=60) for _ in workers]
    finally:
        for w in workers:
            w.join(10)
            if kind == "processes" and w.is_alive():
                w.kill()
                w.join()
    delivered = [i for ids, _, _ in results for i in ids]
    assert len(delivered) == len(set(delivered)) == len(pushed)  # once each
    assert set(delivered) == pushed  # none lost
    assert [i for _, _, unrecorded in results for i in unrecorded] == []  # each taken one recorded
    assert sum(errors for _, errors, _ in results) >= 1  # the poison reached a caller ...
    assert undecoded.zrange("shared_retry", 0, -1, withscores=True) == [(NOT_UTF8, math.inf)]
    assert not plain.exists("shared_processing")  # ... and nothing is left to redeliver
    producer.retry_failed(delay=0)
    assert producer.pop() is None
    assert not plain.exists("shared")


def test_custom_model_class(make_queue, plain, clock):
    class Note:
        def __init__(self, body, msg_id):
            self.body, self.msg_id, self.priority = body, msg_id, None

        def model_dump_json(self):
            return json.dumps([self.body, self.msg_id])

        @classmethod
        def model_validate_json(cls, text):
            return cls(*json.loads(text))

    q = make_queue(queue_key="q", model_class=Note)
    q.push(Note("hello", "n1"))
    got = q.pop()
    assert isinstance(got, Note) and (got.body, got.msg_id) == ("hello", "n1")
    assert plain.hgetall("q_processing") == {"n1": '["hello", "n1"]'}


def test_module_namespace():
    names = {k for k in vars(msgstore) if not k.startswith("__")}
    assert names == {"redis", "time", "Type", "MessageModel", "RedisMessageQueue"}


class Renamed(MessageModel):
    """Gives every message another id than the one in its JSON text."""

    @classmethod
    def model_validate_json(cls, text):
        m = MessageModel.model_validate_json(text)
        m.msg_id = "renamed-" + m.msg_id
        return m


def test_the_record_follows_the_models_id(make_queue, plain, clock, command_counts):
    q = make_queue(queue_key="q", model_class=Renamed, lease=60)
    m = MessageModel(text="x", msg_id="a")
    q.push(m)
    command_counts.reset()
    got = q.pop()
    assert got.msg_id == "renamed-a"
    assert plain.hgetall("q_processing") == {"renamed-a": m.model_dump_json()}
    assert plain.zrange("q_leases", 0, -1, withscores=True) == [("renamed-a", NOW + 60)]
    assert command_counts()["evalsha"] == 2  # the take, then the correction
    q.confirm(got.msg_id)
    assert not plain.exists("q_processing", "q_leases")


@pytest.mark.parametrize("member, why", [
    ('{"text": "n", "msg_id": 17}', "an id that is not text"),
    ('["list", "n1"]', "not an object"),
    ('{"text": "n", "msg_id": "a",', "not JSON for the server, JSON for the model"),
])
@pytest.mark.parametrize("lease", [None, 20])
def test_members_the_script_cannot_read_are_taken_by_the_client(make_queue, plain, clock,
                                                                command_counts, member, why, lease):
    class Lenient:
        def __init__(self, msg_id):
            self.msg_id = msg_id

        @classmethod
        def model_validate_json(cls, text):
            return cls("lenient-" + str(len(text)))

    q = make_queue(queue_key="q", model_class=Lenient, lease=lease)
    plain.zadd("q", {member: NOW})
    command_counts.reset()
    got = q.pop()
    assert got.msg_id == f"lenient-{len(member)}"
    assert plain.hgetall("q_processing") == {got.msg_id: member}
    assert not plain.exists("q")
    assert command_counts().get("evalsha") == 2  # read untaken, then claimed
    assert plain.zrange("q_leases", 0, -1, withscores=True) == (
        [(got.msg_id, NOW + lease)] if lease else [])
    q.confirm(got.msg_id)
    assert not plain.exists("q_processing", "q_leases")


def test_a_client_that_is_not_utf8_pops_through_the_client_path(make_queue, plain, clock):
    q = make_queue(queue_key="q", encoding="latin-1")
    m = MessageModel(text="caf\u00e9")
    q.push(m)
    assert q.pop() == m
    assert q.redis.hgetall("q_processing") == {m.msg_id: m.model_dump_json()}
