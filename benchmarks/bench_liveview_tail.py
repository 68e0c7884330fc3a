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
        [--clients 50] [--rate 20000] [--seconds 10] [--client-procs 4] [--drain 30] [--batch] [--quick]

Two more scenarios, one client each:

    ... bench_liveview_tail.py --scenario catchup [--lines 500000] [--rate 1000] [--seconds 30]
                                                  [--line-cost-ms 0]
        A page opening on a task log of LINES lines asks for its last 500 lines in batches
        ("opts": {"tail": 500, "batch": true}): time until it has the last line, then the job
        writes RATE lines/s for SECONDS s: delay p99, gaps, repeats, disconnections. Baseline in
        the same run: the command without opts (one message per line from line 0), given as
        SECONDS + 60 s to reach the last line. --line-cost-ms makes each line cost the client
        that much work on its loop, as drawing it costs a page.

    ... bench_liveview_tail.py --scenario hugeline [--lines 1600000] [--huge-mb 50]
        A finished task log of LINES lines, one line of HUGE-MB MiB in a finished section that
        ends 200 lines before the log does. Pages opened late: one asks for the task log's last
        1,000 lines in batches, one for the section's last 1,000 lines in batches, one for the
        section without opts (its whole log): time until the last line (or the section's end),
        the largest message (as JSON), the longest wait of an HTTP request meanwhile (an
        engine.io handshake every 20 ms), the server's resident memory (before, at its peak,
        after). Baseline in the same run: `tail -n 1000` of the file. --quick runs it on a
        5,000-line log with a 3 MiB line and checks every message holds 1 MiB at most.

    ... bench_liveview_tail.py --scenario followedline [--huge-mb 200]
        A page follows the task log in batches while the job writes one HUGE-MB MiB line (in
        1 MiB writes) and then 100 short lines: the longest wait of an HTTP request meanwhile
        (an engine.io handshake every 20 ms), the server's resident memory (before, at its
        peak, after), the time from the last write to the page having the last short line, and
        whether the huge line came cut. Baseline in the same run: `tail -n 100` of the file
        once written. --quick runs it with a 3 MiB line and checks every line arrived.

    ... bench_liveview_tail.py --scenario stalled [--rate 5000] [--seconds 60]
        A client asks for the task log and then never reads (its process is stopped) while
        the job writes RATE lines/s: the server's resident memory each 10 s, against its
        memory before the client came.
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


def write(path, rate, seconds, start_at, first=0):
    """RATE lines per second in 5 ms batches, each line: seq (from `first` on), write time
    (ns), padding."""
    pad = "x" * 60
    per_batch = max(1, round(rate * 0.005))
    batch_every = per_batch / rate
    total = int(rate * seconds)
    with open(path, "a", buffering=1 << 16) as f:
        while time.time() < start_at:
            time.sleep(0.001)
        seq = first
        total += first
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


def follow(url, clients, total, drain_until, batch, result_out):
    import socketio

    async def one(received):
        sio = socketio.AsyncClient(reconnection=False)
        done = asyncio.Event()

        async def on_line(message):
            if message.get("cmd") != "tasklog":
                return
            now = time.time_ns()
            for line in message["data"] if batch else [message["data"]]:
                seq, written, _ = line.split(" ", 2)
                received.append((int(seq), (now - int(written)) / 1e6, now))
            if len(received) >= total:
                done.set()

        sio.on("liveview", on_line, namespace=NS)
        await sio.connect(url, namespaces=[NS], transports=["websocket"])
        message = {"cmd": "tasklog", "data": LOG}
        if batch:
            message["opts"] = {"batch": True}
        await sio.emit("liveview", message, namespace=NS)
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


def start_server(ctx, base):
    """A run directory under `base` with an empty task log, and a server on it: the run
    directory, the task log, the server's process and its URL."""
    run_dir = Path(base) / "runinfo" / "bench-1"
    run_dir.mkdir(parents=True)
    log = run_dir / LOG
    log.touch()
    port_in, port_out = ctx.Pipe(False)
    server = ctx.Process(target=serve, args=(str(run_dir), port_out), daemon=True)
    server.start()
    return run_dir, log, server, f"http://127.0.0.1:{port_in.recv()}"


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


