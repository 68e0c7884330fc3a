"""The viewer's server under load: archive-list pages and section-log pages served by `zerith logs
view` in its own process to 50 concurrent clients on 127.0.0.1 (aiohttp's client), for an archive of
20,000 sections whose task log is 1 GB, beside the same archive with a small task log as baseline.

Run by hand after an in-place build (needs about 3 GB of free space in the temporary directory):
    PYTHONPATH=src python benchmarks/bench_viewer_server.py [--log-mb 1024] [--sections 20000] [--quick]

Goal: a section-log page's latency does not grow with the log's size: its p99 on the 1 GB log stays
within a small factor (about 1x) of the baseline's, wherever in the log the page lies.

With --scenario executions (run alone, it takes a minute): the p99 of archive-list pages asked one
after the other while 100 clients ask for the executions list of a section holding 2,500 device
command executions (the whole list each, ?limit=5000, about 0.5 MB of JSON), against the p99 of the
same list pages on the idle server. Goal: listing executions does not stall the other requests (a
ratio near 1x, not seconds).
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


def execution_archive(path, count, output_lines):
    """A job report whose one section holds `count` device command executions, each with
    `output_lines` lines of output."""
    lines = []
    for n in range(count):
        lines.append(LINE.format(n=n).replace("progress of the long run, step", "note"))
        lines.append(f"{n}: lab1: {STAMP}: %BENCH-6-INFO: %[pid=1]: +++ R{n % 7}: executing command "
                     f"'show interfaces status {n}' +++\n")
        lines += [f"Gi0/{k} connected {n:>8} a-full a-1000 10/100/1000BaseTX\n" for k in range(output_lines)]
    lines.append(LINE.format(n=count))
    log = "".join(lines).encode()
    record = {"id": "cmds", "name": "cmds", "type": "Testcase", "starttime": STAMP, "stoptime": STAMP,
              "runtime": 0.1, "result": {"value": "passed"},
              "logs": {"file": "TaskLog.Task-1", "begin": 0, "size": len(log)}}
    report = {"report": {"name": path.stem, "id": path.stem, "submitter": "bench", "host": "lab1", "runtime": 1.0,
                         "starttime": STAMP, "stoptime": STAMP, "summary": {"passed": 1},
                         "tasks": [{"id": "Task-1", "name": "test_cmds", "type": "Task", "testscript": "t.py",
                                    "logfile": "TaskLog.Task-1", "starttime": STAMP, "stoptime": STAMP,
                                    "runtime": 1.0, "result": {"value": "passed"}, "summary": {"passed": 1},
                                    "sections": [record]}]}}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("results.json", json.dumps(report))
        zf.writestr("TaskLog.Task-1", log)
    return len(log)


async def load_lists(base, path, clients, rounds):
    """`clients` clients asking for `path` `rounds` times each; the p99 of those requests."""
    latencies = []
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=clients)) as session:
        async def loader():
            for _ in range(rounds):
                start = time.perf_counter()
                async with session.get(base + path) as response:
                    body = await response.read()
                    assert response.status == 200, (response.status, body[:200])
                latencies.append(time.perf_counter() - start)

        await asyncio.gather(*(loader() for _ in range(clients)))
    latencies.sort()
    return latencies[max(int(len(latencies) * 0.99) - 1, 0)]


def loading_process(base, path, clients, rounds, results):
    results.put(asyncio.run(load_lists(base, path, clients, rounds)))


async def probe_list_pages(base, probes, busy=None):
    """p99 of archive-list pages asked one after the other: `probes` of them, and on while `busy`
    (a process) runs."""
    latencies = []
    async with aiohttp.ClientSession() as session:
        while len(latencies) < probes or (busy is not None and busy.is_alive()):
            start = time.perf_counter()
            async with session.get(base + "/results?offset=0&limit=10") as response:
                await response.read()
                assert response.status == 200
            latencies.append(time.perf_counter() - start)
            await asyncio.sleep(0.005)
    latencies.sort()
    return latencies[max(int(len(latencies) * 0.99) - 1, 0)], len(latencies)


def list_pages_under_load(base, path, clients, rounds, probes):
    """The list pages' p99 and count while another process runs the loading clients (so that
    their reading does not delay the probe), and the loaded requests' p99."""
    import multiprocessing

    context = multiprocessing.get_context("fork")
    results = context.Queue()
    busy = context.Process(target=loading_process, args=(base, path, clients, rounds, results))
    busy.start()
    p99, count = asyncio.run(probe_list_pages(base, probes, busy))
    lists = results.get(timeout=600)
    busy.join()
    return p99, count, lists


def measure_executions(workdir, executions, clients, rounds):
    home = workdir / "executions"
    home.mkdir()
    archive = home / "cmds.zip"
    size = execution_archive(archive, executions, 20)
    viewer = Viewer(archive, home)
    try:
        path = "/results/LOG0000001/sections/2/executions?limit=5000"
        started = time.perf_counter()
        body = asyncio.run(first_body(viewer.base + path))
        listed = json.loads(body)["executions"]
        print(f"{executions} executions in a {size / 2**20:.1f} MiB log; the list is {len(body) / 2**20:.2f} MiB "
              f"of JSON, {len(listed)} entries; first answer in {time.perf_counter() - started:.2f} s", flush=True)
        idle, idle_count = asyncio.run(probe_list_pages(viewer.base, 200))
        loaded, loaded_count, lists = list_pages_under_load(viewer.base, path, clients, rounds, 20)
    finally:
        viewer.stop()
    print(f"\nlist page p99, idle server ({idle_count} pages): {idle * 1000:8.1f} ms")
    print(f"list page p99, {clients} clients listing executions ({loaded_count} pages): {loaded * 1000:8.1f} ms"
          f"   ratio {loaded / idle:6.1f}x")
    print(f"executions list p99 under that load ({clients * rounds} lists): {lists * 1000:8.1f} ms")


async def first_body(url):
    async with aiohttp.ClientSession() as session:
        async with session.get(url) as response:
            assert response.status == 200, response.status
            return await response.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", choices=["pages", "executions", "all"], default="all")
    parser.add_argument("--executions", type=int, default=2500)
    parser.add_argument("--execution-clients", type=int, default=100)
    parser.add_argument("--execution-rounds", type=int, default=5)
    parser.add_argument("--sections", type=int, default=20_000)
    parser.add_argument("--log-mb", type=int, default=1024)
    parser.add_argument("--baseline-mb", type=int, default=16)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--requests", type=int, default=2000)
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.sections, args.log_mb, args.baseline_mb, args.clients, args.requests = 50, 8, 4, 4, 20
        args.executions, args.execution_clients, args.execution_rounds = 50, 4, 1
    if args.scenario in ("executions", "all"):
        with tempfile.TemporaryDirectory(prefix="bench-viewer-") as tmp:
            measure_executions(pathlib.Path(tmp), args.executions, args.execution_clients, args.execution_rounds)
    if args.scenario == "executions":
        return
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
