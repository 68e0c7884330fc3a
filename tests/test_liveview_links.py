"""Names of a run directory that come to lead out of it: a followed log replaced by a link to a
file outside (with the client connected, away and resuming by either file's id, or asking
afresh), and a log's name swapped (rename with exchange) thousands of times a second among the
log, a link out, a FIFO and a directory while clients read lines by name and by both ids, resume
tails and follow the name. Nothing of the outside file ever reaches a client, a name that leads
out is a name with no file, and the server goes on serving. Real python-socketio clients, a real
server, real files; the swapping is done by another process."""

import asyncio
import ctypes
import json
import os
import subprocess
import sys

import pytest

from test_liveview_socket import (  # noqa: F401  (fixtures)
    WAIT, eventually, file_id, job, lines_of, live, run_dir, serve,
)

NAME = "x.log"
SECRET = "OUTSIDE"


@pytest.fixture
def outside(run_dir):
    """A file outside the run directory that no client may read."""
    path = run_dir.parent.parent / "outside.log"
    path.write_text("".join(f"{SECRET} {n}\n" for n in range(200)))
    return path


def nothing_outside(*clients):
    for client in clients:
        assert SECRET not in json.dumps(client.messages), client.messages


def held_open(path):
    """Whether this process (the server runs in it) has the file open."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == str(path):
                return True
        except OSError:
            pass
    return False


def inside_lines(first, count):
    return [f"inside {n}\n" for n in range(first, first + count)]


def batches(client, cmd="readfile"):
    return [m for m in client.messages if m.get("cmd") == cmd and m.get("batch")]


async def next_reply(client, before, cmds):
    return await client.until(
        lambda: next((m for m in client.messages[before:] if m.get("cmd") in cmds), None),
        f"one of {cmds}")


@pytest.mark.asyncio
async def test_a_followed_name_that_becomes_a_link_out_is_a_name_with_no_file(live, run_dir, outside):
    log = run_dir / NAME
    log.write_text("".join(inside_lines(0, 5)))
    client = await live.client()
    await client.send("readfile", data=NAME, opts={"batch": True})
    await client.until(lambda: lines_of(client, "readfile") == inside_lines(0, 5), "the first lines")
    # The job still holds its log open: it writes on into it once the name is a link.
    with open(log, "a") as job_log:
        log.unlink()
        log.symlink_to(outside)
        # A rotation-named link out beside it is no file in between either.
        (run_dir / f"{NAME}.1").symlink_to(outside)
        gone = await client.next("tail_file")
        assert gone["data"] == {"state": "gone", "next_line": 5}
        # Each line comes after the tail looked at the name again (and found no file at it).
        for n in range(5, 10):
            job_log.write(f"inside {n}\n")
            job_log.flush()
            await client.until(lambda: len(lines_of(client, "readfile")) == n + 1, f"line {n}")
    with open(outside, "a") as f:
        f.write(f"{SECRET} appended\n")
    log.unlink()
    log.write_text("fresh 0\n")
    renewed = await client.next("tail_file", after=client.messages.index(gone) + 1)
    assert renewed["data"] == {"state": "new", "file_id": file_id(log)}
    await client.until(lambda: lines_of(client, "readfile")[-1:] == ["fresh 0\n"], "the new file's line")
    assert lines_of(client, "readfile") == inside_lines(0, 10) + ["fresh 0\n"]
    nothing_outside(client)


@pytest.mark.asyncio
@pytest.mark.parametrize("by", ["the followed file's id", "the outside file's id"])
async def test_a_client_resuming_on_a_name_now_a_link_out_gets_nothing_of_it(live, run_dir, outside, by):
    log = run_dir / NAME
    log.write_text("".join(inside_lines(0, 5)))
    client = await live.client()
    await client.send("readfile", data=NAME, opts={"batch": True})
    await client.until(lambda: lines_of(client, "readfile") == inside_lines(0, 5), "the first lines")
    last = batches(client)[-1]
    followed = next(m["data"]["file_id"] for m in client.messages if m["cmd"] == "tail_start")
    await client.close()
    # The file goes once the viewer let go of it: not kept open for the client, it is gone.
    await eventually(lambda: not held_open(log), "the viewer letting go of the log")
    log.unlink()
    log.symlink_to(outside)

    back = await live.client()
    asked = followed if by == "the followed file's id" else file_id(outside)
    opts = {"batch": True, "file_id": asked, "from_line": 5}
    if by == "the followed file's id":
        opts.update(next_bytes=last["next_bytes"], digest=last["digest"])
    await back.send("readfile", data=NAME, opts=opts)
    gone = await back.next("tail_file")
    assert gone["data"] == {"state": "gone", "next_line": 5, "lost": True, "maybe": True}
    # Earlier lines by either id: none of the outside file's.
    for wanted in (followed, file_id(outside)):
        before = len(back.messages)
        await back.send("read_lines", data={"kind": "readfile", "name": NAME, "file_id": wanted,
                                            "from_line": 0, "limit": 50})
        reply = await back.next("read_lines", after=before)
        assert reply["data"] == [] and reply["lost"] is True
    log.unlink()
    log.write_text("fresh 0\n")
    renewed = await back.next("tail_file", after=back.messages.index(gone) + 1)
    assert renewed["data"] == {"state": "new", "file_id": file_id(log)}
    await back.until(lambda: lines_of(back, "readfile") == ["fresh 0\n"], "the new file's line")
    nothing_outside(client, back)


@pytest.mark.asyncio
@pytest.mark.parametrize("link", ["to a file outside", "to a directory outside", "in a chain"])
async def test_a_fresh_tail_of_a_name_that_leads_out_is_refused_with_the_reason(
        live, run_dir, outside, link):
    if link == "to a file outside":
        (run_dir / NAME).symlink_to(outside)
        name = NAME
    elif link == "to a directory outside":
        (run_dir / "logs").symlink_to(outside.parent, target_is_directory=True)
        name = f"logs/{outside.name}"
    else:
        (run_dir / "first").symlink_to(run_dir / "second")  # absolute, inside: followed
        (run_dir / "second").symlink_to(os.path.relpath(outside, run_dir))
        name = "first"
    client = await live.client()
    for cmd, opts in [("readfile", None), ("readfile", {"batch": True}), ("tasklog", {"tail": 10})]:
        before = len(client.messages)
        await client.send(cmd, data=name, **({"opts": opts} if opts else {}))
        refused = await client.next("error", after=before)
        assert "lies outside the run directory" in refused["data"], refused
    before = len(client.messages)
    await client.send("read_lines", data={"kind": "readfile", "name": name})
    refused = await client.next("error", after=before)
    assert "lies outside the run directory" in refused["data"], refused
    # A section whose log is that name: ended (whole, in batches, a page) or still running.
    ended = {"id": "5", "result": "passed", "stop_time": "2024-03-05T10:21:00", "log_file": name}
    for data, opts in [(ended, None), (ended, {"batch": True}), (dict(ended, limit=10), None),
                       ({"id": "6", "result": "running", "log_file": name}, {"batch": True})]:
        before = len(client.messages)
        await client.send("section_log", data=data, **({"opts": opts} if opts else {}))
        refused = await client.next("error", after=before)
        assert "lies outside the run directory" in refused["data"], refused
    nothing_outside(client)


@pytest.mark.asyncio
async def test_a_link_that_stays_inside_is_read_as_the_file_it_leads_to(live, run_dir):
    (run_dir / "logs").mkdir()
    (run_dir / "logs" / "task.log").write_text("".join(inside_lines(0, 3)))
    (run_dir / "latest").symlink_to(run_dir / "logs")  # absolute
    (run_dir / NAME).symlink_to("latest/../logs/task.log")  # relative, through the other
    client = await live.client()
    await client.send("read_lines", data={"kind": "readfile", "name": NAME})
    assert (await client.next("read_lines"))["data"] == inside_lines(0, 3)
    await client.send("readfile", data=NAME, opts={"batch": True})
    await client.until(lambda: lines_of(client, "readfile") == inside_lines(0, 3), "the lines")
    start = client.of("tail_start")[0]
    assert start["data"]["file_id"] == file_id(run_dir / "logs" / "task.log")


# --- the name swapped while clients ask ----------------------------------------------------------

# Exchanges the log's name with each of the others in turn (renameat2 with RENAME_EXCHANGE), as
# fast as it can, until SIGTERM; then puts the log back at its name and prints how many
# exchanges it made.
SWAPPER = r"""
import ctypes, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
exchange = libc.renameat2
exchange.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
AT_FDCWD, RENAME_EXCHANGE = -100, 2
name, others = os.fsencode(sys.argv[1]), [os.fsencode(n) for n in sys.argv[2:]]
stop = False
def term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, term)
print("ready", flush=True)
count = 0
while not stop:
    for other in others:
        if exchange(AT_FDCWD, name, AT_FDCWD, other, RENAME_EXCHANGE) == 0:
            count += 1