# --- one page opening on a long log, then following it ---------------------------------------


def write_lines(path, first, count, pad="x" * 60):
    with open(path, "a") as f:
        for start in range(first, first + count, 10000):
            now = time.time_ns()
            f.write("".join(f"{seq} {now} {pad}\n" for seq in range(start, min(first + count, start + 10000))))


def page(url, opts, existing, total, budget, line_cost, result_out):
    """One client: connects, asks for the task log (with `opts`), notes when it holds line
    existing - 1, then every line up to total - 1: delays, gaps, repeats, disconnections.
    Each line costs it `line_cost` seconds of work that holds its loop, as drawing a line
    holds a page's."""
    import socketio

    async def main():
        sio = socketio.AsyncClient(reconnection=False)
        seen = {}
        state = {"caught_up": None, "repeated": 0, "disconnected": False, "messages": 0,
                 "batch_lines": []}
        done = asyncio.Event()
        asked = time.time()

        def take(line, now):
            busy_until = time.perf_counter() + line_cost
            while time.perf_counter() < busy_until:
                pass
            seq, written, _ = line.split(" ", 2)
            seq = int(seq)
            if seq in seen:
                state["repeated"] += 1
            seen[seq] = (now - int(written)) / 1e6
            if seq == existing - 1 and state["caught_up"] is None:
                state["caught_up"] = time.time() - asked
            if max_seq[0] < seq:
                max_seq[0] = seq
            if seq == total - 1:
                done.set()

        max_seq = [-1]

        async def on_message(message):
            now = time.time_ns()
            cmd = message.get("cmd")
            if cmd != "tasklog":
                return
            state["messages"] += 1
            if message.get("batch"):
                state["batch_lines"].append(len(message["data"]))
                for line in message["data"]:
                    take(line, now)
            else:
                take(message["data"], now)

        async def on_disconnect(*_):
            if not done.is_set():
                state["disconnected"] = True
                done.set()

        sio.on("liveview", on_message, namespace=NS)
        sio.on("disconnect", on_disconnect, namespace=NS)
        await sio.connect(url, namespaces=[NS], transports=["websocket"])
        asked = time.time()
        message = {"cmd": "tasklog", "data": LOG}
        if opts:
            message["opts"] = opts
        await sio.emit("liveview", message, namespace=NS)
        try:
            await asyncio.wait_for(done.wait(), budget)
        except asyncio.TimeoutError:
            pass
        if sio.connected:
            await sio.disconnect()
        first = min(seen, default=0)
        following = [d for seq, d in seen.items() if seq >= existing]
        expected = set(range(first, max_seq[0] + 1))
        result_out.send({"caught_up": state["caught_up"], "repeated": state["repeated"],
                         "gaps": len(expected - set(seen)), "first": first,
                         "last": max_seq[0], "following": following,
                         "disconnected": state["disconnected"], "messages": state["messages"]})

    asyncio.run(main())


def catchup(args, ctx):
    existing, total = args.lines, args.lines + int(args.rate * args.seconds)
    with tempfile.TemporaryDirectory() as base:
        run_dir, log, server, url = start_server(ctx, base)
        write_lines(log, 0, existing)
        results = {}
        budget = args.seconds + 60
        for name, opts in [("batched", {"tail": 500, "batch": True}), ("per line", None)]:
            result_in, result_out = ctx.Pipe(False)
            client = ctx.Process(target=page, args=(url, opts, existing, total, budget,
                                                    args.line_cost_ms / 1000, result_out))
            client.start()
            # The job writes on while the page is open: RATE lines/s, in 10 ms steps.
            time.sleep(1)
            writer = ctx.Process(target=write, args=(str(log), args.rate, args.seconds, time.time(),
                                                     existing))
            writer.start()
            writer.join()
            results[name] = result_in.recv()
            client.join()
            # The next client starts on the same file: what the first one followed is now old.
            existing = total
            total += int(args.rate * args.seconds)
        server.terminate()
        server.join()
    return results


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stalled_client(url, ready_out):
    import signal

    import socketio

    async def main():
        sio = socketio.AsyncClient(reconnection=False)
        await sio.connect(url, namespaces=[NS], transports=["websocket"])
        await sio.emit("liveview", {"cmd": "tasklog", "data": LOG}, namespace=NS)
        await asyncio.sleep(0.5)
        ready_out.send(True)
        os.kill(os.getpid(), signal.SIGSTOP)  # reads nothing from now on

    asyncio.run(main())


