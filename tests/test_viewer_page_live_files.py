"""The live page in a real browser when a followed file is removed or replaced under its name (a log
rotated: renamed away, created anew; deleted; truncated in place), also while the page is away: the pane
says so, what the job still writes into the old file comes on, and the new file's lines come below a
divider, numbered from 0, none lost, none counted as missing; lines that cannot be read any more are said
so by a row of their own.

The page's side is checked against a small Socket.IO viewer of the test's own (python-socketio on
aiohttp, serving the page's files) whose messages the test scripts, so that each case of the live
protocol comes exactly when the test wants it; the whole way is checked against a real
`zerith logs view --liveview` whose followed log the test renames away and creates anew."""

import asyncio
import bz2
import gzip
import hashlib
import json
import os
import pathlib
import queue
import re
import shutil
import subprocess
import threading
import time

import pytest

from viewer_support import browser, console, page  # noqa: F401 (fixtures)
from viewer_support import CutProxy, shot, wait_until
from test_viewer_page_live_views import GAP, HIDE, SHOW, ScriptedJob, frames, viewer
from test_liveview_rotation import compress

SECTION_BOX, TASK_BOX, FILE_BOX = 0, 1, 2
FILE_GONE = "The file was removed or replaced; waiting for a new file of this name…"
SECTION_GONE = "The task log was removed or replaced; this section's log ends here."
DIVIDER = "— a new file of this name: following it from its first line —"
TRUNCATED = ("— the file was truncated: following it from its first line; lines written just before the cut may"
             " be missing —")
LOST = "⋯ the rest of the earlier file is not shown: it was replaced while the page was away"
SKIPPED = "⋯ lines of files rotated in between are not shown: they could not be read"
# The same rows where the viewer cannot tell that there were such lines.
LOST_MAYBE = ("⋯ lines of the earlier file may be missing: it was replaced while the page was away, and its rest, if"
              " any, cannot be read")
SKIPPED_MAYBE = "⋯ lines of files rotated in between may be missing: a file that could not be read may be one of them"
SO_FAR = -1  # in check_files: a file whose last lines may not have been given
WHEN = "2024-05-06T07:08:00"


def static_dir():
    import zerith.log.commands
    return pathlib.Path(zerith.log.commands.__file__).parent / "static"


class ScriptedViewer:
    """A viewer of the test's own on 127.0.0.1: the page's files, and a "/liveview" Socket.IO
    namespace that says "connect_successfully" and then sends only what the test tells it. What the
    page asks for is kept in order; "read_lines" is answered from the file the test names: by the
    file id the page asks for, naming it in the answer (or answering that it can no longer be read),
    else by the kind, naming no file, as a viewer that names none does."""

    def __init__(self, page):
        import socketio
        from aiohttp import web

        self.answer_lines = None  # most lines a "read_lines" answer holds (None: as many as asked for)
        self.holding = False  # "read_lines" answered only when the test says so (answer)
        self.asked = queue.Queue()
        self.all = []  # every message of the page, in order
        self.page = page
        self.files = {}  # kind -> the file a "read_lines" of that kind reads
        self.by_id = {}  # file id -> the file a "read_lines" naming it reads (None: it can no longer be read)
        self.read_as = {}  # file id -> the id an answer for it names instead (a viewer that read another file)
        self.sids = []
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.sio = socketio.AsyncServer(async_mode="aiohttp", cors_allowed_origins="*")
        app = web.Application()
        self.sio.attach(app)
        static = static_dir()
        async def index(request):
            return web.FileResponse(static / "index.html")

        async def mode(request):
            return web.json_response({"mode": "live", "open": None})

        app.router.add_get("/", index)
        app.router.add_get("/viewer", mode)
        app.router.add_static("/static/", static)
        self.sio.on("connect", self._connect, namespace="/liveview")
        self.sio.on("liveview", self._message, namespace="/liveview")
        self.runner = web.AppRunner(app)

        async def start():
            await self.runner.setup()
            site = web.TCPSite(self.runner, "127.0.0.1", 0)
            await site.start()
            return site._server.sockets[0].getsockname()[1]

        self.url = f"http://127.0.0.1:{self.call(start())}/"

    def call(self, coroutine, timeout=60):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    async def _connect(self, sid, environ):
        self.sids.append(sid)
        await self.sio.emit("liveview", {"cmd": "connect_successfully", "data": "Connected"}, to=sid,
                            namespace="/liveview")

    async def _message(self, sid, message):
        self.all.append(message)
        self.asked.put(message)
        if isinstance(message, dict) and message.get("cmd") == "read_lines" and not self.holding:
            await self._answer(sid, message["data"])

    async def _answer(self, sid, data):
        first, file_id = data["from_line"], data.get("file_id")
        answer = {"cmd": "read_lines", "kind": data["kind"], "name": data.get("name"), "first_line": first}
        if file_id in self.by_id:
            answer["file_id"] = self.read_as.get(file_id, file_id)
            path = self.by_id[file_id]
        else:
            path = self.files[data["kind"]]
        if path is None:
            answer.update(data=[], lost=True)
        else:
            answer["data"] = lines_of(path, first, min(data["limit"], self.answer_lines or data["limit"]))
        await self.sio.emit("liveview", answer, to=sid, namespace="/liveview")

    def answer(self, message):
        """Answers the page's "read_lines" `message` (while holding)."""
        self.call(self._answer(self.sids[-1], message["data"]))

    def send(self, message):
        """`message` to the page on its newest connection."""
        self.call(self.sio.emit("liveview", message, to=self.sids[-1], namespace="/liveview"))

    def ask_for(self, cmd, timeout=120):
        """The page's next message of `cmd` (those before it of other commands are passed over).
        Playwright runs the page's routing only while the test calls it: it is called meanwhile."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                message = self.asked.get_nowait()
            except queue.Empty:
                assert time.monotonic() < deadline, f"the page did not ask for {cmd!r}"
                self.page.wait_for_timeout(20)
                continue
            if message.get("cmd") == cmd:
                return message

    def close(self):
        self.call(self.runner.cleanup())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)


@pytest.fixture
def scripted(page):
    server = ScriptedViewer(page)
    try:
        yield server
    finally:
        page.close()  # before the server goes: a page left would try to reach it
        server.close()


class Link:
    """The page's WebSocket to its viewer through playwright's routing: `drop` closes it and the
    page connects again."""

    def __init__(self, page):
        self.sockets = []
        page.route_web_socket(re.compile(r".*/socket\.io/.*"), self.connect)

    def connect(self, socket):
        self.sockets.append(socket)
        server = socket.connect_to_server()
        socket.on_message(server.send)
        server.on_message(socket.send)

    def drop(self):
        self.sockets[-1].close()


# Every row of a log box: a line's text, a gap's count, the row of lines out of reach, the row of files
# not read, or a divider.
ROWS = """(index) => [...(document.querySelectorAll(".logbox")[index]?.querySelectorAll("ol.log > li") ?? [])].map((li) => {
    if (li.classList.contains("lost")) return { lost: li.textContent };
    if (li.classList.contains("skipped")) return { skipped: li.textContent };
    if (li.classList.contains("gap")) return { gap: li.textContent };
    if (li.classList.contains("divider")) return { divider: li.textContent };
    return { text: li.textContent };
})"""


def rows_in(page, box):
    return page.evaluate(ROWS, box)


def check_files(rows, files):
    """The rows against the files that followed one another under the name, `files` being a list of
    (path, number of its lines the page was given; None: those from some line on could not be read):
    the rows of each file lie between dividers, in order; each line row holds its file's line of the
    number it starts with; the numbers run on by one within a file, and wherever they jump a gap row
    says by how much. A gap row may close a file that was not given wholly on screen (it counts the
    lines up to the last it was given) and open a later one (its first lines); a file of which lines
    could not be read ends with the row saying so, and the rows of a file may end with the row
    saying that files which had the name before the next one could not be read; a line row comes
    first on screen. Gives each file's line numbers."""
    parts = [[]]
    for row in rows:
        if "divider" in row:
            assert row["divider"] in (DIVIDER, TRUNCATED), row
            parts.append([])
        else:
            parts[-1].append(row)
    assert len(parts) <= len(files), f"{len(parts) - 1} dividers for {len(files)} files"
    files = files[len(files) - len(parts):]  # the older files may have left the screen
    assert not rows or "text" in rows[0], f"the first row is {rows[0]}"
    shown = []
    for index, ((path, given), part) in enumerate(zip(files, parts)):
        lines = pathlib.Path(path).read_text().split("\n")
        # The first file on screen may start anywhere; one below a divider starts at its line 0.
        expected, numbers = (None if index == 0 else 0), []
        if part and "skipped" in part[-1]:
            assert part[-1]["skipped"] in (SKIPPED, SKIPPED_MAYBE) and index < len(parts) - 1, part[-1]
            part = part[:-1]
        assert not any("skipped" in row for row in part), f"{path}: files not read said amid its rows"
        lost = [i for i, row in enumerate(part) if "lost" in row]
        assert lost == ([len(part) - 1] if given is None else []), f"{path}: rows out of reach at {lost} of {len(part)}"
        if lost:
            assert part[-1]["lost"] in (LOST, LOST_MAYBE) and len(part) > 1, part[-1]
            part = part[:-1]
        for row in part:
            if "gap" in row:
                match = GAP.match(row["gap"])
                assert match and expected is not None, row
                expected += int(match.group(1).replace(",", ""))
                continue
            n = int(row["text"].split(" ", 1)[0])
            assert row["text"] == lines[n], f"row {row['text'][:80]!r} is not line {n} of {path}"
            assert expected is None or n == expected, \
                f"line {n} of {path} where line {expected} was due ({numbers[-1:]} before)"
            numbers.append(n)
            expected = n + 1
        if index < len(parts) - 1 and given is not None and given != SO_FAR:
            assert expected == given, f"{path}: rows up to line {expected} of {given} before the next file"
        kinds = ["gap" if "gap" in row else "line" for row in part]
        assert "gap gap" not in " ".join(kinds), f"two gap rows in a row in {path}"
        shown.append(numbers)
    return shown


