"""The live view's messages stay bounded: a huge line goes cut, a finished section comes in
batches and ends with "done", an ended section followed after a reconnect sends only its own
rest; ids that match nothing cost their sender's time only. Real python-socketio clients against
a real server on a run directory the test writes."""

import asyncio
import json
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_liveview_rotation import NAME, going_on, had, numbered, state
from test_server import archive_dir  # noqa: F401  (a fixture)
from test_liveview_socket import (  # noqa: F401  (fixtures)
    NS, WAIT, eventually, job, limits, lines_of, live, run_dir, section, serve, sid_of,
)

BOUND = 1 << 20
LINE_BYTES = 262144

# Lines that each test a different cut: plain text far beyond the bound, control characters
# that JSON writes six bytes each (cut further than line_bytes), two-byte characters (cut at
# a character boundary).
HUGE = {
    "plain": "x" * 3_000_000,
    "escaped": "\x01" * 300_000,
    "accented": "é" * 200_000,
}


def write_huge_log(job):
    """first, the huge lines, last: the task log's lines, as written."""
    lines = ["first", *HUGE.values(), "last"]
    job.write("TaskLog.Task-1", *lines)
    return lines


def message_size(message):
    """A message's size as the server's JSON writes it."""
    return len(json.dumps(message, separators=(",", ":")))


def check_cut(sent, cuts, written, line_bytes=LINE_BYTES):
    """`sent` lines (with their breaks) against the `written` ones (texts or the file's bytes),
    `cuts` the [index, whole, shown] entries of the messages: a cut line's text is what its
    first `shown` bytes read as, `whole` its size in the file."""
    cut = {i: (whole, shown) for i, whole, shown in cuts or []}
    assert len(cut) == len(cuts or [])
    for i, (line, original) in enumerate(zip(sent, written)):
        data = original.encode() if isinstance(original, str) else original
        assert line.endswith("\n")
        text = line[:-1]
        if i in cut:
            whole, shown = cut[i]
            assert whole == len(data) and 0 <= shown < whole and shown <= line_bytes
            assert text == data[:shown].decode("utf-8", "replace")
        else:
            assert text == data.decode("utf-8", "replace")


def lines_and_cuts(messages):
    """Every line of the messages in order, with the cuts ([index, whole, shown]) as indexes
    into that whole."""
    lines, cuts = [], []
    for m in messages:
        data = m["data"] if isinstance(m["data"], list) else m["data"].split("\n")
        if isinstance(m["data"], str):  # one text: its lines, each with its break
            data = [line + "\n" for line in data[:-1]] + ([data[-1]] if data[-1] else [])
        for entry in m.get("truncated", []):
            assert len(entry) == 3, entry
            cuts.append([len(lines) + entry[0], *entry[1:]])
        lines += data
    return lines, cuts


async def until(client, test, what):
    """client.until, its complaint without the (huge) messages."""
    try:
        return await client.until(test, what)
    except AssertionError:
        raise AssertionError(f"no {what}") from None


FINISHED = {"id": "5", "result": "passed", "stop_time": "2024-03-05T10:21:00",
            "log_file": "TaskLog.Task-1", "log_start": 0, "log_size": -1}


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["tail per line", "tail in batches", "tail from its end",
                                 "read_lines", "finished section", "finished section in batches",
                                 "page of a finished section"])
