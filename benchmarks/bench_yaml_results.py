"""Job-report reader against the bare JSON load of the same report.

Generates the same report (tasks of test cases with nested sections and processors) as
results.json and as results.yaml (time stamps as YAML time stamps), at 20,000 sections and ten
times that, and times in interleaved rounds (a warm-up first, gc.collect() before each timing):
json.load of the file alone, the reader's whole parse of each form (load in its worker thread,
records, summaries, the base's section index) and, at the smaller size, PyYAML's safe loader.
Prints median and best of each and the ratios beside their goals:
  - results.json's whole parse <= 1.5x json.load;
  - per section, the JSON parse at the larger size within 1.2x of that at the smaller;
  - results.yaml's whole parse <= 3x results.json's.
The two forms must give the same results document, and the fast YAML load the same document as
the safe loader; the run stops if not.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_yaml_results.py [--sections N] [--rounds R] [--quick]
"""

import argparse
import asyncio
import datetime
import gc
import json
import tempfile
import statistics
import time
from pathlib import Path

import yaml

from timing import add_quick, quick_done
from zerith.log.commands.parser.yaml_results import YamlResultParser, _fast_yaml_load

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


def as_timestamps(value):
    """The report with its time-stamp texts as datetimes: YAML writes them as time stamps."""
    if isinstance(value, dict):
        return {k: as_timestamps(v) for k, v in value.items()}
    if isinstance(value, list):
        return [as_timestamps(v) for v in value]
    if isinstance(value, str) and value.startswith("2024-03-05 "):
        return datetime.datetime.strptime(value, "%Y-%m-%d %H:%M:%S.%f")
    return value


def write_forms(directory, sections):
    report = generate(sections)
    json_dir, yaml_dir = Path(directory) / "json", Path(directory) / "yaml"
    json_dir.mkdir()
    yaml_dir.mkdir()
    (json_dir / "results.json").write_text(json.dumps(report), encoding="utf-8")
    (yaml_dir / "results.yaml").write_text(
        yaml.dump(as_timestamps(report), Dumper=yaml.CSafeDumper), encoding="utf-8")
    return json_dir, yaml_dir


def whole_parse(directory):
    return asyncio.run(YamlResultParser(ArchiveDir(directory)).parse())


def timed(run):
    gc.collect()
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def interleaved(rounds, runs):
    """Each run once per round, in turn; the times of each run."""
    times = {name: [] for name in runs}
    for name, run in runs.items():  # warm-up
        run()
    for _ in range(rounds):
        for name, run in runs.items():
            times[name].append(timed(run))
    return times


def check_identical(json_dir, yaml_dir, with_safe_loader):
    from_json, from_yaml = whole_parse(json_dir), whole_parse(yaml_dir)
    assert from_json.results["scripts"] == from_yaml.results["scripts"], "JSON and YAML differ"
    assert from_json.results["summary"] == from_yaml.results["summary"], "JSON and YAML differ"
    if with_safe_loader:
        data = (yaml_dir / "results.yaml").read_bytes()
        handled, fast = _fast_yaml_load(data)
        assert handled and fast == yaml.load(data, Loader=yaml.CSafeLoader), "fast load differs"


def show(name, values, baseline=None):
    median, best = statistics.median(values), min(values)
    spread = f"{min(values) * 1e3:.0f}-{max(values) * 1e3:.0f}"
    line = f"  {name:<28} median {median * 1e3:8.1f} ms  best {best * 1e3:8.1f} ms  ({spread})"
    if baseline is not None:
        line += f"  = {median / statistics.median(baseline):5.2f}x median," \
                f" {best / min(baseline):5.2f}x best"
    print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sections", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--large-rounds", type=int, default=3)
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.sections, args.rounds, args.large_rounds = 100, 1, 1

    per_section = {}
    for sections, rounds in ((args.sections, args.rounds),
                             (args.sections * 10, args.large_rounds)):
        with tempfile.TemporaryDirectory() as directory:
            json_dir, yaml_dir = write_forms(directory, sections)
            small = sections == args.sections
            check_identical(json_dir, yaml_dir, with_safe_loader=small)

            def bare_load():
                with open(json_dir / "results.json", encoding="utf-8") as stream:
                    json.load(stream)

            def safe_yaml_load():
                with open(yaml_dir / "results.yaml", "rb") as stream:
                    yaml.load(stream, Loader=yaml.CSafeLoader)

            runs = {"json.load": bare_load,
                    "parse results.json": lambda: whole_parse(json_dir),
                    "parse results.yaml": lambda: whole_parse(yaml_dir)}
            if small:
                runs["safe loader on results.yaml"] = safe_yaml_load
            if args.quick:
                for run in runs.values():
                    run()
                continue
            times = interleaved(rounds, runs)
            sizes = [(d / f).stat().st_size / 1e6
                     for d, f in ((json_dir, "results.json"), (yaml_dir, "results.yaml"))]
        print(f"{sections} sections (results.json {sizes[0]:.1f} MB, results.yaml {sizes[1]:.1f} MB),"
              f" {rounds} rounds:")
        show("json.load", times["json.load"])
        show("parse results.json", times["parse results.json"], times["json.load"])
        print("    goal <= 1.50x json.load")
        show("parse results.yaml", times["parse results.yaml"], times["parse results.json"])
        print("    goal <= 3.00x the results.json parse")
        if small:
            show("safe loader on results.yaml", times["safe loader on results.yaml"],
                 times["parse results.json"])
        per_section[sections] = statistics.median(times["parse results.json"]) / sections
    if args.quick:
        return quick_done("job-report reader")
    small, large = sorted(per_section)
    print(f"per section, results.json: {per_section[small] * 1e6:.2f} us at {small},"
          f" {per_section[large] * 1e6:.2f} us at {large}:"
          f" {per_section[large] / per_section[small]:.2f}x (goal <= 1.20x)")


if __name__ == "__main__":
    main()
