"""The fuzz targets: each feeds one input (bytes) to one entry point of zerith.log.

A target is a function of the input registered with `@target(name, seeds=..., allowed=...)`:
`seeds` gives the starting inputs (made from the test suite's fixtures and the samples),
`allowed` the Python exceptions that the entry point documents for bad input. Any other
exception, a crash or a hang is a finding. A reader's document loading needs only one line,
`reader_target(...)`, below; targets of modules that are not built are left out.
"""

import asyncio
import datetime
import importlib
import io
import json
import os
import sys
import tempfile
import zipfile
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))  # the fixtures the seeds are made from

TARGETS = {}
# Where a target writes the files it hands to the code under test; one per process.
WORK = Path(tempfile.mkdtemp(prefix="zerith-fuzz-"))
# One event loop for every input of a process: a fresh one per input would
# cost more than most inputs.
LOOP = asyncio.new_event_loop()


def run(awaitable):
    return LOOP.run_until_complete(awaitable)


class Target:
    def __init__(self, name, function, seeds, allowed):
        self.name, self.function, self.seeds, self.allowed = name, function, seeds, allowed

    def __call__(self, data):
        try:
            self.function(data)
        except self.allowed:
            pass


def target(name, *, seeds, allowed=()):
    """Registers a target; `seeds()` returns the starting inputs as bytes."""

    def register(function):
        TARGETS[name] = Target(name, function, seeds, tuple(allowed))
        return function

    return register


def importable(module):
    try:
        importlib.import_module(module)
    except ImportError:
        return False
    return True


# --- readers' document loading -------------------------------------------------------------

class ArchiveDir:
    """What a reader reads of an archive object: its unpacked directory and its own path."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.file = Path(directory).with_suffix(".zip")
        self.results = None


# What a reader may raise for a document it cannot read: its loader's errors
# (YAML's, JSON's and UnicodeDecodeError are ValueErrors, the XML parsers'
# SyntaxErrors, lxml's OSError for bytes that its encoding cannot read) and
# the interpreter's for a document of the wrong shape (missing keys, wrong
# types, values that do not convert, trees deeper than the recursion limit).
SHAPE_ERRORS = (KeyError, IndexError, TypeError, AttributeError, ValueError, RecursionError,
                OverflowError, SyntaxError, OSError, yaml.YAMLError)


def files_named(name):
    """Seeds from the repository: files of this name, also inside the sample archives."""
    found = [p.read_bytes() for p in sorted(ROOT.glob(f"tests/**/{name}")) + sorted(ROOT.glob(f"samples/**/{name}"))]
    for archive in sorted(ROOT.glob("samples/*.zip")):
        with zipfile.ZipFile(archive) as zf:
            found += [zf.read(n) for n in zf.namelist() if n.rsplit("/", 1)[-1] == name]
    return found


def reader_target(name, module, cls, filename, seeds=(), allowed=SHAPE_ERRORS):
    """A reader's parse() over an unpacked archive that holds the input as `filename`."""
    if not importable(module):
        return
    directory = WORK / name
    directory.mkdir()

    def parse(data):
        (directory / filename).write_bytes(data)
        reader = getattr(importlib.import_module(module), cls)(ArchiveDir(directory))
        run(reader.parse())

    target(name, seeds=lambda: files_named(filename) + [s() if callable(s) else s for s in seeds],
           allowed=allowed)(parse)


def job_reports():
    from test_yaml_results import job_report, minimal_report  # noqa: PLC0415 (fixtures)

    return [{"report": job_report()}, {"report": minimal_report()}]


def job_report_json():
    from test_yaml_results import as_json  # noqa: PLC0415

    return [as_json(doc).encode() for doc in job_reports()]


def job_report_yaml():
    from test_yaml_results import aliased_report  # noqa: PLC0415

    return [yaml.safe_dump(doc, sort_keys=False).encode() for doc in job_reports()] + [
        aliased_report(3).encode()]


reader_target("report_json", "zerith.log.commands.parser.yaml_results", "YamlResultParser", "results.json",
              seeds=[lambda: b"".join(job_report_json()[:1]), lambda: job_report_json()[1]])
reader_target("report_yaml", "zerith.log.commands.parser.yaml_results", "YamlResultParser", "results.yaml",
              seeds=[lambda: job_report_yaml()[0], lambda: job_report_yaml()[1], lambda: job_report_yaml()[2]])


def fixture(module, make):
    """A seed made by `make` from a test module's fixtures."""
    return lambda: make(importlib.import_module(module)).encode()


