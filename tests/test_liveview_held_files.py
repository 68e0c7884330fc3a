"""The files the live view holds open, and what a client may hand back to find them: a followed
file that lost its name is let go when its time is up, also when no client does anything; one
view never finds another view's files by their identity; a token or a name that has no UTF-8
form is never taken for a valid one. Real python-socketio clients against real servers on run
directories the test writes; the server's open descriptors read from /proc."""

import os

import pytest
import pytest_asyncio

from zerith.log.commands import archive
from zerith.log.commands._liveview_socket import LiveViewSIO
from test_liveview_rotation import NAME, Pane, going_on, gone_away, had, lines_in, numbered, state
from test_liveview_socket import (  # noqa: F401  (fixtures)
    Job, eventually, file_id, job, live, run_dir, serve, sid_of,
)


def open_deleted(path):
    """How many of this process's descriptors hold `path` open after it was deleted."""
    wanted = f"{path} (deleted)"
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == wanted
        except OSError:
            pass  # closed meanwhile
    return count


@pytest.fixture
def keep_seconds():
    """Sets how long the viewer keeps followed files that lost their name; puts it back after."""
    before = archive._keep_deleted()

    def setting(seconds, most=None):
        archive._keep_deleted(seconds, most)

    yield setting
    archive._keep_deleted(*before)


@pytest.mark.asyncio
async def test_kept_deleted_files_are_let_go_on_time_on_a_quiet_viewer(live, job, run_dir, keep_seconds):
    """Three followed logs deleted while followed, their clients gone: each is held open a while
    for a client that may come back, then closed when its time is up, though no client starts or
    ends a tail meanwhile."""
    keep_seconds(4)
    logs = []
    for n in range(3):
        log = job.write(f"app-{n}.log", *numbered("line", 0, 5))
        client = await live.client()
        await client.send("readfile", data=log.name, opts={"batch": True})
        await client.until(lambda: sum(len(m["data"]) for m in client.of("readfile")) == 5, "five lines")
        log.unlink()
        await state(client, "gone")
        await gone_away(live, client)
        logs.append(log)
    # Kept: the last client has only just gone.
    assert open_deleted(logs[-1]) == 1
    assert not any(live.app._tails.values())
    await eventually(lambda: not any(open_deleted(log) for log in logs), "the kept files closed")


@pytest.mark.asyncio
async def test_the_most_files_kept_holds_the_newest(live, job, run_dir, keep_seconds):
    keep_seconds(600, most=1)
    logs = []
    for n in range(2):
        log = job.write(f"app-{n}.log", "line 0")
        client = await live.client()
        await client.send("readfile", data=log.name, opts={"batch": True})
        await client.next("readfile")
        log.unlink()
        await state(client, "gone")
        await gone_away(live, client)
        logs.append(log)
    # The last tail lets go of its file once its stream is closed, which may come a little after
    # its client is gone: until then that file is held by the tail, and the first by the kept.
    await eventually(lambda: [open_deleted(log) for log in logs] == [0, 1], "the newest file the one kept")
    assert [open_deleted(log) for log in logs] == [0, 1]


@pytest_asyncio.fixture
async def other_view(tmp_path, serve):
    """A second live view in the same process, over a run directory of its own."""
    other_dir = tmp_path / "other" / "runinfo" / "nightly-18"
    other_dir.mkdir(parents=True)
    other_job = Job(other_dir)
    await other_job.reporter.start()
    view = await serve(other_dir, reporter=other_job.reporter)
    yield view, other_job
    await other_job.reporter.close()


# What became of the first view's file before a client of the other view names it: followed
# and deleted (its tail holding it), or deleted and its client gone (kept for a while).
HOLDERS = ["followed", "kept"]


@pytest.mark.asyncio
@pytest.mark.parametrize("holder", HOLDERS)
async def test_a_view_never_finds_another_views_file_by_its_identity(live, job, run_dir, other_view, holder):
    view, other_job = other_view
    log = job.write(NAME, *numbered("secret", 0, 20))
    owner = await had(live, 20)
    asked = going_on(owner)
    log.unlink()
    await state(owner, "gone")
    if holder == "kept":
        await gone_away(live, owner)
    assert open_deleted(log) == 1
    other_job.write(NAME, *numbered("mine", 0, 30))

    client = await view.client()
    await client.send("read_lines", data={"kind": "tasklog", "from_line": 0, "limit": 10, **{
        key: asked[key] for key in ("file_id", "next_bytes", "digest")}})
    answer = await client.next("read_lines")
    assert answer["data"] == [] and answer["lost"] is True

    await client.send("tasklog", data=NAME, opts=asked)
    pane = Pane(client)
    await client.until(lambda: pane.parts()[-1][0][-1:] == ["mine 29\n"], "its own file's last line")
    assert not client.of("tail_start")
    assert [s["state"] for s in pane.states()] == ["gone", "new"] and pane.states()[0]["lost"] is True
    assert not any("secret" in line for lines, _ in pane.parts() for line in lines)
    # Its own view still finds it.
    reader = await live.client()
    await reader.send("read_lines", data={"kind": "tasklog", "from_line": 0, "limit": 3, **{
        key: asked[key] for key in ("file_id", "next_bytes", "digest")}})
    assert (await reader.next("read_lines"))["data"] == [f"secret {n}\n" for n in range(3)]