async def test_a_huge_line_goes_cut_in_a_bounded_message_whichever_way_it_is_sent(live, job, how):
    written = write_huge_log(job)
    client = await live.client()
    cmd = "tasklog"
    if how == "tail per line":
        await client.send("tasklog")
    elif how == "tail in batches":
        await client.send("tasklog", opts={"batch": True})
    elif how == "tail from its end":
        await client.send("tasklog", opts={"tail": 3, "batch": True})
        written = written[-3:]
    elif how in ("read_lines", "page of a finished section"):
        # A page holds what one message does: the next page goes on from there.
        cmd = "read_lines" if how == "read_lines" else "section_log"
        while len(lines_and_cuts(client.of(cmd))[0]) < len(written):
            had = len(client.of(cmd))
            got = len(lines_and_cuts(client.of(cmd))[0])
            if cmd == "read_lines":
                await client.send(cmd, data={"kind": "tasklog", "from_line": got, "limit": 10})
            else:
                await client.send(cmd, data=dict(FINISHED, offset=got, limit=10))
            await until(client, lambda: len(client.of(cmd)) > had, "a page")
            assert len(lines_and_cuts(client.of(cmd))[0]) > got
    else:
        cmd = "section_log"
        opts = {"opts": {"batch": True}} if how.endswith("batches") else {}
        await client.send("section_log", data=FINISHED, **opts)

    def arrived():
        lines, _ = lines_and_cuts(client.of(cmd))
        return len(lines) >= len(written)
    await until(client, arrived, f"every line by {how}")
    messages = client.of(cmd)
    assert all(message_size(m) <= BOUND for m in messages)
    lines, cuts = lines_and_cuts(messages)
    assert len(lines) == len(written)
    check_cut(lines, cuts, written)
    assert {i for i, *_ in cuts} == {i for i, line in enumerate(written) if line in HUGE.values()}


@pytest.mark.asyncio
async def test_a_huge_line_in_a_section_comes_cut_as_its_tail_ends_and_hands_over(live, job):
    job.write("TaskLog.Task-1", "setup")
    begin = job.size("TaskLog.Task-1")
    client = await live.client()
    await job.event("start_section", **section(5, logs={"file": "TaskLog.Task-1", "begin": begin}))
    running = (await client.next("section"))["data"]
    await client.send("section_log", data=running, opts={"batch": True})
    await client.next("tail_start")
    written = ["ping 1", HUGE["plain"], "ping 2"]
    job.write("TaskLog.Task-1", *written)
    size = job.size("TaskLog.Task-1") - begin
    await job.event("stop_section", **section(5, result="passed", stopped=True,
                                              logs={"file": "TaskLog.Task-1", "begin": begin,
                                                    "size": size}))
    job.write("TaskLog.Task-1", "next section")
    done = await client.next("section_log", done=True)
    messages = client.of("section_log")
    assert all(message_size(m) <= BOUND for m in messages)
    lines, cuts = lines_and_cuts(messages)
    check_cut(lines, cuts, written)
    assert len(lines) == 3 and [i for i, *_ in cuts] == [1]
    assert done["status"] == "passed" and done["first_line"] == 3 and done["data"] == []
    assert "next section\n" not in lines


@pytest.mark.asyncio
@pytest.mark.parametrize("opts, first", [({"batch": True}, 0), ({"batch": True, "tail": 1200}, 1300),
                                         ({"batch": True, "from_line": 2400}, 2400)])
async def test_a_finished_section_comes_in_batches_then_says_it_is_done(live, job, opts, first):
    job.write("TaskLog.Task-1", "before")
    begin = job.size("TaskLog.Task-1")
    body = [f"line {n}" for n in range(2500)]
    job.write("TaskLog.Task-1", *body)
    size = job.size("TaskLog.Task-1") - begin
    job.write("TaskLog.Task-1", "after")
    client = await live.client()
    await client.send("section_log", data=dict(FINISHED, log_start=begin, log_size=size), opts=opts)
    done = await client.next("section_log", done=True)
    [started] = client.of("tail_start")
    assert started["data"]["first_line"] == first
    batches = [m for m in client.of("section_log") if not m.get("done")]
    assert all(m["batch"] and m["status"] == "passed" and len(m["data"]) <= 1000 for m in batches)
    assert [m["first_line"] for m in batches] == list(range(first, 2500, 1000))[:len(batches)]
    assert lines_of(client, "section_log") == [line + "\n" for line in body[first:]]
    assert done == {"cmd": "section_log", "section_id": "5", "status": "passed", "data": [],
                    "first_line": 2500, "batch": True, "done": True}
    await eventually(lambda: not live.app._tails and not live.app._progress, "the send ending")
    assert live.app.tailing_records["section_log"]["5"] == {}


