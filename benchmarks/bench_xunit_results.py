"""xUnit reader against junitparser and a bare ElementTree.parse of the same document.

Generates an xunit.xml of 100,000 test cases in 200 suites (mostly passes, some failures with
messages and tracebacks, skips and errors, captured output, suite properties), then times, in
one run:

- ElementTree.parse of the file alone, in this process;
- junitparser loading the file, alone and followed by a walk that reads every case's outcome and
  time (what the reader learns of each case);
- the reader's whole parse(): the load in its one-worker process pool, the tree's trip back,
  the test objects, the results document and the base's section index.

Where parse()'s time goes: the process hop (a pool that runs a trivial call and shuts down),
the worker's parse and the tree's trip back (the bytes the worker flattens the tree into, their
pickling there and unpickling here), the test objects (parse_root), the records
(organize_result) and the base's section index; what is left is the tree's rebuild here.
Pickling the ElementTree itself, as a copy of the whole reader would have it sent back, is
timed beside it.
Goal: parse() faster than junitparser.

Memory: in a fresh interpreter each, what a parsed reader keeps (the process's resident memory
after parse(), over what it held before) and its peak during parse(), for a plain document of
--memory-cases test cases (pytest's shape: class, name and time, a failure now and then), against
the same figures for ElementTree holding the parsed document, measured in the same run. The
figure per byte of xunit.xml is what a parsed xUnit archive costs a viewer that keeps it.

junitparser is not a dependency of the project: install it into the benchmark's environment
(`pip install junitparser`); without it, that peer is left out (and said so) and the rest runs.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_xunit_results.py [--cases N] [--suites S] [--rounds R]
        [--memory-cases M] [--quick]
"""

import argparse
import asyncio
import concurrent.futures
import gc
import importlib.util
import multiprocessing
import os
import json
import pickle
import subprocess
import sys
import tempfile
from functools import partial
from pathlib import Path
from xml.etree import ElementTree
from xml.sax.saxutils import quoteattr, escape

from timing import add_quick, best_of, quick_done

from zerith.log.commands.parser.base_parser import BaseResultsParser
from zerith.log.commands.parser import xunit_results
from zerith.log.commands.parser.xunit_results import XunitParser

TRACE = "".join(f'  File "/suites/test_bench.py", line {n}, in helper_{n}\n    value = compute({n})\n'
                for n in range(8))


class ArchiveDir:
    def __init__(self, directory):
        self.dir = Path(directory)
        self.file = self.dir / "run.zip"


def bench_suite(s, per_suite):
    return (f'<testsuite name="suite_{s}" tests="{per_suite}" time="{per_suite * 0.25:.3f}" '
            f'timestamp="2024-03-05T10:{s % 60:02d}:00">'
            f'<properties><property name="script" value="/suites/test_suite_{s}.py --loop 1"/>'
            f'<property name="log" value="TaskLog.suite_{s}"/></properties>')


def bench_case(s, c, n):
    head = f'<testcase classname="bench.suite_{s}.Tests" name="test_case_{c}" time="{(n % 97) * 0.013:.3f}"'
    if n % 20 == 7:
        message = quoteattr(f"AssertionError: {n} != {n + 1}")
        return (f'{head}><failure type="AssertionError" message={message}>{escape(TRACE)}'
                f"AssertionError: {n} != {n + 1}</failure>"
                f"<system-out>checking {n}\nvalue {n + 1}</system-out></testcase>")
    if n % 33 == 5:
        return f'{head}><skipped type="pytest.skip" message="no device"/></testcase>'
    if n % 50 == 11:
        return f'{head}><error message="setup failed">{escape(TRACE)}</error></testcase>'
    return f"{head}/>"


def plain_suite(s, per_suite):
    return f'<testsuite name="suite_{s}" tests="{per_suite}" time="{per_suite * 0.01:.3f}">'


def plain_case(s, c, n):
    """pytest's shape: a class, a name and a time; one case in fifty failed."""
    head = f'<testcase classname="tests.test_module_{s}.TestThings" name="test_case_{c}" time="0.{c % 97:03d}"'
    if c % 50 == 7:
        return f'{head}><failure message="assert {c} == {c + 1}">assert {c} == {c + 1}</failure></testcase>'
    return f"{head}/>"


