"""A large Robot Framework archive in a real viewer process: one keyword of a genuine robot run logs
70,000 messages. While the viewer opens it, other pages keep answering; its message pages are
slices; SIGTERM or Ctrl-C ends the viewer whatever is being read."""

import json
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import zipfile

import pytest

from viewer_support import ViewProcess, viewer_env

MESSAGES = 70_000
# How long an answer or a stop may take while the archive is read: a bound on
# a hang, not a measure of speed. The reader takes a fraction of a second
# here, a sanitizer build on a machine with every core busy some seconds; a
# parse holding the event loop took minutes on such a file.
ANSWER_BOUND = 30.0

CHATTY_LIBRARY = """\
from robot.api import logger


def chatter(count):
    for n in range(int(count)):
        logger.info(f"message {n}")
"""

CHATTY_SUITE = f"""\
*** Settings ***
Library    Chatty.py

*** Test Cases ***
Chatty Test
    [Documentation]    Logs a lot
    Chatter    {MESSAGES}
    Fail    after the chatter
"""


@pytest.fixture(scope="module")
def big_output(tmp_path_factory):
    work = tmp_path_factory.mktemp("chatty")
    (work / "Chatty.py").write_text(CHATTY_LIBRARY)
    (work / "big.robot").write_text(CHATTY_SUITE)
    subprocess.run([sys.executable, "-m", "robot", "--output", "output.xml", "--log", "NONE", "--report", "NONE",
                    "--console", "none", "big.robot"], cwd=work, check=False, timeout=300)
    return work / "output.xml"


@pytest.fixture
def home(tmp_path, big_output):
    folder = tmp_path / "home" / ".zerith" / "archive"
    folder.mkdir(parents=True)
    with zipfile.ZipFile(folder / "big.zip", "w", zipfile.ZIP_DEFLATED) as zf:
        zf.write(big_output, "output.xml")
    return tmp_path / "home"


def timed_get(url, timeout=60):
    """(status, JSON body or None, seconds taken)."""
    start = time.monotonic()
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            status, body = response.status, response.read()
    except urllib.error.HTTPError as error:
        status, body = error.code, error.read()
    taken = time.monotonic() - start
    try:
        return status, json.loads(body), taken
    except ValueError:
        return status, None, taken


class Background(threading.Thread):
    """One request in a thread of its own: the viewer is busy with it while the test asks for more."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url, self.answer = url, None
        self.start()

    def run(self):
        try:
            self.answer = timed_get(self.url)
        except OSError as error:  # the viewer was stopped meanwhile
            self.answer = error


def base_of(view):
    return view.wait_for_url().rstrip("/").replace("localhost", "127.0.0.1")


def message_texts(answer):
    """The texts of a message page, in the route's page form or the section's own."""
    if "messages" in answer:
        return [m["text"] for m in answer["messages"]]
    return [m[2] for m in answer["file_content"]]


def test_other_pages_answer_while_a_large_robot_archive_opens(home):
    with ViewProcess(["--no-browser", "--port", "0"], viewer_env(home)) as view:
        base = base_of(view)
        listing = Background(base + "/results?limit=10")
        waits = []
        while listing.is_alive() or not waits:
            status, _, taken = timed_get(base + "/")
            assert status == 200
            waits.append(taken)
        listing.join()
        status, page, taken = listing.answer
        assert status == 200 and page["results"][0]["status"] == "completed", page
        assert max(waits) < ANSWER_BOUND and taken < ANSWER_BOUND, (waits, taken)
        result_id = page["results"][0]["result_id"]

        status, archive, _ = timed_get(f"{base}/results/{result_id}")
        sections = archive["scripts"][0]["sections"]
        test = next(s for s in sections if s["section_type"] == "testcase")
        # The first page of the test's messages gathers them all; the listing answers meanwhile.
        first = Background(f"{base}/results/{result_id}/sections/{test['id']}/log?offset=0&limit=10")
        status, _, taken = timed_get(base + "/results?limit=10")
        assert status == 200 and taken < ANSWER_BOUND, taken
        first.join()
        status, answer, _ = first.answer
        assert status == 200 and message_texts(answer) == [f"message {n}" for n in range(10)]
        # The last page: the last message, then why the test failed.
        status, answer, _ = timed_get(f"{base}/results/{result_id}/sections/{test['id']}/log"
                                      f"?offset={MESSAGES - 1}&limit=10")
        assert status == 200
        assert message_texts(answer) == [f"message {MESSAGES - 1}", "after the chatter", "after the chatter"]
        assert view.stop(signal.SIGTERM) == 0


@pytest.mark.parametrize("sig, route", [
    (signal.SIGTERM, "/results?limit=10"),
    (signal.SIGTERM, "/results/LOG0000001/sections/1/log?offset=0&limit=10"),
    (signal.SIGINT, "/results/LOG0000001/sections/2/log?offset=0&limit=10"),
])
def test_a_stop_signal_ends_the_viewer_while_a_large_robot_archive_is_read(home, sig, route):
    with ViewProcess(["--no-browser", "--port", "0"], viewer_env(home)) as view:
        base = base_of(view)
        if "sections" in route:
            timed_get(base + "/results?limit=10")  # the archive is open; its messages are not read yet
        reading = Background(base + route)
        time.sleep(0.05)
        stopped_at = time.monotonic()
        view.proc.send_signal(sig)
        view.proc.wait(timeout=30)
        taken = time.monotonic() - stopped_at
        reading.join(30)
        output = view.proc.stdout.read()
        assert taken < ANSWER_BOUND and view.proc.returncode == 0, (taken, view.proc.returncode, output)


FIRST_SUITE = """\
*** Test Cases ***
Greets
    [Documentation]    Says hello
    Log    hello from the first suite
    Log    and goodbye
