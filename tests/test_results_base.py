"""The results reader base: constructor, section index, task list and overview."""

import asyncio
import copy
import pathlib

import pytest

from zerith.log.commands.parser import _results_base as rb
from zerith.log.commands.parser import base_parser


class Unpacked:
    """An archive object over a directory that is already unpacked."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.file = self.dir.with_suffix(".zip")
        self.results = None


def record(number, parent=None, **extra):
    rec = {
        "id": str(number),
        "sequence_number": number,
        "parent_id": parent["id"] if parent else None,
        "parents": parent["parents"] + [parent["sequence_number"]] if parent else [],
        "section_id": f"s{number}",
        "section_name": f"section {number}",
        "section_type": "testscript" if parent is None else "testcase",
        "result": "passed",
    }
    rec.update(extra)
    return rec


def document(scripts, **meta):
    return {
        "meta": {"suite_name": "suite", "result_id": "R1", "exec_host": "lab1", **meta},
        "scripts": scripts,
        "summary": {"passed": 1, "total_tasks": 1, "applicable_tasks": 1},
    }


@pytest.fixture
def archive(tmp_path):
    return Unpacked(tmp_path)


def test_base_parser_hands_out_the_very_class():
    assert base_parser.BaseResultsParser is rb.BaseResultsParser
    assert rb.BaseResultsParser.__module__ == "zerith.log.commands.parser._results_base"


def test_constructor_sets_attributes_in_order_with_defaults(archive):
    reader = rb.BaseResultsParser(archive)
    assert list(vars(reader)) == [
        "archive", "results", "_sequence_number", "uuid", "result_id", "related_id",
        "component", "branch", "store_results", "created_by", "meta_info", "BLANK",
    ]
    assert reader.archive is archive
    assert (reader.results, reader._sequence_number, reader.uuid, reader.result_id) == ({}, 0, "", "")
    assert (reader.related_id, reader.component, reader.branch) == ("N/A", "N/A", "N/A")
    assert (reader.store_results, reader.created_by, reader.BLANK) == (False, "", "")
    # The default meta_info is one mapping shared by every such reader.
    assert rb.BaseResultsParser(archive).meta_info is reader.meta_info


@pytest.mark.parametrize(
    "args, kwargs, uuid",
    [
        (("R7",), {}, "R7"),
        (("R7", "U9"), {}, "U9"),
        ((), {"uuid": "U9"}, "U9"),
        ((), {}, ""),
    ],
)
def test_uuid_falls_back_to_the_result_id(archive, args, kwargs, uuid):
    assert rb.BaseResultsParser(archive, *args, **kwargs).uuid == uuid


def test_constructor_takes_all_arguments_by_position_or_keyword(archive):
    info = {"k": "v"}
    reader = rb.BaseResultsParser(archive, "r", "u", True, "rel", "comp", "br", "me", info)
    assert (reader.result_id, reader.uuid, reader.store_results, reader.related_id) == ("r", "u", True, "rel")
    assert (reader.component, reader.branch, reader.created_by, reader.meta_info) == ("comp", "br", "me", info)
    assert reader.meta_info is info
    with pytest.raises(TypeError):
        rb.BaseResultsParser()
    with pytest.raises(TypeError):
        rb.BaseResultsParser(archive, *"123456789")
    with pytest.raises(TypeError):
        rb.BaseResultsParser(archive, colour="red")


def test_parse_indexes_every_record_with_views_over_the_records_themselves(archive):
    script = record(1)
    case = record(2, script, log_file="TaskLog.main", log_start="120", log_size="40")
    other = record(3, log_file="TaskLog.other")
    reader = rb.BaseResultsParser(archive, "R1")
    doc = document([{"meta": {"task_id": "t1"}, "sections": [script, case]},
                    {"meta": {"task_id": "t2"}, "sections": [other]}])
    reader.results.update(doc)
    assert reader.parse() is reader
    assert reader.meta is doc["meta"] and reader.scripts is doc["scripts"] and reader.summary is doc["summary"]
    assert list(reader.sections_dict) == ["1", "2", "3"]
    view = reader.get_section("2")
    assert isinstance(view, rb.LogSection)
    assert view.data is case
    assert view.archive is archive
    assert view.host == "lab1"
    assert (view.log_start, view.log_size) == (120, 40)
    assert view.logfile == str(archive.dir / "TaskLog.main")
    assert reader.get_section("9") is None
    assert reader.get_section(3) is None


def test_scripts_without_sections_are_listed_but_add_no_records(archive):
    reader = rb.BaseResultsParser(archive)
    reader.results.update(document([{"meta": {"task_id": "a"}}, {"meta": {"task_id": "b"}, "sections": []},
                                    {"meta": {"task_id": "c"}, "sections": [record(1)]}]))
    reader.parse()
    assert list(reader.sections_dict) == ["1"]
    assert reader.get_task_names() == [
        {"task_id": "a", "sequence_number": 0},
        {"task_id": "b", "sequence_number": 1},
        {"task_id": "c", "sequence_number": 2},
    ]
    assert [list(t) for t in reader.get_task_names()] == [["task_id", "sequence_number"]] * 3


def test_empty_scripts_give_empty_index_tasks_and_a_plain_overview(archive):
    reader = rb.BaseResultsParser(archive)
    doc = document([])
    reader.results.update(doc)
    reader.parse()
    assert reader.sections_dict == {}
    assert reader.get_task_names() == []
    assert reader.get_overview() == {**doc["meta"], "summary": doc["summary"]}


def test_overview_is_a_new_shallow_copy_with_summary_last(archive):
    reader = rb.BaseResultsParser(archive)
    doc = document([])
    doc["meta"]["zet_tree"] = "/opt/zet"
    reader.results.update(doc)
    reader.parse()
    first, second = reader.get_overview(), reader.get_overview()
    assert first is not second and first == second
    assert list(first) == list(doc["meta"]) + ["summary"]
    assert first["summary"] is doc["summary"]
    first["result_id"] = "LOG0000001"
    first["status"] = "completed"
    assert doc["meta"]["result_id"] == "R1" and "status" not in doc["meta"]
    assert second["result_id"] == "R1"


def test_a_meta_key_named_summary_keeps_its_place(archive):
    reader = rb.BaseResultsParser(archive)
    doc = {"meta": {"a": 1, "summary": "old", "z": 2}, "scripts": [], "summary": {"total_tasks": 0}}
    reader.results.update(doc)
    reader.parse()
    assert list(reader.get_overview().items()) == [("a", 1), ("summary", {"total_tasks": 0}), ("z", 2)]


def test_later_duplicate_ids_win(archive):
    reader = rb.BaseResultsParser(archive)
    first, second = record(1, section_name="first"), record(1, section_name="second")
    reader.results.update(document([{"meta": {"task_id": "t"}, "sections": [first, second]}]))
    reader.parse()
    assert reader.get_section("1").data is second


def test_a_second_parse_numbers_on_and_rebuilds_the_index(archive):
    class CountingReader(rb.BaseResultsParser):
        def fill(self):
            sections = []
            for _ in range(2):
                self._sequence_number += 1
                sections.append(record(self._sequence_number))
            self.results["meta"] = {"exec_host": "lab1"}
            self.results["scripts"] = [{"meta": {"task_id": "t"}, "sections": sections}]
            self.results["summary"] = {}
            return rb.BaseResultsParser.parse(self)

    reader = CountingReader(archive)
    reader.fill()
    old = reader.get_section("1")
    reader.fill()
    assert list(reader.sections_dict) == ["3", "4"]
    assert reader.get_section("1") is None
    assert old["id"] == "1"


@pytest.mark.parametrize(
    "doc, error, indexed",
    [
        ({}, TypeError, []),
        ({"scripts": None, "meta": {}}, TypeError, []),
        ({"meta": {}, "scripts": [{"sections": [record(1), {"section_name": "no id"}]}]}, KeyError, ["1"]),
        ({"meta": None, "scripts": [{"sections": [record(1)]}]}, AttributeError, []),
    ],
    ids=["no-scripts", "scripts-none", "record-without-id", "meta-none"],
)
def test_parse_passes_document_faults_on(archive, doc, error, indexed):
    reader = rb.BaseResultsParser(archive)
    reader.results.update(copy.deepcopy(doc))
    with pytest.raises(error):
        reader.parse()
    assert list(reader.sections_dict) == indexed


def test_task_names_and_overview_fail_on_missing_parts(archive):
    reader = rb.BaseResultsParser(archive)
    with pytest.raises(AttributeError):
        reader.get_task_names()
    with pytest.raises(AttributeError):
        reader.get_overview()
    reader.results.update({"meta": None, "scripts": [{"sections": []}], "summary": None})
    reader.parse()
    with pytest.raises(KeyError):
        reader.get_task_names()
    with pytest.raises(TypeError):
        reader.get_overview()


def test_get_section_builds_a_missing_index_on_the_base(archive):
    reader = rb.BaseResultsParser(archive)
    reader.results.update(document([{"meta": {"task_id": "t"}, "sections": [record(1)]}]))
    assert reader.get_section("1").data["id"] == "1"


def test_get_section_on_an_unparsed_reader_asks_for_its_parse(archive):
    class Reader(rb.BaseResultsParser):
        async def parse(self):
            return super().parse()

    reader = Reader(archive)
    with pytest.raises(ValueError, match="await its parse"):
        reader.get_section("1")
    reader.results.update(document([{"meta": {"task_id": "t"}, "sections": [record(1)]}]))
    assert asyncio.run(reader.parse()) is reader
    assert reader.get_section("1") is not None


def test_a_reader_is_always_true(archive):
    assert rb.BaseResultsParser(archive)


# --- Section views and log slices -------------------------------------------

import gc
import os
import subprocess
import sys
import threading
import types
import weakref
import zipfile

import pytest_asyncio

from zerith.log.commands.archive import Archive

HEADER = "{n}: lab1: 2024-05-01T10:20:{s:02d}: %APP-6-INFO: %[pid=1]: {text}\n"
TASKLOG = "".join(HEADER.format(n=n, s=n, text=f"line {n}") for n in range(1, 7))
LINE_LENGTH = len(HEADER.format(n=1, s=1, text="line 1"))


def parsed_reader(archive, sections, result_format="yaml", uuid=""):
    reader = rb.BaseResultsParser(archive, uuid)
    reader.results.update(document([{"meta": {"task_id": "t"}, "sections": sections}],
                                   result_format=result_format))
    reader.parse()
    archive.results = reader
    return reader


@pytest_asyncio.fixture
async def log_archive(tmp_path):
    path = tmp_path / "run.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("TaskLog.main", TASKLOG)
    archive = Archive(path)
    await archive.extract_archive()
    yield archive
    archive.__exit__(None, None, None)


@pytest.mark.parametrize(
    "keys, log_start, log_size",
    [({}, 0, -1), ({"log_start": "12"}, 12, -1), ({"log_start": 120, "log_size": "40"}, 120, 40)],
)
def test_section_view_converts_the_slice_keys(archive, keys, log_start, log_size):
    view = rb.LogSection(archive, {"id": "1", "log_file": "TaskLog.main", **keys}, "lab1")
    assert (view.log_start, view.log_size) == (log_start, log_size)
    assert list(vars(view)) == ["data", "archive", "log_start", "log_size", "logfile", "host"]
    assert "log_start" not in view.data or keys  # defaults are never written back


@pytest.mark.parametrize("bad, error", [({"log_start": "x"}, ValueError), ({"log_size": None}, TypeError)])
def test_section_view_rejects_unconvertible_slice_keys(archive, bad, error):
    with pytest.raises(error):
        rb.LogSection(archive, {"id": "1", **bad}, "lab1")


@pytest.mark.parametrize("log_file", [None, ""])
def test_section_without_log_file_has_an_empty_logfile(archive, log_file):
    rec = {"id": "4"} if log_file is None else {"id": "4", "log_file": log_file}
    assert rb.LogSection(archive, rec, "lab1").logfile == ""


@pytest.mark.parametrize(
    "url, result_id, expected",
    [
        ("svc/", "42", "svc/results/42/run-results/section/5"),
        ("svc", "42", "svcresults/42/run-results/section/5"),
        ("", "42", None),
        ("svc/", "", None),
    ],
)
def test_results_service_link(monkeypatch, archive, url, result_id, expected):
    monkeypatch.setattr(rb, "ADVERTISED_URL", url)
    rec = {"id": "5", "log_file": "x"}
    view = rb.LogSection(archive, rec, "lab1", result_id)
    assert rec.get("light_logviewer_url") == expected
    assert view.data is rec
    if expected:
        assert list(rec)[-1] == "light_logviewer_url"


@pytest.mark.parametrize(
    "settings, expected",
    [
        ("ADVERTISED_URL = 'https://results.example/'\n", "https://results.example/"),
        ("raise RuntimeError('broken settings')\n", ""),
        ("OTHER = 1\n", ""),
        (None, ""),
    ],
)
def test_results_service_address_comes_from_the_optional_settings(tmp_path, settings, expected):
    if settings is not None:
        package = tmp_path / "orrery" / "results"
        package.mkdir(parents=True)
        (tmp_path / "orrery" / "__init__.py").write_text("")
        (package / "__init__.py").write_text("")
        (package / "settings.py").write_text(settings)
    src = pathlib.Path(rb.__file__).parents[4]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), str(src)]))
    out = subprocess.run(
        [sys.executable, "-c",
         "from zerith.log.commands.parser import _results_base as m; print(repr(m.ADVERTISED_URL))"],
        env=env, capture_output=True, text=True, check=True,
    )
    assert out.stdout.strip() == repr(expected)


LINE = "1: lab1: 2024-05-01T10:20:30: %APP-6-INFO: %[pid=1]: x"


@pytest.mark.parametrize(
    "host, line, prefix, time",
    [
        ("lab1", LINE, True, "10:20:30"),
        ("lab1", "1: lab1: 2024-05-01T10:20:30: rest", False, "10:20:30"),
        ("lab2", LINE, False, "10:20:30"),
        ("", LINE, True, "10:20:30"),
        ("lab1", "x: y", False, None),
        ("lab1", "x: y: z", False, None),
        ("lab1", "a: b: cTdTe: f", False, "d"),
    ],
)
def test_line_helpers(archive, host, line, prefix, time):
    view = rb.LogSection(archive, {"id": "1"}, host)
    assert view._has_line_prefix(line) is prefix
    assert view._get_time(line) == time


def test_line_helpers_on_odd_input(archive):
    view = rb.LogSection(archive, {"id": "1"}, None)
    with pytest.raises(TypeError):
        view._has_line_prefix(LINE)
    assert view._get_time(None) is None
    assert view._get_time(42) is None


def test_views_hash_by_identity_and_compare_as_mappings(archive):
    rec = {"id": "1"}
    one, two = rb.LogSection(archive, rec, "h"), rb.LogSection(archive, rec, "h")
    assert one == two and hash(one) != hash(two) and hash(one) == id(one)
    assert len({one, two}) == 2
    one["result"] = "failed"
    assert rec["result"] == "failed" and two["result"] == "failed"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "start_line, lines, offset, limit, expected",
    [
        (0, None, 0, 0, TASKLOG),
        (1, 2, 0, 0, TASKLOG[LINE_LENGTH:3 * LINE_LENGTH]),
        (1, 2, 5, 10, TASKLOG[LINE_LENGTH + 5:LINE_LENGTH + 15]),
    ],
)
async def test_read_logs_reads_the_slice_through_the_archive(log_archive, start_line, lines, offset, limit, expected):
    rec = {"id": "1", "log_file": "TaskLog.main", "log_start": str(start_line * LINE_LENGTH)}
    if lines is not None:
        rec["log_size"] = lines * LINE_LENGTH
    parsed_reader(log_archive, [rec])
    page = await log_archive.results.get_section("1").read_logs(offset=offset, limit=limit)
    assert page["file_content"] == expected


@pytest.mark.asyncio
async def test_read_log_lines_pages_the_slice(log_archive):
    parsed_reader(log_archive, [{"id": "1", "log_file": "TaskLog.main", "log_start": LINE_LENGTH}])
    view = log_archive.results.get_section("1")
    page = await view.read_log_lines(offset=1, limit=2)
    assert page["file_content"] == TASKLOG.splitlines(keepends=True)[2:4]
    page = await view.read_log_lines()
    assert page["file_content"] == TASKLOG.splitlines(keepends=True)[1:]


class Untouchable:
    """An archive whose reads must never happen."""

    def __init__(self, directory, result_format="yaml"):
        self.dir = pathlib.Path(directory)
        self.results = types.SimpleNamespace(results={"meta": {"result_format": result_format}})

    async def read_bytes(self, *args, **kwargs):
        raise AssertionError("read_bytes reached")

    async def read_lines(self, *args, **kwargs):
        raise AssertionError("read_lines reached")


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "rec, error, message",
    [
        ({"id": "7"}, Exception, "Section 7 doesn't have a logfile."),
        ({"id": "7", "log_file": ""}, Exception, "Section 7 doesn't have a logfile."),
        ({"log_file": ""}, KeyError, "id"),
        ({"id": "7", "log_file": "/etc/passwd"}, ValueError, "outside the archive directory"),
        ({"id": "7", "log_file": "../../etc/passwd"}, ValueError, "outside the archive directory"),
        ({"id": "7", "log_file": "escape/secret.log"}, ValueError, "outside the archive directory"),
    ],
)
async def test_reads_refuse_before_the_archive_is_touched(tmp_path, rec, error, message):
    root = tmp_path / "unpacked"
    root.mkdir()
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret.log").write_text("secret")
    (root / "escape").symlink_to(tmp_path / "outside")
    view = rb.LogSection(Untouchable(root), rec, "lab1")
    for read in (view.read_logs, view.read_log_lines):
        with pytest.raises(error, match=message):
            await read()


@pytest.mark.asyncio
async def test_cancelling_a_read_midway_leaks_nothing(tmp_path):
    """A read cancelled while its worker is blocked: the pool is shut down,
    the file closed, the thread gone and the coroutine's frame freed."""
    root = tmp_path / "unpacked"
    root.mkdir()
    os.mkfifo(root / "TaskLog.fifo")
    archive = Archive(root)  # a run directory: read where it lies
    view = rb.LogSection(archive, {"id": "1", "log_file": "TaskLog.fifo"}, "lab1")
    view_ref = weakref.ref(view)
    threads, fds = threading.active_count(), len(os.listdir("/proc/self/fd"))

    task = asyncio.create_task(view.read_log_lines())
    del view  # from here on only the coroutine's frame holds the view
    while threading.active_count() == threads:  # the worker is blocked opening the pipe
        await asyncio.sleep(0.001)
    # The writer end opens only once the cancellation has reached the frame,
    # which waits for its worker before the task can end.
    release = threading.Timer(0.05, lambda: open(root / "TaskLog.fifo", "w").close())
    release.start()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    release.join()
    for _ in range(100):
        if threading.active_count() == threads:
            break
        await asyncio.sleep(0.01)
    assert threading.active_count() == threads
    assert len(os.listdir("/proc/self/fd")) == fds
    gc.collect()
    assert view_ref() is None