def write(path, first, count, word):
    """Lines numbered `first` to `first + count - 1` appended to `path`, each naming `word`."""
    with open(path, "a") as f:
        f.write("".join(f"{n} line of the {word} file\n" for n in range(first, first + count)))


def lines_of(path, first, count):
    return pathlib.Path(path).read_text().splitlines(keepends=True)[first:first + count]


def place(path, line):
    """Where `path` stands after its lines up to `line` - 1, as the viewer says it: the byte at which
    line `line` starts, and a digest of the bytes before it (any text: the page only hands it back)."""
    data = pathlib.Path(path).read_bytes()
    end = len(b"".join(data.splitlines(keepends=True)[:line]))
    return {"next_bytes": end, "digest": hashlib.sha256(data[:end]).hexdigest()[:16]}


def last_is(page, box, text):
    page.wait_for_function("""([index, text]) => {
        const rows = document.querySelectorAll(".logbox")[index]?.querySelectorAll("ol.log > li[data-line]") ?? [];
        return rows.length > 0 && rows[rows.length - 1].textContent === text;
    }""", arg=[box, text])


def status_of(page):
    return page.locator("p[role=status]").first.inner_text()


# --------------------------------------------------------------------------
# The page's side, against a scripted viewer


class Followed:
    """One followed log of the scripted viewer's page: what the page asked to follow it, and the
    messages that give it lines or tell of its file. With `places` each batch says where its file
    stands after its last line, as a viewer that names files does."""

    def __init__(self, scripted, page, event_name, places=False):
        self.scripted, self.page, self.event_name, self.places = scripted, page, event_name, places
        self.box = TASK_BOX if event_name == "tasklog" else FILE_BOX
        self.name = "TaskLog.Task-1" if event_name == "tasklog" else "device.log"
        page.goto(scripted.url + "#/live")
        if event_name == "readfile":
            scripted.ask_for("files")
            scripted.send({"cmd": "files", "data": ["device.log"]})
            page.locator("ul.files").get_by_role("button", name="device.log").click()
        self.asked = scripted.ask_for(event_name)

    def lines(self, path, first, count, **extra):
        """Lines of `path` from `first`, in batches of at most 1,000, as the viewer sends them (with
        `extra` keys)."""
        for start in range(first, first + count, 1_000):
            message = {"cmd": self.event_name, "data": lines_of(path, start, min(1_000, first + count - start)),
                       "first_line": start, "batch": True}
            message["task_name" if self.event_name == "tasklog" else "filename"] = self.name
            if self.places:
                message.update(place(path, start + len(message["data"])))
            self.scripted.send({**message, **extra})

    def start(self, file_id, first_line):
        """The tail's start, naming the file it reads (as the viewer does: by its file name only; a
        viewer that names no files: None)."""
        data = {"start_bytes": 0, "first_line": first_line}
        if file_id is not None:
            data["file_id"] = file_id
        self.scripted.send({"cmd": "tail_start", "filename": self.name, "data": data})

    def file(self, state, **data):
        self.scripted.send({"cmd": "tail_file", "event_name": self.event_name, "name": self.name,
                            "data": {"state": state, **data}})

    def again(self):
        """What the page asks for after its connection dropped."""
        return self.scripted.ask_for(self.event_name)["opts"]


@pytest.mark.parametrize("event_name", ["tasklog", "readfile"])
@pytest.mark.parametrize("reconnect", ["after the new file came", "while waiting for it"])
def test_a_replaced_file_goes_on_below_a_divider_from_its_first_line(page, scripted, tmp_path, event_name,
                                                                     reconnect):
    link = Link(page)
    old, new = tmp_path / "old.log", tmp_path / "new.log"
    write(old, 0, 1_500, "old")
    write(new, 0, 4_000, "new")
    log = Followed(scripted, page, event_name)
    assert log.asked["opts"] == {"batch": True, "tail": 1_000}, log.asked
    log.start("9:1", 500)
    log.lines(old, 500, 1_000)
    last_is(page, log.box, "1499 line of the old file")
    pane = page.locator(".logpane").nth(log.box)
    earlier = pane.get_by_role("button", name="Show earlier lines")
    assert earlier.is_visible()

    # Gone: said in the pane, not the page's status; the lines on screen stay, and earlier ones of
    # the file that went cannot be read any more.
    log.file("gone", next_line=1_500)
    note = pane.locator(".file-gone")
    note.wait_for()
    assert note.inner_text() == FILE_GONE
    assert status_of(page) == "Following the running job."
    assert earlier.is_hidden()
    assert check_files(rows_in(page, log.box), [(old, 1_500)])[0] == list(range(500, 1_500))

    if reconnect == "while waiting for it":
        # The page asks to go on in the file it was reading; the viewer finds it under another name,
        # has nothing more of it, and says again that it went before the new file.
        link.drop()
        assert log.again() == {"batch": True, "from_line": 1_500, "file_id": "9:1"}
        log.start("9:1", 1_500)
        log.file("gone", next_line=1_500)
    log.file("new", file_id="9:2")
    log.lines(new, 0, 300)
    last_is(page, log.box, "299 line of the new file")
    assert note.is_hidden()
    shown = check_files(rows_in(page, log.box), [(old, 1_500), (new, 300)])
    assert shown == [list(range(500, 1_500)), list(range(300))], [(s[:1], s[-1:], len(s)) for s in shown]
    assert earlier.is_hidden(), "earlier lines offered of a file that is gone"
    box = page.locator(".logbox").nth(log.box)
    box.locator("li.divider").scroll_into_view_if_needed()
    shot(page, f"live-file-replaced-{event_name}", full_page=False)
    pane.get_by_role("button", name="Back to the live end").click()

    if reconnect == "after the new file came":
        # A reconnect goes on in the new file, from the line the page had reached in it.
        link.drop()
        assert log.again() == {"batch": True, "from_line": 300, "file_id": "9:2"}
        log.start("9:2", 300)
    log.lines(new, 300, 3_700)
    last_is(page, log.box, "3999 line of the new file")
    # Following the end, the old file's rows have left the screen, and with them the divider.
    shown = check_files(rows_in(page, log.box), [(old, 1_500), (new, 4_000)])
    assert len(shown) == 1 and shown[0][-1] == 3_999, [(s[:1], s[-1:], len(s)) for s in shown]
    assert status_of(page) == "Following the running job."

    # Earlier lines are the new file's, numbered as it numbers them.
    scripted.files[log.event_name] = new
    first = shown[0][0]
    earlier.click()
    read = scripted.ask_for("read_lines")["data"]
    assert (read["from_line"], read["limit"]) == (first - 1_000, 1_000), read
    page.wait_for_function("""([index, first]) => {
        const row = document.querySelectorAll(".logbox")[index]?.querySelector("ol.log > li");
        return row && Number.parseInt(row.textContent, 10) < first;
    }""", arg=[log.box, first])
    shown = check_files(rows_in(page, log.box), [(new, 4_000)])
    assert shown[0] == list(range(first - 1_000, 4_000))


def test_lines_never_given_of_the_old_file_are_counted_before_the_divider(page, scripted, tmp_path):
    old, new = tmp_path / "old.log", tmp_path / "new.log"
    write(old, 0, 2_000, "old")
    write(new, 0, 10, "new")
    log = Followed(scripted, page, "tasklog")
    log.lines(old, 0, 1_000)
    # The tail skipped lines (it fell behind), then the file went with lines 1,000 to 1,999 never given.
    log.file("gone", next_line=2_000)
    log.file("new")
    log.lines(new, 0, 10)
    last_is(page, log.box, "9 line of the new file")
    rows = rows_in(page, log.box)
    assert [row for row in rows if "text" not in row] == [{"gap": "⋯ 1,000 lines not shown"}, {"divider": DIVIDER}]
    check_files(rows, [(old, 2_000), (new, 10)])


def test_a_hidden_tab_counts_each_file_s_lines_on_its_side_of_the_divider(page, scripted, tmp_path):
    old, new = tmp_path / "old.log", tmp_path / "new.log"
    write(old, 0, 6_000, "old")
    write(new, 0, 8_000, "new")
    scripted.files["tasklog"] = old
    log = Followed(scripted, page, "tasklog")
    log.lines(old, 1_000, 1_000)
    last_is(page, log.box, "1999 line of the old file")
    # The reader reads earlier lines: nothing is trimmed from the top.
    page.locator(".logbox").nth(log.box).get_by_role("button", name="Show earlier lines").click()
    page.wait_for_function("(index) => document.querySelectorAll('.logbox')[index].querySelector('li').textContent"
                           ".startsWith('0 ')", arg=log.box)

    page.evaluate(HIDE)
    log.lines(old, 2_000, 4_000)
    log.file("gone", next_line=6_000)
    log.file("new")
    log.lines(new, 0, 8_000)
    page.wait_for_function("(index) => document.querySelectorAll('.logbox')[index].dataset.received === '8000'",
                           arg=log.box)
    page.evaluate(SHOW)
    last_is(page, log.box, "7999 line of the new file")
    frames(page)
    rows = rows_in(page, log.box)
    shown = check_files(rows, [(old, 6_000), (new, 8_000)])
    # Only the newest lines were kept while hidden; what was not drawn is counted on each side.
    assert shown[0] == list(range(2_000)) and shown[1][-1] == 7_999, [(s[:1], s[-1:]) for s in shown]
    gaps = [row for row in rows if "text" not in row]
    assert gaps[:2] == [{"gap": "⋯ 4,000 lines not shown"}, {"divider": DIVIDER}], gaps
    assert gaps[2:] == ([{"gap": f"⋯ {shown[1][0]:,} lines not shown"}] if shown[1][0] else []), gaps


