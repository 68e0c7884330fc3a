"""The results-details reader: ResultsDetails.xml into the results document."""

import asyncio
import concurrent.futures
import functools
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import uuid
import zipfile
from pathlib import Path
from xml.etree import ElementTree

import pytest

from reader_support import pool_threads_gone
from results_watch import ParseWatch, parse_watched_whole
from zerith.log.commands.archive import Archive
from zerith.log.commands.parser import xml_results
from zerith.log.commands.parser.base_parser import BaseResultsParser
from zerith.log.commands.parser.xml_results import VardaXMLResultParser

NS = VardaXMLResultParser.NS["x"]
SUMMARY = "<x:summary><x:passed>1</x:passed><x:skip>0</x:skip></x:summary>"
LOGGED = "<x:logfile>TaskLog.Task-1</x:logfile><x:xref/>"


class ArchiveDir:
    """What the reader reads of an archive object: its unpacked directory and its own path."""

    def __init__(self, directory, file="/archives/nightly.zip"):
        self.dir = Path(directory)
        self.file = Path(file)


def document(suite="", namespace=NS, suites=None):
    """A whole ResultsDetails.xml around the test suites' contents."""
    suites = [suite] if suites is None else suites
    body = "".join(f"<x:testsuite>{s}</x:testsuite>" for s in suites)
    return (f'<?xml version="1.0"?>\n<x:ResultsDetails xmlns:x="{namespace}">{body}'
            "</x:ResultsDetails>")


def job(*scripts, suite_info="", summary=SUMMARY):
    """A test suite's contents: its summary and one job execution holding the test scripts."""
    return f"{suite_info}{summary}<x:jobexecution>{''.join(scripts)}</x:jobexecution>"


def script(body="", task_id="Task-1", name="test_a.py", summary=SUMMARY):
    initinfo = (f"<x:initinfo><x:taskid>{task_id}</x:taskid><x:script><x:name>{name}</x:name>"
                f"<x:path>/suites</x:path></x:script><x:logfile>TaskLog.Task-1</x:logfile>"
                f"</x:initinfo>")
    return f"<x:testscript>{initinfo}{body}{summary}</x:testscript>"


def element(xml):
    """One element of the namespace, parsed from its text with the prefix x bound."""
    wrapped = ElementTree.fromstring(f'<x:wrap xmlns:x="{NS}">{xml}</x:wrap>')
    return wrapped[0]


def write(directory, text):
    path = Path(directory) / "ResultsDetails.xml"
    path.write_text(text, encoding="utf-8")
    return path


def reader_for(directory, **kwargs):
    return VardaXMLResultParser(ArchiveDir(directory), **kwargs)


def parse_text(tmp_path, text, **kwargs):
    write(tmp_path, text)
    return asyncio.run(reader_for(tmp_path, **kwargs).parse())


def sections_of(reader):
    return [record for entry in reader.results["scripts"] for record in entry["sections"]]


def pool_threads():
    return {t for t in threading.enumerate() if t.name.startswith("ThreadPoolExecutor")}


# --- module and class --------------------------------------------------------------------------


def test_module_binds_its_imports_and_subclasses_the_reader_base():
    import datetime

    assert xml_results.os is os and xml_results.re is re and xml_results.uuid is uuid
    assert xml_results.datetime is datetime and xml_results.asyncio is asyncio
    assert xml_results.concurrent.futures is concurrent.futures
    assert xml_results.ElementTree is ElementTree and xml_results.partial is functools.partial
    assert xml_results.BaseResultsParser is BaseResultsParser
    assert VardaXMLResultParser.__bases__ == (BaseResultsParser,)
    assert VardaXMLResultParser.__module__ == "zerith.log.commands.parser.xml_results"
    assert "__init__" not in vars(VardaXMLResultParser)
    assert asyncio.iscoroutinefunction(VardaXMLResultParser.parse)
    names = [name for name in vars(VardaXMLResultParser) if not name.startswith("__")]
    assert names == [
        "BLANK", "NS", "get_root", "parse", "_parse_job_summary", "_parse_job_info", "_parse_job",
        "_parse_script_info", "_parse_script", "_parse_common_section", "_parse_testcase",
        "_parse_subtest", "_parse_testsections", "_parse_section", "_parse_step_info",
        "_parse_init_info", "_parse_summary", "_get_text", "_remove_ns", "_parse_result_id",
        "_process_runtime"]
    assert VardaXMLResultParser.BLANK == "" and list(VardaXMLResultParser.NS) == ["x"]
    assert isinstance(vars(VardaXMLResultParser)["_parse_result_id"], staticmethod)


# --- numbering ---------------------------------------------------------------------------------

WORKED_BODY = (
    "<x:commonSetup><x:result>PASSED</x:result>" + LOGGED
    + "<x:subSection><x:name>connect</x:name>" + LOGGED + "</x:subSection>"
    + "<x:subSection><x:name>configure</x:name>" + LOGGED + "</x:subSection></x:commonSetup>"
    + "<x:testcase><x:result>FAILED</x:result><x:initinfo><x:name>tc_ping</x:name>" + LOGGED
    + "</x:initinfo>"
    + "<x:subtest><x:initinfo><x:name>sub</x:name>" + LOGGED + "</x:initinfo>"
    + "<x:check><x:name>in_sub</x:name><x:result>passed</x:result>" + LOGGED + "</x:check>"
    + "</x:subtest>"
    + "<x:check><x:name>own</x:name><x:result>failed</x:result>" + LOGGED + "</x:check>"
    + "</x:testcase>"
    + "<x:commonCleanup>" + LOGGED + "</x:commonCleanup>")
WORKED = script(WORKED_BODY)

# id, section_name, section_type, parent_id, parents
WORKED_NUMBERS = [
    ("1", "test_a.py", "testscript", None, []),
    ("2", "commonSetup", "commonSetup", "1", [1]),
    ("3", "connect", "subsection", "2", [1, 2]),
    ("4", "configure", "subsection", "2", [1, 2]),
    ("5", "tc_ping", "testcase", "1", [1]),
    ("6", "sub", "subtest", "5", [1, 5]),
    ("7", "in_sub", "testsection", "6", [1, 5, 6]),
    ("8", "own", "testsection", "5", [1, 5]),
    ("9", "commonCleanup", "commonCleanup", "1", [1]),
]


def shift(numbers, by):
    return [(str(int(i) + by), name, kind, None if parent is None else str(int(parent) + by),
             [p + by for p in parents]) for i, name, kind, parent, parents in numbers]


def numbering(records):
    return [(r["id"], r["section_name"], r["section_type"], r["parent_id"], r["parents"])
            for r in records]