@pytest.mark.asyncio
async def test_without_opts_a_long_finished_section_comes_whole_in_bounded_messages(live, job):
    body = [f"{n} " + "y" * 500 for n in range(5000)]  # about 2.5 MB
    job.write("TaskLog.Task-1", *body)
    client = await live.client()
    await client.send("section_log", data=FINISHED)
    await until(client, lambda: len(lines_and_cuts(client.of("section_log"))[0]) >= 5000,
                "the whole log")
    messages = client.of("section_log")
    assert len(messages) > 2 and all(message_size(m) <= BOUND for m in messages)
    assert all(set(m) == {"cmd", "section_id", "status", "data"} for m in messages)
    assert "".join(m["data"] for m in messages) == "".join(line + "\n" for line in body)


@pytest.mark.asyncio
@pytest.mark.parametrize("told", ["broadcast", "test suite"])
async def test_after_a_reconnect_an_ended_section_sends_its_rest_and_no_later_line(
        live, job, told, monkeypatch):
    """The page was cut off while its section ended: it asks again with the section as it
    last knew it (running) and the line it had reached."""
    job.write("TaskLog.Task-1", "setup")
    begin = job.size("TaskLog.Task-1")
    job.write("TaskLog.Task-1", *(f"ping {n}" for n in range(10)))
    size = job.size("TaskLog.Task-1") - begin
    running = {"id": "5", "result": "running", "log_file": "TaskLog.Task-1", "log_start": begin,
               "parent_id": "2"}
    if told == "broadcast":
        watcher = await live.client()
        await job.event("stop_section", **section(5, result="failed", stopped=True,
                                                  logs={"file": "TaskLog.Task-1", "begin": begin,
                                                        "size": size}))
        await until(watcher, lambda: any(m["data"].get("id") == "5" for m in watcher.of("section")),
                    "the section's end")
    else:
        ended = dict(running, result="failed", stop_time="2024-03-05T10:21:00", log_size=size)
        from zerith.log.commands import _liveview_socket
        # The server learns of the end from the job's test-suite tree.
        monkeypatch.setattr(live.app.section_handler, "parse_testsuite", lambda _tree: [ended])
        monkeypatch.setattr(_liveview_socket, "Explorer", lambda _client: None)
        await live.app.get_testsuite_impl()
    job.write("TaskLog.Task-1", "next section", *(f"later {n}" for n in range(5)))
    client = await live.client()
    await client.send("section_log", data=running, opts={"batch": True, "from_line": 6})
    done = await client.next("section_log", done=True)
    assert lines_of(client, "section_log") == [f"ping {n}\n" for n in range(6, 10)]
    assert done["status"] == "failed" and done["first_line"] == 10
    await eventually(lambda: not live.app._tails, "the send ending")
    job.write("TaskLog.Task-1", "later still")
    await client.send("get_testsuite")  # answered after anything a tail would have sent
    await client.next("get_testsuite")
    assert lines_of(client, "section_log") == [f"ping {n}\n" for n in range(6, 10)]


@pytest.mark.asyncio
async def test_passing_over_a_lagging_tails_file_leaves_the_loop_free(run_dir):
    from zerith.log.commands.archive import RunInfoFileHandler

    log = run_dir / "big.log"
    log.write_text("x" * 99 + "\n")
    tail = RunInfoFileHandler(run_dir).tailing_file("big.log")
    assert await tail.next_batch() == ["x" * 99 + "\n"]
    with open(log, "a") as f:
        for _ in range(20):
            f.write(("y" * 99 + "\n") * 100_000)
    ticks = 0

    async def ticking():
        nonlocal ticks
        while True:
            ticks += 1
            await asyncio.sleep(0)

    ticker = asyncio.ensure_future(ticking())
    await asyncio.sleep(0)
    before = ticks
    try:
        assert await tail.skip_to_end() == 2_000_000
        # The loop turned while the file was read: the reading ran elsewhere.
        assert ticks > before
    finally:
        ticker.cancel()
    with open(log, "a") as f:
        f.write("next\n")
    assert await tail.next_batch() == ["next\n"]
    await tail.aclose()


async def write_slowly(path, text, piece=100_000):
    """Appends `text` to the file piece by piece, the loop turning between pieces: a line
    written while the server follows the file."""
    data = text.encode()
    with open(path, "ab") as f:
        for at in range(0, len(data), piece):
            f.write(data[at:at + piece])
            f.flush()
            await asyncio.sleep(0.002)


