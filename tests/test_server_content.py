"""What the server tells of a section beyond its log bytes: a test case's outcome read from the
archive's own xUnit document, a Robot section's messages page by page, the script a script's own
section stands for, and the file name each archive is listed under. Real producers make the documents (pytest --junitxml, a GoogleTest binary
and CTest, robot), real zips carry them and a real aiohttp server on 127.0.0.1 answers."""

import asyncio
import contextlib
import os
import subprocess
import sys
import zipfile
from xml.etree import ElementTree

import pytest
import pytest_asyncio

from zerith.log.commands.server import LogViewerServer

import test_xml_results as details
from test_server import archive_dir, serve  # noqa: F401  (archive_dir is a fixture)
from test_xunit_results import PYTEST_FILE as READER_PYTEST_FILE
from test_xunit_results import gtest_build  # noqa: F401  (a fixture)
from test_xunit_results import suites_of
from viewer_support import header, make_archive

OUTCOME_KEYS = {"kind", "classname", "type", "message", "trace", "system_out", "system_err", "truncated"}


@contextlib.asynccontextmanager
async def viewer():
    """A server over the archives of the folder the index scans."""
    client = await serve(LogViewerServer())
    try:
        yield client
    finally:
        await client.close()


def zip_with(path, name, content):
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr(name, content)
    return path


async def get_json(client, path, status=200, **params):
    response = await client.get(path, params=params)
    assert response.status == status, await response.text()
    assert response.content_type == "application/json"
    return await response.json()


async def cases_of(client, result_id):
    """(suite task id, case record) of every test case of an archive, in the reader's order."""
    archive = await get_json(client, f"/results/{result_id}")
    return [(script["meta"]["task_id"], record) for script in archive["scripts"]
            for record in script["sections"] if record["section_type"] == "testcase"]


async def outcome_of(client, result_id, record):
    answer = await get_json(client, f"/results/{result_id}/sections/{record['id']}/outcome")
    assert set(answer) == {"outcome"}
    if answer["outcome"] is not None:
        assert set(answer["outcome"]) == OUTCOME_KEYS
    return answer["outcome"]


async def outcomes_in(archive_dir, document):
    """(suite task id, case record as the overview gives it, outcome) of every test case of an archive
    of `document`, the only one a viewer lists."""
    zip_with(archive_dir / "run.zip", "xunit.xml", document)
    async with viewer() as client:
        return [(suite, record, await outcome_of(client, "LOG0000001", record))
                for suite, record in await cases_of(client, "LOG0000001")]


# --------------------------------------------------------------------------
# xUnit outcomes

# The reader's own pytest run (a pass, a failure, a fixture error, a skip, an xfail) and a failure
# that writes to stdout and stderr.
PYTEST_FILE = READER_PYTEST_FILE + '''
def test_fail_loudly():
    import sys
    print("about to compare")
    print("on stderr", file=sys.stderr)
    assert 2 == 3, "two is not three"
'''


def pytest_junitxml(work, name, source):
    """The xUnit document pytest --junitxml writes for a test file of `source`."""
    (work / name).write_text(source)
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:asyncio",
                    "-o", "junit_logging=all", "--junitxml=out.xml", name],
                   cwd=work, capture_output=True, check=False)
    return (work / "out.xml").read_text()


@pytest.fixture(scope="module")
def pytest_document(tmp_path_factory):
    return pytest_junitxml(tmp_path_factory.mktemp("pytest_run"), "test_tiny.py", PYTEST_FILE)


def document_cases(document):
    """name -> testcase element of a single-suite producer's document."""
    root = ElementTree.fromstring(document)
    return {case.get("name"): case for case in root.iter("testcase")}


def reader_cases(document):
    """name -> the reader's own test case object for each case of a single-suite document."""
    [(suite, _)] = suites_of(document)
    return {case.methodname: case for case in suite}


KINDS = {"success": "passed", "fail": "failure", "error": "error", "skip": "skipped"}


def reader_outcome(case):
    """The outcome the route answers for a case, from what the reader's test object holds."""
    told = case.result != "success"
    return {"kind": KINDS[case.result], "type": case.typename if told else None,
            "message": case.message if told else None, "trace": case.trace or None if told else None,
            "system_out": case.stdout or None, "system_err": case.stderr or None,
            "classname": case.classname, "truncated": False}