# How the viewer answers a page that comes back after its file was replaced (the page had lines 0 to
# 999 of the old file, which holds 1,600): each step is (what the viewer does, its arguments), "away"
# cutting the page's connection again and checking what it asks for.
AWAY_CASES = {
    # Found under another name: the rest of it, lines the job wrote into it late, then the new file.
    "renamed away, found": [("start", "9:1", 1_000), ("old", 1_000, 500), ("gone", 1_500, False),
                            ("old", 1_500, 100), ("new", "9:2"), ("lines", 0, 300)],
    # Nowhere to be found: the page says that the rest is out of reach, then the new file.
    "gone, a new file there": [("gone", 1_000, True), ("new", "9:2"), ("lines", 0, 300)],
    # ... that lines of it may be out of reach, where the viewer cannot tell it had any.
    "gone, whether it went on untold": [("gone", 1_000, "maybe"), ("new", "9:2"), ("lines", 0, 300)],
    # Gone, the page away once more before a new file came: it asks for whatever has the name, from
    # its first line, and the viewer waits for one (said once, whatever is said again).
    "gone, then none while away again": [("gone", 1_000, True), ("away", {"batch": True, "from_line": 0}),
                                         ("gone", 0, False), ("new", "9:2"), ("lines", 0, 300)],
    # ... or finds one at once and follows it.
    "gone, then a new file when back again": [("gone", 1_000, True), ("away", {"batch": True, "from_line": 0}),
                                              ("start", "9:2", 0), ("lines", 0, 300)],
}


@pytest.mark.parametrize("event_name", ["tasklog", "readfile"])
@pytest.mark.parametrize("case", list(AWAY_CASES))
def test_a_file_replaced_while_the_page_was_away(page, scripted, tmp_path, event_name, case):
    link = Link(page)
    old, new = tmp_path / "old.log", tmp_path / "new.log"
    write(old, 0, 1_600, "old")
    write(new, 0, 300, "new")
    log = Followed(scripted, page, event_name)
    log.start("9:1", 0)
    log.lines(old, 0, 1_000)
    last_is(page, log.box, "999 line of the old file")
    pane = page.locator(".logpane").nth(log.box)
    note = pane.locator(".file-gone")

    link.drop()
    assert log.again() == {"batch": True, "from_line": 1_000, "file_id": "9:1"}
    for step, *args in AWAY_CASES[case]:
        if step == "start":
            log.start(*args)
        elif step in ("old", "lines"):
            log.lines(old if step == "old" else new, *args)
        elif step == "gone":
            lost = {"lost": True, **({"maybe": True} if args[1] == "maybe" else {})} if args[1] else {}
            log.file("gone", next_line=args[0], **lost)
            note.wait_for()
            assert note.inner_text() == FILE_GONE
            if args[1]:
                page.locator(".logbox").nth(log.box).locator("li.lost").wait_for()
                assert pane.get_by_role("button", name="Show earlier lines").is_hidden()
        elif step == "new":
            log.file("new", file_id=args[0])
        else:
            link.drop()
            assert log.again() == args[0]
        if step == "old" and args[0] == 1_500:
            # Written into the old file after it went: shown as its lines, above the note.
            last_is(page, log.box, "1599 line of the old file")
            assert note.is_visible()
    last_is(page, log.box, "299 line of the new file")
    assert note.is_hidden()
    assert status_of(page) == "Following the running job."
    rows = rows_in(page, log.box)
    found = case == "renamed away, found"
    shown = check_files(rows, [(old, 1_600 if found else None), (new, 300)])
    assert shown == [list(range(1_600 if found else 1_000)), list(range(300))], \
        [(s[:1], s[-1:], len(s)) for s in shown]
    out_of_reach = [] if found else [{"lost": LOST_MAYBE if "untold" in case else LOST}]
    assert [row for row in rows if "text" not in row] == out_of_reach + [{"divider": DIVIDER}]
    if not found:
        page.locator(".logbox").nth(log.box).locator("li.lost").scroll_into_view_if_needed()
        shot(page, f"live-file-lost-{event_name}", full_page=False)

    # The page goes on in the new file.
    link.drop()
    assert log.again() == {"batch": True, "from_line": 300, "file_id": "9:2"}


def test_the_divider_of_a_truncated_file_says_lines_may_be_missing(page, scripted, tmp_path):
    first, cut, renamed = tmp_path / "first.log", tmp_path / "cut.log", tmp_path / "renamed.log"
    write(first, 0, 500, "first")
    write(cut, 0, 200, "cut")
    write(renamed, 0, 100, "renamed")
    log = Followed(scripted, page, "tasklog")
    log.start("9:1", 0)
    log.lines(first, 0, 500)
    # Cut below what was read (copytruncate): the same file, from its first line again.
    log.file("gone", next_line=500)
    log.file("new", file_id="9:1", truncated=True)
    log.lines(cut, 0, 200)
    # Then renamed away and created anew.
    log.file("gone", next_line=200)
    log.file("new", file_id="9:2")
    log.lines(renamed, 0, 100)
    last_is(page, log.box, "99 line of the renamed file")
    rows = rows_in(page, log.box)
    assert [row for row in rows if "text" not in row] == [{"divider": TRUNCATED}, {"divider": DIVIDER}]
    check_files(rows, [(first, 500), (cut, 200), (renamed, 100)])


def test_a_short_answer_for_earlier_lines_is_followed_by_asking_for_the_rest(page, scripted, tmp_path):
    path = tmp_path / "long.log"
    write(path, 0, 3_000, "long")
    scripted.files["tasklog"] = path
    scripted.answer_lines = 150  # as a message bound by its bytes holds
    log = Followed(scripted, page, "tasklog")
    log.start("9:1", 2_000)
    log.lines(path, 2_000, 1_000)
    last_is(page, log.box, "2999 line of the long file")
    box = page.locator(".logbox").nth(log.box)
    button = box.get_by_role("button", name="Show earlier lines")
    for first in (2_000, 1_000):
        button.click()
        # Asked again from the first line lacking, until the lines up to the first shown are here.
        asked = [scripted.ask_for("read_lines")["data"] for _ in range(7)]
        assert [(a["from_line"], a["limit"]) for a in asked] == \
            [(start, first - start) for start in range(first - 1_000, first, 150)], asked
        page.wait_for_function("([index, text]) => document.querySelectorAll('.logbox')[index]"
                               ".querySelector('ol.log > li')?.textContent === text",
                               arg=[log.box, f"{first - 1_000} line of the long file"])
        assert check_files(rows_in(page, log.box), [(path, 3_000)])[0] == list(range(first - 1_000, 3_000))
    # Line 0 is shown: nothing earlier to ask for.
    assert button.is_hidden()
    assert [m for m in scripted.all if m.get("cmd") == "read_lines"][14:] == []


def test_cut_marks_count_the_file_s_bytes(page, scripted):
    log = Followed(scripted, page, "tasklog")
    # A cut line of bytes that are no UTF-8 (each shows as U+FFFD, three bytes of UTF-8 but one of
    # the file), one of several bytes per character, and one from a server that gives two numbers.
    lines = [f"0 {chr(0xFFFD) * 1_000}\n", f"1 {'é' * 1_000}\n", f"2 {'x' * 1_000}\n", "3 whole\n"]
    scripted.send({"cmd": "tasklog", "data": lines, "first_line": 0, "batch": True, "task_name": log.name,
                   "truncated": [[0, 300_000, 1_002], [1, 600_000, 2_002], [2, 5_000]]})
    last_is(page, log.box, "3 whole")
    marks = page.evaluate("""(index) => [...document.querySelectorAll(".logbox")[index]
        .querySelectorAll("ol.log > li")].map((li) => li.querySelector(".cut-mark")?.textContent ?? null)""", log.box)
    assert marks == [" … [line cut: 1,002 of 300,000 bytes shown]", " … [line cut: 2,002 of 600,000 bytes shown]",
                     " … [line cut: 1,002 of 5,000 bytes shown]", None], marks


def test_a_section_whose_task_log_went_says_its_log_ends_there(page, scripted, tmp_path):
    link = Link(page)
    log = tmp_path / "task.log"
    write(log, 0, 500, "old")
    page.goto(scripted.url + "#/live")
    scripted.ask_for("get_testsuite")
    section = {"id": "Task-1-tc_one", "name": "tc_one", "parent_id": None, "section_type": "Testcase",
               "result": "running", "start_time": WHEN, "stop_time": None, "log_file": "TaskLog.Task-1",
               "log_start": 0, "log_size": None}
    scripted.send({"cmd": "get_testsuite", "data": {"sections": [section]}})
    page.get_by_role("button", name="tc_one", exact=True).click()
    asked = scripted.ask_for("section_log")
    assert asked["data"]["id"] == section["id"]

    def lines(first, count):
        scripted.send({"cmd": "section_log", "section_id": section["id"], "status": "running", "batch": True,
                       "first_line": first, "data": lines_of(log, first, count)})

    lines(0, 300)
    last_is(page, SECTION_BOX, "299 line of the old file")
    pane = page.locator(".logpane").nth(SECTION_BOX)
    scripted.send({"cmd": "tail_file", "event_name": "section_log", "name": section["id"],
                   "data": {"state": "gone", "next_line": 300}})
    note = pane.locator(".file-gone")
    note.wait_for()
    assert note.inner_text() == SECTION_GONE
    assert status_of(page) == "Following the running job."
    # Its log ends: lines said to be of it are not taken (the task log's line sent after them is
    # there, so they came first), and a reconnect does not ask for it again.
    lines(300, 200)

    def task_line(n):
        scripted.send({"cmd": "tasklog", "data": [f"{n} a line of the task log\n"], "first_line": n, "batch": True})
        last_is(page, TASK_BOX, f"{n} a line of the task log")
        frames(page)

    task_line(0)
    assert check_files(rows_in(page, SECTION_BOX), [(log, 300)])[0] == list(range(300))
    link.drop()
    assert scripted.ask_for("tasklog")["opts"] == {"batch": True, "from_line": 1}
    task_line(1)
    assert [message for message in scripted.all if message.get("cmd") == "section_log"] == [asked]
    assert check_files(rows_in(page, SECTION_BOX), [(log, 300)])[0] == list(range(300))
    assert note.inner_text() == SECTION_GONE