@pytest.mark.asyncio
@pytest.mark.parametrize("opts", [None, {"batch": True}])
async def test_a_huge_line_written_while_followed_comes_cut_and_every_line_after_it_follows(
        live, job, run_dir, opts):
    job.write("TaskLog.Task-1", "before")
    client = await live.client()
    await client.send("tasklog", **({} if opts is None else {"opts": opts}))
    await until(client, lambda: lines_and_cuts(client.of("tasklog"))[0], "the first line")
    huge = "z" * (LINE_BYTES * 5) + "é" * LINE_BYTES  # many times line_bytes, in the making a while
    await write_slowly(run_dir / "TaskLog.Task-1", huge + "\n")
    after = [f"after {n}" for n in range(200)]
    job.write("TaskLog.Task-1", *after)
    written = ["before", huge, *after]
    await until(client, lambda: len(lines_and_cuts(client.of("tasklog"))[0]) >= len(written),
                "every line after the huge one")
    messages = client.of("tasklog")
    assert all(message_size(m) <= BOUND for m in messages)
    lines, cuts = lines_and_cuts(messages)
    assert len(lines) == len(written)
    check_cut(lines, cuts, written)
    assert [i for i, *_ in cuts] == [1]


def kept_bytes(data, most):
    """The size of the longest start of `data` of at most `most` bytes that cuts no character
    in two: a well-formed UTF-8 sequence is one character, any other byte one of its own."""
    used = 0
    for character in data.decode("utf-8", "surrogateescape"):
        size = len(character.encode("utf-8", "surrogateescape"))
        if used + size > most:
            break
        used += size
    return used


def character_cut(data, most):
    """That start of `data` as text (a byte that is no character reads as the replacement
    character)."""
    return data[:kept_bytes(data, most)].decode("utf-8", "replace")


@pytest.mark.asyncio
@pytest.mark.parametrize("size, cut", [(90_000, False), (300_000, True)])
@pytest.mark.parametrize("how", ["tail", "read_lines"])
async def test_a_line_of_bytes_that_are_no_characters_is_sized_and_cut_by_its_bytes(
        live, run_dir, size, cut, how):
    """Each byte that is no character reads as one replacement character (three bytes of UTF-8),
    but counts as the one byte it is in the file."""
    (run_dir / "TaskLog.Task-1").write_bytes(b"\xff" * size + b"\nlast\n")
    client = await live.client()
    if how == "tail":
        cmd, count = "tasklog", 2
        await client.send("tasklog", opts={"batch": True})
    else:  # a page holds what one message does: the line alone
        cmd, count = "read_lines", 1
        await client.send("read_lines", data={"kind": "tasklog", "from_line": 0, "limit": 1})
    await until(client, lambda: len(lines_and_cuts(client.of(cmd))[0]) >= count, "the lines")
    messages = client.of(cmd)
    assert all(message_size(m) <= BOUND for m in messages)
    lines, cuts = lines_and_cuts(messages)
    assert lines[1:] == ["last\n"][:count - 1]
    text = lines[0][:-1]
    assert set(text) == {"\ufffd"}
    if cut:
        # Shown: the bytes the text stands for, one replacement character each, not the
        # three bytes of UTF-8 each of those is.
        [[index, whole, shown]] = cuts
        assert index == 0 and whole == size and len(text) == shown <= LINE_BYTES
    else:
        assert cuts == [] and len(text) == size


