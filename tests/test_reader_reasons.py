"""A results document that lacks a key, an attribute or an element its reader must read, or holds a
value of the wrong kind where it reads one: the archive is listed as errored, and the reason the
viewer gives names the document and what is wrong. The error keeps the type it had (KeyError with
the key as its args, IndexError where the first of no matches is taken, ValueError for a Robot item
without a status, AttributeError, TypeError or ValueError for a value of the wrong kind), so that
callers catching those still do."""

import copy
import json
import zipfile

import pytest
import yaml
from aiohttp.test_utils import TestClient, TestServer

from test_mopline_results import device, document as clean_document, step, task as clean_task
from test_robot_results import output, status, suite
from test_server import archive_dir  # noqa: F401  (fixture)
from test_xml_results import LOGGED, SUMMARY, document as details_document, job, script
from zerith.log.commands.archive import Archive
from zerith.log.commands.server import LogViewerServer

START = "2024-05-06 07:08:00"


def job_report():
    section = {"id": "connect-1", "name": "connect", "type": "TestSection", "starttime": START,
               "stoptime": START, "runtime": 1.0, "logs": {"file": "TaskLog.Task-1", "begin": 0, "size": 4}}
    plugin = {"name": "prepare", "type": "PrePlugin", "starttime": START, "stoptime": START, "runtime": 1.0}
    task = {"id": "Task-1", "name": "check_routes", "type": "Task", "summary": {"passed": 1, "total": 1},
            "plugins": {"pre": [plugin]}, "sections": [section]}
    return {"name": "nightly", "id": "nightly-1234567", "submitter": "tester", "runtime": 3.0,
            "starttime": START, "stoptime": START, "summary": {"passed": 1, "total": 1}, "tasks": [task]}


def without(document, *path):
    """A copy of `document` with the key or item at `path` taken away."""
    changed = copy.deepcopy(document)
    *above, last = path
    holder = changed
    for step_ in above:
        holder = holder[step_]
    del holder[last]
    return changed


def with_value(document, *path_and_value):
    """A copy of `document` with `value` at `path` (the last argument is the value)."""
    *path, value = path_and_value
    changed = copy.deepcopy(document)
    *above, last = path
    holder = changed
    for step_ in above:
        holder = holder[step_]
    holder[last] = value
    return changed


def as_json(report):
    return {"results.json": json.dumps({"report": report}), "TaskLog.Task-1": "log\n"}


def as_yaml(report):
    return {"results.yaml": yaml.safe_dump({"report": report}), "TaskLog.Task-1": "log\n"}


def clean(document):
    return {"CleanResultsDetails.yaml": yaml.safe_dump(document, sort_keys=False), "TaskLog.clean": "log\n"}


CLEAN = clean_document({"erase": clean_task({"rtr1": device({"s1": step("reload")})})})
TASK = ("tasks", 0)
SECTION_LOGS = (*TASK, "sections", 0, "logs")
PROCESSOR = {"name": "collect", "type": "Processor", "logs": {"file": "TaskLog.Task-1", "begin": 0}}
WITH_PROCESSOR = with_value(job_report(), *TASK, "sections", 0, "processors", {"pre": [PROCESSOR]})
CASE = ("<x:testcase><x:result>PASSED</x:result><x:initinfo><x:name>tc_ping</x:name>{}</x:initinfo>"
        "</x:testcase>")
ROBOT_TEST = '<test id="s1-t1" name="T">' + status() + "</test>"

