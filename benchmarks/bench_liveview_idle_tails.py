"""Many tails of files that do not change: what they cost the server and its other clients.

CLIENTS python-socketio clients, spread over a few client processes, each ask the live view to
follow TAILS run files that never change (readfile, in batches); the server, in its own process,
takes as many as its bound on tails lets in and refuses the rest. Measured in the same run on an
idle server (no tails: the baseline) and while the tails run: another client's read_lines round
trip (median and p90 of ASKS asks, one after another), the server's processor time per second,
and its threads. The same again on a server whose bound is lifted (LIMITS["server_tails"] set
beyond the tails asked for), which shows what the bound saves. Goals, with the bound: read_lines
within 3 times its latency on the idle server; the server under half a core.

Then what one idle tail costs by how deep its file lies: DEEP_TAILS tails of files in the run
directory, and as many of files 4 folders down, each on a server of its own: the server's system
calls (counted by perf, else strace, where one can attach) and processor time per idle tail and second, less
what the server spends with no tail. Goal: at depth 4 at most 1.3 times those at the run directory.

Then tails whose names a job made slow to look at: SLOW_TAILS idle tails (16 per client), each of a
name that passes 40 links of about 4 KB of "a/../" each (some 65,000 component lookups per look at
it, milliseconds where a plain name takes microseconds). Measured against the same server before
they start: another client's read_lines round trip and a plain HTTP request (GET /), medians and
p90. Goal: both within 3 times their idle latency.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_liveview_idle_tails.py
        [--clients 25] [--tails 16] [--asks 200] [--window 10] [--deep-tails 64] [--slow-tails 64]
        [--depth-only | --slow-only] [--quick]
"""

import argparse
import asyncio
import multiprocessing
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from timing import add_quick, quick_done

NS = "/liveview"
LOG = "TaskLog.Task-1"


def serve(run_dir, server_tails, port_out):
    """The live view's server as bench_liveview_tail runs it, with the bound on tails set."""
    from bench_liveview_tail import serve as serve_run

    from zerith.log.commands import _liveview_socket

    if server_tails is not None:
        _liveview_socket.LIMITS["server_tails"] = server_tails
    serve_run(run_dir, port_out)


def followers(url, clients, tails, answers_out, leave_in, folder="", stem="quiet", spread=False):
    """CLIENTS clients each asking for TAILS tails (of the files in `folder`, `stem`-N.log; with
    `spread`, each client's N after the one before's); sends back how many were taken and
    refused, and stays until told to leave."""
    import socketio

    async def main():
        counts = {"taken": 0, "refused": 0}
        connected = []
        for client in range(clients):
            sio = socketio.AsyncClient(reconnection=False)
            answered = asyncio.Event()
            seen = []

            async def on_message(message, seen=seen, answered=answered):
                if message.get("cmd") == "tail_start":
                    counts["taken"] += 1
                elif message.get("cmd") == "error":
                    counts["refused"] += 1
                else:
                    return
                seen.append(message)
                if len(seen) == tails:
                    answered.set()

            sio.on("liveview", on_message, namespace=NS)
            await sio.connect(url, namespaces=[NS], transports=["websocket"])
            for n in range(client * tails if spread else 0, (client + 1) * tails if spread else tails):
                await sio.emit("liveview", {"cmd": "readfile", "data": f"{folder}{stem}-{n}.log",
                                            "opts": {"tail": 10, "batch": True}}, namespace=NS)
            await asyncio.wait_for(answered.wait(), 120)
            connected.append(sio)
        answers_out.send(counts)
        await asyncio.get_running_loop().run_in_executor(None, leave_in.recv)
        for sio in connected:
            await sio.disconnect()

    asyncio.run(main())


async def round_trips(url, asks):
    """ASKS read_lines asks of the task log, one after another: each one's time in ms."""
    import socketio

    sio = socketio.AsyncClient(reconnection=False)
    answer = asyncio.Queue()

    async def on_message(message):
        if message.get("cmd") in ("read_lines", "error"):
            await answer.put(message)

    sio.on("liveview", on_message, namespace=NS)
    await sio.connect(url, namespaces=[NS], transports=["websocket"])
    times = []
    for _ in range(asks):
        start = time.perf_counter()
        await sio.emit("liveview", {"cmd": "read_lines", "data": {"kind": "tasklog", "from_line": 0,
                                                                  "limit": 100}}, namespace=NS)
        got = await asyncio.wait_for(answer.get(), 60)
        times.append((time.perf_counter() - start) * 1000)
        assert got["cmd"] == "read_lines" and len(got["data"]) == 100, got
    await sio.disconnect()
    return times