def test_numbering_runs_on_across_scripts_and_parses(tmp_path):
    write(tmp_path, document(job(WORKED, WORKED)))
    reader = reader_for(tmp_path)
    assert asyncio.run(reader.parse()) is reader
    first, second = reader.results["scripts"]
    assert numbering(first["sections"]) == WORKED_NUMBERS
    assert numbering(second["sections"]) == shift(WORKED_NUMBERS, 9)
    assert [r["sequence_number"] for r in sections_of(reader)] == list(range(1, 19))
    assert list(reader.sections_dict) == [str(n) for n in range(1, 19)]
    # A second parse of the same reader numbers on and rebuilds the document.
    old_meta = reader.results["meta"]
    asyncio.run(reader.parse())
    assert numbering(reader.results["scripts"][0]["sections"]) == shift(WORKED_NUMBERS, 18)
    assert reader.results["meta"] == old_meta and reader.results["meta"] is not old_meta
    assert list(reader.results) == ["meta", "summary", "scripts"]
    assert reader._sequence_number == 36


def test_section_records_keep_their_key_order(tmp_path):
    reader = parse_text(tmp_path, document(job(WORKED)))
    script_record, setup = reader.results["scripts"][0]["sections"][:2]
    assert list(script_record) == [
        "start_time", "stop_time", "run_time", "section_name", "section_id", "section_type",
        "log_file", "log_start", "log_size", "result", "description", "parent_id", "parents",
        "source_file", "source_line", "sequence_number", "steps", "id"]
    assert list(setup) == [
        "parent_id", "result", "start_time", "stop_time", "run_time", "parents",
        "sequence_number", "id", "section_name", "section_id", "section_type", "description",
        "log_file", "log_start", "log_size", "source_file", "source_line", "steps"]
    assert list(reader.results["scripts"][0]) == ["meta", "sections", "summary"]
    assert reader.results["scripts"][0]["meta"] == {
        "task_id": "Task-1", "name": "test_a.py", "path": "/suites"}


def test_two_test_suites_give_their_scripts_in_document_order(tmp_path):
    text = document(suites=[job(script(task_id="T-1")), job(script(task_id="T-2"))])
    reader = parse_text(tmp_path, text)
    assert [e["meta"]["task_id"] for e in reader.results["scripts"]] == ["T-1", "T-2"]


# --- job information ---------------------------------------------------------------------------


def test_job_information_of_a_bare_document(tmp_path):
    reader = parse_text(tmp_path, document(job()))
    meta = reader.results["meta"]
    assert list(meta) == [
        "suite_name", "result_id", "result_format", "submitter", "user", "testbed", "run_time",
        "start_time", "stop_time", "zet_tree", "exec_host", "archive_location", "job",
        "related_id", "component", "branch", "created_by", "meta_info"]
    assert meta == {
        "suite_name": "", "result_id": "", "result_format": "varda", "submitter": "",
        "user": "", "testbed": "", "run_time": "", "start_time": "", "stop_time": "",
        "zet_tree": "", "exec_host": "", "archive_location": "/archives/nightly.zip", "job": "",
        "related_id": "N/A", "component": "N/A", "branch": "N/A", "created_by": "",
        "meta_info": {}}
    assert meta["meta_info"] is reader_for(tmp_path).meta_info  # the shared default
    assert reader.results["scripts"] == []


def test_job_information_read_from_the_document(tmp_path):
    info = ("<x:initinfo><x:name>nightly</x:name><x:jobid>nightly-12345678-x</x:jobid>"
            "<x:submitter>alice</x:submitter><x:user>bob</x:user><x:testbed>tb-3</x:testbed>"
            "<x:zet><x:path>/opt/zet</x:path></x:zet><x:host>exec-01</x:host></x:initinfo>"
            "<x:runtime>01:02:03</x:runtime><x:starttime>2024-03-05 10:00:00</x:starttime>"
            "<x:stoptime>2024-03-05 11:02:03</x:stoptime>")
    extra = {"k": 1}
    reader = parse_text(tmp_path, document(job(suite_info=info)), component="routing",
                        created_by="carol", meta_info=extra)
    meta = reader.results["meta"]
    assert [meta[k] for k in ("suite_name", "result_id", "submitter", "user", "testbed",
                              "run_time", "start_time", "stop_time", "zet_tree", "exec_host",
                              "job", "component", "created_by")] == [
        "nightly", "12345678", "alice", "bob", "tb-3", 3723.0, "2024-03-05 10:00:00",
        "2024-03-05 11:02:03", "/opt/zet", "exec-01", "nightly", "routing", "carol"]
    assert meta["meta_info"] is extra
    overview = reader.get_overview()
    assert list(overview) == list(meta) + ["summary"]


def test_result_id_of_the_reader_wins(tmp_path):
    info = "<x:initinfo><x:jobid>job-87654321</x:jobid></x:initinfo>"
    reader = parse_text(tmp_path, document(job(suite_info=info)), result_id="LOG0000007")
    assert reader.results["meta"]["result_id"] == "LOG0000007"


@pytest.mark.parametrize("text, expected", [
    ("nightly-12345678-20240305", "12345678"),
    ("run-12345-x", "run-12345-x"),
    ("a-1234567-b-7654321", "1234567"),
    ("123456", "123456"),
    ("", ""),
])
def test_parse_result_id(text, expected):
    assert VardaXMLResultParser._parse_result_id(text) == expected


def test_parse_result_id_needs_text():
    with pytest.raises(TypeError):
        VardaXMLResultParser._parse_result_id(None)


@pytest.mark.parametrize("runtime, expected", [
    ("01:02:03", 3723.0),
    ("00:00:05", 5.0),
    (" -1:30:00", -1800.0),
    ("1_0:00:00", 36000.0),
    ("3723", "3723"),
    ("1:02", "1:02"),
    ("1:2:3:4", "1:2:3:4"),
    ("", ""),
    (5, 5),
    (None, None),
])
def test_process_runtime(tmp_path, runtime, expected):
    result = reader_for(tmp_path)._process_runtime(runtime)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("runtime, error", [
    ("0:0:1.5", ValueError),
    ("1::3", ValueError),
    ("999999999999:00:00", OverflowError),
])
def test_process_runtime_rejects(tmp_path, runtime, error):
    with pytest.raises(error):
        reader_for(tmp_path)._process_runtime(runtime)


