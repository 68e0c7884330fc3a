"""Ids that match no file, in a large run directory: what they cost the server's other clients.

FORGERS python-socketio clients (in two client processes) each send, as fast as they are answered,
requests that name a file by an id that matches nothing in a run directory of ENTRIES entries:
read_lines with that file_id, or a tail resumed on it (readfile with opts.file_id), each asking
again once answered. The server runs in its own process. Measured in the same run on the idle
server (the baseline) and while each number of forgers asks: another client's round trips (median
and p90 of ASKS asks, one after another) of read_lines by name, of read_lines by the id of a file
at its name (as a page asks for earlier lines), and of a tail resumed on that id (as a page that
comes back asks: to its tail_start); the forgers' answers per second and the server's processor
time per second. Goal: each within 3 times its latency on the idle server.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_liveview_forged_ids.py
        [--forgers 10 60] [--entries 20000] [--asks 200] [--quick]
"""

import argparse
import asyncio
import multiprocessing
import os
import statistics
import sys
import tempfile
import time

from bench_liveview_idle_tails import cpu_seconds, round_trips, run_directory, start_server
from bench_liveview_tail import serve
from timing import add_quick, quick_done

NS = "/liveview"
LOG = "TaskLog.Task-1"


def forged_id(run_dir, n):
    """An id of the run directory's device that names no file there."""
    return f"{os.stat(run_dir).st_dev}:{2**40 + n}:1700000000.{n}"


def forgers(url, run_dir, count, how, first, answers_out, leave_in):
    """COUNT clients asking by forged ids until told to leave; sends back how many answers
    they got."""
    import socketio

    async def forger(n, leaving):
        sio = socketio.AsyncClient(reconnection=False)
        answered = asyncio.Queue()

        async def on_message(message):
            if message.get("cmd") in ("read_lines", "error") or (
                    message.get("cmd") == "tail_file" and message["data"].get("lost")):
                await answered.put(message)

        sio.on("liveview", on_message, namespace=NS)
        await sio.connect(url, namespaces=[NS], transports=["websocket"])
        asked = 0
        while not leaving.is_set():
            wanted = forged_id(run_dir, first + n * 1_000_000 + asked)
            if how == "read_lines":
                await sio.emit("liveview", {"cmd": "read_lines", "data": {
                    "kind": "readfile", "name": LOG, "file_id": wanted, "limit": 10}}, namespace=NS)
            else:
                await sio.emit("liveview", {"cmd": "readfile", "data": LOG, "opts": {
                    "batch": True, "file_id": wanted, "from_line": 10}}, namespace=NS)
            got = await asyncio.wait_for(answered.get(), 120)
            assert got["cmd"] != "error", got
            asked += 1
        await sio.disconnect()
        return asked

    async def main():
        leaving = asyncio.Event()
        running = [asyncio.ensure_future(forger(n, leaving)) for n in range(count)]
        await asyncio.get_running_loop().run_in_executor(None, leave_in.recv)
        leaving.set()
        answers_out.send(sum(await asyncio.gather(*running)))

    asyncio.run(main())


async def by_id(url, asks, how):
    """ASKS asks by the id of the task log (a file at its name), one after another: each one's
    time in ms. `how`: read_lines of its first 100 lines, or a tail resumed on it (to its
    tail_start)."""
    import socketio

    sio = socketio.AsyncClient(reconnection=False)
    messages, arrived = [], asyncio.Event()

    async def on_message(message):
        messages.append(message)
        arrived.set()

    async def next_of(cmd, after):
        while True:
            found = next((m for m in messages[after:] if m.get("cmd") in (cmd, "error")), None)
            if found:
                assert found["cmd"] == cmd, found
                return found
            arrived.clear()
            await asyncio.wait_for(arrived.wait(), 60)

    sio.on("liveview", on_message, namespace=NS)
    await sio.connect(url, namespaces=[NS], transports=["websocket"])
    # Its id as a tail gives it.
    await sio.emit("liveview", {"cmd": "readfile", "data": LOG, "opts": {"batch": True, "tail": 1}},
                   namespace=NS)
    wanted = (await next_of("tail_start", 0))["data"]["file_id"]
    times = []
    for _ in range(asks):
        before = len(messages)
        start = time.perf_counter()
        if how == "read_lines by id":
            await sio.emit("liveview", {"cmd": "read_lines", "data": {
                "kind": "readfile", "name": LOG, "file_id": wanted, "from_line": 0, "limit": 100}}, namespace=NS)
            got = await next_of("read_lines", before)
            assert len(got["data"]) == 100, got
        else:
            # Replaces its tail before: each one is looked up and starts anew.
            await sio.emit("liveview", {"cmd": "readfile", "data": LOG, "opts": {
                "batch": True, "file_id": wanted, "from_line": 990}}, namespace=NS)
            got = await next_of("tail_start", before)
            assert got["data"]["file_id"] == wanted, got
        times.append((time.perf_counter() - start) * 1000)
    await sio.disconnect()
    return times


