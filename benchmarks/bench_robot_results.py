"""Robot Framework reader against lxml and robot itself on the same output.xml.

Two cases, each timed in one run and in interleaved rounds (median and best, printed as ratios):

1. Many tests: a generated output.xml of N tests (default 20,000) in Robot Framework 7's schema (or the
   legacy one with --legacy): suites of 50 tests inside one top-level suite, each test with three keywords
   (two with documentation, so two test sections per test) and a logged message. The reader's whole parse
   (load in its worker thread, records, summaries and the base's section index) against a bare
   lxml.etree.parse of the file. Goal: at most twice the bare parse.
2. Many messages in one keyword: a genuine output.xml written by robot, whose one keyword logs M messages
   (default 70,000). The reader's whole parse, and the first and a later page of the test's messages,
   against robot's own readers of the same file: `rebot` writing its log (a process of its own, as a user
   runs it) and robot.api.ExecutionResult in this process. Goal: the reader's parse well under rebot's.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_robot_results.py [--tests N] [--messages M]
                                                                      [--rounds R] [--legacy] [--quick]
"""

import argparse
import asyncio
import gc
import statistics
import subprocess
import sys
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


class ParsedArchive(ArchiveDir):
    """An archive whose reader is known, as the archive object holds it once parsed."""

    def __init__(self, directory, reader):
        super().__init__(directory)
        self.results = reader


CHATTY_LIBRARY = """\
from robot.api import logger


def chatter(count):
    for n in range(int(count)):
        logger.info(f"message {n}")
"""

CHATTY_SUITE = """\
*** Settings ***
Library    Chatty.py

*** Test Cases ***
Chatty Test
    [Documentation]    Logs a lot
    Chatter    {count}
"""


def generate_messages(directory, count, legacy):
    """output.xml of a robot run whose one keyword logs `count` messages."""
    (directory / "Chatty.py").write_text(CHATTY_LIBRARY)
    (directory / "chatty.robot").write_text(CHATTY_SUITE.format(count=count))
    options = ["--legacyoutput"] if legacy else []
    subprocess.run([sys.executable, "-m", "robot", *options, "--output", "output.xml", "--log", "NONE",
                    "--report", "NONE", "--console", "none", "chatty.robot"], cwd=directory, check=True)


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


def time_rebot(directory):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "robot.rebot", "--output", "NONE", "--report", "NONE",
                    "--log", str(directory / "log.html"), str(directory / "output.xml")], check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def time_execution_result(path):
    from robot.api import ExecutionResult

    gc.collect()
    start = time.perf_counter()
    ExecutionResult(str(path))
    return time.perf_counter() - start


def time_pages(directory):
    """The reader's parse, then the first page of the test's messages (which gathers the run's
    messages) and a page far down (a slice of what the first gathered)."""
    gc.collect()
    reader = RobotParser(ArchiveDir(directory))

    async def run():
        start = time.perf_counter()
        await reader.parse()
        parsed = time.perf_counter()
        archive = ParsedArchive(directory, reader)
        test = next(s for s in reader.sections_dict.values() if s["section_type"] == "testcase")
        view = type(test)(archive, test.data, "", "")
        first = await view.get_robot_log_content(0, 500)
        paged = time.perf_counter()
        later = await view.get_robot_log_content(first["count"] - 500, 500)
        done = time.perf_counter()
        assert len(later["file_content"]) == 500
        return parsed - start, paged - parsed, done - paged, first["count"]

    return asyncio.run(run())


def line(label, values, unit=1e3):
    return f"{label:<34}: median {statistics.median(values) * unit:8.1f} ms  best {min(values) * unit:8.1f} ms"


def tests_case(args):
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
        print(f"output.xml: {args.tests} tests, {records} records, {size / 1e6:.1f} MB "
              f"({'legacy' if args.legacy else 'current'} schema)")
        print(line("bare lxml parse", bare))
        print(line("reader parse()", whole))
        print(f"ratio reader / bare lxml          : median {statistics.median(whole) / statistics.median(bare):.2f}x"
              f"  best {min(whole) / min(bare):.2f}x  (goal <= 2x)")


def messages_case(args):
    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        generate_messages(directory, args.messages, args.legacy)
        path = directory / "output.xml"
        size = path.stat().st_size
        time_pages(directory), time_execution_result(path)  # warm-up
        parse, first, later, rebot, model = [], [], [], [], []
        rounds = max(1, min(args.rounds, 5))
        for _ in range(rounds):
            parsed, paged, sliced, count = time_pages(directory)
            parse.append(parsed), first.append(paged), later.append(sliced)
            model.append(time_execution_result(path))
            rebot.append(time_rebot(directory))
        print(f"output.xml: one keyword logging {args.messages} messages ({count} in the test's section), "
              f"{size / 1e6:.1f} MB ({'legacy' if args.legacy else 'current'} schema)")
        print(line("reader parse()", parse))
        print(line("first message page (gathers all)", first))
        print(line("later message page", later))
        print(line("robot.api.ExecutionResult", model))
        print(line("rebot writing its log", rebot))
        median = statistics.median
        print(f"ratio reader parse / rebot        : {median(parse) / median(rebot):.3f}x  (goal well under 1x)")
        print(f"ratio reader parse / ExecutionResult: {median(parse) / median(model):.3f}x")
        print(f"ratio first page / ExecutionResult: {median(first) / median(model):.3f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tests", type=int, default=20_000)
    parser.add_argument("--messages", type=int, default=70_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--legacy", action="store_true", help="write the legacy output.xml schema")
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.tests, args.messages, args.rounds = 100, 2000, 1
    tests_case(args)
    print()
    messages_case(args)
    if args.quick:
        quick_done("Robot reader")


if __name__ == "__main__":
    main()
