"""Real result archives and a real `zerith logs view` process for the viewer's tests."""

import contextlib
import fcntl
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile

import pytest

from test_xunit_results import PHPUNIT_FILES
from test_xunit_results import PYTEST_FILE as READER_PYTEST_FILE

HOST = "lab1"
REPO = pathlib.Path(__file__).resolve().parent.parent


# --------------------------------------------------------------------------
# The browser: Debian's chromium driven by playwright

CHROMIUM_FLAGS = ["--no-sandbox", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--no-first-run"]
SHOTS = REPO / "build" / "screenshots"
# Chromium puts its process lock, a Unix socket, in a directory of its own in its temporary
# directory (about 40 characters more), and aborts when that path is past the limit of a socket's
# path: under a longer TMPDIR than this, it is given one of its own under /tmp.
CHROMIUM_TMPDIR_LENGTH = 60


@contextlib.contextmanager
def chromium_env():
    """The environment to launch chromium with (playwright's `env`), whatever TMPDIR the tests run
    under."""
    base = tempfile.gettempdir()
    if len(base) <= CHROMIUM_TMPDIR_LENGTH:
        yield dict(os.environ)
        return
    short = tempfile.mkdtemp(prefix="chromium-", dir="/tmp")
    try:
        yield dict(os.environ, TMPDIR=short)
    finally:
        shutil.rmtree(short, ignore_errors=True)


@pytest.fixture(scope="module")
def browser():
    sync_api = pytest.importorskip("playwright.sync_api")
    executable = shutil.which("chromium")
    assert executable, "the browser tests need Debian's chromium (apt-get install chromium)"
    with chromium_env() as env, sync_api.sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=executable, args=CHROMIUM_FLAGS, env=env)
        yield browser
        browser.close()


class Console:
    """What a page reported: its uncaught errors and its console errors (a request the server
    answered with an error shows there too). A test that provokes one says so with `allow`."""

    def __init__(self):
        self.problems = []
        self.allowed = []

    def allow(self, pattern):
        self.allowed.append(re.compile(pattern))

    def unexpected(self):
        return [text for text in self.problems if not any(pattern.search(text) for pattern in self.allowed)]


@pytest.fixture
def console():
    return Console()


# The contexts of the pages that `page` gave and that are still open. A viewer process closes them
# before it stops (see ViewProcess): a live page left open would connect again to a viewer that is
# gone, and report each connection refused, as the test ends on a busy machine.
OPEN_CONTEXTS = []


def close_pages():
    """Closes the pages the tests' `page` fixtures opened (their console is kept)."""
    while OPEN_CONTEXTS:
        with contextlib.suppress(Exception):  # the fixture closes it again and reports what fails
            OPEN_CONTEXTS.pop().close()


@pytest.fixture
def page(browser, console):
    """A fresh page; the test fails on any page error or console error it did not allow."""
    context = browser.new_context(viewport={"width": 1280, "height": 900})
    OPEN_CONTEXTS.append(context)
    page = context.new_page()
    # A wait that fails is a hung page, never a measure of speed: a loaded CI
    # machine (or a sanitizer build) may take long over a first page.
    page.set_default_timeout(120_000)
    page.on("pageerror", lambda error: console.problems.append(f"page error: {error}"))
    page.on("console", lambda message: message.type == "error"
            and console.problems.append(f"console error: {message.text} ({message.location.get('url', '')})"))
    yield page
    if context in OPEN_CONTEXTS:
        OPEN_CONTEXTS.remove(context)
    context.close()
    unexpected = console.unexpected()
    assert not unexpected, "\n".join(unexpected)


def shown(page):
    """Waits until the view shows the address the page is at (the hash changes before the view is
    drawn) and is no longer busy."""
    page.wait_for_function("""() => {
        const view = document.querySelector("#view");
        return view !== null && view.dataset.shown === location.hash && !view.hasAttribute("aria-busy");
    }""")


