"""Speed and memory of LogSection's device command execution scan.

Writes a house task log (about 100 MB by default) with many device command
executions, once in ASCII and once with non-ASCII device output (and once
with few executions, in ASCII), and scans
each as a whole file and as a section slice (starting inside a line) with
the C++ scan (`await section.child_execute`) and with a small pure-Python
model of the same scan (read the slice, split it into lines, the same three
expressions). Rounds are interleaved, each timing follows a gc.collect(),
the first round is a warm-up; medians, best and spread are printed with
lines per second, and the results of both scans must be identical.

Peak memory of the C++ scan is measured in a fresh process (growth of its
peak resident set over one scan) and with tracemalloc, against the log's
size: the scan should hold the executions and a fixed buffer, not the log.

Goals: at least 5 M lines/s read+scan, ASCII or not; peak memory that does
not grow with the log.

Run by hand:  PYTHONPATH=src .venv/bin/python benchmarks/bench_execution_scan.py [MB] [rounds] [--quick]
"""

import asyncio
import gc
import locale
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
import types
import uuid

from timing import quick_done
from zerith.log.commands.archive import Archive
from zerith.log.commands.parser import _results_base as rb

HOST = "lab1"
HEADER = "{n}: " + HOST + ": 2024-05-01T10:{m:02d}:{s:02d}: %DEVICE-6-INFO: %[pid=4242][pname=MainProcess]: {text}\n"
OUTPUT = {
    "ascii": [
        "Cisco IOS XE Software, Version 17.09.04a",
        "Technical Support: http://www.cisco.com/techsupport",
        "ROM: IOS-XE ROMMON",
        "R1 uptime is 3 weeks, 2 days, 4 hours, 11 minutes",
        "R1#",
    ],
    "sparse": [
        "Cisco IOS XE Software, Version 17.09.04a",
        "Technical Support: http://www.cisco.com/techsupport",
        "ROM: IOS-XE ROMMON",
        "R1 uptime is 3 weeks, 2 days, 4 hours, 11 minutes",
        "R1#",
    ],
    "non-ascii": [
        "Système: version 17.09.04a — größe ✓",
        "Température: 41 °C, ventilateur: 3 200 tr/min",
        "状态: 正常运行 3 周 2 天",
        "Ωmega ρ=0.98 ≤ 1.0 · μs",
        "R1#",
    ],
}