async def http_round_trips(url, asks):
    """ASKS plain HTTP requests (GET /, a new connection each), one after another: each one's time
    in ms."""
    import aiohttp

    times = []
    for _ in range(asks):
        start = time.perf_counter()
        async with aiohttp.ClientSession() as session:
            async with session.get(url + "/") as response:
                await response.read()
        times.append((time.perf_counter() - start) * 1000)
    return times


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def cores_used(pid, window):
    """The server's processor time per second of wall time over `window` seconds."""
    start, used = time.perf_counter(), cpu_seconds(pid)
    time.sleep(window)
    return (cpu_seconds(pid) - used) / (time.perf_counter() - start)


def measure(pid, url, args):
    return {"cores": cores_used(pid, args.window), "threads": threads(pid),
            "asks": asyncio.run(round_trips(url, args.asks))}


def run_directory(base):
    """A run directory under `base` holding the task log that round_trips reads (1,000 lines)."""
    run_dir = Path(base) / "runinfo" / "bench-1"
    run_dir.mkdir(parents=True)
    with open(run_dir / LOG, "w") as f:
        f.writelines(f"{n} {'x' * 60}\n" for n in range(1000))
    return run_dir


def start_server(ctx, target, *args):
    """`target(*args, port_out)` serving in a process of its own: (the process, its URL), a second
    after it said its port."""
    port_in, port_out = ctx.Pipe(False)
    server = ctx.Process(target=target, args=(*args, port_out), daemon=True)
    server.start()
    url = f"http://127.0.0.1:{port_in.recv()}"
    time.sleep(1)
    return server, url


def run(args, server_tails):
    ctx = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as base:
        run_dir = run_directory(base)
        for n in range(args.tails):
            with open(run_dir / f"quiet-{n}.log", "w") as f:
                f.writelines(f"quiet {n} line {k}\n" for k in range(100))
        server, url = start_server(ctx, serve, str(run_dir), server_tails)
        idle = measure(server.pid, url, args)

        procs = min(args.client_procs, args.clients)
        shares = [args.clients // procs + (i < args.clients % procs) for i in range(procs)]
        workers, pipes, leaves = [], [], []
        for share in shares:
            answers_in, answers_out = ctx.Pipe(False)
            leave_in, leave_out = ctx.Pipe(False)
            workers.append(ctx.Process(target=followers, args=(url, share, args.tails, answers_out, leave_in)))
            pipes.append(answers_in)
            leaves.append(leave_out)
        for worker in workers:
            worker.start()
        counts = [pipe.recv() for pipe in pipes]
        time.sleep(2)  # the tails settle into their idle looking
        loaded = measure(server.pid, url, args)
        for leave in leaves:
            leave.send(True)
        for worker in workers:
            worker.join()
        server.terminate()
        server.join()
    loaded["taken"] = sum(c["taken"] for c in counts)
    loaded["refused"] = sum(c["refused"] for c in counts)
    return idle, loaded


def system_calls(pid, window):
    """The system calls of all the server's threads over `window` seconds, as perf counts them
    (the kernel's count, which slows no call), else as strace does; None where neither may."""
    if shutil.which("perf"):
        counted = subprocess.run(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", str(pid),
                                  "--", "sleep", str(window)], capture_output=True, text=True)
        for line in counted.stderr.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
                return int(fields[0])
    return strace_calls(pid, window)