@pytest.mark.parametrize("xml, path, default, expected", [
    ("<x:a><x:b>  </x:b></x:a>", "./x:b", "", "  "),
    ("<x:a><x:b/></x:a>", "./x:b", "none", "none"),
    ("<x:a><x:b>first</x:b><x:b>second</x:b></x:a>", "./x:b", "", "first"),
    ("<x:a><x:b/><x:b>second</x:b></x:a>", "./x:b", "", ""),
    ("<x:a><x:c><x:b>deep</x:b></x:c></x:a>", "./x:b", "-", "-"),
    ("<x:a><x:c><x:b>deep</x:b></x:c></x:a>", "./x:c/x:b", "-", "deep"),
])
def test_get_text(tmp_path, xml, path, default, expected):
    assert reader_for(tmp_path)._get_text(element(xml), path, default) == expected


@pytest.mark.parametrize("tag, expected", [
    (f"{{{NS}}}testcase", "testcase"),
    ("{urn:other}testcase", "{urn:other}testcase"),
    ("testcase", "testcase"),
])
def test_remove_ns(tmp_path, tag, expected):
    assert reader_for(tmp_path)._remove_ns(tag) == expected


# --- summaries ---------------------------------------------------------------------------------

@pytest.mark.parametrize("children, expected", [
    ("<x:passed>3</x:passed><x:failed>1</x:failed><x:skip>2</x:skip><x:total>6</x:total>"
     "<x:success_rate>75.5</x:success_rate>",
     [("passed", 3), ("failed", 1), ("skip", 2), ("success_rate", 75.5), ("total_tasks", 6),
      ("applicable_tasks", 4)]),
    ("<x:total_tasks>9</x:total_tasks><x:passed> 2 </x:passed><x:skip>1</x:skip>",
     [("total_tasks", 12), ("passed", 2), ("skip", 1), ("applicable_tasks", 11)]),
    ("<x:passed>1</x:passed><x:skip>0</x:skip><x:passed>4</x:passed>",
     [("passed", 4), ("skip", 0), ("total_tasks", 5), ("applicable_tasks", 5)]),
    ('<o:passed xmlns:o="urn:other">2</o:passed><x:skip>0</x:skip>',
     [("{urn:other}passed", 2), ("skip", 0), ("total_tasks", 2), ("applicable_tasks", 2)]),
])
def test_parse_summary(tmp_path, children, expected):
    summary = reader_for(tmp_path)._parse_summary(element(
        f"<x:testscript><x:summary>{children}</x:summary></x:testscript>"))
    assert list(summary.items()) == expected
    assert type(summary["total_tasks"]) is int


@pytest.mark.parametrize("children, error", [
    ("<x:passed>1</x:passed>", KeyError),
    ("<x:passed/><x:skip>0</x:skip>", TypeError),
    ("<x:passed>1.5</x:passed><x:skip>0</x:skip>", ValueError),
    ("<x:skip>0</x:skip><x:success_rate>high</x:success_rate>", ValueError),
    ('<o:success_rate xmlns:o="urn:other">75.5</o:success_rate><x:skip>0</x:skip>', ValueError),
])
def test_parse_summary_rejects(tmp_path, children, error):
    with pytest.raises(error):
        reader_for(tmp_path)._parse_summary(element(
            f"<x:testscript><x:summary>{children}</x:summary></x:testscript>"))


# What a failing parse leaves in `results`: the job information is stored whole or not at all.
@pytest.mark.parametrize("text, error, kept", [
    (document(suites=[]), IndexError, ["meta"]),
    (document(job(summary="")), IndexError, ["meta"]),
    (document(job(summary="<x:summary><x:passed>1</x:passed></x:summary>")), KeyError, ["meta"]),
    (document(job(suite_info="<x:runtime>0:0:1.5</x:runtime>")), ValueError, []),
    (document(job(WORKED, script(WORKED_BODY, task_id="T-2", summary=""))), IndexError,
     ["meta", "summary", "scripts"]),
])
def test_failing_parse_keeps_what_was_stored(tmp_path, text, error, kept):
    write(tmp_path, text)
    reader = reader_for(tmp_path)
    with pytest.raises(error):
        asyncio.run(reader.parse())
    assert list(reader.results) == kept
    assert not hasattr(reader, "sections_dict")


def test_script_without_summary_fails_after_its_sections_took_their_numbers(tmp_path):
    write(tmp_path, document(job(WORKED, script(WORKED_BODY, task_id="T-2", summary=""))))
    reader = reader_for(tmp_path)
    with pytest.raises(IndexError):
        asyncio.run(reader.parse())
    assert len(reader.results["scripts"]) == 1
    assert reader._sequence_number == 18


# --- scripts -----------------------------------------------------------------------------------


def test_script_without_sections_gives_its_own_record_only(tmp_path):
    reader = parse_text(tmp_path, document(job(script(task_id=""))))
    (record,) = reader.results["scripts"][0]["sections"]
    assert record == {
        "start_time": "", "stop_time": "", "run_time": "", "section_name": "test_a.py",
        "section_id": "test_a.py", "section_type": "testscript", "log_file": "TaskLog.Task-1",
        "log_start": 0, "log_size": -1, "result": "", "description": "", "parent_id": None,
        "parents": [], "source_file": "/suites/test_a.py", "source_line": 0,
        "sequence_number": 1, "steps": "", "id": "1"}


def test_script_without_initinfo_gives_empty_texts(tmp_path):
    text = document(job(f"<x:testscript>{SUMMARY}</x:testscript>"))
    entry = parse_text(tmp_path, text).results["scripts"][0]
    assert entry["meta"] == {"task_id": "", "name": "", "path": ""}
    record = entry["sections"][0]
    assert [record[k] for k in ("section_name", "section_id", "log_file", "description",
                                "source_file")] == ["", "", "", "", ""]


@pytest.mark.parametrize("path, name, expected", [
    ("/tmp/s", "a.py", "/tmp/s/a.py"),
    ("", "a.py", "a.py"),
    ("/tmp/s/", "a.py", "/tmp/s/a.py"),
    ("/tmp/s", "/x/a.py", "/x/a.py"),
    ("/tmp/s", "", "/tmp/s/"),
])
def test_script_source_file(tmp_path, path, name, expected):
    xml = (f"<x:testscript><x:initinfo><x:script><x:name>{name}</x:name><x:path>{path}</x:path>"
           f"</x:script></x:initinfo></x:testscript>")
    assert reader_for(tmp_path)._parse_script(element(xml))[0]["source_file"] == expected


# --- sections ----------------------------------------------------------------------------------


def section_fields(tmp_path, body, *keys):
    """(section_type, section_name, the keys asked for) of every record below the script."""
    records = parse_text(tmp_path, document(job(script(body)))).results["scripts"][0]["sections"]
    return [(r["section_type"], r["section_name"], *(r[k] for k in keys)) for r in records[1:]]