for other in others:
    if os.path.isfile(other) and not os.path.islink(other):
        exchange(AT_FDCWD, name, AT_FDCWD, other, RENAME_EXCHANGE)
print(count, flush=True)
"""


@pytest.mark.asyncio
async def test_a_name_swapped_among_a_link_out_a_fifo_and_a_directory_never_leads_out(
        live, run_dir, outside):
    log = run_dir / NAME
    log.write_text("".join(inside_lines(0, 100)))
    inside_id = file_id(log)
    (run_dir / "swap-link").symlink_to(outside)
    os.mkfifo(run_dir / "swap-fifo")
    (run_dir / "swap-dir").mkdir()

    follower = await live.client()
    await follower.send("readfile", data=NAME, opts={"batch": True})
    await follower.until(lambda: len(lines_of(follower, "readfile")) == 100, "the log's lines")
    last = batches(follower)[-1]

    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, NAME, "swap-link", "swap-fifo", "swap-dir"],
                               cwd=run_dir, stdout=subprocess.PIPE, text=True)
    readers = [await live.client() for _ in range(4)]
    asked = {"by name": 0, "by the log's id": 0, "by the outside id": 0, "resumed": 0}
    try:
        assert swapper.stdout.readline() == "ready\n"

        async def ask(client, what, data):
            for _ in range(150):
                before = len(client.messages)
                await client.send("read_lines", data={"kind": "readfile", "name": NAME, **data})
                await next_reply(client, before, {"read_lines", "error"})
                asked[what] += 1

        async def resume(client):
            for n in range(60):
                before = len(client.messages)
                wanted = inside_id if n % 2 else file_id(outside)
                opts = {"batch": True, "file_id": wanted, "from_line": 100}
                if wanted == inside_id:
                    opts.update(next_bytes=last["next_bytes"], digest=last["digest"])
                await client.send("readfile", data=NAME, opts=opts)
                await next_reply(client, before, {"tail_start", "tail_file", "error"})
                asked["resumed"] += 1

        await asyncio.wait_for(asyncio.gather(
            ask(readers[0], "by name", {}),
            ask(readers[1], "by the log's id", {"file_id": inside_id}),
            ask(readers[2], "by the outside id", {"file_id": file_id(outside)}),
            resume(readers[3])), WAIT * 3)
    finally:
        swapper.terminate()
        out, _ = swapper.communicate(timeout=WAIT)
    swaps = int(out.strip())
    assert swaps > 1000, swaps
    assert all(count > 0 for count in asked.values()), asked
    assert log.is_file() and not log.is_symlink() and file_id(log) == inside_id

    # Some answers were the log's own lines, none anything of the outside file.
    got = [line for m in readers[0].of("read_lines") + readers[1].of("read_lines") for line in m["data"]]
    assert set(got) <= set(inside_lines(0, 100)) and got
    assert all(m["data"] == [] and m["lost"] for m in readers[2].of("read_lines"))
    nothing_outside(follower, *readers)

    # The server goes on: the follower still follows the log, and a new reader is answered.
    with open(log, "a") as f:
        f.write("inside 100\n")
    await follower.until(lambda: lines_of(follower, "readfile")[-1:] == ["inside 100\n"], "the line after")
    assert [line for line in lines_of(follower, "readfile") if line != "inside 100\n"] == inside_lines(0, 100)
    after = await live.client()
    await after.send("read_lines", data={"kind": "readfile", "name": NAME, "from_line": 99})
    assert (await after.next("read_lines"))["data"] == ["inside 99\n", "inside 100\n"]
    nothing_outside(follower, after)


@pytest.mark.asyncio
async def test_a_tail_of_a_name_behind_too_many_links_gives_the_reason_a_read_gives(live, run_dir):
    """l0 -> l1 -> ... -> l40 -> the log: 41 links from l0, 40 from l1 (the most a name may pass)."""
    (run_dir / NAME).write_text("".join(inside_lines(0, 3)))
    for n in range(41):
        (run_dir / f"l{n}").symlink_to(f"l{n + 1}" if n < 40 else NAME)
    client = await live.client()
    await client.send("read_lines", data={"kind": "readfile", "name": "l1"})
    assert (await client.next("read_lines"))["data"] == inside_lines(0, 3)
    before = len(client.messages)
    await client.send("read_lines", data={"kind": "readfile", "name": "l0"})
    read = await client.next("error", after=before)
    assert "Too many levels of symbolic links" in read["data"], read
    for cmd, opts in [("readfile", None), ("readfile", {"batch": True}), ("tasklog", {"tail": 10})]:
        before = len(client.messages)
        await client.send(cmd, data="l0", **({"opts": opts} if opts else {}))
        refused = await client.next("error", after=before)
        assert "Too many levels of symbolic links" in refused["data"], refused
        assert refused["data"].split(cmd + ".", 1)[1] == read["data"].split("read_lines.", 1)[1], refused
    assert not client.of("tail_start")


@pytest.mark.asyncio
async def test_the_run_directory_is_the_one_the_viewer_started_on_whatever_is_put_at_its_path(
        live, run_dir, outside):
    (run_dir / NAME).write_text("".join(inside_lines(0, 3)))
    elsewhere = outside.parent / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / NAME).write_text(f"{SECRET} at the name\n")
    (elsewhere / "other.log").write_text(f"{SECRET} beside it\n")
    client = await live.client()
    # The job renames its run directory and puts a link to another directory at its path.
    moved = run_dir.with_name(run_dir.name + ".moved")
    run_dir.rename(moved)
    run_dir.symlink_to(elsewhere, target_is_directory=True)

    await client.send("read_lines", data={"kind": "readfile", "name": NAME})
    assert (await client.next("read_lines"))["data"] == inside_lines(0, 3)
    await client.send("readfile", data=NAME, opts={"batch": True})
    await client.until(lambda: lines_of(client, "readfile") == inside_lines(0, 3), "the first lines")
    with open(moved / NAME, "a") as job_log:
        job_log.write("inside 3\n")
    await client.until(lambda: lines_of(client, "readfile") == inside_lines(0, 4), "the line written on")
    await client.send("files")
    listing = await client.next("files")
    names = json.dumps(listing["data"])
    assert NAME in names and "other.log" not in names, listing
    before = len(client.messages)
    await client.send("read_lines", data={"kind": "readfile", "name": "other.log"})
    assert (await next_reply(client, before, {"read_lines", "error"}))["cmd"] == "error"
    nothing_outside(client)