def taken(scripted, page):
    """Waits until the page has taken every message the viewer sent it: they come in order, and a
    files listing sent after them is shown."""
    scripted.send({"cmd": "files", "data": ["all-taken.log"]})
    page.locator("ul.files").get_by_role("button", name="all-taken.log").wait_for()


def unreadable_note(count):
    if count == 1:
        return "The line before these is not shown: the file it was in can no longer be read."
    return f"The {count:,} lines before these are not shown: the file they were in can no longer be read."


# Earlier lines asked for while the pane shows lines `first` to 2,999 of the old file, each answer
# holding at most 150 lines, so that one click makes several asks. Each case: whether the viewer names
# files, `first`, the steps (("answer", n): the page's next n asks answered; "gone", "new": the tail
# says the file went, then a new file comes with its lines 0 to 299; "unreadable": the viewer can no
# longer read the old file; "elsewhere": it answers naming another file than the one asked for),
# the old file's lines then on screen, the rows between lines, and the note above them.
READ_BACK = [*range(1_000, 1_150), *range(2_000, 3_000)]  # the first answer's lines, then those shown
EARLIER_CASES = {
    # Asked of the file: its lines land before its rows, wherever the name leads meanwhile.
    "the file replaced meanwhile":
        (True, 2_000, [("answer", 1), "gone", "new", ("answer", 6)], range(1_000, 3_000), [DIVIDER], None),
    "the file gone meanwhile":
        (True, 2_000, [("answer", 1), "gone", ("answer", 6)], range(1_000, 3_000), [], None),
    # What came before the file could no longer be read stays; nothing else is put in its place.
    "the file no longer readable":
        (True, 2_000, [("answer", 1), "unreadable", ("answer", 1)], READ_BACK, ["⋯ 850 lines not shown"],
         unreadable_note(1_000)),
    "an answer of another file":
        (True, 2_000, [("answer", 1), "elsewhere", ("answer", 1)], READ_BACK, ["⋯ 850 lines not shown"],
         unreadable_note(1_000)),
    "the file replaced, then no longer readable":
        (True, 2_000, [("answer", 1), "gone", "new", "unreadable", ("answer", 1)], READ_BACK,
         ["⋯ 850 lines not shown", DIVIDER], unreadable_note(1_000)),
    "one line before, no longer readable":
        (True, 1, ["unreadable", ("answer", 1)], range(1, 3_000), [], unreadable_note(1)),
    # Asked by name only: an answer read after the name moved on may be another file's, and is dropped.
    "a viewer naming no files, the file replaced meanwhile":
        (False, 2_000, [("answer", 1), "gone", "new", ("answer", 1)], range(2_000, 3_000), [DIVIDER], None),
}


@pytest.mark.parametrize("event_name", ["tasklog", "readfile"])
@pytest.mark.parametrize("case", list(EARLIER_CASES))
def test_earlier_lines_come_only_from_the_file_the_pane_shows(page, scripted, tmp_path, event_name, case):
    names_files, first, steps, old_shown, between, note = EARLIER_CASES[case]
    old, new = tmp_path / "old.log", tmp_path / "new.log"
    write(old, 0, 3_001, "old")
    write(new, 0, 301, "new")
    scripted.by_id = {"9:1": old, "9:2": new}
    scripted.files[event_name] = old
    scripted.answer_lines = 150
    scripted.holding = True
    log = Followed(scripted, page, event_name, places=names_files)
    log.start("9:1" if names_files else None, first)
    log.lines(old, first, 3_000 - first)
    last_is(page, log.box, "2999 line of the old file")
    box = page.locator(".logbox").nth(log.box)
    earlier = box.get_by_role("button", name="Show earlier lines")
    earlier.click()

    # Every ask of the click names the file (and where it stood after the pane's last line) as the
    # first did, whatever came meanwhile.
    start = max(first - 1_000, 0)
    named = {"file_id": "9:1", **place(old, 3_000)} if names_files else {}
    if event_name == "readfile":
        named["name"] = log.name
    asks = 0
    for step in steps:
        if step == "gone":
            log.file("gone", next_line=3_000)
        elif step == "new":
            log.file("new", file_id="9:2")
            log.lines(new, 0, 300)
        elif step == "unreadable":
            scripted.by_id["9:1"] = None
        elif step == "elsewhere":
            scripted.read_as["9:1"] = "9:7"
        else:
            for _ in range(step[1]):
                ask = scripted.ask_for("read_lines")
                from_line = start + 150 * asks
                assert ask["data"] == {"kind": event_name, "from_line": from_line, "limit": first - from_line,
                                       **named}, ask
                scripted.answer(ask)
                asks += 1
    # The tail's next line: once it is drawn, every answer before it was taken.
    replaced = "new" in steps
    if replaced:
        log.lines(new, 300, 1)
        last_is(page, log.box, "300 line of the new file")
        files, expected = [(old, 3_000), (new, 301)], [list(old_shown), list(range(301))]
    else:
        log.lines(old, 3_000, 1)
        last_is(page, log.box, "3000 line of the old file")
        files, expected = [(old, SO_FAR)], [[*old_shown, 3_000]]
    frames(page)

    rows = rows_in(page, log.box)
    shown = check_files(rows, files)
    assert shown == expected, [(s[:1], s[-1:], len(s)) for s in shown]
    assert [next(iter(row.values())) for row in rows if "text" not in row] == between
    assert earlier.is_hidden()
    unreadable = box.locator(".unreadable")
    if note is None:
        assert unreadable.is_hidden()
    else:
        assert unreadable.inner_text() == note
    assert len([m for m in scripted.all if m.get("cmd") == "read_lines"]) == asks, "asked again after the answers"
    if case == "the file no longer readable":
        box.evaluate("(box) => { box.scrollTop = 0; }")
        shot(page, f"live-earlier-unreadable-{event_name}", full_page=False)


# What the page says of where it is when it asks to go on after a reconnect, and when it asks for
# earlier lines: it shows lines 1,000 to 1,999 of the old file, each batch saying where the file stood
# after it; then the steps (("lines", file, first, count, stale): more lines, those of a stale batch
# saying another place; ("lagging", line); ("gone", next line, lost); ("new", file id)). Expected:
# what it asks to go on from (line, file, and the line of that file whose place it says), and the
# same for earlier lines (None: not offered).
MARK_CASES = {
    "after a batch": ([], (2_000, "old", 2_000), (0, "old", 2_000)),
    # A batch whose lines were all here says nothing of the pane's next line.
    "after a batch of lines already here":
        ([("lines", "old", 1_900, 100, True)], (2_000, "old", 2_000), (0, "old", 2_000)),
    "after a batch partly here":
        ([("lines", "old", 1_900, 200, False)], (2_100, "old", 2_100), (0, "old", 2_100)),
    "after lines skipped to keep up": ([("lagging", 1_500)], (1_500, "old", None), (0, "old", None)),
    "after the file went with lines never given": ([("gone", 2_100, False)], (2_100, "old", None), None),
    "after a new file": ([("gone", 2_000, False), ("new", "9:2")], (0, "new", None), None),
    "after a new file's lines":
        ([("gone", 2_000, False), ("new", "9:2"), ("lines", "new", 0, 300, False)], (300, "new", 300), None),
    "after the file was lost": ([("gone", 2_000, True)], (0, None, None), None),
}


@pytest.mark.parametrize("case", list(MARK_CASES))
def test_the_page_says_where_it_is_only_of_the_line_it_has_reached(page, scripted, tmp_path, case):
    steps, again, read = MARK_CASES[case]
    link = Link(page)
    files = {"old": tmp_path / "old.log", "new": tmp_path / "new.log"}
    write(files["old"], 0, 3_000, "old")
    write(files["new"], 0, 300, "new")
    ids = {"old": "9:1", "new": "9:2"}
    scripted.by_id = {ids[which]: path for which, path in files.items()}
    log = Followed(scripted, page, "tasklog", places=True)
    log.start("9:1", 1_000)
    log.lines(files["old"], 1_000, 1_000)
    last_is(page, log.box, "1999 line of the old file")
    for step, *args in steps:
        if step == "lines":
            which, first, count, stale = args
            log.lines(files[which], first, count, **({"next_bytes": 1, "digest": "stale"} if stale else {}))
            last_is(page, log.box, f"{first + count - 1} line of the {which} file")
        elif step == "lagging":
            scripted.send({"cmd": "lagging", "event_name": "tasklog", "name": log.name,
                           "data": {"resume_line": args[0]}})
        elif step == "gone":
            log.file("gone", next_line=args[0], **({"lost": True} if args[1] else {}))
        else:
            log.file("new", file_id=args[0])
    taken(scripted, page)

    def where(line, which, placed):
        said = {"from_line": line} if which is None else {"from_line": line, "file_id": ids[which]}
        return said if placed is None else {**said, **place(files[which], placed)}

    earlier = page.locator(".logbox").nth(log.box).get_by_role("button", name="Show earlier lines")
    if read is None:
        assert earlier.is_hidden()
    else:
        earlier.click()
        asked = scripted.ask_for("read_lines")["data"]
        line, which, placed = read
        assert asked == {"kind": "tasklog", "limit": 1_000, **where(line, which, placed)}, asked
    link.drop()
    assert log.again() == {"batch": True, **where(*again)}