"""

SECOND_SUITE = """\
*** Test Cases ***
Breaks
    Log    hello from the second suite
    Fail    second suite broke
"""


@pytest.fixture
def joined_home(tmp_path):
    """An archive whose output.xml holds two top-level suites: a genuine run of a directory of two
    suites with the directory's suite taken away, one message left without a level and one test's
    status without its elapsed time (neither of which robot writes)."""
    from lxml import etree

    work = tmp_path / "work"
    (work / "suites").mkdir(parents=True)
    (work / "suites" / "first.robot").write_text(FIRST_SUITE)
    (work / "suites" / "second.robot").write_text(SECOND_SUITE)
    subprocess.run([sys.executable, "-m", "robot", "--output", "output.xml", "--log", "NONE", "--report", "NONE",
                    "--console", "none", "suites"], cwd=work, check=False, timeout=300)
    tree = etree.parse(str(work / "output.xml"))
    root = tree.getroot()
    top = root.find("suite")
    at = list(root).index(top)
    root.remove(top)
    for offset, suite in enumerate(top.findall("suite")):
        root.insert(at + offset, suite)
    del root.find(".//msg").attrib["level"]
    del root.findall(".//test")[1].find("status").attrib["elapsed"]
    tree.write(str(work / "output.xml"))
    folder = tmp_path / "home" / ".zerith" / "archive"
    folder.mkdir(parents=True)
    with zipfile.ZipFile(folder / "joined.zip", "w") as zf:
        zf.write(work / "output.xml", "output.xml")
    return tmp_path / "home"


def test_an_archive_of_several_top_level_suites_shows_every_section(joined_home):
    with ViewProcess(["--no-browser", "--port", "0"], viewer_env(joined_home)) as view:
        base = base_of(view)
        status, page, _ = timed_get(base + "/results?limit=10")
        assert status == 200 and page["results"][0]["status"] == "completed", page
        result_id = page["results"][0]["result_id"]
        status, archive, _ = timed_get(f"{base}/results/{result_id}")
        assert [s["meta"]["name"] for s in archive["scripts"]] == ["First", "Second"]
        texts = {}
        for script in archive["scripts"]:
            for section in script["sections"]:
                status, answer, _ = timed_get(
                    f"{base}/results/{result_id}/sections/{section['id']}/log?offset=0&limit=100")
                assert status == 200, (section, answer)
                texts[(section["section_type"], section["section_name"])] = message_texts(answer)
        # Each script's section shows its own suite's messages; the message without a level is shown.
        assert texts[("testscript", "First")] == ["hello from the first suite", "and goodbye"]
        assert texts[("testscript", "Second")] == ["hello from the second suite", "second suite broke"]
        assert texts[("testcase", "Breaks")] == ["hello from the second suite", "second suite broke",
                                                 "second suite broke"]
        breaks = next(s for s in archive["scripts"][1]["sections"] if s["section_name"] == "Breaks")
        assert breaks["start_time"] and breaks["stop_time"] is None
        assert view.stop(signal.SIGTERM) == 0


OUTER_INIT = """\
*** Settings ***
Suite Teardown    Fail    outer teardown broke
"""

INNER_SUITE = """\
*** Settings ***
Suite Teardown    Fail    inner teardown broke

