"""An execution's own page, in a real browser against `zerith logs view` in its own process: its
pages cover its lines once, walked forward from its first line or back from its last, however many
of them a page holds by their bytes; End shows the last line; a line longer than a page holds is
marked as cut. And the overview's heading of a script shows the result its record holds."""

import os
import re
import shutil

import pytest

from viewer_support import browser, console, page  # noqa: F401 (fixtures)
from viewer_support import REPO, ViewProcess, execution_log, header, make_archive, robot_archive, shot, shown, viewer_env

BULK = 300_000  # bytes of a bulky line: three fill a page, four do not
HUGE = 1_500_000  # bytes of a line longer than a page holds
MIB = 1024 * 1024  # bytes of the longest line a page holds whole


def output(lines):
    """The execution's output, each line naming its own number in the execution (its first line is
    the one that opens it)."""
    def line(n, kind):
        text = f"{kind} line {n} "
        return text + "~" * (BULK if kind == "bulk" else HUGE if kind == "huge" else
                             MIB - len(text) if kind == "mebibyte" else 0)
    return [line(n, kind) for n, kind in enumerate(lines, start=2)]


# A job killed while its last command ran: no record after it, and its last line (a mebibyte)
# without a line end.
KILLED = ["short"] * 600 + ["mebibyte"]


def opening_line():
    return header(2, "+++ R4: executing command 'show logging' +++", when="2024-05-06T07:08:01")


# name, the kinds of the execution's output lines
EXECUTIONS = {
    "short": ["short"] * 1200,
    "tail": ["short"] * 1160 + ["bulk"] * 40,
    "sixty": ["bulk"] * 58 + ["short"],
    "huge": ["short", "huge", "short"],
}


@pytest.fixture(scope="module")
def viewer(tmp_path_factory):
    """A viewer over one job report per execution above (a task whose one section holds it), the
    sample job's archive and a robot run's: (URL, id of each archive)."""
    home = tmp_path_factory.mktemp("home")
    work = tmp_path_factory.mktemp("work")
    folder = home / ".zerith" / "archive"
    made = [(name, make_archive(folder / f"{name}.zip", name, [
        ("commands", "passed", execution_log(device="R4", command="show logging", output=output(kinds)))]))
        for name, kinds in EXECUTIONS.items()]
    made.append(("mebibyte", make_archive(folder / "mebibyte.zip", "mebibyte", [
        ("commands", "passed", execution_log(device="R4", command="show logging",
                                             output=output(["short", "mebibyte", "short"])))])))
    killed = header(1, "Starting section") + opening_line() + "\n".join(output(KILLED))
    made.append(("killed", make_archive(folder / "killed.zip", "killed", [
        ("empty", "passed", ""), ("commands", "failed", killed)], result="failed")))
    made.append(("sample", shutil.copy(REPO / "samples" / "nightly-job.zip", folder / "nightly-job.zip")))
    made.append(("robot", robot_archive(folder / "robot-run.zip", work / "robot", messages=3)))
    ids = {}
    for number, (name, path) in enumerate(made):  # the oldest first
        os.utime(path, (1_000 * (number + 1),) * 2)
        ids[name] = f"LOG{number + 1:07d}"
    with ViewProcess(["--no-browser", "--host", "127.0.0.1"], viewer_env(home)) as view:
        yield view.wait_for_url(), ids
        view.stop()
    assert not re.search(r'" 500 |Traceback', view.output), view.output


def open_execution(page, url, ids, name, place=""):
    """Opens the execution from its section's list, then (`place`: "/at/N", "/end") that page of it."""
    page.goto(f"{url}#/archive/{ids[name]}")
    shown(page)
    page.locator("ul.tree").get_by_role("link", name="commands", exact=True).click()
    shown(page)
    page.locator("table.executions").get_by_role("link", name="Open").click()
    shown(page)
    if place:
        page.goto(page.url + place)
        shown(page)
    page.locator("ol.log.execution li").first.wait_for()


def line_range(page):
    """The first and last line numbers and the total that the page's pager tells."""
    text = page.locator("nav.pager span.sub").first.inner_text()
    found = re.fullmatch(r"lines ([\d,]+)–([\d,]+) of ([\d,]+)", text)
    assert found, text
    return tuple(int(n.replace(",", "")) for n in found.groups())