# Files that had the name one after another. Steps: ("lines", k, first, count) of file k, ("new", k,
# skipped): file k comes (files before it not read when `skipped`), "read back": the reader scrolls
# up (nothing is trimmed), "hide" and "show" the tab. Expected: each file's lines given, the line
# numbers shown of the files on screen, the rows between lines, and whether earlier lines are offered
# (then read of the newest file).
IN_BETWEEN_CASES = {
    "each file in between read":
        ([("lines", 0, 0, 500), ("new", 1, False), ("lines", 1, 0, 200), ("new", 2, False), ("lines", 2, 0, 100),
          ("new", 3, False), ("lines", 3, 0, 50)],
         [500, 200, 100, 50], [range(500), range(200), range(100), range(50)], [DIVIDER, DIVIDER, DIVIDER], False),
    "an empty file in between":
        ([("lines", 0, 0, 500), ("new", 1, False), ("new", 2, False), ("lines", 2, 0, 100)],
         [500, 0, 100], [range(500), [], range(100)], [DIVIDER, DIVIDER], False),
    "files in between not read":
        ([("lines", 0, 0, 500), ("new", 1, True), ("lines", 1, 0, 100)],
         [500, 100], [range(500), range(100)], [SKIPPED, DIVIDER], False),
    # ... that may have had the name before the file shown, their times being a copy's own.
    "files in between that may have come before":
        ([("lines", 0, 0, 500), ("new", 1, "maybe"), ("lines", 1, 0, 100)],
         [500, 100], [range(500), range(100)], [SKIPPED_MAYBE, DIVIDER], False),
    "one read, then some not":
        ([("lines", 0, 0, 500), ("new", 1, False), ("lines", 1, 0, 200), ("new", 2, True), ("lines", 2, 0, 100)],
         [500, 200, 100], [range(500), range(200), range(100)], [DIVIDER, SKIPPED, DIVIDER], False),
    # Earlier lines are offered of the newest file only.
    "a file in between fills the pane":
        ([("lines", 0, 0, 500), ("new", 1, False), ("lines", 1, 0, 4_000), ("new", 2, False), ("lines", 2, 0, 100)],
         [500, 4_000, 100], [range(1_101, 4_000), range(100)], [DIVIDER], False),
    "the newest file fills the pane":
        ([("lines", 0, 0, 500), ("new", 1, False), ("lines", 1, 0, 200), ("new", 2, False), ("lines", 2, 0, 4_000)],
         [500, 200, 4_000], [range(1_000, 4_000)], [], True),
    # While hidden only the newest lines are kept; what was not drawn is counted on each file's side.
    "a hidden tab":
        ([("lines", 0, 0, 1_000), "read back", "hide", ("lines", 0, 1_000, 1_000), ("new", 1, False),
          ("lines", 1, 0, 4_000), ("new", 2, True), ("lines", 2, 0, 3_500), "show"],
         [2_000, 4_000, 3_500], [range(1_000), range(3_000, 4_000), range(3_500)],
         ["⋯ 1,000 lines not shown", DIVIDER, "⋯ 3,000 lines not shown", SKIPPED, DIVIDER], False),
}


@pytest.mark.parametrize("case", list(IN_BETWEEN_CASES))
def test_files_rotated_in_between_come_each_below_its_divider(page, scripted, tmp_path, case):
    steps, given, shown, between, offered = IN_BETWEEN_CASES[case]
    files = [tmp_path / f"file{k}.log" for k in range(len(given))]
    for k, path in enumerate(files):
        write(path, 0, given[k], f"#{k}")
    scripted.by_id = {f"9:{k + 1}": path for k, path in enumerate(files)}
    log = Followed(scripted, page, "tasklog", places=True)
    log.start("9:1", 0)
    box = page.locator(".logbox").nth(log.box)
    last = None
    for step in steps:
        if step == "read back":
            last_is(page, log.box, last)
            box.evaluate("(box) => { box.scrollTop = 0; }")
            page.locator(".logpane").nth(log.box).locator(".held").wait_for()
        elif step in ("hide", "show"):
            if step == "show":
                page.wait_for_function("([index, count]) => document.querySelectorAll('.logbox')[index]"
                                       ".dataset.received === count", arg=[log.box, str(given[-1])])
            page.evaluate(HIDE if step == "hide" else SHOW)
        elif step[0] == "new":
            skipped = {"skipped": True, **({"maybe": True} if step[2] == "maybe" else {})} if step[2] else {}
            log.file("new", file_id=f"9:{step[1] + 1}", **skipped)
        else:
            k, first, count = step[1:]
            log.lines(files[k], first, count)
            last = f"{first + count - 1} line of the #{k} file"
    last_is(page, log.box, last)
    frames(page)
    rows = rows_in(page, log.box)
    numbers = check_files(rows, list(zip(files, given)))
    assert numbers == [list(r) for r in shown], [(s[:1], s[-1:], len(s)) for s in numbers]
    assert [next(iter(row.values())) for row in rows if "text" not in row] == between
    earlier = box.get_by_role("button", name="Show earlier lines")
    assert earlier.is_visible() == offered
    if case == "one read, then some not":
        box.locator("li.skipped").scroll_into_view_if_needed()
        shot(page, "live-files-not-read", full_page=False)
    if offered:
        newest = len(files) - 1
        earlier.click()
        asked = scripted.ask_for("read_lines")["data"]
        assert asked == {"kind": "tasklog", "from_line": shown[-1][0] - 1_000, "limit": 1_000,
                         "file_id": f"9:{newest + 1}", **place(files[newest], given[newest])}, asked
        page.wait_for_function("([index, text]) => document.querySelectorAll('.logbox')[index]"
                               ".querySelector('ol.log > li')?.textContent === text",
                               arg=[log.box, f"{shown[-1][0] - 1_000} line of the #{newest} file"])
        assert check_files(rows_in(page, log.box), [(files[newest], given[newest])]) == \
            [list(range(shown[-1][0] - 1_000, given[newest]))]


@pytest.mark.parametrize("event_name", ["tasklog", "readfile"])
@pytest.mark.parametrize("rest", [0, 100])
def test_a_file_read_to_its_end_and_removed_while_away_leaves_no_row_out_of_reach(page, scripted, tmp_path,
                                                                                   event_name, rest):
    link = Link(page)
    old, new = tmp_path / "old.log", tmp_path / "new.log"
    write(old, 0, 1_100, "old")
    write(new, 0, 300, "new")
    log = Followed(scripted, page, event_name, places=True)
    log.start("9:1", 0)
    log.lines(old, 0, 1_000)
    log.file("gone", next_line=1_000)
    note = page.locator(".logpane").nth(log.box).locator(".file-gone")
    note.wait_for()
    assert note.inner_text() == FILE_GONE

    # Cut off while waiting: the page asks to go on in the file it was reading, where it stood.
    link.drop()
    assert log.again() == {"batch": True, "from_line": 1_000, "file_id": "9:1", **place(old, 1_000)}
    # The viewer kept the removed file: its rest (`rest` lines the job wrote into it), then that it
    # went, and the new file.
    log.start("9:1", 1_000)
    log.lines(old, 1_000, rest)
    log.file("gone", next_line=1_000 + rest)
    log.file("new", file_id="9:2")
    log.lines(new, 0, 300)
    last_is(page, log.box, "299 line of the new file")
    assert note.is_hidden()
    rows = rows_in(page, log.box)
    shown = check_files(rows, [(old, 1_000 + rest), (new, 300)])
    assert shown == [list(range(1_000 + rest)), list(range(300))], [(s[:1], s[-1:], len(s)) for s in shown]
    assert [row for row in rows if "text" not in row] == [{"divider": DIVIDER}]
    link.drop()
    assert log.again() == {"batch": True, "from_line": 300, "file_id": "9:2", **place(new, 300)}


# --------------------------------------------------------------------------
# The whole way, against the viewer


def test_a_rotated_task_log_is_followed_into_its_new_file(page, tmp_path):
    home = tmp_path / "home"
    with ScriptedJob(home) as job, viewer(home) as view:
        link = Link(page)
        job.start()
        job.write_lines(0, 2_000)
        job.start_section("tc_rotated")
        job.write_lines(2_000, 500)
        page.goto(view.wait_for_url() + "#/live")
        page.get_by_role("button", name="tc_rotated", exact=True).click()
        page.locator("ul.files").get_by_role("button", name="TaskLog.Task-1").click()
        for box in (TASK_BOX, SECTION_BOX, FILE_BOX):
            last_is(page, box, "2499 line of the task")

        # Rotated: lines written just before the rename still come (the viewer holds the old file
        # open), then the panes say the file went.
        job.write_lines(2_500, 100)
        aside = job.run_dir / "TaskLog.Task-1.1"
        os.rename(job.log, aside)
        task_note = page.locator(".logpane").nth(TASK_BOX).locator(".file-gone")
        task_note.wait_for()
        assert task_note.inner_text() == FILE_GONE
        section_note = page.locator(".logpane").nth(SECTION_BOX).locator(".file-gone")
        section_note.wait_for()
        assert section_note.inner_text() == SECTION_GONE
        file_note = page.locator(".logpane").nth(FILE_BOX).locator(".file-gone")
        file_note.wait_for()
        assert file_note.inner_text() == FILE_GONE
        assert status_of(page) == "Following the running job."
        for box in (TASK_BOX, SECTION_BOX, FILE_BOX):
            last_is(page, box, "2599 line of the task")

        # A new file of the name: followed from its first line, none lost.
        job.write_lines(0, 700, text=lambda n: f"{n} line of the new task log")
        for box in (TASK_BOX, FILE_BOX):
            last_is(page, box, "699 line of the new task log")
            shown = check_files(rows_in(page, box), [(aside, 2_600), (job.log, 700)])
            assert shown == [list(range(1_500, 2_600)), list(range(700))], [(s[:1], s[-1:], len(s)) for s in shown]
        assert task_note.is_hidden() and file_note.is_hidden()

        # A reconnect goes on in the new file where the page was.
        link.drop()
        page.locator("p[role=status]", has_text="reconnecting").wait_for()
        page.locator("p[role=status]", has_text="Following the running job.").wait_for()
        job.write_lines(700, 3_300, text=lambda n: f"{n} line of the new task log")
        for box in (TASK_BOX, FILE_BOX):
            last_is(page, box, "3999 line of the new task log")
            shown = check_files(rows_in(page, box), [(aside, 2_600), (job.log, 4_000)])
            assert shown[-1][-1] == 3_999 and len(shown[-1]) == 4_000 - shown[-1][0]

        # Earlier lines come from the new file.
        page.locator(".logbox").nth(TASK_BOX).get_by_role("button", name="Show earlier lines").click()
        page.wait_for_function("""(first) => {
            const row = document.querySelectorAll(".logbox")[1]?.querySelector("ol.log > li");
            return row && Number.parseInt(row.textContent, 10) < first;
        }""", arg=shown[-1][0])
        check_files(rows_in(page, TASK_BOX), [(job.log, 4_000)])
        # The section's log ended with the old file.
        assert check_files(rows_in(page, SECTION_BOX), [(aside, 2_600)])[0][-1] == 2_599


