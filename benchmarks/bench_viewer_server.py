"""The viewer's server under load: archive-list pages and section-log pages served by `zerith logs
view` in its own process to 50 concurrent clients on 127.0.0.1 (aiohttp's client), for an archive of
20,000 sections whose task log is 1 GB, beside the same archive with a small task log as baseline.

Run by hand after an in-place build (needs about 3 GB of free space in the temporary directory):
    PYTHONPATH=src python benchmarks/bench_viewer_server.py [--log-mb 1024] [--sections 20000] [--quick]

Goal: a section-log page's latency does not grow with the log's size: its p99 on the 1 GB log stays
within a small factor (about 1x) of the baseline's, wherever in the log the page lies.
"""

import argparse
import asyncio
import json
import os
import pathlib
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

import aiohttp

from timing import add_quick, quick_done

STAMP = "2024-03-05T10:20:30"
LINE = "{n}: lab1: 2024-03-05T10:20:30: %BENCH-6-INFO: %[pid=1]: progress of the long run, step {n:>12}\n"


def write_archive(path, sections, log_bytes):
    """A job report of one task with `sections` sections that share a task log of about
    `log_bytes`, one slice each; stored, not compressed, so that making it stays quick."""
    log_path = path.with_suffix(".log")
    block = "".join(LINE.format(n=n) for n in range(2000)).encode()
    with open(log_path, "wb") as log:
        while log.tell() < log_bytes:
            log.write(block)
        total = log.tell()
    size = total // sections
    records = [{"id": f"s{i}", "name": f"section_{i}", "type": "Testcase", "starttime": STAMP, "stoptime": STAMP,
                "runtime": 0.1, "result": {"value": "passed"},
                "logs": {"file": "TaskLog.Task-1", "begin": i * size, "size": size}} for i in range(sections)]
    report = {"report": {"name": path.stem, "id": path.stem, "submitter": "bench", "runtime": 1.0,
                         "starttime": STAMP, "stoptime": STAMP, "summary": {"passed": sections},
                         "tasks": [{"id": "Task-1", "name": "test_many", "type": "Task", "testscript": "t.py",
                                    "logfile": "TaskLog.Task-1", "starttime": STAMP, "stoptime": STAMP,
                                    "runtime": 1.0, "result": {"value": "passed"},
                                    "summary": {"passed": sections}, "sections": records}]}}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("results.json", json.dumps(report))
        zf.write(log_path, "TaskLog.Task-1")
    log_path.unlink()
    return total, size


class Viewer:
    def __init__(self, archive, home):
        env = dict(os.environ, HOME=str(home))
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "zerith.cli.main", "logs", "view", str(archive), "--no-browser",
             "--host", "127.0.0.1"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        output = ""
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit(f"viewer ended:\n{output}")
            output += line
            match = re.search(r"View at: \n    http://[^:]+:(\d+)/", output)
            if match:
                self.base = f"http://127.0.0.1:{match.group(1)}"
                return

    def stop(self):
        self.proc.terminate()
        self.proc.communicate(timeout=60)


async def load(base, paths, clients):
    """Every path requested once, `clients` at a time; the latency of each and the rate."""
    latencies = []
    gate = asyncio.Semaphore(clients)
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=clients)) as session:
        async def one(path):
            async with gate:
                start = time.perf_counter()
                async with session.get(base + path) as response:
                    await response.read()
                    assert response.status == 200, (path, response.status)
                latencies.append(time.perf_counter() - start)

        started = time.perf_counter()
        await asyncio.gather(*(one(path) for path in paths))
        elapsed = time.perf_counter() - started
    latencies.sort()
    return {"rps": len(paths) / elapsed, "p50": statistics.median(latencies),
            "p99": latencies[int(len(latencies) * 0.99) - 1]}


def scenarios(sections, slice_size, total, requests, rng):
    """The request sets measured: list pages, section-log pages spread over the whole log, and the
    last pages of the task's own section, which spans the whole log."""
    page = 65536

    def section_page(index):
        # Section ids: 1 is the task, 2.. its sections, in order.
        offset = rng.randrange(0, max(slice_size - 1, 1))
        return f"/results/LOG0000001/sections/{index + 2}/log?offset={offset}&limit={page}"

    thirds = sections // 3
    return {
        "archive list page": ["/results?offset=0&limit=10"] * max(requests // 10, 50),
        "section log, start of log": [section_page(rng.randrange(0, thirds)) for _ in range(requests)],
        "section log, end of log": [section_page(rng.randrange(2 * thirds, sections)) for _ in range(requests)],
        "task log, last pages": [
            f"/results/LOG0000001/sections/1/log?offset={total - rng.randrange(page, 50 * page)}&limit={page}"
            for _ in range(requests)],
    }


def measure(workdir, name, sections, log_bytes, clients, requests):
    home = workdir / name
    archive = home / f"{name}.zip"
    home.mkdir()
    started = time.perf_counter()
    total, slice_size = write_archive(archive, sections, log_bytes)
    print(f"{name}: {total / 2**20:.0f} MiB task log, {sections} sections, made in "
          f"{time.perf_counter() - started:.1f} s", flush=True)
    viewer = Viewer(archive, home)
    try:
        started = time.perf_counter()
        asyncio.run(load(viewer.base, ["/results/LOG0000001"], 1))
        print(f"{name}: first open (unpack and parse) {time.perf_counter() - started:.1f} s", flush=True)
        rng = random.Random(7)
        results = {}
        for label, paths in scenarios(sections, slice_size, total, requests, rng).items():
            asyncio.run(load(viewer.base, paths[:clients], clients))  # warm the connections
            results[label] = asyncio.run(load(viewer.base, paths, clients))
        return results
    finally:
        viewer.stop()
        archive.unlink()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sections", type=int, default=20_000)
    parser.add_argument("--log-mb", type=int, default=1024)
    parser.add_argument("--baseline-mb", type=int, default=16)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--requests", type=int, default=2000)
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.sections, args.log_mb, args.baseline_mb, args.clients, args.requests = 50, 8, 4, 4, 20
    with tempfile.TemporaryDirectory(prefix="bench-viewer-") as tmp:
        workdir = pathlib.Path(tmp)
        base = measure(workdir, "baseline", args.sections, args.baseline_mb * 2**20, args.clients, args.requests)
        big = measure(workdir, "large", args.sections, args.log_mb * 2**20, args.clients, args.requests)
    if args.quick:  # every answer was a 200
        return quick_done("viewer server")
    print(f"\n{args.clients} concurrent clients; baseline task log {args.baseline_mb} MiB, "
          f"large {args.log_mb} MiB; {args.sections} sections")
    print(f"{'requests':28} {'base rps':>9} {'base p99':>9} {'large rps':>10} {'large p99':>10} {'p99 ratio':>10}")
    for label in base:
        b, l = base[label], big[label]
        print(f"{label:28} {b['rps']:9.0f} {b['p99'] * 1000:7.1f}ms {l['rps']:10.0f} {l['p99'] * 1000:8.1f}ms "
              f"{l['p99'] / b['p99']:9.2f}x")


if __name__ == "__main__":
    main()
