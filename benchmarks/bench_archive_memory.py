"""What the viewer keeps of the archives it has shown, and what an archive of many members costs.

Run by hand after an in-place build:
    PYTHONPATH=src python benchmarks/bench_archive_memory.py [--cases 50000] [--archives 10] [--bare]
        [--budget 268435456] [--members 200000] [--factor-size 20000] [--churn-cases 100000]
        [--churn-archives 16] [--clients 20] [--requests 8] [--churn-budget 536870912] [--mixed-requests 6]
        [--scenarios readers,browse,members,churn,mixed] [--kinds xunit,robot] [--quick]

1. What a reader keeps: for each reader and shape of document (dense: many small records; sparse:
   few records with long texts; an xUnit document whose every case captured many lines of output), a
   process warmed up by one parse of the same document (dropped) parses copies of it, shows them (what
   the viewer builds for an archive it shows beyond the parse: an xUnit reader's outcomes, a Robot
   reader's message index) and keeps them (4 to 16 copies, about 256 MiB by the estimate); what that
   adds to its resident memory and what dropping them gives back (after a collection, freed memory
   handed back to the system), per reader, are printed beside the cache's estimate, with the ratio
   of the estimate to the larger of the two and whether it is within 30 %. Below 1 MiB (FLOOR) for
   both the measured and the estimate no ratio is given: the allocator's own noise is larger; nor
   where the estimate and what the drop gives back are both below it: growth that no drop gives back
   is the high-water mark of the parses (a further round of parses does not grow), not the readers'.
2. Browsing: a real viewer pages through --archives xUnit archives one at a time (--bare: test
   cases without outcomes, the densest form); its resident memory after each page, without a memory
   budget (CACHE_MEMORY None: only the count bound, CACHE_SIZE 32) and with --budget; no grace time,
   as for a user who reads each page for longer than CACHE_GRACE.
3. Many members: the first list page naming a zip of --members empty members, without a member limit
   (UNPACK_MEMBERS None) and with the default one; and, without the limit, the page that drops its
   copy (the removal runs on the loop's executor) and how long the removal itself takes.

4. Churn: --clients threads ask --requests list pages each of --churn-archives big archives under
   --churn-budget and a grace of 2 s; the viewer's resident memory at its peak and once the drops ran.
5. Mixed churn: --clients threads open --mixed-requests archives each (list page, overview, and the
   page that builds what a reader keeps beyond its parse: a Robot run's messages, a task log's
   executions) of two archives of each of eight kinds (job report with executions, job report in YAML,
   results details, bare xUnit, text-heavy xUnit, Robot with many messages, clean run, raw) under
   --churn-budget and a grace of 2 s: the viewer's VmHWM against idle + budget + the largest of the
   kinds' parse peaks, and its resident memory once the drops ran against idle + what the cache counts
   for the archives it kept, each within 25 % (pass or fail).

Goals: the estimate within 30 % of what a reader holds for every reader and shape above the floor;
under churn the viewer within the budget plus one parse's peak; under the mixed churn within 25 % of
idle + budget + one parse's peak at its peak and of idle + the kept estimate after the drops; with a budget the viewer's memory stays near the budget however many archives are shown; the
first page naming a many-member archive answers within a few seconds; dropping a copy adds nothing
to the page that drops it.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import urllib.request
import zipfile
from pathlib import Path

from timing import add_quick, quick_done

HERE = Path(__file__).resolve().parent

# Large archives of a kind parsed in a fresh process: copies of one document, parsed and kept, as the
# cache keeps many readers, then dropped together. The process is warmed up first by one parse of the
# document, dropped: what a first parse costs once (imports, pools, worker threads and processes, caches)
# is not what a reader holds. Then the resident memory before, at the peak, after the parses and after
# the drops (a collection, freed memory handed back to the system), per reader. One reader alone is not
# a fair measure: the allocator fills it into what the warm-up left free and leaves the high-water mark
# of its parse behind, so one reader's growth swings by megabytes from run to run, and a reader that
# keeps almost nothing (its texts are read from the files when asked for) would show only that. Nor is a
# round of parses dropped before the measure: the memory that round's drop could not hand back (a block
# that one long-lived object keeps) is filled again without growth, where a cache that keeps readers
# needs it.
FACTOR = textwrap.dedent("""
    import asyncio, ctypes, gc, json, os, shutil, sys, zipfile
    from pathlib import Path
    sys.path.insert(0, sys.argv[1])
    from zerith.log.commands import archive as archive_module
    import bench_archive_memory as bench

    def status(field):
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

    def rss():
        gc.collect()
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        return status("VmRSS")

    async def parsed(path):
        archive = archive_module.Archive(path)
        with archive:
            reader = await archive.parse_archive()
            await bench.shown(reader)
        return archive

    async def drop(archives):
        for archive in archives:
            archive.results = None
            archive.__exit__(None, None, None)
        for _ in range(3):  # the loop lets go of the parse's finished tasks
            await asyncio.sleep(0)

    async def main(kind, size, work, copies, source):
        work = Path(work)
        if source:
            first = Path(shutil.copyfile(source, work / "first.zip"))
        else:
            first = bench.write_archive(work / "first.zip", kind, size)
        archive_module.CACHE_SIZE = 1000
        archive_module.UNPACK_RATIO = None  # long repeated texts pack tightly
        one = await parsed(first)
        if copies == 0:  # as many as hold about bench.ROUND together, by the estimate of one
            copies = max(bench.COPIES, min(bench.MOST_COPIES, -(-bench.ROUND // max(one._memory, 1))))
        await drop([one])
        del one
        paths = [work / f"copy{n}.zip" for n in range(copies)]
        for path in paths:
            shutil.copyfile(first, path)
        before = rss()
        Path("/proc/self/clear_refs").write_text("5")  # the peak counts from here
        archives = [await parsed(path) for path in paths]
        peak = status("VmHWM")
        after = rss()
        estimate = sum(archive._memory for archive in archives)
        await drop(archives)
        del archives
        dropped = rss()
        with zipfile.ZipFile(first) as zf:
            document = sum(member.file_size for member in zf.infolist())
        print(json.dumps({"document": document, "growth": (after - before) // copies,
                          "released": (after - dropped) // copies, "peak": peak - before,
                          "estimate": estimate // copies, "copies": copies}))

    if __name__ == "__main__":
        asyncio.run(main(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6]))
""")
# The readers parsed and kept together in each measure: at least COPIES, and more of small ones (up to
# MOST_COPIES), so that together they hold about ROUND by the estimate and the allocator's noise of a few
# megabytes is small beside them.
COPIES = 4
MOST_COPIES = 16
ROUND = 256 << 20

# A viewer whose archive module's settings are set first, as a host sets them.
VIEWER = textwrap.dedent("""
    import json, os, runpy, sys
    from zerith.log.commands import archive
    for name, value in json.loads(sys.argv[1]).items():
        setattr(archive, name, value)
    if os.environ.get("BENCH_USAGE"):  # what the cache counts, written where asked on SIGUSR1
        import signal
        from pathlib import Path
        def usage(*_):
            # With what the interpreter's small-object allocator holds: its arenas, and the live objects in
            # them (its statistics go to the C stderr, here a file for the moment).
            import gc, re, tempfile
            gc.collect()
            figures = archive.cache_usage()
            with tempfile.TemporaryFile() as stats:
                saved = os.dup(2)
                os.dup2(stats.fileno(), 2)
                try:
                    sys._debugmallocstats()
                finally:
                    os.dup2(saved, 2)
                    os.close(saved)
                stats.seek(0)
                said = stats.read().decode(errors="replace")
            arenas = re.search(r"=\\s*([\\d,]+)\\s*$", (re.findall(r"^\\d+ arenas \\* \\d+ bytes/arena.*$", said, re.M)
                                                        or [""])[0])
            live = re.search(r"# bytes in allocated blocks\\s*=\\s*([\\d,]+)", said)
            if arenas and live:
                figures["arenas"] = int(arenas.group(1).replace(",", ""))
                figures["live"] = int(live.group(1).replace(",", ""))
            pools = getattr(sys, "_zerith_pools", None)
            if pools is not None:
                # The viewer's own pools serve the small objects (its interpreter's allocator is left with
                # what came before): what they hold, from the table of functions in their capsule.
                import ctypes
                class Figures(ctypes.Structure):
                    _fields_ = [("resident", ctypes.c_size_t), ("used", ctypes.c_size_t)]
                pointer = ctypes.pythonapi.PyCapsule_GetPointer
                pointer.restype, pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
                table = pointer(pools, b"zerith pools")
                figures_of = ctypes.c_void_p.from_address(table + ctypes.sizeof(ctypes.c_void_p)).value
                held = ctypes.CFUNCTYPE(Figures)(figures_of)()
                figures["pools"] = held.resident
                figures["pooled"] = held.used
            Path(os.environ["BENCH_USAGE"] + ".part").write_text(json.dumps(figures))
            os.replace(os.environ["BENCH_USAGE"] + ".part", os.environ["BENCH_USAGE"])
        signal.signal(signal.SIGUSR1, usage)
    sys.argv = ["zerith", *sys.argv[2:]]
    runpy.run_module("zerith.cli.main", run_name="__main__")
""")

# Readers and drops below this (both the measured and the estimate) are too small to tell from the
# allocator's own noise: their ratio is not a goal.
FLOOR = 1 << 20
# How far an estimate may lie from the measure.
TOLERANCE = 0.3
# Each reader with a dense shape (the most records per byte) and a sparse one (long texts).
KINDS = ["job report json dense", "job report json sparse", "job report yaml dense", "job report yaml sparse",
         "results details dense", "results details sparse", "xunit dense", "xunit sparse", "xunit", "xunit text",
         "robot dense", "robot sparse", "clean run dense", "clean run sparse", "raw dense", "raw sparse"]
# The long text a sparse record carries.
LONG = "lorem ipsum dolor sit amet " * 80


def minimal_report(size):
    """A job report of about `size` sections that carry only what a section must (no log, place or
    description): the most records per byte the job report holds."""
    import bench_yaml_results

    def strip(node):
        if isinstance(node, dict):
            if node.get("type") not in (None, "Task"):
                for key in ("logs", "xref", "description"):
                    node.pop(key, None)
            for value in node.values():
                strip(value)
        elif isinstance(node, list):
            for value in node:
                strip(value)
        return node

    return strip(bench_yaml_results.generate(size))


def document(kind, size):
    """The results document (or, raw, the log files) of a kind with about `size` records: a list
    of (name, text)."""
    sys.path.insert(0, str(HERE))
    sparse = kind.endswith(" sparse")
    if kind.startswith("job report"):
        import bench_yaml_results
        if sparse:
            report = bench_yaml_results.generate(max(1, size // 20))
            text = json.dumps(report).replace('"TestSection', f'"TestSection {LONG}')
            report = json.loads(text)
        else:
            report = minimal_report(size)
        if " yaml " in kind:
            import yaml
            return [("results.yaml", yaml.safe_dump(report, sort_keys=False))]
        return [("results.json", json.dumps(report))]
    if kind == "job report json executions":  # a task whose log holds many device command executions
        import bench_archive_pages
        import bench_execution_scan
        report = bench_archive_pages.report(0, size)
        report["report"]["name"] = EXECUTIONS_JOB
        with tempfile.TemporaryDirectory() as work:
            log = Path(work) / "TaskLog.main"
            bench_execution_scan.write_log(log, max(1, size // 1000), "ascii")
            return [("results.json", json.dumps(report)), ("TaskLog.main", log.read_text())]
    if kind.startswith("results details"):
        import bench_xml_results
        if sparse:
            return [("ResultsDetails.xml",
                     bench_xml_results.generate(max(1, size // 20)).replace(" of the benchmark", LONG))]
        return [("ResultsDetails.xml", bench_xml_results.generate(size))]
    if kind == "xunit":  # as pytest writes them, outcomes and all
        import bench_xunit_results
        return [("xunit.xml", bench_xunit_results.generate(size, max(1, size // 500)))]
    if kind == "xunit dense":  # bare test cases: the most records per byte
        cases = "".join(f'<testcase name="{n}"/>' for n in range(size))
        return [("xunit.xml", f'<?xml version="1.0"?><testsuite name="bare">{cases}</testsuite>')]
    if kind == "xunit text":  # every case with a property and a captured output of many lines
        return [("xunit.xml", xunit_text(size))]
    if kind == "xunit sparse":  # few cases, each with a long failure and output
        cases = "".join(f'<testcase classname="pkg.Test" name="test_{n}" time="0.01">'
                        f'<failure message="boom {n}">{LONG}</failure><system-out>{LONG}</system-out></testcase>'
                        for n in range(max(1, size // 20)))
        return [("xunit.xml", f'<?xml version="1.0"?><testsuite name="sparse">{cases}</testsuite>')]
    if kind.startswith("robot"):
        import bench_robot_results
        with tempfile.TemporaryDirectory() as work:
            path = Path(work) / "output.xml"
            if sparse or kind == "robot messages":
                bench_robot_results.generate_messages(Path(work), max(1, size), legacy=False)
            else:
                bench_robot_results.generate(path, size, legacy=False)
            return [("output.xml", path.read_text())]
    if kind.startswith("clean run"):
        text = clean_run(size)
        return [("CleanResultsDetails.yaml", text.replace("name: step", f"name: {LONG} step") if sparse else text)]
    if kind.startswith("raw"):  # no results document: log files only
        if sparse:
            return [(f"logs/TaskLog.{n}", LONG * 50 + "\n") for n in range(10)]
        return [(f"logs/TaskLog.{n}", "one line\n") for n in range(max(1, size // 10))]
    raise ValueError(kind)


def xunit_text(cases):
    """An xUnit document of `cases` test cases, each with a property, a system-out of 16 lines and a
    system-err line, as a test suite that logs as it goes writes them; a few fail."""
    out = []
    for n in range(cases):
        lines = "\n".join(f"{n:06} 12:00:{i:02}.{n % 1000:03} INFO step {i} of test_{n}: sent request {n * 16 + i}, "
                          f"got answer 200" for i in range(16))
        failure = f'<failure message="assert {n} % 50">AssertionError: {n} % 50</failure>' if n % 50 == 0 else ""
        out.append(f'<testcase classname="pkg.module{n // 1000}.TestThing" name="test_{n}" time="0.{n % 97:03}">'
                   f'<properties><property name="ticket" value="T-{n}"/></properties>{failure}'
                   f'<system-out>{lines}</system-out><system-err>warning: slow answer {n}</system-err></testcase>')
    return (f'<?xml version="1.0"?><testsuites><testsuite name="text" tests="{cases}">{"".join(out)}'
            f'</testsuite></testsuites>')


def clean_run(steps):
    """A testbed-cleaning document of about `steps` steps, ten per device and ten devices per task."""
    import yaml

    def log(begin, size):
        return {"name": "TaskLog.clean", "begin": begin, "size": size, "begin_lines": begin // 40,
                "size_lines": size // 40}

    def timed(result, begin, size):
        return {"starttime": "2024-01-02 10:00:01", "stoptime": "2024-01-02 10:00:02", "runtime": 1.0,
                "result": result, "logfile": log(begin, size)}

    tasks = {}
    for t in range(max(1, steps // 100)):
        devices = {}
        for d in range(10):
            at = (t * 10 + d) * 4000
            devices[f"rtr{d}"] = dict(timed("passed", at, 4000), steps={
                f"s{n}": dict(timed("failed" if n == 7 else "passed", at + n * 400, 400), name=f"step {n}")
                for n in range(10)})
        tasks[f"task{t}"] = dict(timed("failed", 0, 1000), devices=devices,
                                 summary={"pass": 9, "fail": 1, "total": 10})
    doc = {"initinfo": {"resultid": 4711, "submitter": "bench", "user": "bench", "cli": "zerith clean tb1",
                        "testbed_name": "tb1", "host": "runner-7"},
           "starttime": "2024-01-02 09:59:00", "stoptime": "2024-01-02 10:20:00", "runtime": 1260.0,
           "summary": {"pass": 9, "fail": 1, "total": 10}, "tasks": tasks}
    return yaml.safe_dump(doc, sort_keys=False)


def write_archive(path, kind, size):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, text in document(kind, size):
            zf.writestr(name, text)
    return path


async def shown(reader):
    """What the viewer builds for a reader once its archive is shown, beyond the parse: an xUnit
    reader's outcomes (every overview reads them), a Robot reader's message index (its first message
    page)."""
    from zerith.log.commands.parser import xunit_results
    meta = getattr(reader, "meta", None) or {}
    if meta.get("result_format") == "xunit":
        await xunit_results.case_outcomes(reader)
    elif meta.get("result_format") == "robot" and reader.sections_dict:
        section = next(iter(reader.sections_dict.values()))
        await section.get_robot_log_content(offset=0, limit=500)


def factor(kind, size, copies=0, source=None):
    """What a reader of `kind` keeps, shown (see shown()): the FACTOR script's figures. `source`: an
    archive written already, in place of one made here."""
    with tempfile.TemporaryDirectory() as work:
        run = subprocess.run([sys.executable, "-c", FACTOR, str(HERE), kind, str(size), work, str(copies),
                              str(source or "")], capture_output=True, text=True)
    if run.returncode:
        raise RuntimeError(f"measuring {kind} failed:\n{run.stderr}")
    return json.loads(run.stdout)


class Viewer:
    def __init__(self, home, tmp, settings):
        self.usage_file = Path(tmp).parent / f"{Path(tmp).name}-usage.json"
        env = dict(os.environ, HOME=str(home), TMPDIR=str(tmp), PYTHONUNBUFFERED="1",
                   BENCH_USAGE=str(self.usage_file))
        if env.get("PYTHONPATH"):
            env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
        self.proc = subprocess.Popen(
            [sys.executable, "-c", VIEWER, json.dumps(settings), "logs", "view", "--no-browser", "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        said = ""
        while "View at:" not in said:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the viewer ended:\n{said}")
            said += line
        self.base = self.proc.stdout.readline().strip().rstrip("/").replace("localhost", "127.0.0.1")

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=600) as answer:
            return json.load(answer)

    def rss(self, field="VmRSS"):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

    def usage(self):
        """What the viewer's cache counts now: cache_usage() of its archive module."""
        import signal
        self.usage_file.unlink(missing_ok=True)
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 60
        while not self.usage_file.exists():
            if time.monotonic() > deadline:
                raise RuntimeError("the viewer did not say what its cache holds")
            time.sleep(0.05)
        return json.loads(self.usage_file.read_text())

    def close(self):
        self.proc.terminate()
        self.proc.communicate(timeout=60)


def browse(root, kind, count, cases, settings):
    """The viewer's resident memory at start and after each page of one archive. No grace time: as
    a user who reads each page for longer than CACHE_GRACE."""
    settings = dict(settings, CACHE_GRACE=0)
    root.mkdir(parents=True, exist_ok=True)
    home, tmp = root / "home", root / f"tmp-{len(list(root.glob('tmp-*')))}"
    tmp.mkdir()
    archives = home / ".zerith" / "archive"
    if not archives.exists():
        archives.mkdir(parents=True)
        for n in range(count):
            write_archive(archives / f"run{n:02}.zip", kind, cases)
    viewer = Viewer(home, tmp, settings)
    try:
        sizes = [viewer.rss()]
        for offset in range(count):
            page = viewer.get(f"/results?offset={offset}&limit=1")
            assert [entry["status"] for entry in page["results"]] == ["completed"], page
            sizes.append(viewer.rss())
        return sizes
    finally:
        viewer.close()


def many_members(root, members, settings):
    """Seconds to the first list page naming a zip of `members` empty members; without a member
    limit, also the page that drops its copy and the time until the copy is gone."""
    root.mkdir(parents=True, exist_ok=True)
    home, tmp = root / "home", root / f"tmp-{len(list(root.glob('tmp-*')))}"
    tmp.mkdir()
    archives = home / ".zerith" / "archive"
    crowded = archives / "crowded.zip"
    if not crowded.exists():
        archives.mkdir(parents=True)
        with zipfile.ZipFile(archives / "small.zip", "w") as zf:
            zf.writestr("TaskLog.main", "one line\n")
        os.utime(archives / "small.zip", (1_700_000_000, 1_700_000_000))
        with zipfile.ZipFile(crowded, "w") as zf:  # raw: no results document
            zf.writestr("TaskLog.main", "one line\n")
            for n in range(members):
                zf.writestr(f"logs/{n}.log", "")
    viewer = Viewer(home, tmp, dict(settings, CACHE_SIZE=1, CACHE_GRACE=0))
    try:
        start = time.perf_counter()
        first = viewer.get("/results?offset=0&limit=1")
        figures = {"first page": time.perf_counter() - start, "status": first["results"][0]["status"],
                   "zip MB": crowded.stat().st_size / 1e6}
        if first["results"][0]["status"] == "completed":
            start = time.perf_counter()
            viewer.get("/results?offset=1&limit=1")  # unpacks the small one, dropping the crowded copy
            figures["dropping page"] = time.perf_counter() - start
            while sum(1 for _ in tmp.glob("zerith.logviewer.*/*/logs")):
                time.sleep(0.01)
            figures["copy gone after"] = time.perf_counter() - start
        return figures
    finally:
        viewer.close()


def churn(root, kind, archives, cases, clients, requests, settings):
    """`clients` threads asking `requests` list pages each, every page one of `archives` archives picked
    in turn from a different start, so that dropped archives are parsed again and again. The viewer's
    resident memory is sampled meanwhile: {idle, peak, after} where idle is before the first page and
    after is once every grace time has ended and the drops have run (the highest of a few samples)."""
    import random
    import threading
    root.mkdir(parents=True, exist_ok=True)
    home, tmp = root / "home", root / f"tmp-{len(list(root.glob('tmp-*')))}"
    tmp.mkdir()
    folder = home / ".zerith" / "archive"
    if not folder.exists():
        folder.mkdir(parents=True)
        write_archive(folder / "run00.zip", kind, cases)
        for n in range(1, archives):  # copies: each one is its own archive to the viewer
            (folder / f"run{n:02}.zip").write_bytes((folder / "run00.zip").read_bytes())
    viewer = Viewer(home, tmp, settings)
    try:
        idle = viewer.rss()
        peak, failures, stop = [idle], [], threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], viewer.rss())
                time.sleep(0.02)

        def client(seed):
            picks = random.Random(seed)
            for _ in range(requests):
                offset = picks.randrange(archives)
                try:
                    page = viewer.get(f"/results?offset={offset}&limit=1")
                    if [entry["status"] for entry in page["results"]] != ["completed"]:
                        failures.append(page)
                except Exception as error:  # noqa: BLE001 - counted and shown
                    failures.append(repr(error))

        sampler = threading.Thread(target=sample)
        sampler.start()
        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        stop.set()
        sampler.join()
        time.sleep(settings.get("CACHE_GRACE", 0) + 1.0)  # every grace over, the drops and the trim run
        after = max(viewer.rss() for _ in range(3))
        return {"idle": idle, "peak": peak[0], "after": after, "failures": failures}
    finally:
        viewer.close()


# The mixed churn: two archives of each kind, of these sizes (records; for the log of executions, a MiB
# per 1,000 sections), each a reader of some tens of MiB once shown; the clients read the pages that build
# what is kept beyond the parse (an xUnit reader's outcomes, a Robot reader's message index, a section's
# execution list).
MIXED = {"job report json executions": 20_000, "job report yaml dense": 20_000, "results details dense": 20_000,
         "xunit dense": 50_000, "xunit text": 20_000, "robot messages": 100_000, "clean run dense": 20_000,
         "raw dense": 20_000}
MIXED_QUICK = {kind: 200 for kind in MIXED}
# The job of the archives whose task log holds executions.
EXECUTIONS_JOB = "executions"
# How far above its bound the mixed churn may go.
MIXED_TOLERANCE = 0.25


def mixed_archives(folder, sizes):
    """Two archives of each kind of `sizes` in `folder`: {file name: kind}."""
    folder.mkdir(parents=True)
    written = {}
    for number, (kind, size) in enumerate(sizes.items()):
        first = write_archive(folder / f"run{number:02}a.zip", kind, size)
        (folder / f"run{number:02}b.zip").write_bytes(first.read_bytes())
        written[first.name] = written[f"run{number:02}b.zip"] = kind
    return written


def visit(viewer, offset):
    """What a user who opens the archive listed at `offset` reads: its list page, its overview (an
    xUnit archive's outcomes read), and for a Robot run its first message page (its message index
    built) or for a task log of executions their list. A list of what was wrong."""
    page = viewer.get(f"/results?offset={offset}&limit=1")
    if [entry["status"] for entry in page["results"]] != ["completed"]:
        return [page]
    rid = page["results"][0]["result_id"]
    overview = viewer.get(f"/results/{rid}")
    if overview.get("status") != "completed":
        return [overview]
    sections = [section for script in overview["scripts"] for section in script["sections"]]
    if overview["result_format"] == "robot":
        messages = viewer.get(f"/results/{rid}/sections/{sections[0]['id']}/log?unit=messages&limit=500")
        if not messages["total"] or len(messages["messages"]) != min(500, messages["total"]):
            return [{rid: {key: messages[key] for key in ("total", "offset", "more")}}]
    if overview.get("job") == EXECUTIONS_JOB:
        task = next(section for section in sections if section["section_id"] == "Task-1")
        listed = viewer.get(f"/results/{rid}/sections/{task['id']}/executions?limit=500")
        if not listed["executions"]:
            return [{rid: "no executions listed"}]
    return []


def mixed_churn(root, sizes, clients, requests, settings):
    """`clients` threads, each opening `requests` archives (visit()) of two of each kind of `sizes`, picked
    in turn from a different start. {idle, peak (VmHWM), after, kept (the cache's count once the drops
    ran), archives (kept), failures}."""
    import random
    import threading
    home, tmp = root / "home", root / "tmp"
    tmp.mkdir(parents=True)
    count = len(mixed_archives(home / ".zerith" / "archive", sizes))
    viewer = Viewer(home, tmp, settings)
    try:
        idle = viewer.rss()
        failures = []

        def client(seed):
            picks = random.Random(seed)
            for _ in range(requests):
                try:
                    failures.extend(visit(viewer, picks.randrange(count)))
                except Exception as error:  # noqa: BLE001 - counted and shown
                    failures.append(repr(error))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        peak = viewer.rss("VmHWM")
        time.sleep(settings.get("CACHE_GRACE", 0) + 1.0)  # every grace over, the drops and the trim run
        after = max(viewer.rss() for _ in range(3))
        usage = viewer.usage()
        return {"idle": idle, "peak": peak, "after": after, "kept": usage["memory"], "archives": usage["archives"],
                "arenas": usage.get("arenas"), "live": usage.get("live"), "pools": usage.get("pools"),
                "pooled": usage.get("pooled"), "failures": failures}
    finally:
        viewer.close()


def mib(value):
    return f"{value / 2 ** 20:.0f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=50_000, help="test cases of each browsed xUnit archive")
    parser.add_argument("--bare", action="store_true", help="browse bare test cases (no outcomes)")
    parser.add_argument("--archives", type=int, default=10, help="xUnit archives browsed")
    parser.add_argument("--budget", type=int, default=256 << 20, help="CACHE_MEMORY of the bounded run")
    parser.add_argument("--members", type=int, default=200_000, help="members of the many-member zip")
    parser.add_argument("--factor-size", type=int, default=20_000, help="records of each per-format document")
    parser.add_argument("--churn-cases", type=int, default=100_000, help="test cases of each churned archive")
    parser.add_argument("--churn-archives", type=int, default=16, help="archives the churning clients ask for")
    parser.add_argument("--clients", type=int, default=20, help="churning clients")
    parser.add_argument("--requests", type=int, default=8, help="list pages each churning client asks for")
    parser.add_argument("--churn-budget", type=int, default=512 << 20, help="CACHE_MEMORY under churn")
    parser.add_argument("--kinds", default="", help="readers: only the shapes whose names hold one of these "
                        "comma-separated words (default: all)")
    parser.add_argument("--mixed-requests", type=int, default=6, help="archives each client opens in the mixed churn")
    parser.add_argument("--scenarios", default="readers,browse,members,churn,mixed",
                        help="which to run, of readers, browse, members, churn, mixed")
    add_quick(parser)
    args = parser.parse_args()
    if args.quick:
        args.cases, args.archives, args.budget, args.members, args.factor_size = 500, 3, 1, 30_000, 200
        args.churn_cases, args.churn_archives, args.clients, args.requests, args.churn_budget = 500, 4, 3, 2, 1
        args.mixed_requests = 3
    scenarios = set(args.scenarios.split(","))

    if not args.quick and "readers" in scenarios:
        print("what each reader keeps: the cache's estimate against the measured growth")
    verdicts = []
    words = [word for word in args.kinds.split(",") if word]
    for kind in KINDS if "readers" in scenarios else []:
        if words and not any(word in kind for word in words):
            continue
        measured = factor(kind, args.factor_size)
        growth, released, size, estimate = (measured[key] for key in ("growth", "released", "document", "estimate"))
        held = max(growth, released)
        assert estimate > 0 or kind.startswith("raw"), measured
        if not args.quick:
            if held < FLOOR and estimate < FLOOR:
                verdict = "below the floor"
            elif released < FLOOR and estimate < FLOOR:
                # Growth that no drop gives back is not the readers': the high-water mark of their
                # parses (a further round of parses grows by nothing).
                verdict = "below the floor (a drop gives back none of the growth)"
            else:
                ratio = estimate / max(held, 1)
                verdicts.append(abs(ratio - 1) <= TOLERANCE)
                verdict = f"ratio {ratio:5.2f}: " + ("pass" if verdicts[-1] else "FAIL")
            print(f"  {kind:24} document {mib(size):>8}: grew {mib(growth):>8}, a drop gave back {mib(released):>8}; "
                  f"estimate {mib(estimate):>8} ({measured['copies']} kept); {verdict}")
    if verdicts:
        print(f"  goal: every estimate within {TOLERANCE:.0%} of the larger measure above the floor: "
              f"{sum(verdicts)} of {len(verdicts)} pass")

    with tempfile.TemporaryDirectory() as work:
        if "browse" in scenarios:
            root = Path(work) / "browse"
            kind = "xunit dense" if args.bare else "xunit"
            unbounded = browse(root, kind, args.archives, args.cases, {"CACHE_MEMORY": None})
            bounded = browse(root, kind, args.archives, args.cases, {"CACHE_MEMORY": args.budget})
            if not args.quick:
                print(f"browsing {args.archives} {kind} archives of {args.cases} cases, resident memory after each page:")
                print("  without a budget:     " + " ".join(mib(v) for v in unbounded))
                print(f"  budget {mib(args.budget):>9}:     " + " ".join(mib(v) for v in bounded))
                print(f"  goal: bounded by the budget (last {mib(bounded[-1])} against {mib(unbounded[-1])} "
                      f"without; ratio {bounded[-1] / unbounded[-1]:.2f})")

        if "members" in scenarios:
            root = Path(work) / "members"
            before = many_members(root, args.members, {"UNPACK_MEMBERS": None})
            after = many_members(root, args.members, {})
            assert after["status"] == "errored" and before["status"] == "completed", (before, after)
            if not args.quick:
                print(f"a zip of {args.members} empty members ({before['zip MB']:.1f} MB):")
                print(f"  without a member limit: first page {before['first page']:.2f} s; the page that drops "
                      f"its copy {before['dropping page']:.2f} s, the copy gone {before['copy gone after']:.2f} s later")
                print(f"  goal: first page within a few seconds: with the default limit {after['first page']:.3f} s "
                      f"(errored), ratio {after['first page'] / before['first page']:.4f}")

        if "churn" in scenarios:
            kind = "xunit dense"
            one = factor(kind, args.churn_cases, copies=1)
            settings = {"CACHE_MEMORY": args.churn_budget, "CACHE_GRACE": 2.0}
            figures = churn(Path(work) / "churn", kind, args.churn_archives, args.churn_cases, args.clients,
                            args.requests, settings)
            assert not figures["failures"], figures["failures"][:3]
            if not args.quick:
                bound = figures["idle"] + args.churn_budget + one["peak"]
                print(f"churn: {args.clients} clients, {args.requests} pages each, on {args.churn_archives} {kind} "
                      f"archives of {args.churn_cases} cases (one reader {mib(one['released'])}, its parse's peak "
                      f"{mib(one['peak'])}, estimate {mib(one['estimate'])}), budget {mib(args.churn_budget)}, grace 2 s:")
                print(f"  viewer resident: idle {mib(figures['idle'])}, peak {mib(figures['peak'])}, "
                      f"after the drops {mib(figures['after'])}")
                print(f"  goal: peak within idle + budget + one parse's peak = {mib(bound)}: "
                      f"ratio {figures['peak'] / bound:.2f}")
        if "mixed" in scenarios:
            sizes = MIXED_QUICK if args.quick else MIXED
            settings = {"CACHE_MEMORY": args.churn_budget, "CACHE_GRACE": 2.0}
            figures = mixed_churn(Path(work) / "mixed", sizes, args.clients, args.mixed_requests, settings)
            assert not figures["failures"], figures["failures"][:3]
            if not args.quick:
                # One parse's peak: the largest of the kinds', each parsed and shown alone in a fresh process.
                folder = Path(work) / "mixed" / "home" / ".zerith" / "archive"
                readers = {kind: factor(kind, size, copies=1, source=folder / f"run{number:02}a.zip")
                           for number, (kind, size) in enumerate(sizes.items())}
                print(f"mixed churn: {args.clients} clients opening {args.mixed_requests} archives each (list page, "
                      f"overview, message or execution page) of 2 of each of {len(sizes)} kinds, budget "
                      f"{mib(args.churn_budget)}, grace 2 s; each kind parsed and shown alone:")
                for kind, one in readers.items():
                    print(f"  {kind:28} estimate {mib(one['estimate']):>8}, its parse's peak {mib(one['peak']):>8}")
                parse_peak = max(one["peak"] for one in readers.values())
                bounds = {"peak (VmHWM)": (figures["peak"], figures["idle"] + args.churn_budget + parse_peak,
                                           "idle + budget + one parse's peak"),
                          "after the drops": (figures["after"], figures["idle"] + figures["kept"],
                                              f"idle + the kept estimate ({figures['archives']} kept, "
                                              f"{mib(figures['kept'])})")}
                print(f"  viewer resident: idle {mib(figures['idle'])}, peak {mib(figures['peak'])}, after the drops "
                      f"{mib(figures['after'])}")
                if figures["arenas"]:
                    print(f"  after the drops the interpreter's small-object allocator holds {mib(figures['arenas'])} "
                          f"of arenas for {mib(figures['live'])} of live objects")
                if figures["pools"] is not None:
                    print(f"  after the drops the viewer's pools hold {mib(figures['pools'])} for "
                          f"{mib(figures['pooled'])} of small objects")
                for name, (measured, bound, what) in bounds.items():
                    ratio = measured / bound
                    verdict = "pass" if ratio <= 1 + MIXED_TOLERANCE else "FAIL"
                    print(f"  goal: {name} within {what} = {mib(bound)} + {MIXED_TOLERANCE:.0%}: "
                          f"ratio {ratio:.2f}: {verdict}")
    if args.quick:
        quick_done("bench_archive_memory")


if __name__ == "__main__":
    main()