def stalled(args, ctx):
    with tempfile.TemporaryDirectory() as base:
        run_dir, log, server, url = start_server(ctx, base)
        time.sleep(1)
        before = rss_kib(server.pid)
        writer = ctx.Process(target=write, args=(str(log), args.rate, args.seconds, time.time()))
        writer.start()
        ready_in, ready_out = ctx.Pipe(False)
        client = ctx.Process(target=stalled_client, args=(url, ready_out))
        client.start()
        ready_in.recv()
        samples = []
        started = time.time()
        while writer.is_alive():
            time.sleep(10 - (time.time() - started) % 10)
            samples.append((round(time.time() - started), rss_kib(server.pid)))
        writer.join()
        client.kill()
        client.join()
        server.terminate()
        server.join()
    print(f"stalled client, job writing {args.rate:,} lines/s for {args.seconds:g} s; "
          f"Python {sys.version.split()[0]}")
    print(f"server memory before the client: {before / 1024:.1f} MiB")
    for at, kib in samples:
        print(f"  after {at:3d} s: {kib / 1024:7.1f} MiB  ({kib / before:.2f}x)")


# --- late pages on a log holding a huge line --------------------------------------------------


def write_huge_log(path, lines, huge_bytes):
    """LINES numbered lines, line LINES - 700 HUGE_BYTES long, inside a section that runs from
    the middle of the log to 200 lines before its end: the section's (start, size) and its
    last line's number."""
    pad = "x" * 60
    huge_at, section_first, section_end = lines - 700, lines // 2, lines - 200
    start = size = None
    with open(path, "w") as f:
        for first in range(0, lines, 10000):
            chunk = []
            for seq in range(first, min(lines, first + 10000)):
                if seq in (section_first, section_end):
                    f.write("".join(chunk))
                    chunk = []
                    if seq == section_first:
                        start = f.tell()
                    else:
                        size = f.tell() - start
                chunk.append(f"{seq} {'y' * huge_bytes if seq == huge_at else pad}\n")
            f.write("".join(chunk))
    return start, size, section_end - 1


async def leave_when(sio, done, timeout, state, result_out):
    """Waits for `done` (at most `timeout` s), disconnects, and hands `state` over."""
    try:
        await asyncio.wait_for(done.wait(), timeout)
    except asyncio.TimeoutError:
        pass
    await sio.disconnect()
    result_out.send(state)


def late_page(url, command, is_last, result_out):
    """One page: connects, sends `command`, notes when is_last(message) holds and the largest
    message (as JSON)."""
    import socketio

    async def main():
        # A browser takes a message of any size: so does this page.
        sio = socketio.AsyncClient(reconnection=False, websocket_extra_options={"max_msg_size": 0})
        state = {"largest": 0, "messages": 0, "at": None, "cut": 0}
        done = asyncio.Event()

        async def on_message(message):
            if message.get("cmd") in ("tail_start", "connect_successfully"):
                return
            state["messages"] += 1
            state["largest"] = max(state["largest"], len(json.dumps(message, separators=(",", ":"))))
            state["cut"] += len(message.get("truncated", []))
            if is_last(message) and state["at"] is None:
                state["at"] = time.perf_counter() - asked
                done.set()

        sio.on("liveview", on_message, namespace=NS)
        await sio.connect(url, namespaces=[NS], transports=["websocket"])
        asked = time.perf_counter()
        await sio.emit("liveview", command, namespace=NS)
        await leave_when(sio, done, 120, state, result_out)

    asyncio.run(main())