@pytest_asyncio.fixture
async def pytest_run(archive_dir, pytest_document):
    zip_with(archive_dir / "pytest-run.zip", "xunit.xml", pytest_document)
    async with viewer() as client:
        yield client


@pytest.mark.asyncio
async def test_pytest_outcomes_are_the_documents_own(pytest_run, pytest_document):
    expected = reader_cases(pytest_document)
    seen = {}
    for _, record in await cases_of(pytest_run, "LOG0000001"):
        seen[record["section_name"]] = await outcome_of(pytest_run, "LOG0000001", record)
    assert {name: outcome["kind"] for name, outcome in seen.items()} == {
        "test_pass": "passed", "test_fail": "failure", "test_error": "error", "test_skip": "skipped",
        "test_xfail": "skipped", "test_fail_loudly": "failure"}
    for name, outcome in seen.items():
        assert outcome == reader_outcome(expected[name]), name
        assert outcome["truncated"] is False
    failed = seen["test_fail_loudly"]
    assert "two is not three" in failed["message"] and "assert 2 == 3" in failed["trace"]
    assert "about to compare" in failed["system_out"] and "on stderr" in failed["system_err"]
    assert "fixture broke" in seen["test_error"]["trace"]
    assert "not today" in seen["test_skip"]["message"]
    assert "known bug" in seen["test_xfail"]["message"]


@pytest.mark.asyncio
async def test_a_suite_record_and_unknown_sections(pytest_run):
    archive = await get_json(pytest_run, "/results/LOG0000001")
    suite = archive["scripts"][0]["sections"][0]
    assert suite["section_type"] == "testscript"
    assert await outcome_of(pytest_run, "LOG0000001", suite) is None
    for path in ("/results/LOG0000001/sections/999/outcome", "/results/LOG0000009/sections/1/outcome"):
        assert (await get_json(pytest_run, path, status=404))["error"]


# Two suites whose cases share one name, a suite nested in a suite (a script of its own, after the
# one around it) and a case whose output follows its failure.
NESTED = """<?xml version="1.0"?>
<testsuites>
  <testsuite name="A">
    <testcase classname="A" name="same"><failure message="first" type="E1">trace one</failure></testcase>
    <testsuite name="inner">
      <testcase classname="inner" name="same"><error message="from inside"/></testcase>
    </testsuite>
    <testcase classname="A" name="same"><system-out>second out</system-out></testcase>
  </testsuite>
  <testsuite name="B">
    <testcase classname="B" name="same"><failure message="early"/><skipped type="S"/></testcase>
    <testcase classname="B" name="other"><system-err>err one</system-err><system-err>err two</system-err></testcase>
  </testsuite>
</testsuites>
"""


@pytest.mark.asyncio
async def test_cases_are_found_by_suite_and_position_not_by_name(archive_dir):
    found = await outcomes_in(archive_dir, NESTED)
    summary = [(suite, record["section_name"], o["kind"], o["type"], o["message"], o["trace"], o["system_out"],
                o["system_err"]) for suite, record, o in found]
    assert summary == [
        ("A", "same", "failure", "E1", "first", "trace one", None, None),
        ("A", "same", "passed", None, None, None, "second out", None),
        ("A > inner", "same", "error", None, "from inside", None, None, None),
        # A failure decides, whatever follows it, as the records say.
        ("B", "same", "failure", None, "early", None, None, None),
        # The last output element is the case's, as the reader keeps it.
        ("B", "other", "passed", None, None, None, None, "err two"),
    ]


# What the reader and the route once read each their own way: a case without a class (the suite's
# name stands in), output with white space around it (stripped), output before the failure that
# replaces the case (not the case's), output of white space alone, and two output elements.
AGREEMENT = """<?xml version="1.0"?>
<testsuites>
  <testsuite name="pkg.Suite">
    <testcase name="no_class"><system-out>
        printed with blanks around	
    </system-out></testcase>
    <testcase classname="" name="empty_class"><failure message="m" type="T">  trace  </failure></testcase>
    <testcase classname="pkg.K" name="before"><system-out>lost</system-out><failure message="late"/>
      <system-err>  kept  </system-err></testcase>
    <testcase classname="pkg.K" name="blank"><system-out>   </system-out></testcase>
    <testcase classname="pkg.K" name="twice"><system-out>one</system-out><system-out>two</system-out></testcase>
  </testsuite>
  <testsuite>
    <testcase name="no_names"><skipped message="later"/></testcase>
  </testsuite>
</testsuites>
"""


