"""Network and upload benchmarks: our wrappers against the libraries called
directly, side by side in one run.

    PYTHONPATH=src python3 bench/bench_network.py [--quick]

* fetch_url against requests.request on the same local server (requests/s);
* async_fetch_url against aiohttp (a fresh ClientSession per request, as the
  wrapper does) on the same local server (requests/s);
* save_uploaded_file against shutil.copyfileobj plus hashlib on a large file
  (MB/s), with and without a digest.

Rounds alternate between the two sides and the best round of each counts.
"""

import asyncio
import hashlib
import logging
import os
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path

import aiohttp
import requests
from aiohttp import web

from halvora.network import requests as hreq
from halvora.network.upload import save_uploaded_file

QUICK = "--quick" in sys.argv
ROUNDS = 3 if QUICK else 7
SYNC_N = 100 if QUICK else 400
ASYNC_N = 100 if QUICK else 400
FILE_MB = 64 if QUICK else 256
CHUNK = 1 << 20

# Keep log handling out of the measurement for both sides.
logging.getLogger().setLevel(logging.WARNING)


def start_server():
    loop = asyncio.new_event_loop()
    body = "x" * 2048

    async def handler(request):
        return web.Response(text=body)

    async def start():
        app = web.Application()
        app.router.add_get("/", handler)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        return site._server.sockets[0].getsockname()[1]

    threading.Thread(target=loop.run_forever, daemon=True).start()
    port = asyncio.run_coroutine_threadsafe(start(), loop).result(10)
    return f"http://127.0.0.1:{port}/"


def best_of(sides):
    """sides: name -> callable returning elapsed seconds; the best round of each."""
    best = {name: float("inf") for name in sides}
    order = list(sides)
    for _ in range(ROUNDS):
        for name in order:
            best[name] = min(best[name], sides[name]())
        order.reverse()  # neither side always goes first
    return best


def interleaved(a, b, n):
    """Calls a and b n times each, alternating (and alternating which goes
    first), so that load changes on the machine hit both sides alike.
    Returns the best of ROUNDS per-side totals in seconds."""
    best_a = best_b = float("inf")
    clock = time.perf_counter
    for _ in range(ROUNDS):
        ta = tb = 0.0
        for i in range(n):
            first, second = (a, b) if i % 2 == 0 else (b, a)
            t0 = clock()
            first()
            t1 = clock()
            second()
            t2 = clock()
            if first is a:
                ta += t1 - t0
                tb += t2 - t1
            else:
                tb += t1 - t0
                ta += t2 - t1
        best_a, best_b = min(best_a, ta), min(best_b, tb)
    return best_a, best_b


def bench_sync(url):
    def ours():
        r = hreq.fetch_url(url)
        assert r["success"]

    def direct():
        r = requests.request(method="GET", url=url, headers=None, params=None, data=None, json=None,
                             timeout=10, verify=True, proxies=None)
        assert 200 <= r.status_code < 300
        _ = r.text, dict(r.headers)

    ta, tb = interleaved(ours, direct, SYNC_N)
    return SYNC_N / ta, SYNC_N / tb


def bench_async(url):
    loop = asyncio.new_event_loop()

    async def ours_one():
        r = await hreq.async_fetch_url(url)
        assert r["success"]

    async def direct_one():
        async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10)) as s:
            async with s.request(method="GET", url=url, headers=None, params=None, data=None,
                                 json=None, ssl=None, proxy=None) as resp:
                text = await resp.text()
                assert 200 <= resp.status < 300
                _ = text, dict(resp.headers)

    try:
        ta, tb = interleaved(lambda: loop.run_until_complete(ours_one()),
                             lambda: loop.run_until_complete(direct_one()), ASYNC_N)
    finally:
        loop.close()
    return ASYNC_N / ta, ASYNC_N / tb


class HashingWriter:
    def __init__(self, f, h):
        self.f, self.h = f, h

    def write(self, b):
        self.h.update(b)
        return self.f.write(b)


def bench_upload(workdir: Path):
    src = workdir / "big.bin"
    block = os.urandom(CHUNK)
    with open(src, "wb") as f:
        for _ in range(FILE_MB):
            f.write(block)
    tempfile.tempdir = str(workdir / "tmp")
    (workdir / "tmp").mkdir()
    out_dir = workdir / "direct"
    out_dir.mkdir()
    results = {}
    for alg in ("sha256", None):
        def ours():
            t = time.perf_counter()
            p = save_uploaded_file(src, "bench", "b", hash_alg=alg)
            el = time.perf_counter() - t
            p.unlink()
            return el

        def direct():
            t = time.perf_counter()
            dst = out_dir / "copy.bin"
            with open(src, "rb") as fi, open(dst, "wb") as fo:
                if alg:
                    h = hashlib.new(alg)
                    shutil.copyfileobj(fi, HashingWriter(fo, h), CHUNK)
                    h.hexdigest()
                else:
                    shutil.copyfileobj(fi, fo, CHUNK)
            el = time.perf_counter() - t
            dst.unlink()
            return el

        best = best_of({"save_uploaded_file": ours, "copyfileobj": direct})
        results[alg or "none"] = (FILE_MB / best["save_uploaded_file"], FILE_MB / best["copyfileobj"])
    return results


def main():
    url = start_server()
    rows = []
    ours, direct = bench_sync(url)
    rows.append(("fetch_url vs requests.request", "req/s", ours, direct))
    ours, direct = bench_async(url)
    rows.append(("async_fetch_url vs aiohttp", "req/s", ours, direct))
    with tempfile.TemporaryDirectory() as d:
        for alg, (ours, direct) in bench_upload(Path(d)).items():
            label = f"save_uploaded_file vs copyfileobj+hashlib ({alg})" if alg != "none" else \
                "save_uploaded_file vs copyfileobj (no digest)"
            rows.append((label, "MB/s", ours, direct))
    width = max(len(r[0]) for r in rows)
    print(f"{'case':<{width}}  {'unit':>5}  {'ours':>10}  {'direct':>10}  {'ratio':>6}")
    for name, unit, o, d in rows:
        print(f"{name:<{width}}  {unit:>5}  {o:>10.1f}  {d:>10.1f}  {o / d:>6.3f}")
    print("ratio = ours / direct throughput (1.000 = same speed; above 1 is faster)")


if __name__ == "__main__":
    main()