def shot(page, name, full_page=True):
    SHOTS.mkdir(parents=True, exist_ok=True)
    # Written whole, then renamed into place: the same picture taken by tests in two worker
    # processes (or two checkouts' runs) never leaves a torn file.
    part = SHOTS / f".{name}.{os.getpid()}.png"
    part.write_bytes(page.screenshot(full_page=full_page))
    os.replace(part, SHOTS / f"{name}.png")


# --------------------------------------------------------------------------
# House archives and the viewer process


def header(number, message, level="6-INFO", when="2024-05-06T07:08:00"):
    """One task-log line in the house format, as a run on HOST writes it."""
    return f"{number}: {HOST}: {when}: %TEST-{level}: %[pid=1]: {message}\n"


def make_archive(path, job, sections, *, result="passed", start="2024-05-06 07:08:00", mtime=None):
    """A job-report archive with one task; `sections` is a list of (name, result, log text or None).

    Each section's log text is placed one after the other in the task log, and its record
    points at its slice. Returns the path.
    """
    log = bytearray()
    records = []
    for name, section_result, text in sections:
        record = {"id": name, "name": name, "type": "TestSection", "starttime": start, "stoptime": start,
                  "runtime": 1.0, "result": {"value": section_result}}
        if text is not None:  # None: a section that wrote no log
            begin = len(log)
            log += text.encode()
            record["logs"] = {"file": "TaskLog.Task-1", "begin": begin, "size": len(log) - begin}
        records.append(record)
    report = {"report": {
        "name": job, "id": f"{job}-id", "submitter": "tester", "host": HOST, "runtime": 3.0,
        "starttime": start, "stoptime": start, "result": {"value": result},
        "summary": {"passed": 1, "total": 1},
        "tasks": [{"id": "Task-1", "name": f"{job}_script", "type": "Task", "testscript": "/s/t.py",
                   "logfile": "TaskLog.Task-1", "starttime": start, "stoptime": start, "runtime": 3.0,
                   "result": {"value": result}, "summary": {"passed": 1, "total": 1},
                   "sections": records}],
    }}
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("results.json", json.dumps(report))
        zf.writestr("TaskLog.Task-1", bytes(log))
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def execution_log(device="R1", command="show clock", output=("12:00:00.000 UTC",)):
    """A section log holding one device command execution, closed by the next record."""
    text = header(1, "Starting section")
    text += header(2, f"+++ {device}: executing command '{command}' +++", when="2024-05-06T07:08:01")
    text += "".join(f"{line}\n" for line in output)
    text += header(3, "The result of section is => PASSED", when="2024-05-06T07:08:02")
    return text


def viewer_env(home, **extra):
    """The environment of a viewer process whose own archive folder lies under `home`."""
    env = dict(os.environ, HOME=str(home), PYTHONUNBUFFERED="1")
    if env.get("PYTHONPATH"):  # a development run: keep it valid from any working directory
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    env.pop("BROWSER", None)
    env.update(extra)
    return env


class Child:
    """A child process that a `with` block ends (killed if still running)."""

    proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate(timeout=30)


class ViewProcess(Child):
    """`zerith logs view ...` running in its own process, until stopped."""

    URL = re.compile(r"View at: \n    (\S+)")

    def __init__(self, args, env, cwd=None):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "zerith.cli.main", "logs", "view", *args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, cwd=cwd)
        self.output = ""
        self.url = None

    def wait_for_url(self, timeout=60):
        deadline = time.monotonic() + timeout
        while self.url is None:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError(f"the viewer ended before announcing its URL:\n{self.output}")
            self.output += line
            match = self.URL.search(self.output)
            if match:
                self.url = match.group(1)
            if time.monotonic() > deadline:
                raise AssertionError(f"no URL announced:\n{self.output}")
        return self.url

    def __exit__(self, *exc):
        # The test is done with the viewer: its pages go first, while it still answers them.
        close_pages()
        super().__exit__(*exc)

    def stop(self, sig=signal.SIGINT, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rest, _ = self.proc.communicate(timeout=timeout)
        self.output += rest
        return self.proc.returncode


class DemoJob(Child):
    """The demo job playing a run into HOME/.zerith/runinfo/<name>, waiting for one subscriber (the
    live view) before it starts; its archive lands in HOME/.zerith/archive."""

    def __init__(self, home, name="run1", pace=0.2, tasks=1, archive_delay=1.0):
        self.run_dir = pathlib.Path(home) / ".zerith" / "runinfo" / name
        self.run_dir.mkdir(parents=True)
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "zerith.reporter.demo", str(self.run_dir), "--wait-subscribers", "1",
             "--pace", str(pace), "--tasks", str(tasks), "--archive-delay", str(archive_delay)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=viewer_env(home))
        line = self.proc.stdout.readline()
        assert line.startswith("reporter listening"), line

    def hold(self):
        """The job stopped where it is (SIGSTOP), until `go_on`."""
        self.proc.send_signal(signal.SIGSTOP)

    def go_on(self):
        self.proc.send_signal(signal.SIGCONT)


