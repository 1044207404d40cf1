"""MessageModel parsing and dumping against a pydantic model with the same
fields, and Signal.emit without slots against blinker.

Run: PYTHONPATH=src python3 bench/bench_model.py [--instructions]
(pydantic and blinker are needed only here; valgrind for --instructions)

Wall figures: every candidate of a row is timed in each of several
interleaved rounds, and the best round counts, so that both meet the same
machine load; "ratio" is reference time / ours (above 1: ours is faster).

Instruction figures (--instructions): the script runs itself under
callgrind, which dumps its counters at every os.getppid() (the marker
between two loops), and reports instructions per call with the cost of an
empty loop of the same length taken out.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import timeit
import uuid
from typing import Optional, Union

ROUNDS = 9
NUMBER = 20_000
CG_NUMBER = 20_000


def setup():
    import blinker
    from pydantic import BaseModel, ConfigDict, Field

    from halvora.message.message import MessageModel
    from halvora.message.signal.signal import Signal

    class PydMessage(BaseModel):
        model_config = ConfigDict(extra="allow")
        text: str
        priority: Union[int, float, None] = 0
        msg_id: Optional[str] = Field(default_factory=lambda: uuid.uuid4().hex)

    class Host:
        sig = Signal(int)

    msg = MessageModel(text="hello world", priority=0, seq=1)
    text = msg.model_dump_json()
    pmsg = PydMessage.model_validate_json(text)
    assert pmsg.model_dump() == msg.model_dump()
    host = Host()
    g = {
        "MM": MessageModel, "PM": PydMessage, "text": text, "m": msg, "pm": pmsg,
        "sig": Signal(int), "bl": blinker.Signal(), "host": host, "inst": host.sig,
    }
    g["inst"].emit(1)  # the owner's list exists from the first emission on
    return g


# (label, ours, reference statement, reference name, goal)
ROWS = [
    ("MessageModel.model_validate_json", "MM.model_validate_json(text)", "PM.model_validate_json(text)",
     "pydantic, extra='allow'", 1.2),
    ("MessageModel.model_dump_json", "m.model_dump_json()", "pm.model_dump_json()",
     "pydantic, extra='allow'", 1.2),
    ("Signal.emit, no slot", "sig.emit(1)", "bl.send(1)", "blinker.Signal.send", 1.0),
    ("per-owner emit (inst.emit), no slot", "inst.emit(1)", "bl.send(host)", "blinker.Signal.send(obj)", 1.0),
    ("obj.sig.emit, no slot (attribute read too)", "host.sig.emit(1)", "bl.send(host)",
     "blinker.Signal.send(obj)", None),
]


def wall():
    g = setup()
    timers = [(timeit.Timer(o, globals=g), timeit.Timer(r, globals=g)) for _, o, r, _, _ in ROWS]
    best = [[float("inf"), float("inf")] for _ in ROWS]
    for _ in range(ROUNDS):
        for i, pair in enumerate(timers):
            for k, t in enumerate(pair):
                best[i][k] = min(best[i][k], t.timeit(NUMBER) / NUMBER)
    return best


def instructions_child():
    g = setup()
    stmts = ["pass"] + [s for _, o, r, _, _ in ROWS for s in (o, r)]
    timers = [timeit.Timer(s, globals=g) for s in stmts]
    for t in timers:
        t.timeit(500)
    for t in timers:
        os.getppid()
        t.timeit(CG_NUMBER)
    os.getppid()


def instructions():
    valgrind = shutil.which("valgrind")
    if not valgrind:
        return None
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        subprocess.run([valgrind, "--tool=callgrind", "--dump-before=getppid", f"--callgrind-out-file={out}",
                        os.path.realpath(sys.executable), __file__, "--child"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        parts = sorted((int(f.rsplit(".", 1)[1]), f) for f in os.listdir(d) if re.fullmatch(r"cg\.out\.\d+", f))
        totals = []
        for _, f in parts:
            with open(os.path.join(d, f)) as fh:
                totals.append(int(re.search(r"^totals:\s*(\d+)", fh.read(), re.M).group(1)))
    # Dump 1 ends at the first marker (set-up); dumps 2.. are the loops.
    loops = totals[1:]
    empty = loops[0]
    per = [(t - empty) / CG_NUMBER for t in loops[1:]]
    return [(per[2 * i], per[2 * i + 1]) for i in range(len(ROWS))]


def main():
    if "--child" in sys.argv:
        instructions_child()
        return
    best = wall()
    counts = instructions() if "--instructions" in sys.argv else None
    w = max(len(r[0]) for r in ROWS)
    print(f"{'operation':<{w}}  {'reference':<26} {'ours ns':>8} {'ref ns':>8} {'ratio':>6} {'goal':>5}"
          + (f" {'ours instr':>10} {'ref instr':>10}" if counts else ""))
    for i, (label, _, _, ref_name, goal) in enumerate(ROWS):
        o, r = best[i]
        line = (f"{label:<{w}}  {ref_name:<26} {o * 1e9:8.0f} {r * 1e9:8.0f} {r / o:6.2f} "
                f"{goal if goal else '-':>5}")
        if counts:
            line += f" {counts[i][0]:10,.0f} {counts[i][1]:10,.0f}"
        print(line)


if __name__ == "__main__":
    main()
