"""Ids that match no file, in a large run directory: what they cost the server's other clients.

FORGERS python-socketio clients (in two client processes) each send, as fast as they are answered,
requests that name a file by an id that matches nothing in a run directory of ENTRIES entries:
read_lines with that file_id, or a tail resumed on it (readfile with opts.file_id), each asking
again once answered. The server runs in its own process. Measured in the same run on the idle
server (the baseline) and while the forgers ask: another client's read_lines round trip (median
and p90 of ASKS asks, one after another), the forgers' answers per second and the server's
processor time per second. Goal: read_lines within 3 times its latency on the idle server.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_liveview_forged_ids.py
        [--forgers 10] [--entries 20000] [--asks 200] [--quick]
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


def measure(pid, url, asks):
    start, used = time.perf_counter(), cpu_seconds(pid)
    times = asyncio.run(round_trips(url, asks))
    return {"asks": times, "cores": (cpu_seconds(pid) - used) / (time.perf_counter() - start)}


def run(args, how):
    ctx = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as base:
        run_dir = run_directory(base)
        for n in range(args.entries):
            os.close(os.open(run_dir / f"entry-{n:06}", os.O_CREAT | os.O_WRONLY))
        server, url = start_server(ctx, serve, str(run_dir))
        idle = measure(server.pid, url, args.asks)

        procs = min(2, args.forgers)
        shares = [args.forgers // procs + (i < args.forgers % procs) for i in range(procs)]
        workers, answers, leaves = [], [], []
        for i, share in enumerate(shares):
            answers_in, answers_out = ctx.Pipe(False)
            leave_in, leave_out = ctx.Pipe(False)
            workers.append(ctx.Process(target=forgers, args=(url, str(run_dir), share, how, i * 100,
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
        server.terminate()
        server.join()
    loaded["forged"] = forged / took
    return idle, loaded


def summary(name, figures):
    asks = figures["asks"]
    forged = f", forged ids answered {figures['forged']:,.0f}/s" if "forged" in figures else ""
    return (f"{name:32} read_lines median {statistics.median(asks):7.1f} ms  p90 "
            f"{sorted(asks)[int(len(asks) * 0.9) - 1]:7.1f} ms   server {figures['cores']:.2f} cores{forged}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--forgers", type=int, default=10)
    parser.add_argument("--entries", type=int, default=20_000)
    parser.add_argument("--asks", type=int, default=200, help="read_lines asks per measure")
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.forgers, args.entries, args.asks = 2, 50, 5
        for how in ("read_lines", "resumed tails"):
            idle, loaded = run(args, how)
            assert loaded["forged"] > 0 and len(loaded["asks"]) == 5, loaded
        quick_done("bench_liveview_forged_ids")
        return
    print(f"{args.forgers} clients asking by ids that match nothing, in a run directory of "
          f"{args.entries:,} entries; {args.asks} read_lines asks per measure; {os.cpu_count()} cores; "
          f"Python {sys.version.split()[0]}")
    ratios = []
    for how in ("read_lines", "resumed tails"):
        idle, loaded = run(args, how)
        print(summary("idle server", idle))
        print(summary(f"forged ids by {how}", loaded))
        ratios.append((how, statistics.median(loaded["asks"]) / statistics.median(idle["asks"])))
    print("goal: read_lines within 3x its idle latency: "
          + ", ".join(f"{ratio:.2f}x with forged {how}" for how, ratio in ratios))


if __name__ == "__main__":
    main()
