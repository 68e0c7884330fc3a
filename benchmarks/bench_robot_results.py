"""Robot Framework reader against a bare lxml parse of the same output.xml.

Generates an output.xml of N tests (default 20,000) in Robot Framework 7's schema (or the legacy
one with --legacy): suites of 50 tests inside one top-level suite, each test with three keywords
(two with documentation, so two test sections per test) and a logged message. Then times, in one
run and in interleaved rounds, lxml.etree.parse of the file alone and the reader's whole parse
(load in its worker thread, records, summaries and the base's section index), and prints the
median and best of each and their ratio. Goal: the whole parse takes at most twice the bare parse.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_robot_results.py [--tests N] [--rounds R] [--legacy] [--quick]
"""

import argparse
import asyncio
import gc
import statistics
import tempfile
import time
from datetime import datetime, timedelta
from pathlib import Path

from lxml import etree

from timing import add_quick, quick_done
from zerith.log.commands.parser.robot_results import RobotParser

T0 = datetime(2024, 3, 5, 10, 0, 0)


class ArchiveDir:
    def __init__(self, directory):
        self.dir = Path(directory)
        self.file = self.dir / "robot.zip"


def status(result, at, seconds, legacy):
    start = T0 + timedelta(seconds=at)
    if legacy:
        end = start + timedelta(seconds=seconds)
        fmt = lambda t: t.strftime("%Y%m%d %H:%M:%S.") + f"{t.microsecond // 1000:03d}"
        return f'<status status="{result}" starttime="{fmt(start)}" endtime="{fmt(end)}"/>'
    return f'<status status="{result}" start="{start.isoformat(timespec="microseconds")}" elapsed="{seconds:.3f}"/>'


def generate(path, tests, legacy):
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<robot generator="bench" schemaversion="5">\n',
             '<suite id="s1" name="Bench" source="/suites">\n']
    per_suite = 50
    clock = 0.0
    for s in range(0, tests, per_suite):
        sid = f"s1-s{s // per_suite + 1}"
        parts.append(f'<suite id="{sid}" name="Part {s // per_suite}" source="/suites/p{s}.robot">\n')
        for t in range(s, min(s + per_suite, tests)):
            tid = f"{sid}-t{t - s + 1}"
            result = "FAIL" if t % 17 == 0 else "PASS"
            msg_time = "timestamp" if legacy else "time"
            parts.append(
                f'<test id="{tid}" name="Test {t}" line="{t}">\n'
                f'<kw name="Log" owner="BuiltIn"><msg {msg_time}="20240305 10:00:00.000" level="INFO">message {t}</msg>'
                f'<arg>message {t}</arg><doc>Logs the given message.</doc>{status("PASS", clock, 0.002, legacy)}</kw>\n'
                f'<kw name="Check Routes"><doc>Checks the routes.</doc>{status(result, clock, 0.5, legacy)}</kw>\n'
                f'<kw name="No Doc">{status("PASS", clock, 0.001, legacy)}</kw>\n'
                f'<doc>Test number {t}</doc>{status(result, clock, 0.6, legacy)}</test>\n')
            clock += 0.7
        parts.append(f"{status('PASS', s, 30, legacy)}</suite>\n")
    fails = len(range(0, tests, 17))
    parts.append(f"{status('FAIL', 0, clock, legacy)}</suite>\n")
    parts.append(f'<statistics><total><stat pass="{tests - fails}" fail="{fails}" skip="0">All Tests</stat></total>'
                 f'<suite><stat id="s1" name="Bench" pass="{tests - fails}" fail="{fails}" skip="0">Bench</stat>'
                 f'</suite></statistics><errors/></robot>\n')
    path.write_text("".join(parts))


def time_bare(path):
    gc.collect()
    start = time.perf_counter()
    etree.parse(str(path), etree.XMLParser(resolve_entities=False, no_network=True))
    return time.perf_counter() - start


def time_reader(directory):
    gc.collect()
    reader = RobotParser(ArchiveDir(directory))
    start = time.perf_counter()
    asyncio.run(reader.parse())
    elapsed = time.perf_counter() - start
    return elapsed, len(reader.sections_dict)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tests", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--legacy", action="store_true", help="write the legacy output.xml schema")
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.tests, args.rounds = 100, 1
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "output.xml"
        generate(path, args.tests, args.legacy)
        size = path.stat().st_size
        time_bare(path), time_reader(directory)  # warm-up
        bare, whole = [], []
        for _ in range(args.rounds):
            bare.append(time_bare(path))
            elapsed, records = time_reader(directory)
            whole.append(elapsed)
        if args.quick:
            assert records > args.tests, records
            return quick_done("Robot reader")
        print(f"output.xml: {args.tests} tests, {records} records, {size / 1e6:.1f} MB "
              f"({'legacy' if args.legacy else 'current'} schema)")
        print(f"bare lxml parse : median {statistics.median(bare) * 1e3:7.1f} ms  best {min(bare) * 1e3:7.1f} ms")
        print(f"reader parse()  : median {statistics.median(whole) * 1e3:7.1f} ms  best {min(whole) * 1e3:7.1f} ms")
        print(f"ratio           : median {statistics.median(whole) / statistics.median(bare):.2f}x  "
              f"best {min(whole) / min(bare):.2f}x  (goal <= 2x)")


if __name__ == "__main__":
    main()