def probe(url, stop, result_out):
    """An engine.io handshake every 20 ms until `stop` is set: the longest one."""
    import urllib.request

    longest = 0.0
    while not stop.is_set():
        started = time.perf_counter()
        with urllib.request.urlopen(f"{url}/socket.io/?EIO=4&transport=polling", timeout=120) as r:
            r.read()
        longest = max(longest, time.perf_counter() - started)
        time.sleep(0.02)
    result_out.send(longest)


def vm_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class EndsWith:
    """Whether a message's last line (of a batch or a text) starts with `prefix`, or it says
    its section is done."""

    def __init__(self, prefix):
        self.prefix = prefix

    def __call__(self, message):
        data = message.get("data")
        if message.get("done"):
            return True
        if isinstance(data, list):
            return bool(data) and data[-1].startswith(self.prefix)
        if isinstance(data, str) and data.endswith("\n"):
            return data[:-1].rsplit("\n", 1)[-1].startswith(self.prefix)
        return False


def hugeline(args, ctx):
    results = {}
    with tempfile.TemporaryDirectory() as base:
        run_dir, log, server, url = start_server(ctx, base)
        start, size, section_last = write_huge_log(log, args.lines, args.huge_mb << 20)
        began = time.perf_counter()
        subprocess.run(["tail", "-n", "1000", str(log)], stdout=subprocess.DEVNULL, check=True)
        results["floor"] = time.perf_counter() - began
        time.sleep(0.5)
        results["before"] = vm_kib(server.pid, "VmRSS")
        section = {"id": "7", "result": "passed", "stop_time": "2024-03-05T10:21:00",
                   "log_file": LOG, "log_start": start, "log_size": size}
        pages = [
            ("task log, last 1,000 lines",
             {"cmd": "tasklog", "data": LOG, "opts": {"tail": 1000, "batch": True}},
             EndsWith(f"{args.lines - 1} ")),
            ("section, last 1,000 lines",
             {"cmd": "section_log", "data": section, "opts": {"tail": 1000, "batch": True}},
             EndsWith(f"{section_last} ")),
            ("section, whole (no opts)", {"cmd": "section_log", "data": section},
             EndsWith(f"{section_last} ")),
        ]
        for name, command, is_last in pages:
            stop = ctx.Event()
            probe_in, probe_out = ctx.Pipe(False)
            prober = ctx.Process(target=probe, args=(url, stop, probe_out))
            prober.start()
            result_in, result_out = ctx.Pipe(False)
            page_process = ctx.Process(target=late_page, args=(url, command, is_last, result_out))
            page_process.start()
            result = result_in.recv()
            page_process.join()
            stop.set()
            result["http"] = probe_in.recv()
            prober.join()
            result["peak"] = vm_kib(server.pid, "VmHWM")
            results[name] = result
        results["after"] = vm_kib(server.pid, "VmRSS")
        server.terminate()
        server.join()
    return results


def report_hugeline(args, results):
    print(f"late pages on a {args.lines:,}-line task log holding a {args.huge_mb} MiB line in a "
          f"finished section; Python {sys.version.split()[0]}")
    print(f"`tail -n 1000` of the file (the floor): {results['floor']:.3f} s")
    for name, r in results.items():
        if not isinstance(r, dict):
            continue
        at = f"{r['at']:.2f} s" if r["at"] is not None else "never"
        print(f"{name:27} last line after {at:>8} ({(r['at'] or 0) / results['floor']:6.1f}x the "
              f"floor)  largest message {r['largest'] / 2**20:7.2f} MiB  messages {r['messages']:,}"
              f"  cut lines {r['cut']}  longest HTTP wait {r['http'] * 1000:6.0f} ms"
              f"  server peak {r['peak'] / 1024:6.1f} MiB")
    print(f"server memory: {results['before'] / 1024:.1f} MiB before, "
          f"{results['after'] / 1024:.1f} MiB after")


# --- a huge line written while a page follows the file -------------------------------------


