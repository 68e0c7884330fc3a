"""The viewer page on archives of real producers (pytest --junitxml, robot, a GoogleTest binary)
and on house job reports, in a real browser against `zerith logs view` in its own process."""

import json
import os
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

from viewer_support import browser, console, page  # noqa: F401 (fixtures)
from viewer_support import (ViewProcess, execution_log, googletest_archive, header, make_archive, pytest_archive,
                            robot_archive, shot, shown, viewer_env)

ROBOT_MESSAGES = 70_000


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    return tmp_path_factory.mktemp("home")


@pytest.fixture(scope="module")
def viewer(tmp_path_factory, home):
    """A viewer over, oldest first: a pytest run, a robot run with one very talkative test, a
    GoogleTest run (when cmake and GoogleTest are there), a job report whose sections hold long
    logs and one without a log, a job report with a run time that is not a number, the demo job's
    archive, whose task log the house logging wrote, and a job report whose sections' logs end
    without a line break and with a line longer than a page, and one section whose execution's lines
    hold more bytes than a page of them may."""
    work = tmp_path_factory.mktemp("work")
    folder = home / ".zerith" / "archive"
    ids = {}
    made = [("pytest", pytest_archive(folder / "pytest-run.zip", work / "pytest")),
            ("robot", robot_archive(folder / "robot-run.zip", work / "robot", messages=ROBOT_MESSAGES)),
            ("gtest", googletest_archive(folder / "gtest-run.zip", work / "gtest"))]
    long_log = execution_log(device="R7", command="show version") + "".join(
        header(n, f"progress line {n} " + "·" * (n % 50)) for n in range(4, 4004))
    made.append(("report", make_archive(folder / "report.zip", "nightly", [
        ("setup", "passed", None), ("long", "failed", long_log),
        ("chatty", "passed", execution_log(device="R2", command="show tech",
                                            output=[f"tech line {n}" for n in range(1, 1201)]))],
        result="failed")))
    nan_report = folder / "nan.zip"
    make_archive(nan_report, "odd_numbers", [("only", "passed", header(1, "done"))])
    with zipfile.ZipFile(nan_report) as zf:
        document = json.loads(zf.read("results.json"))
        log = zf.read("TaskLog.Task-1")
    document["report"]["runtime"] = float("nan")
    with zipfile.ZipFile(nan_report, "w") as zf:
        zf.writestr("results.json", json.dumps(document))
        zf.writestr("TaskLog.Task-1", log)
    made.append(("nan", nan_report))
    made.append(("house", house_archive(folder / "house.zip", work / "house")))
    made.append(("edges", make_archive(folder / "edges.zip", "edges", [
        ("open_end", "passed", "".join(header(n, f"line {n} " + "·" * (n % 50)) for n in range(1, 3000))
         + header(3000, "the last line, without its line break").rstrip("\n")),
        ("long_tail", "passed", "".join(header(n, f"short line {n}") for n in range(1, 300))
         + header(300, "a last line longer than a page: " + "0123456789" * 15_000)),
        ("one_line", "passed", header(1, "the only line, longer than a page: " + "9876543210" * 15_000)),
        ("bulky", "passed", execution_log(device="R9", command="show logging",
                                          output=[f"bulk line {n} " + "~" * 300_000 for n in range(1, 6)]))])))
    mtime = 1_000
    for _, path in made:
        if path is not None:
            mtime += 1_000

            os.utime(path, (mtime, mtime))
    present = [name for name, path in made if path is not None]
    for number, name in enumerate(present):  # the oldest first
        ids[name] = f"LOG{number + 1:07d}"
    with ViewProcess(["--no-browser", "--host", "127.0.0.1"], viewer_env(home)) as view:
        url = view.wait_for_url()
        yield url, ids
        view.stop()
    # Nothing that an archive holds makes the server fail.
    assert not re.search(r'" 500 |Traceback', view.output), view.output