@pytest.mark.asyncio
async def test_the_route_and_the_reader_read_a_case_alike(archive_dir):
    found = [(record, outcome) for _, record, outcome in await outcomes_in(archive_dir, AGREEMENT)]
    cases = [case for suite, _ in suites_of(AGREEMENT) for case in suite]
    assert [record["section_name"] for record, _ in found] == [case.methodname for case in cases]
    for (record, outcome), case in zip(found, cases):
        assert outcome == reader_outcome(case), case.methodname
        # The overview names the class the outcome names.
        assert record.get("classname") == case.classname
    assert [(o["classname"], o["system_out"], o["system_err"]) for _, o in found] == [
        ("pkg.Suite", "printed with blanks around", None), ("pkg.Suite", None, None), ("pkg.K", None, "kept"),
        ("pkg.K", None, None), ("pkg.K", "two", None), (None, None, None)]
    assert found[1][1]["trace"] == "  trace  "  # an outcome's own text stays as written


@pytest.mark.asyncio
async def test_the_cases_of_a_large_document_are_found_by_their_place(archive_dir):
    suites, per_suite = 400, 500  # 200,000 cases
    suite = ('<testsuite name="s{n}">' + '<testcase classname="c{n}" name="t"/>' * (per_suite - 1)
             + '<testcase classname="c{n}" name="t"><failure message="in {n}">trace {n}</failure></testcase>'
             + "</testsuite>")
    document = "<testsuites>" + "".join(suite.format(n=n) for n in range(suites)) + "</testsuites>"
    zip_with(archive_dir / "large.zip", "xunit.xml", document)
    async with viewer() as client:
        reader = await client.server.app.archives.get_results("LOG0000001")
        scripts = reader.scripts
        asked = [(n, place) for n in (0, 1, 199, 399) for place in (1, 250, per_suite)]
        for n, place in asked:
            record = scripts[n]["sections"][place]
            outcome = await outcome_of(client, "LOG0000001", record)
            assert outcome["classname"] == f"c{n}"
            if place == per_suite:
                assert (outcome["kind"], outcome["message"], outcome["trace"]) == ("failure", f"in {n}", f"trace {n}")
            else:
                assert outcome["kind"] == "passed" and outcome["message"] is None
        # The document was read once for all of them.
        kept = reader._case_outcomes
        await outcome_of(client, "LOG0000001", scripts[3]["sections"][7])
        assert reader._case_outcomes is kept


@pytest.mark.asyncio
async def test_long_texts_are_cut_on_a_character_boundary(archive_dir):
    trace = "é" * (200 * 1024)  # 400 KiB of UTF-8
    part = "x" * 1023 + "\n"
    document = (f'<testsuite name="big"><testcase name="t"><failure message="m">{trace}</failure>'
                f'<system-out>short</system-out></testcase>'
                f'<testcase name="u"><system-err>{part * 3000}</system-err></testcase></testsuite>')
    zip_with(archive_dir / "big.zip", "xunit.xml", document)
    async with viewer() as client:
        long_trace, long_output = [await outcome_of(client, "LOG0000001", record)
                                  for _, record in await cases_of(client, "LOG0000001")]
    assert long_trace["truncated"] is True
    assert long_trace["trace"] == "é" * (128 * 1024)  # 256 KiB exactly: each é is two bytes
    assert (long_trace["message"], long_trace["system_out"]) == ("m", "short")
    assert long_output["truncated"] is True and long_output["system_err"] == part * 256
    assert (long_output["kind"], long_output["system_out"]) == ("passed", None)


@pytest.mark.asyncio
async def test_a_rewritten_archive_answers_from_its_new_document_and_depth_is_no_limit(archive_dir):
    path = archive_dir / "run.zip"
    zip_with(path, "xunit.xml", '<testsuite name="s"><testcase name="t"><failure message="one"/></testcase>'
                                '</testsuite>')
    async with viewer() as client:
        [(_, record)] = await cases_of(client, "LOG0000001")
        assert (await outcome_of(client, "LOG0000001", record))["message"] == "one"
        depth = 100_000
        zip_with(path, "xunit.xml", '<testsuite name="s"><testcase name="t"><failure message="two"/>'
                                    + "<x>" * depth + "</x>" * depth + "</testcase></testsuite>")
        os.utime(path, (5_000, 5_000))
        [(_, record)] = await cases_of(client, "LOG0000001")
        assert (await outcome_of(client, "LOG0000001", record))["message"] == "two"