def following_page(url, last_prefix, ready_out, result_out):
    """A page following the task log in batches: when it has the line starting with
    `last_prefix`, its lines in order, and the cut ones."""
    import socketio

    async def main():
        sio = socketio.AsyncClient(reconnection=False, websocket_extra_options={"max_msg_size": 0})
        state = {"lines": [], "cut": [], "at": None, "largest": 0}
        done = asyncio.Event()

        async def on_message(message):
            if message.get("cmd") != "tasklog":
                return
            state["largest"] = max(state["largest"], len(json.dumps(message, separators=(",", ":"))))
            state["cut"] += [[len(state["lines"]) + i, size] for i, size, *_ in message.get("truncated", [])]
            state["lines"] += [line[:40] for line in message["data"]]
            if any(line.startswith(last_prefix) for line in message["data"]):
                state["at"] = time.time()
                done.set()

        sio.on("liveview", on_message, namespace=NS)
        await sio.connect(url, namespaces=[NS], transports=["websocket"])
        await sio.emit("liveview", {"cmd": "tasklog", "data": LOG, "opts": {"batch": True}},
                       namespace=NS)
        await asyncio.sleep(0.5)
        ready_out.send(True)
        await leave_when(sio, done, 600, state, result_out)

    asyncio.run(main())


def followedline(args, ctx):
    results = {}
    with tempfile.TemporaryDirectory() as base:
        run_dir, log, server, url = start_server(ctx, base)
        with open(log, "w") as f:
            f.write("before\n")
        time.sleep(0.5)
        results["before"] = vm_kib(server.pid, "VmRSS")
        ready_in, ready_out = ctx.Pipe(False)
        result_in, result_out = ctx.Pipe(False)
        page_process = ctx.Process(target=following_page, args=(url, "after 99", ready_out, result_out))
        page_process.start()
        ready_in.recv()
        stop = ctx.Event()
        probe_in, probe_out = ctx.Pipe(False)
        prober = ctx.Process(target=probe, args=(url, stop, probe_out))
        prober.start()
        time.sleep(0.5)
        piece = "y" * (1 << 20)
        with open(log, "a") as f:
            for _ in range(args.huge_mb):
                f.write(piece)
                f.flush()
            f.write("\n" + "".join(f"after {n}\n" for n in range(100)))
            f.flush()
            written = time.time()
        result = result_in.recv()
        page_process.join()
        time.sleep(0.5)
        stop.set()
        results["http"] = probe_in.recv()
        prober.join()
        results["peak"] = vm_kib(server.pid, "VmHWM")
        results["after"] = vm_kib(server.pid, "VmRSS")
        began = time.perf_counter()
        subprocess.run(["tail", "-n", "100", str(log)], stdout=subprocess.DEVNULL, check=True)
        results["floor"] = time.perf_counter() - began
        server.terminate()
        server.join()
    results["next"] = result["at"] - written if result["at"] is not None else None
    results["page"] = result
    return results