def house_archive(path, work):
    """The archive of the demo job's run, whose task log the house logging writes (some 1.3 MB,
    with the host's name in every line): one task, its sections and their steps, 1,700 lines
    each step."""
    run_dir = work / ".zerith" / "runinfo" / "house"
    run_dir.mkdir(parents=True)
    done = subprocess.run([sys.executable, "-m", "zerith.reporter.demo", str(run_dir), "--tasks", "1", "--pace", "0",
                           "--lines-per-step", "1700"], env=viewer_env(work), capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    shutil.move(work / ".zerith" / "archive" / "house.zip", path)
    return path


def archive_row(page, url, result_id):
    page.goto(url)
    row = page.locator(f'table.archives tbody tr[data-result-id="{result_id}"]')
    row.wait_for()
    return row


def open_section(page, url, result_id, name):
    """Opens an archive and, from its tree, the section of that name."""
    page.goto(f"{url}#/archive/{result_id}")
    shown(page)
    page.locator("ul.tree").get_by_role("link", name=name, exact=True).first.click()
    shown(page)


def test_the_pytest_run_reads_failed_from_its_counts_and_shows_why_a_test_failed(page, viewer):
    url, ids = viewer
    row = archive_row(page, url, ids["pytest"])
    badge = row.locator(".badge")
    assert badge.inner_text() == "failed" and badge.get_attribute("data-derived") == "true"
    counts = row.locator(".count").all_inner_texts()
    assert {"failed 2", "errored 1", "skipped 2", "passed 3"} <= set(counts), counts
    row.get_by_role("link").first.click()
    shown(page)
    tree = page.locator("ul.tree")
    tree.locator("li").first.wait_for()
    words = set(tree.locator(".badge").all_inner_texts())
    assert {"passed", "failed", "errored", "skipped"} <= words and not words & {"fail", "skip", "error"}
    shot(page, "pytest-archive")

    tree.get_by_role("link", name="test_fails").click()
    shown(page)
    outcome = page.locator("section.outcome")
    assert "Why it failed" in outcome.locator("h2").inner_text()
    message = outcome.locator("pre.outcome-message")
    assert "one and one make two" in message.inner_text()
    trace = outcome.locator("pre.outcome-trace")
    assert "assert 1 + 1 == 3" in trace.inner_text()
    # The message comes first, the trace below it; captured output stays folded.
    assert message.bounding_box()["y"] < trace.bounding_box()["y"]
    captured = outcome.locator("details.captured")
    assert captured.count() == 2 and not captured.first.evaluate("node => node.open")
    assert not captured.first.locator("pre").is_visible()
    captured.first.locator("summary").click()
    assert "computing one and one" in captured.first.locator("pre").inner_text()
    assert "the device answered late" in captured.nth(1).locator("pre").text_content()
    # A test case has no log of its own: said plainly, with no error.
    assert page.locator("p.no-log").is_visible()
    assert page.locator(".note.error, [role=alert]").count() == 0
    assert page.locator("h1 .classname").inner_text() == "test_device.TestMath"
    shot(page, "pytest-failure")

    # Two classes hold a test_adds: each page names its class.
    page.go_back()
    shown(page)
    classes = []
    for n in range(2):
        tree.get_by_role("link", name="test_adds", exact=True).nth(n).click()
        shown(page)
        classes.append(page.locator("h1 .classname").inner_text())
        page.go_back()
        shown(page)
    assert classes == ["test_device.TestMath", "test_device.TestOther"]


def test_the_tree_names_the_class_beside_tests_of_one_name(page, viewer):
    url, ids = viewer
    page.goto(f"{url}#/archive/{ids['pytest']}")
    shown(page)
    tree = page.locator("ul.tree")
    tree.locator("li").first.wait_for()
    lines = tree.locator("div.line").filter(has=page.get_by_role("link", name="test_adds", exact=True)).all()
    assert [line.locator(".classname").inner_text() for line in lines] == [
        "test_device.TestMath", "test_device.TestOther"]
    # Muted beside the name, not another name.
    name, klass = lines[0].locator("a.name"), lines[0].locator(".classname")
    color = "node => getComputedStyle(node).color"
    assert klass.evaluate(color) != name.evaluate(color)


def test_an_errored_and_a_skipped_test_say_why(page, viewer):
    url, ids = viewer
    page.goto(f"{url}#/archive/{ids['pytest']}")
    shown(page)
    tree = page.locator("ul.tree")
    for name, title, text in [("test_error", "Why it errored", "fixture broke"),
                              ("test_skip", "Why it was skipped", "not today")]:
        tree.get_by_role("link", name=name).click()
        shown(page)
        outcome = page.locator("section.outcome")
        assert title in outcome.locator("h2").inner_text()
        assert text in outcome.inner_text()
        page.go_back()
        shown(page)


def test_a_robot_test_pages_through_all_its_messages(page, viewer):
    url, ids = viewer
    row = archive_row(page, url, ids["robot"])
    assert row.locator(".badge").inner_text() == "failed"
    open_section(page, url, ids["robot"], "Talkative Test")
    pager = page.locator("nav.pager").first
    counted = re.search(r"messages 1–500 of ([\d,]+)", pager.inner_text())
    assert counted, pager.inner_text()
    total = int(counted.group(1).replace(",", ""))
    assert total > ROBOT_MESSAGES
    first = page.locator("ol.messages li").first
    assert first.locator(".level").inner_text() == "INFO" and first.locator(".text").inner_text() == "message 1"
    assert first.locator(".time").inner_text()
    # A warning stands out.
    warning = page.locator("ol.messages li.level-warn").first
    assert "message 250 is a warning" in warning.inner_text() and "marked" in warning.get_attribute("class")
    shot(page, "robot-messages", full_page=False)

    # The last message: from the page before the last one, by Next.
    last_start = (total - 1) // 500 * 500
    page.goto(f"{url}#/archive/{ids['robot']}/section/{page.url.split('/section/')[1].split('/')[0]}/at/{last_start - 500}")
    shown(page)
    pager.get_by_role("link", name="Next →").click()
    shown(page)
    assert f"of {total:,}" in pager.inner_text()
    assert pager.locator("span.off", has_text="Next →").count() == 1
    last = page.locator("ol.messages li").last
    assert last.locator(".level").inner_text() == "FAIL"
    assert "the last step failed" in last.locator(".text").inner_text()
    assert "marked" in last.get_attribute("class")
    shot(page, "robot-last-messages")
    pager.get_by_role("link", name="← Previous").click()
    shown(page)
    assert f"messages {last_start - 500 + 1:,}–{last_start:,}" in pager.inner_text()


def test_a_googletest_run_shows_its_suites_and_the_result_its_counts_give(page, viewer):
    url, ids = viewer
    if "gtest" not in ids:
        pytest.skip("cmake or GoogleTest is not installed (.ci/run installs them)")
    row = archive_row(page, url, ids["gtest"])
    badge = row.locator(".badge")
    assert badge.inner_text() == "failed" and badge.get_attribute("data-derived") == "true"
    page.goto(f"{url}#/archive/{ids['gtest']}")
    shown(page)
    title = page.locator("h1").inner_text()
    assert title.count(ids["gtest"]) <= 1
    tree = page.locator("ul.tree")
    names = tree.locator(":scope > li > .line a.name").all_inner_texts()
    assert {"Math", "Device"} <= set(names), names
    assert not any(re.fullmatch(r"\d+", name) for name in names)
    for script in page.locator("section.script h2 .badge").all():
        assert script.inner_text() != "unknown"
    shot(page, "gtest-archive")


def test_durations_show_readable_and_as_the_record_gives_them(page, viewer):
    url, ids = viewer
    row = archive_row(page, url, ids["robot"])
    duration = row.locator(".duration")
    text = duration.inner_text()
    assert re.search(r"\d+(\.\d+)? s|\d+ min", text) and re.search(r"\d+:\d\d:\d\d", text), text


def test_a_section_without_a_log_says_so_without_errors(page, viewer):
    url, ids = viewer
    open_section(page, url, ids["report"], "setup")
    assert page.locator("p.no-log").inner_text() == "No log was recorded for this section."
    assert page.locator(".note.error, [role=alert]").count() == 0
    assert "HTTP" not in page.locator("#view").inner_text()


def test_log_links_at_any_offset(page, viewer):
    url, ids = viewer
    open_section(page, url, ids["report"], "long")
    base = page.url
    executions = page.locator("details.executions-block")
    assert executions.evaluate("node => node.open")
    assert executions.locator("table.executions tbody tr").count() == 1
    pager = page.locator("nav.pager").first
    pager.get_by_role("link", name="Next →").click()
    shown(page)
    second = int(page.url.rsplit("/", 1)[1])
    # Further pages keep the executions folded.
    assert not executions.evaluate("node => node.open")
    assert not executions.locator("table").is_visible()
    second_first_line = page.locator("ol.log li").first.inner_text()

    # A shared link to that page, opened afresh, can go back.
    page.goto("about:blank")
    page.goto(f"{base}/at/{second}")
    shown(page)
    assert page.locator("ol.log li").first.inner_text() == second_first_line
    pager.get_by_role("link", name="← Previous").click()
    shown(page)
    assert page.locator("ol.log li").first.inner_text().startswith("1: lab1")

    # A hand-edited offset inside a line shows that line whole, from its start.
    page.goto(f"{base}/at/{second + 7}")
    shown(page)
    assert page.url.endswith(f"/at/{second}")
    assert page.locator("ol.log li").first.inner_text() == second_first_line


def test_an_execution_pages_through_its_lines(page, viewer):
    url, ids = viewer
    open_section(page, url, ids["report"], "chatty")
    page.locator("table.executions").get_by_role("link", name="Open").click()
    shown(page)
    pager = page.locator("nav.pager").first
    assert pager.inner_text().count("lines 1–500") == 1, pager.inner_text()
    lines = page.locator("ol.log.execution li")
    assert lines.count() == 500 and "executing command 'show tech'" in lines.first.inner_text()
    pager.get_by_role("link", name="Next →").click()
    shown(page)
    assert "lines 501–1,000" in pager.inner_text()
    assert lines.first.inner_text() == "tech line 500"
    # The list counts the execution's lines on from where the section's log has them.
    assert page.locator("ol.log.execution").get_attribute("start") == "502"
    pager.get_by_role("link", name="Next →").click()
    shown(page)
    assert lines.last.inner_text() == "tech line 1200" and pager.locator("span.off", has_text="Next →").count() == 1


def open_execution(page, url, result_id, name):
    """Opens a section and, from its list of executions, the first."""
    open_section(page, url, result_id, name)
    page.locator("table.executions").get_by_role("link", name="Open").first.click()
    shown(page)


def line_range(pager):
    """The first and last line numbers and the total that an execution's pager tells."""
    found = re.fullmatch(r"lines ([\d,]+)–([\d,]+) of ([\d,]+)", pager.locator("span.sub").inner_text())
    assert found, pager.inner_text()
    return tuple(int(n.replace(",", "")) for n in found.groups())


@pytest.mark.parametrize("how", ["link", "key"])
def test_end_goes_to_the_page_that_holds_an_execution_s_last_lines(page, viewer, how):
    url, ids = viewer
    open_execution(page, url, ids["report"], "chatty")
    pager = page.locator("nav.pager").first
    # The opening line and the 1,200 of output; the line that closes it is the section's.
    assert line_range(pager) == (1, 500, 1201)
    if how == "link":
        pager.get_by_role("link", name="End ⇥").click()
    else:
        page.keyboard.press("End")
    shown(page)
    assert page.url.endswith("/at/1000")
    assert line_range(pager) == (1001, 1201, 1201)
    lines = page.locator("ol.log.execution li")
    assert lines.count() == 201 and lines.last.inner_text() == "tech line 1200"
    for step in ("End ⇥", "Next →"):
        assert pager.locator("span.off", has_text=step).count() == 1, step
    assert page.locator("nav.pager a[data-key=end]").count() == 0


def test_end_shows_an_execution_s_last_line_when_a_page_holds_fewer_lines_by_their_bytes(page, viewer):
    url, ids = viewer
    open_execution(page, url, ids["edges"], "bulky")
    pager = page.locator("nav.pager").first
    first, last, total = line_range(pager)
    assert first == 1 and last < total == 6
    pager.get_by_role("link", name="End ⇥").click()
    shown(page)
    # The page that ends with the last line: as many of the long lines as a page holds.
    assert line_range(pager) == (4, 6, 6)
    lines = page.locator("ol.log.execution li")
    assert lines.evaluate_all("items => items.map((item) => item.textContent.slice(0, 12))") == [
        f"bulk line {n} " for n in (3, 4, 5)]
    last_line = lines.last
    assert last_line.evaluate("item => item.textContent.slice(0, 12)") == "bulk line 5 "
    assert pager.locator("span.off", has_text="End ⇥").count() == 1


def test_an_execution_of_one_page_has_no_pager(page, viewer):
    url, ids = viewer
    open_execution(page, url, ids["report"], "long")
    lines = page.locator("ol.log.execution li")
    assert lines.count() == 2 and lines.last.inner_text() == "12:00:00.000 UTC"
    assert page.locator("nav.pager").count() == 0


def test_a_page_beyond_the_last_says_there_is_none(page, viewer):
    url, _ = viewer
    page.goto(f"{url}#/page/7")
    shown(page)
    note = page.locator("#view p.note").first
    assert note.inner_text() == "There is no page 8: the list has 1 page."
    page.get_by_role("link", name="Go to the last page").click()
    shown(page)
    assert page.locator("table.archives tbody tr").count() >= 4


def test_a_run_time_that_is_no_number_leaves_the_rest_readable(page, viewer):
    url, ids = viewer
    row = archive_row(page, url, ids["nan"])
    assert row.locator("td").nth(3).inner_text() == ""
    page.goto(f"{url}#/archive/{ids['nan']}")
    shown(page)
    assert "odd_numbers" in page.locator("h1").inner_text()


@pytest.mark.parametrize("answer", ['{"results": [], "count": NaN}', "<html>proxy error</html>", "[1, 2]"])
def test_an_unreadable_answer_shows_an_error_never_the_view_before(page, console, viewer, answer):
    url, ids = viewer
    page.goto(f"{url}#/archive/{ids['report']}")
    shown(page)
    assert "nightly" in page.locator("h1").inner_text()
    page.route(re.compile(r".*/results/" + ids["pytest"] + "$"),
               lambda route: route.fulfill(status=200, content_type="application/json", body=answer))
    page.route(re.compile(r".*/results\?.*"),
               lambda route: route.fulfill(status=200, content_type="application/json", body=answer))
    page.goto(f"{url}#/archive/{ids['pytest']}")
    shown(page)
    assert "answer could not be read" in page.locator("#view [role=alert]").inner_text()
    assert "nightly" not in page.locator("#view").inner_text()
    page.goto(f"{url}#/")
    shown(page)
    assert "answer could not be read" in page.locator("#view [role=alert]").inner_text()
    assert "Loading" not in page.locator("#view").inner_text()


# --- The last page of a log -------------------------------------------------------------------

def section_bytes(path, name):
    """The bytes of the log of the section of that name (a task's name: the whole task log), read
    from the archive as its job report places them."""
    with zipfile.ZipFile(path) as zf:
        task = json.loads(zf.read("results.json"))["report"]["tasks"][0]
        if task["name"] == name:
            return zf.read(task["logfile"])

        def walk(node):
            yield node
            for child in node.get("sections", []):
                yield from walk(child)

        logs = next(section for section in walk(task) if section["name"] == name)["logs"]
        data = zf.read(logs["file"])[logs["begin"]:]
        return data if logs["size"] < 0 else data[:logs["size"]]


def byte_range(pager):
    counted = re.search(r"bytes ([\d,]+)–([\d,]+) of ([\d,]+)", pager.inner_text())
    assert counted, pager.inner_text()
    return tuple(int(number.replace(",", "")) for number in counted.groups())


def offset_of(page):
    where = page.url.split("/section/", 1)[1].split("/")
    return int(where[2]) if where[1:2] == ["at"] else 0


def lines_shown(page):
    return page.locator("ol.log li").evaluate_all("items => items.map((item) => item.textContent)")


@pytest.mark.parametrize("archive, name, least", [
    ("house", "test_demo_1.py", 1_000_000),  # the whole task log
    ("house", "tc_routes", 3 * 64 * 1024),  # a slice from the middle of the task log
    ("edges", "open_end", 3 * 64 * 1024),  # its last byte no line break
    ("edges", "long_tail", 2 * 64 * 1024),  # its last line longer than a page
])
def test_end_goes_to_the_page_that_holds_the_log_s_last_bytes(page, viewer, home, archive, name, least):
    url, ids = viewer
    data = section_bytes(home / ".zerith" / "archive" / f"{archive}.zip", name)
    assert len(data) > least
    open_section(page, url, ids[archive], name)
    first_page = page.url
    pager = page.locator("nav.pager").first
    pager.get_by_role("link", name="End ⇥").click()
    shown(page)
    end = offset_of(page)
    # Bytes up to the log's last, beginning where a line begins (or, in a line longer than a
    # page, a whole page after a byte that no line break follows).
    assert byte_range(pager) == (end, len(data), len(data))
    assert 0 < len(data) - end <= 64 * 1024
    assert data[end - 1:end] == b"\n" or b"\n" not in data[end - 64 * 1024:end]
    assert lines_shown(page) == data[end:].decode().splitlines()
    assert pager.locator("span.off", has_text="End ⇥").count() == 1
    assert pager.locator("span.off", has_text="Next →").count() == 1
    shot(page, f"log-end-{name}", full_page=False)

    # Previous leads to the page whose Next comes back here.
    pager.get_by_role("link", name="← Previous").click()
    shown(page)
    before, until, _ = byte_range(pager)
    assert before == offset_of(page) < end and until == end
    assert lines_shown(page) == data[before:end].decode().splitlines()
    pager.get_by_role("link", name="Next →").click()
    shown(page)
    assert offset_of(page) == end and byte_range(pager) == (end, len(data), len(data))

    # The key goes there from any page, and Back goes back.
    page.goto(first_page)
    shown(page)
    pager.get_by_role("link", name="Next →").click()
    shown(page)
    second = page.url
    page.keyboard.press("End")
    shown(page)
    assert offset_of(page) == end
    page.go_back()
    shown(page)
    assert page.url == second


@pytest.mark.parametrize("name", ["long_tail", "one_line"])
def test_walking_through_a_line_longer_than_a_page_ends_where_end_goes(page, viewer, home, name):
    url, ids = viewer
    data = section_bytes(home / ".zerith" / "archive" / "edges.zip", name)
    open_section(page, url, ids["edges"], name)
    pager = page.locator("nav.pager").first
    end = int(pager.get_by_role("link", name="End ⇥").get_attribute("href").rsplit("/", 1)[1])
    walked = []
    while pager.get_by_role("link", name="Next →").count() and len(walked) <= 3:  # a loop ends too
        pager.get_by_role("link", name="Next →").click()
        shown(page)
        walked.append(offset_of(page))
    # The line's pieces, a page each, from its start (a line that starts the log: from its second).
    last_line = data.rfind(b"\n", 0, len(data) - 1) + 1
    pieces = [last_line + n * 64 * 1024 for n in range(3)]
    assert walked == [start for start in pieces if start > 0] and end == pieces[-1]
    assert byte_range(pager) == (end, len(data), len(data))


@pytest.mark.parametrize("archive, name", [("report", "chatty"), ("nan", "only")])
def test_a_log_of_one_page_has_no_end(page, viewer, archive, name):
    url, ids = viewer
    open_section(page, url, ids[archive], name)
    pager = page.locator("nav.pager").first
    first, last, total = byte_range(pager)
    assert first == 0 and last == total > 0
    assert pager.locator("span.off", has_text="Next →").count() == 1
    assert "End" not in pager.inner_text() and page.locator("nav.pager [data-key=end]").count() == 0