async def unread_cases(client, result_id):
    """The test case records of an archive, read without its overview (which reads the outcomes)."""
    reader = await client.server.app.archives.get_results(result_id)
    return [record for script in reader.scripts for record in script["sections"]
            if record["section_type"] == "testcase"]


@contextlib.asynccontextmanager
async def broken_once_read(archive_dir, document):
    """A viewer over one xUnit archive of a single test case whose document breaks once the
    reader holds its records: (client, the case's record, a function that mends the document)."""
    zip_with(archive_dir / "run.zip", "xunit.xml", document)
    async with viewer() as client:
        [record] = await unread_cases(client, "LOG0000001")
        path = client.server.app.archives.archive_index["LOG0000001"].dir / "xunit.xml"
        kept = path.read_bytes()
        path.write_text("<testsuite><testcase")
        yield client, record, lambda: path.write_bytes(kept)


@pytest.mark.asyncio
async def test_an_unreadable_document_answers_422_and_is_read_again_once_readable(archive_dir):
    async with broken_once_read(archive_dir, '<testsuite name="s"><testcase name="t"><error type="E"/>'
                                             '</testcase></testsuite>') as (client, record, mend):
        path = f"/results/LOG0000001/sections/{record['id']}/outcome"
        assert "could not be read" in (await get_json(client, path, status=422))["error"]
        mend()
        # Two requests at once, while nothing is read yet: one read, both answered.
        both = await asyncio.gather(outcome_of(client, "LOG0000001", record),
                                    outcome_of(client, "LOG0000001", record))
        assert [(o["kind"], o["type"]) for o in both] == [("error", "E")] * 2


# Two classes holding a test of one name, and a test of the module itself.
CLASSES_FILE = """
class TestAdding:
    def test_adds(self):
        assert 1 + 1 == 2


class TestJoining:
    def test_adds(self):
        assert "a" + "b" == "ab"


def test_alone():
    pass
"""


@pytest.mark.asyncio
async def test_the_overview_names_each_cases_class_and_leaves_the_records_as_read(archive_dir, tmp_path):
    zip_with(archive_dir / "classes.zip", "xunit.xml", pytest_junitxml(tmp_path, "test_classes.py", CLASSES_FILE))
    async with viewer() as client:
        # The overview and a section's outcome asked at once share the one read of the document.
        reader = await client.server.app.archives.get_results("LOG0000001")
        archive, outcome = await asyncio.gather(
            get_json(client, "/results/LOG0000001"),
            outcome_of(client, "LOG0000001", reader.scripts[0]["sections"][1]))
        cases = [record for script in archive["scripts"] for record in script["sections"]
                 if record["section_type"] == "testcase"]
        assert [(case["section_name"], case.get("classname")) for case in cases] == [
            ("test_adds", "test_classes.TestAdding"), ("test_adds", "test_classes.TestJoining"),
            ("test_alone", "test_classes")]
        assert outcome["classname"] == "test_classes.TestAdding"
        # The class is the answer's: the section records stay as the reader wrote them.
        for case in cases:
            assert "classname" not in await get_json(client, f"/results/LOG0000001/sections/{case['id']}")
        assert not any("classname" in record for record in await unread_cases(client, "LOG0000001"))


@pytest.mark.asyncio
async def test_a_job_report_overview_names_no_class(archive_dir):
    make_archive(archive_dir / "a.zip", "alpha", [("setup", "passed", header(1, "hello"))])
    async with viewer() as client:
        archive = await get_json(client, "/results/LOG0000001")
    sections = [record for script in archive["scripts"] for record in script["sections"]]
    assert sections and not any("classname" in record for record in sections)


@pytest.mark.asyncio
async def test_an_unreadable_document_still_gives_an_overview_without_classes(archive_dir, caplog):
    async with broken_once_read(archive_dir, '<testsuite name="s"><testcase classname="K" name="t"/>'
                                             '</testsuite>') as (client, _, mend):
        archive = await get_json(client, "/results/LOG0000001")
        assert [(r["section_type"], r.get("classname")) for r in archive["scripts"][0]["sections"]] == [
            ("testscript", None), ("testcase", None)]
        assert "could not be read" in caplog.text
        # A failed read is not kept: once readable, the class is there.
        mend()
        assert [case.get("classname") for _, case in await cases_of(client, "LOG0000001")] == ["K"]


