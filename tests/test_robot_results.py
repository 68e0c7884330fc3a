"""The Robot Framework reader: output.xml of a real robot run into the results document."""

import asyncio
import logging
import subprocess
import threading
import sys
import zipfile
from datetime import datetime
from copy import deepcopy
from pathlib import Path

import pytest

from results_watch import parse_watched_whole
from zerith.log.commands.archive import Archive
from zerith.log.commands.parser import robot_results
from zerith.log.commands.parser.robot_results import RobotParser

SUITE_B = """\
*** Test Cases ***
Top Test
    Log    top message
"""

SUITE_A = """\
*** Test Cases ***
Passing Test
    [Documentation]    Checks the routes
    Log    hello world
    My Keyword
Failing Test
    Fail    boom

*** Keywords ***
My Keyword
    [Documentation]    My doc
    Log    inside
"""


class ArchiveDir:
    """What the reader reads of an archive object: its unpacked directory and its own path."""

    def __init__(self, directory, file="/archives/robot.zip"):
        self.dir = Path(directory)
        self.file = Path(file)


def run_robot(work, *options):
    """A directory of test files (suite/b.robot, suite/sub/a.robot) run by robot itself."""
    (work / "suite" / "sub").mkdir(parents=True, exist_ok=True)
    (work / "suite" / "b.robot").write_text(SUITE_B)
    (work / "suite" / "sub" / "a.robot").write_text(SUITE_A)
    subprocess.run([sys.executable, "-m", "robot", *options, "--output", "output.xml", "--log", "NONE",
                    "--report", "NONE", "--console", "none", "suite"], cwd=work, check=False)
    return (work / "output.xml").read_bytes()


@pytest.fixture(scope="module", params=["legacy", "current"])
def robot_run(request, tmp_path_factory):
    work = tmp_path_factory.mktemp(request.param)
    options = ["--legacyoutput"] if request.param == "legacy" else []
    return request.param, run_robot(work, *options)


def reader_for(tmp_path, document, **kwargs):
    (tmp_path / "output.xml").write_bytes(document if isinstance(document, bytes) else document.encode())
    return RobotParser(ArchiveDir(tmp_path), **kwargs)


def shape(records):
    return [(r["id"], r["parent_id"], r["parents"], r["section_type"], r["section_name"], r["result"])
            for r in records]


@pytest.mark.asyncio
async def test_a_real_run_in_both_output_forms(tmp_path, robot_run):
    form, document = robot_run
    reader = reader_for(tmp_path, document)
    assert await reader.parse() is reader
    meta = reader.results["meta"]
    assert list(meta) == ["suite_name", "result_id", "result_format", "submitter", "testbed", "start_time",
                          "stop_time", "run_time", "zet_tree", "exec_host", "archive_location", "job",
                          "related_id", "component", "branch", "created_by", "meta_info"]
    assert (meta["suite_name"], meta["job"], meta["result_format"]) == ("Suite", "Suite", "robot")
    assert meta["archive_location"] == "/archives/robot.zip"
    (script,) = reader.results["scripts"]
    assert (script["meta"]["task_id"], script["meta"]["name"]) == ("s1", "Suite")
    assert script["meta"]["path"].endswith("suite")
    # The tests of the nested suites are read, in document order, each with its
    # documented keywords as test sections, all under the script.
    assert shape(script["sections"]) == [
        ("1", None, [], "testscript", "Suite", "failed"),
        ("2", "1", [1], "testcase", "Top Test", "passed"),
        ("3", "2", [1, 2], "testsection", "Log", "passed"),
        ("4", "1", [1], "testcase", "Passing Test", "passed"),
        ("5", "4", [1, 4], "testsection", "Log", "passed"),
        ("6", "4", [1, 4], "testsection", "My Keyword", "passed"),
        ("7", "1", [1], "testcase", "Failing Test", "failed"),
        ("8", "7", [1, 7], "testsection", "Fail", "failed"),
    ]
    records = script["sections"]
    assert records[3]["description"] == "Checks the routes"
    assert records[5]["description"] == "My doc"
    assert records[3]["section_id"] == "s1-s2-s1-t1"
    assert list(records[1]) == ["parent_id", "start_time", "stop_time", "run_time", "result", "parents",
                                "sequence_number", "id", "section_name", "section_id", "section_type",
                                "description", "log_file", "log_start", "log_size", "source_file",
                                "source_line"]
    assert script["summary"]["pass"] == 2 and script["summary"]["fail"] == 1
    assert reader.results["summary"]["total_tasks"] == 3
    assert list(reader.sections_dict) == [str(n) for n in range(1, 9)]