*** Test Cases ***
Passes Alone
    Log    fine
Fails Alone
    Fail    own failure
Skips Alone
    Skip    not today
"""

LONE_FILE = """\
*** Test Cases ***
Lone Pass
    Log    untouched
"""


@pytest.fixture
def teardown_home(tmp_path):
    """An archive of a genuine run of two sources (a directory whose suite teardowns fail at two
    depths, and a file), as robot wrote it."""
    work = tmp_path / "work"
    (work / "outer").mkdir(parents=True)
    (work / "outer" / "__init__.robot").write_text(OUTER_INIT)
    (work / "outer" / "inner.robot").write_text(INNER_SUITE)
    (work / "lone.robot").write_text(LONE_FILE)
    subprocess.run([sys.executable, "-m", "robot", "--output", "output.xml", "--log", "NONE", "--report", "NONE",
                    "--console", "none", "outer", "lone.robot"], cwd=work, check=False, timeout=300)
    folder = tmp_path / "home" / ".zerith" / "archive"
    folder.mkdir(parents=True)
    with zipfile.ZipFile(folder / "teardowns.zip", "w") as zf:
        zf.write(work / "output.xml", "output.xml")
    return tmp_path / "home", work / "output.xml"


def test_header_tree_and_messages_agree_with_robot_on_failed_suite_teardowns(teardown_home):
    from robot.api import ExecutionResult

    home, output = teardown_home
    result = ExecutionResult(str(output))
    tests = {t.id: t for t in result.suite.all_tests}
    with ViewProcess(["--no-browser", "--port", "0"], viewer_env(home)) as view:
        base = base_of(view)
        status, page, _ = timed_get(base + "/results?limit=10")
        assert status == 200 and page["results"][0]["status"] == "completed", page
        result_id = page["results"][0]["result_id"]
        status, archive, _ = timed_get(f"{base}/results/{result_id}")
        (script,) = archive["scripts"]
        assert script["meta"]["path"] == "" and script["sections"][0]["source_file"] == ""
        # The header's counts (robot's statistics) and the tree's results: the same tests failed.
        total = result.statistics.total
        summary = archive["summary"]
        assert (summary["pass"], summary["fail"], summary["skip"]) == (total.passed, total.failed, total.skipped)
        cases = [s for s in script["sections"] if s["section_type"] == "testcase"]
        assert [c["section_id"] for c in cases] == list(tests)
        words = {"PASS": "passed", "FAIL": "failed"}
        assert [c["result"] for c in cases] == [words.get(t.status, t.status) for t in tests.values()]
        assert sum(c["result"] == "failed" for c in cases) == total.failed == 2  # a test that passed on its own among them
        for case in cases:
            test = tests[case["section_id"]]
            status, answer, _ = timed_get(
                f"{base}/results/{result_id}/sections/{case['id']}/log?offset=0&limit=100")
            assert status == 200, answer
            last = answer["messages"][-1]
            # Why it ended so closes its messages, as robot tells it (a test that passed untouched
            # has no such message).
            if test.message:
                assert (last["level"], last["text"]) == (test.status, test.message), test.name
            else:
                assert (test.status, last["level"]) == ("PASS", "INFO"), test.name
        assert view.stop(signal.SIGTERM) == 0
