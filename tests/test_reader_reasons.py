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

from test_mopline_results import device, document as clean_document, log, step, task as clean_task
from test_robot_results import output, status, suite
from test_server import archive_dir  # noqa: F401  (fixture)
from test_xml_results import LOGGED, NS, SUMMARY, document as details_document, job, script
from zerith.log.commands.archive import Archive
from zerith.log.commands.parser._reader_errors import MissingKey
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


# Values of the wrong kind, and documents with two faults: the first fault the reading meets
# decides the error's type, whatever comes after it (a log slice is read only once every record
# is made).
SECOND = {"id": "second-1", "name": "second", "type": "TestSection", "starttime": START, "stoptime": START,
          "runtime": 1.0, "logs": {"file": "TaskLog.Task-1", "begin": 0, "size": 4}}
TWO_SECTIONS = with_value(job_report(), *TASK, "sections", [job_report()["tasks"][0]["sections"][0], SECOND])
SECOND_LOGS = (*TASK, "sections", 1, "logs")
SECOND_TASK = {"id": "Task-2", "name": "second_task", "type": "Task"}
BAD_BEGIN = with_value(job_report(), *SECTION_LOGS, "begin", "abc")

REPORT_CASES = {
    "tasks a mapping": (as_json(with_value(job_report(), "tasks", {"Task-1": {}})), TypeError, None,
                        "results.json: the 'tasks' of the job report is a mapping, not a list"),
    "task a string": (as_json(with_value(job_report(), *TASK, "check_routes")), TypeError, None,
                      "results.json: a task of the job report is a string, not a mapping"),
    "sections a string": (as_json(with_value(job_report(), *TASK, "sections", "connect")), TypeError, None,
                          "results.json: the 'sections' of the task 'check_routes' is a string, not a list"),
    "section a list": (as_yaml(with_value(job_report(), *TASK, "sections", 0, ["connect"])), TypeError, None,
                       "results.yaml: a section of the testscript 'check_routes' is a list, not a mapping"),
    "summary a list": (as_json(with_value(job_report(), "summary", [1])), AttributeError, None,
                       "results.json: the 'summary' of the job report is a list, not a mapping"),
    "summary counter text": (as_json(with_value(job_report(), "summary", {"passed": "one"})), TypeError, None,
                             "results.json: the 'summary' of the job report has a 'passed' that is not a number: "
                             "'one'"),
    "task summary total text": (as_json(with_value(job_report(), *TASK, "summary", {"total": "all"})), TypeError,
                                None, "results.json: the 'summary' of the task 'check_routes' has a 'total' that "
                                      "is not a number: 'all'"),
    "task summary skipped text": (as_json(with_value(job_report(), *TASK, "summary", {"total": 3, "skipped": "x"})),
                                  TypeError, None, "results.json: the 'summary' of the task 'check_routes' has a "
                                                   "'skipped' that is not a number: 'x'"),
    "plugins a list": (as_json(with_value(job_report(), "plugins", [])), AttributeError, None,
                       "results.json: the 'plugins' of the job report is a list, not a mapping"),
    "plugin type a number": (as_json(with_value(job_report(), *TASK, "plugins", "pre", 0, "type", 7)),
                             AttributeError, None,
                             "results.json: the 'type' of the plugin 'prepare' is a number, not a string"),
    "task name a number": (as_json(with_value(job_report(), *TASK, "name", 5)), AttributeError, None,
                           "results.json: the 'name' of the task of id 'Task-1' is a number, not a string"),
    "report id a number": (as_json(with_value(job_report(), "id", 1234567)), TypeError, None,
                           "results.json: the 'id' of the job report is a number, not a string"),
    "extra a list": (as_json(with_value(job_report(), "extra", [])), AttributeError, None,
                     "results.json: the 'extra' of the job report is a list, not a mapping"),
    "section xref text": (as_json(with_value(job_report(), *TASK, "sections", 0, "xref", "a.py")), AttributeError,
                          None, "results.json: the 'xref' of the section 'connect' is a string, not a mapping"),
    "processors null": (as_json(with_value(job_report(), *TASK, "sections", 0, "processors", None)),
                        AttributeError, None,
                        "results.json: the 'processors' of the section 'connect' is empty (null), not a mapping"),
    "processor a string": (as_json(with_value(WITH_PROCESSOR, *TASK, "sections", 0, "processors", "pre", 0,
                                              "collect")), AttributeError, None,
                           "results.json: a processor of the testsection 'connect' is a string, not a mapping"),
    "processor list a string": (as_json(with_value(WITH_PROCESSOR, *TASK, "sections", 0, "processors", "pre",
                                                   "collect")), AttributeError, None,
                                "results.json: the 'pre' of the 'processors' of the section 'connect' is a "
                                "string, not a list"),
    "section logs file a number": (as_json(with_value(job_report(), *SECTION_LOGS, "file", 5)), TypeError, None,
                                   "results.json: the 'logs' of the section 'connect' has a 'file' that is not "
                                   "a string: 5"),
    "task logfile a number": (as_json(with_value(job_report(), *TASK, "logfile", 5)), TypeError, None,
                              "results.json: the task 'check_routes' has a 'logfile' that is not a string: 5"),
    "processor log start of its own": (
        as_json(with_value(WITH_PROCESSOR, *TASK, "sections", 0, "processors", "pre", 0,
                           {"name": "collect", "type": "Processor", "log_file": "TaskLog.Task-1",
                            "log_start": "abc"})), ValueError, None,
        "results.json: the processor 'collect' has a 'log_start' that is not a whole number: 'abc'"),
    # Two faults.
    "section without name and with a bad size": (
        as_json(without(with_value(job_report(), *SECTION_LOGS, "size", "all"), *TASK, "sections", 0, "name")),
        KeyError, "name", "results.json: the section of id 'connect-1' lacks the key 'name'"),
    "bad begin, then a task without summary": (
        as_json(with_value(BAD_BEGIN, "tasks", [*BAD_BEGIN["tasks"], SECOND_TASK])),
        KeyError, "summary", "results.json: the task 'second_task' lacks the key 'summary'"),
    "bad begin, then a summary that does not add up": (
        as_json(with_value(BAD_BEGIN, "tasks", [*BAD_BEGIN["tasks"], {**SECOND_TASK, "summary": {"passed": None}}])),
        TypeError, None,
        "results.json: the 'summary' of the task 'second_task' has a 'passed' that is not a number: None"),
    "bad begin, then a null size": (
        as_json(with_value(with_value(TWO_SECTIONS, *SECTION_LOGS, "begin", "abc"), *SECOND_LOGS, "size", None)),
        ValueError, None,
        "results.json: the 'logs' of the section 'connect' has a 'begin' that is not a whole number: 'abc'"),
    "null size, then a bad begin": (
        as_json(with_value(with_value(TWO_SECTIONS, *SECTION_LOGS, "size", None), *SECOND_LOGS, "begin", "abc")),
        TypeError, None,
        "results.json: the 'logs' of the section 'connect' has a 'size' that is not a whole number: None"),
    "bad size, then a file that is no path, in one section": (
        as_json(with_value(with_value(job_report(), *SECTION_LOGS, "size", "all"), *SECTION_LOGS, "file", [1])),
        ValueError, None,
        "results.json: the 'logs' of the section 'connect' has a 'size' that is not a whole number: 'all'"),
}

