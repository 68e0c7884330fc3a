"""Results-details reader against the bare ElementTree parse of the same document.

Generates a ResultsDetails.xml of 20,000 sections with steps (test scripts with a common setup and
its subsections, test cases whose initinfo holds steps and sub-steps, and test sections with steps
of their own), then times, in one run, ElementTree.parse of the file alone and the reader's whole
parse() (load in its worker thread, records, steps, summaries, and the base's section index), and
prints the ratio. Goal: the whole parse takes at most twice as long as the bare parse.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_xml_results.py [--sections N] [--rounds R] [--quick]
"""

import argparse
import asyncio
import gc
import tempfile
from pathlib import Path
from xml.etree import ElementTree

from timing import add_quick, best_of, quick_done
from zerith.log.commands.parser.base_parser import BaseResultsParser
from zerith.log.commands.parser.xml_results import VardaXMLResultParser

NS = VardaXMLResultParser.NS["x"]
TESTCASES_PER_SCRIPT = 100
SECTIONS_PER_TESTCASE = 4  # the test case and its three test sections


class ArchiveDir:
    def __init__(self, directory):
        self.dir = Path(directory)
        self.file = self.dir / "job.zip"


def generate(sections):
    """The document's text: `sections` section records, most of them with two steps."""
    out = [f'<?xml version="1.0" encoding="utf-8"?>\n<x:ResultsDetails xmlns:x="{NS}">']
    offset = 0

    def timed(result="PASSED"):
        return ("<x:starttime>2024-03-05 10:00:00.250000</x:starttime>"
                "<x:stoptime>2024-03-05 10:00:01.250000</x:stoptime>"
                f"<x:runtime>0:00:01</x:runtime><x:result>{result}</x:result>")

    def identity(name):
        nonlocal offset
        offset += 4096
        return (f'<x:name>{name}</x:name><x:id name="{name}">{name}</x:id>'
                f"<x:description>{name} of the benchmark</x:description>"
                f'<x:logfile begin="{offset}" size="4096">TaskLog.Task</x:logfile>'
                f"<x:xref><x:file>/suites/test_bench.py</x:file>"
                f"<x:line>{offset % 900}</x:line></x:xref>")

    def step(name, sub=""):
        return f"<x:step>{timed()}{identity(name)}{sub}</x:step>"

    out.append("<x:testsuite><x:initinfo><x:name>bench</x:name><x:jobid>bench-1234567</x:jobid>"
               "<x:submitter>bench</x:submitter><x:host>exec-01</x:host></x:initinfo>"
               "<x:runtime>1:00:00</x:runtime><x:jobexecution>")
    made = 0
    script = 0
    while made < sections:
        script += 1
        out.append(f"<x:testscript><x:initinfo><x:taskid>Task-{script}</x:taskid>"
                   f"<x:script><x:name>test_bench_{script}.py</x:name><x:path>/suites</x:path>"
                   f"</x:script><x:logfile>TaskLog.Task</x:logfile></x:initinfo>"
                   f"<x:runtime>0:10:00</x:runtime>")
        out.append(f"<x:commonSetup>{timed()}{identity('common_setup')}"
                   f"<x:subSection>{timed()}{identity('connect')}{step('link')}</x:subSection>"
                   "</x:commonSetup>")
        made += 3  # the script, its common setup and the subsection
        for t in range(TESTCASES_PER_SCRIPT):
            if made >= sections:
                break
            out.append(f"<x:testcase>{timed()}<x:initinfo>{identity(f'tc_{t}')}"
                       f"{step('prepare', step('detail'))}{step('check')}</x:initinfo>")
            for s in range(SECTIONS_PER_TESTCASE - 1):
                out.append(f"<x:section>{timed()}{identity(f'section_{s}')}"
                           f"{step('send')}{step('verify')}</x:section>")
            out.append("</x:testcase>")
            made += SECTIONS_PER_TESTCASE
        out.append("<x:summary><x:passed>100</x:passed><x:failed>0</x:failed><x:skip>0</x:skip>"
                   "<x:total>100</x:total><x:success_rate>100.0</x:success_rate></x:summary>"
                   "</x:testscript>")
    out.append("</x:jobexecution><x:summary><x:passed>1</x:passed><x:skip>0</x:skip>"
               "</x:summary></x:testsuite></x:ResultsDetails>\n")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sections", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=7)
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.sections, args.rounds = 200, 1

    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "ResultsDetails.xml"
        path.write_text(generate(args.sections), encoding="utf-8")

        def bare_parse():
            ElementTree.parse(path)

        def whole_parse():
            reader = asyncio.run(VardaXMLResultParser(ArchiveDir(directory)).parse())
            assert len(reader.sections_dict) >= args.sections

        whole_parse()  # warm up: imports, the loop, the first thread pool
        load, load_gc = best_of(args.rounds, bare_parse)
        parse, parse_gc = best_of(args.rounds, whole_parse)
        # The same without the cyclic collector, whose runs over the fresh tree weigh on both.
        gc.disable()
        try:
            load_quiet, _ = best_of(args.rounds, bare_parse)
            parse_quiet, _ = best_of(args.rounds, whole_parse)
        finally:
            gc.enable()
        # The base's share: its section index (one section view per record) over a parsed reader.
        reader = asyncio.run(VardaXMLResultParser(ArchiveDir(directory)).parse())
        index, _ = best_of(args.rounds, lambda: BaseResultsParser.parse(reader))
        records = len(reader.sections_dict)
        steps = sum(len(s["steps"]) for e in reader.results["scripts"] for s in e["sections"]
                    if s["steps"])
        size = path.stat().st_size
    if args.quick:
        assert records >= args.sections and steps, (records, steps)
        return quick_done("results-details reader")
    print(f"document: {records} sections, {steps} steps, {size / 1e6:.1f} MB")
    print(f"ElementTree.parse alone: {load * 1e3:8.1f} ms  "
          f"(cyclic collector: {load_gc * 1e3:.1f} ms)")
    print(f"reader parse():          {parse * 1e3:8.1f} ms  "
          f"(cyclic collector: {parse_gc * 1e3:.1f} ms)")
    print(f"  of which the base's section index: {index * 1e3:.1f} ms")
    print(f"ratio parse/bare parse:  {parse / load:8.2f}  (goal <= 2.00)")
    print(f"ratio without index:     {(parse - index) / load:8.2f}")
    print(f"collector off: {load_quiet * 1e3:.1f} ms against {parse_quiet * 1e3:.1f} ms, "
          f"ratio {parse_quiet / load_quiet:.2f}")


if __name__ == "__main__":
    main()
