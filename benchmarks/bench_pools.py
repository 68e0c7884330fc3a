"""What the viewer's own pools for small objects cost: archives opened in `zerith logs view` with its pools,
against the same viewer on the interpreter's own allocator (PYTHONMALLOC=pymalloc, which the viewer leaves in
place), in turns.

One archive of each kind of the mixed churn (bench_archive_memory.py), each opened once per viewer: the
time of its first overview (unpack, parse, the overview written) and of the page that builds what is kept
beyond the parse (a Robot run's first message page, a task log's execution list), best of --rounds fresh
viewers per allocator, started in turn. Then the resident memory of each viewer after every archive was
opened and dropped again (CACHE_MEMORY 1 byte).

Run by hand after an install:
    .venv/bin/python benchmarks/bench_pools.py [--rounds 3] [--quick]

Goal: the viewer with its pools opens archives as fast as on the interpreter's allocator (a ratio within
about 1.10).
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

from bench_archive_memory import EXECUTIONS_JOB, MIXED, MIXED_QUICK, Viewer, write_archive
from timing import add_quick, quick_done

MODES = {"pools": None, "interpreter's": "pymalloc"}


def opened(viewer, offset):
    """Opens the archive listed at `offset` as a user does: {what: seconds}."""
    start = time.perf_counter()
    rid = viewer.get(f"/results?offset={offset}&limit=1")["results"][0]["result_id"]
    overview = viewer.get(f"/results/{rid}")
    took = {"overview": time.perf_counter() - start}
    assert overview.get("status") == "completed", overview
    sections = [section for script in overview["scripts"] for section in script["sections"]]
    start = time.perf_counter()
    if overview["result_format"] == "robot":
        messages = viewer.get(f"/results/{rid}/sections/{sections[0]['id']}/log?unit=messages&limit=500")
        assert messages["total"] and messages["messages"], messages
        took["first messages"] = time.perf_counter() - start
    if overview.get("job") == EXECUTIONS_JOB:
        task = next(section for section in sections if section["section_id"] == "Task-1")
        assert viewer.get(f"/results/{rid}/sections/{task['id']}/executions?limit=500")["executions"]
        took["executions"] = time.perf_counter() - start
    return took


def one_viewer(root, kinds, malloc, settings):
    """Every archive opened once in a fresh viewer on `malloc` (None: as the viewer chooses):
    ({(kind, what): seconds}, resident after the drops)."""
    saved = os.environ.get("PYTHONMALLOC")
    if malloc:
        os.environ["PYTHONMALLOC"] = malloc
    try:
        # Its own temporary directory, for as long as it runs (under `root`, removed with it).
        viewer = Viewer(root / "home", Path(tempfile.mkdtemp(dir=root)), settings)
    finally:
        if saved is None:
            os.environ.pop("PYTHONMALLOC", None)
        else:
            os.environ["PYTHONMALLOC"] = saved
    try:
        listed = viewer.get(f"/results?offset=0&limit={len(kinds)}")["results"]
        assert len(listed) == len(kinds), listed
        times = {}
        for offset in range(len(kinds)):
            for what, seconds in opened(viewer, offset).items():
                times[(offset, what)] = seconds
        time.sleep(settings["CACHE_GRACE"] + 1.0)
        return times, viewer.rss()
    finally:
        viewer.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3, help="fresh viewers per allocator")
    add_quick(parser)
    args = parser.parse_args()
    sizes = MIXED_QUICK if args.quick else MIXED
    rounds = 1 if args.quick else args.rounds
    settings = {"CACHE_MEMORY": 1, "CACHE_GRACE": 0.5}
    with tempfile.TemporaryDirectory() as work:
        root = Path(work)
        folder = root / "home" / ".zerith" / "archive"
        folder.mkdir(parents=True)
        for number, (kind, size) in enumerate(sizes.items()):
            write_archive(folder / f"run{number:02}.zip", kind, size)
        best, resident = {}, {}
        for _ in range(rounds):
            for mode, malloc in MODES.items():
                times, after = one_viewer(root, sizes, malloc, settings)
                for key, seconds in times.items():
                    best[(mode, *key)] = min(best.get((mode, *key), seconds), seconds)
                resident[mode] = min(resident.get(mode, after), after)
    if args.quick:
        quick_done("bench_pools")
        return
    print(f"one archive of each of {len(sizes)} kinds opened in a fresh `zerith logs view`, best of {rounds} "
          f"viewers per allocator, in turns:")
    print(f"  {'page (archive listed at)':34} {'pools':>9} {'interpreter':>11} {'ratio':>6}")
    total = {mode: 0.0 for mode in MODES}
    for (mode, offset, what), seconds in sorted(best.items(), key=lambda item: (item[0][1], item[0][2])):
        if mode != "pools":
            continue
        theirs = best[("interpreter's", offset, what)]
        total["pools"] += seconds
        total["interpreter's"] += theirs
        print(f"  {what + f' ({offset})':34} {seconds * 1000:7.0f}ms {theirs * 1000:9.0f}ms {seconds / theirs:6.2f}")
    ratio = total["pools"] / total["interpreter's"]
    ours, theirs = (resident[mode] / 2 ** 20 for mode in MODES)
    print(f"  resident after the drops: pools {ours:.0f} MiB, interpreter's {theirs:.0f} MiB")
    print(f"goal: every page together, pools against the interpreter's allocator within 1.10: ratio {ratio:.2f}")


if __name__ == "__main__":
    sys.exit(main())
