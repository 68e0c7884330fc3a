"""The live page on a long task log: how soon it shows the log's end, and whether it keeps up.

A run directory is laid with a job's reporter socket (served by a helper process) and a task log
of LINES lines; `zerith logs view --liveview` serves it and Debian's chromium opens the live page.
Measured: the time from opening the page until its task log shows the last line, for the long
log and, in the same run, for a log of BASELINE lines (the ratio says how much the length
costs). Then a writer appends RATE lines/s for SECONDS s while the page follows: each second,
the lines it is behind the writer, the lines it keeps on screen, and whether it ever lost its
connection or started over (lines behind, and the time the writer takes to write them).

Last, a log of LINES lines holding one line of HUGE_MB megabytes among its last 1,000 lines: the
time until the page shows the log's last line, and the largest live message it received (the
live protocol's bound is 1 MiB; a longer line comes cut, its beginning shown with a mark).

    PYTHONPATH=src .venv/bin/python benchmarks/bench_viewer_page_tail.py
        [--lines 500000] [--baseline 1000] [--rate 1000] [--seconds 20] [--huge-mb 50] [--quick]
"""

import argparse
import multiprocessing
import os
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from viewer_support import CHROMIUM_FLAGS, ViewProcess, chromium_env, viewer_env  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import add_quick, quick_done  # noqa: E402

LOG = "TaskLog.Task-1"
PAD = "x" * 60


def reporter(run_dir):
    """A job's reporter socket in the run directory, so that the live view has a job to follow."""
    import asyncio

    from zerith.reporter import demo

    async def main():
        server = demo.Reporter(demo.socket_path(run_dir))
        await server.start()
        await asyncio.Event().wait()

    asyncio.run(main())


def fill(path, count, huge_at=None, huge_bytes=0):
    with open(path, "w") as f:
        for start in range(0, count, 10000):
            f.write("".join(f"{seq} {'y' * huge_bytes if seq == huge_at else PAD}\n"
                            for seq in range(start, min(count, start + 10000))))


def writer(path, first, rate, seconds):
    """RATE lines per second, in 10 ms batches, numbered on from `first`."""
    per_batch = max(1, rate // 100)
    seq, end = first, first + rate * seconds
    next_at = time.monotonic()
    with open(path, "a") as f:
        while seq < end:
            f.write("".join(f"{n} {PAD}\n" for n in range(seq, min(end, seq + per_batch))))
            f.flush()
            seq += per_batch
            next_at += 0.01
            time.sleep(max(0.0, next_at - time.monotonic()))


LAST_SEQ = """() => {
    const box = document.querySelectorAll(".logbox")[1];
    const last = box && box.querySelector("ol.log li:last-child");
    return last ? Number.parseInt(last.textContent, 10) : -1;
}"""
ON_SCREEN = "() => document.querySelectorAll('.logbox')[1].querySelectorAll('li').length"


def open_run(browser, lines, home, huge_bytes=0):
    """Seconds until the live page shows line `lines` - 1 of a task log of `lines` lines (one of
    them `huge_bytes` long when given), and the largest live message the page received."""
    run_dir = home / ".zerith" / "runinfo" / "run1"
    run_dir.mkdir(parents=True)
    fill(run_dir / LOG, lines, lines - 500 if huge_bytes else None, huge_bytes)
    helper = multiprocessing.Process(target=reporter, args=(str(run_dir),), daemon=True)
    helper.start()
    time.sleep(0.5)
    view = ViewProcess(["--liveview", "--no-browser", "--host", "127.0.0.1"], viewer_env(home))
    url = view.wait_for_url()
    page = browser.new_page(viewport={"width": 1280, "height": 900})
    page.set_default_timeout(120_000)
    largest = [0]

    def watch(socket):
        socket.on("framereceived", lambda payload: largest.__setitem__(0, max(largest[0], len(payload))))

    page.on("websocket", watch)
    started = time.monotonic()
    page.goto(url + "#/live")
    page.wait_for_function(f"() => ({LAST_SEQ})() === {lines - 1}", polling=20)
    took = time.monotonic() - started
    return took, page, view, helper, run_dir, largest[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--lines", type=int, default=500_000)
    parser.add_argument("--baseline", type=int, default=1_000)
    parser.add_argument("--rate", type=int, default=1_000)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--huge-mb", type=float, default=50)
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.lines, args.baseline, args.rate, args.seconds, args.huge_mb = 3_000, 100, 100, 2, 2
    from playwright.sync_api import sync_playwright

    with tempfile.TemporaryDirectory() as tmp, sync_playwright() as playwright, chromium_env() as env:
        browser = playwright.chromium.launch(executable_path=shutil.which("chromium"), args=CHROMIUM_FLAGS,
                                             env=env)
        results = {}
        for name, lines in (("baseline", args.baseline), ("long", args.lines)):
            home = Path(tmp) / name
            took, page, view, helper, run_dir, _ = open_run(browser, lines, home)
            results[name] = took
            print(f"{name:9} {lines:9,} lines: end shown after {took:6.2f} s")
            if name == "baseline":
                page.close()
                view.stop()
                helper.kill()
                continue
            job = multiprocessing.Process(target=writer, args=(str(run_dir / LOG), lines, args.rate, args.seconds))
            job.start()
            behind, kept = [], []
            t0 = time.monotonic()
            while job.is_alive() and time.monotonic() - t0 < args.seconds + 30:
                time.sleep(1)
                written = lines + int((time.monotonic() - t0) * args.rate)
                behind.append(max(0, written - 1 - page.evaluate(LAST_SEQ)))
                kept.append(page.evaluate(ON_SCREEN))
            job.join()
            final = lines + args.rate * args.seconds - 1
            page.wait_for_function(f"() => ({LAST_SEQ})() === {final}", polling=50, timeout=30_000)
            status = page.locator("p[role=status]").inner_text()
            print(f"following {args.rate:,} lines/s for {args.seconds} s: behind at most {max(behind):,} lines "
                  f"(median {sorted(behind)[len(behind) // 2]:,}; {1000 * max(behind) / args.rate:,.0f} ms and "
                  f"{1000 * sorted(behind)[len(behind) // 2] / args.rate:,.0f} ms of writing), "
                  f"at most {max(kept):,} lines on screen, "
                  f"status {status!r}")
            page.close()
            view.stop(signal.SIGINT)
            helper.kill()
        print(f"ratio long/baseline: {results['long'] / results['baseline']:.2f}")
        huge = int(args.huge_mb * 1024 * 1024)
        took, page, view, helper, _, largest = open_run(browser, args.lines, Path(tmp) / "huge", huge)
        cut = page.locator(".logbox").nth(1).locator(".cut-mark").all_inner_texts()
        assert len(cut) == 1, cut
        print(f"huge line {args.huge_mb:g} MB in {args.lines:,} lines: end shown after {took:6.2f} s "
              f"({took / results['long']:.2f} x the long log), largest live message {largest / 1024:,.0f} KiB, "
              f"the line shown as {cut[0].strip()!r}")
        page.close()
        view.stop(signal.SIGINT)
        helper.kill()
        browser.close()
    if args.quick:
        quick_done("live page tail")


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    main()