@pytest.mark.asyncio
async def test_a_long_line_is_cut_alike_by_the_live_view_the_line_pages_and_the_outcome_route(
        live, run_dir, archive_dir):
    """Each cuts at its own bound by the same rule: no character cut in two, a byte that is no
    character one byte."""
    from test_server_content import get_json, outcomes_in, viewer
    from viewer_support import make_archive

    def straddling(bound, prefix=b""):
        """Text whose three-byte character starts just before `bound`."""
        return prefix + b"a" * (bound - 1 - len(prefix)) + "€€€".encode()

    # The live view: by line_bytes, of valid text and of text with bytes that are no characters.
    live_lines = [straddling(LINE_BYTES), straddling(LINE_BYTES, b"\xfe" * 10)]
    (run_dir / "TaskLog.Task-1").write_bytes(b"".join(line + b"\n" for line in live_lines))
    client = await live.client()
    await client.send("tasklog", opts={"batch": True})
    await until(client, lambda: len(lines_and_cuts(client.of("tasklog"))[0]) >= 2, "both lines")
    lines, cuts = lines_and_cuts(client.of("tasklog"))
    assert [line[:-1] for line in lines] == [character_cut(d, LINE_BYTES) for d in live_lines]
    assert cuts == [[i, len(d), kept_bytes(d, LINE_BYTES)] for i, d in enumerate(live_lines)]

    # The archive's line pages: by the largest byte page.
    page_bound = 1 << 20
    long_line = straddling(page_bound)
    make_archive(archive_dir / "lines.zip", "lines", [("long", "passed", long_line.decode() + "\n")])
    async with viewer() as http:
        archive = await get_json(http, "/results/LOG0000001")
        [record] = [r for s in archive["scripts"] for r in s["sections"] if r["section_name"] == "long"]
        page = await get_json(http, f"/results/LOG0000001/sections/{record['id']}/log", unit="lines")
    assert page["truncated"] is True
    assert page["file_content"] == [character_cut(long_line, page_bound)]
    (archive_dir / "lines.zip").unlink()

    # The outcome route: by its bound on a text.
    outcome_bound = 256 * 1024
    trace = straddling(outcome_bound).decode()
    document = (f'<testsuite name="big"><testcase name="t"><failure message="m">{trace}</failure>'
                f'</testcase></testsuite>')
    [(_, _, outcome)] = await outcomes_in(archive_dir, document)
    assert outcome["truncated"] is True
    assert outcome["trace"] == character_cut(trace.encode(), outcome_bound)


# --- every cut line is marked, by the file's bytes, whichever way it is sent --------------------

SMALL = 64  # line_bytes for the table: lines about it, each cut (or not) by the bound alone

# Lines about the bound: the cut falls before a character that would go over it, so that a line
# one byte too long (its last character a single byte) is cut by that byte.
AT_THE_BOUND = [
    b"a" * (SMALL - 1),
    b"a" * SMALL,
    b"a" * (SMALL + 1),
    b"a" * (SMALL + 2),
    b"a" * (SMALL + 3),
    b"a" * (SMALL - 1) + b"!",                                     # at the bound, its last a mark
    b"a" * SMALL + b"!",
    b"a" * (SMALL - 1) + "é".encode(),                             # a two-byte character across
    b"a" * (SMALL - 2) + "é".encode(),                             # ... and one ending at it
    b"a" * (SMALL - 2) + "€".encode() + b"b",                      # three bytes across
    b"a" * (SMALL - 1) + "€".encode(),
    b"a" * (SMALL - 3) + "😀".encode(),                            # four bytes across
    b"a" * (SMALL - 4) + "😀".encode(),                            # ... ending at it
    b"a" * (SMALL - 4) + "😀".encode() + b"z",
    "é€😀".encode() * 9,                                           # many characters, cut among them
    b"a" * (SMALL - 1) + "\ufffd".encode(),                        # a replacement character as such
    b"a" * SMALL + b"\xff",                                        # a byte that is no character
    b"a" * (SMALL - 1) + b"\xff\xfe",
    b"a" * (SMALL - 1) + b"\xe2\x82z",                             # a sequence cut short, across
    b"a" * (SMALL - 2) + b"\xf0\x9f\x98",                          # ... one cut short at the end
    b"\xff" * (SMALL + 1),
    b"\xff" * (SMALL * 1000),                                      # no characters, far longer
    b"\xe2\x82" * (SMALL * 500),
    b"\x01" * (SMALL * 100),                                       # six bytes of JSON each
    b"",
]

ROUTES = ["tail per line", "tail in batches", "read_lines", "page of a finished section",
          "finished section", "finished section in batches", "hand-over"]


