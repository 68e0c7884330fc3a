"""Job-report reader against the bare JSON load of the same report.

Generates a results.json of 20,000 sections (tasks of test cases with nested sections and
processors), then times, in one run, json.load of the file alone and the reader's whole parse
(load in its worker thread, records, summaries, and the base's section index), and prints the
ratio. Goal: the whole parse takes at most twice as long as json.load.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_yaml_results.py [--sections N] [--rounds R]
"""

import argparse
import asyncio
import gc
import json
import tempfile
import time
from pathlib import Path

from zerith.log.commands.parser.base_parser import BaseResultsParser
from zerith.log.commands.parser.yaml_results import YamlResultParser

SECTIONS_PER_TESTCASE = 5  # the test case and its four subsections


class ArchiveDir:
    def __init__(self, directory):
        self.dir = Path(directory)
        self.file = self.dir / "job.zip"


def stamp(second):
    hours, minutes, seconds = 10 + second // 3600 % 10, second // 60 % 60, second % 60
    return f"2024-03-05 {hours:02d}:{minutes:02d}:{seconds:02d}.250000"


def generate(sections, testcases_per_task=80):
    clock = 0

    def timed(**fields):
        nonlocal clock
        clock += 1
        return {"starttime": stamp(clock), "stoptime": stamp(clock + 1), "runtime": 1.0, **fields}

    def processor(name):
        return {"name": name, "type": "Processor", "starttime": stamp(clock),
                "stoptime": stamp(clock), "runtime": 0.1, "result": {"value": "passed"}}

    offset = 0

    def logged(name, type_, **fields):
        nonlocal offset
        offset += 4096
        return timed(id=name, name=name, type=type_, result={"value": "passed"},
                     logs={"file": "TaskLog.Task", "begin": offset, "size": 4096},
                     xref={"file": "/suites/test_bench.py", "line": offset % 900},
                     description=f"{type_} {name}", **fields)

    tasks = []
    made = 0
    while made < sections:
        testcases = []
        for t in range(testcases_per_task):
            if made >= sections:
                break
            children = [logged(f"step_{s}", "TestSection")
                        for s in range(SECTIONS_PER_TESTCASE - 1)]
            testcases.append(logged(f"tc_{t}", "Testcase", testcase_type="functional",
                                    sections=children,
                                    processors={"pre": [processor("pre_check")],
                                                "post": [processor("post_check")]}))
            made += SECTIONS_PER_TESTCASE
        n = len(tasks)
        tasks.append(timed(id=f"Task-{n}", name=f"test_bench_{n}", type="Task",
                           testscript=f"/suites/test_bench_{n}.py", logfile="TaskLog.Task",
                           result={"value": "passed"}, summary={"passed": len(testcases)},
                           sections=testcases))
    return {"report": {
        "name": "bench", "id": "bench-1234567", "submitter": "bench", "host": "exec-01",
        "runtime": float(clock), "starttime": stamp(0), "stoptime": stamp(clock),
        "result": {"value": "passed"}, "summary": {"passed": len(tasks)}, "tasks": tasks,
    }}


class CollectorClock:
    """Time the cyclic garbage collector spends in its collections, for the report's breakdown."""

    def __init__(self):
        self.spent = 0.0
        self._started = None

    def __call__(self, phase, info):
        if phase == "start":
            self._started = time.perf_counter()
        elif self._started is not None:
            self.spent += time.perf_counter() - self._started
            self._started = None


def best_of(rounds, run):
    """The fastest round's time and the collector's share of that round."""
    best = None
    for _ in range(rounds):
        clock = CollectorClock()
        gc.callbacks.append(clock)
        try:
            start = time.perf_counter()
            run()
            took = time.perf_counter() - start
        finally:
            gc.callbacks.remove(clock)
        if best is None or took < best[0]:
            best = (took, clock.spent)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sections", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "results.json"
        path.write_text(json.dumps(generate(args.sections)), encoding="utf-8")

        def bare_load():
            with open(path, encoding="utf-8") as stream:
                json.load(stream)

        def whole_parse():
            reader = asyncio.run(YamlResultParser(ArchiveDir(directory)).parse())
            assert len(reader.sections_dict) > args.sections

        whole_parse()  # warm up: imports, the loop, the first thread pool
        load, load_gc = best_of(args.rounds, bare_load)
        parse, parse_gc = best_of(args.rounds, whole_parse)
        # The base's share: its section index (one section view per record) over a parsed reader.
        reader = asyncio.run(YamlResultParser(ArchiveDir(directory)).parse())
        index, _ = best_of(args.rounds, lambda: BaseResultsParser.parse(reader))
        records = len(reader.sections_dict)
        size = path.stat().st_size
    print(f"report: {args.sections} sections, {records} records, {size / 1e6:.1f} MB")
    print(f"json.load alone:      {load * 1e3:8.1f} ms  (cyclic collector: {load_gc * 1e3:.1f} ms)")
    print(f"reader parse():       {parse * 1e3:8.1f} ms  (cyclic collector: {parse_gc * 1e3:.1f} ms)")
    print(f"  of which the base's section index: {index * 1e3:.1f} ms")
    print(f"ratio parse/load:     {parse / load:8.2f}  (goal <= 2.00)")
    print(f"ratio without index:  {(parse - index) / load:8.2f}")


if __name__ == "__main__":
    main()