REPORTER = """
import asyncio, sys
from zerith.reporter import demo

async def main():
    reporter = demo.Reporter(demo.socket_path(sys.argv[1]))
    await reporter.start()
    print("reporter listening", flush=True)
    await asyncio.Event().wait()

asyncio.run(main())
"""


class QuietJob(Child):
    """A job that only listens on its reporter socket in HOME/.zerith/runinfo/<name>: a run for
    the live view to follow whose task log the test writes itself."""

    def __init__(self, home, name="run1"):
        self.run_dir = pathlib.Path(home) / ".zerith" / "runinfo" / name
        self.run_dir.mkdir(parents=True)
        self.proc = subprocess.Popen([sys.executable, "-c", REPORTER, str(self.run_dir)], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=viewer_env(home))
        line = self.proc.stdout.readline()
        assert line.startswith("reporter listening"), line

    def write_lines(self, first, count, log="TaskLog.Task-1"):
        """Lines numbered `first` to `first + count - 1` appended to the task log."""
        with open(self.run_dir / log, "a") as f:
            f.write("".join(f"{n} line of the task\n" for n in range(first, first + count)))


class CutProxy:
    """A TCP proxy on 127.0.0.1 between the browser and a viewer (`url`), which the test cuts: every
    connection through it closed, and while cut every new one closed as it comes. The browser is
    given `url` (the viewer's with the proxy's port). A `with` block closes it."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.target = (parts.hostname, parts.port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = parts._replace(netloc=f"127.0.0.1:{self.listener.getsockname()[1]}").geturl()
        self.lock = threading.Lock()
        self.connections = set()
        self.is_cut = False
        self.cuts = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # closed
            with self.lock:
                if self.is_cut:
                    client.close()
                    continue
            try:
                upstream = socket.create_connection(self.target, timeout=30)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            pair = (client, upstream)
            with self.lock:
                self.connections.add(pair)
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(source, sink, pair), daemon=True).start()

    def _pump(self, source, sink, pair):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        self._close(pair)

    def _close(self, pair):
        with self.lock:
            self.connections.discard(pair)
        for end in pair:
            with contextlib.suppress(OSError):
                end.shutdown(socket.SHUT_RDWR)
            end.close()

    def cut(self):
        with self.lock:
            self.is_cut = True
            self.cuts += 1
            pairs = list(self.connections)
        for pair in pairs:
            self._close(pair)

    def restore(self):
        with self.lock:
            self.is_cut = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        close_pages()  # as a viewer does: the pages it carries would try to come back
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        self.listener.close()
        self.cut()


def wait_until(check, timeout=120, pause=0.2):
    """Polls `check` until it gives a true value (returned); fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting")
        time.sleep(pause)


# --------------------------------------------------------------------------
# Archives made by real producers of test results, during the tests

# The reader's tests' run (a pass, a failure, an error, a skip, an expected failure) and two
# classes holding a test of the same name, one of them failing with captured output.
PYTEST_FILE = READER_PYTEST_FILE + '''
import sys


class TestMath:
    def test_adds(self):
        assert 1 + 1 == 2

    def test_fails(self):
        print("computing one and one")
        print("the device answered late", file=sys.stderr)
        assert 1 + 1 == 3, "one and one make two"


class TestOther:
    def test_adds(self):
        pass
'''