async def sent_by(route, live, job, written):
    """The lines the route sends of the `written` ones (the task log's, or a section's of it),
    with the cuts its messages list."""
    path = job.run_dir / "TaskLog.Task-1"
    body = b"".join(line + b"\n" for line in written)
    client = await live.client()
    count = len(written)
    if route == "hand-over":
        # The section stops before its lines are written: its tail, which has sent none, reads
        # them, finds itself stopped, and hands them over to the finished section's reading.
        cmd = "section_log"
        path.write_bytes(b"setup\n")
        begin = len(b"setup\n")
        await job.event("start_section", **section(5, logs={"file": path.name, "begin": begin}))
        running = (await client.next("section"))["data"]
        await client.send("section_log", data=running, opts={"batch": True})
        await client.next("tail_start")
        await job.event("stop_section", **section(5, result="passed", stopped=True,
                                                  logs={"file": path.name, "begin": begin,
                                                        "size": len(body)}))
        await until(client, lambda: any(m["data"].get("result") == "passed"
                                        for m in client.of("section")), "the section's end")
        with open(path, "ab") as f:
            f.write(body + b"next section\n")
        await client.next("section_log", done=True)
        assert all(m["status"] == "passed" for m in client.of("section_log"))
        assert all(message_size(m) <= BOUND for m in client.of(cmd))
        return lines_and_cuts(client.of(cmd))
    path.write_bytes(body + b"last\n")
    count += 1
    if route in ("read_lines", "page of a finished section"):
        cmd = "read_lines" if route == "read_lines" else "section_log"
        while len(lines_and_cuts(client.of(cmd))[0]) < count:
            had = len(client.of(cmd))
            got = len(lines_and_cuts(client.of(cmd))[0])
            if cmd == "read_lines":
                await client.send(cmd, data={"kind": "tasklog", "from_line": got, "limit": 7})
            else:
                await client.send(cmd, data=dict(FINISHED, offset=got, limit=7))
            await until(client, lambda: len(client.of(cmd)) > had, "a page")
    elif route.startswith("tail"):
        cmd = "tasklog"
        await client.send("tasklog", **({"opts": {"batch": True}} if "batches" in route else {}))
    else:
        cmd = "section_log"
        await client.send("section_log", data=FINISHED,
                          **({"opts": {"batch": True}} if "batches" in route else {}))
    await until(client, lambda: len(lines_and_cuts(client.of(cmd))[0]) >= count, f"the lines by {route}")
    assert all(message_size(m) <= BOUND for m in client.of(cmd))
    lines, cuts = lines_and_cuts(client.of(cmd))
    assert lines[len(written):] == ["last\n"]
    return lines[:len(written)], cuts


@pytest.mark.asyncio
@pytest.mark.parametrize("route", ROUTES)
async def test_every_route_marks_every_cut_line_with_the_bytes_its_text_shows(live, job, limits, route):
    limits["line_bytes"] = SMALL
    lines, cuts = await sent_by(route, live, job, AT_THE_BOUND)
    assert len(lines) == len(AT_THE_BOUND)
    check_cut(lines, cuts, AT_THE_BOUND, line_bytes=SMALL)
    # Cut at the bound alone: the longest start of whole characters (a byte that is none one
    # of its own) within it, every longer line marked.
    assert cuts == [[i, len(data), kept_bytes(data, SMALL)] for i, data in enumerate(AT_THE_BOUND)
                    if len(data) > SMALL]


# Lines a message cannot hold whole as JSON though the bound keeps them: cut shorter, and
# still marked by the bytes of the file they show.
BEYOND_JSON = [
    b"\xff" * 300_000,                               # a replacement character (six bytes) each
    b"\x01" * 300_000,                               # escaped, six bytes each
    b"\xff\x01" * 150_000 + b"tail",
    ("\U0001f600\x01\x01" * 60_000).encode(),        # twelve bytes of JSON for four, six for one
    b"x" * LINE_BYTES + b"\xff" * 10,                 # cut by the bound alone
    b"\xe2\x82" * 150_000,                           # ... as these
]


@pytest.mark.asyncio
@pytest.mark.parametrize("route", ROUTES)
async def test_a_line_cut_to_fit_a_message_counts_what_it_shows_in_the_files_bytes(live, job, route):
    lines, cuts = await sent_by(route, live, job, BEYOND_JSON)
    check_cut(lines, cuts, BEYOND_JSON)
    assert [i for i, *_ in cuts] == list(range(len(BEYOND_JSON)))
    # What a message holds of lines of four to six bytes of JSON a byte (about 170,000 and
    # 250,000 of them), else the bound.
    shown = [entry[2] for entry in cuts]
    assert all(150_000 < n < 200_000 for n in shown[:3]) and 200_000 < shown[3] < LINE_BYTES
    assert shown[4:] == [LINE_BYTES, LINE_BYTES]


