"""The xUnit reader: test objects, document reading, organising, and real producers' documents."""

import asyncio
import json
import os
import pickle
import re
import selectors
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import threading
import unittest
import zipfile
from datetime import timedelta
from pathlib import Path
from xml.etree import ElementTree

import pytest

from reader_support import pool_threads_gone
from zerith.log.commands.archive import Archive
from zerith.log.commands.parser import xunit_results
from zerith.log.commands.parser.base_parser import BaseResultsParser
from zerith.log.commands.parser.xunit_results import XunitParser, to_timedelta

# The test objects are named through the module: pytest would take classes on
# unittest's bases in this module's namespace for tests of its own.


class ArchiveDir:
    """What the reader reads of an archive object: its unpacked directory and its own path."""

    def __init__(self, directory, file="/archives/xunit-run.zip"):
        self.dir = Path(directory)
        self.file = Path(file)


def reader_for(tmp_path, document=None, **kwargs):
    if document is not None:
        (tmp_path / "xunit.xml").write_text(textwrap.dedent(document))
    return XunitParser(ArchiveDir(tmp_path), **kwargs)


def suites_of(document, reader=None):
    reader = reader or XunitParser(ArchiveDir("/nowhere"))
    return reader.parse_root(ElementTree.fromstring(textwrap.dedent(document).strip()))


def organised(document, reader=None):
    reader = reader or XunitParser(ArchiveDir("/nowhere"))
    root = ElementTree.fromstring(textwrap.dedent(document).strip())
    reader.organize_result(root, reader.parse_root(root), "xunit")
    return reader.results


def seeded(result, typename=None, message=None, trace=None, classname="pkg.Cls", methodname="test_x"):
    case = xunit_results.TestCase(classname, methodname)
    case.seed(result, typename, message, trace)
    return case


def sections(results):
    return [record for script in results["scripts"] for record in script["sections"]]


# --------------------------------------------------------------------------
# Durations


@pytest.mark.parametrize(
    "value, text",
    [
        (None, None),
        ("12.9", "0:00:12"),
        ("61", "0:01:01"),
        ("  5 ", "0:00:05"),
        ("-3.7", "-1 day, 23:59:57"),
        (7, "0:00:07"),
        ("1_000", "0:16:40"),
        ("3725.9", "1:02:05"),
        (str(86400 + 3600), "1 day, 1:00:00"),
        (str(2 * 86400), "2 days, 0:00:00"),
        ("nan", None),
        ("NaN", None),
        ("-nan", None),
        # Beyond what the fast path takes, still exact.
        ("3e9", "34722 days, 5:20:00"),
    ],
)
def test_to_timedelta_gives_whole_seconds(value, text):
    delta = to_timedelta(value)
    assert (None if delta is None else str(delta)) == text
    if delta is not None:
        assert type(delta) is timedelta and delta.microseconds == 0


@pytest.mark.parametrize(
    "value, error",
    [("", ValueError), ("   ", ValueError), ("abc", ValueError), ("inf", OverflowError),
     ("-Infinity", OverflowError), ("1e20", OverflowError), ([], TypeError)],
)
def test_to_timedelta_refuses_what_is_no_duration(value, error):
    with pytest.raises(error):
        to_timedelta(value)


def test_to_timedelta_uses_the_duration_class_the_module_holds_now(monkeypatch):
    class Seconds(timedelta):
        pass

    monkeypatch.setattr(xunit_results, "timedelta", Seconds)
    assert type(to_timedelta("5")) is Seconds and to_timedelta("5") == timedelta(seconds=5)


# --------------------------------------------------------------------------
# Test objects


@pytest.mark.parametrize(
    "err, text",
    [((None, None), ""), (("E", None), "E"), ((None, "detail"), "detail"), (("", "detail"), "detail"),
     (("E", "m\n\nt"), "E: m\n\nt")],
)
def test_result_text_of_an_outcome(err, text):
    assert xunit_results.TestResult()._exc_info_to_string(err, None) == text


def test_result_text_refuses_what_is_not_text():
    with pytest.raises(TypeError):
        xunit_results.TestResult()._exc_info_to_string(("E", 3), None)


@pytest.mark.parametrize(
    "word, details, lists, true",
    [
        ("success", (), {}, {"success", "good"}),
        ("skip", (), {"skipped": "None: None"}, {"skipped", "good"}),
        ("skip", ("pytest.skip", "not today", None), {"skipped": "pytest.skip: not today"},
         {"skipped", "good"}),
        ("fail", ("E", "m", "t"), {"failures": "E: m\n\nt"}, {"failed", "bad"}),
        ("fail", ("AssertionError", "value too big", "line 3"),
         {"failures": "AssertionError: value too big\n\nline 3"}, {"failed", "bad"}),
        ("error", (None, "m", None), {"errors": "m"}, {"errored", "bad"}),
        ("passed", ("E", "m", "t"), {}, {"bad"}),
    ],
)
def test_a_seeded_case_replays_its_outcome(word, details, lists, true):
    case = seeded(word, *details)
    tr = xunit_results.TestResult()
    assert case.run(tr) is tr
    assert tr.testsRun == 1
    for name in ("errors", "failures", "skipped"):
        assert getattr(tr, name) == ([(case, lists[name])] if name in lists else [])
    for predicate in ("success", "skipped", "failed", "errored", "good", "bad"):
        assert bool(getattr(case, predicate)) == (predicate in true), predicate


def test_a_case_replays_into_a_new_result_of_its_own_result_class():
    class Counting(xunit_results.TestResult):
        pass

    class Case(xunit_results.TestCase):
        TR_CLASS = Counting

    case = Case("c", "m")
    case.seed("success")
    tr = case.run()
    assert type(tr) is Counting and tr.testsRun == 1
    assert case.runTest() is None and case.setUp() is None and case.tearDown() is None


def test_a_suite_replays_its_cases_in_order():
    suite = xunit_results.TestSuite()
    assert (suite.properties, suite.stdout, suite.stderr) == ({}, None, None)
    assert xunit_results.TestSuite().properties is not suite.properties
    tr = xunit_results.TestResult()
    suite.get_tr(tr)
    assert tr.testsRun == 0
    cases = [seeded("success"), seeded("fail", "E"), seeded("skip")]
    for case in cases:
        suite.addTest(case)
    assert suite.get_tr(tr) is None
    assert (tr.testsRun, len(tr.failures), len(tr.skipped), len(tr.errors)) == (3, 1, 1, 0)
    assert list(suite) == cases
    # Replaying again into the same result counts every case again.
    suite.get_tr(tr)
    assert tr.testsRun == 6


@pytest.mark.parametrize(
    "classname, basename", [("pkg.mod.LoginTests", "LoginTests"), ("LoginTests", "LoginTests"), ("pkg.", "")]
)
def test_basename(classname, basename):
    assert xunit_results.TestCase(classname, "m").basename == basename


@pytest.mark.parametrize(
    "fields, stdall",
    [({"stdout": "out"}, "out"), ({"stdout": "out", "stderr": "err"}, "out\nerr"), ({}, ""),
     ({"stdout": "", "stderr": "err"}, "err")],
)
def test_stdall(fields, stdall):
    case = xunit_results.TestCase("c", "m")
    case.__dict__.update(fields)
    assert case.stdall == stdall


@pytest.mark.parametrize(
    "details, alltext",
    [(("E", None, "t"), "E\n\nt"), ((None, None, None), None), (("E", "m", None), "E: m"),
     ((None, "m", "t"), "m\n\nt"), (("", "", "t"), "t")],
)
def test_alltext(details, alltext):
    assert seeded("fail", *details).alltext == alltext


def test_text_forms_and_hash_of_a_case():
    case = xunit_results.TestCase("pkg.Cls", "test_x")
    assert (str(case), repr(case), case.id()) == ("test_x (pkg.Cls)", "<pkg.Cls testMethod=test_x>", "pkg.Cls.test_x")
    anonymous = xunit_results.TestCase(None, "test_x")
    assert (str(anonymous), repr(anonymous), anonymous.id()) == (
        "test_x (None)", "<None testMethod=test_x>", "None.test_x")
    same = xunit_results.TestCase(classname="pkg.Cls", methodname="test_x")
    assert hash(case) == hash(same) == hash((xunit_results.TestCase, "pkg.Cls", "test_x"))
    assert hash(case) != hash(xunit_results.TestCase("pkg.Cls", "test_y"))
    assert isinstance(case, unittest.TestCase) and case._testMethodName == "runTest"


@pytest.mark.parametrize("name", ["run", "_textMessage", "success", "good", "alltext"])
def test_an_unseeded_case_cannot_answer(name):
    with pytest.raises(AttributeError):
        attribute = getattr(xunit_results.TestCase("c", "m"), name)
        if callable(attribute):
            attribute()
    with pytest.raises(AttributeError):
        xunit_results.TestCase(None, "m").basename