@pytest.mark.asyncio
async def test_googletest_and_ctest_outcomes(archive_dir, gtest_build, tmp_path):
    subprocess.run([str(gtest_build / "tiny"), f"--gtest_output=xml:{tmp_path / 'g.xml'}"], capture_output=True)
    subprocess.run(["ctest", "--output-junit", str(tmp_path / "c.xml")], cwd=gtest_build, capture_output=True)
    gtest_document = (tmp_path / "g.xml").read_text()
    zip_with(archive_dir / "gtest.zip", "xunit.xml", gtest_document)
    zip_with(archive_dir / "ctest.zip", "xunit.xml", (tmp_path / "c.xml").read_text())
    os.utime(archive_dir / "gtest.zip", (1_000, 1_000))
    async with viewer() as client:
        results, types = {}, {}
        for result_id in ("LOG0000001", "LOG0000002"):
            for _, record in await cases_of(client, result_id):
                outcome = await outcome_of(client, result_id, record)
                results[record["section_name"]] = (outcome["kind"], outcome["message"], outcome["system_out"])
                types[record["section_name"]] = outcome["type"]
    fails = document_cases(gtest_document)["Fails0"].find("failure")
    assert results["Fails0"] == ("failure", fails.get("message"), None)
    assert results["Adds0"] == ("passed", None, None)
    assert results["Skips0"][0] == "skipped" and "no device" in results["Skips0"][1]
    # A disabled test: GoogleTest says status="notrun", CTest status="disabled", neither a skipped element.
    # The reader's word is the type; GoogleTest's result attribute says why.
    assert results["DISABLED_Later"] == results["Thing"] == ("skipped", "suppressed", None)
    assert types["DISABLED_Later"] == types["Thing"] == "notrun"
    assert results["Env.Later"] == ("skipped", "disabled", "Disabled")
    assert results["turned_off"][:2] == ("skipped", "disabled")
    assert types["Env.Later"] == types["turned_off"] == "disabled"
    assert results["Math.Fails0"][0] == "failure" and "one and one" in results["Math.Fails0"][2]


# --------------------------------------------------------------------------
# Robot messages, archive names

MESSAGES = 6_000

ROBOT_SUITE = f"""*** Test Cases ***
Chatty
    @{{lines}}=    Evaluate    [f"line {{i}}" for i in range({MESSAGES})]
    Log Many    @{{lines}}

Quiet
    Log    just one
"""


@pytest.fixture(scope="module")
def robot_output(tmp_path_factory):
    work = tmp_path_factory.mktemp("robot_run")
    (work / "chat.robot").write_text(ROBOT_SUITE)
    subprocess.run([sys.executable, "-m", "robot", "--output", "output.xml", "--log", "NONE", "--report", "NONE",
                    "chat.robot"], cwd=work, capture_output=True, check=True)
    return (work / "output.xml").read_text()


@pytest_asyncio.fixture
async def robot_run(archive_dir, robot_output):
    zip_with(archive_dir / "robot-run.zip", "output.xml", robot_output)
    async with viewer() as client:
        yield client


async def robot_test(client, name):
    archive = await get_json(client, "/results/LOG0000001")
    return next(record for script in archive["scripts"] for record in script["sections"]
                if record["section_type"] == "testcase" and record["section_name"] == name)


@pytest.mark.asyncio
async def test_robot_messages_are_paged_by_count_to_the_last(robot_run, robot_output):
    chatty = await robot_test(robot_run, "Chatty")
    test = next(t for t in ElementTree.fromstring(robot_output).iter("test") if t.get("name") == "Chatty")
    expected = [msg.text or "" for msg in test.iter("msg")]
    assert len(expected) > MESSAGES
    log = f"/results/LOG0000001/sections/{chatty['id']}/log"

    first = await get_json(robot_run, log)
    assert (first["unit"], first["offset"], first["limit"], first["total"]) == ("messages", 0, 500, len(expected))
    assert first["more"] is True and first["next_offset"] == 500 and len(first["messages"]) == 500
    assert set(first["messages"][0]) == {"time", "level", "text"} and first["messages"][0]["level"] == "INFO"

    texts, offset, pages = [], 0, 0
    while True:
        page = await get_json(robot_run, log, offset=offset, limit=5000, unit="bytes")
        assert page["unit"] == "messages" and page["offset"] == offset
        texts += [message["text"] for message in page["messages"]]
        offset, pages = page["next_offset"], pages + 1
        if not page["more"]:
            break
        assert pages < 10
    assert pages == 2 and offset == len(expected)
    assert texts == expected and texts[-1] == f"line {MESSAGES - 1}"