@pytest.mark.parametrize("body, expected", [
    # A cleanup placed first is still emitted last; a second common setup is ignored.
    ("<x:commonCleanup>" + LOGGED + "</x:commonCleanup>"
     "<x:testcase><x:initinfo><x:name>tc</x:name>" + LOGGED + "</x:initinfo></x:testcase>"
     "<x:commonSetup><x:name>one</x:name>" + LOGGED + "</x:commonSetup>"
     "<x:commonSetup><x:name>two</x:name>" + LOGGED + "</x:commonSetup>",
     [("commonSetup", "one", "one"), ("testcase", "tc", "tc"),
      ("commonCleanup", "commonCleanup", "commonCleanup")]),
    # Unnamed identities: the initinfo's own tag, or the common section's type.
    ("<x:commonSetup>" + LOGGED + "</x:commonSetup>"
     "<x:testcase><x:initinfo>" + LOGGED + "</x:initinfo></x:testcase>",
     [("commonSetup", "commonSetup", "commonSetup"), ("testcase", "initinfo", "initinfo")]),
    # An empty id name gives way to the type on a common section only.
    ('<x:commonSetup><x:name>cs</x:name><x:id name=""/>' + LOGGED
     + '<x:subSection><x:name>sub</x:name><x:id name=""/>' + LOGGED + "</x:subSection>"
     "</x:commonSetup>",
     [("commonSetup", "cs", "commonSetup"), ("subsection", "sub", "")]),
    # The id's name attribute counts, not its text.
    ("<x:commonCleanup><x:name>cc</x:name><x:id>ignored</x:id>" + LOGGED + "</x:commonCleanup>",
     [("commonCleanup", "cc", "cc")]),
])
def test_section_names_and_ids(tmp_path, body, expected):
    assert section_fields(tmp_path, body, "section_id") == expected


@pytest.mark.parametrize("identity, expected", [
    ('<x:logfile begin="120" size="300">TaskLog.x</x:logfile>'
     "<x:xref><x:file>a.py</x:file><x:line>12</x:line></x:xref>",
     ("TaskLog.x", "120", "300", "a.py", "12")),
    ("<x:logfile>TaskLog.x</x:logfile><x:xref><x:file>a.py</x:file></x:xref>",
     ("TaskLog.x", 0, -1, "a.py", 0)),
    ("<x:logfile/><x:xref/>", ("", 0, -1, "", 0)),
])
def test_section_log_slice_and_source(tmp_path, identity, expected):
    body = f"<x:commonSetup>{identity}</x:commonSetup>"
    ((_, _, *fields),) = section_fields(tmp_path, body, "log_file", "log_start", "log_size",
                                        "source_file", "source_line")
    assert tuple(fields) == expected


@pytest.mark.parametrize("result, expected", [
    ("<x:result>PASSED</x:result>", "passed"),
    ("<x:result>Passx</x:result>", "passx"),
    ("", ""),
])
def test_section_result_is_lower_cased(tmp_path, result, expected):
    body = f"<x:commonSetup>{result}{LOGGED}</x:commonSetup>"
    assert section_fields(tmp_path, body, "result") == [("commonSetup", "commonSetup", expected)]


def test_section_times_and_description(tmp_path):
    body = ("<x:commonSetup><x:starttime>10:00</x:starttime><x:stoptime>10:01</x:stoptime>"
            "<x:runtime>0:01:00</x:runtime><x:description>Connect</x:description>"
            + LOGGED + "</x:commonSetup>")
    assert section_fields(tmp_path, body, "start_time", "stop_time", "run_time",
                          "description") == [
        ("commonSetup", "commonSetup", "10:00", "10:01", 60.0, "Connect")]


def test_test_case_children_that_become_test_sections(tmp_path):
    body = ("<x:testcase><x:name>not read</x:name><x:result>passed</x:result>"
            "<x:initinfo><x:name>tc</x:name>" + LOGGED + "</x:initinfo>"
            "<x:section><x:name>named</x:name><x:result>passed</x:result>" + LOGGED + "</x:section>"
            "<x:verify><x:result>failed</x:result>" + LOGGED + "</x:verify>"
            "<x:note><x:name>no result</x:name></x:note>"
            '<o:foreign xmlns:o="urn:other"><x:result>passed</x:result>' + LOGGED + "</o:foreign>"
            "<x:subtest><x:result>passed</x:result><x:initinfo><x:name>st</x:name>" + LOGGED
            + "</x:initinfo>"
            "<x:subtest><x:result>passed</x:result><x:initinfo><x:name>nested</x:name>" + LOGGED
            + "</x:initinfo></x:subtest>"
            "</x:subtest>"
            "</x:testcase>")
    assert section_fields(tmp_path, body, "parent_id") == [
        ("testcase", "tc", "1"),
        ("subtest", "st", "2"),
        ("testsection", "named", "2"),
        ("testsection", "verify", "2"),
        ("testsection", "{urn:other}foreign", "2"),
    ]


def test_test_sections_of_one_container_share_their_parents_list(tmp_path):
    body = ("<x:testcase><x:initinfo>" + LOGGED + "</x:initinfo>"
            "<x:a><x:result>passed</x:result>" + LOGGED + "</x:a>"
            "<x:b><x:result>passed</x:result>" + LOGGED + "</x:b></x:testcase>")
    records = parse_text(tmp_path, document(job(script(body)))).results["scripts"][0]["sections"]
    assert records[2]["parents"] == [1, 2] and records[2]["parents"] is records[3]["parents"]


def test_steps_of_a_test_case_come_from_its_initinfo(tmp_path):
    body = ("<x:testcase><x:step><x:name>outside</x:name>" + LOGGED + "</x:step>"
            "<x:initinfo><x:name>tc</x:name>" + LOGGED
            + "<x:step><x:name>inside</x:name>" + LOGGED + "</x:step></x:initinfo></x:testcase>")
    (record,) = parse_text(tmp_path, document(job(script(body)))).results["scripts"][0][
        "sections"][1:]
    assert [s["step_name"] for s in record["steps"]] == ["inside"]


@pytest.mark.parametrize("body, number_taken", [
    ("<x:testcase><x:result>passed</x:result></x:testcase>", False),
    ("<x:commonSetup><x:logfile/></x:commonSetup>", True),
    ("<x:commonSetup><x:xref/></x:commonSetup>", True),
])
def test_sections_missing_a_required_element(tmp_path, body, number_taken):
    write(tmp_path, document(job(WORKED, script(body))))
    reader = reader_for(tmp_path)
    with pytest.raises(IndexError):
        asyncio.run(reader.parse())
    assert [e["meta"]["task_id"] for e in reader.results["scripts"]] == ["Task-1"]
    assert reader._sequence_number == 9 + 1 + number_taken