@pytest.mark.parametrize(
    "call, message",
    [(lambda: xunit_results.TestCase("c"), "missing required argument: 'methodname'"),
     (lambda: seeded("success").seed(), "missing required argument: 'result'"),
     (lambda: seeded("success").seed("a", "b", "c", "d", "e"), "positional arguments"),
     (lambda: seeded("success").seed("a", result="b"), "multiple values for argument 'result'"),
     (lambda: seeded("success").seed("a", colour="b"), "unexpected keyword argument 'colour'")],
)
def test_calls_with_wrong_arguments_fail_as_python_would(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# --------------------------------------------------------------------------
# Reading the document


def case_facts(case):
    return (case.classname, case.methodname, case.result, case.typename, case.message, case.trace,
            case.stdout, case.stderr, case.time)


S = timedelta(seconds=1)


@pytest.mark.parametrize(
    "testcases, facts",
    [
        # Self-closing: success without trace; the time is whole seconds.
        ('<testcase classname="pkg.C" name="t" time="2.7"/>',
         [("pkg.C", "t", "success", None, None, None, None, None, 2 * S)]),
        # The case's own text, white space and all, is the success's trace; a missing time is None.
        ('<testcase classname="pkg.C" name="t">\n  </testcase>',
         [("pkg.C", "t", "success", None, None, "\n  ", None, None, None)]),
        # An empty class name takes the suite's name.
        ('<testcase classname="" name="t"/>', [("suite", "t", "success", None, None, None, None, None, None)]),
        ('<testcase name="t"/>', [("suite", "t", "success", None, None, None, None, None, None)]),
        # The first failure or error decides: nothing after it changes the case (GoogleTest writes a skip
        # after a failure, and each failed check of a test as a failure of its own).
        ('<testcase name="t"><failure type="F" message="m">text</failure><error type="E"/></testcase>',
         [("suite", "t", "fail", "F", "m", "text", None, None, None)]),
        ('<testcase name="t"><error type="E">boom</error><failure type="F" message="m">text</failure></testcase>',
         [("suite", "t", "error", "E", None, "boom", None, None, None)]),
        ('<testcase name="t"><failure message="m">one</failure><failure>two</failure></testcase>',
         [("suite", "t", "fail", None, "m", "one", None, None, None)]),
        ('<testcase name="t"><failure message="broke">x</failure><skipped message="then skipped"/></testcase>',
         [("suite", "t", "fail", None, "broke", "x", None, None, None)]),
        # Skips before it are replaced, and lend what it lacks.
        ('<testcase name="t"><skipped message="s">why</skipped><error type="E"/></testcase>',
         [("suite", "t", "error", "E", "s", "why", None, None, None)]),
        ('<testcase name="t"><skipped message="a"/><skipped>b</skipped></testcase>',
         [("suite", "t", "skip", None, "a", "b", None, None, None)]),
        ('<testcase name="t"><skipped/></testcase>', [("suite", "t", "skip", None, None, None, None, None, None)]),
        # Output before the failure stays on the replaced case; after it, it is kept, whatever follows.
        ('<testcase name="t"><system-out>lost</system-out><failure/><system-err> kept \n</system-err></testcase>',
         [("suite", "t", "fail", None, None, None, None, "kept", None)]),
        ('<testcase name="t"><failure/><system-out>one</system-out><skipped/><system-err>two</system-err>'
         '</testcase>', [("suite", "t", "fail", None, None, None, "one", "two", None)]),
        ('<testcase name="t"><system-out>   </system-out><system-err/></testcase>',
         [("suite", "t", "success", None, None, None, "", None, None)]),
        # Nothing carries over from one case to the next.
        ('<testcase name="a"><failure message="m">x</failure></testcase><testcase name="b"><skipped/></testcase>',
         [("suite", "a", "fail", None, "m", "x", None, None, None),
          ("suite", "b", "skip", None, None, None, None, None, None)]),
        # Unknown children are ignored.
        ('<testcase name="t"><rerunFailure/><properties/><testsuite name="x"/></testcase>',
         [("suite", "t", "success", None, None, None, None, None, None)]),
    ],
)
def test_test_cases_are_seeded_from_their_elements(testcases, facts):
    [(suite, result)] = suites_of(f'<testsuite name="suite">{testcases}</testsuite>')
    assert [case_facts(case) for case in suite] == facts
    assert result.testsRun == len(facts)


@pytest.mark.parametrize(
    "testcase, facts, reason",
    [
        # GoogleTest's disabled test: never run, no outcome child.
        ('<testcase name="DISABLED_t" status="notrun" result="suppressed" classname="C"/>',
         ("C", "DISABLED_t", "skip", "notrun", "suppressed", None), "notrun: suppressed"),
        # CTest's disabled test: its own word, its output kept.
        ('<testcase name="t" classname="t" status="disabled"><system-out>Disabled</system-out></testcase>',
         ("t", "t", "skip", "disabled", None, None), "disabled: None"),
        # An outcome child decides, whatever the status says.
        ('<testcase name="t" status="notrun"><skipped message="Unable to find executable"/></testcase>',
         ("suite", "t", "skip", None, "Unable to find executable", None), "None: Unable to find executable"),
        ('<testcase name="t" status="notrun"><failure message="m"/></testcase>',
         ("suite", "t", "fail", None, "m", None), None),
        # Cases that ran, and words of no producer we know, stay passes.
        ('<testcase name="t" status="run" result="completed"/>', ("suite", "t", "success", None, None, None), None),
        ('<testcase name="t" status="NOTRUN"/>', ("suite", "t", "success", None, None, None), None),
    ],
)
def test_a_case_its_producer_never_ran_is_a_skip(testcase, facts, reason):
    [(suite, result)] = suites_of(f'<testsuite name="suite">{testcase}</testsuite>')
    [case] = suite
    assert case_facts(case)[:6] == facts
    assert [text for _, text in result.skipped] == ([reason] if reason else [])
    assert case.not_run == (facts[3] if reason and facts[3] else None)
    assert case.stdout == ("Disabled" if "Disabled" in testcase else None)


def test_suite_facts_are_read_from_the_suite_element():
    [(first, first_result), (second, second_result)] = suites_of(
        """
        <testsuites>
          <testsuite name="s1" package="pkg" timestamp="2024-01-01T10:00:00" time="65.5">
            <properties><property name="script" value="/opt/run.py"/></properties>
            <system-out>first</system-out>
            <properties><property name="log" value="TaskLog.s1"/></properties>
            <system-out> second </system-out>
            <system-err></system-err>
          </testsuite>
          <testsuite timestamp=""/>
        </testsuites>
        """
    )
    assert (first.name, first.package, first.timestamp) == ("s1", "pkg", "2024-01-01T10:00:00")
    assert first.properties == {"script": "/opt/run.py", "log": "TaskLog.s1"}
    assert (first.stdout, first.stderr, first_result.time) == ("second", None, timedelta(seconds=65))
    assert (second.name, second.package, second.timestamp, second.properties) == (None, None, None, {})
    assert (second_result.time, second_result.testsRun) == (None, 0)
    assert isinstance(first, xunit_results.TestSuite) and isinstance(first_result, xunit_results.TestResult)


def test_a_single_suite_root_and_an_empty_suites_root():
    assert len(suites_of('<testsuite name="only"><testcase name="t"/></testsuite>')) == 1
    assert suites_of("<testsuites/>") == []


# Suites nested at several depths, as PHPUnit nests them (directory, class, data provider): each suite that
# holds test cases, or nothing at all, is a script named by its path of names; one holding only suites is not.
NESTED_SUITES = """
    <testsuites>
      <testsuite name="tests">
        <testsuite name="CalcTest">
          <properties><property name="script" value="/t/CalcTest.php"/></properties>
          <testcase name="adds" classname="CalcTest"/>
          <testsuite name="CalcTest::sums">
            <testsuite name="deeper"><testcase name="d"><error message="boom"/></testcase></testsuite>
            <testcase name="sums #0" classname="CalcTest"><failure message="no sum"/></testcase>
          </testsuite>
          <testcase name="later"/>
        </testsuite>
        <testsuite name="">
          <testsuite name="Outer unnamed"><testcase name="u"><skipped/></testcase></testsuite>
        </testsuite>
        <testsuite name="Empty"/>
      </testsuite>
      <testsuite name="flat"><testcase name="f"/></testsuite>
      <testsuite name="only suites"><testsuite name="empty inside"/><properties/></testsuite>
    </testsuites>
"""
NESTED_SCRIPTS = [
    ("tests > CalcTest", [("adds", "CalcTest", "success"), ("later", "CalcTest", "success")]),
    ("tests > CalcTest > CalcTest::sums", [("sums #0", "CalcTest", "fail")]),
    ("tests > CalcTest > CalcTest::sums > deeper", [("d", "deeper", "error")]),
    ("tests > Outer unnamed", [("u", "Outer unnamed", "skip")]),
    ("tests > Empty", []),
    ("flat", [("f", "flat", "success")]),
    ("only suites > empty inside", []),
]


def test_nested_suites_are_scripts_named_by_their_path():
    suites = suites_of(NESTED_SUITES)
    # A case without a class name takes its own suite's name, not the path.
    assert [(suite.name, [(case.methodname, case.classname, case.result) for case in suite])
            for suite, _ in suites] == NESTED_SCRIPTS
    assert [result.testsRun for _, result in suites] == [2, 1, 1, 1, 0, 1, 0]
    results = organised(NESTED_SUITES)
    assert summary_counts(results["summary"]) == (1, 1, 1, 3, 6, 6)
    assert [summary_counts(script["summary"]) for script in results["scripts"]] == [
        (0, 0, 0, 2, 2, 2), (0, 1, 0, 0, 1, 1), (1, 0, 0, 0, 1, 1), (0, 0, 1, 0, 1, 1), (0, 0, 0, 0, 0, 0),
        (0, 0, 0, 1, 1, 1), (0, 0, 0, 0, 0, 0)]
    assert [(script["meta"]["task_id"], script["sections"][0]["section_id"], script["meta"]["name"])
            for script in results["scripts"]][:2] == [
        ("tests > CalcTest", "tests > CalcTest", "CalcTest.php"),
        ("tests > CalcTest > CalcTest::sums", "tests > CalcTest > CalcTest::sums", "")]
    assert [(r["section_name"], r["result"]) for r in sections(results) if r["section_type"] == "testcase"] == [
        ("adds", "passed"), ("later", "passed"), ("sums #0", "fail"), ("d", "error"), ("u", "skip"), ("f", "passed")]


@pytest.mark.parametrize("root", ["<testsuites>{}</testsuites>", "{}"])
def test_nesting_deeper_than_the_recursion_limit_is_refused(root):
    def nested(depth):
        return root.format('<testsuite name="s">' * depth + '<testcase name="t"/>' + "</testsuite>" * depth)

    [(suite, result)] = suites_of(nested(50))
    assert suite.name == " > ".join(["s"] * 50) and result.testsRun == 1
    with pytest.raises(RecursionError, match="nested suites of xunit.xml"):
        suites_of(nested(sys.getrecursionlimit() + 1))


def test_the_reader_builds_its_objects_through_its_class_attributes():
    made = []

    class Case(xunit_results.TestCase):
        def __init__(self, classname, methodname):
            made.append(methodname)
            super().__init__(classname, methodname)

    class Suite(xunit_results.TestSuite):
        pass

    class Result(xunit_results.TestResult):
        pass

    class Reader(XunitParser):
        TC_CLASS, TS_CLASS, TR_CLASS = Case, Suite, Result

    [(suite, result)] = suites_of('<testsuite name="s"><testcase name="a"><failure/></testcase></testsuite>',
                                  Reader(ArchiveDir("/x")))
    assert (type(suite), type(result), made) == (Suite, Result, ["a", "a"])
    assert [type(case) for case in suite] == [Case]


@pytest.mark.parametrize(
    "document, error, message",
    [
        ('<testsuite name="s"><testcase classname="c"/></testsuite>', KeyError, "name"),
        ('<testsuite><properties><property value="v"/></properties></testsuite>', KeyError, "name"),
        ('<testsuite><properties><property name="n"/></properties></testsuite>', KeyError, "value"),
        ('<testsuite><properties><property name="n" value="1"/></properties>'
         '<properties><property name="n" value="2"/></properties></testsuite>', AssertionError,
         "^suite None of xunit.xml gives its property 'n' twice$"),
        ("<results/>", AssertionError, "^xunit.xml holds <results> where a testsuite \\(or a testsuites root\\) belongs$"),
        ("<testsuites><suite/></testsuites>", AssertionError, "holds <suite> where a testsuite"),
        # A default namespace: the message names what was found and why it is not read.
        ('<testsuites xmlns="urn:x"><testsuite/></testsuites>', AssertionError,
         "^xunit.xml holds <testsuites> in the XML namespace urn:x where a testsuite \\(or a testsuites root\\) "
         "belongs: its elements are read without namespaces$"),
        ('<testsuite time="soon"/>', ValueError, "soon"),
        ('<testsuite><testcase name="t" time="inf"/></testsuite>', OverflowError, None),
    ],
)
def test_documents_the_reader_refuses(document, error, message):
    with pytest.raises(error, match=message):
        suites_of(document)


# --------------------------------------------------------------------------
# Organising


def summary_counts(summary, keys=("error", "fail", "skip", "pass", "total_tasks", "applicable_tasks")):
    assert list(summary) == ["error", "fail", "skip", "pass", "never_ran", "block", "passx", "unknown",
                             "total_tasks", "applicable_tasks"]
    assert summary["never_ran"] == summary["block"] == summary["passx"] == summary["unknown"] == 0
    return tuple(summary[key] for key in keys)


MIXED_SUITES = """
    <testsuite name="first">
      <testcase name="ok"/><testcase name="bad"><failure/></testcase><testcase name="later"><skipped/></testcase>
    </testsuite>
    <testsuite name="second"><testcase name="broken"><error/></testcase></testsuite>
"""


# Cases their producer never ran: CTest's disabled one, and one whose program it could not find.
NOT_RUN_SUITE = """
    <testsuite name="only">
      <testcase name="ok"/><testcase name="off" status="disabled"/>
      <testcase name="gone" status="notrun"><skipped message="Unable to find executable"/></testcase>
    </testsuite>
"""
MIXED = (MIXED_SUITES, [(0, 1, 1, 1, 3, 3), (1, 0, 0, 0, 1, 1)])
NOT_RUN = (NOT_RUN_SUITE, [(0, 0, 2, 1, 3, 3)])


@pytest.mark.parametrize(
    "root, counts, suites",
    [
        # The root's counts win over what the suites hold.
        ('tests="10" errors="1" failures="2" skip="3"', (1, 2, 3, 4, 10, 10), MIXED),
        ('tests="3"', (0, 0, 1, 2, 3, 3), MIXED),
        ('tests=" 3 " errors="-1"', (-1, 0, 1, 3, 3, 3), MIXED),
        # Most producers name the skip count "skipped"; "skip" wins when both are there.
        ('tests="10" errors="1" failures="2" skipped="3"', (1, 2, 3, 4, 10, 10), MIXED),
        ('tests="10" skip="2" skipped="3"', (0, 0, 2, 8, 10, 10), MIXED),
        # No skip count at all: the suites' skipped tests are not passes.
        ('tests="6" failures="1" disabled="2"', (0, 1, 1, 4, 6, 6), MIXED),
        # No tests count: everything comes from the suites.
        ('errors="7"', (1, 1, 1, 1, 4, 4), MIXED),
        ("", (1, 1, 1, 1, 4, 4), MIXED),
        # A producer's skip count leaves out what it never ran (CTest counts those as "disabled"):
        # they are added to it; without a skip count the suites count every skip once.
        ('tests="3" failures="0" skipped="1" disabled="1"', (0, 0, 2, 1, 3, 3), NOT_RUN),
        ('tests="3" skip="1"', (0, 0, 2, 1, 3, 3), NOT_RUN),
        ('tests="3" disabled="1"', (0, 0, 2, 1, 3, 3), NOT_RUN),
        ("", (0, 0, 2, 1, 3, 3), NOT_RUN),
    ],
)
def test_job_summary(root, counts, suites):
    document, scripts = suites
    results = organised(f"<testsuites {root}>{document}</testsuites>")
    assert summary_counts(results["summary"]) == counts
    assert [summary_counts(script["summary"]) for script in results["scripts"]] == scripts


@pytest.mark.parametrize("root", ['tests="2.5"', 'tests=""', 'tests="3" failures="many"', 'tests="3" skipped="x"'])
def test_root_counts_that_are_no_integers_fail_before_anything_is_stored(root):
    reader = XunitParser(ArchiveDir("/nowhere"))
    with pytest.raises(ValueError):
        organised(f"<testsuites {root}/>", reader)
    assert reader.results == {}


def test_job_information_of_a_document_without_suites():
    reader = XunitParser(ArchiveDir("/nowhere", file="/archives/a.zip"), result_id="R1", related_id="rel",
                         component="comp", branch="main", created_by="bob", meta_info={"k": "v"})
    results = organised("<testsuites/>", reader)
    assert list(results) == ["summary", "meta", "scripts"]
    assert results["scripts"] == [] and summary_counts(results["summary"]) == (0,) * 6
    assert list(results["meta"].items()) == [
        ("suite_name", ""), ("result_id", "R1"), ("result_format", "xunit"), ("submitter", ""), ("testbed", ""),
        ("run_time", "00:00:00"), ("start_time", None), ("stop_time", None), ("zet_tree", ""), ("exec_host", ""),
        ("archive_location", "/archives/a.zip"), ("job", ""), ("related_id", "rel"), ("component", "comp"),
        ("branch", "main"), ("created_by", "bob"), ("meta_info", {"k": "v"})]
    assert results["meta"]["meta_info"] is reader.meta_info
    other = organised("<testsuites/>", XunitParser(ArchiveDir("/x")))
    assert other["meta"]["meta_info"] is XunitParser(ArchiveDir("/y")).meta_info
    assert (other["meta"]["result_id"], other["meta"]["related_id"]) == ("", "N/A")


@pytest.mark.parametrize(
    "time, run_time", [(None, "00:00:00"), ("0", "0:00:00"), ("3725.9", "1:02:05"), ("90000", "1 day, 1:00:00"),
                       ("nan", "None")],
)
def test_job_run_time_from_the_root(time, run_time):
    root = "<testsuites/>" if time is None else f'<testsuites time="{time}"/>'
    assert organised(root)["meta"]["run_time"] == run_time


@pytest.mark.parametrize(
    "suites, start, submitter, stop",
    [
        ("<testsuite/><testsuite/>", None, "", None),
        ('<testsuite/><testsuite timestamp="T2"/><testsuite timestamp="T3"/>', "T2", "", None),
        ('<testsuite><properties><property name="stop_time" value="A"/><property name="submitter" value="x"/>'
         '</properties></testsuite><testsuite><properties><property name="stop_time" value="B"/>'
         '<property name="submitter" value="y"/></properties></testsuite>', None, "x", "B"),
        ('<testsuite><properties><property name="submitter" value=""/></properties></testsuite>'
         '<testsuite><properties><property name="submitter" value="y"/></properties></testsuite>', None, "y", None),
    ],
)
def test_job_times_and_submitter_from_the_suites(suites, start, submitter, stop):
    meta = organised(f"<testsuites>{suites}</testsuites>")["meta"]
    assert (meta["start_time"], meta["submitter"], meta["stop_time"]) == (start, submitter, stop)


SCRIPT_SUITE = """
    <testsuite name="routing" timestamp="2024-01-01T10:00:00" time="65">
      <properties>
        <property name="script" value="  /opt/tests/run_suite.py --loop 2"/>
        <property name="log" value="TaskLog.routing"/>
        <property name="stop_time" value="2024-01-01T10:01:05"/>
      </properties>
      <testcase name="ok" time="0.5"/>
      <testcase name="slow" time="65"><failure/></testcase>
      <testcase name="err"><error/></testcase>
      <testcase name="later"><skipped/></testcase>
    </testsuite>
"""

TESTSCRIPT_KEYS = ["start_time", "stop_time", "run_time", "section_name", "log_file", "section_id", "section_type",
                   "log_start", "log_size", "result", "description", "parent_id", "parents", "source_file",
                   "source_line", "sequence_number", "id", "steps"]
TESTCASE_KEYS = ["start_time", "stop_time", "run_time", "section_name", "section_id", "section_type", "log_file",
                 "log_start", "log_size", "result", "description", "parent_id", "parents", "source_file",
                 "source_line", "sequence_number", "id", "steps"]


def test_a_suite_with_a_script_becomes_a_script_entry():
    [script] = organised(f"<testsuites>{SCRIPT_SUITE}</testsuites>")["scripts"]
    assert list(script) == ["meta", "sections", "summary"]
    assert list(script["meta"].items()) == [("task_id", "routing"), ("name", "run_suite.py"), ("path", "/opt/tests")]
    suite, *cases = script["sections"]
    assert list(suite) == TESTSCRIPT_KEYS
    assert suite == {
        "start_time": "2024-01-01T10:00:00", "stop_time": "2024-01-01T10:01:05", "run_time": "0:01:05",
        "section_name": "run_suite.py", "log_file": "TaskLog.routing", "section_id": "routing",
        "section_type": "testscript", "log_start": 0, "log_size": -1, "result": "", "description": "Test Suite Section",
        "parent_id": None, "parents": [], "source_file": "/opt/tests/run_suite.py", "source_line": 0,
        "sequence_number": 1, "id": "1", "steps": ""}
    assert all(list(case) == TESTCASE_KEYS for case in cases)
    assert [(c["section_name"], c["section_id"], c["result"], c["run_time"]) for c in cases] == [
        ("ok", "ok", "passed", "00:00:00"), ("slow", "slow", "fail", "0:01:05"),
        ("err", "err", "error", "00:00:00"), ("later", "later", "skip", "00:00:00")]
    for number, case in enumerate(cases, start=2):
        assert case == {**case, "start_time": None, "stop_time": None, "section_type": "testcase",
                        "log_file": "TaskLog.routing", "log_start": 0, "log_size": -1,
                        "description": "Test Case Section", "parent_id": "1", "parents": [1],
                        "source_file": "/opt/tests/run_suite.py", "source_line": 0,
                        "sequence_number": number, "id": str(number), "steps": ""}
    assert cases[0]["parents"] is not cases[1]["parents"]


@pytest.mark.parametrize(
    "script, name, path", [("/run.py", "run.py", "/"), ("run.py", "run.py", ""), ("//opt//t/", "", "//opt//t"),
                           ("a/b.py x", "b.py", "a")],
)
def test_script_name_and_path_by_posix_rules(script, name, path):
    [entry] = organised(f'<testsuite><properties><property name="script" value="{script}"/></properties>'
                        "</testsuite>")["scripts"]
    assert (entry["meta"]["name"], entry["meta"]["path"]) == (name, path)


def test_a_suite_without_properties_or_name():
    [entry] = organised("<testsuites><testsuite/></testsuites>")["scripts"]
    assert list(entry["meta"].items()) == [("task_id", None), ("path", ""), ("name", "")]
    [suite] = entry["sections"]
    assert (suite["stop_time"], suite["section_name"], suite["log_file"], suite["result"], suite["source_file"],
            suite["section_id"], suite["run_time"]) == (None, "", "", "", "", None, "00:00:00")


def test_records_are_numbered_across_the_job_and_on_across_parses():
    document = ('<testsuites><testsuite><testcase name="a"/><testcase name="b"/></testsuite><testsuite/>'
                '<testsuite><testcase name="c"/></testsuite></testsuites>')
    reader = XunitParser(ArchiveDir("/nowhere"))
    records = sections(organised(document, reader))
    assert [(r["id"], r["parent_id"], r["parents"]) for r in records] == [
        ("1", None, []), ("2", "1", [1]), ("3", "1", [1]), ("4", None, []), ("5", None, []), ("6", "5", [5])]
    assert [r["sequence_number"] for r in sections(organised(document, reader))][0] == 7
    assert reader._sequence_number == 12


@pytest.mark.parametrize("twice", [False, True], ids=["first-parse", "second-parse"])
def test_a_case_record_locates_its_element_by_suite_and_position(twice):
    # The script's place among the root's suites, and the record's number after its suite's.
    document = ('<testsuites><testsuite name="s0"><properties/><testcase name="a"/><system-out>x</system-out>'
                '<testcase name="a"><failure/></testcase><testcase name="b"/></testsuite><testsuite name="s1"/>'
                '<testsuite name="s2"><testcase name="c" status="notrun"/></testsuite></testsuites>')
    reader = XunitParser(ArchiveDir("/nowhere"))
    if twice:
        organised(document, reader)
    results = organised(document, reader)
    root = ElementTree.fromstring(document)
    located = []
    for place, script in enumerate(results["scripts"]):
        suite = script["sections"][0]
        for record in script["sections"][1:]:
            assert record["parent_id"] == suite["id"] and record["parents"] == [suite["sequence_number"]]
            element = root[place].findall("testcase")[record["sequence_number"] - suite["sequence_number"] - 1]
            located.append((element.get("name"), record["section_name"], len(element)))
    assert located == [("a", "a", 0), ("a", "a", 1), ("b", "b", 0), ("c", "c", 0)]


def test_a_suite_with_an_empty_script_fails_after_the_job_information():
    reader = XunitParser(ArchiveDir("/nowhere"))
    with pytest.raises(IndexError):
        organised('<testsuites><testsuite name="ok"/><testsuite><properties><property name="script" value=" "/>'
                  "</properties></testsuite></testsuites>", reader)
    assert list(reader.results) == ["summary", "meta", "scripts"]
    assert [entry["meta"]["task_id"] for entry in reader.results["scripts"]] == ["ok"]


def test_organising_goes_through_the_readers_methods():
    calls = []

    class Reader(XunitParser):
        def _parse_script_meta(self, script):
            calls.append("meta")
            return super()._parse_script_meta(script)

        def _parse_script_summary(self, script):
            calls.append("summary")
            return {"custom": True}

        def _init_summary(self):
            return {**super()._init_summary(), "extra": 0}

    results = organised(f"<testsuites>{MIXED_SUITES}</testsuites>", Reader(ArchiveDir("/nowhere")))
    assert calls == ["meta", "summary", "meta", "summary"]
    assert results["summary"]["extra"] == 0
    assert [script["summary"] for script in results["scripts"]] == [{"custom": True}] * 2


# --------------------------------------------------------------------------
# parse(): the load in a worker process


@pytest.mark.asyncio
async def test_parse_loads_in_a_worker_and_indexes_the_sections(tmp_path):
    reader = reader_for(tmp_path, f"<testsuites>{SCRIPT_SUITE}</testsuites>")
    assert asyncio.iscoroutinefunction(XunitParser.parse)
    assert await reader.parse() is reader
    assert sorted(reader.sections_dict, key=int) == ["1", "2", "3", "4", "5"]
    assert reader.get_section("2")["section_name"] == "ok"
    assert reader.get_task_names() == [{"task_id": "routing", "sequence_number": 0}]
    assert reader.get_overview()["summary"]["fail"] == 1
    # A second parse reads the document again and numbers on.
    (tmp_path / "xunit.xml").write_text('<testsuite name="again"><testcase name="t"/></testsuite>')
    await reader.parse()
    assert sorted(reader.sections_dict, key=int) == ["6", "7"]


def test_get_root_reads_the_document_here(tmp_path):
    reader = reader_for(tmp_path, '<testsuite name="s"/>')
    assert reader.get_root().getroot().attrib == {"name": "s"}


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "document, error",
    [(None, FileNotFoundError), ("<testsuite>", ElementTree.ParseError), ("<other/>", AssertionError)],
)
async def test_a_failed_load_leaves_the_results_alone(tmp_path, document, error):
    reader = reader_for(tmp_path, document)
    reader.results["kept"] = True
    with pytest.raises(error):
        await reader.parse()
    assert reader.results == {"kept": True}
    assert not hasattr(reader, "sections_dict")