CLEAN_TASK = ("tasks", "erase")
CLEAN_DEVICE = (*CLEAN_TASK, "devices", "rtr1")
CLEAN_STEP = (*CLEAN_DEVICE, "steps", "s1")

CLEAN_CASES = {
    "clean begin not a number": (clean(with_value(CLEAN, *CLEAN_TASK, "logfile", "begin", "abc")), ValueError,
                                 None, "CleanResultsDetails.yaml: the logfile of the task 'erase' has a 'begin' "
                                       "that is not a whole number: 'abc'"),
    "clean size not a number": (clean(with_value(CLEAN, *CLEAN_DEVICE, "logfile", "size", "x")), ValueError, None,
                                "CleanResultsDetails.yaml: the logfile of the device 'rtr1' has a 'size' that is "
                                "not a whole number: 'x'"),
    "clean begin null": (clean(with_value(CLEAN, *CLEAN_STEP, "logfile", "begin", None)), TypeError, None,
                         "CleanResultsDetails.yaml: the logfile of the step 'reload' has a 'begin' that is not a "
                         "whole number: None"),
    "clean size a list": (clean(with_value(CLEAN, *CLEAN_DEVICE, "logfile", "size", [])), TypeError, None,
                          "CleanResultsDetails.yaml: the logfile of the device 'rtr1' has a 'size' that is not a "
                          "whole number: []"),
    "clean log name a number": (clean(with_value(CLEAN, *CLEAN_DEVICE, "logfile", "name", 5)), TypeError, None,
                                "CleanResultsDetails.yaml: the logfile of the device 'rtr1' has a 'name' that is "
                                "not a string: 5"),
    "clean document a list": ({"CleanResultsDetails.yaml": "- erase\n"}, TypeError, None,
                              "CleanResultsDetails.yaml: the document is a list, not a mapping"),
    "clean tasks a list": (clean(with_value(CLEAN, "tasks", ["erase"])), TypeError, None,
                           "CleanResultsDetails.yaml: the 'tasks' of the document is a list, not a mapping"),
    "clean tasks a list of numbers": (clean(with_value(CLEAN, "tasks", [5])), IndexError, None,
                                      "CleanResultsDetails.yaml: the 'tasks' of the document is a list, not a "
                                      "mapping"),
    "clean devices a list": (clean(with_value(CLEAN, *CLEAN_TASK, "devices", ["rtr1"])), TypeError, None,
                             "CleanResultsDetails.yaml: the 'devices' of the task 'erase' is a list, not a mapping"),
    "clean device a string": (clean(with_value(CLEAN, *CLEAN_DEVICE, "rtr1")), TypeError, None,
                              "CleanResultsDetails.yaml: the device 'rtr1' is a string, not a mapping"),
    "clean logfile a string": (clean(with_value(CLEAN, *CLEAN_TASK, "logfile", "TaskLog.clean")), TypeError, None,
                               "CleanResultsDetails.yaml: the logfile of the task 'erase' is a string, not a mapping"),
    "clean initinfo a list": (clean(with_value(CLEAN, "initinfo", [])), TypeError, None,
                              "CleanResultsDetails.yaml: the document's initinfo is a list, not a mapping"),
    "clean task summary pass text": (clean(with_value(CLEAN, *CLEAN_TASK, "summary", "pass", "x")), TypeError,
                                     None, "CleanResultsDetails.yaml: a task's summary has a 'pass' that is not a "
                                           "number: 'x' (the task 'erase')"),
    "clean task summary fail text": (clean(with_value(CLEAN, *CLEAN_TASK, "summary", "fail", "x")), TypeError,
                                     None, "CleanResultsDetails.yaml: a task's summary has a 'fail' that is not a "
                                           "number: 'x' (the task 'erase')"),
    # Two faults.
    "clean bad begin, then a device without result": (
        clean(without(with_value(CLEAN, *CLEAN_TASK, "logfile", "begin", "abc"), *CLEAN_DEVICE, "result")),
        KeyError, "result", "CleanResultsDetails.yaml: the device 'rtr1' lacks the key 'result'"),
    "clean bad begin, then a job without summary": (
        clean(without(with_value(CLEAN, *CLEAN_STEP, "logfile", "begin", "abc"), "summary")),
        KeyError, "summary", "CleanResultsDetails.yaml: the document lacks the key 'summary'"),
    "clean null size, then a bad begin": (
        clean(with_value(with_value(CLEAN, *CLEAN_DEVICE, "logfile", "size", None), *CLEAN_STEP, "logfile",
                         "begin", "abc")), TypeError, None,
        "CleanResultsDetails.yaml: the logfile of the device 'rtr1' has a 'size' that is not a whole number: None"),
}


