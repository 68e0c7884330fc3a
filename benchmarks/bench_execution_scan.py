"""Scan speed of LogSection's device command execution scan.

Writes about 100 MB of house task-log text with many device command
executions, scans it with the C++ scan (`await section.child_execute`) and
with a straightforward pure-Python loop over the same lines using the same
three expressions, and prints lines per second for both and their ratio.

Run by hand:  PYTHONPATH=src .venv/bin/python benchmarks/bench_execution_scan.py [MB]
"""

import asyncio
import pathlib
import sys
import tempfile
import time
import uuid

import aiofiles

from zerith.log.commands.archive import Archive
from zerith.log.commands.parser import _results_base as rb

HOST = "lab1"
HEADER = "{n}: " + HOST + ": 2024-05-01T10:{m:02d}:{s:02d}: %DEVICE-6-INFO: %[pid=4242][pname=MainProcess]: {text}\n"
OUTPUT = [
    "Cisco IOS XE Software, Version 17.09.04a",
    "Technical Support: http://www.cisco.com/techsupport",
    "ROM: IOS-XE ROMMON",
    "R1 uptime is 3 weeks, 2 days, 4 hours, 11 minutes",
    "R1#",
]


def write_log(path, megabytes):
    target = megabytes * 1024 * 1024
    written = 0
    n = 0
    kinds = [
        "+++ R1: executing command 'show version' +++",
        "+++ R2: configure command 'hostname R2' +++",
        "+++ R3: config +++",
        "+++ R4: ping +++",
    ]
    with open(path, "w", newline="\n") as f:
        while written < target:
            chunk = []
            for k in range(8):
                n += 1
                kind = kinds[(n // 8) % len(kinds)]
                text = kind if k == 0 else f"step {n} of the job: checking interface state and counters"
                chunk.append(HEADER.format(n=n, m=(n // 60) % 60, s=n % 60, text=text))
                if k == 0:
                    chunk.extend(line + "\n" for line in OUTPUT)
                    if "ping" in kind:
                        chunk.append("Target IP address: 192.0.2.1\n")
            block = "".join(chunk)
            f.write(block)
            written += len(block)


class Execution:
    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)
        kind = getattr(self, "execute_type", None)
        if kind in ("executing", "configure"):
            self.execute_type = {"executing": "execute", "configure": "config"}[kind]


def python_scan(lines, host, logfile):
    """The scan as a plain Python loop, with the same three expressions."""
    command = rb.Pattern.pattern_command
    config_ping = rb.Pattern.pattern_config_ping
    ping_ip = rb.Pattern.pattern_ping_ip

    def get_time(line):
        try:
            return line.split(": ")[2].split("T")[1]
        except Exception:
            return None

    executions = {}
    current = None
    for i, line in enumerate(lines):
        t = line.strip()
        header = host in t and len(t.split(": ")) >= 5
        if current is not None and header:
            current.end_line = i
            current.stop_time = get_time(t)
            if not hasattr(current, "title"):
                n = i - current.start_line
                part = lines[current.start_line:current.start_line + min(n, 10)]
                current.logs = "".join(part).rstrip() if n <= 10 else "".join(part) + "(truncate)"
            executions[current.execute_id] = current
            current = None
        if current is not None and current.execute_type == "ping" and not hasattr(current, "title"):
            found = ping_ip.match(t)
            if found:
                current.title = found.group("ip")
            continue
        if "+++" in t and header:
            pos = t.find("]: ")
            message = t[pos + 3:] if pos >= 0 else t[2:]
            found = config_ping.match(message) or command.match(message)
            if found:
                current = Execution(start_line=i, start_time=get_time(t), logfile=logfile,
                                    execute_id=str(uuid.uuid3(uuid.NAMESPACE_X500, logfile + str(i))),
                                    **found.groupdict())
    return executions


async def read_lines(logfile):
    async with aiofiles.open(logfile, "r", newline="\n") as f:
        await f.seek(0)
        return await f.readlines(-1)


def digest(executions):
    """What both scans must agree on, as one number."""
    return hash(tuple(
        (key, e.start_line, e.end_line, e.start_time, e.stop_time, e.device, e.execute_type,
         getattr(e, "title", None), getattr(e, "logs", None))
        for key, e in executions.items()
    )), len(executions)


async def best_of(runs, make):
    best, result = None, None
    for _ in range(runs):
        start = time.perf_counter()
        found = await make()
        elapsed = time.perf_counter() - start
        result = digest(found)
        del found
        best = elapsed if best is None else min(best, elapsed)
    return best, result


async def main(megabytes, runs=3):
    with tempfile.TemporaryDirectory() as tmp:
        rundir = pathlib.Path(tmp)
        write_log(rundir / "TaskLog.main", megabytes)
        size = (rundir / "TaskLog.main").stat().st_size
        archive = Archive(rundir)
        reader = rb.BaseResultsParser(archive)
        reader.results.update({"meta": {"exec_host": HOST, "result_format": "yaml"}, "summary": {},
                               "scripts": [{"meta": {"task_id": "t"}, "sections": [
                                   {"id": "1", "section_id": "s", "log_file": "TaskLog.main"}]}]})
        reader.parse()
        archive.results = reader
        section = reader.get_section("1")

        # The scan as the viewer runs it: read the slice, then scan it.
        native_time, native = await best_of(runs, lambda: section.child_execute)

        read_time = None
        for _ in range(runs):
            start = time.perf_counter()
            lines = await read_lines(section.logfile)
            elapsed = time.perf_counter() - start
            read_time = elapsed if read_time is None else min(read_time, elapsed)
            if _ < runs - 1:
                del lines
        count = len(lines)

        async def python():
            return python_scan(lines, HOST, section.logfile)

        python_time, expected = await best_of(runs, python)
        assert native == expected, "the scans disagree"

        native_scan = max(native_time - read_time, 1e-9)
        print(f"task log: {size / 1e6:.1f} MB, {count} lines, {native[1]} executions (best of {runs})")
        print(f"reading the slice (aiofiles readlines): {read_time:.2f} s")
        print(f"python loop        : {python_time:.2f} s  {count / python_time / 1e6:.2f} M lines/s")
        print(f"child_execute      : {native_time:.2f} s  {count / native_time / 1e6:.2f} M lines/s "
              "(read + scan)")
        print(f"  its scan part    : {native_scan:.2f} s  {count / native_scan / 1e6:.2f} M lines/s")
        print(f"ratio, scan only           : {python_time / native_scan:.1f}x")
        print(f"ratio, with the read (both): {(read_time + python_time) / native_time:.1f}x")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100))