@pytest.mark.asyncio
async def test_external_entities_are_never_fetched(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("do not show")
    (tmp_path / "entities.dtd").write_text('<!ENTITY leak "do not show">')
    for doctype in (f'<!DOCTYPE testsuite [<!ENTITY leak SYSTEM "{secret.as_uri()}">]>',
                    f'<!DOCTYPE testsuite [<!ENTITY % ext SYSTEM "{(tmp_path / "entities.dtd").as_uri()}"> %ext;]>',
                    f'<!DOCTYPE testsuite SYSTEM "{(tmp_path / "entities.dtd").as_uri()}">'):
        reader = reader_for(tmp_path, f'<?xml version="1.0"?>{doctype}<testsuite name="s">'
                                      '<testcase name="t"><failure message="x">&leak;</failure></testcase></testsuite>')
        with pytest.raises(ElementTree.ParseError, match="undefined entity"):
            await reader.parse()


@pytest.mark.asyncio
async def test_entity_expansion_bombs_are_refused(tmp_path):
    entities = ['<!ENTITY l0 "lol">'] + [f'<!ENTITY l{i} "{f"&l{i - 1};" * 10}">' for i in range(1, 10)]
    reader = reader_for(tmp_path, f'<?xml version="1.0"?><!DOCTYPE t [{"".join(entities)}]>'
                                  '<testsuite><testcase name="t">&l9;</testcase></testsuite>')
    with pytest.raises(ElementTree.ParseError, match="amplification"):
        await reader.parse()


@pytest.mark.asyncio
async def test_the_tree_comes_back_from_the_worker_as_it_was_parsed(tmp_path):
    seen = []

    class Reader(XunitParser):
        def parse_root(self, root):
            # As it arrives: the reader drops the tree it made as soon as it has read it.
            seen.append(ElementTree.tostring(root))
            return super().parse_root(root)

    document = """<?xml version="1.0" encoding="utf-8"?>
        <testsuites xmlns:q="urn:q" q:run="1">
          <!-- dropped by the parser, as in this process -->
          <testsuite name="sé" time="1"><?pi dropped?>
            <testcase name="t" classname="c" q:attr="☃">own text<failure message="m &amp; n">trace</failure>tail
            </testcase><q:extra>x</q:extra> after
          </testsuite>
        </testsuites>
    """
    (tmp_path / "xunit.xml").write_text(document)
    reader = Reader(ArchiveDir(tmp_path))
    await reader.parse()
    [root] = seen
    assert root == ElementTree.tostring(reader.get_root().getroot())


@pytest.mark.asyncio
async def test_a_deeply_nested_document_is_read_whole(tmp_path):
    depth = 100_000
    reader = reader_for(tmp_path, '<testsuite><testcase name="t">' + "<x>" * depth + "</x>" * depth
                        + '</testcase><testcase name="u"><failure/></testcase></testsuite>')
    await reader.parse()
    assert outcomes(reader) == {("t", "passed"), ("u", "fail")}


@pytest.mark.asyncio
async def test_deeply_nested_suites_end_in_recursion_error(tmp_path):
    depth = 100_000
    reader = reader_for(tmp_path, "<testsuites>" + '<testsuite name="s">' * depth + '<testcase name="t"/>'
                        + "</testsuite>" * depth + "</testsuites>")
    with pytest.raises(RecursionError):
        await reader.parse()
    assert reader.results == {}


@pytest.mark.asyncio
async def test_the_outcomes_of_nested_suites_follow_their_scripts(tmp_path):
    reader = reader_for(tmp_path, NESTED_SUITES)
    await reader.parse()
    kept = await xunit_results.case_outcomes(reader)
    scripts = reader.results["scripts"]
    assert [[(name, classname) for name, _, classname in cases] for cases in kept] == [
        [(name, classname) for name, classname, _ in cases] for _, cases in NESTED_SCRIPTS]
    found = {}
    for script in scripts:
        for record in script["sections"][1:]:
            outcome = await xunit_results.case_outcome(reader, record)
            found[(script["meta"]["task_id"], record["section_name"])] = (
                outcome["kind"], outcome["message"], outcome["classname"])
    assert found == {
        ("tests > CalcTest", "adds"): ("passed", None, "CalcTest"),
        ("tests > CalcTest", "later"): ("passed", None, "CalcTest"),
        ("tests > CalcTest > CalcTest::sums", "sums #0"): ("failure", "no sum", "CalcTest"),
        ("tests > CalcTest > CalcTest::sums > deeper", "d"): ("error", "boom", "deeper"),
        ("tests > Outer unnamed", "u"): ("skipped", None, "Outer unnamed"),
        ("flat", "f"): ("passed", None, "flat"),
    }


def test_the_worker_function_and_the_reader_pickle_by_reference(tmp_path):
    for function in (xunit_results._flat_document, to_timedelta):
        assert pickle.loads(pickle.dumps(function)) is function
    reader = XunitParser(ArchiveDir(tmp_path), result_id="R1")
    copy = pickle.loads(pickle.dumps(reader))
    assert type(copy) is XunitParser and vars(copy).keys() == vars(reader).keys()
    assert (copy.result_id, copy.archive.dir, copy.BLANK) == ("R1", tmp_path, "")


# --------------------------------------------------------------------------
# Real archives, real producers


def make_zip(path, files):
    with zipfile.ZipFile(path, "w") as zf:
        for name, content in files.items():
            zf.writestr(name, content)
    return path


async def parse_zip(tmp_path, document, log=None):
    files = {"xunit.xml": document, **({"TaskLog.main": log} if log else {})}
    archive = Archive(make_zip(tmp_path / "run.zip", files))
    try:
        reader = await archive.parse_archive()
        assert isinstance(reader, XunitParser) and archive.results is reader
        return reader, archive
    except BaseException:
        archive.__exit__(None, None, None)
        raise


def outcomes(reader):
    return {(record["section_name"], record["result"]) for record in sections(reader.results)
            if record["section_type"] == "testcase"}


@pytest.mark.asyncio
async def test_a_real_zip_archive_through_the_archive_object(tmp_path):
    log = "2024-01-01T10:00:00: line one\nline two\n"
    document = SCRIPT_SUITE.replace("TaskLog.routing", "TaskLog.main")
    reader, archive = await parse_zip(tmp_path, f"<testsuites>{document}</testsuites>", log)
    try:
        assert reader.archive is archive
        overview = reader.get_overview()
        assert (overview["archive_location"], overview["result_format"]) == (str(archive.file), "xunit")
        page = await reader.get_section("2").read_logs()
        assert page["file_content"] == log
    finally:
        archive.__exit__(None, None, None)


@pytest.mark.asyncio
async def test_a_broken_document_shows_the_archive_as_errored(tmp_path):
    archive = Archive(make_zip(tmp_path / "run.zip", {"xunit.xml": "<testsuites><testsuite>"}))
    try:
        with pytest.raises(ElementTree.ParseError):
            await archive.parse_archive()
        assert archive.results is None
    finally:
        archive.__exit__(None, None, None)


@pytest.mark.asyncio
@pytest.mark.parametrize("document, reason", [
    # Surefire-style and JUnit 5 documents may declare a default namespace.
    ('<?xml version="1.0"?><testsuites xmlns="urn:example:junit"><testsuite name="s">'
     '<testcase name="t"/></testsuite></testsuites>',
     "xunit.xml holds <testsuites> in the XML namespace urn:example:junit where a testsuite"),
    ('<testsuites><testsuite name="s"/><results/></testsuites>', "xunit.xml holds <results> where a testsuite"),
])
async def test_a_document_the_reader_refuses_says_why_through_the_archive(tmp_path, document, reason):
    archive = Archive(make_zip(tmp_path / "run.zip", {"xunit.xml": document}))
    try:
        with pytest.raises(AssertionError) as refused:
            await archive.parse_archive()
        assert str(refused.value).startswith(reason)
        assert archive.results is None
    finally:
        archive.__exit__(None, None, None)


@pytest.mark.asyncio
async def test_a_page_of_archives_parses_at_once(tmp_path):
    readers = []
    for n in range(4):
        directory = tmp_path / f"run{n}"
        directory.mkdir()
        readers.append(reader_for(directory, f'<testsuite name="s{n}">' + '<testcase name="t"/>' * n + "</testsuite>"))
    parsed = await asyncio.gather(*(reader.parse() for reader in readers))
    assert parsed == readers
    assert [reader.results["summary"]["total_tasks"] for reader in readers] == [0, 1, 2, 3]


@pytest.mark.asyncio
async def test_a_cancelled_parse_changes_nothing_and_the_next_one_works(tmp_path):
    reader = reader_for(tmp_path, "<testsuites>" + MIXED_SUITES * 200 + "</testsuites>")
    task = asyncio.create_task(reader.parse())
    await asyncio.sleep(0)  # the task now waits for its worker
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert reader.results == {} and reader._sequence_number == 0
    await reader.parse()
    assert reader.results["summary"]["total_tasks"] == 800


def many_cases(count, per_suite=500):
    suite = '<testsuite name="s{n}">' + '<testcase classname="c" name="t"/>' * (per_suite - 1) + (
        '<testcase name="f"><failure message="m">trace</failure></testcase></testsuite>')
    return "<testsuites>" + "".join(suite.format(n=n) for n in range(count // per_suite)) + "</testsuites>"


class WatchedReader(XunitParser):
    """Tells, from the thread it builds on, while its records are being organised."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.organizing, self.organized = threading.Event(), threading.Event()

    def organize_result(self, root, test_suites_obj, _format):
        self.organizing.set()
        try:
            super().organize_result(root, test_suites_obj, _format)
        finally:
            self.organized.set()


def looks(reader):
    """What another coroutine sees of a reader: its results' keys and the size of each item (the
    records counted), the record counter and the section index's size."""
    results = reader.results
    scripts = results.get("scripts")
    return (tuple(results), len(results.get("meta") or ()), len(results.get("summary") or ()),
            None if scripts is None else (len(scripts), sum(len(script["sections"]) for script in scripts)),
            reader._sequence_number, len(getattr(reader, "sections_dict", ())))


async def watch_parse(reader, cancel_midway=False):
    """Awaits reader.parse() while another task of the loop looks at the reader at every turn;
    gives what it saw and the number of turns it had while the records were being organised
    (none when the build held the loop). With cancel_midway, cancels the parse at the first such
    turn."""
    seen, turns = {looks(reader)}, 0
    parsing = asyncio.ensure_future(reader.parse())
    while not parsing.done():
        seen.add(looks(reader))
        if reader.organizing.is_set() and not reader.organized.is_set():
            turns += 1
            if cancel_midway:
                parsing.cancel()
        await asyncio.sleep(0)
    try:
        await parsing
    except BaseException as error:  # noqa: B036 (the caller checks what it was)
        return seen, turns, error
    return seen, turns, None


# Closes the document after its 50,000 cases with a suite whose script has no first word.
FAILS_LATE = '<testsuite name="late"><properties><property name="script" value=" "/></properties></testsuite>'


@pytest.mark.asyncio
@pytest.mark.parametrize("parse", ["first", "again", "failing"])
async def test_other_coroutines_see_the_results_as_they_were_or_whole(tmp_path, parse):
    document = many_cases(50_000)
    if parse == "failing":
        document = document.replace("</testsuites>", FAILS_LATE + "</testsuites>")
    (tmp_path / "xunit.xml").write_text(document)
    reader = WatchedReader(ArchiveDir(tmp_path))
    if parse == "again":
        await reader.parse()
        reader.organizing.clear()
        reader.organized.clear()
    before = looks(reader)
    seen, turns, error = await watch_parse(reader)
    after = looks(reader)
    assert turns > 0  # the loop ran while the records were being made
    assert seen <= {before, after}, sorted(seen - {before, after}, key=str)
    if parse == "failing":
        # What the build had stored when it failed stays, as the reader would have it in place.
        assert isinstance(error, IndexError)
        assert after == (("summary", "meta", "scripts"), 17, 10, (100, 50_100), 50_100, 0)
    else:
        assert error is None
        assert after[3] == (100, 50_100) and after[5] == 50_100
        assert reader._sequence_number == (100_200 if parse == "again" else 50_100)
        if parse == "first":
            assert reader.results == (await reader_for(tmp_path).parse()).results


@pytest.mark.asyncio
async def test_a_parse_cancelled_mid_build_leaves_the_reader_as_it_was(tmp_path):
    (tmp_path / "xunit.xml").write_text(many_cases(60_000))
    reader = WatchedReader(ArchiveDir(tmp_path))
    before = {t for t in threading.enumerate() if t.name.startswith("ThreadPoolExecutor")}
    seen, turns, error = await watch_parse(reader, cancel_midway=True)
    assert turns and isinstance(error, asyncio.CancelledError)  # cancelled while the records were made
    # The abandoned build ends at its next step; the reader never saw any of it.
    assert await pool_threads_gone(before)
    assert seen == {((), 0, 0, None, 0, 0)}
    assert reader.results == {} and reader._sequence_number == 0
    reader.organizing.clear()
    reader.organized.clear()
    await reader.parse()
    assert reader._sequence_number == 60_120


PYTEST_FILE = '''
import pytest

def test_pass():
    pass

def test_fail():
    assert 1 == 2, "one is not two"

@pytest.fixture
def broken():
    raise RuntimeError("fixture broke")

def test_error(broken):
    pass

def test_skip():
    pytest.skip("not today")

@pytest.mark.xfail(reason="known bug")
def test_xfail():
    assert False
'''


@pytest.mark.asyncio
async def test_pytest_junitxml(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "test_tiny.py").write_text(PYTEST_FILE)
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:asyncio",
                    "--junitxml=out.xml", "test_tiny.py"], cwd=work, capture_output=True, check=False)
    reader, archive = await parse_zip(tmp_path, (work / "out.xml").read_text())
    archive.__exit__(None, None, None)
    assert outcomes(reader) == {("test_pass", "passed"), ("test_fail", "fail"), ("test_error", "error"),
                                ("test_skip", "skip"), ("test_xfail", "skip")}
    assert summary_counts(reader.results["summary"]) == (1, 1, 2, 1, 5, 5)
    [script] = reader.results["scripts"]
    assert script["meta"]["task_id"] == "pytest"
    assert reader.results["meta"]["start_time"] == script["sections"][0]["start_time"] is not None