def details(*bodies, summary=SUMMARY, suite_summary=SUMMARY):
    return {"ResultsDetails.xml": details_document(job(script("".join(bodies), summary=summary),
                                                       summary=suite_summary)),
            "TaskLog.Task-1": "line one\nline two\n"}


def logged(begin=None, size=None):
    attributes = "".join(f' {name}="{value}"' for name, value in (("begin", begin), ("size", size))
                         if value is not None)
    return f"<x:logfile{attributes}>TaskLog.Task-1</x:logfile><x:xref/>"


def setup(begin=None, size=None):
    return f"<x:commonSetup><x:result>PASSED</x:result>{logged(begin, size)}</x:commonSetup>"


DETAILS_CASES = {
    "details begin not a number": (details(CASE.format(logged(begin="abc"))), ValueError, None,
                                   "ResultsDetails.xml: the <logfile> of the testcase 'tc_ping' has a 'begin' that "
                                   "is not a whole number: 'abc'"),
    "details begin empty": (details(CASE.format(logged(begin=""))), ValueError, None,
                            "ResultsDetails.xml: the <logfile> of the testcase 'tc_ping' has a 'begin' that is not a "
                            "whole number: ''"),
    "details begin a fraction": (details(CASE.format(logged(begin="1.5"))), ValueError, None,
                                 "ResultsDetails.xml: the <logfile> of the testcase 'tc_ping' has a 'begin' that is "
                                 "not a whole number: '1.5'"),
    "details size not a number": (details(setup(size="x")), ValueError, None,
                                  "ResultsDetails.xml: the <logfile> of the commonSetup 'commonSetup' has a 'size' "
                                  "that is not a whole number: 'x'"),
    "details counter not a number": (
        details(suite_summary="<x:summary><x:passed>one</x:passed><x:skip>0</x:skip></x:summary>"), ValueError,
        None, "ResultsDetails.xml: the <summary> of the <testsuite> has a <passed> element that is not a whole "
              "number: 'one'"),
    "details empty counter": (details(summary="<x:summary><x:passed/><x:skip>0</x:skip></x:summary>"), TypeError,
                              None, "ResultsDetails.xml: the <summary> of the <testscript> 'test_a.py' has an "
                                    "empty <passed> element"),
    "details success rate not a number": (
        details(summary="<x:summary><x:skip>0</x:skip><x:success_rate>high</x:success_rate></x:summary>"),
        ValueError, None, "ResultsDetails.xml: the <summary> of the <testscript> 'test_a.py' has a <success_rate> "
                          "element that is not a number: 'high'"),
    "details run time with a fraction": (
        details(CASE.replace("<x:result>", "<x:runtime>0:00:01.5</x:runtime><x:result>").format(LOGGED)),
        ValueError, None, "ResultsDetails.xml: the <testcase> 'tc_ping' has a <runtime> that is not "
                          "hours:minutes:seconds: '0:00:01.5'"),
    # Two faults.
    "details bad begin, then a case without initinfo": (
        details(setup(begin="abc"), "<x:testcase><x:result>PASSED</x:result></x:testcase>"), IndexError, None,
        "ResultsDetails.xml: a <testcase> of the testscript 'test_a.py' lacks an <initinfo> element"),
    "details bad begin, then a script without summary": (
        details(setup(begin="abc"), summary=""), IndexError, None,
        "ResultsDetails.xml: the <testscript> 'test_a.py' lacks a <summary> element"),
    "details bad size, then a bad begin": (
        details(setup(size="x"), CASE.format(logged(begin="abc"))), ValueError, None,
        "ResultsDetails.xml: the <logfile> of the commonSetup 'commonSetup' has a 'size' that is not a whole "
        "number: 'x'"),
    "details begin and size wrong in one section": (
        details(CASE.format(logged(begin="abc", size="x"))), ValueError, None,
        "ResultsDetails.xml: the <logfile> of the testcase 'tc_ping' has a 'begin' that is not a whole number: "
        "'abc'"),
}