def report_followedline(args, results):
    page = results["page"]
    expected = ["before\n", "y" * 40] + [f"after {n}\n" for n in range(100)]
    whole = page["lines"] == expected
    print(f"a page follows the task log while the job writes a {args.huge_mb} MiB line and 100 "
          f"lines after it; Python {sys.version.split()[0]}")
    nxt = results["next"]
    print(f"last line after the last write: {f'{nxt:.3f} s' if nxt is not None else 'never'}"
          f" ({(nxt or 0) / results['floor']:.1f}x `tail -n 100` of the file, "
          f"{results['floor']:.3f} s)")
    print(f"longest HTTP wait meanwhile: {results['http'] * 1000:.0f} ms (goal: at most 100 ms)")
    print(f"server memory: {results['before'] / 1024:.1f} MiB before, peak "
          f"{results['peak'] / 1024:.1f} MiB, {results['after'] / 1024:.1f} MiB after")
    print(f"largest message {page['largest'] / 2**20:.2f} MiB; cut lines {page['cut']}; every line "
          f"once and in order: {json.dumps(whole)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scenario", choices=["many", "catchup", "stalled", "hugeline", "followedline"],
                        default="many")
    parser.add_argument("--lines", type=int,
                        help="catchup, hugeline: lines the task log holds as the page opens "
                        "(default 500,000; hugeline 1,600,000)")
    parser.add_argument("--huge-mb", type=int,
                        help="hugeline, followedline: the huge line's MiB (default 50; followedline 200)")
    parser.add_argument("--line-cost-ms", type=float, default=0,
                        help="catchup: the client's work per line, in ms")
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--rate", type=int, help="lines written per second "
                        "(default 20,000; catchup 1,000; stalled 5,000)")
    parser.add_argument("--seconds", type=float,
                        help="seconds of writing (default 10; catchup 30; stalled 60)")
    parser.add_argument("--client-procs", type=int, default=4)
    parser.add_argument("--batch", action="store_true",
                        help="clients ask for batches (\"opts\": {\"batch\": true})")
    parser.add_argument("--drain", type=float, default=30,
                        help="seconds after the last write that clients may still receive")
    add_quick(parser)
    args = parser.parse_args()
    args.lines = args.lines or (1_600_000 if args.scenario == "hugeline" else 500_000)
    args.huge_mb = args.huge_mb or (200 if args.scenario == "followedline" else 50)
    if args.scenario == "followedline" or args.quick:
        huge_mb = args.huge_mb
        if args.quick:
            args.huge_mb = 3
        results = followedline(args, multiprocessing.get_context("spawn"))
        if not args.quick:
            return report_followedline(args, results)
        page = results["page"]
        assert page["lines"] == ["before\n", "y" * 40] + [f"after {n}\n" for n in range(100)], page["lines"][:5]
        assert [i for i, _ in page["cut"]] == [1] and page["largest"] <= 1 << 20, page["cut"]
        args.huge_mb = huge_mb
    if args.scenario == "hugeline" or args.quick:
        if args.quick:  # besides the default scenario: a small log with a 3 MiB line
            args.lines, args.huge_mb = 5000, 3
        results = hugeline(args, multiprocessing.get_context("spawn"))
        if not args.quick:
            return report_hugeline(args, results)
        pages = [r for r in results.values() if isinstance(r, dict)]
        assert all(r["at"] is not None and r["largest"] <= 1 << 20 and r["cut"] for r in pages), pages
    if args.quick:  # the default scenario, tiny
        args.clients, args.rate, args.seconds, args.client_procs, args.drain = 2, 200, 1, 1, 10
    defaults = {"many": (20000, 10), "catchup": (1000, 30), "stalled": (5000, 60)}[args.scenario]
    args.rate = args.rate or defaults[0]
    args.seconds = args.seconds or defaults[1]
    ctx = multiprocessing.get_context("spawn")
    if args.scenario == "stalled":
        stalled(args, ctx)
        return
    if args.scenario == "catchup":
        results = catchup(args, ctx)
        print(f"catch-up: a page opens on a {args.lines:,}-line task log, then the job writes "
              f"{args.rate:,} lines/s for {args.seconds:g} s; {args.line_cost_ms:g} ms of work "
              f"per line; Python {sys.version.split()[0]}")
        for name, r in results.items():
            caught = f"{r['caught_up']:.2f} s" if r["caught_up"] is not None else "never"
            print(f"{name:9} last line after {caught:>8}   then: p99 delay "
                  f"{percentile(r['following'], 0.99):8.1f} ms  gaps {r['gaps']:,}  repeated "
                  f"{r['repeated']:,}  disconnected {r['disconnected']}  messages {r['messages']:,}"
                  f"  lines {r['first']:,}..{r['last']:,}")
        return
    total = int(args.rate * args.seconds)

    with tempfile.TemporaryDirectory() as base:
        run_dir, log, server, url = start_server(ctx, base)

        start_at = time.time() + 3  # clients connect and start their tails meanwhile
        drain_until = start_at + args.seconds + args.drain
        pipes, workers = [], []
        shares = [args.clients // args.client_procs + (i < args.clients % args.client_procs)
                  for i in range(args.client_procs)]
        for share in filter(None, shares):
            result_in, result_out = ctx.Pipe(False)
            pipes.append(result_in)
            workers.append(ctx.Process(target=follow, args=(url, share, total, drain_until,
                                                            args.batch, result_out)))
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
    print(f"{args.clients} clients{' (batches)' if args.batch else ''}, "
          f"{args.rate:,} lines/s for {args.seconds:g} s "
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