# Nine passes, seven failures, three skips and two disabled tests (one by name, one by its suite's name).
GTEST_SOURCE = "#include <gtest/gtest.h>\n" + "".join(
    [f"TEST(Math, Adds{n}) {{ EXPECT_EQ(2, 1 + 1); }}\n" for n in range(9)]
    + [f'TEST(Math, Fails{n}) {{ EXPECT_EQ(3, 1 + 1) << "one and one"; }}\n' for n in range(7)]
    + [f'TEST(Env, Skips{n}) {{ GTEST_SKIP() << "no device"; }}\n' for n in range(3)]
    + ["TEST(Env, DISABLED_Later) {}\n", "TEST(DISABLED_Whole, Thing) {}\n"])

# CTest adds a test switched off by its DISABLED property and one whose program does not exist.
GTEST_PROJECT = """
cmake_minimum_required(VERSION 3.18)
project(tiny CXX)
find_package(GTest REQUIRED)
enable_testing()
add_executable(tiny tiny.cpp)
target_link_libraries(tiny GTest::gtest_main)
include(GoogleTest)
gtest_discover_tests(tiny)
add_test(NAME turned_off COMMAND tiny --gtest_filter=Math.Adds0)
set_tests_properties(turned_off PROPERTIES DISABLED TRUE)
add_test(NAME gone COMMAND ${CMAKE_BINARY_DIR}/no-such-program)
add_executable(mixed mixed.cpp)
target_link_libraries(mixed GTest::gtest_main)
"""

