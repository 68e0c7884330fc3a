"""Section outcomes and Robot message pages through the viewer's server: what the first outcome of a
large xUnit archive costs (reading the document's outcomes) beside the reader's own parse of the same
archive, what a repeated one costs, and how long the event loop is held meanwhile; and a Robot page
near the end of a test with many messages beside the first page.

Run by hand after an in-place build:
    PYTHONPATH=src python benchmarks/bench_server_content.py [--cases 100000] [--messages 20000] [--quick]

Goals: a first outcome costs at most the reader's parse; a repeated one under 0.01x of it; the loop
never waits more than 0.1 s at a time while a first outcome is read; the last page of a Robot test's
messages costs no more than 1.5x its first.
"""

import argparse
import asyncio
import pathlib
import subprocess
import sys
import tempfile
import time
import zipfile

from aiohttp.test_utils import TestClient, TestServer

from timing import add_quick, quick_done
from zerith.log.commands.archive import Archive
from zerith.log.commands.server import LogViewerServer

TRACE = "Traceback (most recent call last):\n" + '  File "t.py", line 1, in test\n' * 20 + "AssertionError\n"


def xunit_document(cases, suites=10):
    parts = ['<?xml version="1.0"?><testsuites>']
    per_suite = cases // suites
    for s in range(suites):
        parts.append(f'<testsuite name="suite{s}" tests="{per_suite}">')
        for c in range(per_suite):
            body = f"<system-out>case {c} says hello</system-out>"
            if c % 10 == 0:
                body = f'<failure type="AssertionError" message="case {c} failed">{TRACE}</failure>' + body
            parts.append(f'<testcase classname="m{s}" name="test_{c}" time="0.01">{body}</testcase>')
        parts.append("</testsuite>")
    parts.append("</testsuites>")
    return "".join(parts)


class LoopWatch:
    """The longest the loop went without running a 1 ms ticker."""

    def __init__(self):
        self.longest = 0.0
        self._task = None

    async def _tick(self):
        last = time.perf_counter()
        while True:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            self.longest = max(self.longest, now - last)
            last = now

    def __enter__(self):
        self._task = asyncio.get_running_loop().create_task(self._tick())
        return self

    def __exit__(self, *exc):
        self._task.cancel()


async def timed(client, path):
    start = time.perf_counter()
    response = await client.get(path)
    assert response.status == 200, await response.text()
    await response.read()
    return time.perf_counter() - start


async def bench_outcomes(work, cases):
    path = work / "xunit.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("xunit.xml", xunit_document(cases))
    with Archive(path) as floor_archive:
        start = time.perf_counter()
        await floor_archive.parse_archive()
        parse = time.perf_counter() - start
    app = LogViewerServer(archive=Archive(path))
    client = TestClient(TestServer(app, host="127.0.0.1"))
    await client.start_server()
    try:
        base = f"/results/{app.res_uuid}"
        await timed(client, base)  # the reader's parse, not measured here
        last = str(cases + 10)  # the last case of the last suite
        with LoopWatch() as watch:
            first = await timed(client, f"{base}/sections/{last}/outcome")
        repeated = min([await timed(client, f"{base}/sections/{last}/outcome") for _ in range(20)])
    finally:
        await client.close()
    print(f"xUnit, {cases:,} cases: reader parse {parse:.3f} s (baseline)")
    print(f"  first outcome {first:.3f} s = {first / parse:.2f}x the parse (goal <= 1x)")
    print(f"  loop held at most {watch.longest:.3f} s meanwhile (goal <= 0.1 s)")
    print(f"  repeated outcome {repeated:.4f} s = {repeated / parse:.4f}x the parse (goal < 0.01x)")


async def bench_robot(work, messages):
    suite = work / "many.robot"
    suite.write_text("*** Test Cases ***\nChatty\n"
                     f'    @{{lines}}=    Evaluate    [f"line {{i}}" for i in range({messages})]\n'
                     "    Log Many    @{lines}\n")
    subprocess.run([sys.executable, "-m", "robot", "--output", "output.xml", "--log", "NONE", "--report", "NONE",
                    suite.name], cwd=work, capture_output=True, check=True)
    path = work / "robot.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.write(work / "output.xml", "output.xml")
    app = LogViewerServer(archive=Archive(path))
    client = TestClient(TestServer(app, host="127.0.0.1"))
    await client.start_server()
    try:
        archive = await (await client.get(f"/results/{app.res_uuid}")).json()
        test = next(r for s in archive["scripts"] for r in s["sections"] if r["section_type"] == "testcase")
        log = f"/results/{app.res_uuid}/sections/{test['id']}/log"
        first = min([await timed(client, log) for _ in range(3)])
        last = min([await timed(client, f"{log}?offset={messages - 500}") for _ in range(3)])
    finally:
        await client.close()
    print(f"Robot, {messages:,} messages: first page {first:.3f} s (baseline), last page {last:.3f} s"
          f" = {last / first:.2f}x (goal <= 1.5x)")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", type=int, default=100_000)
    parser.add_argument("--messages", type=int, default=20_000)
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.cases, args.messages = 200, 1000
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        await bench_outcomes(work, args.cases)
        await bench_robot(work, args.messages)
    if args.quick:  # every answer was a 200
        quick_done("section outcomes and Robot pages")


if __name__ == "__main__":
    asyncio.run(main())