@pytest.mark.asyncio
async def test_both_output_forms_give_the_same_times(tmp_path):
    """The same run written in both forms (rebot converts): the same time texts."""
    run_robot(tmp_path)
    subprocess.run([sys.executable, "-m", "robot.rebot", "--legacyoutput", "--output", "legacy.xml",
                    "--log", "NONE", "--report", "NONE", "output.xml"], cwd=tmp_path, check=False)
    current, legacy = tmp_path / "current", tmp_path / "legacy"
    current.mkdir(), legacy.mkdir()
    (current / "output.xml").write_bytes((tmp_path / "output.xml").read_bytes())
    (legacy / "output.xml").write_bytes((tmp_path / "legacy.xml").read_bytes())
    readers = [RobotParser(ArchiveDir(d)) for d in (current, legacy)]
    for reader in readers:
        await reader.parse()
    # The legacy form keeps milliseconds only: compare to that precision. A time on a whole second
    # reads without a fraction there ("…:46") and with one in the current form ("…:46.000412").
    def ms(text):
        moment = datetime.fromisoformat(text)
        return moment.replace(microsecond=moment.microsecond // 1000 * 1000)

    def times(reader):
        return [(ms(r["start_time"]), ms(r["stop_time"])) for r in reader.results["scripts"][0]["sections"]]
    assert times(readers[0]) == times(readers[1])


def output(suites="", statistics=True, total='<stat pass="3" fail="2" skip="4">All Tests</stat>', stats=""):
    stats_xml = f"<statistics><total>{total}</total><suite>{stats}</suite></statistics>" if statistics else ""
    return f'<?xml version="1.0"?><robot>{suites}{stats_xml}</robot>'


def status(start="20240102 10:00:00.000", end="20240102 10:01:02.345", result="PASS"):
    return f'<status status="{result}" starttime="{start}" endtime="{end}"/>'


def suite(body="", id="s1", name="Main", source="/suites/main.robot", stat=None):
    return f'<suite id="{id}" name="{name}" source="{source}">{body}{stat if stat is not None else status()}</suite>'


@pytest.mark.asyncio
@pytest.mark.parametrize("start, end, start_text, stop_text, run_text", [
    ("20240102 10:00:00.000", "20240102 10:01:02.345", "2024-01-02 10:00:00", "2024-01-02 10:01:02.345000",
     "0:01:02.345000"),
    ("20240102 10:00:00.000", "20240103 11:00:00.000", "2024-01-02 10:00:00", "2024-01-03 11:00:00",
     "1 day, 1:00:00"),
    ("20240102 10:00:01.000", "20240102 10:00:00.000", "2024-01-02 10:00:01", "2024-01-02 10:00:00",
     "-1 day, 23:59:59"),
    ("20240228 23:59:59.999999", "20240301 00:00:00.5", "2024-02-28 23:59:59.999999", "2024-03-01 00:00:00.500000",
     "1 day, 0:00:00.500001"),
])
async def test_time_fields(tmp_path, start, end, start_text, stop_text, run_text):
    reader = reader_for(tmp_path, output(suite(stat=status(start, end))))
    await reader.parse()
    meta = reader.results["meta"]
    assert (meta["start_time"], meta["stop_time"], meta["run_time"]) == (start_text, stop_text, run_text)
    record = reader.results["scripts"][0]["sections"][0]
    assert (record["start_time"], record["stop_time"], record["run_time"]) == (start_text, stop_text, run_text)


@pytest.mark.asyncio
@pytest.mark.parametrize("document, error", [
    (output(suite(stat="")), ValueError),
    (output(suite('<test id="s1-t1" name="T"></test>')), ValueError),
    (output(suite(), statistics=False), IndexError),
    (output('<suite id="s1" source="x">' + status() + "</suite>"), KeyError),
    ("<robot><suite", Exception),
])
async def test_failures(tmp_path, document, error):
    reader = reader_for(tmp_path, document)
    with pytest.raises(error):
        await reader.parse()
    assert not hasattr(reader, "sections_dict")


@pytest.mark.asyncio
async def test_summaries(tmp_path):
    total = '<stat pass="1" fail="1">Critical</stat><stat pass="3" fail="2" skip="4">All Tests</stat>' \
            '<stat pass="9" fail="9">All Tests</stat>'
    stats = '<stat id="s9" pass="7" fail="7"/><stat id="s1" pass=" 5 " fail="-1"/><stat id="s1" pass="8" fail="8"/>'
    reader = reader_for(tmp_path, output(suite() + suite(id="s2", name="Other"), total=total, stats=stats))
    await reader.parse()
    job = reader.results["summary"]
    assert list(job) == ["abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx",
                         "skip", "total_tasks", "unknown"]
    assert (job["pass"], job["fail"], job["skip"], job["total_tasks"], job["applicable_tasks"]) == (3, 2, 4, 9, 9)
    first, second = (s["summary"] for s in reader.results["scripts"])
    # A stat without skip (an older robot's) counts passes and failures only.
    assert (first["pass"], first["fail"], first["skip"], first["total_tasks"]) == (5, -1, 0, 4)
    assert set(second.values()) == {0}


@pytest.mark.asyncio
async def test_records_of_hand_written_runs(tmp_path):
    test = ('<test id="s1-t1" name="T1"><kw name="Setup"><doc>prepares</doc>' + status(result="FAIL") + '</kw>'
            '<kw name="Quiet">' + status() + '</kw><kw name="No id"><doc></doc>' + status(result="pass") + '</kw>'
            '<doc>first test</doc>' + status() + '</test>')
    second = '<test id="s1-t2" name="T2">' + status(result="SKIP") + '</test>'
    document = output(suite(test + second) + suite(id="s2", name="Only suites", body=suite(id="s2-s1", name="Inner")))
    reader = reader_for(tmp_path, document, result_id="R-1", related_id="rel", meta_info={"k": 1})
    await reader.parse()
    first, other = reader.results["scripts"]
    assert shape(first["sections"]) == [
        ("1", None, [], "testscript", "Main", "passed"),
        ("2", "1", [1], "testcase", "T1", "passed"),
        ("3", "2", [1, 2], "testsection", "Setup", "failed"),
        ("4", "2", [1, 2], "testsection", "No id", "pass"),
        ("5", "1", [1], "testcase", "T2", "SKIP"),
    ]
    records = first["sections"]
    assert records[1]["description"] == "first test" and records[3]["description"] == ""
    assert records[3]["section_id"] == "No id"
    # One ancestors' list for all sections of a test.
    assert records[2]["parents"] is records[3]["parents"]
    assert records[0]["source_file"] == "/suites/main.robot" and records[1]["source_file"] == ""
    assert shape(other["sections"]) == [("6", None, [], "testscript", "Only suites", "passed")]
    meta = reader.results["meta"]
    assert (meta["result_id"], meta["related_id"], meta["meta_info"]) == ("R-1", "rel", {"k": 1})
    # A second parse numbers on.
    await reader.parse()
    assert reader.results["scripts"][0]["sections"][0]["id"] == "7"


@pytest.mark.asyncio
async def test_a_failing_suite_keeps_the_scripts_before_it(tmp_path):
    broken = '<suite id="s2" name="Broken" source="x"><test id="s2-t1">' + status() + '</test>' + status() + '</suite>'
    reader = reader_for(tmp_path, output(suite() + broken + suite(id="s3")))
    with pytest.raises(KeyError):
        await reader.parse()
    assert [s["meta"]["task_id"] for s in reader.results["scripts"]] == ["s1"]


@pytest.mark.asyncio
async def test_entities_are_not_expanded(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("top secret")
    test = '<test id="s1-t1" name="T1"><doc>&x;</doc>' + status() + '</test>'
    document = (f'<?xml version="1.0"?><!DOCTYPE robot [<!ENTITY x SYSTEM "file://{secret}">]>'
                + output(suite(test))[len('<?xml version="1.0"?>'):])
    reader = reader_for(tmp_path, document)
    await reader.parse()
    assert reader.results["scripts"][0]["sections"][1]["description"] == ""


@pytest.mark.asyncio
async def test_missing_lxml_is_logged_and_raised(tmp_path, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "lxml.etree", None)
    reader = reader_for(tmp_path, output(suite()))
    with caplog.at_level(logging.ERROR, logger="zerith.log.commands.parser.robot_results"):
        with pytest.raises(ImportError):
            await reader.parse()
    assert [r.getMessage() for r in caplog.records] == [
        "Optional package 'lxml' is not found. \nTo view robot result, please run 'pip install lxml'."]
    assert reader.results == {}


def test_module_and_class():
    assert asyncio.iscoroutinefunction(RobotParser.parse)
    assert RobotParser.__module__ == "zerith.log.commands.parser.robot_results"
    assert robot_results.logger.name == "zerith.log.commands.parser.robot_results"
    for name in ("asyncio", "logging", "concurrent", "datetime", "partial", "BaseResultsParser"):
        assert hasattr(robot_results, name), name


@pytest.mark.asyncio
async def test_a_real_archive_through_the_archive_object(tmp_path, robot_run):
    form, document = robot_run
    path = tmp_path / "robot.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("output.xml", document)
    archive = Archive(path)
    try:
        reader = await archive.parse_archive()
        assert isinstance(reader, RobotParser)
        # The reader base reads each section's content from the same output.xml.
        passing = next(s for s in reader.sections_dict.values() if s["section_name"] == "Passing Test")
        page = await passing.get_robot_log_content(0, -1)
        assert [m[2] for m in page["file_content"]] == ["hello world", "inside"]
        keyword = next(s for s in reader.sections_dict.values()
                       if s["section_name"] == "Log" and s["parent_id"] == passing["id"])
        page = await keyword.get_robot_log_content(0, -1)
        assert [m[2] for m in page["file_content"]] == ["hello world"]
        assert page["file_content"][0][0]  # the message's time, in either form
    finally:
        archive.__exit__(None, None, None)


# --- A genuine run of every kind of item, read as robot itself reads it -------------------------

STRUCTURES = """\
*** Settings ***
Suite Setup       Log    suite setup message
Suite Teardown    Log    suite teardown message

*** Test Cases ***
Structures
    [Documentation]    Every kind of block
    [Setup]    Log    test setup message
    Documented Keyword
    FOR    ${i}    IN RANGE    2
        Log    loop ${i}
    END
    ${n}=    Set Variable    ${0}
    WHILE    ${n} < 2
        Log    while ${n}
        ${n}=    Evaluate    ${n} + 1
    END
    IF    True
        Log    in if
    ELSE
        Log    never
    END
    TRY
        Fail    tried
    EXCEPT    tried
        Log    caught
    END
    GROUP    Named group
        Log    in group
    END
    Documented Keyword
    [Teardown]    Log    test teardown message

Failing
    Log    before failing
    Fail    boom

Skipped
    Skip    not today

*** Keywords ***
Documented Keyword
    [Documentation]    A user keyword
    Log    outer
    Inner Keyword

Inner Keyword
    Log    inner    WARN
"""

BROKEN_SETUP = """\
*** Settings ***
Suite Setup    Fail    setup broke

*** Test Cases ***
Never Run
    Log    never
"""


def robot_cli(work, module, *args):
    subprocess.run([sys.executable, "-m", module, "--log", "NONE", "--report", "NONE", *args],
                   cwd=work, check=False, capture_output=True)


@pytest.fixture(scope="module")
def genuine(tmp_path_factory):
    """A directory suite (nested suites, user keywords, control structures, setups and teardowns, a
    failure, a skip, a suite setup that fails) run by robot; the output converted to the legacy
    form, run again with --dryrun, rerun with --rerunfailed and merged with rebot --merge."""
    work = tmp_path_factory.mktemp("genuine")
    (work / "suite").mkdir()
    (work / "suite" / "a_structures.robot").write_text(STRUCTURES)
    (work / "suite" / "b_broken.robot").write_text(BROKEN_SETUP)
    robot_cli(work, "robot", "--console", "none", "--output", "current.xml", "suite")
    robot_cli(work, "robot.rebot", "--legacyoutput", "--output", "legacy.xml", "current.xml")
    robot_cli(work, "robot", "--console", "none", "--dryrun", "--output", "dryrun.xml", "suite")
    robot_cli(work, "robot", "--console", "none", "--rerunfailed", "current.xml", "--output", "rerun.xml",
              "suite")
    robot_cli(work, "robot.rebot", "--merge", "--output", "merged.xml", "current.xml", "rerun.xml")
    robot_cli(work, "robot.rebot", "--legacyoutput", "--output", "merged-legacy.xml", "merged.xml")
    return work


def robots_own_view(path):
    """What robot's own result model holds: the messages in the order its visitor walks them, for the
    run and per test, each test's status and message, each suite's status and message."""
    from robot.api import ExecutionResult, ResultVisitor

    class Collect(ResultVisitor):
        def __init__(self):
            self.run, self.tests, self.current = [], {}, None

        def start_test(self, test):
            self.current = self.tests[test.id] = []

        def end_test(self, test):
            self.current = None

        def start_message(self, msg):
            self.run.append((msg.level, msg.message))
            if self.current is not None:
                self.current.append((msg.level, msg.message))

        def end_suite(self, suite):
            if suite.message:
                self.run.append((suite.status, suite.message))

    result = ExecutionResult(str(path))
    collect = Collect()
    result.suite.visit(collect)  # the run's messages: not the execution errors repeated after it
    return result, collect


def messages_of(item):
    from robot.api import ResultVisitor

    class Collect(ResultVisitor):
        found = []

        def start_message(self, msg):
            self.found.append((msg.level, msg.message))

    collect = Collect()
    collect.found = []
    item.visit(collect)
    return collect.found


@pytest.fixture
def open_archive(tmp_path):
    """Opens output.xml files as the viewer does: zipped, through the archive object."""
    opened = []

    async def open_(source):
        path = tmp_path / f"{source.stem}.zip"
        with zipfile.ZipFile(path, "w") as zf:
            zf.write(source, "output.xml")
        archive = Archive(path)
        opened.append(archive)
        return await archive.parse_archive()

    yield open_
    for archive in opened:
        archive.__exit__(None, None, None)


async def section_items(reader, record):
    page = await reader.get_section(record["id"]).get_robot_log_content(0, -1)
    assert page["count"] == len(page["file_content"])
    return page["file_content"]


def end_text(moment, form):
    if form == "current":
        return moment.isoformat(timespec="microseconds")
    return f"{moment:%Y%m%d %H:%M:%S}.{moment.microsecond // 1000:03d}"


def words(status):
    return {"PASS": "passed", "FAIL": "failed"}.get(status, status)


@pytest.mark.asyncio
@pytest.mark.parametrize("form", ["current", "legacy"])
async def test_a_genuine_run_reads_as_robot_reads_it(open_archive, genuine, form):
    from robot.result import Keyword

    source = genuine / f"{form}.xml"
    result, robots = robots_own_view(source)
    reader = await open_archive(source)
    # Counts: skips counted, totals are their sum, for the job and for its script.
    total = result.statistics.total
    assert (total.passed, total.failed, total.skipped) == (1, 2, 1)
    for summary in (reader.results["summary"], reader.results["scripts"][0]["summary"]):
        assert (summary["pass"], summary["fail"], summary["skip"]) == (total.passed, total.failed, total.skipped)
        assert summary["total_tasks"] == summary["applicable_tasks"] == total.total == 4

    records = reader.results["scripts"][0]["sections"]
    script = records[0]
    tests = {t.id: t for t in result.suite.all_tests}
    test_records = [r for r in records if r["section_type"] == "testcase"]
    assert [r["section_id"] for r in test_records] == list(tests)
    assert script["result"] == words(result.suite.status)

    # The script's section: every message of the run, each suite's status text where it ends.
    script_items = await section_items(reader, script)
    assert [(level, text) for _, level, text in script_items] == robots.run
    assert ("FAIL", "Suite setup failed:\nsetup broke") in robots.run

    for record in test_records:
        test = tests[record["section_id"]]
        assert record["result"] == words(test.status)
        items = await section_items(reader, record)
        expected = list(robots.tests[test.id])
        # Why the test ended as it did closes its messages: the status text, its end, its word.
        if test.message:
            expected.append((test.status, test.message))
            assert items[-1][0] == end_text(test.end_time, form)
        assert [(level, text) for _, level, text in items] == expected
        # The test's sections: its documented children, each with every message below it.
        children = [item for item in [test.setup, *test.body, test.teardown]
                    if isinstance(item, Keyword) and item and item.doc]
        sections = [r for r in records if r["parent_id"] == record["id"]]
        assert [s["section_name"] for s in sections] == [c.name for c in children]
        for section, child in zip(sections, children):
            assert [(level, text) for _, level, text in await section_items(reader, section)] == messages_of(child)

    structures = test_records[0]
    texts = [text for _, _, text in await section_items(reader, structures)]
    for deep in ("test setup message", "outer", "inner", "loop 1", "while 1", "in if", "caught", "in group",
                 "test teardown message"):
        assert deep in texts
    names = [r["section_name"] for r in records if r["parent_id"] == structures["id"]]
    # Setup first, teardown last; a keyword called twice is two sections, each with its own messages.
    assert (names[0], names[-1], names.count("Documented Keyword")) == ("Log", "Log", 2)
    assert [t for _, _, t in await section_items(reader, test_records[1])][-2:] == ["boom", "boom"]
    assert (await section_items(reader, test_records[3]))[-1][1:] == ("FAIL", "Parent suite setup failed:\nsetup broke")
    assert (await section_items(reader, test_records[2]))[-1][1:] == ("SKIP", "not today")


@pytest.mark.asyncio
@pytest.mark.parametrize("name", ["dryrun", "merged", "merged-legacy"])
async def test_dry_runs_and_merged_reruns_open(open_archive, genuine, name):
    source = genuine / f"{name}.xml"
    result, robots = robots_own_view(source)
    reader = await open_archive(source)
    records = reader.results["scripts"][0]["sections"]
    tests = list(result.suite.all_tests)
    test_records = [r for r in records if r["section_type"] == "testcase"]
    assert [(r["section_id"], r["result"]) for r in test_records] == [(t.id, words(t.status)) for t in tests]
    total = result.statistics.total
    summary = reader.results["summary"]
    assert (summary["pass"], summary["fail"], summary["skip"]) == (total.passed, total.failed, total.skipped)
    # An item robot gives no start has no times here either.
    for record in records:
        if record["section_type"] == "testscript":
            item = result.suite
        elif record["section_type"] == "testcase":
            item = next(t for t in tests if t.id == record["section_id"])
        else:
            continue
        if item.start_time is None:
            assert (record["start_time"], record["stop_time"], record["run_time"]) == (None, None, None)
        else:
            assert record["start_time"] == str(item.start_time)[:len(record["start_time"])]
    if name.startswith("merged"):
        assert result.suite.start_time is None
        assert reader.results["meta"]["start_time"] is None
    assert [(level, text) for _, level, text in await section_items(reader, records[0])] == robots.run


@pytest.mark.asyncio
@pytest.mark.parametrize("status, times", [
    ('<status status="FAIL" elapsed="0.5"/>', (None, None, None)),
    ('<status status="FAIL"/>', (None, None, None)),
    ('<status status="FAIL" starttime="N/A" endtime="N/A"/>', (None, None, None)),
    ('<status status="FAIL" starttime="N/A" endtime="20240102 10:00:00.000"/>', (None, "2024-01-02 10:00:00", None)),
    # Times robot would not write cost only the item that holds them: it is read with what it has.
    ('<status status="FAIL" start="2024-01-02T10:00:00"/>', ("2024-01-02 10:00:00", None, None)),
    ('<status status="FAIL" start="2024-01-02T10:00:00.5" elapsed="soon"/>', ("2024-01-02 10:00:00.500000", None, None)),
    ('<status status="FAIL" start="2024-01-02T10:00:00" elapsed="nan"/>', ("2024-01-02 10:00:00", None, None)),
    ('<status status="FAIL" start="9999-12-31T23:59:59" elapsed="2.0"/>', ("9999-12-31 23:59:59", None, None)),
    ('<status status="FAIL" start="yesterday" elapsed="1.0"/>', (None, None, None)),
    # Elapsed times beyond what 64 bits of microseconds hold, or beyond the calendar: unreadable.
    ('<status status="FAIL" start="2024-01-02T10:00:00" elapsed="999999999999999"/>', ("2024-01-02 10:00:00", None, None)),
    # Fifteen digits whose microseconds wrapped around 64 bits would end an hour before the start.
    ('<status status="FAIL" start="2024-01-02T10:00:00" elapsed="922337203681877"/>', ("2024-01-02 10:00:00", None, None)),
    ('<status status="FAIL" start="2024-01-02T10:00:00" elapsed="123456789012345.5"/>', ("2024-01-02 10:00:00", None, None)),
    ('<status status="FAIL" start="2024-01-02T10:00:00" elapsed="9223372036854.775808"/>', ("2024-01-02 10:00:00", None, None)),
    ('<status status="FAIL" start="2024-01-02T10:00:00" elapsed="9223372036854.775807"/>', ("2024-01-02 10:00:00", None, None)),
    ('<status status="FAIL" start="2024-01-02T10:00:00" elapsed="' + "9" * 40 + '"/>', ("2024-01-02 10:00:00", None, None)),
    ('<status status="FAIL" start="2024-01-02T10:00:00" elapsed="251698111199"/>', ("2024-01-02 10:00:00", "9999-12-31 23:59:59", "2913172 days, 13:59:59")),
    # A legacy time robot would not write costs only itself.
    ('<status status="FAIL" starttime="20240102 10:00:00" endtime="20240102 10:00:01.000"/>', (None, "2024-01-02 10:00:01", None)),
    ('<status status="FAIL" starttime="20240102 10:00:00.1234567" endtime="20240102 10:00:01.000"/>', (None, "2024-01-02 10:00:01", None)),
    ('<status status="FAIL" starttime="20240231 10:00:00.000" endtime="20240102 10:00:01.000"/>', (None, "2024-01-02 10:00:01", None)),
    ('<status status="FAIL" endtime="20240102 10:00:01.000"/>', (None, "2024-01-02 10:00:01", None)),
    ('<status status="FAIL" starttime="20240102 10:00:00.000"/>', ("2024-01-02 10:00:00", None, None)),
    ('<status status="FAIL" starttime="20240102 10:00:00.000" endtime="20240102"/>', ("2024-01-02 10:00:00", None, None)),
    ('<status status="FAIL" starttime="" endtime=""/>', (None, None, None)),
    # The interpreter's parsing takes a shorter field too.
    ('<status status="FAIL" starttime="20240102 1:00:00.000" endtime="20240102 10:00:00.5"/>',
     ("2024-01-02 01:00:00", "2024-01-02 10:00:00.500000", "9:00:00.500000")),
])
async def test_items_without_a_time(tmp_path, status, times):
    reader = reader_for(tmp_path, output(suite('<test id="s1-t1" name="T">' + status + "</test>")))
    await reader.parse()
    script, test = reader.results["scripts"][0]["sections"]
    assert (test["start_time"], test["stop_time"], test["run_time"]) == times
    assert test["result"] == "failed"
    assert (script["start_time"], script["run_time"]) == ("2024-01-02 10:00:00", "0:01:02.345000")


class TextDir:
    """An archive whose directory is given as plain text."""

    def __init__(self, directory):
        self.dir = str(directory)
        self.file = "robot.zip"


@pytest.mark.asyncio
async def test_a_directory_given_as_text_gets_the_interpreters_type_error(tmp_path):
    (tmp_path / "output.xml").write_text(output(suite()))
    with pytest.raises(TypeError, match="unsupported operand"):
        await RobotParser(TextDir(tmp_path)).parse()
    from zerith.log.commands.parser._results_base import LogSection

    view = LogSection(TextDir(tmp_path), {"id": "1", "section_type": "testscript"}, "h")
    with pytest.raises(TypeError, match="unsupported operand"):
        await view.get_robot_log_content(0, -1)


@pytest.mark.asyncio
async def test_messages_of_keywords_in_older_robots_blocks(open_archive, tmp_path):
    """Robot Framework before 4 wrote loops as keywords (kw type="for" holding kw type="foritem")."""
    def msg(text, stamp="20200102 10:00:00.000"):
        return f'<msg timestamp="{stamp}" level="INFO">{text}</msg>'

    loop = ('<kw name="${i} IN RANGE [ 2 ]" type="for"><kw name="${i} = 0" type="foritem"><kw name="Log">'
            + msg("first") + '<doc>Logs.</doc>' + status() + '</kw>' + status() + '</kw>'
            '<kw name="${i} = 1" type="foritem"><kw name="Log">' + msg("second") + status() + '</kw>'
            + status() + '</kw><doc>Loops.</doc>' + status() + '</kw>')
    test = ('<test id="s1-t1" name="T"><kw name="Setup" type="setup">' + msg("set up") + '<doc>Sets up.</doc>'
            + status() + '</kw>' + loop + '<status status="FAIL" starttime="20200102 10:00:00.000" '
            'endtime="20200102 10:00:01.500">Loop went wrong</status></test>')
    source = tmp_path / "older.xml"
    source.write_text(output(suite(test)))
    reader = await open_archive(source)
    _, case, setup, looped = (reader.get_section(str(n)) for n in range(1, 5))
    assert (setup["section_name"], looped["section_type"]) == ("Setup", "testsection")
    assert await section_items(reader, case) == [
        ("20200102 10:00:00.000", "INFO", "set up"), ("20200102 10:00:00.000", "INFO", "first"),
        ("20200102 10:00:00.000", "INFO", "second"), ("20200102 10:00:01.500", "FAIL", "Loop went wrong")]
    assert [m[2] for m in await section_items(reader, looped)] == ["first", "second"]
    assert [m[2] for m in await section_items(reader, setup)] == ["set up"]


@pytest.mark.asyncio
async def test_a_readers_messages_are_read_once(open_archive, genuine):
    reader = await open_archive(genuine / "current.xml")
    script, first_test = (reader.get_section(str(n)) for n in (1, 2))
    assert len(await section_items(reader, script)) > 10
    # Every section of the run is answered from what the first read gathered.
    (reader.archive.dir / "output.xml").unlink()
    items = await section_items(reader, first_test)
    assert "test setup message" in [text for _, _, text in items]


@pytest.mark.asyncio
async def test_a_cancelled_parse_stops_its_worker(tmp_path):
    entered, release = threading.Event(), threading.Event()
    workers, scripts = [], []

    class Held(RobotParser):
        def _parse_script(self, element):
            if not workers:
                workers.append(threading.current_thread())
                entered.set()
                release.wait(60)
            scripts.append(element)
            return super()._parse_script(element)

    suites = "".join(suite(f'<test id="s{n}-t1" name="T">{status()}</test>', id=f"s{n}") for n in range(300))
    (tmp_path / "output.xml").write_text(output(suites))
    reader = Held(ArchiveDir(tmp_path))
    loop = asyncio.get_running_loop()
    parsing = asyncio.create_task(reader.parse())
    await loop.run_in_executor(None, entered.wait, 60)
    parsing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await parsing
    release.set()
    await loop.run_in_executor(None, workers[0].join, 60)
    assert not workers[0].is_alive()
    # The walk stopped early, and what it had written is undone: the reader is as it was.
    assert len(scripts) < 300
    assert reader.results == {} and reader._sequence_number == 0


# --- What another coroutine sees of the reader while it parses ------------------------------------


def large_document(work, tests, broken=False):
    """A genuine run (tests/b.robot and tests/sub/a.robot run by robot) whose nested suites are
    repeated with new ids under its top-level suite until it holds `tests` tests. When broken, a
    second top-level suite follows, whose one test robot would never write without a name."""
    from lxml import etree

    run_robot(work)
    tree = etree.parse(str(work / "output.xml"))
    top = tree.getroot().find("suite")
    nested = top.findall("suite")
    per_copy = sum(len(child.findall(".//test")) for child in nested)
    texts = [etree.tostring(child, encoding="unicode", with_tail=False) for child in nested]
    copies = []
    for copy in range(1, tests // per_copy):
        for number, text in enumerate(texts, start=1):
            copies.append(text.replace(f'id="s1-s{number}', f'id="s1-s{copy * len(nested) + number}'))
    nested[-1].addnext(etree.Comment("copies"))
    whole = etree.tostring(tree, encoding="unicode").replace("<!--copies-->", "".join(copies), 1)
    if broken:
        whole = whole.replace("<statistics>", '<suite id="s2" name="Broken" source="/x"><test id="s2-t1">'
                              '<status status="PASS" start="2024-01-02T10:00:00" elapsed="1.0"/></test>'
                              '<status status="PASS" start="2024-01-02T10:00:00" elapsed="1.0"/></suite>'
                              "<statistics>", 1)
    (work / "output.xml").write_text(whole)
    return work


@pytest.mark.asyncio
@pytest.mark.parametrize("broken", [False, True], ids=["complete", "failing"])
async def test_the_loop_sees_the_results_as_they_were_or_complete(tmp_path, broken):
    """The records are built off the loop; a coroutine looking at the reader at every turn of the
    loop meanwhile sees it untouched or as the parse left it (a failed parse keeps what it had
    stored: the job information and the scripts before the failing one)."""
    large_document(tmp_path, 20_000, broken)
    reader, parsing = await parse_watched_whole(RobotParser, ArchiveDir(tmp_path))
    if broken:
        assert isinstance(parsing.exception(), KeyError)
        assert list(reader.results) == ["meta", "scripts"]
        assert len(reader.results["scripts"]) == 1 and not hasattr(reader, "sections_dict")
    else:
        assert parsing.result() is reader
        assert list(reader.results) == ["meta", "scripts", "summary"]
        (script,) = reader.results["scripts"]
        tests = [r for r in script["sections"] if r["section_type"] == "testcase"]
        assert len(tests) == 19_998 and len(reader.sections_dict) == len(script["sections"])
    assert reader._sequence_number > 40_000


# --- Documents with several top-level suites ----------------------------------------------------

PLAIN = SUITE_A


@pytest.fixture(scope="module")
def three_suites(tmp_path_factory):
    """A directory of three suites run by robot (a failing suite setup among them), in both forms."""
    work = tmp_path_factory.mktemp("three")
    (work / "suite").mkdir()
    for name, text in (("a_structures", STRUCTURES), ("b_plain", PLAIN), ("c_broken", BROKEN_SETUP)):
        (work / "suite" / f"{name}.robot").write_text(text)
    robot_cli(work, "robot", "--console", "none", "--output", "current.xml", "suite")
    robot_cli(work, "robot.rebot", "--legacyoutput", "--output", "legacy.xml", "current.xml")
    return work


def lifted(source, target, keep):
    """The document robot wrote with its top-level suite taken away: its first `keep` suites stand
    at the top, each a script of its own (as a tool that joins outputs without rebot writes them)."""
    from lxml import etree

    tree = etree.parse(str(source))
    root = tree.getroot()
    top = root.find("suite")
    at = list(root).index(top)
    root.remove(top)
    for offset, child in enumerate(top.findall("suite")[:keep]):
        root.insert(at + offset, child)
    tree.write(str(target))
    return target


def run_messages(suite):
    """What robot holds of a suite's messages in its visitor's order, each suite's status text last."""
    from robot.api import ResultVisitor

    class Collect(ResultVisitor):
        def __init__(self):
            self.found = []

        def start_message(self, msg):
            self.found.append((msg.level, msg.message))

        def end_suite(self, suite):
            if suite.message:
                self.found.append((suite.status, suite.message))

    collect = Collect()
    suite.visit(collect)
    return collect.found


@pytest.mark.asyncio
@pytest.mark.parametrize("form", ["current", "legacy"])
@pytest.mark.parametrize("keep", [1, 2, 3])
async def test_several_top_level_suites_each_read_as_robot_reads_them(open_archive, three_suites, tmp_path,
                                                                      form, keep):
    from robot.api import ExecutionResult
    from robot.result import Keyword

    source = lifted(three_suites / f"{form}.xml", tmp_path / f"lifted-{keep}.xml", keep)
    suites = list(ExecutionResult(str(three_suites / f"{form}.xml")).suite.suites)[:keep]
    _, robots = robots_own_view(three_suites / f"{form}.xml")
    reader = await open_archive(source)
    scripts = reader.results["scripts"]
    assert [s["meta"]["task_id"] for s in scripts] == [s.id for s in suites]
    for script, suite in zip(scripts, suites):
        stats = suite.statistics
        assert (script["summary"]["pass"], script["summary"]["fail"], script["summary"]["skip"]) == (
            stats.passed, stats.failed, stats.skipped)
        records = script["sections"]
        # The script's section: the messages of its own suite.
        assert [(level, text) for _, level, text in await section_items(reader, records[0])] == run_messages(suite)
        tests = {t.id: t for t in suite.all_tests}
        for record in (r for r in records if r["section_type"] == "testcase"):
            test = tests[record["section_id"]]
            expected = robots.tests[test.id] + ([(test.status, test.message)] if test.message else [])
            assert [(level, text) for _, level, text in await section_items(reader, record)] == expected
            children = [item for item in [test.setup, *test.body, test.teardown]
                        if isinstance(item, Keyword) and item and item.doc]
            sections = [r for r in records if r["parent_id"] == record["id"]]
            for section, child in zip(sections, children, strict=True):
                items = await section_items(reader, section)
                assert [(level, text) for _, level, text in items] == messages_of(child)


@pytest.mark.asyncio
async def test_a_document_is_indexed_once_also_when_that_fails(open_archive, three_suites, tmp_path):
    source = lifted(three_suites / "current.xml", tmp_path / "two.xml", 2)
    reader = await open_archive(source)
    output_xml = reader.archive.dir / "output.xml"
    genuine = output_xml.read_bytes()
    output_xml.write_bytes(genuine[: len(genuine) // 2])
    first, second = (reader.get_section(str(n)) for n in (1, 2))
    from lxml import etree

    with pytest.raises(etree.XMLSyntaxError) as failed:
        await first.get_robot_log_content(0, -1)
    # The failure is the answer for every section, without reading the document again.
    output_xml.write_bytes(genuine)
    with pytest.raises(etree.XMLSyntaxError) as again:
        await second.get_robot_log_content(0, -1)
    assert str(again.value) == str(failed.value)


# --- Messages and statuses robot would not write ------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("form", ["current", "legacy"])
async def test_a_malformed_message_or_status_costs_only_itself(open_archive, genuine, tmp_path, form):
    from lxml import etree

    source = genuine / f"{form}.xml"
    result = robots_own_view(source)[0]
    tree = etree.parse(str(source))
    messages = tree.getroot().findall(".//test//msg")
    stamp = "time" if form == "current" else "timestamp"
    without_level, without_time = messages[0], messages[1]
    del without_level.attrib["level"]
    del without_time.attrib[stamp]
    first_test = tree.getroot().find(".//test")
    if form == "current":
        del first_test.find("status").attrib["elapsed"]
    broken = tmp_path / "output.xml"
    tree.write(str(broken))

    reader = await open_archive(broken)
    records = reader.results["scripts"][0]["sections"]
    test = next(r for r in records if r["section_type"] == "testcase")
    test_item = next(t for t in result.suite.all_tests)
    if form == "current":
        # Read with what it has: its start, no end.
        assert test["start_time"] == str(test_item.start_time) and (test["stop_time"], test["run_time"]) == (None, None)
    others = [r for r in records if r["section_type"] == "testcase"][1:]
    assert all(r["stop_time"] for r in others if r["start_time"])
    # Every section still reads; the two messages show with what they have, all else as before.
    items = await section_items(reader, records[0])
    before = await section_items(await open_archive(source), records[0])
    assert len(items) == len(before)
    changed = [(now, then) for now, then in zip(items, before) if now != then]
    (level_now, level_then), (time_now, time_then) = changed
    assert level_now == (level_then[0], "", level_then[2]) and level_then[2] == without_level.text
    assert time_now == (None, time_then[1], time_then[2]) and time_then[2] == without_time.text
    for record in records[1:]:
        await section_items(reader, record)


# --- Runs of several sources, and suite teardowns that failed -----------------------------------

OUTER_TEARDOWN = """\
*** Settings ***
Suite Teardown    Fail    outer broke
"""

INNER_TEARDOWN = """\
*** Settings ***
Suite Teardown    Fail    inner broke
"""

DEEP = """\
*** Test Cases ***
Deep Pass
    [Documentation]    Passes on its own
    Log    fine
Deep Fail
    Log    about to fail
    Fail    own failure
Deep Skip
    Skip    own skip
"""

SETUP_AND_TEARDOWN_BROKEN = """\
*** Settings ***
Suite Setup       Fail    setup broke
Suite Teardown    Fail    side teardown broke

*** Test Cases ***
Side Test
    Log    never
"""

PASS_AND_SKIP = """\
*** Test Cases ***
Plain Pass
    Log    ok
Plain Skip
    Skip    skipped here
"""

TEARDOWN_SKIPPED = """\
*** Settings ***
Suite Teardown    Skip    teardown skipped

*** Test Cases ***
Passes Then Skipped
    Set Test Message    my note
Fails Then Skipped
    Fail    bad
Skips Then Skipped
    Skip    my skip
"""

TEARDOWN_AFTER_MESSAGES = """\
*** Settings ***
Suite Teardown    Fail    td broke

*** Test Cases ***
Passed With Message
    Set Test Message    my note
Passed Early
    Pass Execution    passing early
Passed Quietly
    Log    quiet
"""

FINE = """\
*** Test Cases ***
Fine Test
    [Documentation]    Nothing goes wrong
    Log    all good
"""


@pytest.fixture(scope="module")
def several_sources(tmp_path_factory):
    """Directories and files run by robot as one run (one, two and three sources), in both output
    forms, and two outputs combined by rebot: suite teardowns fail at several depths (an outer
    one over an inner one, one after a failed suite setup, one after tests that passed with a
    message) and one skips."""
    work = tmp_path_factory.mktemp("sources")
    files = {
        "alpha/__init__.robot": OUTER_TEARDOWN,
        "alpha/a_side.robot": SETUP_AND_TEARDOWN_BROKEN,
        "alpha/b_plain.robot": PASS_AND_SKIP,
        "alpha/c_skipped.robot": TEARDOWN_SKIPPED,
        "alpha/inner/__init__.robot": INNER_TEARDOWN,
        "alpha/inner/deep.robot": DEEP,
        "beta/messages.robot": TEARDOWN_AFTER_MESSAGES,
        "beta/fine.robot": FINE,
        "gamma.robot": FINE,
    }
    for name, text in files.items():
        (work / name).parent.mkdir(parents=True, exist_ok=True)
        (work / name).write_text(text)
    sources = {"one": ["alpha"], "two": ["alpha", "beta"], "three": ["alpha", "beta", "gamma.robot"]}
    for name, paths in sources.items():
        robot_cli(work, "robot", "--console", "none", "--output", f"{name}.xml", *paths)
        robot_cli(work, "robot", "--console", "none", "--legacyoutput", "--output", f"{name}-legacy.xml", *paths)
    robot_cli(work, "robot", "--console", "none", "--output", "gamma-alone.xml", "gamma.robot")
    robot_cli(work, "robot.rebot", "--output", "combined.xml", "two.xml", "gamma-alone.xml")
    robot_cli(work, "robot.rebot", "--legacyoutput", "--output", "combined-legacy.xml", "one.xml", "two.xml")
    return work


RUNS = ["one", "one-legacy", "two", "two-legacy", "three", "three-legacy", "combined", "combined-legacy"]


def verdicts(records):
    counts = {}
    for record in records:
        if record["section_type"] == "testcase":
            counts[record["result"]] = counts.get(record["result"], 0) + 1
    return counts


@pytest.mark.asyncio
@pytest.mark.parametrize("name", RUNS)
async def test_runs_of_several_sources_read_test_by_test_as_robot_reads_them(open_archive, several_sources,
                                                                             name):
    source = several_sources / f"{name}.xml"
    result, robots = robots_own_view(source)
    reader = await open_archive(source)
    (script,) = reader.results["scripts"]
    top = result.suite
    records = script["sections"]
    # The run's suite: from several sources it has none, and its name joins theirs.
    expected_source = "" if top.source is None else str(top.source)
    if name != "one" and not name.startswith("one-"):
        assert expected_source == "" and " & " in top.name
    assert (script["meta"]["task_id"], script["meta"]["name"], script["meta"]["path"]) == (
        top.id, top.name, expected_source)
    assert (records[0]["section_name"], records[0]["source_file"]) == (top.name, expected_source)
    assert records[0]["result"] == words(top.status)

    # Every test, in robot's order: its result word, and why it ended so as its section's last message.
    tests = list(top.all_tests)
    test_records = [r for r in records if r["section_type"] == "testcase"]
    assert [r["section_id"] for r in test_records] == [t.id for t in tests]
    for record, test in zip(test_records, tests):
        assert (record["section_name"], record["result"]) == (test.name, words(test.status))
        items = await section_items(reader, record)
        expected = robots.tests[test.id] + ([(test.status, test.message)] if test.message else [])
        assert [(level, text) for _, level, text in items] == expected, test.name
        if test.start_time is not None:
            assert record["start_time"] == str(test.start_time)[:len(record["start_time"])]

    # Header, script and tree counts agree with robot's statistics.
    total = result.statistics.total
    for summary in (reader.results["summary"], script["summary"]):
        assert (summary["pass"], summary["fail"], summary["skip"], summary["total_tasks"]) == (
            total.passed, total.failed, total.skipped, total.total)
    assert verdicts(records) == {word: count for word, count in (
        ("passed", total.passed), ("failed", total.failed), ("SKIP", total.skipped)) if count}
    # The script's section: every message of the run, each suite's status text where it ends.
    assert [(level, text) for _, level, text in await section_items(reader, records[0])] == robots.run


@pytest.mark.asyncio
@pytest.mark.parametrize("name", ["one", "one-legacy", "three"])
async def test_failed_suite_teardowns_reach_every_test_below_them(open_archive, several_sources, name):
    """What robot itself makes of each teardown, spelled out: these are the words its reading gives."""
    reader = await open_archive(several_sources / f"{name}.xml")
    records = reader.results["scripts"][0]["sections"]
    tests = {r["section_name"]: r for r in records if r["section_type"] == "testcase"}

    async def ending(test_name):
        return tuple((await section_items(reader, tests[test_name]))[-1][1:])

    outer = "\n\nAlso parent suite teardown failed:\nouter broke"
    inner = "\n\nAlso parent suite teardown failed:\ninner broke"
    expected = {
        # Nested: the inner teardown first, the outer one after it.
        "Deep Pass": ("failed", "FAIL", "Parent suite teardown failed:\ninner broke" + outer),
        "Deep Fail": ("failed", "FAIL", "own failure" + inner + outer),
        "Deep Skip": ("SKIP", "SKIP", "own skip" + inner + outer),
        # A failed suite setup, then its own suite's teardown, then the outer one.
        "Side Test": ("failed", "FAIL", "Parent suite setup failed:\nsetup broke"
                      "\n\nAlso parent suite teardown failed:\nside teardown broke" + outer),
        "Plain Pass": ("failed", "FAIL", "Parent suite teardown failed:\nouter broke"),
        "Plain Skip": ("SKIP", "SKIP", "skipped here" + outer),
        # A skipped teardown skips every test below it, whatever it did.
        "Passes Then Skipped": ("SKIP", "SKIP", "Skipped in parent suite teardown:\nteardown skipped"
                                "\n\nEarlier message:\nmy note" + outer),
        "Fails Then Skipped": ("SKIP", "SKIP", "Skipped in parent suite teardown:\nteardown skipped"
                               "\n\nEarlier message:\nbad" + outer),
        "Skips Then Skipped": ("SKIP", "SKIP", "Skipped in parent suite teardown:\nteardown skipped"
                               "\n\nEarlier message:\nmy skip" + outer),
    }
    if name == "three":
        expected.update({
            "Passed With Message": ("failed", "FAIL", "my note\n\nAlso parent suite teardown failed:\ntd broke"),
            "Passed Early": ("failed", "FAIL", "passing early\n\nAlso parent suite teardown failed:\ntd broke"),
            "Passed Quietly": ("failed", "FAIL", "Parent suite teardown failed:\ntd broke"),
        })
        # Out of reach of every failed teardown: as robot wrote them.
        fine = [r for r in records if r["section_name"] == "Fine Test"]
        assert [r["result"] for r in fine] == ["passed", "passed"]
        for record in fine:
            assert [text for _, _, text in await section_items(reader, record)] == ["all good"]
    for test_name, (word, level, message) in expected.items():
        assert tests[test_name]["result"] == word, test_name
        assert await ending(test_name) == (level, message), test_name
    # A test section below a failed teardown keeps its own result.
    deep_pass_log = next(r for r in records if r["parent_id"] == tests["Deep Pass"]["id"])
    assert deep_pass_log["result"] == "passed"


@pytest.mark.asyncio
@pytest.mark.parametrize("status", [
    '<status starttime="20240102 10:00:00.000" endtime="20240102 10:00:01.000"/>',
    '<status start="2024-01-02T10:00:00" elapsed="1.0"/>',
])
async def test_a_status_without_its_word_gives_no_result(tmp_path, status):
    reader = reader_for(tmp_path, output(suite('<test id="s1-t1" name="T">' + status + "</test>"
                                               + '<test id="s1-t2" name="U">' + status.replace("<status", '<status status="FAIL"') + "</test>")))
    await reader.parse()
    script, wordless, failed = reader.results["scripts"][0]["sections"]
    assert (wordless["result"], failed["result"]) == ("", "failed")
    assert (wordless["start_time"], wordless["stop_time"], wordless["run_time"]) == (
        failed["start_time"], failed["stop_time"], failed["run_time"]) == ("2024-01-02 10:00:00", "2024-01-02 10:00:01", "0:00:01")


@pytest.mark.asyncio
@pytest.mark.parametrize("form", ["current", "legacy"])
async def test_an_unreadable_time_or_result_word_costs_only_its_item(open_archive, genuine, tmp_path, form):
    """A genuine run with one test's times made unreadable (an elapsed time of fifteen digits; a
    legacy start left out and an end cut short), the run's own end unreadable too, and another
    test's status without its word: those items lose only that; every other reads as robot reads it."""
    from lxml import etree

    source = genuine / f"{form}.xml"
    result = robots_own_view(source)[0]
    tree = etree.parse(str(source))
    root = tree.getroot()
    first, second = (test.find("status") for test in root.findall(".//test")[:2])
    top = root.find("suite").find("status")
    if form == "current":
        first.set("elapsed", "999999999999999")
        top.set("elapsed", "1" + "0" * 18)
    else:
        del first.attrib["starttime"]
        first.set("endtime", first.get("endtime")[:8])
        top.set("endtime", "N/A soon")
    del second.attrib["status"]
    broken = tmp_path / "output.xml"
    tree.write(str(broken))

    reader = await open_archive(broken)
    records = reader.results["scripts"][0]["sections"]
    tests = list(result.suite.all_tests)
    test_records = [r for r in records if r["section_type"] == "testcase"]
    assert [r["section_id"] for r in test_records] == [t.id for t in tests]
    meta = reader.results["meta"]
    assert meta["start_time"] == records[0]["start_time"] == str(result.suite.start_time)[:len(meta["start_time"])]
    assert (meta["stop_time"], meta["run_time"], records[0]["stop_time"], records[0]["run_time"]) == (None,) * 4
    if form == "current":
        assert test_records[0]["start_time"] == str(tests[0].start_time)
    else:
        assert test_records[0]["start_time"] is None
    assert (test_records[0]["stop_time"], test_records[0]["run_time"]) == (None, None)
    assert test_records[0]["result"] == words(tests[0].status)
    assert test_records[1]["result"] == ""
    assert test_records[1]["stop_time"] == str(tests[1].end_time)[:len(test_records[1]["stop_time"])]
    for record, test in zip(test_records[2:], tests[2:]):
        assert record["result"] == words(test.status)
        assert record["stop_time"] == str(test.end_time)[:len(record["stop_time"])]
    # Its messages still read, its status text last.
    items = await section_items(reader, test_records[1])
    assert items[-1][1:] == ("", tests[1].message)
    total = result.statistics.total
    assert (reader.results["summary"]["pass"], reader.results["summary"]["fail"]) == (total.passed, total.failed)


# --- A task run (robot --rpa): its total row is "All Tasks" ---------------------------------------

TASKS_ONE = """\
*** Tasks ***
Passing Task
    Log    done
Failing Task
    Fail    could not file the report
Skipped Task
    Skip    nothing to do today
"""

TASKS_TWO = """\
*** Tasks ***
Another Failing Task
    Log    trying
    Fail    the portal is down
Another Passing Task
    Log    fine
"""


@pytest.fixture(scope="module")
def task_run(tmp_path_factory):
    """A directory of task files run by `robot --rpa` in both output forms, and its output
    written again by rebot in both forms."""
    work = tmp_path_factory.mktemp("tasks")
    (work / "tasks").mkdir()
    (work / "tasks" / "a_one.robot").write_text(TASKS_ONE)
    (work / "tasks" / "b_two.robot").write_text(TASKS_TWO)
    robot_cli(work, "robot", "--rpa", "--console", "none", "--output", "current.xml", "tasks")
    robot_cli(work, "robot", "--rpa", "--console", "none", "--legacyoutput", "--output", "legacy.xml", "tasks")
    robot_cli(work, "robot.rebot", "--output", "rebot.xml", "current.xml")
    robot_cli(work, "robot.rebot", "--legacyoutput", "--output", "rebot-legacy.xml", "current.xml")
    return work


@pytest.mark.asyncio
@pytest.mark.parametrize("name", ["current", "legacy", "rebot", "rebot-legacy"])
async def test_a_task_run_is_counted_as_robot_counts_it(open_archive, task_run, name, tmp_path, monkeypatch):
    from robot.api import ExecutionResult

    source = task_run / f"{name}.xml"
    result = ExecutionResult(str(source))
    total = result.statistics.total
    # Robot's own reading: a task run, 2 of 5 tasks failed and 1 skipped, its total row "All Tasks".
    assert result.rpa and (total.passed, total.failed, total.skipped) == (2, 2, 1)
    assert b">All Tasks</stat>" in source.read_bytes() and b">All Tests</stat>" not in source.read_bytes()
    counts = (total.passed, total.failed, total.skipped, total.total, total.total)

    def counted(summary):
        return (summary["pass"], summary["fail"], summary["skip"], summary["total_tasks"],
                summary["applicable_tasks"])

    reader = await open_archive(source)
    (script,) = reader.results["scripts"]
    # The header (the overview the archive list shows), the script and the tree agree with robot.
    assert counted(reader.get_overview()["summary"]) == counted(script["summary"]) == counts
    records = script["sections"]
    tasks = list(result.suite.all_tests)
    assert [(r["section_name"], r["result"]) for r in records if r["section_type"] == "testcase"] == [
        (task.name, words(task.status)) for task in tasks]
    assert verdicts(records) == {"passed": total.passed, "failed": total.failed, "SKIP": total.skipped}

    # The viewer's archive list says the same.
    from aiohttp.test_utils import TestClient, TestServer

    from zerith.configuration import configuration
    from zerith.log.commands import archive_catalog
    from zerith.log.commands.server import LogViewerServer

    folder = tmp_path / "archives"
    folder.mkdir()
    with zipfile.ZipFile(folder / "tasks.zip", "w") as zf:
        zf.write(source, "output.xml")
    monkeypatch.setattr(archive_catalog, "VENV_PATH", tmp_path / "venv")
    monkeypatch.setattr(archive_catalog, "USER_ARCHIVES_DIRECTORY", tmp_path / "home")
    monkeypatch.setitem(configuration, "runwell", {"runinfo.archive": str(folder)})
    client = TestClient(TestServer(LogViewerServer(), host="127.0.0.1"))
    await client.start_server()
    try:
        (listed,) = (await (await client.get("/results")).json())["results"]
        assert listed["status"] == "completed" and counted(listed["summary"]) == counts
        overview = await (await client.get(f"/results/{listed['result_id']}")).json()
        assert counted(overview["summary"]) == counts
    finally:
        await client.close()