# --- A Robot Framework run's messages ---------------------------------------

ROBOT_SUITE = """\
*** Test Cases ***
First Test
    Log    one
    Log    two    WARN
    Nested

Second Test
    Log    three
    Log    ${EMPTY}
    Log    four

*** Keywords ***
Nested
    Log    deep
"""


@pytest.fixture(scope="session")
def robot_output(tmp_path_factory):
    """output.xml of a real Robot Framework run, in the legacy shape (msg
    elements with a timestamp attribute)."""
    work = tmp_path_factory.mktemp("robot")
    (work / "suite.robot").write_text(ROBOT_SUITE)
    subprocess.run(
        [sys.executable, "-m", "robot", "--legacyoutput", "--output", "output.xml", "--log", "NONE",
         "--report", "NONE", "--console", "none", "suite.robot"],
        cwd=work, check=True,
    )
    return (work / "output.xml").read_bytes()


def robot_records():
    script = record(1, section_type="testscript", log_file="")
    first = record(2, script, section_type="testcase", section_id="s1-t1", log_file="")
    second = record(3, script, section_type="testcase", section_id="s1-t2", log_file="")
    logs = record(4, first, section_type="testsection", section_name="Log", log_file="")
    nested = record(5, first, section_type="testsection", section_name="Nested", log_file="")
    other = record(6, script, section_type="subsection", log_file="")
    return [script, first, second, logs, nested, other]