def pytest_archive(path, work):
    """A zip holding the xunit.xml that pytest --junitxml wrote for PYTEST_FILE."""
    work = pathlib.Path(work)
    work.mkdir(parents=True, exist_ok=True)
    (work / "test_device.py").write_text(PYTEST_FILE)
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:asyncio",
                    "-o", "junit_logging=all", "--junitxml=out.xml", "test_device.py"],
                   cwd=work, capture_output=True, check=False)
    return _zip(path, {"xunit.xml": (work / "out.xml").read_bytes()})


ROBOT_LIBRARY = '''
from robot.api import logger


def chatter(count):
    """Logs `count` messages; every 250th is a warning."""
    for n in range(1, int(count) + 1):
        if n % 250 == 0:
            logger.warn(f"message {n} is a warning")
        else:
            logger.info(f"message {n}")
'''

ROBOT_SUITE = '''
*** Settings ***
Library    chatter.py

*** Test Cases ***
Talkative Test
    Chatter    {count}
    Fail    the last step failed

Quiet Test
    Log    all is well
'''


def robot_archive(path, work, messages=70_000):
    """A zip holding the output.xml of a real robot run whose first test logs `messages` messages
    and then fails."""
    work = pathlib.Path(work)
    work.mkdir(parents=True, exist_ok=True)
    (work / "chatter.py").write_text(ROBOT_LIBRARY)
    (work / "talk.robot").write_text(ROBOT_SUITE.format(count=messages))
    subprocess.run([sys.executable, "-m", "robot", "--output", "output.xml", "--log", "NONE", "--report", "NONE",
                    "--console", "none", "--pythonpath", str(work), "talk.robot"],
                   cwd=work, capture_output=True, check=False)
    return _zip(path, {"output.xml": (work / "output.xml").read_bytes()})


GTEST_SOURCE = """
#include <gtest/gtest.h>
TEST(Math, Adds) { EXPECT_EQ(2, 1 + 1); }
TEST(Math, Fails) { EXPECT_EQ(3, 1 + 1) << "one and one"; }
TEST(Device, Skips) { GTEST_SKIP() << "no device"; }
TEST(Device, Answers) { SUCCEED(); }
"""

GTEST_PROJECT = """
cmake_minimum_required(VERSION 3.18)
project(device_tests CXX)
find_package(GTest REQUIRED)
add_executable(device_tests device_tests.cpp)
target_link_libraries(device_tests GTest::gtest_main)
"""


def googletest_archive(path, work):
    """A zip holding the XML report of a GoogleTest binary built and run here (two suites, a
    failure and a skip). Returns None when cmake or GoogleTest is missing."""
    if not shutil.which("cmake"):
        return None
    work = pathlib.Path(work)
    work.mkdir(parents=True, exist_ok=True)
    (work / "device_tests.cpp").write_text(GTEST_SOURCE)
    (work / "CMakeLists.txt").write_text(GTEST_PROJECT)
    build = work / "build"
    if subprocess.run(["cmake", "-S", str(work), "-B", str(build)], capture_output=True).returncode != 0:
        return None
    subprocess.run(["cmake", "--build", str(build)], capture_output=True, check=True)
    report = work / "gtest.xml"
    subprocess.run([str(build / "device_tests"), f"--gtest_output=xml:{report}"], capture_output=True, check=False)
    return _zip(path, {"xunit.xml": report.read_bytes()})


# jest and jest-junit as the project pins them; .ci/run installs them (npm ci), and so does the first
# test that needs them where they are missing.
JEST_PRODUCER = REPO / "tests" / "producers" / "jest"

