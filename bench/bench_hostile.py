"""Hostile-input benchmark: what a forged input can cost or reach.

  vault   the most expensive scrypt header a password box still accepts
          from a blob (found without running scrypt), and the time and peak
          memory of one decrypt attempt with it (the tag then fails).
  upload  save_uploaded_file calls racing a thread that keeps swapping the
          upload folder for a link to a folder outside the temporary
          directory; counts the calls whose file landed outside and the
          calls that returned a path naming another file.

Run: python3 bench/bench_hostile.py [vault] [upload] [--calls N]
"""

import base64
import io
import json
import os
import resource
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path


def vault():
    from halvora.security import vaultblob
    from halvora.security.vaultblob import VaultBlob

    box = VaultBlob(password="pw", scrypt_n=1024, scrypt_r=8, scrypt_p=1)
    blob = box.encrypt(b"x")
    line, sealed = blob[7:].split(b"\n", 1)
    header = json.loads(line)

    class Tried(Exception):
        pass

    def probe(**kw):
        raise Tried

    def forged(n, r, p):
        h = dict(header, scrypt={"n": n, "r": r, "p": p})
        return b"CFGBOX\n" + json.dumps(h, separators=(",", ":")).encode() + b"\n" + sealed

    def accepted(n, r, p):
        real = vaultblob.Scrypt
        vaultblob.Scrypt = probe
        try:
            VaultBlob(password="pw", scrypt_n=1024, scrypt_r=8, scrypt_p=1).decrypt(forged(n, r, p))
        except ValueError as e:
            return isinstance(e.__cause__, Tried)
        finally:
            vaultblob.Scrypt = real
        return True

    # Every power-of-two n with the r and p the bounds name; work is n*r*p,
    # memory 128*n*r.
    cands = [(2**k, r, p) for k in range(1, 21) for r in (1, 2, 4, 8, 16, 32) for p in (1, 2, 4, 8, 16)]
    cands.sort(key=lambda t: (t[0] * t[1] * t[2], t[0] * t[1]), reverse=True)
    worst = next(t for t in cands if accepted(*t))
    n, r, p = worst
    print(f"worst accepted header: n={n} r={r} p={p}  "
          f"(memory 128*n*r = {128 * n * r / 2**20:.0f} MiB, work 128*n*r*p = {128 * n * r * p / 2**20:.0f} MiB)")
    before = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    try:
        VaultBlob(password="pw", scrypt_n=1024, scrypt_r=8, scrypt_p=1).decrypt(forged(n, r, p))
    except ValueError as e:
        outcome = str(e)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print(f"one decrypt attempt: {wall:.2f} s wall, {cpu:.2f} s CPU, peak RSS {after.ru_maxrss / 1024:.0f} MiB; "
          f"{outcome[:60]}")


def upload(calls):
    from halvora.network import upload as up

    root = Path(tempfile.mkdtemp(prefix="race-"))
    saved_tempdir = tempfile.tempdir
    tmp = root / "tmp"
    outside = root / "outside"
    tmp.mkdir()
    outside.mkdir()
    tempfile.tempdir = str(tmp)
    real = tmp / "uploads"
    spare = tmp / "uploads.real"
    real.mkdir()
    stop = threading.Event()

    def swapper():
        # The other user's loop: the folder and a link to elsewhere, in turn.
        link = tmp / "uploads.link"
        while not stop.is_set():
            try:
                os.symlink(outside, link)
                os.rename(real, spare)
                os.rename(link, real)
                time.sleep(0)
                os.unlink(real)
                os.rename(spare, real)
            except OSError:
                pass

    landed_outside = wrong_result = refused = ok = 0
    reasons = {}
    t = threading.Thread(target=swapper, daemon=True)
    t.start()
    try:
        for i in range(calls):
            data = b"payload %d" % i
            try:
                res = up.save_uploaded_file(io.BytesIO(data), "uploads", f"r{i}")
            except (ValueError, OSError) as e:
                refused += 1
                why = str(e).split(":")[0]
                reasons[why] = reasons.get(why, 0) + 1
                continue
            ok += 1
            try:
                if Path(res).read_bytes() != data or not str(Path(res)).startswith(str(tmp)):
                    wrong_result += 1
            except OSError:
                wrong_result += 1
    finally:
        stop.set()
        t.join()
        tempfile.tempdir = saved_tempdir
    landed_outside = sum(1 for _ in outside.iterdir())
    print(f"{calls} racing calls: {ok} saved, {refused} refused, {landed_outside} files landed outside the "
          f"temporary directory, {wrong_result} results not naming the file written under it")
    for why, n in sorted(reasons.items()):
        print(f"  refused {n}: {why}")
    shutil.rmtree(root, ignore_errors=True)


def main(argv):
    calls = 885
    if "--calls" in argv:
        calls = int(argv[argv.index("--calls") + 1])
    which = [a for a in argv if a in ("vault", "upload")] or ["vault", "upload"]
    if "upload" in which:
        upload(calls)
    if "vault" in which:
        vault()


if __name__ == "__main__":
    main(sys.argv[1:])