ASKERS = ("read_lines by name", "read_lines by id", "resumed tail by id")


def measure(pid, url, asks):
    start, used = time.perf_counter(), cpu_seconds(pid)
    figures = {"read_lines by name": asyncio.run(round_trips(url, asks))}
    for how in ASKERS[1:]:
        figures[how] = asyncio.run(by_id(url, asks, how))
    figures["cores"] = (cpu_seconds(pid) - used) / (time.perf_counter() - start)
    return figures


def run(args, how):
    ctx = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as base:
        run_dir = run_directory(base)
        for n in range(args.entries):
            os.close(os.open(run_dir / f"entry-{n:06}", os.O_CREAT | os.O_WRONLY))
        server, url = start_server(ctx, serve, str(run_dir))
        idle = measure(server.pid, url, args.asks)
        loaded = {}
        for count in args.forgers:
            loaded[count] = under_forgers(ctx, server, url, run_dir, args, how, count)
        server.terminate()
        server.join()
    return idle, loaded


def under_forgers(ctx, server, url, run_dir, args, how, count):
    """The measures while COUNT forgers ask, then the forgers gone."""
    procs = min(2, count)
    shares = [count // procs + (i < count % procs) for i in range(procs)]
    workers, answers, leaves = [], [], []
    for i, share in enumerate(shares):
        answers_in, answers_out = ctx.Pipe(False)
        leave_in, leave_out = ctx.Pipe(False)
        workers.append(ctx.Process(target=forgers, args=(url, str(run_dir), share, how, count * 1000 + i * 100,
                                                         answers_out, leave_in)))
        answers.append(answers_in)
        leaves.append(leave_out)
    started = time.perf_counter()
    for worker in workers:
        worker.start()
    time.sleep(2)  # the forgers under way
    loaded = measure(server.pid, url, args.asks)
    for leave in leaves:
        leave.send(True)
    forged = sum(pipe.recv() for pipe in answers)
    took = time.perf_counter() - started
    for worker in workers:
        worker.join()
    loaded["forged"] = forged / took
    return loaded


def summary(name, figures, idle=None):
    forged = f", forged ids answered {figures['forged']:,.0f}/s" if "forged" in figures else ""
    lines = [f"{name}: server {figures['cores']:.2f} cores{forged}"]
    for how in ASKERS:
        asks = figures[how]
        ratio = f"  {statistics.median(asks) / statistics.median(idle[how]):5.2f}x idle" if idle else ""
        lines.append(f"    {how:20} median {statistics.median(asks):7.1f} ms  p90 "
                     f"{sorted(asks)[int(len(asks) * 0.9) - 1]:7.1f} ms{ratio}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--forgers", type=int, nargs="+", default=[10, 60],
                        help="numbers of forging clients, measured one after another")
    parser.add_argument("--entries", type=int, default=20_000)
    parser.add_argument("--asks", type=int, default=200, help="read_lines asks per measure")
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.forgers, args.entries, args.asks = [2], 50, 5
        for how in ("read_lines", "resumed tails"):
            idle, loaded = run(args, how)
            assert loaded[2]["forged"] > 0 and all(len(loaded[2][asker]) == 5 for asker in ASKERS), loaded
        quick_done("bench_liveview_forged_ids")
        return
    print(f"{' and '.join(map(str, args.forgers))} clients asking by ids that match nothing, in a run "
          f"directory of {args.entries:,} entries; {args.asks} asks of each kind per measure; "
          f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} cores; Python {sys.version.split()[0]}")
    ratios = {asker: [] for asker in ASKERS}
    for how in ("read_lines", "resumed tails"):
        idle, loaded = run(args, how)
        print(summary("idle server", idle))
        for count, figures in loaded.items():
            print(summary(f"{count} clients forging ids by {how}", figures, idle))
            for asker in ASKERS:
                ratios[asker].append(statistics.median(figures[asker]) / statistics.median(idle[asker]))
    for asker, got in ratios.items():
        print(f"goal: {asker} within 3x its idle latency: {min(got):.2f}x to {max(got):.2f}x")


if __name__ == "__main__":
    main()