reader_target("results_details_xml", "zerith.log.commands.parser.xml_results", "VardaXMLResultParser",
              "ResultsDetails.xml", seeds=[fixture("test_xml_results", lambda t: t.document(t.job(t.WORKED)))])
reader_target("xunit_xml", "zerith.log.commands.parser.xunit_results", "XunitParser", "xunit.xml",
              seeds=[fixture("test_xunit_results", lambda t: f'<testsuites tests="4">{t.MIXED_SUITES}</testsuites>')])
reader_target("robot_output_xml", "zerith.log.commands.parser.robot_results", "RobotParser", "output.xml",
              seeds=[fixture("test_robot_results", lambda t: t.output(t.suite(t.suite(id="s1-s1"))))])
reader_target("clean_run_yaml", "zerith.log.commands.parser.mopline_results", "MoplineParser",
              "CleanResultsDetails.yaml",
              seeds=[fixture("test_mopline_results", lambda t: yaml.safe_dump(
                  t.document([t.task([t.device([t.step("erase"), t.step("boot")])])]), sort_keys=False))])


# --- the archive: unpacking and page reads -------------------------------------------------

def archive_errors():
    """What unpacking raises for any archive it cannot unpack (pages of a file that did unpack,
    with sound arguments, raise nothing)."""
    from zerith.log.commands import archive  # noqa: PLC0415

    return (archive.BadArchive,)