TABLES = {"report": REPORT_CASES, "clean": CLEAN_CASES, "details": DETAILS_CASES, "earlier": CASES}


def write_zip(path, files):
    with zipfile.ZipFile(path, "w") as zf:
        for name, text in files.items():
            zf.writestr(name, text)
    return path


@pytest.mark.asyncio
@pytest.mark.parametrize("table, case", [(table, case) for table, cases in TABLES.items() for case in cases])
async def test_the_reason_names_the_document_and_what_is_wrong(archive_dir, table, case):
    files, error_type, key, reason = TABLES[table][case]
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


# --- reading a section's log ----------------------------------------------------------------------

TASK_LOG = "line one\nline two\n"


def report_with_slices(*slices):
    """The job report whose task holds one section per (name, begin, size)."""
    sections = [{"name": name, "type": "TestSection", "starttime": START, "stoptime": START, "runtime": 1.0,
                 "logs": {"file": "TaskLog.Task-1", "begin": begin, "size": size}} for name, begin, size in slices]
    return with_value(job_report(), *TASK, "sections", sections)


def report_files(as_document):
    def files(*slices):
        return {**as_document(report_with_slices(*slices)), "TaskLog.Task-1": TASK_LOG}
    return files


def clean_files(*slices):
    devices = {name: device(logfile={**log(name="TaskLog.Task-1"), "begin": begin, "size": size})
               for name, begin, size in slices}
    return {**clean(clean_document({"erase": clean_task(devices)})), "TaskLog.Task-1": TASK_LOG}


