"""Archive index: how long building the index of many archives takes, what a first and a repeated
page of large archives cost, beside the floor of unzipping and json.load of the same archives.

Run by hand after an in-place build:
    PYTHONPATH=src python benchmarks/bench_archive_pages.py [--archives 10000] [--repeat 9] [--quick]

A cold page is a new index's first page, on the one event loop that serves every page (as the
viewer's server has it): every archive of it is unpacked and parsed. Cold pages and the floor take turns, round by round, so that a busy moment of the machine
does not fall on one side only; the ratio is that of the medians.

Goals: the index builds in linear time, under a second per 10,000 archives; a cold page costs at
most 2x the floor (1.5x is the aim), a warm page at most 0.1x; neither page grows with the size of
the index.
"""

import argparse
import asyncio
import gc
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time
import tracemalloc
import zipfile

from timing import add_quick, quick_done
from zerith.log.commands import archive_catalog as catalog

T0 = 1_700_000_000
PAGE = 10
SECTIONS = 1000  # of each archive of the measured page


def report(number, sections):
    """A job report with one task of `sections` sections, each with its slice of the task log."""
    log = "TaskLog.main"
    stamp = "2024-03-05T10:20:30"
    records = [{"id": f"section_{i}", "name": f"section_{i}", "type": "Testcase", "starttime": stamp,
                "stoptime": stamp, "runtime": 0.1, "result": {"value": "passed"},
                "logs": {"file": log, "begin": i * 40, "size": 40}} for i in range(sections)]
    task = {"id": "Task-1", "name": "test_many", "type": "Task", "testscript": "test_many.py",
            "logfile": log, "starttime": stamp, "stoptime": stamp, "runtime": 1.0,
            "result": {"value": "passed"}, "summary": {"passed": sections}, "sections": records}
    return {"report": {"name": f"job-{number}", "id": f"job-{number}-{1000000 + number}", "submitter": "bench",
                       "runtime": 1.0, "starttime": stamp, "stoptime": stamp,
                       "summary": {"passed": sections}, "tasks": [task] if sections else []}}


def write_archive(path, number, sections, seconds):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("results.json", json.dumps(report(number, sections)))
        zf.writestr("TaskLog.main", "".join(f"{i:>38} \n" for i in range(max(sections, 1))))
    os.utime(path, (T0 + seconds, T0 + seconds))


def generate(root, count, big):
    """`count` small archives in batches of 1,000 and `big` large ones newer than all of them."""
    small_dir = root / "small"
    for number in range(count):
        batch = small_dir / f"batch{number // 1000:03}"
        batch.mkdir(parents=True, exist_ok=True)
        write_archive(batch / f"run{number:05}.zip", number, 0, number)
    big_dir = root / "big"
    big_dir.mkdir(parents=True)
    for number in range(big):
        write_archive(big_dir / f"big{number:02}.zip", 100000 + number, SECTIONS, count + number)
    return sorted(small_dir.glob("batch*")), sorted(big_dir.glob("*.zip"))


def location(root, batches, big):
    """A user location whose archive folder holds the given batches and large archives (hard links,
    so no archive is written twice)."""
    folder = root / "archive"
    for batch in batches:
        (folder / batch.name).mkdir(parents=True)
        for path in batch.iterdir():
            os.link(path, folder / batch.name / path.name)
    (folder / "big").mkdir(parents=True)
    for path in big:
        os.link(path, folder / "big" / path.name)
        os.utime(folder / "big" / path.name, (path.stat().st_mtime,) * 2)
    return root


def use(user_location):
    catalog.USER_ARCHIVES_DIRECTORY = user_location
    catalog.VENV_PATH = user_location / "no-venv"
    catalog.cfg.pop("runwell", None)


def close(manager):
    for archive in manager.archive_index.values():
        archive.__exit__(None, None, None)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def timed_with_cpu(fn):
    """Wall time, processor time of the whole process (every thread) and the result: on a busy
    machine the processor time still says what the work costs."""
    start, cpu = time.perf_counter(), time.process_time()
    result = fn()
    return time.perf_counter() - start, time.process_time() - cpu, result


def floor(paths, scratch):
    """Unzip each archive and json.load its report, one after another: wall and processor time."""
    def run():
        for i, path in enumerate(paths):
            target = scratch / f"floor{i}"
            with zipfile.ZipFile(path) as zf:
                zf.extractall(target)
            with open(target / "results.json", encoding="utf-8") as f:
                json.load(f)

    wall, cpu, _ = timed_with_cpu(run)
    return wall, cpu


def expected_page(paths):
    """What a page of these archives must show, newest first: each job's name, all completed."""
    names = []
    for path in reversed(paths):
        with zipfile.ZipFile(path) as zf:
            names.append(json.loads(zf.read("results.json"))["report"]["name"])
    return [(name, "completed") for name in names]


