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


# The take script of pop (ZREM, and HSET only when ZREM removed the member),
# for redis-py to issue the same commands.
TAKE_SCRIPT = ("if redis.call('ZREM', KEYS[1], ARGV[1]) == 1 then "
               "redis.call('HSET', KEYS[2], ARGV[2], ARGV[1]) return 1 end return 0")


def raw_pop_one(raw, key, pkey, sha):
    """What pop+confirm does, written against redis-py: False when nothing is due."""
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
        sha = raw.script_load(TAKE_SCRIPT)

        def one():
            return raw_pop_one(raw, "bench_raw", "bench_raw_processing", sha)
    go.wait()
    c0 = time.process_time()
    done = 0
    while one():
        done += 1
    out.put((done, time.process_time() - c0))


def bench_consumers(port, consumers, per_consumer=500, rounds=ROUNDS):
    """pop+confirm with several consumer processes on one queue: the best
    aggregate rate (msg/s) and the least client CPU per message (us)."""
    ctx = multiprocessing.get_context("fork")
    raw = redis.Redis(host="127.0.0.1", port=port, decode_responses=True)
    n = consumers * per_consumer
    texts = [MessageModel(text=f"message {i}", priority=0, seq=i).model_dump_json() for i in range(n)]
    cases = {"halvora": "bench_q", "redis-py": "bench_raw"}
    best = {name: [0.0, float("inf")] for name in cases}
    for _ in range(rounds):
        for name, key in cases.items():
            raw.delete(key, key + "_processing")
            raw.zadd(key, {t: 0 for t in texts})
            go, out = ctx.Event(), ctx.Queue()
            procs = [ctx.Process(target=consumer, args=(port, name, go, out)) for _ in range(consumers)]
            for p in procs:
                p.start()
            time.sleep(0.2)  # every consumer connected and waiting
            t0 = time.perf_counter()
            go.set()
            reports = [out.get(timeout=120) for _ in procs]
            dt = time.perf_counter() - t0
            for p in procs:
                p.join()
            assert sum(d for d, _ in reports) == n and not raw.exists(key + "_processing")
            best[name][0] = max(best[name][0], n / dt)
            best[name][1] = min(best[name][1], sum(c for _, c in reports) / n * 1e6)
    raw.delete("bench_q", "bench_raw")
    return {f"halvora pop+confirm, {consumers} proc": best["halvora"],
            f"redis-py same commands, {consumers} proc": best["redis-py"]}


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

    sha = raw.script_load(TAKE_SCRIPT)

    def raw_pop(k):  # the same commands: range, parse, EVALSHA of the take script, HDEL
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
    pop4 = bench_consumers(port, 4)
    ceiling = {
        "ZADD": redis_benchmark(port, "zadd", "bench_ceiling", "__rand_int__", "m__rand_int__"),
        "ZRANGEBYSCORE": redis_benchmark(port, "zrangebyscore", "bench_ceiling", "0", "1000",
                                         "LIMIT", "0", "1"),
    }
    raw.delete("bench_ceiling")
    return push, pop, pop1, pop4, ceiling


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
            push, pop, pop1, pop4, ceiling = bench_queue(port)
        finally:
            proc.terminate()
            proc.wait()
    print("Queue throughput (loopback; one client in this process, or N consumer processes)")
    print(f"{'operation':34s} {'msg/s':>8s} {'ratio':>6s} {'client CPU us/msg':>18s} {'ratio':>6s}")
    for table, ours in ((push, "halvora push"), (pop, "halvora pop+confirm"),
                        (pop1, "halvora pop+confirm, 1 proc"),
                        (pop4, "halvora pop+confirm, 4 proc")):
        rate0, cpu0 = table[ours]
        for name, (rate, cpu) in table.items():
            print(f"{name:34s} {rate:8.0f} {rate / rate0:6.2f} {cpu:18.1f} {cpu / cpu0:6.2f}")
        print()
    for name, rate in ceiling.items():
        if rate:
            print(f"redis-benchmark {name:18s} {rate:8.0f}   (the server's ceiling, one client)")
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