def details_files(*slices):
    cases = "".join(CASE.replace("tc_ping", name).format(logged(begin, size)) for name, begin, size in slices)
    return details(cases)


# Each reader's documents, and the file they are read from.
READERS = {
    "results.json": report_files(as_json),
    "results.yaml": report_files(as_yaml),
    "CleanResultsDetails.yaml": clean_files,
    "ResultsDetails.xml": details_files,
}


def section_ids(reader):
    return {record["section_name"]: record["id"] for entry in reader.results["scripts"]
            for record in entry["sections"]}


async def get_json(client, path, status, **params):
    response = await client.get(path, params=params)
    assert response.status == status, await response.text()
    return await response.json()


@pytest.mark.asyncio
@pytest.mark.parametrize("document", list(READERS))
async def test_a_negative_begin_is_refused_when_the_section_log_is_read(archive_dir, document):
    """The document still reads: the archive is listed, its other sections are read; reading the
    section whose begin is negative is refused, through the archive object and through the viewer."""
    begin = -1 if document != "ResultsDetails.xml" else "-1"
    files = READERS[document](("early", begin, 4), ("rest", 5, -1))
    path = write_zip(archive_dir / "run.zip", files)
    reason = f"{document}: the section 'early' has a negative 'begin': -1"

    archive = Archive(path)
    try:
        reader = await archive.parse_archive()
        ids = section_ids(reader)
        bad, good = reader.get_section(ids["early"]), reader.get_section(ids["rest"])
        for read in (bad.read_logs, bad.read_log_lines, bad.all_executions):
            with pytest.raises(ValueError) as caught:
                await read()
            assert str(caught.value) == reason
        assert (await good.read_logs())["file_content"] == TASK_LOG[5:]  # a size of -1 reads to the end
    finally:
        archive.__exit__(None, None, None)

    client = TestClient(TestServer(LogViewerServer(), host="127.0.0.1"))
    await client.start_server()
    try:
        (listed,) = (await get_json(client, "/results", 200))["results"]
        assert listed["status"] == "completed"
        refused = f"The log of section {ids['early']} of archive LOG0000001 could not be read: {reason}"
        section = f"/results/LOG0000001/sections/{ids['early']}"
        assert (await get_json(client, f"{section}/log", 422))["error"] == refused
        assert (await get_json(client, f"{section}/log", 422, unit="lines"))["error"] == refused
        assert (await get_json(client, f"{section}/executions", 422))["error"] == refused
        page = await get_json(client, f"/results/LOG0000001/sections/{ids['rest']}/log", 200)
        assert page["file_content"] == TASK_LOG[5:]
    finally:
        await client.close()


# Values that int() takes are taken as int() reads them.
TAKEN = {
    "results.json": [("texts", "2", " 3 "), ("a fraction and a sign", 2.9, "+3")],
    "CleanResultsDetails.yaml": [("texts", "+2", "3"), ("a fraction", 2.5, 3)],
    "ResultsDetails.xml": [("blanks", " 2 ", "+3"), ("digit separators", "0_2", "3")],
}