@pytest_asyncio.fixture
async def robot_archive(tmp_path, robot_output):
    path = tmp_path / "robot.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("output.xml", robot_output)
    archive = Archive(path)
    await archive.extract_archive()
    parsed_reader(archive, robot_records(), result_format="robot")
    yield archive
    archive.__exit__(None, None, None)


def texts(page):
    return [item[2] for item in page["file_content"]]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "section, count, messages",
    [
        ("1", 5, ["one", "two", "three", None, "four"]),
        ("2", 2, ["one", "two"]),
        ("3", 3, ["three", None, "four"]),
        ("4", 2, ["one", "two"]),
        ("5", 0, []),  # the nested keyword's message is never returned
        ("6", 0, []),
    ],
)
async def test_robot_messages_of_each_kind_of_section(robot_archive, section, count, messages):
    page = await robot_archive.results.get_section(section).get_robot_log_content(0, -1)
    assert list(page) == ["count", "file_content"]
    assert page["count"] == count
    assert texts(page) == messages
    for item in page["file_content"]:
        assert isinstance(item, tuple) and len(item) == 3
        assert item[1] in ("INFO", "WARN") and item[0][:2] == "20"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "offset, limit, messages",
    [
        (0, -1, ["one", "two", "three", None, "four"]),
        (0, 0, []),
        (1, 2, ["two", "three"]),
        (4, 3, ["four"]),
        (7, 1, []),
        (-2, -1, [None, "four"]),
    ],
)
async def test_robot_pages(robot_archive, offset, limit, messages):
    view = robot_archive.results.get_section("1")
    page = await view.get_robot_log_content(offset, limit)
    assert page["count"] == 5
    assert texts(page) == messages