@pytest.mark.asyncio
async def test_a_run_directory_given_as_text_is_taken_as_a_path(run_dir, job, serve):
    view = await serve(str(run_dir), reporter=job.reporter)
    assert view.app.runinfo_dir == run_dir
    job.write(NAME, *numbered("line", 0, 4))
    client = await view.client()
    await client.send("read_lines", data={"kind": "tasklog", "from_line": 1, "limit": 2})
    assert (await client.next("read_lines"))["data"] == ["line 1\n", "line 2\n"]


@pytest.mark.asyncio
async def test_a_token_that_cannot_be_checked_does_not_hold(live, job, run_dir):
    """The file was rewritten in place with other lines of the same lengths while the client was
    away; the client hands back a token that has no UTF-8 form. The file is not taken for the
    client's: its rest is said lost and the file followed again from its first line."""
    log = job.write(NAME, *numbered("A line", 10, 20))
    client = await had(live, 20)
    await gone_away(live, client)
    opts = {**going_on(client), "digest": "\udcff"}
    with open(log, "r+") as f:
        f.write("".join(f"B line {n}\n" for n in range(10, 30)))
    assert lines_in(log)[0] == "B line 10\n"

    back = await live.client()
    await back.send("tasklog", data=NAME, opts=opts)
    pane = Pane(back)
    await back.until(lambda: pane.parts()[-1][0][-1:] == ["B line 29\n"], "the file's last line")
    # Whether it held more than the client had before it was rewritten, nothing tells.
    assert pane.states() == [{"state": "gone", "next_line": 20, "lost": True, "maybe": True},
                             {"state": "new", "truncated": True, "file_id": file_id(log)}]
    assert pane.parts()[-1][0] == lines_in(log)

    await back.send("read_lines", data={"kind": "tasklog", "from_line": 0, "limit": 5,
                                        "file_id": opts["file_id"], "next_bytes": opts["next_bytes"],
                                        "digest": "\udcff"})
    answer = await back.next("read_lines")
    assert answer["data"] == [] and answer["lost"] is True


# A name or a file identity without a UTF-8 form, where a client gives it, and the reason it gets.
UNENCODABLE = {
    "tasklog name": ("tasklog", {"data": "Task\udcff.log"}, "the file name 'Task\\udcff.log' cannot be encoded as UTF-8"),
    "readfile name": ("readfile", {"data": "\ud800"}, "the file name '\\ud800' cannot be encoded as UTF-8"),
    "tail file_id": ("tasklog", {"data": NAME, "opts": {"from_line": 3, "file_id": "1:\udcff"}},
                     "file_id '1:\\udcff' cannot be encoded as UTF-8"),
    "read_lines name": ("read_lines", {"data": {"kind": "readfile", "name": "a\udcff"}},
                        "the name 'a\\udcff' cannot be encoded as UTF-8"),
    "read_lines file_id": ("read_lines", {"data": {"kind": "tasklog", "file_id": "\udcff"}},
                           "file_id '\\udcff' cannot be encoded as UTF-8"),
    "section log file": ("section_log", {"data": {"id": "7", "log_file": "x\udcff", "result": "running"}},
                         "the log file's name 'x\\udcff' cannot be encoded as UTF-8"),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("case", list(UNENCODABLE))
async def test_a_name_or_identity_without_utf8_gets_a_reason_that_says_so(live, job, run_dir, case):
    job.write(NAME, "line 0")
    cmd, fields, reason = UNENCODABLE[case]
    client = await live.client()
    await client.send(cmd, **fields)
    error = await client.next("error")
    assert reason in error["data"]
    # The connection serves on.
    await client.send("read_lines", data={"kind": "tasklog"})
    assert (await client.next("read_lines"))["data"] == ["line 0\n"]