@pytest.mark.asyncio
@pytest.mark.parametrize("document, name, begin, size",
                         [(document, *slice_) for document, slices in TAKEN.items() for slice_ in slices])
async def test_a_log_slice_that_int_takes_is_read(tmp_path, document, name, begin, size):
    path = write_zip(tmp_path / "run.zip", READERS[document]((name, begin, size)))
    archive = Archive(path)
    try:
        reader = await archive.parse_archive()
        view = reader.get_section(section_ids(reader)[name])
        assert (await view.read_logs())["file_content"] == TASK_LOG[2:5]
    finally:
        archive.__exit__(None, None, None)


@pytest.mark.asyncio
@pytest.mark.parametrize("document", list(READERS))
async def test_a_log_file_the_archive_does_not_hold_is_named(tmp_path, document):
    files = READERS[document](("early", 0, 4))
    del files["TaskLog.Task-1"]
    path = write_zip(tmp_path / "run.zip", files)
    archive = Archive(path)
    try:
        reader = await archive.parse_archive()
        view = reader.get_section(section_ids(reader)["early"])
        for read in (view.read_logs, view.read_log_lines, view.all_executions):
            with pytest.raises(FileNotFoundError) as caught:
                await read()
            assert str(caught.value) == (f"{document}: the section 'early' has a log file that the archive does "
                                         f"not hold: 'TaskLog.Task-1'")
    finally:
        archive.__exit__(None, None, None)


# --- generated documents --------------------------------------------------------------------------

WRONG_KINDS = {"a string": "text", "a list": ["x"], "a mapping": {"x": 1}, "null": None, "a negative number": -1,
               "non-numeric text": "abc"}
WRONG_TEXTS = {"empty": "", "non-numeric text": "abc", "a negative number": "-1", "a fraction": "1.5"}


def wrong_documents(document):
    """`document` (plain data) with, in turn, each key of each mapping and each item of each list
    taken away, or given each value of WRONG_KINDS: (what was changed, the changed copy)."""
    def places(value, path=()):
        items = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, list) else ()
        for key, item in items:
            yield path + (key,)
            yield from places(item, path + (key,))

    yield "the document itself", document
    for kind, value in WRONG_KINDS.items():
        yield f"the document {kind}", value
    for path in places(document):
        yield f"{path} missing", without(document, *path)
        for kind, value in WRONG_KINDS.items():
            yield f"{path} {kind}", with_value(document, *path, value)


def element(tag, *children, text=None, **attributes):
    return [tag, attributes, text, list(children)]


def xml_text(node):
    tag, attributes, text, children = node
    attrs = "".join(f' {name}="{xml_escape(value)}"' for name, value in attributes.items())
    inner = xml_escape(text or "") + "".join(xml_text(child) for child in children)
    namespace = f' xmlns:x="{NS}"' if tag == "ResultsDetails" else ""
    return f"<x:{tag}{namespace}{attrs}>{inner}</x:{tag}>"


def wrong_xml_documents(root):
    """`root` (element lists) with, in turn, each element taken away, each attribute taken away or
    given each text of WRONG_TEXTS, and each leaf's text given each of them or none."""
    def places(node, path=()):
        for index, child in enumerate(node[3]):
            yield path + (index,)
            yield from places(child, path + (index,))

    def at(node, path):
        for index in path:
            node = node[3][index]
        return node

    def changed(path, change):
        copied = copy.deepcopy(root)
        change(at(copied, path[:-1]), at(copied, path))
        return copied

    yield "the document itself", root
    for path in places(root):
        yield f"{path} missing", changed(path, lambda parent, node: parent[3].remove(node))
        node = at(root, path)
        for name in node[1]:
            yield f"{path} without {name}", changed(path, lambda parent, node: node[1].pop(name))
            for kind, text in WRONG_TEXTS.items():
                yield f"{path} {name} {kind}", changed(path, lambda parent, node: node[1].update({name: text}))
        if not node[3]:
            for kind, text in {**WRONG_TEXTS, "no text": None}.items():
                yield f"{path} text {kind}", changed(path, lambda parent, node: node.__setitem__(2, text))


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")