@pytest.mark.asyncio
async def test_robot_runs_answer_read_logs_from_output_xml(robot_archive):
    view = robot_archive.results.get_section("2")
    assert view.logfile == ""
    assert await view.read_logs() == {"count": 2, "file_content": []}
    assert texts(await view.read_logs(offset=0, limit=-1)) == ["one", "two"]
    with pytest.raises(Exception, match="Section 2 doesn't have a logfile."):
        await view.read_log_lines()


@pytest.mark.asyncio
async def test_robot_records_missing_what_they_are_selected_by(robot_archive):
    with pytest.raises(KeyError):
        await rb.LogSection(robot_archive, {"id": "9"}, "h").get_robot_log_content(0, -1)
    with pytest.raises(KeyError):
        await rb.LogSection(robot_archive, {"id": "9", "section_type": "testcase"}, "h").get_robot_log_content(0, -1)
    with pytest.raises(TypeError):
        await robot_archive.results.get_section("1").get_robot_log_content("0", 1)


@pytest.mark.asyncio
async def test_robot_output_missing_or_malformed(tmp_path):
    archive = Untouchable(tmp_path, "robot")
    view = rb.LogSection(archive, {"id": "1", "section_type": "subsection"}, "h")
    with pytest.raises(OSError):
        await view.get_robot_log_content(0, -1)
    (tmp_path / "output.xml").write_text("<robot><suite>")
    from lxml import etree

    with pytest.raises(etree.XMLSyntaxError):
        await view.get_robot_log_content(0, -1)


