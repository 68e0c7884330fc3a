"""Live-view tails under load: many clients following one fast-growing task log.

A writer process appends RATE lines per second to TaskLog.Task-1 of a run directory for
SECONDS seconds, each line carrying its sequence number and the time it was written. A
LiveViewSIO server (its own process, with a job's reporter socket to subscribe to) serves
CLIENTS python-socketio clients, spread over a few client processes, each sending "tasklog".
Every client counts the lines it gets, notes missing (not delivered before the drain time
ends) and repeated ones, and the delay from write to arrival; lines per second are those
delivered to all clients together, from the first write to the last arrival. `tail -f` of the same file, in the same run, is the floor. Goals: nothing lost or
repeated, p99 delay under 100 ms.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_liveview_tail.py
        [--clients 50] [--rate 20000] [--seconds 10] [--client-procs 4] [--drain 30] [--quick]
"""

import argparse
import asyncio
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from timing import add_quick, quick_done

NS = "/liveview"
LOG = "TaskLog.Task-1"


# --- the three roles, each in its own process --------------------------------------------------


def serve(run_dir, port_out):
    from aiohttp import web

    from zerith.log.commands._liveview_socket import LiveViewSIO
    from zerith.reporter import demo

    async def main():
        reporter = demo.Reporter(demo.socket_path(run_dir))
        await reporter.start()
        app = LiveViewSIO(Path(run_dir))
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port_out.send(site._server.sockets[0].getsockname()[1])
        await asyncio.Event().wait()

    asyncio.run(main())


def write(path, rate, seconds, start_at):
    """RATE lines per second in 5 ms batches, each line: seq, write time (ns), padding."""
    pad = "x" * 60
    per_batch = max(1, round(rate * 0.005))
    batch_every = per_batch / rate
    total = int(rate * seconds)
    with open(path, "a", buffering=1 << 16) as f:
        while time.time() < start_at:
            time.sleep(0.001)
        seq = 0
        next_at = time.monotonic()
        while seq < total:
            now = time.time_ns()
            count = min(per_batch, total - seq)
            f.write("".join(f"{seq + i} {now} {pad}\n" for i in range(count)))
            f.flush()
            seq += count
            next_at += batch_every
            pause = next_at - time.monotonic()
            if pause > 0:
                time.sleep(pause)


def follow(url, clients, total, drain_until, result_out):
    import socketio

    async def one(received):
        sio = socketio.AsyncClient(reconnection=False)
        done = asyncio.Event()

        async def on_line(message):
            if message.get("cmd") != "tasklog":
                return
            now = time.time_ns()
            seq, written, _ = message["data"].split(" ", 2)
            received.append((int(seq), (now - int(written)) / 1e6, now))
            if len(received) >= total:
                done.set()

        sio.on("liveview", on_line, namespace=NS)
        await sio.connect(url, namespaces=[NS], transports=["websocket"])
        await sio.emit("liveview", {"cmd": "tasklog", "data": LOG}, namespace=NS)
        try:
            await asyncio.wait_for(done.wait(), max(0.1, drain_until - time.time()))
        except asyncio.TimeoutError:
            pass
        await sio.disconnect()

    async def main():
        per_client = [[] for _ in range(clients)]
        await asyncio.gather(*(one(r) for r in per_client))
        result_out.send([summarise(r, total) for r in per_client])

    asyncio.run(main())


def summarise(received, total):
    seqs = [s for s, _, _ in received]
    unique = set(seqs)
    return {"got": len(unique), "repeated": len(seqs) - len(unique),
            "missing": total - len(unique),
            "out_of_order": sum(a > b for a, b in zip(seqs, seqs[1:])),
            "delays": [d for _, d, _ in received],
            "last": max((t for _, _, t in received), default=0) / 1e9}


def tail_floor(path, total, drain_until, result_out):
    process = subprocess.Popen(["tail", "-n", "+1", "-f", str(path)], stdout=subprocess.PIPE,
                               bufsize=0)
    received = []
    os.set_blocking(process.stdout.fileno(), True)
    stream = process.stdout
    buffered = b""
    try:
        while len(received) < total and time.time() < drain_until:
            chunk = os.read(stream.fileno(), 1 << 16)
            if not chunk:
                break
            now = time.time_ns()
            buffered += chunk
            *lines, buffered = buffered.split(b"\n")
            for line in lines:
                seq, written, _ = line.split(b" ", 2)
                received.append((int(seq), (now - int(written)) / 1e6, now))
    finally:
        process.kill()
        process.wait()
    result_out.send(summarise(received, total))