def generated_report():
    report = with_value(TWO_SECTIONS, *TASK, "sections", 0, "processors", {"pre": [PROCESSOR]})
    plugin_section = {"name": "load", "type": "TestSection", "starttime": START, "stoptime": START, "runtime": 1.0,
                      "logs": {"file": "TaskLog.Task-1", "begin": 2}}
    report = with_value(report, *TASK, "plugins", "pre", 0, "sections", [plugin_section])
    return with_value(report, "extra", {"testbed": "tb1"})


def generated_details():
    def logfile():
        return element("logfile", text="TaskLog.Task-1", begin="0", size="4")

    def xref():
        return element("xref", element("file", text="a.py"), element("line", text="3"))

    def summary():
        return element("summary", element("passed", text="1"), element("skip", text="0"),
                       element("success_rate", text="100.0"))

    case = element("testcase", element("result", text="PASSED"), element("runtime", text="0:00:02"),
                   element("initinfo", element("name", text="tc_ping"), logfile(), xref()),
                   element("check", element("result", text="PASSED"), element("name", text="ts"), logfile(), xref()))
    setup_ = element("commonSetup", element("result", text="PASSED"), logfile(), xref())
    script_ = element("testscript", element("initinfo", element("taskid", text="Task-1"),
                                            element("script", element("name", text="test_a.py"))),
                      element("runtime", text="0:00:03"), setup_, case, summary())
    suite_ = element("testsuite", element("initinfo", element("name", text="nightly"), element("host", text="h")),
                     element("runtime", text="0:00:04"), summary(), element("jobexecution", script_))
    return element("ResultsDetails", suite_)


# Each reader's generated documents: (document, [(what was changed, the document's text)]).
GENERATED = {
    "results.json": lambda: [(what, json.dumps({"report": report}))
                             for what, report in wrong_documents(generated_report())],
    "CleanResultsDetails.yaml": lambda: [(what, yaml.safe_dump(doc, sort_keys=False))
                                         for what, doc in wrong_documents(CLEAN)],
    "ResultsDetails.xml": lambda: [(what, xml_text(root)) for what, root in wrong_xml_documents(generated_details())],
}
# The errors a refusal may be of: those of the plain operation that meets the fault, and
# FileNotFoundError for a log file the archive does not hold.
REFUSED_AS = (KeyError, IndexError, AttributeError, TypeError, ValueError, OverflowError, FileNotFoundError)


async def refusals(directory):
    """What reading the run in `directory` refuses, as the viewer reads it: its document, then the
    log of every section that has one (bytes, lines and device command executions)."""
    archive = Archive(directory)
    try:
        reader = await archive.parse_archive()
    except Exception as error:
        return [("reading the document", error)]
    refused = []
    for section_id, view in reader.sections_dict.items():
        if not view.logfile:
            continue  # a section without a log is told apart by the viewer, not refused
        for read in (view.read_logs, view.read_log_lines, view.all_executions):
            try:
                await read()
            except Exception as error:
                refused.append((f"{read.__name__} of section {section_id}", error))
    return refused


@pytest.mark.asyncio
@pytest.mark.parametrize("document", list(GENERATED))
async def test_no_refusal_of_a_generated_document_is_in_pythons_words(tmp_path, document):
    """Every document refused, and every section log refused, names the document and what is
    wrong, with the error type of the plain operation; a KeyError is a MissingKey of the key."""
    wordings, read = [], 0
    for index, (what, text) in enumerate(GENERATED[document]()):
        run = tmp_path / str(index)
        run.mkdir()
        (run / document).write_text(text, encoding="utf-8")
        (run / "TaskLog.Task-1").write_text(TASK_LOG)
        (run / "TaskLog.clean").write_text(TASK_LOG)
        for where, error in await refusals(run):
            read += 1
            named = str(error).startswith(f"{document}: ") and isinstance(error, REFUSED_AS)
            if isinstance(error, KeyError):
                named = named and isinstance(error, MissingKey) and len(error.args) == 1
            if not named:
                wordings.append(f"{what}, {where}: {type(error).__name__}: {error}")
    assert read > 50  # the generator reaches the readers' refusals
    assert wordings == []