# Three files of nested describe blocks: jest-junit's defaults make each file a suite named by its
# outer describe ("Cart") and fold the inner describes into the cases' names ("Cart adding adds an
# item"). One test of Cart fails, Wallet passes, Coupons is skipped whole.
JEST_FILES = {
    "cart.test.js": """
describe("Cart", () => {
  test("starts empty", () => { expect([].length).toBe(0); });
  describe("adding", () => {
    test("adds an item", () => { expect([1].length).toBe(1); });
    test("totals the prices", () => { expect(1 + 1).toBe(3); });
  });
});
""",
    "wallet.test.js": """
describe("Wallet", () => {
  describe("paying", () => {
    test("pays in full", () => { expect(2 + 2).toBe(4); });
    describe("in parts", () => { test("pays the rest", () => { expect(4 - 2).toBe(2); }); });
  });
});
""",
    "coupons.test.js": """
describe("Coupons", () => {
  test.skip("expire at midnight", () => {});
  describe("stacking", () => { test.skip("two at once", () => {}); });
});
""",
}


def jest_programs():
    """(node, jest's command-line script, the jest-junit reporter's folder), installed from the
    project's lock file when missing; None where Node.js or npm is not installed."""
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        return None
    jest = JEST_PRODUCER / "node_modules" / "jest" / "bin" / "jest.js"
    reporter = JEST_PRODUCER / "node_modules" / "jest-junit"
    # Tests in other worker processes may need them at the same moment: one installs, the others
    # wait on the folder's lock and then find them there.
    folder = os.open(JEST_PRODUCER, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(folder, fcntl.LOCK_EX)
        if not (jest.is_file() and reporter.is_dir()):
            ran = subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=JEST_PRODUCER, capture_output=True,
                                 text=True)
            assert ran.returncode == 0, f"npm ci of {JEST_PRODUCER} failed:\n{ran.stdout}{ran.stderr}"
    finally:
        os.close(folder)
    return node, jest, reporter


def jest_archive(path, work):
    """A zip holding the JUnit file jest-junit wrote for a jest run of JEST_FILES. Returns None where
    Node.js or npm is missing."""
    programs = jest_programs()
    if programs is None:
        return None
    node, jest, reporter = programs
    work = pathlib.Path(work)
    work.mkdir(parents=True, exist_ok=True)
    for name, source in JEST_FILES.items():
        (work / name).write_text(source)
    config = {"reporters": ["default", [str(reporter), {"outputDirectory": str(work), "outputName": "junit.xml"}]],
              "cacheDirectory": str(work / ".jest-cache")}
    (work / "jest.config.json").write_text(json.dumps(config))
    ran = subprocess.run([node, str(jest), "--ci", "--runInBand", "--no-watchman"], cwd=work, capture_output=True,
                         text=True)
    # jest ends with 1 when a test failed, as one does here.
    assert ran.returncode == 1 and (work / "junit.xml").is_file(), ran.stdout + ran.stderr
    return _zip(path, {"xunit.xml": (work / "junit.xml").read_bytes()})


# The reader's tests' PHPUnit classes (nested suites: the directory, each class, each data provider)
# and a class whose tests are all skipped or incomplete.
PHPUNIT_PAGE_FILES = dict(PHPUNIT_FILES, **{"LaterTest.php": """<?php
use PHPUnit\\Framework\\TestCase;

final class LaterTest extends TestCase
{
    public function testWaits(): void { $this->markTestSkipped("not yet"); }
    public function testDrafts(): void { $this->markTestIncomplete("a draft"); }
}
"""})


def phpunit_archive(path, work):
    """A zip holding the JUnit file Debian's phpunit wrote for a directory of PHPUNIT_PAGE_FILES.
    Returns None where phpunit is not installed."""
    if not shutil.which("phpunit"):
        return None
    tests = pathlib.Path(work) / "tests"
    tests.mkdir(parents=True, exist_ok=True)
    for name, source in PHPUNIT_PAGE_FILES.items():
        (tests / name).write_text(source)
    ran = subprocess.run(["phpunit", "--do-not-cache-result", "--log-junit", "out.xml", "tests"], cwd=tests.parent,
                         capture_output=True, text=True)
    # phpunit ends with 2 when a test failed or errored.
    assert ran.returncode == 2 and (tests.parent / "out.xml").is_file(), ran.stdout + ran.stderr
    return _zip(path, {"xunit.xml": (tests.parent / "out.xml").read_bytes()})


def _zip(path, files):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as zf:
        for name, content in files.items():
            zf.writestr(name, content)
    return path