@pytest.mark.asyncio
async def test_robot_output_entities_are_not_resolved(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOP-SECRET")
    (tmp_path / "output.xml").write_text(
        f'<?xml version="1.0"?>\n<!DOCTYPE robot [<!ENTITY leak SYSTEM "file://{secret}">]>\n'
        '<robot><suite><test id="s1-t1"><kw name="Log">'
        '<msg timestamp="t" level="INFO">&leak;</msg></kw></test></suite></robot>'
    )
    view = rb.LogSection(Untouchable(tmp_path, "robot"), {"id": "1", "section_type": "testscript"}, "h")
    page = await view.get_robot_log_content(0, -1)
    assert page["count"] == 1
    assert "TOP-SECRET" not in repr(page)


@pytest.mark.asyncio
async def test_robot_without_lxml_logs_the_exact_error_and_fails(robot_archive, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "lxml", None)
    monkeypatch.setitem(sys.modules, "lxml.etree", None)
    view = robot_archive.results.get_section("1")
    with pytest.raises(ImportError):
        await view.read_logs()
    errors = [r for r in caplog.records if r.name == "zerith.log.commands.parser._results_base"]
    assert [(r.levelname, r.getMessage()) for r in errors] == [
        ("ERROR", "Optional package 'lxml' is not found. \nTo view robot result, please run 'pip install lxml'.")
    ]
