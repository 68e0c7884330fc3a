"""The live page in a real browser, in the hands of a user whose job writes fast: a reconnect after
the chosen section ended, a hidden tab, earlier lines asked for while the log runs on, a read that
fails, a line too long for one message. A job the test scripts announces its sections; the test
writes the task log itself, and every row on screen is checked against the file on disk."""

import json
import pathlib
import re
import subprocess
import sys

import pytest

from viewer_support import browser, console, page  # noqa: F401 (fixtures)
from viewer_support import Child, ViewProcess, shot, viewer_env

LOG = "TaskLog.Task-1"
SECTION_BOX, TASK_BOX, FILE_BOX = 0, 1, 2

SCRIPTED = """
import asyncio, json, sys
from zerith.reporter import demo

async def main():
    reporter = demo.Reporter(demo.socket_path(sys.argv[1]))
    await reporter.start()
    print("reporter listening", flush=True)
    loop = asyncio.get_running_loop()
    while line := await loop.run_in_executor(None, sys.stdin.readline):
        order = json.loads(line)
        if "tree" in order:
            reporter.tree = order["tree"]
        if "event" in order:
            await reporter.publish(order["event"])
        print("done", flush=True)

asyncio.run(main())
"""

WHEN = "2024-05-06T07:08:00"


class ScriptedJob(Child):
    """A job whose reporter announces what the test tells it (one task and its sections), and whose
    task log the test writes: line n reads "n line of the task" unless the test says otherwise."""

    def __init__(self, home, name="run1"):
        self.run_dir = pathlib.Path(home) / ".zerith" / "runinfo" / name
        self.run_dir.mkdir(parents=True)
        self.log = self.run_dir / LOG
        self.log.touch()
        self.proc = subprocess.Popen([sys.executable, "-c", SCRIPTED, str(self.run_dir)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=viewer_env(home))
        line = self.proc.stdout.readline()
        assert line.startswith("reporter listening"), line
        self.task = {"seq_num": 2, "parent_seq_num": 1, "fullid": None, "name": "test_long.py", "type": "Task",
                     "id": "Task-1", "result": None, "starttime": WHEN, "stoptime": None, "runtime": None,
                     "logfile": str(self.log), "testscript": "/s/test_long.py", "sections": []}
        self.suite = {"seq_num": 1, "parent_seq_num": None, "fullid": None, "name": name, "type": "TestSuite",
                      "result": None, "starttime": WHEN, "stoptime": None, "runtime": None, "tasks": [self.task]}
        self.order(tree=self.suite)

    def order(self, **order):
        self.proc.stdin.write(json.dumps(order) + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().startswith("done")

    def announce(self, what, node):
        event = {key: value for key, value in node.items() if key not in ("sections", "tasks")}
        event["event"] = f"{what}_{'task' if node['type'] == 'Task' else 'section'}"
        self.order(tree=self.suite, event=event)

    def start(self):
        self.announce("start", self.task)

    def start_section(self, name):
        section = {"seq_num": 3 + len(self.task["sections"]), "parent_seq_num": 2, "fullid": name, "name": name,
                   "type": "Testcase", "result": None, "starttime": WHEN, "stoptime": None, "runtime": None,
                   "sections": [], "logs": {"file": str(self.log), "begin": self.log.stat().st_size, "size": -1}}
        self.task["sections"].append(section)
        self.announce("start", section)
        return section

    def stop_section(self, section, result="passed"):
        section["logs"]["size"] = self.log.stat().st_size - section["logs"]["begin"]
        section.update(stoptime="2024-05-06T07:09:00", runtime=60.0, result={"value": result})
        self.announce("stop", section)

    def write_lines(self, first, count, path=None, text=None):
        """Lines numbered `first` to `first + count - 1` appended to the task log (or `path`);
        `text` gives one line's text by its number."""
        text = text or (lambda n: f"{n} line of the task")
        with open(path or self.log, "a") as f:
            for start in range(first, first + count, 10_000):
                f.write("".join(f"{text(n)}\n" for n in range(start, min(first + count, start + 10_000))))


# Every row of a log box: a line's text (without its cut mark) and its mark, or a gap's count.
ROWS = """(index) => [...(document.querySelectorAll(".logbox")[index]?.querySelectorAll("ol.log > li") ?? [])].map((li) => {
    if (li.classList.contains("gap")) return { gap: li.textContent };
    const mark = li.querySelector(".cut-mark");
    return { text: li.firstChild ? li.firstChild.textContent : "", mark: mark ? mark.textContent : null };
})"""
GAP = re.compile(r"^⋯ ([\d,]+) lines not shown$")


def rows_in(page, box):
    return page.evaluate(ROWS, box)


def check_rows(rows, path):
    """The rows against the file: each line row holds the file's line of the number it starts with,
    the numbers run on by one, and wherever they jump a gap row between says by how much (never
    first, never two in a row). Returns the numbers of the first and last line rows and the gaps."""
    # Bytes that are no UTF-8 show as U+FFFD, one each.
    lines = pathlib.Path(path).read_text(errors="replace").split("\n")
    numbers, gaps, gap = [], [], None
    for row in rows:
        if "gap" in row:
            assert numbers and gap is None, f"a gap row first or after another: {row} after {numbers[-1:]}"
            match = GAP.match(row["gap"])
            assert match, row
            gap = int(match.group(1).replace(",", ""))
            gaps.append(gap)
            continue
        n = int(row["text"].split(" ", 1)[0])
        whole = lines[n]
        if row["mark"] is None:
            assert row["text"] == whole, f"row {row['text'][:80]!r} is not line {n} of the file"
        else:
            assert whole.startswith(row["text"]) and len(row["text"]) < len(whole), n
        if numbers:
            expected = numbers[-1] + 1 + (gap or 0)
            assert n == expected, f"line {n} after line {numbers[-1]}, with {gap} lines said not shown"
        numbers.append(n)
        gap = None
    assert gap is None, "a gap row last"
    return (numbers[0] if numbers else None), (numbers[-1] if numbers else None), gaps


def last_is(page, box, last):
    page.wait_for_function("""([index, last]) => {
        const rows = document.querySelectorAll(".logbox")[index]?.querySelectorAll("ol.log > li:not(.gap)") ?? [];
        return rows.length > 0 && Number.parseInt(rows[rows.length - 1].textContent, 10) === last;
    }""", arg=[box, last])


def received(page, box, count):
    """Waits until the page has the lines of a box up to `count` - 1 (drawn or not)."""
    page.wait_for_function("([index, count]) => document.querySelectorAll('.logbox')[index]?.dataset.received == count",
                           arg=[box, count])


def frames(page):
    """Waits for two animation frames of the page: what it had is drawn."""
    page.evaluate("() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))")


class Cuttable:
    """The page's connection to the viewer through playwright's routing, which the test can cut:
    while cut, every new connection (WebSocket or polling) is refused."""

    def __init__(self, page, transform=None):
        self.cut = False
        self.tree_lost = False  # the page's requests for the tree never reach the server
        self.alter = None  # a change to what the page sends
        self.sockets = []
        self.largest = 0  # the largest message the server sent, in characters
        page.route(re.compile(r".*/socket\.io/.*"), self.poll)
        page.route_web_socket(re.compile(r".*/socket\.io/.*"), self.connect)
        self.transform = transform

    def poll(self, route):
        if self.cut:
            route.abort()
        else:
            route.continue_()

    def connect(self, socket):
        self.sockets.append(socket)
        if self.cut:
            socket.close()
            return
        server = socket.connect_to_server()

        def from_page(message):
            if not (self.tree_lost and isinstance(message, str) and '"get_testsuite"' in message):
                server.send(self.alter(message) if self.alter and isinstance(message, str) else message)

        socket.on_message(from_page)

        def from_server(message):
            self.largest = max(self.largest, len(message))
            for each in self.transform(message) if self.transform else [message]:
                socket.send(each)

        server.on_message(from_server)

    def drop(self):
        self.cut = True
        self.sockets[-1].close()

    def restore(self):
        self.cut = False


def viewer(home, **env):
    """A live viewer of the run under `home` (its environment with `env` added)."""
    return ViewProcess(["--liveview", "--no-browser", "--host", "127.0.0.1"], viewer_env(home, **env))


def badge_of(page, name):
    return page.evaluate("""(name) => [...document.querySelectorAll("ul.tree.live .line button.name")]
        .find((button) => button.textContent === name).closest(".line").firstElementChild.textContent""", name)


# --------------------------------------------------------------------------
# A reconnect after the chosen section ended


# Last: the page comes back without learning that its section ended (the tree it asks for does not
# come), and asks for the section as it last knew it, from the line it had reached; the rest of the
# section's slice is still all the viewer may send.
TREE_LOST = "while the page is away, the tree lost"


@pytest.mark.parametrize("ends", [
    "while the page is away", "before the page goes away",
    TREE_LOST])
def test_after_a_reconnect_the_section_pane_holds_its_own_lines_only(page, tmp_path, ends):
    home = tmp_path / "home"
    with ScriptedJob(home) as job, viewer(home) as view:
        link = Cuttable(page)
        job.start()
        job.write_lines(0, 1_000)
        section = job.start_section("tc_long")
        job.write_lines(1_000, 2_000)
        page.goto(view.wait_for_url() + "#/live")
        page.get_by_role("button", name="tc_long", exact=True).click()
        last_is(page, SECTION_BOX, 2_999)
        if ends == "before the page goes away":
            job.write_lines(3_000, 1_000)
            job.stop_section(section)
            last_is(page, SECTION_BOX, 3_999)
        link.drop()
        page.locator("p[role=status]", has_text=re.compile("reconnecting|trying again")).wait_for()
        if ends != "before the page goes away":
            job.write_lines(3_000, 1_000)
            job.stop_section(section)
        # The task goes on past the section while the page is away, and after it is back.
        job.write_lines(4_000, 2_000)
        link.tree_lost = ends == TREE_LOST  # the page waits a few seconds for it, then asks
        link.restore()
        page.locator("p[role=status]", has_text="Following the running job.").wait_for()
        last_is(page, TASK_BOX, 5_999)
        job.write_lines(6_000, 2_000)
        last_is(page, TASK_BOX, 7_999)
        last_is(page, SECTION_BOX, 3_999)
        # The section's lines came while the task log went on; once the task pane has shown the
        # lines written last, the server has had every chance to send the section pane more.
        first, last, gaps = check_rows(rows_in(page, SECTION_BOX), job.log)
        assert (first, last, gaps) == (2_000, 3_999, []), (first, last, gaps)
        check_rows(rows_in(page, TASK_BOX), job.log)
        assert badge_of(page, "tc_long") == "passed"
        shot(page, "live-section-after-reconnect", full_page=False)


@pytest.fixture
def long_run(page, tmp_path):
    """A job whose task log holds 20,000 lines, its end on the page."""
    home = tmp_path / "home"
    with ScriptedJob(home) as job, viewer(home) as view:
        job.start()
        job.write_lines(0, 20_000)
        page.goto(view.wait_for_url() + "#/live")
        last_is(page, TASK_BOX, 19_999)
        yield job


# --------------------------------------------------------------------------
# A hidden tab

HIDE = """() => {
    // As Chrome does with a hidden tab: no animation frames, and "hidden" said by an event.
    window.heldFrames = [];
    window.ownFrame = window.requestAnimationFrame;
    window.requestAnimationFrame = (callback) => window.heldFrames.push(callback);
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    document.dispatchEvent(new Event("visibilitychange"));
}"""
SHOW = """() => {
    window.requestAnimationFrame = window.ownFrame;
    delete document.visibilityState;
    delete document.hidden;
    document.dispatchEvent(new Event("visibilitychange"));
    for (const callback of window.heldFrames.splice(0)) callback(performance.now());
}"""


def earlier(page, box):
    """Clicks "Show earlier lines" and waits for the lines before the first on screen."""
    rows = page.locator(".logbox").nth(box).locator("ol.log > li:not(.gap)")
    first = int(rows.first.inner_text().split(" ", 1)[0])
    page.locator(".logbox").nth(box).get_by_role("button", name="Show earlier lines").click()
    page.wait_for_function("""([index, first]) => {
        const row = document.querySelectorAll(".logbox")[index]?.querySelector("ol.log > li");
        return row && Number.parseInt(row.textContent, 10) < first;
    }""", arg=[box, first])
    return first


def hidden_while_written(page, job, first, count):
    """The tab hidden while the job writes `count` lines from `first`, then shown."""
    page.evaluate(HIDE)
    for start in range(first, first + count, 2_500):
        job.write_lines(start, 2_500)
    received(page, TASK_BOX, first + count)
    page.evaluate(SHOW)
    last_is(page, TASK_BOX, first + count - 1)


def test_a_hidden_tab_marks_every_jump_with_a_gap_row(page, long_run):
    job = long_run

    # Hidden while following the end: the lines drawn once shown are the newest, and the
    # earlier ones come back without a line missing.
    hidden_while_written(page, job, 20_000, 20_000)
    check_rows(rows_in(page, TASK_BOX), job.log)
    was_first = earlier(page, TASK_BOX)
    first, last, gaps = check_rows(rows_in(page, TASK_BOX), job.log)
    assert (first, last, gaps) == (was_first - 1_000, 39_999, []), (first, last, gaps)

    # Hidden while the reader looks at earlier lines: what came meanwhile is below them, the
    # jump counted by a gap row.
    hidden_while_written(page, job, 40_000, 20_000)
    first, last, gaps = check_rows(rows_in(page, TASK_BOX), job.log)
    assert first == was_first - 1_000 and len(gaps) == 1, (first, last, gaps)
    page.locator(".logbox").nth(TASK_BOX).locator("li.gap").scroll_into_view_if_needed()
    shot(page, "live-gap-after-hidden-tab", full_page=False)

    # Back at the live end the gap row goes with the oldest rows; the lines before the first
    # shown are still the right ones.
    page.get_by_role("button", name="Back to the live end").click()
    first, last, gaps = check_rows(rows_in(page, TASK_BOX), job.log)
    assert last == 59_999 and gaps == [], (first, last, gaps)
    was_first = earlier(page, TASK_BOX)
    first, last, gaps = check_rows(rows_in(page, TASK_BOX), job.log)
    assert (first, gaps) == (was_first - 1_000, []), (first, last, gaps)


# --------------------------------------------------------------------------
# Earlier lines asked for while the log runs on

TOP_ROW_SHOWN = """(index) => {
    const box = document.querySelectorAll(".logbox")[index];
    const row = box?.querySelector("ol.log > li");
    if (!row) return false;
    const outer = box.getBoundingClientRect(), inner = row.getBoundingClientRect();
    return inner.top >= outer.top - 1 && inner.top < outer.bottom;
}"""


def test_earlier_lines_asked_for_stay_while_the_log_runs_on(page, long_run):
    job = long_run
    was_first = earlier(page, TASK_BOX)
    box = page.locator(".logbox").nth(TASK_BOX)
    box.evaluate("(box) => { box.scrollTop = 0; }")  # the reader goes up to them

    # The job writes far more than a pane holds.
    for first in range(20_000, 60_000, 5_000):
        job.write_lines(first, 5_000)
    received(page, TASK_BOX, 60_000)
    frames(page)
    first, last, gaps = check_rows(rows_in(page, TASK_BOX), job.log)
    assert first == was_first - 1_000, (first, last)
    assert page.evaluate(TOP_ROW_SHOWN, TASK_BOX), "the lines asked for left the reader's view"
    held = page.locator(".logpane").nth(TASK_BOX).locator(".held")
    assert held.inner_text().startswith(f"The log has gone on by {59_999 - last:,} lines past those shown."), \
        held.inner_text()

    held.get_by_role("button", name="Back to the live end").click()
    last_is(page, TASK_BOX, 59_999)
    first, last, gaps = check_rows(rows_in(page, TASK_BOX), job.log)
    assert last - first < 5_000 and gaps == [], (first, last, gaps)
    assert held.is_hidden()
    job.write_lines(60_000, 500)
    last_is(page, TASK_BOX, 60_499)
    check_rows(rows_in(page, TASK_BOX), job.log)


# --------------------------------------------------------------------------
# A pane at its most rows

MOST_ROWS = 20_000
FULL = re.compile(r"^The ([\d,]+) lines before these are not shown: the pane holds 20,000 rows, its most\.$")
ROW_COUNT = "(index) => document.querySelectorAll('.logbox')[index].querySelectorAll('ol.log > li').length"


# The live end fills the pane while the reader reads earlier lines: to leave room for fewer earlier
# lines than a click asks for, or none.
@pytest.mark.parametrize("written", [17_500, 18_000], ids=["room for some", "no room"])
def test_earlier_lines_never_take_a_pane_past_its_most_rows(page, long_run, written):
    job = long_run
    earlier(page, TASK_BOX)
    end = 20_000 + written
    for first in range(20_000, end, 2_500):
        job.write_lines(first, min(2_500, end - first))
    received(page, TASK_BOX, end)
    frames(page)
    box = page.locator(".logbox").nth(TASK_BOX)
    button = box.get_by_role("button", name="Show earlier lines")
    full = box.locator(".full")
    clicks = 0
    while full.is_hidden():
        assert page.evaluate(ROW_COUNT, TASK_BOX) < MOST_ROWS and clicks < 20
        earlier(page, TASK_BOX)
        clicks += 1
        assert page.evaluate(ROW_COUNT, TASK_BOX) <= MOST_ROWS
    assert clicks == (1 if written == 17_500 else 0)
    # Full to the row, and what the pane does not show is said: the lines before the first.
    assert page.evaluate(ROW_COUNT, TASK_BOX) == MOST_ROWS
    first, last, gaps = check_rows(rows_in(page, TASK_BOX), job.log)
    assert last == end - 1 and gaps == [], (first, last, gaps)
    match = FULL.match(full.inner_text())
    assert match and int(match.group(1).replace(",", "")) == first, (full.inner_text(), first)
    assert button.is_disabled()
    shot(page, "live-pane-full", full_page=False)

    # The log goes on: its lines wait below, counted.
    job.write_lines(end, 1_000)
    received(page, TASK_BOX, end + 1_000)
    frames(page)
    assert page.evaluate(ROW_COUNT, TASK_BOX) == MOST_ROWS
    held = page.locator(".logpane").nth(TASK_BOX).locator(".held")
    assert held.inner_text().startswith("The log has gone on by 1,000 lines past those shown."), held.inner_text()

    held.get_by_role("button", name="Back to the live end").click()
    last_is(page, TASK_BOX, end + 999)
    assert full.is_hidden() and button.is_enabled()
    check_rows(rows_in(page, TASK_BOX), job.log)


# --------------------------------------------------------------------------
# A read that fails


def test_after_a_failed_read_the_error_shows_and_the_button_works_again(page, tmp_path, console):
    home = tmp_path / "home"
    with ScriptedJob(home) as job, viewer(home) as view:
        link = Cuttable(page)
        job.start()
        other = job.run_dir / "device.log"
        job.write_lines(0, 5_000, path=other)
        page.goto(view.wait_for_url() + "#/live")
        page.locator("ul.files").get_by_role("button", name="device.log").click()
        last_is(page, FILE_BOX, 4_999)
        pane = page.locator(".logbox").nth(FILE_BOX)

        # The read asks for a kind of log there is none of (the followed file stays, as the page follows it).
        link.alter = lambda message: message.replace('"kind":"readfile"', '"kind":"nothing"') \
            if '"read_lines"' in message else message
        button = pane.get_by_role("button", name="Show earlier lines")
        button.click()
        alert = pane.get_by_role("alert")
        alert.wait_for()
        assert alert.inner_text().startswith("Earlier lines could not be read:"), alert.inner_text()
        assert button.is_enabled()

        link.alter = None
        earlier(page, FILE_BOX)
        assert alert.is_hidden()
        first, last, gaps = check_rows(rows_in(page, FILE_BOX), other)
        assert (first, last, gaps) == (3_000, 4_999, []), (first, last, gaps)
        # The error was the read's, not the page's: the page still follows the job.
        job.write_lines(0, 100)
        last_is(page, TASK_BOX, 99)
        assert page.locator("p[role=status]").inner_text() == "Following the running job."


# --------------------------------------------------------------------------
# A line too long for one message

LINE_BYTES = 262_144
HUGE = 3 * 1024 * 1024


def contract_messages(frame):
    """A server frame as the live protocol's bounds have it: a line longer than LINE_BYTES cut,
    and said so (`truncated`), and a finished section's content in batches followed by its end.
    A server that keeps the bounds itself passes through unchanged."""
    prefix = "42/liveview,"
    if not isinstance(frame, str) or not frame.startswith(prefix):
        return [frame]
    name, message = json.loads(frame[len(prefix):])
    if not isinstance(message, dict) or message.get("cmd") not in ("tasklog", "readfile", "section_log", "read_lines"):
        return [frame]

    def bounded(message):
        data = message.get("data")
        if not isinstance(data, list) or "truncated" in message:
            return message
        cut = []
        for i, line in enumerate(data):
            raw = line.rstrip("\n").encode()
            if len(raw) > LINE_BYTES:
                data[i] = raw[:LINE_BYTES].decode(errors="ignore")
                cut.append([i, len(raw)])
        if cut:
            message["truncated"] = cut
        return message

    out = []
    if message["cmd"] == "section_log" and not message.get("batch") and isinstance(message.get("data"), str):
        lines = message["data"].splitlines(keepends=True)
        for start in range(0, len(lines), 1_000):
            out.append(bounded({**message, "data": lines[start:start + 1_000], "first_line": start, "batch": True}))
        out.append({**message, "data": []})
    else:
        out.append(bounded(message))
    return [prefix + json.dumps([name, each]) for each in out]


def huge_text(n):
    return f"{n} " + "y" * HUGE if n in (500, 2_500) else f"{n} line of the task"


# The messages as the protocol bounds them, and as the server sends them (a server that sends a
# long line whole has it cut by the page).
@pytest.mark.parametrize("messages", [contract_messages, None], ids=["bounded", "as sent"])
def test_a_line_too_long_shows_its_beginning_and_a_mark(page, tmp_path, messages):
    home = tmp_path / "home"
    with ScriptedJob(home) as job, viewer(home) as view:
        link = Cuttable(page, messages)
        job.start()
        section = job.start_section("tc_huge")
        job.write_lines(0, 2_000, text=huge_text)
        page.goto(view.wait_for_url() + "#/live")
        # The task log opens at its last 1,000 lines; the cut line comes with the earlier ones.
        last_is(page, TASK_BOX, 1_999)
        earlier(page, TASK_BOX)
        rows = rows_in(page, TASK_BOX)
        check_rows(rows, job.log)
        cut = [row for row in rows if row.get("mark")]
        mark = f" … [line cut: {LINE_BYTES:,} of {len(huge_text(500)):,} bytes shown]"
        assert [(row["text"][:4], len(row["text"]), row["mark"]) for row in cut] == [("500 ", LINE_BYTES, mark)]

        # A finished section holding a cut line, chosen once it ended, then the task going on.
        job.write_lines(2_000, 1_000, text=huge_text)
        job.stop_section(section)
        job.write_lines(3_000, 10)
        last_is(page, TASK_BOX, 3_009)
        # The reader still has the earlier lines; the cut line that came live is below them.
        cut = [row for row in rows_in(page, TASK_BOX) if row.get("mark")]
        assert [row["text"][:5] for row in cut] == ["500 y", "2500 "]
        page.get_by_role("button", name="tc_huge", exact=True).click()
        last_is(page, SECTION_BOX, 2_999)
        rows = rows_in(page, SECTION_BOX)
        first, last, gaps = check_rows(rows, job.log)
        assert (last, gaps) == (2_999, []), (first, last, gaps)
        cut = [int(row["text"].split(" ", 1)[0]) for row in rows if row.get("mark")]
        assert cut == [n for n in (500, 2_500) if n >= first], (first, cut)
        page.locator(".logbox").nth(SECTION_BOX).locator(".cut-mark").last.scroll_into_view_if_needed()
        shot(page, "live-cut-line", full_page=False)
        print(f"largest message the server sent: {link.largest:,} characters")


# --------------------------------------------------------------------------
# Earlier lines a message does not hold at once

MARK = re.compile(r"^ … \[line cut: ([\d,]+) of ([\d,]+) bytes shown\]$")


def long_lines(n):
    """Line n of a log whose lines 400 to 459 are longer than a message's bound allows to send whole:
    the first half of them two bytes per character, the second bytes that are no UTF-8."""
    if 400 <= n < 430:
        return f"{n} ".encode() + "é".encode() * 150_000
    if 430 <= n < 460:
        return f"{n} ".encode() + b"\xff" * 300_000
    return f"{n} line of the task".encode()


def test_earlier_lines_are_all_reachable_when_an_answer_holds_fewer(page, tmp_path):
    home = tmp_path / "home"
    with ScriptedJob(home) as job, viewer(home) as view:
        link = Cuttable(page)
        job.start()
        with open(job.log, "ab") as f:
            f.write(b"".join(long_lines(n) + b"\n" for n in range(2_000)))
        page.goto(view.wait_for_url() + "#/live")
        last_is(page, TASK_BOX, 1_999)
        # One click: the answers hold a few long lines each (a message holds at most 1 MiB); the page
        # asks on until every line before the first shown is there.
        earlier(page, TASK_BOX)
        page.wait_for_function("(index) => Number.parseInt(document.querySelectorAll('.logbox')[index]"
                               ".querySelector('ol.log > li').textContent, 10) === 0", arg=TASK_BOX)
        rows = rows_in(page, TASK_BOX)
        first, last, gaps = check_rows(rows, job.log)
        assert (first, last, gaps) == (0, 1_999, []), (first, last, gaps)
        assert page.locator(".logbox").nth(TASK_BOX).get_by_role("button", name="Show earlier lines").is_hidden()
        assert link.largest < 2 * 1024 * 1024, link.largest

        # Each long line is marked, its numbers in the file's bytes.
        marked = {int(row["text"].split(" ", 1)[0]): row for row in rows if row["mark"]}
        assert sorted(marked) == list(range(400, 460)), sorted(marked)
        for n, row in marked.items():
            match = MARK.match(row["mark"])
            shown, whole = (int(match.group(i).replace(",", "")) for i in (1, 2))
            assert whole == len(long_lines(n)), (n, row["mark"])
            # The text shows the file's bytes one for one: the UTF-8 of the text, or one per U+FFFD.
            text = row["text"]
            assert shown == (len(text.encode()) if n < 430 else len(text)) and shown <= whole, (n, row["mark"])
        # Those rows break anywhere: looking for the best places to break lines so long (U+FFFD above
        # all) held the page for minutes; the others break where a line break looks best.
        breaking = page.evaluate("""(index) => [...document.querySelectorAll('.logbox')[index].querySelectorAll('ol.log > li')]
            .filter((row) => getComputedStyle(row).wordBreak === 'break-all')
            .map((row) => Number.parseInt(row.textContent, 10))""", TASK_BOX)
        assert breaking == list(range(400, 460)), breaking
        shot(page, "live-earlier-long-lines", full_page=False)