# --- the run -----------------------------------------------------------------------------------


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def report(name, results, start_at):
    """Lines delivered per second (all clients together, from the first write to the last
    arrival), lines never delivered before the drain ended, repeats, and delays."""
    delays = [d for r in results for d in r["delays"]]
    got = sum(r["got"] for r in results)
    span = max(r["last"] for r in results) - start_at
    print(f"{name:10} lines/s {got / span if span > 0 else 0:10,.0f}"
          f"   missing {sum(r['missing'] for r in results):9,}"
          f"   repeated {sum(r['repeated'] for r in results):6,}"
          f"   out of order {sum(r['out_of_order'] for r in results):6,}"
          f"   delay median {statistics.median(delays) if delays else float('nan'):9.1f} ms"
          f"   p99 {percentile(delays, 0.99):9.1f} ms")
    return delays


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--rate", type=int, default=20000, help="lines written per second")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--client-procs", type=int, default=4)
    parser.add_argument("--drain", type=float, default=30,
                        help="seconds after the last write that clients may still receive")
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.clients, args.rate, args.seconds, args.client_procs, args.drain = 2, 200, 1, 1, 10
    ctx = multiprocessing.get_context("spawn")
    total = int(args.rate * args.seconds)

    with tempfile.TemporaryDirectory() as base:
        run_dir = Path(base) / "runinfo" / "bench-1"
        run_dir.mkdir(parents=True)
        log = run_dir / LOG
        log.touch()
        port_in, port_out = ctx.Pipe(False)
        server = ctx.Process(target=serve, args=(str(run_dir), port_out), daemon=True)
        server.start()
        url = f"http://127.0.0.1:{port_in.recv()}"

        start_at = time.time() + 3  # clients connect and start their tails meanwhile
        drain_until = start_at + args.seconds + args.drain
        pipes, workers = [], []
        shares = [args.clients // args.client_procs + (i < args.clients % args.client_procs)
                  for i in range(args.client_procs)]
        for share in filter(None, shares):
            result_in, result_out = ctx.Pipe(False)
            pipes.append(result_in)
            workers.append(ctx.Process(target=follow,
                                       args=(url, share, total, drain_until, result_out)))
        floor_in, floor_out = ctx.Pipe(False)
        workers.append(ctx.Process(target=tail_floor, args=(log, total, drain_until, floor_out)))
        writer = ctx.Process(target=write, args=(str(log), args.rate, args.seconds, start_at))
        for worker in workers:
            worker.start()
        writer.start()
        writer.join()
        written_in = time.time() - start_at
        results = [r for pipe in pipes for r in pipe.recv()]
        floor = floor_in.recv()
        for worker in workers:
            worker.join()
        server.terminate()
        server.join()

    if args.quick:
        assert not any(r["missing"] or r["repeated"] for r in results + [floor]), "lines lost or repeated"
        return quick_done("live-view tails")
    print(f"{args.clients} clients, {args.rate:,} lines/s for {args.seconds:g} s "
          f"({total:,} lines, written in {written_in:.1f} s); "
          f"Python {sys.version.split()[0]}")
    report("tail -f", [floor], start_at)
    delays = report("live view", results, start_at)
    per_client = sorted(r["got"] for r in results)
    print(f"{'':10} per client: fewest {per_client[0]:,}, most {per_client[-1]:,} of {total:,}")
    floor_p99 = percentile(floor["delays"], 0.99)
    print(f"{'':10} p99 delay {percentile(delays, 0.99) / floor_p99 if floor_p99 else float('nan'):.1f}x"
          f" the floor's; goal p99 < 100 ms, nothing lost or repeated: "
          + json.dumps(bool(delays) and percentile(delays, 0.99) < 100
                       and not any(r["missing"] or r["repeated"] for r in results)))


if __name__ == "__main__":
    main()