# Outside CTest's tests: a test that fails and then skips (GoogleTest reports it failed), one whose two
# checks fail, and the rest of what a test can end as.
GTEST_MIXED_SOURCE = "#include <gtest/gtest.h>\n" + "".join(
    [f"TEST(Math, Adds{n}) {{ EXPECT_EQ(2, 1 + 1); }}\n" for n in range(3)]
    + [f'TEST(Math, Fails{n}) {{ EXPECT_EQ(3, 1 + 1) << "one and one"; }}\n' for n in range(2)]
    + ['TEST(Math, FailsTwice) { EXPECT_EQ(3, 2) << "first check"; EXPECT_EQ(4, 2) << "second check"; }\n']
    + [f'TEST(Env, Skips{n}) {{ GTEST_SKIP() << "no device"; }}\n' for n in range(2)]
    + [f'TEST(Env, FailsThenSkips{n}) {{ ADD_FAILURE() << "broke first"; GTEST_SKIP() << "then no device"; }}\n'
       for n in range(3)]
    + ["TEST(Env, Passes) {}\n", "TEST(Env, DISABLED_Later) {}\n", "TEST(DISABLED_Whole, Thing) {}\n"])


@pytest.fixture(scope="module")
def gtest_build(tmp_path_factory):
    if not shutil.which("cmake"):
        pytest.skip("cmake is not installed (.ci/run installs it)")
    source = tmp_path_factory.mktemp("gtest")
    (source / "tiny.cpp").write_text(GTEST_SOURCE)
    (source / "mixed.cpp").write_text(GTEST_MIXED_SOURCE)
    (source / "CMakeLists.txt").write_text(GTEST_PROJECT)
    build = source / "build"
    configured = subprocess.run(["cmake", "-S", str(source), "-B", str(build)], capture_output=True, text=True)
    if configured.returncode != 0 and "GTest" in configured.stderr + configured.stdout:
        pytest.skip("GoogleTest is not installed (.ci/run installs libgtest-dev)")
    assert configured.returncode == 0, configured.stderr
    built = subprocess.run(["cmake", "--build", str(build)], capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    return build


def reported(pattern, text):
    """A count the producer prints in its own report."""
    found = re.search(pattern, text)
    assert found, text
    return int(found.group(1))


@pytest.mark.asyncio
async def test_googletest_xml_output(tmp_path, gtest_build):
    ran = subprocess.run([str(gtest_build / "tiny"), f"--gtest_output=xml:{tmp_path / 'g.xml'}"],
                         capture_output=True, text=True)
    assert ran.returncode == 1, ran.stdout
    passed, skipped, failed, disabled = (reported(pattern, ran.stdout) for pattern in (
        r"\[  PASSED  \] (\d+) test", r"\[  SKIPPED \] (\d+) test", r"\[  FAILED  \] (\d+) test",
        r"YOU HAVE (\d+) DISABLED TEST"))
    assert (passed, skipped, failed, disabled) == (9, 3, 7, 2)
    document = (tmp_path / "g.xml").read_text()
    assert 'disabled="2"' in document and "<testsuites tests=" in document
    reader, archive = await parse_zip(tmp_path, document)
    archive.__exit__(None, None, None)
    # The root counts no skips: they come from the suites, disabled tests with them.
    assert summary_counts(reader.results["summary"]) == (0, failed, skipped + disabled, passed, 21, 21)
    results = dict(outcomes(reader))
    assert sorted(name for name, result in results.items() if result == "passed") == [f"Adds{n}" for n in range(9)]
    assert {name: results[name] for name in ("Fails0", "Skips0", "DISABLED_Later", "Thing")} == {
        "Fails0": "fail", "Skips0": "skip", "DISABLED_Later": "skip", "Thing": "skip"}
    assert [script["meta"]["task_id"] for script in reader.results["scripts"]] == ["Math", "Env", "DISABLED_Whole"]
    assert [summary_counts(script["summary"]) for script in reader.results["scripts"]] == [
        (0, 7, 0, 9, 16, 16), (0, 0, 4, 0, 4, 4), (0, 0, 1, 0, 1, 1)]
    # The skip reason is the producer's word.
    env = suites_of(document)[1][1]
    assert [text for case, text in env.skipped if case.methodname == "DISABLED_Later"] == ["notrun: suppressed"]


def record_results(results):
    """(script, test) -> result word, and the counts of those words, from the records themselves."""
    found = {(script["meta"]["task_id"], record["section_name"]): record["result"]
             for script in results["scripts"] for record in script["sections"][1:]}
    words = [record["result"] for script in results["scripts"] for record in script["sections"][1:]]
    return found, {word: words.count(word) for word in ("error", "fail", "skip", "passed")}


def header_and_tree_agree(results):
    """The job summary, the scripts' summaries and the records' own results tell one story."""
    _, words = record_results(results)
    tree = (words["error"], words["fail"], words["skip"], words["passed"], sum(words.values()), sum(words.values()))
    scripts = tuple(map(sum, zip(*(summary_counts(script["summary"]) for script in results["scripts"]))))
    assert summary_counts(results["summary"]) == scripts == tree
    return tree


@pytest.mark.asyncio
async def test_googletest_failure_before_a_skip_is_a_failure(tmp_path, gtest_build):
    ran = subprocess.run([str(gtest_build / "mixed"), f"--gtest_output=xml:{tmp_path / 'g.xml'}"],
                         capture_output=True, text=True)
    assert ran.returncode == 1, ran.stdout
    # GoogleTest's verdict, test by test, as its console tells it.
    words = {"OK": "passed", "FAILED": "fail", "SKIPPED": "skip"}
    verdicts = {tuple(name.split(".")): words[word] for word, name in
                re.findall(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+) \(", ran.stdout, re.MULTILINE)}
    passed, skipped, failed, disabled = (reported(pattern, ran.stdout) for pattern in (
        r"\[  PASSED  \] (\d+) test", r"\[  SKIPPED \] (\d+) test", r"\[  FAILED  \] (\d+) test",
        r"YOU HAVE (\d+) DISABLED TEST"))
    assert (passed, skipped, failed, disabled) == (4, 2, 6, 2)
    assert verdicts[("Env", "FailsThenSkips0")] == "fail"
    reader, archive = await parse_zip(tmp_path, (tmp_path / "g.xml").read_text())
    try:
        await check_googletest_verdicts(reader, verdicts, (passed, skipped, failed, disabled))
    finally:
        archive.__exit__(None, None, None)


async def check_googletest_verdicts(reader, verdicts, counts):
    passed, skipped, failed, disabled = counts
    found, _ = record_results(reader.results)
    # Every test GoogleTest ran reads as it says; those it never ran are its disabled ones, read as skipped.
    assert {key: found[key] for key in verdicts} == verdicts
    never_ran = {key: word for key, word in found.items() if key not in verdicts}
    assert never_ran == {("Env", "DISABLED_Later"): "skip", ("DISABLED_Whole", "Thing"): "skip"}
    assert header_and_tree_agree(reader.results) == (0, failed, skipped + disabled, passed, 14, 14)
    # What the viewer shows of such a test is the failure.
    records = {(script["meta"]["task_id"], record["section_name"]): record
               for script in reader.results["scripts"] for record in script["sections"][1:]}
    outcome = await xunit_results.case_outcome(reader, records[("Env", "FailsThenSkips1")])
    assert outcome["kind"] == "failure" and outcome["message"].endswith("broke first")
    assert "then no device" not in outcome["message"] + outcome["trace"]
    twice = await xunit_results.case_outcome(reader, records[("Math", "FailsTwice")])
    assert twice["kind"] == "failure" and twice["message"].endswith("first check")
    skipped_one = await xunit_results.case_outcome(reader, records[("Env", "Skips0")])
    assert skipped_one["kind"] == "skipped" and skipped_one["message"].endswith("no device")


@pytest.mark.asyncio
async def test_ctest_output_junit(tmp_path, gtest_build):
    ran = subprocess.run(["ctest", "--output-junit", str(tmp_path / "c.xml")], cwd=gtest_build,
                         capture_output=True, text=True)
    assert "turned_off (Disabled)" in ran.stdout and "gone (Not Run)" in ran.stdout
    document = (tmp_path / "c.xml").read_text()
    assert document.lstrip().startswith("<?xml")
    root = ElementTree.fromstring(document).attrib
    tests, failures, skipped, disabled = (int(root[key]) for key in ("tests", "failures", "skipped", "disabled"))
    assert (tests, failures, skipped, disabled) == (23, 7, 4, 3)
    reader, archive = await parse_zip(tmp_path, document)
    archive.__exit__(None, None, None)
    # The single-suite root carries "skipped", not "skip", and leaves the disabled tests out of it.
    assert summary_counts(reader.results["summary"]) == (
        0, failures, skipped + disabled, tests - failures - skipped - disabled, tests, tests)
    results = dict(outcomes(reader))
    assert sum(result == "passed" for result in results.values()) == 9
    assert {name: results[name] for name in ("Math.Adds0", "Math.Fails0", "Env.Skips0", "Env.Later",
                                             "Whole.Thing", "turned_off", "gone")} == {
        "Math.Adds0": "passed", "Math.Fails0": "fail", "Env.Skips0": "skip", "Env.Later": "skip",
        "Whole.Thing": "skip", "turned_off": "skip", "gone": "skip"}
    ok = next(r for r in sections(reader.results) if r["section_name"] == "Math.Adds0")
    assert ok["run_time"] == "00:00:00"


# A directory of two classes, each with a data provider: PHPUnit nests a suite for the directory, one per class
# and one per data provider.
PHPUNIT_FILES = {
    "CalcTest.php": """<?php
use PHPUnit\\Framework\\TestCase;

final class CalcTest extends TestCase
{
    public function testAdds(): void { $this->assertSame(2, 1 + 1); }
    public function testFails(): void { $this->assertSame(3, 1 + 1, "one and one"); }
    public function testErrors(): void { throw new RuntimeException("no calculator"); }
    /** @dataProvider pairs */
    public function testSums(int $a, int $b, int $sum): void { $this->assertSame($sum, $a + $b); }
    public function pairs(): array { return ["small" => [1, 1, 2], "zero" => [0, 0, 0], [2, 3, 5]]; }
}
""",
    "EnvTest.php": """<?php
use PHPUnit\\Framework\\TestCase;

final class EnvTest extends TestCase
{
    public function testSkips(): void { $this->markTestSkipped("no device"); }
    public function testIncomplete(): void { $this->markTestIncomplete("later"); }
    public function testPrints(): void { print("hello from the test\\n"); $this->assertTrue(true); }
    /** @dataProvider words */
    public function testWords(string $w): void { $this->assertNotEmpty($w); }
    public function words(): array { return [["a"], ["b"]]; }
}
""",
}


def phpunit_verdicts(report):
    """Class::test -> what PHPUnit's verbose report lists it under (errors, failures, incomplete, skipped)."""
    verdicts = {}
    for block in report.split("\n--\n"):
        heading = re.search(r"There (?:was|were) \d+ (error|failure|incomplete test|skipped test)s?:", block)
        if heading:
            for name in re.findall(r"^\d+\) (\S+::.+)$", block, re.MULTILINE):
                verdicts[name] = heading.group(1).split()[0]
    return verdicts


@pytest.mark.asyncio
async def test_phpunit_nested_suites(tmp_path):
    if not shutil.which("phpunit"):
        pytest.skip("phpunit is not installed (.ci/run installs Debian's phpunit)")
    tests = tmp_path / "work" / "tests"
    tests.mkdir(parents=True)
    for name, source in PHPUNIT_FILES.items():
        (tests / name).write_text(source)
    ran = subprocess.run(["phpunit", "--verbose", "--do-not-cache-result", "--log-junit", "out.xml", "tests"],
                         cwd=tests.parent, capture_output=True, text=True, timeout=300)
    assert ran.returncode == 2, ran.stdout + ran.stderr
    assert "Tests: 11, Assertions: 8, Errors: 1, Failures: 1, Skipped: 1, Incomplete: 1." in ran.stdout
    verdicts = phpunit_verdicts(ran.stdout)
    assert verdicts == {"CalcTest::testErrors": "error", "CalcTest::testFails": "failure",
                        "EnvTest::testIncomplete": "incomplete", "EnvTest::testSkips": "skipped"}
    reader, archive = await parse_zip(tmp_path, (tests.parent / "out.xml").read_text())
    try:
        await check_phpunit_verdicts(reader, verdicts, str(tests))
    finally:
        archive.__exit__(None, None, None)


async def check_phpunit_verdicts(reader, verdicts, directory):
    results = reader.results
    # Incomplete tests are skipped ones: the summary has no word of its own for them.
    assert header_and_tree_agree(results) == (1, 1, 2, 7, 11, 11)
    assert [script["meta"]["task_id"] for script in results["scripts"]] == [
        f"{directory} > CalcTest", f"{directory} > CalcTest > CalcTest::testSums",
        f"{directory} > EnvTest", f"{directory} > EnvTest > EnvTest::testWords"]
    # Test by test, PHPUnit's verdict: every test it lists nowhere passed.
    words = {"error": "error", "failure": "fail", "incomplete": "skip", "skipped": "skip"}
    found = {}
    for script in results["scripts"]:
        for record in script["sections"][1:]:
            outcome = await xunit_results.case_outcome(reader, record)
            found[f"{outcome['classname']}::{record['section_name']}"] = (record["result"], outcome)
    assert len(found) == 11
    assert {name: result for name, (result, _) in found.items()} == {
        name: words.get(verdicts.get(name), "passed") for name in found}
    assert 'CalcTest::testSums with data set "small"' in found and "EnvTest::testWords with data set #1" in found
    assert found["CalcTest::testFails"][1]["kind"] == "failure"
    assert "Failed asserting that 2 is identical to 3." in found["CalcTest::testFails"][1]["trace"]
    assert found["CalcTest::testErrors"][1]["type"] == "RuntimeException"
    assert found["EnvTest::testPrints"][1]["system_out"] == "hello from the test"


# --------------------------------------------------------------------------
# Start methods, threads and optimised interpreters, in interpreters of their own

CHILD = '''
import asyncio, json, sys, threading, warnings, zipfile, multiprocessing

def parse(path):
    from zerith.log.commands.archive import Archive
    with Archive(path) as archive:
        reader = asyncio.run(archive.parse_archive())
        return [type(reader).__module__, reader.results["summary"],
                [script["sections"][0]["section_id"] for script in reader.results["scripts"]]]

def main(method, directory):
    if method != "default":
        multiprocessing.set_start_method(method)
    path = directory + "/run.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("xunit.xml", sys.stdin.read())
    # A server runs threads: the load must not fork this process (3.12+ warns when it does).
    stop = threading.Event()
    threading.Thread(target=stop.wait).start()
    try:
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            facts = parse(path)
    finally:
        stop.set()
    forks = [str(w.message) for w in seen if "multi-threaded" in str(w.message)]
    print(json.dumps(facts + [forks]))

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
'''


def run_child(tmp_path, document, *args, flags=(), env=()):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    ran = subprocess.run([sys.executable, *flags, str(script), *args, str(tmp_path)], input=document,
                         capture_output=True, text=True, timeout=120, env={**os.environ, **dict(env)})
    assert ran.returncode == 0, ran.stderr
    return json.loads(ran.stdout)


@pytest.mark.parametrize("method", ["default", "fork", "forkserver", "spawn"])
def test_parse_in_a_threaded_process_whatever_its_start_method(tmp_path, method):
    module, summary, suites, forks = run_child(tmp_path, f"<testsuites>{MIXED_SUITES}</testsuites>", method)
    assert forks == []
    assert module == "zerith.log.commands.parser.xunit_results"
    assert summary_counts(summary) == (1, 1, 1, 1, 4, 4)
    assert suites == ["first", "second"]


@pytest.mark.parametrize("method", ["default", "forkserver", "spawn"])
def test_parse_under_a_long_tmpdir(tmp_path, method):
    # A forkserver's socket lives under TMPDIR, and a socket's path has room for 108 bytes only.
    tmpdir = str(tmp_path / "tmp-")
    tmpdir += "x" * max(0, 120 - len(tmpdir))
    os.mkdir(tmpdir)
    _, summary, suites, forks = run_child(tmp_path, f"<testsuites>{MIXED_SUITES}</testsuites>", method,
                                          env={"TMPDIR": tmpdir})
    assert forks == []
    assert summary_counts(summary) == (1, 1, 1, 1, 4, 4)
    assert suites == ["first", "second"]


def test_an_optimised_interpreter_skips_the_checks(tmp_path):
    document = ('<other name="read anyway"><properties><property name="n" value="1"/><property name="n" value="2"/>'
                '</properties><testcase name="t"/></other>')
    _, summary, suites, _ = run_child(tmp_path, document, "default", flags=("-O",))
    assert suites == ["read anyway"] and summary["total_tasks"] == 1


# --------------------------------------------------------------------------
# A viewer killed mid-parse leaves no process behind

VIEWER = '''
import asyncio, json, multiprocessing, os, sys
from pathlib import Path

def processes():
    """pid -> (parent pid, start time, state) of every process there is."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            found[int(entry)] = (int(fields[1]), fields[19], fields[0])
    return found

def descendants():
    table, below, grew = processes(), {os.getpid()}, True
    while grew:
        more = {pid for pid, (parent, _, _) in table.items() if parent in below} - below
        below |= more
        grew = bool(more)
    below.discard(os.getpid())
    return {pid: table[pid] for pid in below}

def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""

async def main(directory):
    from zerith.log.commands.parser.xunit_results import XunitParser
    class ArchiveDir:
        dir = Path(directory)
        file = Path(directory) / "run.zip"
    parsing = asyncio.ensure_future(XunitParser(ArchiveDir()).parse())
    for _ in range(2400):
        below = descendants()
        # The pool's worker: neither the resource tracker nor a forkserver this process started.
        workers = [pid for pid, (parent, _, _) in below.items() if "resource_tracker" not in cmdline(pid)
                   and not (parent == os.getpid() and "forkserver" in cmdline(pid))]
        if workers and not parsing.done():
            print(json.dumps({pid: start for pid, (_, start, _) in below.items()}), flush=True)
            break
        await asyncio.sleep(0.025)
    await parsing

if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[1])
    asyncio.run(main(sys.argv[2]))
'''


def still_running(processes):
    """Those of `processes` (pid -> start time) that still run: neither gone nor a zombie."""
    running = []
    for pid, start in processes.items():
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[19] == start and fields[0] not in ("Z", "X"):
            running.append(pid)
    return running


@pytest.mark.parametrize("method", ["forkserver", "spawn"])
def test_no_process_outlives_a_viewer_killed_mid_parse(tmp_path, method):
    (tmp_path / "xunit.xml").write_text(many_cases(400_000, per_suite=2_000))
    (tmp_path / "viewer.py").write_text(VIEWER)
    viewer = subprocess.Popen([sys.executable, str(tmp_path / "viewer.py"), method, str(tmp_path)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(viewer.stdout, selectors.EVENT_READ)
            assert selector.select(timeout=120), "the viewer never started its worker"
        line = viewer.stdout.readline()
        assert line, viewer.stderr.read()
        below = {int(pid): start for pid, start in json.loads(line).items()}
        assert len(below) >= 2  # the resource tracker, the worker, and a forkserver if one was used
        os.kill(viewer.pid, signal.SIGKILL)
    finally:
        viewer.kill()
        viewer.wait()
    for _ in range(1200):  # a minute at most
        if not still_running(below):
            break
        time.sleep(0.05)
    assert still_running(below) == []