# (archive's files, the type raised, the missing key of a KeyError, the reason)
CASES = {
    # Job reports.
    "report without id": (as_json(without(job_report(), "id")), KeyError, "id",
                          "results.json: the job report lacks the key 'id'"),
    "report without name": (as_json(without(job_report(), "name")), KeyError, "name",
                            "results.json: the job report lacks the key 'name'"),
    "report without summary": (as_yaml(without(job_report(), "summary")), KeyError, "summary",
                               "results.yaml: the job report lacks the key 'summary'"),
    "task without id": (as_json(without(job_report(), *TASK, "id")), KeyError, "id",
                        "results.json: the task 'check_routes' lacks the key 'id'"),
    "task without name": (as_json(without(job_report(), *TASK, "name")), KeyError, "name",
                          "results.json: the task of id 'Task-1' lacks the key 'name'"),
    "task without type": (as_json(without(job_report(), *TASK, "type")), KeyError, "type",
                          "results.json: the task 'check_routes' lacks the key 'type'"),
    "task without summary": (as_json(without(job_report(), *TASK, "summary")), KeyError, "summary",
                             "results.json: the task 'check_routes' lacks the key 'summary'"),
    "plugin without type": (as_json(without(job_report(), *TASK, "plugins", "pre", 0, "type")), KeyError,
                            "type", "results.json: the plugin 'prepare' lacks the key 'type'"),
    "section without type": (as_yaml(without(job_report(), *TASK, "sections", 0, "type")), KeyError, "type",
                             "results.yaml: the section 'connect' lacks the key 'type'"),
    "section without name": (as_json(without(job_report(), *TASK, "sections", 0, "name")), KeyError, "name",
                             "results.json: the section of id 'connect-1' lacks the key 'name'"),
    "section without start": (as_json(without(job_report(), *TASK, "sections", 0, "starttime")), KeyError,
                              "starttime", "results.json: the section 'connect' lacks the key 'starttime'"),
    "section logs without file": (as_json(without(job_report(), *TASK, "sections", 0, "logs", "file")),
                                  KeyError, "file",
                                  "results.json: the 'logs' of the section 'connect' lacks the key 'file'"),
    "document not a mapping": ({"results.json": "[1, 2]"}, AttributeError, None,
                               "results.json: the document is a list, not a mapping"),
    "empty yaml document": ({"results.yaml": ""}, AttributeError, None,
                            "results.yaml: the document is empty (null), not a mapping"),
    "report not a mapping": ({"results.json": json.dumps({"report": ["nightly"]})}, TypeError, None,
                             "results.json: the job report is a list, not a mapping"),
    "empty yaml report": ({"results.yaml": "report:\n"}, TypeError, None,
                          "results.yaml: the job report is empty (null), not a mapping"),
    "section logs begin not a number": (as_json(with_value(job_report(), *SECTION_LOGS, "begin", "abc")),
                                        ValueError, None,
                                        "results.json: the 'logs' of the section 'connect' has a 'begin' "
                                        "that is not a whole number: 'abc'"),
    "section logs begin null": (as_json(with_value(job_report(), *SECTION_LOGS, "begin", None)), TypeError,
                                None, "results.json: the 'logs' of the section 'connect' has a 'begin' that "
                                      "is not a whole number: None"),
    "section logs size not a number": (as_yaml(with_value(job_report(), *SECTION_LOGS, "size", "all")),
                                       ValueError, None,
                                       "results.yaml: the 'logs' of the section 'connect' has a 'size' that "
                                       "is not a whole number: 'all'"),
    "processor logs begin not a number": (
        as_json(with_value(WITH_PROCESSOR, *TASK, "sections", 0, "processors", "pre", 0, "logs", "begin",
                           "abc")), ValueError, None,
        "results.json: the 'logs' of the processor 'collect' has a 'begin' that is not a whole number: 'abc'"),
    # Clean runs.
    "clean run without initinfo": (clean(without(CLEAN, "initinfo")), KeyError, "initinfo",
                                   "CleanResultsDetails.yaml: the document lacks the key 'initinfo'"),
    "clean run without cli": (clean(without(CLEAN, "initinfo", "cli")), KeyError, "cli",
                              "CleanResultsDetails.yaml: the document's initinfo lacks the key 'cli'"),
    "clean run without summary": (clean(without(CLEAN, "summary")), KeyError, "summary",
                                  "CleanResultsDetails.yaml: the document lacks the key 'summary'"),
    "clean task without devices": (clean(without(CLEAN, "tasks", "erase", "devices")), KeyError, "devices",
                                   "CleanResultsDetails.yaml: the task 'erase' lacks the key 'devices'"),
    "clean task log without size": (clean(without(CLEAN, "tasks", "erase", "logfile", "size")), KeyError,
                                    "size", "CleanResultsDetails.yaml: the logfile of the task 'erase' "
                                            "lacks the key 'size'"),
    "clean task summary without pass": (clean(without(CLEAN, "tasks", "erase", "summary", "pass")), KeyError,
                                        "pass", "CleanResultsDetails.yaml: a task's summary lacks the key "
                                                "'pass' (the task 'erase')"),
    "clean device without result": (clean(without(CLEAN, "tasks", "erase", "devices", "rtr1", "result")),
                                    KeyError, "result",
                                    "CleanResultsDetails.yaml: the device 'rtr1' lacks the key 'result'"),
    # Results-details documents.
    "details without testsuite": ({"ResultsDetails.xml": details_document(suites=[])}, IndexError, None,
                                  "ResultsDetails.xml: <ResultsDetails> lacks a <testsuite> element of the "
                                  "namespace 'urn:zerith:varda:ResultsDetails'"),
    "details without summary": ({"ResultsDetails.xml": details_document(job(summary=""))}, IndexError, None,
                                "ResultsDetails.xml: the <testsuite> lacks a <summary> element"),
    "details summary without skip": (
        {"ResultsDetails.xml": details_document(job(summary="<x:summary><x:passed>1</x:passed></x:summary>"))},
        KeyError, "skip", "ResultsDetails.xml: the <summary> of the <testsuite> lacks a <skip> element"),
    "details script without summary": (
        {"ResultsDetails.xml": details_document(job(script(summary="")))}, IndexError, None,
        "ResultsDetails.xml: the <testscript> 'test_a.py' lacks a <summary> element"),
    "details case without initinfo": (
        {"ResultsDetails.xml": details_document(job(script("<x:testcase><x:result>PASSED</x:result>"
                                                           "</x:testcase>")))}, IndexError, None,
        "ResultsDetails.xml: a <testcase> of the testscript 'test_a.py' lacks an <initinfo> element"),
    "details case without logfile": (
        {"ResultsDetails.xml": details_document(job(script(CASE.format("<x:xref/>"))))}, IndexError, None,
        "ResultsDetails.xml: the testcase 'tc_ping' lacks a <logfile> element"),
    "details case without xref": (
        {"ResultsDetails.xml": details_document(job(script(CASE.format("<x:logfile>TaskLog.Task-1</x:logfile>"))))},
        IndexError, None, "ResultsDetails.xml: the testcase 'tc_ping' lacks an <xref> element"),
    # xUnit documents.
    "testcase without name": ({"xunit.xml": '<testsuites><testsuite name="unit"><testcase classname="c"/>'
                                            "</testsuite></testsuites>"}, KeyError, "name",
                              "xunit.xml: a <testcase> of the testsuite 'unit' lacks the attribute 'name'"),
    "testcase of a bare suite without name": ({"xunit.xml": '<testsuite><testcase classname="c"/></testsuite>'},
                                              KeyError, "name",
                                              "xunit.xml: a <testcase> lacks the attribute 'name'"),
    "property without name": ({"xunit.xml": '<testsuite name="unit"><properties><property value="1"/>'
                                            '</properties><testcase name="t"/></testsuite>'}, KeyError, "name",
                              "xunit.xml: a <property> of the testsuite 'unit' lacks the attribute 'name'"),
    "property without value": ({"xunit.xml": '<testsuite name="unit"><properties><property name="seed"/>'
                                             '</properties><testcase name="t"/></testsuite>'}, KeyError, "value",
                               "xunit.xml: the <property> 'seed' of the testsuite 'unit' lacks the attribute "
                               "'value'"),
    "suite with a blank script": ({"xunit.xml": '<testsuite name="unit"><properties>'
                                                '<property name="script" value=" "/></properties>'
                                                '<testcase name="t"/></testsuite>'}, IndexError, None,
                                  "xunit.xml: the <property> 'script' of the testsuite 'unit' has a blank "
                                  "value"),
    "bare suite with an empty script": ({"xunit.xml": '<testsuite><properties><property name="script" '
                                                      'value=""/></properties><testcase name="t"/>'
                                                      "</testsuite>"}, IndexError, None,
                                        "xunit.xml: the <property> 'script' has a blank value"),
    # Robot Framework outputs.
    "output without statistics": ({"output.xml": output(suite(), statistics=False)}, IndexError, None,
                                  "output.xml: <robot> lacks a <statistics> element"),
    "statistics without total": ({"output.xml": output(suite()).replace("<total>", "<other>").replace(
        "</total>", "</other>")}, IndexError, None, "output.xml: <statistics> lacks a <total> element"),
    "total row without pass": ({"output.xml": output(suite(), total='<stat fail="0">All Tests</stat>')},
                               KeyError, "pass", "output.xml: the <stat> 'All Tests' lacks the attribute 'pass'"),
    "task total row without fail": ({"output.xml": output(suite(), total='<stat pass="1">All Tasks</stat>')},
                                    KeyError, "fail",
                                    "output.xml: the <stat> 'All Tasks' lacks the attribute 'fail'"),
    "suite without name": ({"output.xml": output('<suite id="s1">' + status() + "</suite>")}, KeyError, "name",
                           "output.xml: the <suite> of id 's1' lacks the attribute 'name'"),
    "suite without id": ({"output.xml": output('<suite name="Main">' + status() + "</suite>")}, KeyError, "id",
                         "output.xml: the <suite> 'Main' lacks the attribute 'id'"),
    "test without name": ({"output.xml": output(suite(ROBOT_TEST.replace(' name="T"', "")))}, KeyError, "name",
                          "output.xml: the <test> of id 's1-t1' lacks the attribute 'name'"),
    "test without status": ({"output.xml": output(suite('<test id="s1-t1" name="T"></test>'))}, ValueError, None,
                            "output.xml: the <test> 'T' lacks a <status> element"),
    "run without status": ({"output.xml": output(suite(stat=""))}, ValueError, None,
                           "output.xml: no top-level <suite> has a <status> element"),
}