# --------------------------------------------------------------------------
# Rotations while the job writes, the page's connection really cut


class RotatingWriter:
    """The job, writing its log on a thread of its own as a job does: the file held open, about
    `rate` lines a second, line n of the file it lands in reading "n line of file K" (K counting the
    files the name has led to). The test orders rotations, each done between two lines; what each
    file got is kept (`written`), to compare with what is left of it on disk."""

    def __init__(self, path, rate=500):
        self.path = pathlib.Path(path)
        self.rate = rate
        self.written = []  # per file: its lines
        self.places = []   # per file: where it is now (None: deleted)
        self.orders = queue.Queue()
        self.writing = False
        self.done = threading.Event()
        self.file = None
        self.reused = True  # see _recreate_on_freed_inode
        self.left = None  # lines it may still write (None: no bound; see _at_most)
        self._reopen()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _line(self, tail=""):
        lines = self.written[-1]
        text = f"{len(lines)} line of file {len(self.written) - 1}{tail}\n"
        self.file.write(text)
        lines.append(text)

    def _run(self):
        period, owed = 0.02, 0.0
        while not self.done.is_set():
            while not self.orders.empty():
                order, args, finished = self.orders.get()
                getattr(self, f"_{order}")(*args)
                finished.set()
            if self.writing and self.file:
                owed += self.rate * period
                count = int(owed) if self.left is None else min(int(owed), self.left)
                for _ in range(count):
                    self._line()
                if self.left is not None:
                    self.left -= count
                owed -= int(owed)
                self.file.flush()
            time.sleep(period)

    # The rotations (and pauses), on the writing thread.
    def _start(self):
        self.writing = True

    def _pause(self):
        self.writing = False

    def _at_most(self, count):
        """From now on, at most `count` more lines (None: as many as the rate gives)."""
        self.left = count

    def _burst(self, count, tail=""):
        """`count` lines at once (each ending in `tail`)."""
        for _ in range(count):
            self._line(tail)
        self.file.flush()

    def _rename(self, to):
        os.rename(self.path, to)  # the job writes on into it until it reopens its log
        self.places[-1] = pathlib.Path(to)

    def _reopen(self):
        if self.file:
            self.file.close()
        self.file = open(self.path, "a")
        self.written.append([])
        self.places.append(self.path)

    def _delete(self):
        self.file.close()
        self.file = None
        os.unlink(self.path)
        self.places[-1] = None

    def _copytruncate(self, to):
        shutil.copyfile(self.path, to)
        os.truncate(self.path, 0)  # the job's next line lands at the start (it appends)
        self.places[-1] = pathlib.Path(to)
        self.written.append([])
        self.places.append(self.path)

    def _logrotate(self, keep=None, compressing=None):
        """logrotate's create: NAME.1 (compressed or not) becomes NAME.2 and so on (the oldest beyond
        `keep` deleted), the log becomes NAME.1, and the job opens a new log at once; with `compressing`,
        delaycompress: the plain NAME.2 is then compressed that way (see compress)."""
        def number(place):
            return int(place.name[len(self.path.name) + 1:].split(".")[0])

        rotated = sorted((i for i, place in enumerate(self.places[:-1]) if place is not None),
                         key=lambda i: -number(self.places[i]))
        for i in rotated:
            n = number(self.places[i])
            if keep is not None and n >= keep:
                os.unlink(self.places[i])
                self.places[i] = None
            else:
                to = self.path.with_name(f"{self.path.name}.{n + 1}{self.places[i].name[len(self.path.name) + 1 + len(str(n)):]}")
                os.rename(self.places[i], to)
                self.places[i] = to
        self._rename(self.path.with_name(f"{self.path.name}.1"))
        self._reopen()
        for i, place in enumerate(self.places):
            if compressing and place is not None and place.name == f"{self.path.name}.2":
                self.places[i] = compress(place, compressing)

    def _replace(self):
        """A new file renamed over the log (the old one deleted), the job then writing into it."""
        spare = self.path.with_name(f"{self.path.name}.next")
        spare.touch()
        os.rename(spare, self.path)
        self.places[-1] = None
        self._reopen()

    def _recreate_on_freed_inode(self):
        """The log deleted and created anew, on the inode it freed where the file system gives it
        back (as a file system without birth times shows it, that is the same file). On a busy
        machine another new file may take that inode first: `reused` says which it was."""
        inode = os.stat(self.path).st_ino
        self._delete()
        for attempt in range(50):
            self._reopen()
            self.reused = os.stat(self.path).st_ino == inode
            if self.reused or attempt == 49:
                return
            # Another inode: given up, unwritten, and another tried a little later (whoever held the
            # freed one may let go).
            self.file.close()
            self.file = None
            os.unlink(self.path)
            self.written.pop()
            self.places.pop()
            time.sleep(0.1)

    def do(self, order, *args):
        finished = threading.Event()
        self.orders.put((order, args, finished))
        assert finished.wait(60), order

    def lines(self, index=-1):
        return len(self.written[index])

    def wait_for(self, count, index=-1):
        """Waits until file `index` holds `count` lines."""
        wait_until(lambda: len(self.written[index]) >= count, pause=0.02)

    def stop(self):
        self.done.set()
        self.thread.join(60)
        if self.file:
            self.file.close()

    def file_at(self, index, spare):
        """Where file `index` is now, checked against what it got; a deleted or compressed one as it
        was, in `spare`."""
        place = self.places[index]
        if place is not None and place.suffix in (".gz", ".bz2"):
            with (gzip.open if place.suffix == ".gz" else bz2.open)(place, "rt") as packed:
                assert packed.read() == "".join(self.written[index]), f"{place} is not what was written to it"
            place = None
        if place is None:
            place = pathlib.Path(spare)
            place.write_text("".join(self.written[index]))
        assert place.read_text() == "".join(self.written[index]), f"{place} is not what was written to it"
        return place


def viewer_reads(view, path):
    """Whether the viewer process has the file at `path` open (under that name, not deleted)."""
    fds = pathlib.Path(f"/proc/{view.proc.pid}/fd")
    for fd in fds.iterdir():
        try:
            if os.readlink(fd) == str(path):
                return True
        except OSError:
            pass  # closed meanwhile
    return False


# A stand-in for a file system that keeps no birth times: statx as the viewer calls it, the birth
# time taken out of its answers. Preloaded into the viewer only.
NO_BIRTH_TIME = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <sys/stat.h>

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *buf) {
    static int (*real)(int, const char *, int, unsigned int, struct statx *);
    if (!real) real = (int (*)(int, const char *, int, unsigned int, struct statx *))dlsym(RTLD_NEXT, "statx");
    int result = real(dirfd, path, flags, mask, buf);
    if (result == 0) {
        buf->stx_mask &= ~STATX_BTIME;
        memset(&buf->stx_btime, 0, sizeof buf->stx_btime);
    }
    return result;
}
"""


@pytest.fixture(scope="session")
def no_birth_time(tmp_path_factory):
    """The environment of a viewer that sees no birth times (the library preloaded after any there is)."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler for the file system stand-in")
    folder = tmp_path_factory.mktemp("no-birth-time")
    (folder / "shim.c").write_text(NO_BIRTH_TIME)
    library = folder / "no_birth_time.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(folder / "shim.c"), "-ldl"],
                   check=True, capture_output=True)
    preload = os.environ.get("LD_PRELOAD")
    return {"LD_PRELOAD": f"{preload} {library}" if preload else str(library)}