def cold_page(loop, expected):
    """A new index's first page, checked; its time, and the warm page's."""
    manager = catalog.ArchiveManager()
    try:
        cold, cpu, page = timed_with_cpu(lambda: loop.run_until_complete(manager.get_archives()))
        assert [(e.get("suite_name"), e["status"]) for e in page["results"]] == expected, page["results"]
        warm, again = timed(lambda: loop.run_until_complete(manager.get_archives()))
        assert again == page
        return cold, cpu, warm
    finally:
        close(manager)


def main():
    global SECTIONS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archives", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=9)
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.archives, args.repeat, SECTIONS = 30, 1, 20

    with tempfile.TemporaryDirectory(prefix="bench-archive-pages-") as tmp:
        tmp = pathlib.Path(tmp)
        t, (batches, big) = timed(lambda: generate(tmp / "gen", args.archives, PAGE))
        if not args.quick:
            print(f"generated {args.archives} small archives and {PAGE} of {SECTIONS:,} sections in {t:.1f} s")

        sizes = sorted({max(1, len(batches) // 10), max(1, len(batches) // 2), len(batches)})
        roots = {n: location(tmp / f"loc{n}", batches[:n], big) for n in sizes}
        roots[0] = location(tmp / "loc0", [], big)
        expected = expected_page(big)

        if not args.quick:
            print("\nindex build (find_all_archives + one archive object each), best of", args.repeat)
        base = None
        for n in sizes:
            use(roots[n])
            times = []
            for _ in range(args.repeat):
                gc.collect()
                t, manager = timed(catalog.ArchiveManager)
                times.append(t)
                count = len(manager.archive_index)
            assert count == min(n * 1000, args.archives) + PAGE, count
            per_10k = min(times) / count * 10000
            base = base or per_10k
            if not args.quick:
                print(f"  {count:6d} archives: {min(times) * 1000:7.1f} ms  = {per_10k * 1000:6.1f} ms per 10,000"
                      f"  ({per_10k / base:.2f}x the smallest index per archive; goal: under 1 s per 10,000)")

        use(roots[sizes[-1]])
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        manager = catalog.ArchiveManager()
        held = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        assert len(manager.archive_index) == args.archives + PAGE, len(manager.archive_index)
        if not args.quick:
            print(f"  memory of an index of {len(manager.archive_index)}: {held / 2**20:.1f} MiB, "
                  f"{held / len(manager.archive_index):.0f} bytes per archive (before any page)")
        del manager

        if not args.quick:
            print(f"\npage of {PAGE} archives of {SECTIONS:,} sections, {args.repeat} interleaved rounds"
                  " (median, and best)")
        floors, floor_cpus = [], []
        colds, cold_cpus, warms = {0: [], sizes[-1]: []}, {0: [], sizes[-1]: []}, {0: [], sizes[-1]: []}
        floor(big, tmp / "floor-warm-up")
        with asyncio.Runner() as runner:
            loop = runner.get_loop()
            for n in colds:  # warm-up: imports, first allocations, the loop's worker threads
                use(roots[n])
                cold_page(loop, expected)
            for i in range(args.repeat):
                gc.collect()
                wall, cpu = floor(big, tmp / f"floor-run{i}")
                floors.append(wall)
                floor_cpus.append(cpu)
                for n in colds:
                    use(roots[n])
                    gc.collect()
                    cold, cpu, warm = cold_page(loop, expected)
                    colds[n].append(cold)
                    cold_cpus[n].append(cpu)
                    warms[n].append(warm)
        if args.quick:
            return quick_done("archive index and pages")
        base, base_cpu = statistics.median(floors), statistics.median(floor_cpus)
        print(f"  floor (unzip + json.load, one after another): {base * 1000:7.1f} ms  (best {min(floors) * 1000:.1f});"
              f" processor time {base_cpu * 1000:.1f} ms")
        for n in colds:
            cold, warm = statistics.median(colds[n]), statistics.median(warms[n])
            cpu = statistics.median(cold_cpus[n])
            print(f"  index of {min(n * 1000, args.archives) + PAGE:6d}: cold {cold * 1000:7.1f} ms = {cold / base:5.2f}x floor"
                  f" (best {min(colds[n]) / min(floors):.2f}x; goal <= 2x); warm {warm * 1000:7.1f} ms"
                  f" = {warm / base:5.2f}x floor (goal <= 0.1x)")
            print(f"  {'':15} cold page's processor time, all threads: {cpu * 1000:7.1f} ms = {cpu / base_cpu:5.2f}x"
                  " the floor's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