def write_zip(path, files):
    with zipfile.ZipFile(path, "w") as zf:
        for name, text in files.items():
            zf.writestr(name, text)
    return path


@pytest.mark.asyncio
@pytest.mark.parametrize("case", list(CASES))
async def test_the_reason_names_the_document_and_what_is_wrong(archive_dir, case):
    files, error_type, key, reason = CASES[case]
    path = write_zip(archive_dir / "run.zip", files)

    # The reader's error, as a caller of the archive object catches it.
    archive = Archive(path)
    try:
        with pytest.raises(error_type) as caught:
            await archive.parse_archive()
    finally:
        archive.__exit__(None, None, None)
    assert str(caught.value) == reason
    if error_type is KeyError:
        assert caught.value.args == (key,)

    # The archive list and the archive's own page, as the viewer serves them.
    client = TestClient(TestServer(LogViewerServer(), host="127.0.0.1"))
    await client.start_server()
    try:
        (listed,) = (await (await client.get("/results")).json())["results"]
        assert (listed["result_id"], listed["status"]) == ("LOG0000001", "errored")
        body = await (await client.get("/results/LOG0000001")).json()
        assert body["status"] == "errored"
        assert body["error"] == f"Archive LOG0000001 could not be read: {reason}"
    finally:
        await client.close()


def test_a_reason_is_kept_when_the_error_is_pickled():
    """A reader's error that crosses a process boundary keeps its key and its text."""
    import pickle

    from zerith.log.commands.parser._reader_errors import MissingKey

    error = MissingKey("id")
    assert str(error) == "'id'"  # without a reason it reads as any KeyError
    error.reason = "results.json: the job report lacks the key 'id'"
    copied = pickle.loads(pickle.dumps(error))
    assert isinstance(copied, KeyError) and copied.args == ("id",)
    assert str(copied) == "results.json: the job report lacks the key 'id'"