# Each case: the steps the test takes, what the page then shows of each file the name led to ("all"
# of it; "cut short", with a row saying its rest is out of reach; "maybe cut short", with a row saying
# lines of it may be missing, where the viewer cannot tell that it went on; "so far": lines written just
# before a truncation may be missing; "not read": none, a row saying so before the next file's
# divider), and the dividers between those shown. Steps: "cut" and "restore" the
# page's connection (once cut, the viewer has let go of the log), a rotation of the writer's
# (("delaycompress", how): logrotate's with delaycompress, compressing as compress does),
# ("write", n): until the file written holds n more lines (at 5 lines a second, a hundredth of
# that), "past": until the file written holds more lines than the one before it had, "waits": the
# page says the old file went and its rest is out of reach, "noted": the page says the old file
# went and shows all of it, "caught up": the page shows the old file's last line.
ROTATIONS = {
    # logrotate's create, the job reopening its log at once.
    "renamed and created while away": (["cut", "rename", "reopen", ("write", 300), "restore"], ["all", "all"],
                                       [DIVIDER]),
    # The job writes on into the renamed file until it reopens (a signal handled late).
    "renamed while away, reopened late": (["cut", "rename", ("write", 300), "reopen", ("write", 300), "restore"],
                                          ["all", "all"], [DIVIDER]),
    "renamed while away, reopened once back": (["cut", "rename", ("write", 300), "restore", ("write", 200),
                                                "pause", "caught up", "start", ("write", 100), "reopen",
                                                ("write", 300)], ["all", "all"], [DIVIDER]),
    "renamed, reopened late": (["rename", ("write", 300), "reopen", ("write", 300)], ["all", "all"], [DIVIDER]),
    "deleted while away, created once back": (["cut", "delete", "restore", "waits", "reopen", ("write", 300)],
                                              ["maybe cut short", "all"], [DIVIDER]),
    # The new file may take the inode the old one freed: only its birth time tells them apart.
    "deleted and created while away": (["cut", "delete", "reopen", ("write", 300), "restore"],
                                       ["maybe cut short", "all"], [DIVIDER]),
    # ... as it does here: without birth times the new file is the old one refilled, told apart by
    # the page's lines (the dividers with birth times, without, and where another file took the inode).
    "deleted and created on its inode while away": (["cut", "delete on its inode", "past", "restore"],
                                                    ["maybe cut short", "all"],
                                                    {True: [DIVIDER], False: [TRUNCATED], "not reused": [DIVIDER]}),
    # Read to its end while the page was there, then the page away: nothing of it is missing.
    "deleted, read to its end, created while away": (["delete", "noted", "cut", "reopen", ("write", 300),
                                                      "restore"], ["all", "all"], [DIVIDER]),
    "copied and truncated": (["copytruncate", ("write", 300)], ["so far", "all"], [TRUNCATED]),
    # The job wrote on past the page's line before it came back: the same file, other lines.
    "copied and truncated while away": (["cut", "copytruncate", "past", "restore"], ["maybe cut short", "all"],
                                        [TRUNCATED]),
    # Two rotations while away: each file in turn, the one in between too.
    "rotated twice while away": (["cut", "logrotate", ("write", 300), "logrotate", ("write", 300), "restore"],
                                 ["all", "all", "all"], [DIVIDER, DIVIDER]),
    # ... the first of them deleted by the second rotation (one rotated file kept).
    "rotated twice while away, one kept": (["cut", "logrotate 1", ("write", 300), "logrotate 1", ("write", 300),
                                            "restore"], ["maybe cut short", "all", "all"], [DIVIDER, DIVIDER]),
}
# delaycompress: the page's file, written on after the page left, is compressed by the second rotation
# (a new file, by the gzip program with its times kept, or by Python's gzip module, written now: read to
# its end, the copy shows the rest is out of reach); by a third, the file after it too.
for _how, _named in (("gzip program", "by the gzip program"), ("gzip module", "by the gzip module")):
    ROTATIONS[f"rotated twice while away, delaycompress {_named}"] = (
        ["cut", ("write", 300), ("delaycompress", _how), ("write", 300), ("delaycompress", _how), ("write", 300),
         "restore"], ["cut short", "all", "all"], [DIVIDER, DIVIDER])
    ROTATIONS[f"rotated three times while away, delaycompress {_named}"] = (
        ["cut", ("write", 300), ("delaycompress", _how), ("write", 300), ("delaycompress", _how), ("write", 300),
         ("delaycompress", _how), ("write", 300), "restore"], ["cut short", "not read", "all", "all"],
        [DIVIDER, DIVIDER])
# ... by the bzip2 program: a copy not read here, which cannot tell how far the page's file went.
ROTATIONS["rotated twice while away, delaycompress by the bzip2 program"] = (
    ["cut", ("write", 300), ("delaycompress", "bzip2 program"), ("write", 300), ("delaycompress", "bzip2 program"),
     ("write", 300), "restore"], ["maybe cut short", "all", "all"], [DIVIDER, DIVIDER])
# ... the page having had every line of its file: its copy holds no more, and no row says any is missing.
ROTATIONS["rotated twice while away, delaycompress by the gzip program, the page having had it all"] = (
    ["pause", "caught up", "cut", ("delaycompress", "gzip program"), "start", ("write", 300),
     ("delaycompress", "gzip program"), ("write", 300), "restore"], ["all", "all", "all"], [DIVIDER, DIVIDER])
# The cases also run with the job writing 5 lines a second, and with no birth times.
SLOW = ["renamed and created while away", "deleted, read to its end, created while away",
        "copied and truncated while away", "rotated twice while away"] + [
    case for case in ROTATIONS if "delaycompress" in case]
NO_BIRTH = ["deleted and created on its inode while away", "rotated twice while away"]


@pytest.mark.parametrize("case, rate, births", [(case, 500, True) for case in ROTATIONS]
                         + [(case, 5, True) for case in SLOW] + [(case, 500, False) for case in NO_BIRTH]
                         + [("deleted and created on its inode while away", 5, False)])