def write_log(path, megabytes, kind):
    target = megabytes * 1024 * 1024
    written = 0
    n = 0
    device = "R1" if kind == "ascii" else "Rü1"
    kinds = [
        f"+++ {device}: executing command 'show version' +++",
        "+++ R2: configure command 'hostname R2' +++",
        "+++ R3: config +++",
        "+++ R4: ping +++",
    ]
    step = "step {n} of the job: checking interface state and counters"
    if kind != "ascii":
        step = "étape {n} du travail: état des interfaces et compteurs ✓"
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        while written < target:
            chunk = []
            for k in range(8):
                n += 1
                kind_text = kinds[(n // 8) % len(kinds)]
                # A sparse log opens an execution in one block of 128.
                opens = k == 0 and (kind != "sparse" or (n // 8) % 128 == 0)
                text = kind_text if opens else step.format(n=n)
                chunk.append(HEADER.format(n=n, m=(n // 60) % 60, s=n % 60, text=text))
                if k == 0:
                    chunk.extend(line + "\n" for line in OUTPUT[kind])
                    if opens and "ping" in kind_text:
                        chunk.append("Target IP address: 192.0.2.1\n")
            block = "".join(chunk)
            f.write(block)
            written += len(block.encode())


# --- The pure-Python model of the scan ------------------------------------------

class Execution:
    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)
        kind = getattr(self, "execute_type", None)
        if kind in ("executing", "configure"):
            self.execute_type = {"executing": "execute", "configure": "config"}[kind]


def model_lines(path, start, size):
    """The slice's lines: size bytes from start (to the end when size < 0,
    none when it is 0) and the rest of the line the slice ends in, decoded
    with U+FFFD."""
    if size == 0:
        return []
    with open(path, "rb") as f:
        f.seek(start)
        data = f.read() if size < 0 else f.read(size)
        if size > 0 and data and not data.endswith(b"\n"):
            data += f.readline()
    return data.decode(locale.getpreferredencoding(False), "replace").splitlines(keepends=True)


def model_scan(lines, host, logfile):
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

    def close(end_line, stop_time):
        current.end_line = end_line
        current.stop_time = stop_time
        if not hasattr(current, "title"):
            n = end_line - current.start_line
            part = lines[current.start_line:current.start_line + min(n, 10)]
            current.logs = "".join(part).rstrip() if n <= 10 else "".join(part) + "(truncate)"
        executions[current.execute_id] = current

    for i, line in enumerate(lines):
        t = line.strip()
        header = host in t and len(t.split(": ")) >= 5
        if current is not None and header:
            close(i, get_time(t))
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
    if current is not None:
        # No header closed it: it runs to the end of the slice.
        close(len(lines), None)
    return executions


def digest(executions):
    """What both scans must agree on."""
    return [(key, e.start_line, e.end_line, e.start_time, e.stop_time, e.device, e.execute_type,
             getattr(e, "title", None), getattr(e, "logs", None)) for key, e in executions.items()]


# --- Measuring --------------------------------------------------------------------

PEAK_SCRIPT = """
import asyncio, gc, sys, types
from zerith.log.commands.archive import Archive
from zerith.log.commands.parser import _results_base as rb

def vm(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

archive = Archive(sys.argv[1])
archive.results = types.SimpleNamespace(results={"meta": {}})
section = rb.LogSection(archive, {"id": "1", "log_file": sys.argv[2], "log_start": int(sys.argv[3]),
                                  "log_size": int(sys.argv[4])}, sys.argv[5])

async def scan():
    await archive.extract_archive()
    gc.collect()
    before = vm("VmHWM")
    found = await section.child_execute
    print(vm("VmHWM") - before, len(found))

asyncio.run(scan())
"""


def process_peak(rundir, name, section):
    """Growth of the peak resident set over one C++ scan, in a fresh process."""
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(rundir), name, str(section.log_start),
                          str(section.log_size), HOST], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}).stdout.split()
    return int(out[0])


async def scan(section):
    return await section.child_execute


def traced_peak(section):
    asyncio.run(scan(section))
    gc.collect()
    tracemalloc.start()
    try:
        found = asyncio.run(scan(section))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak, len(found)


def timed(make):
    gc.collect()
    start = time.perf_counter()
    result = make()
    return time.perf_counter() - start, result


def spread(times):
    return (max(times) - min(times)) / statistics.median(times) * 100


def main(megabytes, rounds, quick=False):
    with tempfile.TemporaryDirectory() as tmp:
        rundir = pathlib.Path(tmp)
        archive = Archive(rundir)
        archive.results = types.SimpleNamespace(results={"meta": {}})
        cases = []
        for kind in ("ascii", "non-ascii", "sparse"):
            name = f"TaskLog.{kind}"
            write_log(rundir / name, megabytes, kind)
            size = (rundir / name).stat().st_size
            # A slice from inside a line a quarter in, half the file long.
            for label, rec in (("whole file", {}),
                               ("slice", {"log_start": size // 4 + 7, "log_size": size // 2})):
                section = rb.LogSection(archive, {"id": "1", "log_file": name, **rec}, HOST)
                cases.append((f"{kind:9} {label:10}", section, size, name))
        asyncio.run(archive.extract_archive())

        native = {label: [] for label, *_ in cases}
        python = {label: [] for label, *_ in cases}
        counts = {}
        for r in range(rounds + 1):  # round 0 is the warm-up
            for label, section, *_ in cases:
                elapsed, found = timed(lambda: asyncio.run(scan(section)))
                got = digest(found)
                del found
                if r:
                    native[label].append(elapsed)

                def model():
                    lines = model_lines(section.logfile, section.log_start, section.log_size)
                    return len(lines), model_scan(lines, HOST, section.logfile)
                elapsed, (count, expected) = timed(model)
                if r:
                    python[label].append(elapsed)
                assert got == digest(expected), f"{label}: the scans disagree"
                counts[label] = (count, len(expected))
                del expected, got

        if quick:
            assert all(execs for _, execs in counts.values()), counts
            for label, section, size, name in cases:
                assert process_peak(rundir, name, section) >= 0 and traced_peak(section)[1] == counts[label][1]
            return quick_done("execution scan")
        print(f"{rounds} interleaved rounds after a warm-up; median (best, spread max-min/median)")
        print(f"{'log':21} {'lines':>9} {'execs':>7}  {'C++ read+scan':>26}  {'Python model':>22}  ratio")
        for label, section, size, name in cases:
            count, execs = counts[label]
            med, best = statistics.median(native[label]), min(native[label])
            pmed = statistics.median(python[label])
            rate = count / med / 1e6
            print(f"{label} {count:9d} {execs:7d}  {rate:5.2f} M lines/s ({count / best / 1e6:5.2f}, "
                  f"{spread(native[label]):3.0f}%)  {count / pmed / 1e6:5.2f} M lines/s ({spread(python[label]):3.0f}%)"
                  f"  {pmed / med:4.1f}x  goal >= 5 M lines/s: {'met' if rate >= 5 else 'NOT met'}")
        print("whole scan time per execution found: "
              + ", ".join(f"{label.strip()}: {statistics.median(native[label]) / counts[label][1] * 1e6:.2f} µs"
                          for label, *_ in cases if counts[label][1] > 1000))

        print("peak memory of one C++ scan (goal: the executions and a fixed buffer, not the log)")
        for label, section, size, name in cases:
            rss = process_peak(rundir, name, section)
            traced, execs = traced_peak(section)
            print(f"{label} log {size / 1e6:7.1f} MB: peak resident set +{rss / 1e6:6.1f} MB, "
                  f"traced {traced / 1e6:6.1f} MB for {execs} executions ({traced / max(execs, 1):.0f} B each; "
                  "goal: executions + fixed buffer)")


if __name__ == "__main__":
    if "--quick" in sys.argv[1:]:
        main(1, 1, quick=True)
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 100, int(sys.argv[2]) if len(sys.argv) > 2 else 5)