def strace_calls(pid, window):
    """As system_calls, counted by strace: each call then stops the thread that makes it, which
    slows every call (and so the server's looks)."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        tracer = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out.name, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(window)
        if tracer.poll() is not None:  # it could not attach
            return None
        tracer.send_signal(signal.SIGTERM)  # (SIGINT may be ignored, as in a shell's background job)
        tracer.wait(60)
        total = next((line for line in out.read().splitlines() if line.rstrip().endswith(" total")), None)
    if total is None:  # none made (an idle server may wait in one call all along)
        return 0
    # % time, seconds, usecs/call, calls[, errors], total
    return int(re.split(r"\s+", total.strip())[3])


def per_tail(pid, tails, window, idle):
    """Processor seconds and system calls per tail and second, less the server's own without tails
    (`idle`, as this gives it with `tails` 0)."""
    start, used = time.perf_counter(), cpu_seconds(pid)
    time.sleep(window)
    cpu = (cpu_seconds(pid) - used) / (time.perf_counter() - start)
    calls = system_calls(pid, window)
    calls = None if calls is None else calls / window
    if idle is None:
        return {"cpu": cpu, "calls": calls}
    return {"cpu": (cpu - idle["cpu"]) / tails,
            "calls": None if calls is None or idle["calls"] is None else (calls - idle["calls"]) / tails}


DEEP = "a/b/c/d/"


def depth_run(args, folder):
    """DEEP_TAILS idle tails of files in `folder` of the run directory: their cost per tail."""
    ctx = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as base:
        run_dir = run_directory(base)
        (run_dir / folder).mkdir(parents=True, exist_ok=True)
        for n in range(args.deep_tails):
            with open(run_dir / folder / f"quiet-{n}.log", "w") as f:
                f.writelines(f"quiet {n} line {k}\n" for k in range(100))
        server, url = start_server(ctx, serve, str(run_dir), args.deep_tails + 1)
        idle = per_tail(server.pid, 0, args.window, None)
        answers_in, answers_out = ctx.Pipe(False)
        leave_in, leave_out = ctx.Pipe(False)
        # A client holds at most 16 tails: as many clients as that takes, each with its share.
        clients = -(-args.deep_tails // 16)
        worker = ctx.Process(target=followers, args=(url, clients, args.deep_tails // clients, answers_out,
                                                     leave_in, folder))
        worker.start()
        counts = answers_in.recv()
        time.sleep(2)  # the tails settle into their idle looking
        cost = per_tail(server.pid, args.deep_tails, args.window, idle)
        leave_out.send(True)
        worker.join()
        server.terminate()
        server.join()
    assert counts == {"taken": clients * (args.deep_tails // clients), "refused": 0}, counts
    return cost


SLOW_LINKS = 40
SLOW_HOPS = 805  # "a/../" per link: a target of about 4 KB (the system takes at most 4,095 bytes)


def slow_names(run_dir, count):
    """slow-N.log for N below `count`: each a chain of SLOW_LINKS links, each link's target
    SLOW_HOPS times "a/../" and then the next link's name, the last one's quiet-N.log."""
    (run_dir / "a").mkdir(exist_ok=True)
    detour = "a/../" * SLOW_HOPS
    for n in range(count):
        with open(run_dir / f"quiet-{n}.log", "w") as f:
            f.writelines(f"quiet {n} line {k}\n" for k in range(100))
        names = [f"slow-{n}.log"] + [f".slow-{n}-{k}" for k in range(1, SLOW_LINKS)] + [f"quiet-{n}.log"]
        for here, there in zip(names, names[1:]):
            os.symlink(detour + there, run_dir / here)


def look_ms(path, looks=20):
    """The median time of one look at `path` (os.stat), in ms."""
    times = []
    for _ in range(looks):
        start = time.perf_counter()
        os.stat(path)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def slow_run(args):
    """SLOW_TAILS idle tails of slow names, as many clients as that takes (16 each): another
    client's read_lines and a plain HTTP request, before they start and while they are idle."""
    ctx = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as base:
        run_dir = run_directory(base)
        slow_names(run_dir, args.slow_tails)
        looks = (look_ms(run_dir / "quiet-0.log"), look_ms(run_dir / "slow-0.log"))
        server, url = start_server(ctx, serve, str(run_dir), None)
        idle = {"asks": asyncio.run(round_trips(url, args.asks)),
                "http": asyncio.run(http_round_trips(url, args.asks))}
        answers_in, answers_out = ctx.Pipe(False)
        leave_in, leave_out = ctx.Pipe(False)
        clients = -(-args.slow_tails // 16)
        worker = ctx.Process(target=followers, args=(url, clients, args.slow_tails // clients, answers_out,
                                                     leave_in, "", "slow", True))
        worker.start()
        counts = answers_in.recv()
        time.sleep(2)  # the tails settle into their idle looking
        loaded = {"cores": cores_used(server.pid, args.window), "threads": threads(server.pid),
                  "asks": asyncio.run(round_trips(url, args.asks)),
                  "http": asyncio.run(http_round_trips(url, args.asks))}
        leave_out.send(True)
        worker.join()
        server.terminate()
        server.join()
    assert counts == {"taken": clients * (args.slow_tails // clients), "refused": 0}, counts
    return looks, idle, loaded


def slow_summary(args):
    looks, idle, loaded = slow_run(args)
    print(f"{args.slow_tails} idle tails of names through {SLOW_LINKS} links of {len('a/../') * SLOW_HOPS:,} "
          f"bytes of \"a/../\" each: one look at such a name {looks[1]:.3f} ms, at a plain one "
          f"{looks[0]:.4f} ms; {args.asks} asks per measure")

    def line(name, times):
        return (f"median {statistics.median(times):7.1f} ms  p90 "
                f"{sorted(times)[int(len(times) * 0.9) - 1]:7.1f} ms")

    for what, key in (("read_lines", "asks"), ("GET /", "http")):
        print(f"{what:10} idle server {line(what, idle[key])};  with the slow tails {line(what, loaded[key])}")
    print(f"{'':10} with the slow tails: server {loaded['cores']:.2f} cores, {loaded['threads']} threads")
    ratios = [statistics.median(loaded[key]) / statistics.median(idle[key]) for key in ("asks", "http")]
    print(f"goal: with slow-named idle tails, read_lines and GET / within 3x idle: "
          f"{ratios[0]:.2f}x and {ratios[1]:.2f}x")


def summary(name, figures):
    asks = figures["asks"]
    tails = f", tails taken {figures['taken']:,}, refused {figures['refused']:,}" if "taken" in figures else ""
    return (f"{name:26} read_lines median {statistics.median(asks):7.1f} ms  p90 "
            f"{sorted(asks)[int(len(asks) * 0.9) - 1]:7.1f} ms   server {figures['cores']:.2f} cores, "
            f"{figures['threads']} threads{tails}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--clients", type=int, default=25)
    parser.add_argument("--tails", type=int, default=16, help="tails each client asks for")
    parser.add_argument("--asks", type=int, default=200, help="read_lines asks per measure")
    parser.add_argument("--window", type=float, default=10, help="seconds the processor time is measured over")
    parser.add_argument("--client-procs", type=int, default=5)
    parser.add_argument("--deep-tails", type=int, default=64, help="idle tails per depth measured")
    parser.add_argument("--slow-tails", type=int, default=64, help="idle tails of slow names")
    parser.add_argument("--depth-only", action="store_true", help="measure only the cost by depth")
    parser.add_argument("--slow-only", action="store_true", help="measure only the tails of slow names")
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.clients, args.tails, args.asks, args.window, args.client_procs = 3, 3, 5, 0.2, 1
        args.deep_tails = 2
        args.slow_tails = 2
        from zerith.log.commands._liveview_socket import LIMITS

        # Tiny, with a bound of 4 tails: some are taken, some refused.
        idle, loaded = run(args, 4)
        assert loaded["taken"] == 4 and loaded["refused"] == 5, loaded
        assert LIMITS["server_tails"] >= 4
        for folder in ("", DEEP):
            cost = depth_run(args, folder)
            assert cost["cpu"] is not None
        looks, idle, loaded = slow_run(args)
        assert all(len(figures[key]) == args.asks for figures in (idle, loaded) for key in ("asks", "http"))
        quick_done("bench_liveview_idle_tails")
        return
    if args.slow_only:
        slow_summary(args)
        return
    if not args.depth_only:
        idle_bound_run(args)
    print(f"{args.deep_tails} idle tails of files in the run directory, then {len(DEEP.split('/')) - 1} "
          f"folders down; {args.window:g} s windows")
    top, deep = depth_run(args, ""), depth_run(args, DEEP)
    for name, cost in (("in the run directory", top), (f"{DEEP} down", deep)):
        calls = "n/a (no perf, no strace)" if cost["calls"] is None else f"{cost['calls']:8.1f}"
        print(f"{name:26} per idle tail and second: system calls {calls}, "
              f"processor {cost['cpu'] * 1000:6.3f} ms")
    cpu_ratio = deep["cpu"] / top["cpu"] if top["cpu"] > 0 else float("nan")
    calls_ratio = (deep["calls"] / top["calls"] if top["calls"] and deep["calls"] is not None
                   else float("nan"))
    print(f"goal: at depth 4 at most 1.3x the run directory's: system calls {calls_ratio:.2f}x, "
          f"processor {cpu_ratio:.2f}x")
    if not args.depth_only:
        slow_summary(args)


def idle_bound_run(args):
    asked = args.clients * args.tails
    print(f"{args.clients} clients each asking for {args.tails} tails of files that do not change "
          f"({asked:,} in all); {args.asks} read_lines asks per measure; {os.cpu_count()} cores; "
          f"Python {sys.version.split()[0]}")
    bounded_idle, bounded = run(args, None)
    unbounded_idle, unbounded = run(args, asked + 1)
    print(summary("idle server", bounded_idle))
    print(summary("with the bound", bounded))
    print(summary("idle server (again)", unbounded_idle))
    print(summary("without the bound", unbounded))
    ratio = statistics.median(bounded["asks"]) / statistics.median(bounded_idle["asks"])
    print(f"goal: read_lines within 3x its idle latency: {ratio:.2f}x; "
          f"goal: the server under half a core: {bounded['cores']:.2f} cores")


if __name__ == "__main__":
    main()