def shown_lines(page):
    """The numbers of the lines the page lists, from the list's own numbering and from what each
    line says (the first says it opens the execution)."""
    rows = page.locator("ol.log.execution li")
    start = int(page.locator("ol.log.execution").get_attribute("start")) - 1  # the section's line before it
    texts = rows.evaluate_all("rows => rows.map((row) => row.textContent.slice(0, 200))")
    numbers = [1 if "executing command" in text else int(re.match(r"\w+ line (\d+) ", text).group(1))
               for text in texts]
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), numbers
    assert start == numbers[0], (start, numbers)  # the execution opens on the section's second line
    return numbers


def step(page, how, link, key):
    """One step through the pages, by the pager's link or by its key; False when it is off."""
    nav = page.locator("nav.pager").first
    if nav.locator("a", has_text=link).count() == 0:
        assert nav.locator("span.off", has_text=link).count() == 1
        return False
    if how == "link":
        nav.get_by_role("link", name=link).click()
    else:
        page.keyboard.press(key)
    shown(page)
    return True


@pytest.mark.parametrize("start", ["", "/at/500"])
@pytest.mark.parametrize("how", ["link", "key"])
@pytest.mark.parametrize("name", EXECUTIONS)
def test_end_shows_the_execution_s_last_line_at_once(page, viewer, name, how, start):
    url, ids = viewer
    total = len(EXECUTIONS[name]) + 1
    open_execution(page, url, ids, name, start if total > 500 else "")
    before = page.url
    assert step(page, how, "End ⇥", "End")
    assert page.url != before
    first, last, count = line_range(page)
    assert (last, count) == (total, total)
    assert shown_lines(page)[-1] == total
    nav = page.locator("nav.pager").first
    for off in ("End ⇥", "Next →"):
        assert nav.locator("span.off", has_text=off).count() == 1, off
    # The address says which page this is: opened again, it shows the same lines.
    page.reload()
    shown(page)
    assert line_range(page) == (first, last, count)


def walk(page, how, link, key):
    """The line numbers of each page met stepping by `link` until it is off, the page at hand first."""
    pages = [shown_lines(page)]
    while step(page, how, link, key):
        pages.append(shown_lines(page))
        assert len(pages) < 100, "the walk does not end"
    return pages


@pytest.mark.parametrize("name", EXECUTIONS)
def test_previous_from_end_and_next_from_start_each_show_every_line_once(page, viewer, name):
    url, ids = viewer
    total = len(EXECUTIONS[name]) + 1
    open_execution(page, url, ids, name, "/end")
    backward = walk(page, "key", "← Previous", "p")
    assert [n for lines in reversed(backward) for n in lines] == list(range(1, total + 1))
    # Each page back holds as many lines as a page may: one more would not fit.
    sizes = [0, len(opening_line().encode()), *(len(line) + 1 for line in output(EXECUTIONS[name]))]
    for lines in backward[1:-1]:
        assert len(lines) == 500 or sum(sizes[n] for n in [lines[0] - 1, *lines]) > 1024 * 1024, lines

    open_execution(page, url, ids, name)
    forward = walk(page, "link", "Next →", "n")
    assert [n for lines in forward for n in lines] == list(range(1, total + 1))


def test_previous_shows_the_lines_just_before_a_page_cut_short_by_its_bytes(page, viewer):
    url, ids = viewer
    # Through the long lines from the start, a page at a time: three of them fill a page.
    open_execution(page, url, ids, "tail", "/at/1000")
    assert line_range(page) == (1001, 1164, 1201)
    shot(page, "execution-cut-short-by-bytes", full_page=False)
    assert step(page, "link", "Next →", "n")
    assert line_range(page) == (1165, 1167, 1201)
    assert step(page, "link", "Next →", "n")
    assert line_range(page) == (1168, 1170, 1201)
    assert step(page, "key", "← Previous", "p")
    assert line_range(page) == (1165, 1167, 1201)
    assert step(page, "key", "← Previous", "p")
    # Back from there: the three long lines before it and the short ones before them, as many as
    # a page holds.
    assert line_range(page) == (665, 1164, 1201)
    assert step(page, "key", "← Previous", "p")
    assert line_range(page) == (165, 664, 1201)
    page.go_back()
    shown(page)
    assert line_range(page) == (665, 1164, 1201)