def test_section_run_time_that_is_no_integer_fails_before_numbering(tmp_path):
    body = "<x:commonSetup><x:runtime>0:00:01.5</x:runtime>" + LOGGED + "</x:commonSetup>"
    write(tmp_path, document(job(script(body))))
    reader = reader_for(tmp_path)
    with pytest.raises(ValueError):
        asyncio.run(reader.parse())
    assert reader._sequence_number == 1


def test_log_slice_that_is_no_number_fails_in_the_index_after_the_document_is_built(tmp_path):
    body = '<x:commonSetup><x:logfile begin="ten">TaskLog</x:logfile><x:xref/></x:commonSetup>'
    write(tmp_path, document(job(script(body))))
    reader = reader_for(tmp_path)
    with pytest.raises(ValueError):
        asyncio.run(reader.parse())
    assert list(reader.results) == ["meta", "summary", "scripts"]
    assert reader.results["scripts"][0]["sections"][1]["log_start"] == "ten"


# --- steps -------------------------------------------------------------------------------------

FULL_STEP = ("<x:step><x:id>s-1</x:id><x:name>ping</x:name><x:starttime>10:00</x:starttime>"
             "<x:stoptime>10:01</x:stoptime><x:runtime>00:01:00</x:runtime>"
             "<x:result>PASSED</x:result>"
             '<x:logfile begin="120" size="300">TaskLog.Task-1</x:logfile>'
             "<x:xref><x:file>a.py</x:file><x:line>7</x:line></x:xref></x:step>")


def test_complete_step_record(tmp_path):
    reader = reader_for(tmp_path)
    (record,) = reader._parse_step_info(element(FULL_STEP))
    step_id = record.pop("id")
    assert list(record.items()) == [
        ("step_id", "s-1"), ("step_name", "ping"), ("start_time", "10:00"),
        ("stop_time", "10:01"), ("run_time", 60.0), ("result", "passed"),
        ("log_file", "TaskLog.Task-1"), ("log_start", "120"), ("log_size", "300"),
        ("source_file", "a.py"), ("source_line", "7")]
    assert uuid.UUID(step_id).version == 4 and str(uuid.UUID(step_id)) == step_id
    (again,) = reader._parse_step_info(element(FULL_STEP))
    assert again["id"] != step_id


def test_every_step_gets_its_own_random_id(tmp_path):
    steps = f"<x:step>{LOGGED}</x:step>" * 1000
    body = f"<x:commonSetup>{LOGGED}{steps}</x:commonSetup>"
    record = parse_text(tmp_path, document(job(script(body)))).results["scripts"][0]["sections"][1]
    ids = [uuid.UUID(step["id"]) for step in record["steps"]]
    assert len(set(ids)) == 1000
    assert {i.version for i in ids} == {4} and {i.variant for i in ids} == {uuid.RFC_4122}


STEP_KEYS = ["step_id", "step_name", "start_time", "stop_time", "run_time", "result", "log_file",
             "log_start", "log_size", "source_file", "source_line", "id"]


# A malformed step keeps the keys stored before the failure; its sub-steps are still read.
@pytest.mark.parametrize("children, keys, values", [
    ("", 7, {"run_time": "", "log_file": ""}),
    ('<x:id name="s-1"/><x:logfile>L</x:logfile>', 9, {"step_id": "", "log_start": 0,
                                                       "log_size": -1}),
    ("<x:name>n</x:name><x:runtime>0:00:01.5</x:runtime>", 0, {}),
    ("<x:runtime>5</x:runtime><x:logfile>L</x:logfile><x:xref/>", 12, {"run_time": "5",
                                                                       "source_line": 0}),
])
def test_step_records_of_partial_steps(tmp_path, children, keys, values):
    xml = f"<x:step>{children}<x:step><x:name>sub</x:name></x:step></x:step>"
    record, sub = reader_for(tmp_path)._parse_step_info(element(xml))
    assert list(record) == STEP_KEYS[:keys]
    assert {k: record[k] for k in values} == values
    assert sub["step_name"] == "sub"


def test_steps_are_flattened_in_pre_order(tmp_path):
    def step(name, *subs):
        return f"<x:step><x:name>{name}</x:name>{''.join(subs)}</x:step>"

    xml = step("a", step("a1", step("a1x")), step("a2"),
               "<x:xref><x:step><x:name>not a sub-step</x:name></x:step></x:xref>")
    records = reader_for(tmp_path)._parse_step_info(element(xml))
    assert [r["step_name"] for r in records] == ["a", "a1", "a1x", "a2"]


@pytest.mark.parametrize("child, is_step", [
    ("<x:step><x:name>sub</x:name></x:step>", True),
    # A tag without a namespace keeps its name through remove_ns.
    ("<step><x:name>sub</x:name></step>", True),
    ('<o:step xmlns:o="urn:other"><x:name>sub</x:name></o:step>', False),
    ("<x:steps><x:name>sub</x:name></x:steps>", False),
])
def test_which_children_are_sub_steps(tmp_path, child, is_step):
    records = reader_for(tmp_path)._parse_step_info(element(f"<x:step>{child}</x:step>"))
    assert [r["step_name"] for r in records] == (["", "sub"] if is_step else [""])


def test_section_steps_concatenate_each_step_with_its_sub_steps(tmp_path):
    steps = ("<x:step><x:name>one</x:name><x:step><x:name>one.1</x:name></x:step></x:step>"
             "<x:step><x:name>two</x:name><x:step><x:name>two.1</x:name></x:step></x:step>")
    body = f"<x:commonSetup>{LOGGED}{steps}</x:commonSetup>"
    record = parse_text(tmp_path, document(job(script(body)))).results["scripts"][0]["sections"][1]
    assert [s["step_name"] for s in record["steps"]] == ["one", "one.1", "two", "two.1"]


class RaisingIds:
    """A stand-in for the module's uuid whose uuid4 raises the given error."""

    def __init__(self, error):
        self.error = error

    def uuid4(self):
        raise self.error


@pytest.mark.parametrize("error", [ValueError("no id"), LookupError("no id")])
def test_ordinary_errors_of_a_step_are_dropped(tmp_path, monkeypatch, error):
    monkeypatch.setattr(xml_results, "uuid", RaisingIds(error))
    body = f"<x:commonSetup>{LOGGED}{FULL_STEP}</x:commonSetup>"
    record = parse_text(tmp_path, document(job(script(body)))).results["scripts"][0]["sections"][1]
    assert list(record["steps"][0]) == STEP_KEYS[:-1]


@pytest.mark.parametrize("error", [KeyboardInterrupt, asyncio.CancelledError, SystemExit])
def test_interrupts_inside_a_step_stop_the_reader(tmp_path, monkeypatch, error):
    monkeypatch.setattr(xml_results, "uuid", RaisingIds(error()))
    body = f"<x:commonSetup>{LOGGED}{FULL_STEP}</x:commonSetup>"
    write(tmp_path, document(job(script(body))))
    reader = reader_for(tmp_path)
    with pytest.raises(error):
        asyncio.run(reader.parse())
    assert reader.results["scripts"] == []