def about(bound):
    """Texts about a bound, as the table above has them: one short, at it, one to three past
    (the last character a single byte), a two- and a three-byte character across it."""
    return [b"a" * (bound - 1), b"a" * bound, b"a" * (bound + 1), b"a" * (bound + 2),
            b"a" * (bound + 3), b"a" * (bound - 1) + "é".encode(), b"a" * (bound - 2) + "€".encode()]


@pytest.mark.asyncio
async def test_the_archives_line_pages_and_outcome_route_mark_a_text_one_byte_past_their_bound(
        archive_dir):
    from test_server_content import get_json, outcomes_in, viewer
    from viewer_support import make_archive

    # A line page holds at most the largest byte page, line breaks included: a line alone on its
    # page is cut (and said to be) once its text passes that; a line exactly as long comes whole,
    # without its break, and is not said to be cut.
    page_bound = 1 << 20
    lines = about(page_bound - 1) + about(page_bound)
    make_archive(archive_dir / "lines.zip", "lines",
                 [(f"s{i}", "passed", line.decode() + "\n") for i, line in enumerate(lines)])
    async with viewer() as http:
        archive = await get_json(http, "/results/LOG0000001")
        records = {r["section_name"]: r for s in archive["scripts"] for r in s["sections"]}
        for i, line in enumerate(lines):
            page = await get_json(http, f"/results/LOG0000001/sections/{records[f's{i}']['id']}/log",
                                  unit="lines")
            if len(line) > page_bound:
                assert page["truncated"] is True, i
                assert page["file_content"] == [character_cut(line, page_bound)], i
            elif len(line) == page_bound:
                assert "truncated" not in page and page["file_content"] == [line.decode()], i
            else:
                assert "truncated" not in page and page["file_content"] == [line.decode() + "\n"], i
    (archive_dir / "lines.zip").unlink()

    # The outcome route cuts each text to its bound.
    outcome_bound = 256 * 1024
    traces = about(outcome_bound)
    cases = "".join(f'<testcase name="t{i}"><failure message="m">{trace.decode()}</failure></testcase>'
                    for i, trace in enumerate(traces))
    outcomes = [outcome for _, _, outcome in
                await outcomes_in(archive_dir, f'<testsuite name="big">{cases}</testsuite>')]
    assert [o["truncated"] for o in outcomes] == [len(t) > outcome_bound for t in traces]
    assert [o["trace"] for o in outcomes] == [character_cut(t, outcome_bound) for t in traces]


class GatedPool(ThreadPoolExecutor):
    """The server's pool of lookups by identity, every lookup held at a gate until the test
    opens it: whatever is served meanwhile does not wait for a lookup. Notes the id each
    lookup was for, in the order they came."""

    def __init__(self):
        super().__init__(max_workers=2)
        self.gate = threading.Event()
        self.ids = []

    def submit(self, fn, /, *args, **kwargs):
        self.ids.append(fn.keywords["file_id"] if "file_id" in fn.keywords else fn.args[-1])

        def gated():
            self.gate.wait(WAIT)
            return fn(*args, **kwargs)

        return super().submit(gated)