@pytest.mark.asyncio
@pytest.mark.parametrize("query, wording", [
    ({"limit": "5001"}, "5000"),
    ({"limit": "-1"}, "non-negative integer"),
    ({"offset": "x"}, "non-negative integer"),
    ({"unit": "pages"}, "'unit'"),
])
async def test_robot_pages_refuse_bad_queries(robot_run, query, wording):
    quiet = await robot_test(robot_run, "Quiet")
    answer = await get_json(robot_run, f"/results/LOG0000001/sections/{quiet['id']}/log", status=400, **query)
    assert wording in answer["error"]


@pytest.mark.asyncio
async def test_robot_sections_have_no_outcome(robot_run):
    quiet = await robot_test(robot_run, "Quiet")
    assert await outcome_of(robot_run, "LOG0000001", quiet) is None
    page = await get_json(robot_run, f"/results/LOG0000001/sections/{quiet['id']}/log", unit="lines")
    assert [m["text"] for m in page["messages"]] == ["just one"] and page["more"] is False


@pytest.mark.asyncio
async def test_archives_are_listed_and_opened_with_their_file_name(archive_dir, pytest_document):
    zip_with(archive_dir / "first run.zip", "xunit.xml", pytest_document)
    (archive_dir / "broken.zip").write_bytes(b"not a zip")
    os.utime(archive_dir / "first run.zip", (1_000, 1_000))
    async with viewer() as client:
        listed = await get_json(client, "/results")
        assert [(e["result_id"], e["status"], e["archive_name"]) for e in listed["results"]] == [
            ("LOG0000002", "errored", "broken.zip"), ("LOG0000001", "completed", "first run.zip")]
        for result_id, name in (("LOG0000001", "first run.zip"), ("LOG0000002", "broken.zip")):
            assert (await get_json(client, f"/results/{result_id}"))["archive_name"] == name


# --------------------------------------------------------------------------
# A script's own section


def report_archive(folder, request):
    make_archive(folder / "run.zip", "alpha", [("setup", "passed", header(1, "hello")), ("check", "failed", None)],
                 result="failed")


def details_archive(folder, request):
    zip_with(folder / "run.zip", "ResultsDetails.xml", details.document(details.job(
        details.script(details.WORKED_BODY), details.script(task_id="Task-2", name="test_b.py"))))


def xunit_archive(folder, request):
    zip_with(folder / "run.zip", "xunit.xml", NESTED)


def robot_archive(folder, request):
    zip_with(folder / "run.zip", "output.xml", request.getfixturevalue("robot_output"))


@pytest.mark.asyncio
@pytest.mark.parametrize("make", [report_archive, details_archive, xunit_archive, robot_archive],
                         ids=["job report", "results details", "xunit", "robot"])
async def test_a_scripts_own_section_comes_with_its_script_and_the_records_stay_as_read(archive_dir, request, make):
    """The overview names and judges a script's own section by its script where its record does not
    (an xUnit suite's record has neither name nor result): the section's answer carries that script."""
    make(archive_dir, request)
    async with viewer() as client:
        archive = await get_json(client, "/results/LOG0000001")
        assert archive["status"] == "completed" and archive["scripts"], archive
        for script in archive["scripts"]:
            own, *others = script["sections"]
            answer = await get_json(client, f"/results/LOG0000001/sections/{own['id']}")
            assert answer.pop("script") == {"meta": script["meta"], "summary": script["summary"]}
            assert answer == own
            for record in others:
                assert "script" not in await get_json(client, f"/results/LOG0000001/sections/{record['id']}")
        reader = await client.server.app.archives.get_results("LOG0000001")
        assert not any("script" in record for script in reader.scripts for record in script["sections"])