def test_a_log_rotated_while_the_job_writes_is_shown_line_for_line(page, tmp_path, console, request, case, rate,
                                                                  births):
    steps, shown_as, dividers = ROTATIONS[case]
    # While cut, the browser reports each connection it cannot make.
    console.allow(r"WebSocket connection to .* failed|Failed to load resource|net::ERR_")
    home = tmp_path / "home"
    extra = {} if births else request.getfixturevalue("no_birth_time")
    scale = 1 if rate == 500 else 100
    with ScriptedJob(home) as job, viewer(home, **extra) as view, \
            CutProxy(view.wait_for_url()) as proxy:
        job.start()
        writer = RotatingWriter(job.log, rate)
        try:
            # The page opens at the log's first line, then the job writes on.
            writer.do("burst", 100)
            page.goto(proxy.url + "#/live")
            page.locator("ul.files").get_by_role("button", name="TaskLog.Task-1").click()
            for box in (TASK_BOX, FILE_BOX):
                last_is(page, box, writer.written[0][-1].rstrip("\n"))
            writer.do("start")
            aside = job.run_dir / "TaskLog.Task-1.1"
            for step in steps:
                if step == "cut":
                    proxy.cut()
                    page.locator("p[role=status]", has_text=re.compile("reconnecting|trying again")).wait_for()
                    wait_until(lambda: not viewer_reads(view, job.log), pause=0.05)
                elif step == "restore":
                    # The job writes on while the page comes back, but no more than a pane holds beside
                    # the files before: on a busy machine the page may take seconds to reconnect, and
                    # rows beyond the pane's 3,000 would push the earlier files off the screen.
                    writer.do("at_most", 300)
                    proxy.restore()
                    page.locator("p[role=status]", has_text="Following the running job.").wait_for()
                    writer.do("at_most", None)
                elif step in ("rename", "copytruncate"):
                    writer.do(step, aside)
                elif step in ("reopen", "delete", "pause", "start", "logrotate"):
                    writer.do(step)
                elif step == "logrotate 1":
                    writer.do("logrotate", 1)
                elif step[0] == "delaycompress":
                    writer.do("logrotate", None, step[1])
                elif step == "delete on its inode":
                    writer.do("recreate_on_freed_inode")
                elif step in ("waits", "noted"):
                    for box in (TASK_BOX, FILE_BOX):
                        note = page.locator(".logpane").nth(box).locator(".file-gone")
                        note.wait_for()
                        assert note.inner_text() == FILE_GONE
                        if step == "waits":
                            page.locator(".logbox").nth(box).locator("li.lost").wait_for()
                        else:
                            last_is(page, box, writer.written[-1][-1].rstrip("\n"))
                            assert page.locator(".logbox").nth(box).locator("li.lost").count() == 0
                    assert status_of(page) == "Following the running job."
                elif step == "caught up":
                    for box in (TASK_BOX, FILE_BOX):
                        last_is(page, box, writer.written[0][-1].rstrip("\n"))
                elif step == "past":
                    writer.wait_for(writer.lines(-2) + max(20, 300 // scale))
                else:
                    writer.wait_for(writer.lines() + max(3, step[1] // scale))
            writer.stop()
            if isinstance(dividers, dict):
                dividers = dividers[births if writer.reused else "not reused"]
            last = writer.written[-1][-1].rstrip("\n")
            files = [writer.file_at(i, tmp_path / f"deleted-{i}.log") for i in range(len(writer.written))]
            assert len(files) == len(shown_as), f"{len(files)} files for {shown_as}"
            shown_files = [i for i, how in enumerate(shown_as) if how != "not read"]
            given = [writer.lines(i) if shown_as[i] == "all" else SO_FAR if shown_as[i] == "so far" else None
                     for i in shown_files]
            # The rows that are no line: a file's rest out of reach, files not read (once, before the divider
            # of the next file shown), and the dividers; no other.
            marks = []
            for j, i in enumerate(shown_files):
                if shown_as[i] in ("cut short", "maybe cut short"):
                    marks.append({"lost": LOST if shown_as[i] == "cut short" else LOST_MAYBE})
                if j + 1 < len(shown_files):
                    if "not read" in shown_as[i + 1:shown_files[j + 1]]:
                        marks.append({"skipped": SKIPPED})
                    marks.append({"divider": dividers[j]})
            for box in (TASK_BOX, FILE_BOX):
                last_is(page, box, last)
                rows = rows_in(page, box)
                shown = check_files(rows, [(files[i], g) for i, g in zip(shown_files, given)])
                # Every line of each file from its first line, all of those shown whole.
                assert len(shown) == len(shown_files) and all(numbers[:1] == [0] for numbers in shown), \
                    [(s[:1], s[-1:], len(s)) for s in shown]
                for numbers, i in zip(shown, shown_files):
                    if shown_as[i] == "all":
                        assert numbers == list(range(writer.lines(i))), (i, numbers[-1:], writer.lines(i))
                assert [row for row in rows if "divider" in row] == [{"divider": text} for text in dividers]
                assert [row for row in rows if "text" not in row and "gap" not in row] == marks
                assert page.locator(".logpane").nth(box).locator(".file-gone").is_hidden()
            page.locator(".logbox").nth(TASK_BOX).locator("li.divider").first.scroll_into_view_if_needed()
            shot(page, f"live-rotated-{case.replace(' ', '-').replace(',', '')}-{rate}{'' if births else '-no-birth'}",
                 full_page=False)
        finally:
            writer.stop()


# Every row of a log box, a cut line's text without its mark.
CUT_ROWS = """(index) => [...(document.querySelectorAll(".logbox")[index]?.querySelectorAll("ol.log > li") ?? [])].map((li) => {
    if (li.classList.contains("gap")) return { gap: li.textContent };
    if (li.classList.contains("divider")) return { divider: li.textContent };
    return { text: li.classList.contains("cut") ? li.firstChild.textContent : li.textContent, cut: li.classList.contains("cut") };
})"""
LONG = " " + "x" * 300_000  # a line of 300,000 bytes: an answer holds three
# What a pane shows where a wait for it gave up: its first rows and the notes it shows.
PANE_STATE = """(index) => {
    const box = document.querySelectorAll(".logbox")[index];
    const rows = [...(box?.querySelectorAll("ol.log > li") ?? [])];
    return { rows: rows.length, first: rows.slice(0, 2).map((li) => li.textContent.slice(0, 60)),
        notes: [...(box?.closest(".logpane")?.querySelectorAll(".note") ?? [])].filter((note) => !note.hidden)
            .map((note) => note.textContent) };
}"""


# Lines the job writes into each file while the page reads earlier lines: with the lines it had,
# fewer rows than the pane holds while the reader reads them (20,000; past that the live end would
# wait below, and the job's last line with it), however slowly a busy machine brings the answers.
WRITTEN_MOST = 5_000


def lags_said(page):
    """The first lines of the task log that the viewer said it passed over for the page (it goes
    on from the end when the page reads too slowly), as they come."""
    resumed = []

    def heard(payload):
        if isinstance(payload, str) and '"lagging"' in payload:
            message = json.loads(payload[payload.index("["):])[1]
            if message.get("cmd") == "lagging" and message.get("event_name") == "tasklog":
                resumed.append(message["data"]["resume_line"])

    page.on("websocket", lambda socket: socket.on("framereceived", heard))
    return resumed


@pytest.mark.parametrize("rotation", ["replace", "logrotate"])
# `after`: the long lines the page has on screen when the log is rotated (0: rotated as soon as
# the page has asked).
@pytest.mark.parametrize("rate, after", [(500, 0), (500, 75), (5, 3)])
def test_earlier_lines_asked_for_while_the_log_rotates_are_its_own(page, tmp_path, rotation, rate, after):
    """The page asks for earlier lines again and again (each answer holds three of its long lines)
    while the log is rotated under it: every row above the divider is a line of the file the pane
    showed, under its own number, and none of the new file's."""
    home = tmp_path / "home"
    lags = lags_said(page)
    with ScriptedJob(home) as job, viewer(home) as view:
        job.start()
        writer = RotatingWriter(job.log, rate)
        try:
            writer.do("burst", 150, LONG)
            writer.do("burst", 1_150)
            opened_at = writer.lines()  # the lines before it came in answers; those after, from the tail
            page.goto(view.wait_for_url() + "#/live")
            last_is(page, TASK_BOX, writer.written[0][-1].rstrip("\n"))
            writer.do("at_most", WRITTEN_MOST)
            writer.do("start")
            page.locator(".logbox").nth(TASK_BOX).get_by_role("button", name="Show earlier lines").click()
            if after:  # the rotation lands among the answers
                page.wait_for_function("""([index, count]) => (document.querySelectorAll(".logbox")[index]
                    ?.querySelectorAll("ol.log > li.cut").length ?? 0) >= count""", arg=[TASK_BOX, after])
            writer.do(rotation)
            writer.do("at_most", WRITTEN_MOST)
            writer.wait_for(max(5, rate))
            try:
                page.wait_for_function("""(index) => {
                    const first = document.querySelectorAll(".logbox")[index]?.querySelector("ol.log > li");
                    return first && first.textContent.startsWith("0 line of file 0");
                }""", arg=TASK_BOX, timeout=120_000)
            except Exception as error:
                raise AssertionError(f"the earlier lines never came: {page.evaluate(PANE_STATE, TASK_BOX)}") from error
            writer.stop()
            last_is(page, TASK_BOX, writer.written[-1][-1].rstrip("\n"))
            old = writer.file_at(0, tmp_path / "replaced.log").read_text().split("\n")
            new = writer.file_at(1, tmp_path / "unused.log").read_text().split("\n")
            rows = page.evaluate(CUT_ROWS, TASK_BOX)
            dividers = [i for i, row in enumerate(rows) if "divider" in row]
            assert [rows[i] for i in dividers] == [{"divider": DIVIDER}], dividers
            for lines, part, tail_from in ((old, rows[:dividers[0]], opened_at), (new, rows[dividers[0] + 1:], 0)):
                numbers, expected = [], 0
                for row in part:
                    if "gap" in row:
                        # Lines the tail passed over for a page too slow for it (as the viewer said), or that
                        # came faster than the page could draw them: counted, never among the earlier lines.
                        match = GAP.match(row["gap"])
                        assert match and numbers and expected >= tail_from, (row, expected)
                        expected += int(match.group(1).replace(",", ""))
                        continue
                    assert "text" in row, row
                    n = int(row["text"].split(" ", 1)[0])
                    assert n == expected, (n, expected, lags)
                    if row["cut"]:
                        assert lines[n].startswith(row["text"]) and len(row["text"]) > 1_000, n
                    else:
                        assert row["text"] == lines[n], (n, row["text"][:80])
                    numbers.append(n)
                    expected = n + 1
                assert expected == len(lines) - 1 and numbers[-1] == expected - 1, \
                    (numbers[:3], numbers[-3:], len(lines) - 1)
            assert sum(row.get("cut", False) for row in rows) == 150
        finally:
            writer.stop()


# --------------------------------------------------------------------------
# A chosen file the viewer will not follow


class ListedOnce(Link):
    """The page's WebSocket (see Link), through which the run's files are listed to the page once per
    connection: the viewer lists them again every 10 seconds, and a name the test turns into a link
    (listed as no file) would leave the list before the page picks it."""

    def connect(self, socket):
        self.sockets.append(socket)
        server = socket.connect_to_server()
        socket.on_message(server.send)
        listed = []

        def to_page(frame):
            if is_listing(frame):
                if listed:
                    return
                listed.append(frame)
            socket.send(frame)

        server.on_message(to_page)


def is_listing(frame):
    """Whether a Socket.IO frame ("42/liveview,[...]") is the viewer's "files" message."""
    if not isinstance(frame, str) or not frame.startswith("42") or "[" not in frame:
        return False
    payload = json.loads(frame[frame.index("["):])
    return len(payload) > 1 and isinstance(payload[1], dict) and payload[1].get("cmd") == "files"


def test_a_file_behind_too_many_links_says_why_in_its_pane_until_it_can_be_read(page, tmp_path):
    home = tmp_path / "home"
    with ScriptedJob(home) as job, viewer(home) as view:
        link = ListedOnce(page)
        job.start()
        job.write_lines(0, 10)
        device, other = job.run_dir / "device.log", job.run_dir / "other.log"
        write(device, 0, 5, "device")
        write(other, 0, 3, "other")
        page.goto(view.wait_for_url() + "#/live")
        files = page.locator("ul.files")
        files.get_by_role("button", name="device.log").wait_for()
        files.get_by_role("button", name="other.log").wait_for()

        # Before it is picked, its name comes to lead through 41 links (a walk passes 40 at most).
        device.rename(job.run_dir / "kept.log")
        for n in range(40):
            (job.run_dir / f"hop{n}").symlink_to(f"hop{n + 1}" if n < 39 else "kept.log")
        device.symlink_to("hop0")
        files.get_by_role("button", name="device.log").click()
        note = page.locator(".logpane").nth(FILE_BOX).locator(".file-gone")
        note.filter(has_text="Too many levels of symbolic links").wait_for()
        said = note.inner_text()
        assert said.startswith("The file cannot be followed: Too many levels of symbolic links") \
            and said.endswith("; trying again…"), said
        shot(page, "live-file-cannot-be-followed")
        # The job's next lines, which put the page's status right, leave the pane's reason be.
        job.write_lines(10, 5)
        last_is(page, TASK_BOX, "14 line of the task")
        assert note.is_visible() and note.inner_text() == said
        assert rows_in(page, FILE_BOX) == []
        assert status_of(page) == "Following the running job."

        # Another file picked: the note goes.
        files.get_by_role("button", name="other.log").click()
        last_is(page, FILE_BOX, "2 line of the other file")
        assert note.is_hidden()

        # Picked again, then the page away and back: the reason stays, and the file is asked for
        # again until the name leads to a file (put there by a rename over the link).
        files.get_by_role("button", name="device.log").click()
        note.filter(has_text="Too many levels of symbolic links").wait_for()
        link.drop()
        page.locator("p[role=status]", has_text="reconnecting").wait_for()
        page.locator("p[role=status]", has_text="Following the running job.").wait_for()
        job.write_lines(15, 5)
        last_is(page, TASK_BOX, "19 line of the task")
        assert note.is_visible() and note.inner_text() == said
        assert rows_in(page, FILE_BOX) == []
        fresh = job.run_dir / "fresh.log"
        write(fresh, 0, 4, "device")
        fresh.rename(device)
        last_is(page, FILE_BOX, "3 line of the device file")
        assert note.is_hidden()
        assert rows_in(page, FILE_BOX) == [{"text": f"{n} line of the device file"} for n in range(4)]
        assert status_of(page) == "Following the running job."