@pytest.mark.asyncio
async def test_forged_ids_in_a_large_directory_cost_their_sender_only(live, job, run_dir):
    job.write("TaskLog.Task-1", *[f"line {n}" for n in range(50)])
    for n in range(20_000):
        os.close(os.open(run_dir / f"entry-{n:05}", os.O_CREAT | os.O_WRONLY))
    forged, other_forged = (f"{os.stat(run_dir).st_dev}:{2**40 + n}:1700000000.5" for n in range(2))
    pool = live.app._lookup_pool = GatedPool()
    try:
        forger, other_forger, other = [await live.client() for _ in range(3)]
        for _ in range(5):
            await forger.send("read_lines", data={"kind": "tasklog", "file_id": forged})
        await forger.send("tasklog", opts={"batch": True, "file_id": forged, "from_line": 10})
        await eventually(lambda: pool.ids == [forged], "the forger's first lookup at the gate")
        await other_forger.send("read_lines", data={"kind": "tasklog", "file_id": other_forged})
        # Answered after the server took up the lookup asked before it, which waits in line.
        await other_forger.send("read_lines", data={"kind": "tasklog", "limit": 1})
        await other_forger.next("read_lines")
        # Another client is served meanwhile: lines by name, and a tail.
        for n in range(20):
            before = len(other.messages)
            await other.send("read_lines", data={"kind": "tasklog", "from_line": n, "limit": 1})
            assert (await other.next("read_lines", after=before))["data"] == [f"line {n}\n"]
        await other.send("tasklog", opts={"batch": True, "tail": 5})
        await other.until(lambda: lines_of(other, "tasklog") == [f"line {n}\n" for n in range(45, 50)],
                          "the other client's tail")
        assert pool.ids == [forged] and not forger.of("read_lines") and not forger.of("tail_file")
    finally:
        pool.gate.set()
    await forger.until(lambda: len(forger.of("read_lines")) == 5, "the forger's answers")
    assert all(m["data"] == [] and m["lost"] is True for m in forger.of("read_lines"))
    gone = await forger.next("tail_file")
    assert gone["data"] == {"state": "gone", "next_line": 10, "lost": True, "maybe": True}
    assert (await other_forger.next("read_lines", file_id=other_forged))["lost"] is True
    # One lookup at a time, each client in line for its next: the other forger's came second,
    # not after all of the first forger's.
    assert pool.ids == [forged, other_forged] + [forged] * 5
    pool.shutdown()


@pytest.mark.asyncio
@pytest.mark.parametrize("where", ["at its name", "held open, its name deleted"])
async def test_a_lookup_of_a_file_at_its_name_or_held_open_waits_for_no_forged_lookup(live, job, run_dir, where):
    """The page reads by id for earlier lines and when a pane comes back: where that file is at
    its name, or the viewer holds it open, no directory is read and no turn waited for."""
    log = job.write(NAME, *numbered("line", 0, 50))
    for n in range(20_000):
        os.close(os.open(run_dir / f"entry-{n:05}", os.O_CREAT | os.O_WRONLY))
    owner = await had(live, 50)
    if where != "at its name":
        log.unlink()
        await state(owner, "gone")
    asked = going_on(owner)
    forged, other_forged = (f"{os.stat(run_dir).st_dev}:{2**40 + n}:1700000000.5" for n in range(2))
    pool = live.app._lookup_pool = GatedPool()
    try:
        forger, other_forger, other = [await live.client() for _ in range(3)]
        await forger.send("read_lines", data={"kind": "tasklog", "file_id": forged})
        await eventually(lambda: pool.ids == [forged], "the forger's lookup at the gate")
        await other_forger.send("tasklog", data=NAME, opts={"batch": True, "file_id": other_forged,
                                                            "from_line": 10})
        # By the id of the owner's file: its earlier lines (with the token of what the owner was
        # sent), and a tail resumed on it.
        await other.send("read_lines", data={"kind": "tasklog", "from_line": 0, "limit": 3, **{
            key: asked[key] for key in ("file_id", "next_bytes", "digest")}})
        answer = await other.next("read_lines")
        assert answer["data"] == [f"line {n}\n" for n in range(3)] and "lost" not in answer
        await other.send("tasklog", data=NAME, opts={"batch": True, "file_id": asked["file_id"], "from_line": 45})
        started = await other.next("tail_start")
        assert started["data"]["file_id"] == asked["file_id"] and started["data"]["first_line"] == 45
        await other.until(lambda: lines_of(other, "tasklog") == [f"line {n}\n" for n in range(45, 50)],
                          "the resumed tail's lines")
        assert pool.ids == [forged] and not forger.of("read_lines") and not other_forger.of("tail_file")
    finally:
        pool.gate.set()
    assert (await forger.next("read_lines"))["lost"] is True
    assert (await other_forger.next("tail_file"))["data"]["lost"] is True
    pool.shutdown()
