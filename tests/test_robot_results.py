"""The Robot Framework reader: output.xml of a real robot run into the results document."""

import asyncio
import logging
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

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
    # The legacy form keeps milliseconds only: compare to that precision.
    def times(reader):
        return [(r["start_time"][:23], r["stop_time"][:23]) for r in reader.results["scripts"][0]["sections"]]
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
    (output(suite(stat=status(start="20240102 10:00:00"))), ValueError),
    (output(suite(stat=status(start="20240102 10:00:00.1234567"))), ValueError),
    (output(suite(stat=status(start="20240231 10:00:00.000"))), ValueError),
    (output(suite(stat="")), ValueError),
    (output(suite(stat='<status status="PASS" endtime="20240102 10:00:00.000"/>')), KeyError),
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
    assert (job["pass"], job["fail"], job["skip"], job["total_tasks"], job["applicable_tasks"]) == (3, 2, 0, 5, 5)
    first, second = (s["summary"] for s in reader.results["scripts"])
    assert (first["pass"], first["fail"], first["total_tasks"]) == (5, -1, 4)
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
        assert [m[2] for m in page["file_content"]] == ["hello world"]
        keyword = next(s for s in reader.sections_dict.values()
                       if s["section_name"] == "Log" and s["parent_id"] == passing["id"])
        page = await keyword.get_robot_log_content(0, -1)
        assert [m[2] for m in page["file_content"]] == ["hello world"]
        assert page["file_content"][0][0]  # the message's time, in either form
    finally:
        archive.__exit__(None, None, None)