def generate(cases, suites, suite=bench_suite, case=bench_case):
    per_suite = cases // suites
    parts = ['<?xml version="1.0" encoding="utf-8"?>\n<testsuites name="bench">']
    for s in range(suites):
        parts.append(suite(s, per_suite))
        parts.extend(case(s, c, s * per_suite + c) for c in range(per_suite))
        parts.append("</testsuite>")
    parts.append("</testsuites>\n")
    return "".join(parts)


def status_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise LookupError(field)


def memory_child(what, directory):
    """Run in a fresh interpreter: resident memory kept after loading the document one way, and the
    peak while loading, both over what the process held before; printed as JSON."""
    gc.collect()
    before = status_mib("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the peak counts from here
    if what == "reader":
        kept = asyncio.run(XunitParser(ArchiveDir(directory)).parse())
        assert kept.sections_dict
    else:
        kept = ElementTree.parse(Path(directory) / "xunit.xml")
    gc.collect()
    print(json.dumps({"kept": status_mib("VmRSS") - before, "peak": status_mib("VmHWM") - before}))


def memory_of(what, directory):
    ran = subprocess.run([sys.executable, __file__, "--memory-child", what, directory],
                         capture_output=True, text=True, check=True)
    return json.loads(ran.stdout.splitlines()[-1])


def junitparser_walk(path, walk):
    import junitparser

    xml = junitparser.JUnitXml.fromfile(str(path))
    if not walk:
        return 0
    count = 0
    for suite in xml:
        for case in suite:
            case.result, case.time, case.name  # noqa: B018 (reading is the work)
            count += 1
    return count


def process_hop():
    """A one-worker pool of the reader's start method that runs a trivial call and shuts down: a
    forkserver, or spawn where the forkserver's socket would not fit under TMPDIR (as the reader
    chooses)."""
    import multiprocessing.util
    room = len(os.fsencode(multiprocessing.util.get_temp_dir())) + 32 <= 108
    context = multiprocessing.get_context("forkserver" if room else "spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        pool.submit(abs, -1).result()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=100_000)
    parser.add_argument("--suites", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--memory-cases", type=int, default=200_000)
    parser.add_argument("--memory-child", nargs=2, help=argparse.SUPPRESS)
    add_quick(parser)
    args = parser.parse_args()
    if args.memory_child:
        return memory_child(*args.memory_child)
    if args.quick:
        args.cases, args.suites, args.rounds, args.memory_cases = 200, 4, 1, 500
    with_junitparser = importlib.util.find_spec("junitparser") is not None
    if not with_junitparser:
        print("junitparser is not installed: its peer figures are left out (pip install junitparser)")

    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "xunit.xml"
        path.write_text(generate(args.cases, args.suites), encoding="utf-8")
        size = path.stat().st_size

        def whole_parse():
            reader = asyncio.run(XunitParser(ArchiveDir(directory)).parse())
            assert len(reader.sections_dict) == args.cases + args.suites

        whole_parse()  # warm up: imports, the forkserver
        bare, _ = best_of(args.rounds, lambda: ElementTree.parse(path))
        if with_junitparser:
            assert junitparser_walk(path, True) == args.cases
            junit_load, _ = best_of(args.rounds, partial(junitparser_walk, path, False))
            junit_walk, _ = best_of(args.rounds, partial(junitparser_walk, path, True))
        parse, parse_gc = best_of(args.rounds, whole_parse)

        # The breakdown, each piece on its own, with the collector as parse() has it.
        hop, _ = best_of(args.rounds, process_hop)
        flatten, _ = best_of(args.rounds, lambda: xunit_results._flat_document(str(path)))
        flat = xunit_results._flat_document(str(path))
        sent = pickle.dumps(flat)
        dump, _ = best_of(args.rounds, lambda: pickle.dumps(flat))
        load, _ = best_of(args.rounds, lambda: pickle.loads(sent))
        tree = ElementTree.parse(path)
        tree_dump, _ = best_of(args.rounds, lambda: pickle.dumps(tree))
        tree_sent = pickle.dumps(tree)
        tree_load, _ = best_of(args.rounds, lambda: pickle.loads(tree_sent))
        root = tree.getroot()
        reader = XunitParser(ArchiveDir(directory))
        gc.disable()
        objects, _ = best_of(args.rounds, lambda: reader.parse_root(root))
        suites = reader.parse_root(root)
        records, _ = best_of(args.rounds, lambda: reader.organize_result(root, suites, "xunit"))
        index, _ = best_of(args.rounds, lambda: BaseResultsParser.parse(reader))
        gc.enable()

    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "xunit.xml"
        plain = generate(args.memory_cases, max(1, args.memory_cases // 500), plain_suite, plain_case)
        path.write_text(plain, encoding="utf-8")
        plain_size = path.stat().st_size
        reader_memory = memory_of("reader", directory)
        tree_memory = memory_of("tree", directory)

    if args.quick:
        assert pickle.loads(sent) == flat
        assert reader_memory["peak"] >= 0 and tree_memory["kept"] >= 0
        return quick_done("xUnit reader")
    rest = parse - hop - flatten - dump - load - objects - records - index
    print(f"document: {args.cases} test cases in {args.suites} suites, {size / 1e6:.1f} MB")
    print(f"ElementTree.parse alone:           {bare * 1e3:8.1f} ms")
    if with_junitparser:
        print(f"junitparser fromfile alone:        {junit_load * 1e3:8.1f} ms")
        print(f"junitparser fromfile + case walk:  {junit_walk * 1e3:8.1f} ms")
    print(f"reader parse():                    {parse * 1e3:8.1f} ms  (cyclic collector: {parse_gc * 1e3:.1f} ms)")
    print("  where it goes (each piece timed on its own):")
    print(f"    process hop (pool, trivial call, shutdown):  {hop * 1e3:8.1f} ms")
    print(f"    worker: ElementTree.parse and flattening:    {flatten * 1e3:8.1f} ms"
          f"  (the parse alone: {bare * 1e3:.1f} ms)")
    print(f"    trip back: pickle there ({len(sent) / 1e6:.1f} MB):         {dump * 1e3:8.1f} ms")
    print(f"               unpickle here:                   {load * 1e3:8.1f} ms")
    print(f"    test objects (parse_root):                   {objects * 1e3:8.1f} ms")
    print(f"    records (organize_result):                   {records * 1e3:8.1f} ms")
    print(f"    base's section index:                        {index * 1e3:8.1f} ms")
    print(f"    the rest (tree rebuilt here, loop):          {rest * 1e3:8.1f} ms")
    print(f"  the tree pickled as it stands ({len(tree_sent) / 1e6:.1f} MB): {tree_dump * 1e3:.1f} ms there,"
          f" {tree_load * 1e3:.1f} ms here")
    if with_junitparser:
        print(f"ratio parse() / junitparser load + walk: {parse / junit_walk:6.2f}  (goal < 1.00)")
        print(f"ratio parse() / junitparser load alone:  {parse / junit_load:6.2f}")
    print(f"ratio parse() / ElementTree.parse:       {parse / bare:6.2f}")
    mib = 1024 * 1024
    print(f"memory, a plain document of {args.memory_cases} test cases, {plain_size / 1e6:.1f} MB"
          " (resident, over the process's own before):")
    for name, figures in (("parsed reader", reader_memory), ("ElementTree's tree", tree_memory)):
        print(f"  {name + ':':20} kept {figures['kept']:7.1f} MiB ({figures['kept'] * mib / plain_size:5.1f} x the"
              f" document, {figures['kept'] * mib / args.memory_cases:6.0f} B a case), peak {figures['peak']:7.1f} MiB")
    print(f"ratio reader kept / tree kept:           {reader_memory['kept'] / tree_memory['kept']:6.2f}")
    print(f"ratio reader peak / tree peak:           {reader_memory['peak'] / tree_memory['peak']:6.2f}")


if __name__ == "__main__":
    main()