def test_a_line_longer_than_a_page_holds_is_marked_cut(page, viewer):
    url, ids = viewer
    open_execution(page, url, ids, "huge")
    assert line_range(page) == (1, 2, 4)
    assert page.locator("ol.log.execution li.cut").count() == 0
    assert step(page, "link", "Next →", "n")
    assert line_range(page) == (3, 3, 4)
    row = page.locator("ol.log.execution li")
    assert row.count() == 1 and "cut" in row.get_attribute("class").split()
    assert row.locator(".cut-mark").inner_text() == f" … [line cut: 1,048,576 of {len(output(['short', 'huge'])[1]):,} bytes shown]"
    # The mark follows the line's first mebibyte of text.
    assert row.evaluate("row => row.firstChild.textContent.length") == 1024 * 1024
    row.locator(".cut-mark").scroll_into_view_if_needed()
    shot(page, "execution-cut-line", full_page=False)
    assert step(page, "link", "Next →", "n")
    assert line_range(page) == (4, 4, 4)
    assert page.locator("ol.log.execution li.cut").count() == 0


def test_a_line_as_long_as_a_page_holds_shows_whole_and_unmarked(page, viewer):
    url, ids = viewer
    open_execution(page, url, ids, "mebibyte")
    assert line_range(page) == (1, 2, 4)
    assert step(page, "link", "Next →", "n")
    assert line_range(page) == (3, 3, 4)
    row = page.locator("ol.log.execution li")
    assert row.count() == 1 and "cut" not in row.get_attribute("class").split()
    assert row.locator(".cut-mark").count() == 0
    assert row.evaluate("row => row.textContent") == output(["short", "mebibyte"])[1]
    assert step(page, "link", "Next →", "n")
    assert line_range(page) == (4, 4, 4)


def test_a_command_running_when_the_job_was_killed_is_listed_and_read_to_the_log_s_end(page, viewer):
    url, ids = viewer
    # The empty section before it lists none of its executions.
    page.goto(f"{url}#/archive/{ids['killed']}")
    shown(page)
    page.locator("ul.tree").get_by_role("link", name="empty", exact=True).click()
    shown(page)
    assert page.locator("details.executions-block p.note").inner_text() == "No device command executions in this section."
    assert page.locator("table.executions").count() == 0
    open_execution(page, url, ids, "killed")
    total = len(KILLED) + 1
    assert line_range(page) == (1, 500, total)
    assert step(page, "key", "End ⇥", "End")
    assert line_range(page) == (total, total, total)
    assert shown_lines(page) == [total]
    row = page.locator("ol.log.execution li")
    assert row.count() == 1 and row.locator(".cut-mark").count() == 0
    assert row.evaluate("row => row.textContent") == output(KILLED)[-1]
    assert page.locator("nav.pager").first.locator("span.off", has_text="Next →").count() == 1


def badge(locator):
    return (locator.inner_text(), locator.get_attribute("class"), locator.get_attribute("title"),
            locator.evaluate("node => getComputedStyle(node).borderStyle"))


@pytest.mark.parametrize("name", ["sample", "robot"])
def test_the_overview_s_headings_show_the_result_the_record_holds(page, viewer, name):
    url, ids = viewer
    page.goto(f"{url}#/archive/{ids[name]}")
    shown(page)
    script = page.locator("section.script").first
    heading = badge(script.locator("h2 .badge"))
    # The script's own section, the first row of its tree, holds the result.
    row = badge(script.locator("ul.tree > li > .line .badge").first)
    assert heading == row
    assert heading[0] == "failed" and "derived" not in heading[1].split() and heading[2] is None, heading
    assert heading[3] != "dashed"
    # The run's heading too: the job report holds the run's result, a Robot run is its top suite.
    assert badge(page.locator("#view h1 .badge")) == heading
    shot(page, f"overview-heading-{name}", full_page=False)