def nested_steps(depth):
    return "<x:step><x:name>s</x:name>" * depth + "</x:step>" * depth


def test_nesting_deeper_than_the_recursion_limit_raises_recursion_error(tmp_path):
    body = f"<x:commonSetup>{LOGGED}{nested_steps(sys.getrecursionlimit() + 1)}</x:commonSetup>"
    write(tmp_path, document(job(script(body))))
    reader = reader_for(tmp_path)
    with pytest.raises(RecursionError):
        asyncio.run(reader.parse())
    # Within the limit the whole chain is read.
    steps = reader._parse_step_info(element(nested_steps(sys.getrecursionlimit() // 2)))
    assert len(steps) == sys.getrecursionlimit() // 2


def test_very_deep_steps_under_a_raised_limit_do_not_overflow_the_stack(tmp_path):
    # In a child: should the stack run out, only that process dies.
    write(tmp_path, document(job(script(
        f"<x:commonSetup>{LOGGED}{nested_steps(200_000)}</x:commonSetup>"))))
    code = textwrap.dedent(f"""
        import asyncio, sys
        from pathlib import Path
        from zerith.log.commands.parser.xml_results import VardaXMLResultParser

        class ArchiveDir:
            dir = Path({str(tmp_path)!r})
            file = "run.zip"

        sys.setrecursionlimit(1_000_000)
        reader = asyncio.run(VardaXMLResultParser(ArchiveDir()).parse())
        print(len(reader.results["scripts"][0]["sections"][1]["steps"]))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "200000"


# --- loading and untrusted documents ------------------------------------------------------------


def test_document_is_loaded_in_a_worker_thread_that_is_gone_afterwards(tmp_path):
    write(tmp_path, document(job(WORKED)))

    class Probe(VardaXMLResultParser):
        def get_root(self):
            self.thread = threading.current_thread()
            return super().get_root()

    before = pool_threads()
    reader = Probe(ArchiveDir(tmp_path))
    asyncio.run(reader.parse())
    assert reader.thread.name.startswith("ThreadPoolExecutor")
    assert not reader.thread.is_alive()
    assert pool_threads() == before


def test_get_root_returns_the_parsed_document(tmp_path):
    write(tmp_path, document(job()))
    root = reader_for(tmp_path).get_root()
    assert isinstance(root, ElementTree.ElementTree)
    assert root.getroot().tag == f"{{{NS}}}ResultsDetails"


@pytest.mark.asyncio
async def test_cancelled_parse_leaves_its_load_to_finish_alone(tmp_path):
    write(tmp_path, document(job(WORKED)))
    started, release = threading.Event(), threading.Event()

    class Slow(VardaXMLResultParser):
        def get_root(self):
            self.thread = threading.current_thread()
            started.set()
            release.wait(30)
            return super().get_root()

    reader = Slow(ArchiveDir(tmp_path))
    task = asyncio.ensure_future(reader.parse())
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, started.wait, 30)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The cancellation did not wait for the load: it is still going, and its
    # worker ends on its own once released.
    assert reader.thread.is_alive()
    release.set()
    await loop.run_in_executor(None, reader.thread.join, 30)
    assert not reader.thread.is_alive()
    assert reader.results == {}


def many_scripts(count, cases=100):
    case = "<x:testcase><x:result>PASSED</x:result><x:initinfo><x:name>tc</x:name>" + LOGGED + "</x:initinfo></x:testcase>"
    return document(job(*(script(case * cases, task_id=f"Task-{n}") for n in range(count))))


@pytest.mark.asyncio
@pytest.mark.parametrize("broken", [False, True], ids=["complete", "failing"])
async def test_the_loop_sees_the_results_as_they_were_or_complete(tmp_path, broken):
    """The records are built off the loop; a coroutine looking at the reader at every turn of the
    loop meanwhile sees it untouched or as the parse left it (a failed parse keeps what it had
    stored: the job information and summary, and the scripts before the failing one)."""
    text = many_scripts(400)  # 40,000 test cases
    if broken:
        text = text.replace("</x:jobexecution>", script(summary="") + "</x:jobexecution>")
    write(tmp_path, text)
    reader, parsing = await parse_watched_whole(VardaXMLResultParser, ArchiveDir(tmp_path))
    assert list(reader.results) == ["meta", "summary", "scripts"]
    assert len(reader.results["scripts"]) == 400
    if broken:
        assert isinstance(parsing.exception(), IndexError)
        assert not hasattr(reader, "sections_dict")
        assert reader._sequence_number == 400 * 101 + 1
    else:
        assert parsing.result() is reader
        assert reader._sequence_number == len(reader.sections_dict) == 400 * 101
        assert sections_of(reader) == sections_of(await reader_for(tmp_path).parse())


@pytest.mark.asyncio
async def test_a_parse_cancelled_mid_build_leaves_the_reader_as_it_was(tmp_path):
    write(tmp_path, many_scripts(300))
    building = []

    class Watched(VardaXMLResultParser):
        def _parse_job(self, root_element):
            building.append(True)
            return super()._parse_job(root_element)

    reader = Watched(ArchiveDir(tmp_path))
    before = pool_threads()
    watch = ParseWatch(reader)
    parsing = await watch.run(lambda task: building and task.cancel())
    assert parsing.cancelled()
    assert await pool_threads_gone(before)
    assert watch.only_whole_states_seen()
    assert reader.results == {} and reader._sequence_number == 0
    await reader.parse()
    assert reader._sequence_number == 300 * 101


class ByElementTree(VardaXMLResultParser):
    """The reader with a get_root of its own: what that loads (ElementTree's tree) is what the
    reader methods are handed, as a host that loads the document itself would have it."""

    def get_root(self):
        return super().get_root()


def without_step_ids(results):
    for entry in results["scripts"]:
        for record in entry["sections"]:
            for step in record["steps"] or ():
                assert uuid.UUID(step.pop("id")).version == 4
    return results


def read_both_ways(directory):
    """What the reader makes of the document as it loads it, and of ElementTree's tree of it: its
    results (step ids aside), or its error's type, text, code and position."""
    def outcome(reader_class):
        try:
            return without_step_ids(asyncio.run(reader_class(ArchiveDir(directory)).parse()).results)
        except Exception as error:  # noqa: BLE001 - compared
            return (type(error), str(error), getattr(error, "code", None), getattr(error, "position", None))
    return outcome(VardaXMLResultParser), outcome(ByElementTree)


def in_suite(name="", identity=LOGGED, doctype="", declaration='<?xml version="1.0"?>', namespace=NS):
    """A document whose test suite is named `name` and whose common setup has `identity`."""
    body = f"<x:commonSetup><x:name>setup</x:name>{identity}{FULL_STEP}</x:commonSetup>"
    info = f"<x:initinfo><x:name>{name}</x:name></x:initinfo>"
    text = document(job(script(body), suite_info=info), namespace=namespace)
    return text.replace('<?xml version="1.0"?>\n', f"{declaration}\n{doctype}", 1)


READ_ALIKE = {
    "comments and instructions inside texts and between elements": (
        in_suite("night<!-- a -->ly<?pi data?> run", "<!-- b --><?pi?>" + LOGGED), "nightly run"),
    "CDATA, character references and predefined entities": (
        in_suite("<![CDATA[a<b]]>&#x263A;&#9731;&lt;&amp;&quot;"), "a<b\u263a\u2603<&\""),
    "entities declared in the document, in texts and attributes": (
        in_suite("&who; ran", '<x:logfile begin="&n;0" size="&#51;">TaskLog.&who;</x:logfile><x:xref/>',
                 doctype='<!DOCTYPE x:ResultsDetails [<!ENTITY who "Ann &amp; Bo"><!ENTITY n "1">]>'),
        "Ann & Bo ran"),
    "texts of any script, spread over lines": (
        in_suite("\n  Pr\u00fcfung \u2713 \U0001F600\r\n", "\n  " + LOGGED.replace("><", ">\n  \t<") + "\n"),
        "\n  Pr\u00fcfung \u2713 \U0001F600\n"),
    "attributes of another namespace beside plain ones": (
        in_suite("n", '<x:logfile x:begin="5" begin="7" size="9">L</x:logfile><x:xref/>'), "n"),
    "the namespace declared as the default one": (
        in_suite("d").replace("x:", "").replace(f'xmlns:x="{NS}"', f'xmlns="{NS}"'), "d"),
}


@pytest.mark.parametrize("text, suite_name", READ_ALIKE.values(), ids=READ_ALIKE)
def test_the_document_reads_as_elementtree_reads_it(tmp_path, text, suite_name):
    write(tmp_path, text)
    here, by_elementtree = read_both_ways(tmp_path)
    assert here == by_elementtree
    assert here["meta"]["suite_name"] == suite_name
    assert here["scripts"][0]["sections"][1]["steps"][0]["step_name"] == "ping"


def test_parse_builds_no_elementtree_tree_unless_get_root_is_overridden(tmp_path, monkeypatch):
    # The records' texts would be the tree's, and would keep its memory in use.
    write(tmp_path, document(job(WORKED)))

    def refused(*args, **kwargs):
        raise RuntimeError("ElementTree.parse called")

    monkeypatch.setattr(ElementTree, "parse", refused)
    reader = asyncio.run(reader_for(tmp_path).parse())
    assert numbering(reader.results["scripts"][0]["sections"]) == WORKED_NUMBERS
    with pytest.raises(RuntimeError, match="ElementTree.parse called"):
        asyncio.run(ByElementTree(ArchiveDir(tmp_path)).parse())


@pytest.mark.parametrize("encoding", ["utf-8-sig", "utf-16", "iso-8859-1", "cp1252"])
def test_a_document_in_any_encoding_it_declares_reads_alike(tmp_path, encoding):
    declared = "utf-8" if encoding == "utf-8-sig" else encoding
    text = in_suite("caf\u00e9 \u20ac" if encoding == "cp1252" else "caf\u00e9",
                    declaration=f'<?xml version="1.0" encoding="{declared}"?>')
    (tmp_path / "ResultsDetails.xml").write_bytes(text.encode(encoding))
    here, by_elementtree = read_both_ways(tmp_path)
    assert here == by_elementtree
    assert here["meta"]["suite_name"].startswith("caf\u00e9")


BROKEN = {
    "an unclosed root": "<x:ResultsDetails",
    "an empty file": "",
    "a mismatched end tag": in_suite().replace("</x:jobexecution>", "</x:job>"),
    "an entity no declaration gives": in_suite("&nope;"),
    "an entity skipped for an external DTD": in_suite(
        "&nope;", doctype='<!DOCTYPE x:ResultsDetails SYSTEM "none.dtd">'),
    "an unbound prefix": in_suite("<y:name/>"),
    "text after the root": in_suite() + "<after/>",
    "a character no XML allows": in_suite("\x01"),
    "an encoding no codec knows": in_suite(declaration='<?xml version="1.0" encoding="no-such-codec"?>'),
}


@pytest.mark.parametrize("text", BROKEN.values(), ids=BROKEN)
def test_a_broken_document_fails_as_elementtree_fails(tmp_path, text):
    write(tmp_path, text)
    here, by_elementtree = read_both_ways(tmp_path)
    assert here == by_elementtree
    assert here[0] in (ElementTree.ParseError, LookupError)
    if here[0] is ElementTree.ParseError:
        assert re.search(r": line \d+, column \d+$", here[1]) and isinstance(here[2], int)


@pytest.mark.parametrize("text, error", [
    (None, FileNotFoundError),
    ("<x:ResultsDetails", ElementTree.ParseError),
    ("", ElementTree.ParseError),
])
def test_unreadable_documents_fail_with_the_loaders_error(tmp_path, text, error):
    if text is not None:
        write(tmp_path, text)
    reader = reader_for(tmp_path)
    before = pool_threads()
    with pytest.raises(error):
        asyncio.run(reader.parse())
    assert reader.results == {}
    assert pool_threads() == before


LAUGHS = "".join(
    f'<!ENTITY l{i} "{f"&l{i - 1};" * 10}">' for i in range(1, 10))


@pytest.mark.parametrize("doctype, reference", [
    # Exponential expansion.
    (f'<!DOCTYPE x:ResultsDetails [<!ENTITY l0 "lol">{LAUGHS}]>', "&l9;"),
    # One large entity used many times.
    (f'<!DOCTYPE x:ResultsDetails [<!ENTITY big "{"x" * 100_000}">]>', "&big;" * 20_000),
])
def test_entity_expansion_is_refused(tmp_path, doctype, reference):
    info = f"<x:initinfo><x:name>{reference}</x:name></x:initinfo>"
    text = document(job(suite_info=info)).replace("?>\n", f"?>\n{doctype}", 1)
    write(tmp_path, text)
    reader = reader_for(tmp_path)
    with pytest.raises(ElementTree.ParseError, match="amplification|entity"):
        asyncio.run(reader.parse())
    assert reader.results == {}


def test_external_entities_are_never_read(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("top secret")
    doctype = f'<!DOCTYPE x:ResultsDetails [<!ENTITY leak SYSTEM "file://{secret}">]>'
    info = "<x:initinfo><x:name>&leak;</x:name></x:initinfo>"
    write(tmp_path, document(job(suite_info=info)).replace("?>\n", f"?>\n{doctype}", 1))
    with pytest.raises(ElementTree.ParseError, match="undefined entity"):
        asyncio.run(reader_for(tmp_path).parse())


def test_no_external_document_is_fetched(tmp_path):
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen()
        server.settimeout(0)
        url = f"http://127.0.0.1:{server.getsockname()[1]}"
        doctype = (f'<!DOCTYPE x:ResultsDetails SYSTEM "{url}/schema.dtd" '
                   f'[<!ENTITY % remote SYSTEM "{url}/more.dtd"> %remote;]>')
        info = "<x:initinfo><x:name>nightly</x:name></x:initinfo>"
        write(tmp_path, document(job(suite_info=info)).replace("?>\n", f"?>\n{doctype}", 1))
        reader = asyncio.run(reader_for(tmp_path).parse())
        with pytest.raises(BlockingIOError):
            server.accept()
    assert reader.results["meta"]["suite_name"] == "nightly"


@pytest.fixture
def expat_without_limits(monkeypatch):
    import pyexpat

    monkeypatch.setattr(pyexpat, "version_info", (2, 2, 9))


@pytest.mark.parametrize("doctype", [
    '<!DOCTYPE x:ResultsDetails [<!ENTITY name "nightly">]>',
    '<!DOCTYPE x:ResultsDetails [<!ENTITY % p "x">]>',
])
def test_an_expat_without_limits_reads_no_entity_declaration(tmp_path, expat_without_limits,
                                                             doctype):
    info = "<x:initinfo><x:name>nightly</x:name></x:initinfo>"
    write(tmp_path, document(job(suite_info=info)).replace("?>\n", f"?>\n{doctype}", 1))
    reader = reader_for(tmp_path)
    with pytest.raises(ElementTree.ParseError, match="entity"):
        asyncio.run(reader.parse())
    assert reader.results == {}


@pytest.mark.parametrize("text, error", [
    (document(job(WORKED)), None),
    ("<x:ResultsDetails", ElementTree.ParseError),
])
def test_an_expat_without_limits_still_reads_plain_documents(tmp_path, expat_without_limits,
                                                            text, error):
    write(tmp_path, text)
    if error is None:
        assert len(asyncio.run(reader_for(tmp_path).parse()).sections_dict) == 9
    else:
        with pytest.raises(error):
            asyncio.run(reader_for(tmp_path).parse())


# --- the namespace setting ---------------------------------------------------------------------


def test_namespace_is_a_setting_of_the_class(tmp_path, monkeypatch):
    other = "urn:example:results"
    write(tmp_path, document(job(WORKED), namespace=other))
    with pytest.raises(IndexError):  # no test suite in the default namespace
        asyncio.run(reader_for(tmp_path).parse())
    monkeypatch.setattr(VardaXMLResultParser, "NS", {"x": other})
    reader = asyncio.run(reader_for(tmp_path).parse())
    assert numbering(reader.results["scripts"][0]["sections"]) == WORKED_NUMBERS
    assert reader._remove_ns(f"{{{other}}}step") == "step"
    assert reader._remove_ns(f"{{{NS}}}step") == f"{{{NS}}}step"


def without_namespace(text):
    """The same document with its elements in no namespace."""
    return text.replace(f' xmlns:x="{NS}"', "").replace("<x:", "<").replace("</x:", "</")


@pytest.mark.parametrize("plain", [True, False], ids=["document-without-namespace", "namespaced-document"])
def test_an_empty_namespace_matches_what_elementtree_matches(tmp_path, monkeypatch, plain):
    # ElementTree reads {"x": ""} as "no namespace": ./x:a matches <a>, never <x:a xmlns:x="...">.
    text = document(job(WORKED, script(task_id="Task-2")))
    text = without_namespace(text) if plain else text
    empty = {"x": ""}
    monkeypatch.setattr(VardaXMLResultParser, "NS", empty)
    root = ElementTree.fromstring(text)
    scripts = root.findall("./x:testsuite/x:jobexecution/x:testscript", empty)
    reader = reader_for(tmp_path)
    for path in ("./x:testsuite/x:summary/x:passed", "./x:testsuite/x:jobexecution", "./x:nothing"):
        found = root.findall(path, empty)
        assert reader._get_text(root, path, "-") == ((found[0].text or "-") if found else "-")
    if not scripts:
        with pytest.raises(IndexError):  # no test suite, as findall finds none
            parse_text(tmp_path, text)
        return
    reader = parse_text(tmp_path, text)
    assert [entry["meta"]["task_id"] for entry in reader.results["scripts"]] == [
        s.find("./x:initinfo/x:taskid", empty).text for s in scripts] == ["Task-1", "Task-2"]
    assert numbering(reader.results["scripts"][0]["sections"]) == WORKED_NUMBERS
    assert reader._remove_ns("testcase") == "testcase"


# --- through the archive object -----------------------------------------------------------------

TASK_LOG = "".join(f"line {n}\n" for n in range(10))


def test_archive_object_reads_a_zip_with_results_details(tmp_path):
    body = ("<x:commonSetup><x:name>connect</x:name>"
            '<x:logfile begin="7" size="14">TaskLog.Task-1</x:logfile><x:xref/>'
            + FULL_STEP + "</x:commonSetup>")
    info = "<x:initinfo><x:name>nightly</x:name><x:jobid>nightly-7654321</x:jobid></x:initinfo>"
    path = tmp_path / "nightly.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("ResultsDetails.xml", document(job(script(body), suite_info=info)))
        zf.writestr("TaskLog.Task-1", TASK_LOG)
    with Archive(path) as archive:
        reader = asyncio.run(archive.parse_archive())
        assert type(reader) is VardaXMLResultParser and archive.results is reader
        overview = reader.get_overview()
        assert overview["job"] == "nightly" and overview["result_id"] == "7654321"
        assert overview["archive_location"] == str(path)
        assert reader.get_task_names() == [{"task_id": "Task-1", "sequence_number": 0}]
        section = reader.get_section("2")
        assert section["section_name"] == "connect"
        assert section["steps"][0]["step_name"] == "ping"
        page = asyncio.run(section.read_logs())
        assert page["file_content"] == TASK_LOG[7:21]


def test_archive_object_shows_a_broken_document_as_failed(tmp_path):
    path = tmp_path / "broken.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("ResultsDetails.xml", document(suites=[]))
    with Archive(path) as archive:
        with pytest.raises(IndexError):
            asyncio.run(archive.parse_archive())
        assert archive.results is None
