"""Messaging benchmarks: the Redis queue against redis-py issuing the same
commands (and redis-benchmark as the server's ceiling), with one consumer
and with several consumer processes on one queue, and Signal.emit against
blinker and psygnal.

Run: python3 bench/bench_messaging.py   (blinker and psygnal are needed only here)
Every figure is the best of several interleaved rounds, so that the
candidates of one row meet the same machine load.
"""
import multiprocessing
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path

import redis

from halvora.message.message import MessageModel
from halvora.message.redis.msgstore import RedisMessageQueue
from halvora.message.signal.signal import Signal

ROUNDS = 7


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_redis(directory):
    port = free_port()
    proc = subprocess.Popen(
        [shutil.which("redis-server") or "/usr/bin/redis-server", "--port", str(port),
         "--bind", "127.0.0.1", "--dir", directory, "--save", "", "--appendonly", "no"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = redis.Redis(host="127.0.0.1", port=port)
    for _ in range(200):
        try:
            client.ping()
            return proc, port
        except redis.ConnectionError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("redis-server did not start")


def best_rate(cases, n, prepare=None, rounds=ROUNDS):
    """Per case: the best wall-clock rate (ops/s) and the least client CPU time
    per operation (us) over `rounds` interleaved rounds of n operations."""
    best = {name: [0.0, float("inf")] for name in cases}
    for _ in range(rounds):
        for name, fn in cases.items():
            if prepare:
                prepare(name)
            c0, t0 = time.process_time(), time.perf_counter()
            fn(n)
            dt, dc = time.perf_counter() - t0, time.process_time() - c0
            best[name][0] = max(best[name][0], n / dt)
            best[name][1] = min(best[name][1], dc / n * 1e6)
    return best


def redis_benchmark(port, *command, n=20000):
    exe = shutil.which("redis-benchmark")
    if not exe:
        return None
    out = subprocess.run([exe, "-h", "127.0.0.1", "-p", str(port), "-c", "1", "-n", str(n), "-q",
                          "-r", "1000000", *command], capture_output=True, text=True).stdout
    for part in out.replace("\r", "\n").split("\n"):
        if "requests per second" in part:
            return float(part.split(":")[1].split()[0])
    return None


# pop's script (as msgstore sends it), for redis-py to issue the same commands:
# select the due head, read its msg_id with cjson, record and remove it.
POP_SCRIPT = "local function utf8(s)\n  if not string.find(s, '[\\128-\\255]') then return true end\n  local i, n = 1, #s\n  while i <= n do\n    local a = string.byte(s, i)\n    if a < 128 then\n      i = i + 1\n    elseif a >= 194 and a <= 223 then\n      local b = string.byte(s, i + 1)\n      if not b or b < 128 or b > 191 then return false end\n      i = i + 2\n    elseif a >= 224 and a <= 239 then\n      local b, c = string.byte(s, i + 1, i + 2)\n      if not c or b < 128 or b > 191 or c < 128 or c > 191 then return false end\n      if (a == 224 and b < 160) or (a == 237 and b > 159) then return false end\n      i = i + 3\n    elseif a >= 240 and a <= 244 then\n      local b, c, d = string.byte(s, i + 1, i + 3)\n      if not d or b < 128 or b > 191 or c < 128 or c > 191 or d < 128 or d > 191 then return false end\n      if (a == 240 and b < 144) or (a == 244 and b > 143) then return false end\n      i = i + 4\n    else\n      return false\n    end\n  end\n  return true\nend\nlocal m = redis.call('ZRANGEBYSCORE', KEYS[1], 0, ARGV[1], 'LIMIT', 0, 1)[1]\nif not m then return false end\nif ARGV[2] ~= '1' or not utf8(m) then return {m} end\nlocal ok, doc = pcall(cjson.decode, m)\nlocal id = nil\nif ok and type(doc) == 'table' then id = doc['msg_id'] end\nif type(id) ~= 'string' then return {m} end\nredis.call('HSET', KEYS[2], id, m)\nif KEYS[3] then redis.call('ZADD', KEYS[3], ARGV[3], id) end\nredis.call('ZREM', KEYS[1], m)\nreturn {m, id}\n"

# The earlier two-step pop: ZRANGEBYSCORE, then this claim script (ZREM, and
# HSET only when ZREM removed the member).
TAKE_SCRIPT = ("if redis.call('ZREM', KEYS[1], ARGV[1]) == 1 then "
               "redis.call('HSET', KEYS[2], ARGV[2], ARGV[1]) return 1 end return 0")


def raw_pop_one(raw, key, pkey, sha):
    """What pop+confirm does, written against redis-py: False when nothing is due."""
    got = raw.evalsha(sha, 2, key, pkey, int(time.time()), 1)
    if got is None:
        return False
    m = MessageModel.model_validate_json(got[0])
    raw.hdel(pkey, m.msg_id)
    return True


def raw_two_step_pop_one(raw, key, pkey, sha):
    """The earlier pop+confirm (range, parse, claim script, HDEL) against redis-py."""
    while True:
        now = int(time.time())
        got = raw.zrangebyscore(key, 0, now, start=0, num=1)
        if not got:
            return False
        member = got[0]
        m = MessageModel.model_validate_json(member)
        if raw.evalsha(sha, 2, key, pkey, member, m.msg_id):
            raw.hdel(pkey, m.msg_id)
            return True


def consumer(port, kind, go, out):
    """One consumer process: pop+confirm until the queue is empty; reports its
    count and CPU time."""
    if kind == "halvora":
        q = RedisMessageQueue(host="127.0.0.1", port=port, queue_key="bench_q")
        q.redis.ping()

        def one():
            m = q.pop()
            if m is None:
                return False
            q.confirm(m.msg_id)
            return True
    else:
        raw = redis.Redis(host="127.0.0.1", port=port, decode_responses=True)
        if kind == "redis-py":
            sha = raw.script_load(POP_SCRIPT)
            step = raw_pop_one
        else:
            sha = raw.script_load(TAKE_SCRIPT)
            step = raw_two_step_pop_one

        def one():
            return step(raw, "bench_raw", "bench_raw_processing", sha)
    go.wait()
    c0 = time.process_time()
    done = 0
    while one():
        done += 1
    out.put((done, time.process_time() - c0))


def server_calls(raw, *names):
    stats = raw.info("commandstats")
    return sum(stats.get(f"cmdstat_{n}", {}).get("calls", 0) for n in names)


def bench_consumers(port, consumers, per_consumer=None, rounds=ROUNDS):
    """pop+confirm with several consumer processes on one queue: per case the best
    aggregate rate (msg/s), the least client CPU per message (us) and the
    scripts run per message (attempts: a consumer that loses the race for a
    member runs another)."""
    ctx = multiprocessing.get_context("fork")
    raw = redis.Redis(host="127.0.0.1", port=port, decode_responses=True)
    n = 4000 if per_consumer is None else consumers * per_consumer
    texts = [MessageModel(text=f"message {i}", priority=0, seq=i).model_dump_json() for i in range(n)]
    cases = {"halvora": "bench_q", "redis-py": "bench_raw", "redis-py two-step": "bench_raw"}
    best = {name: [0.0, float("inf"), float("inf")] for name in cases}
    for _ in range(rounds):
        for name, key in cases.items():
            raw.delete(key, key + "_processing")
            raw.zadd(key, {t: 0 for t in texts})
            go, out = ctx.Event(), ctx.Queue()
            procs = [ctx.Process(target=consumer, args=(port, name, go, out)) for _ in range(consumers)]
            for p in procs:
                p.start()
            time.sleep(0.3)  # every consumer connected and waiting
            calls0 = server_calls(raw, "evalsha", "eval")
            t0 = time.perf_counter()
            go.set()
            reports = [out.get(timeout=120) for _ in procs]
            dt = time.perf_counter() - t0
            attempts = (server_calls(raw, "evalsha", "eval") - calls0) / n
            for p in procs:
                p.join()
            assert sum(d for d, _ in reports) == n and not raw.exists(key, key + "_processing")
            best[name][0] = max(best[name][0], n / dt)
            best[name][1] = min(best[name][1], sum(c for _, c in reports) / n * 1e6)
            best[name][2] = min(best[name][2], attempts)
    raw.delete("bench_q", "bench_raw")
    return {f"{name}, {consumers} proc": v for name, v in best.items()}


def ping_worst(port, stop, out):
    """Another client: PINGs back to back until `stop`; puts its worst latency (s)."""
    c = redis.Redis(host="127.0.0.1", port=port)
    c.ping()
    worst = 0.0
    while not stop.is_set():
        t0 = time.perf_counter()
        c.ping()
        worst = max(worst, time.perf_counter() - t0)
    out.put(worst)


def bench_retry_stall(port, entries=200_000):
    """retry_failed over `entries` processing entries: its duration and the worst PING
    latency of another client meanwhile, without and with a lease, beside the earlier
    one-transaction move written against redis-py."""
    ctx = multiprocessing.get_context("fork")
    raw = redis.Redis(host="127.0.0.1", port=port, decode_responses=True)
    rows = {}
    texts = [MessageModel(text=f"waiting {i}", seq=i).model_dump_json() for i in range(entries)]
    ids = [f"id{i}" for i in range(entries)]

    def fill(key, leased):
        raw.delete(key, key + "_processing", key + "_retry", key + "_leases")
        pipe = raw.pipeline(transaction=False)
        for lo in range(0, entries, 5000):
            pipe.hset(key + "_processing", mapping=dict(zip(ids[lo:lo + 5000], texts[lo:lo + 5000])))
            if leased:
                pipe.zadd(key + "_leases", {i: 1 for i in ids[lo:lo + 5000]})  # long expired
        pipe.execute()

    def one_transaction(key):  # the earlier move: HGETALL, then one MULTI with everything
        entries_ = raw.hgetall(key + "_processing")
        pipe = raw.pipeline(True)
        pipe.zadd(key + "_retry", {v: time.time() + 10 for v in entries_.values()})
        pipe.hdel(key + "_processing", *entries_)
        pipe.execute()

    cases = {
        "halvora retry_failed, no lease": ("stall_a", False, lambda q: q.retry_failed()),
        "halvora retry_failed, lease=30": ("stall_b", True, lambda q: q.retry_failed()),
        "redis-py earlier one-transaction move": ("stall_c", False, None),
    }
    for name, (key, leased, run) in cases.items():
        best = [float("inf"), float("inf")]
        for _ in range(3):
            fill(key, leased)
            q = RedisMessageQueue(host="127.0.0.1", port=port, queue_key=key,
                                  lease=30 if leased else None)
            stop, out = ctx.Event(), ctx.Queue()
            pinger = ctx.Process(target=ping_worst, args=(port, stop, out))
            pinger.start()
            time.sleep(0.3)
            t0 = time.perf_counter()
            if run:
                run(q)
            else:
                one_transaction(key)
            dt = time.perf_counter() - t0
            stop.set()
            worst = out.get(timeout=60)
            pinger.join()
            assert raw.hlen(key + "_processing") == 0 and raw.zcard(key + "_retry") == entries
            best = [min(best[0], dt), min(best[1], worst)]
            q.redis.close()
        rows[name] = best
        raw.delete(key, key + "_processing", key + "_retry", key + "_leases")
    return rows


def receiver_proc(port, key, lease, handled, go):
    """One MessageReceiver with a 2 ms handler; appends every msg_id it handles to
    the list `handled` on the server (the deliveries, counted apart from the queue)."""
    import asyncio

    from halvora.message.redis.msgpoll import MessageReceiver

    q = RedisMessageQueue(host="127.0.0.1", port=port, queue_key=key, lease=lease)
    log = redis.Redis(host="127.0.0.1", port=port)

    async def handle(msg):
        await asyncio.sleep(0.002)
        log.rpush(handled, msg.msg_id)

    go.wait()
    asyncio.run(MessageReceiver(q, handle, retry_interval=1).run())


def bench_lease_receivers(port, receivers, n=2000, kills=0, lease=2):
    """`receivers` MessageReceiver processes with a lease on one key, 2 ms handlers:
    elapsed time, deliveries beyond one per message, messages lost, entries left;
    with `kills`, a random receiver is SIGKILLed and replaced that many times."""
    import random

    ctx = multiprocessing.get_context("fork")
    raw = redis.Redis(host="127.0.0.1", port=port, decode_responses=True)
    key, handled = f"lease{receivers}_{kills}", f"handled{receivers}_{kills}"
    raw.delete(key, key + "_processing", key + "_retry", key + "_leases", handled)
    q = RedisMessageQueue(host="127.0.0.1", port=port, queue_key=key)
    ids = set()
    for i in range(n):
        m = MessageModel(text=f"job {i}")
        q.push(m)
        ids.add(m.msg_id)
    go = ctx.Event()
    procs = [ctx.Process(target=receiver_proc, args=(port, key, lease, handled, go))
             for _ in range(receivers)]
    for p in procs:
        p.start()
    t0 = time.perf_counter()
    go.set()
    rnd = random.Random(7)
    killed = 0
    deadline = t0 + 120
    while time.perf_counter() < deadline:
        time.sleep(0.05)
        if killed < kills and raw.llen(handled) > (killed + 1) * n // (kills + 2):
            victim = rnd.randrange(len(procs))
            procs[victim].kill()
            procs[victim].join()
            procs[victim] = ctx.Process(target=receiver_proc, args=(port, key, lease, handled, go))
            procs[victim].start()
            killed += 1
        if set(raw.lrange(handled, 0, -1)) >= ids and not raw.exists(
                key, key + "_processing", key + "_leases") and raw.zcard(key + "_retry") == 0:
            break
    dt = time.perf_counter() - t0
    time.sleep(1.5)  # let a late redelivery show up
    for p in procs:
        p.kill()
        p.join()
    got = raw.lrange(handled, 0, -1)
    left = sum(raw.exists(k) for k in (key, key + "_processing", key + "_retry", key + "_leases"))
    raw.delete(handled)
    return {"elapsed s": dt, "deliveries": len(got), "extra": len(got) - len(set(got)),
            "lost": len(ids - set(got)), "keys left": left, "kills": killed}


def bench_queue(port):
    raw = redis.Redis(host="127.0.0.1", port=port, decode_responses=True)
    q = RedisMessageQueue(host="127.0.0.1", port=port, queue_key="bench_q")
    key, pkey = "bench_raw", "bench_raw_processing"
    n = 250  # per round: many short rounds give the best figure under a noisy load
    msgs = [MessageModel(text=f"message {i}", priority=0, seq=i) for i in range(n)]

    def ours_push(k):
        for m in msgs[:k]:
            q.push(m)

    def raw_push(k):  # what push does, written against redis-py directly
        for m in msgs[:k]:
            now = int(time.time())
            raw.zadd(key, {m.model_dump_json(): now + (m.priority or 0)})

    texts = [m.model_dump_json() for m in msgs]

    def raw_zadd_only(k):
        for t in texts[:k]:
            raw.zadd(key, {t: 0})

    def clear(_name):
        raw.delete("bench_q", key, "bench_q_processing", pkey)

    push = best_rate({"halvora push": ours_push, "redis-py same steps": raw_push,
                      "redis-py ZADD only": raw_zadd_only}, n, clear, rounds=24)

    def fill(_name):
        clear(_name)
        raw.zadd("bench_q", {t: 0 for t in texts})
        raw.zadd(key, {t: 0 for t in texts})

    def ours_pop(k):
        for _ in range(k):
            m = q.pop()
            q.confirm(m.msg_id)

    sha = raw.script_load(POP_SCRIPT)

    def raw_pop(k):  # the same commands: EVALSHA of pop's script, parse, HDEL
        for _ in range(k):
            raw_pop_one(raw, key, pkey, sha)

    def raw_pop_plain(k):  # four separate commands, no transaction
        for _ in range(k):
            now = int(time.time())
            member = raw.zrangebyscore(key, 0, now, start=0, num=1)[0]
            raw.zrem(key, member)
            m = MessageModel.model_validate_json(member)
            raw.hset(pkey, m.msg_id, member)
            raw.hdel(pkey, m.msg_id)

    pop = best_rate({"halvora pop+confirm": ours_pop, "redis-py same commands": raw_pop,
                     "redis-py 4 plain commands": raw_pop_plain}, n, fill, rounds=24)
    clear(None)
    pop1 = bench_consumers(port, 1)
    pop8 = bench_consumers(port, 8)
    ceiling = {
        "ZADD": redis_benchmark(port, "zadd", "bench_ceiling", "__rand_int__", "m__rand_int__"),
        "ZRANGEBYSCORE": redis_benchmark(port, "zrangebyscore", "bench_ceiling", "0", "1000",
                                         "LIMIT", "0", "1"),
    }
    raw.delete("bench_ceiling")
    return push, pop, pop1, pop8, ceiling


def bench_signals():
    import blinker
    import psygnal

    class Target:
        def on(self, *args, **kwargs):
            pass

    def fn(*args, **kwargs):
        pass

    class PsHost:
        sig = psygnal.Signal(int)

    class Host:
        sig = Signal(int)

    rows = []
    number = 20000
    keep = []
    for count in (0, 1, 10):
        for kind in ("strong", "weak"):
            if count == 0 and kind == "weak":
                continue
            slots = []
            for _ in range(count):
                if kind == "strong":
                    def f(*a, **k):
                        pass
                    slots.append(f)
                else:
                    t = Target()
                    keep.append(t)
                    slots.append(t.on)
            ours = Signal(int)
            host = Host()
            inst = host.sig
            bl = blinker.Signal()
            psh = PsHost()
            ps = psh.sig
            for s in slots:
                ours.connect(s)
                inst.connect(s)
                bl.connect(s, weak=(kind == "weak"))
                ps.connect(s)
            cases = {
                "halvora": lambda: ours.emit(1),
                "halvora (per owner)": lambda: inst.emit(1),
                "blinker": lambda: bl.send(1),
                "psygnal": lambda: ps.emit(1),
            }
            best = {k: float("inf") for k in cases}
            for _ in range(ROUNDS):
                for k, c in cases.items():
                    best[k] = min(best[k], timeit.timeit(c, number=number) / number)
            rows.append((count, kind, best))
            keep.extend((ours, inst, bl, ps, host, psh))
    return rows


def main():
    with tempfile.TemporaryDirectory() as d:
        proc, port = start_redis(d)
        try:
            push, pop, pop1, pop8, ceiling = bench_queue(port)
            stall = bench_retry_stall(port)
            leases = [(r, k, bench_lease_receivers(port, r, kills=k)) for r, k in
                      ((4, 0), (8, 0), (4, 5))]
        finally:
            proc.terminate()
            proc.wait()
    print("Queue throughput (loopback; one client in this process, or N consumer processes)")
    print(f"{'operation':34s} {'msg/s':>8s} {'ratio':>6s} {'client CPU us/msg':>18s} {'ratio':>6s}")
    for table, ours in ((push, "halvora push"), (pop, "halvora pop+confirm")):
        rate0, cpu0 = table[ours]
        for name, (rate, cpu) in table.items():
            print(f"{name:34s} {rate:8.0f} {rate / rate0:6.2f} {cpu:18.1f} {cpu / cpu0:6.2f}")
        print()
    print("pop+confirm with consumer processes on one queue (4000 messages)")
    print(f"{'case':34s} {'msg/s':>8s} {'vs 1 proc':>9s} {'client CPU us/msg':>18s} "
          f"{'scripts/msg':>11s}")
    for name in ("halvora", "redis-py", "redis-py two-step"):
        one = pop1[f"{name}, 1 proc"][0]
        for table in (pop1, pop8):
            for row, (rate, cpu, attempts) in table.items():
                if row.rsplit(",", 1)[0] == name:
                    print(f"{row:34s} {rate:8.0f} {rate / one:9.2f} {cpu:18.1f} {attempts:11.2f}")
    print()
    for name, rate in ceiling.items():
        if rate:
            print(f"redis-benchmark {name:18s} {rate:8.0f}   (the server's ceiling, one client)")
    print()
    print("retry_failed over 200,000 processing entries (best of 3)")
    print(f"{'case':40s} {'duration s':>10s} {'worst PING ms':>14s}")
    for name, (dt, worst) in stall.items():
        print(f"{name:40s} {dt:10.2f} {worst * 1e3:14.1f}")
    print()
    print("MessageReceiver processes with lease=2 on one key, 2 ms handlers, 2000 messages")
    print(f"{'receivers':>9s} {'kills':>5s} {'elapsed s':>9s} {'deliveries':>10s} {'extra':>5s} "
          f"{'lost':>4s} {'keys left':>9s}")
    for r, k, row in leases:
        print(f"{r:9d} {row['kills']:5d} {row['elapsed s']:9.2f} {row['deliveries']:10d} "
              f"{row['extra']:5d} {row['lost']:4d} {row['keys left']:9d}")
    print()
    print("Signal.emit cost, microseconds per emission (ratio = other / halvora)")
    print(f"{'slots':>5s} {'kind':>6s} {'halvora':>8s} {'per owner':>10s} {'blinker':>8s} "
          f"{'psygnal':>8s} {'blinker/h':>10s} {'psygnal/h':>10s}")
    for count, kind, best in bench_signals():
        h = best["halvora"]
        print(f"{count:5d} {kind:>6s} {h * 1e6:8.3f} {best['halvora (per owner)'] * 1e6:10.3f} "
              f"{best['blinker'] * 1e6:8.3f} {best['psygnal'] * 1e6:8.3f} "
              f"{best['blinker'] / h:10.2f} {best['psygnal'] / h:10.2f}")


if __name__ == "__main__":
    sys.exit(main())