def archive_seeds():
    from test_results_base import TaskLog  # noqa: PLC0415

    log = TaskLog()
    log.record("+++ R1: executing command 'show clock' +++")
    log.raw("10:20:30 UTC", "R1#")
    log.record("größe ✓")
    made = io.BytesIO()
    with zipfile.ZipFile(made, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("TaskLog.main", log.text)
        zf.writestr("sub/dir/results.json", json.dumps({"report": {}}))
    # The end records that the member count reads: zip64 ones (zipfile writes them past its
    # file-count limit), and a plain one that declares 0xFFFF members.
    limit, zipfile.ZIP_FILECOUNT_LIMIT = zipfile.ZIP_FILECOUNT_LIMIT, 1
    try:
        zip64 = io.BytesIO()
        with zipfile.ZipFile(zip64, "w") as zf:
            zf.writestr("TaskLog.main", log.text)
            zf.writestr("results.json", "{}")
    finally:
        zipfile.ZIP_FILECOUNT_LIMIT = limit
    ffff = bytearray(made.getvalue())
    end = ffff.rindex(b"PK\x05\x06")
    ffff[end + 8:end + 12] = b"\xff" * 4
    samples = [p.read_bytes() for p in sorted(ROOT.glob("samples/*.zip"))]
    return [made.getvalue(), zip64.getvalue(), bytes(ffff)] + samples


@target("archive", seeds=archive_seeds, allowed=archive_errors())
def archive_target(data):
    from zerith.log.commands.archive import Archive  # noqa: PLC0415

    path = WORK / "fuzzed.zip"
    path.write_bytes(data)
    archive = Archive(path)
    try:
        run(archive.extract_archive())
        # The page arguments come from the input's last bytes, so that mutations reach them.
        tail = data[-4:].rjust(4, b"\0")
        start, size, offset, limit = tail[0], max(tail[1] - 64, -1), tail[2] % 16, tail[3] % 16
        files = sorted(p for p in Path(archive.dir).rglob("*") if p.is_file())[:4]
        for file in files:
            run(archive.read_lines(str(file), log_start=start, log_size=size, offset=offset, limit=limit))
            run(archive.read_bytes(str(file), start, size, offset=offset, limit=limit))
    finally:
        archive.__exit__(None, None, None)


# --- the execution scan --------------------------------------------------------------------

def task_logs():
    from test_results_base import TaskLog  # noqa: PLC0415

    log = TaskLog()
    log.record("+++ R1: executing command 'show clock' +++")
    log.raw("show clock", "10:20:30.123 UTC Wed May 1 2024")
    log.record("+++ R1: config +++")
    log.raw(*[f"  config line {n}" for n in range(12)])
    log.record("+++ R1 (vty 2): ping +++")
    log.raw("   Target IP address: 192.0.2.1  ")
    log.record("+++ Ré1: executing command 'ça va' +++")
    log.untagged("+++ R1: config +++")
    log.record("end")
    return [log.text.encode().replace(b"lab1", b"fuzzhost").replace(log.host.encode(), b"fuzzhost")]


@target("execution_scan", seeds=task_logs, allowed=())
def execution_scan(data):
    from zerith.log.commands.archive import Archive  # noqa: PLC0415
    from zerith.log.commands.parser import _results_base as rb  # noqa: PLC0415

    directory = WORK / "scan"
    directory.mkdir(exist_ok=True)
    (directory / "TaskLog.main").write_bytes(data)
    # The slice from the input's last two bytes: whole, or a part from a start inside it.
    tail = data[-2:].rjust(2, b"\0")
    start = tail[0] % (len(data) + 1) if tail[0] & 1 else 0
    size = tail[1] - 8
    archive = Archive(directory)
    reader = rb.BaseResultsParser(archive)
    reader.results.update({"meta": {"exec_host": "fuzzhost", "result_format": "yaml"}, "summary": {},
                           "scripts": [{"meta": {"task_id": "t"}, "sections": [
                               {"id": "1", "section_id": "s1", "log_file": "TaskLog.main",
                                "log_start": start, "log_size": size}]}]})
    reader.parse()
    archive.results = reader
    view = reader.get_section("1")
    executions = run(view.child_execute)
    for execution in executions.values():
        execution.to_json()
        # The archive counts the slice's lines as the scan does: an execution's lines are all
        # there, the last one's up to the end of the slice.
        lines = run(execution.read_logs())["file_content"]
        assert len(lines) == execution.end_line - execution.start_line, (execution.start_line, execution.end_line)
    if size == 0:
        assert executions == {}


# --- the live section handler's events -----------------------------------------------------

class Result:
    """A reporter result as the handler reads it."""

    def __init__(self, value, reason=None, data=None):
        self.value, self.reason, self.data = value, reason, data


class Node:
    """A test-suite tree node: attributes are exactly the keys given."""

    def __init__(self, attrs):
        self.__dict__.update(attrs)


def from_json(value, as_node=False):
    """Reporter values from JSON: ISO times become datetimes, a mapping under "result" a result
    object, and in a test-suite tree every mapping a node."""
    if isinstance(value, str) and len(value) >= 10 and value[4:5] == "-":
        try:
            return datetime.datetime.fromisoformat(value)
        except ValueError:
            return value
    if isinstance(value, list):
        return [from_json(item, as_node) for item in value]
    if isinstance(value, dict):
        converted = {}
        for key, item in value.items():
            if key == "result" and isinstance(item, dict):
                converted[key] = Result(*(from_json(item.get(k)) for k in ("value", "reason", "data")))
            else:
                converted[key] = from_json(item, as_node and key not in ("logs", "xref"))
        return Node(converted) if as_node else converted
    return value


def to_json(value):
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    if hasattr(value, "__dict__") and not isinstance(value, type):
        return {k: to_json(v) for k, v in vars(value).items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    return value if isinstance(value, (str, int, float, bool, type(None))) else str(value)


def live_events():
    import test_live as t  # noqa: PLC0415

    events = [t.event(), t.event(starttime=t.START, stoptime=t.STOP, runtime=30.0,
                                 result=t.Result("passed", "all good", {"k": 1}),
                                 xref={"file": "/src/t.py", "line": 12}, logfile="/run/sec.log",
                                 logs={"file": "/run/task.log", "begin": 120, "size": 300}),
              t.event(event="stop_section", type="Task", logfile="/run/task.log")]
    seeds = [json.dumps(to_json(e)).encode() for e in events]
    top = t.node(2, "task", logfile="/t", sections=[t.node(3, logs={"file": "/t", "begin": 1}), t.node(4)])
    seeds.append(json.dumps({"testsuite": to_json(t.node(1, "testsuite", tasks=[top]))}).encode())
    return seeds


LIVE_ERRORS = (KeyError, IndexError, TypeError, AttributeError, ValueError, RecursionError, OverflowError)


@target("live_events", seeds=live_events, allowed=LIVE_ERRORS)
def live_target(data):
    from zerith.log.commands.parser.live import SectionHandler  # noqa: PLC0415

    try:
        document = json.loads(data)
        is_tree = isinstance(document, dict) and "testsuite" in document
        value = from_json(document["testsuite"], as_node=True) if is_tree else from_json(document)
    except (ValueError, RecursionError):
        return  # not an event: nothing of the handler's ran
    handler = SectionHandler()
    handler.tasks["/run/task.log"] = "7"
    if is_tree:
        handler.parse_testsuite(value)
    else:
        handler.parse_section(value)
