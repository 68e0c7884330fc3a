"""A followed file rotated while a job writes into it: the live view names the file it follows
(tail_start's and "new"'s file_id), a client that comes back resuming on a file that was
replaced meanwhile gets the rest of the old file (or is told its rest is lost), then "new"
and the new file from its first line; a job that reopens its log late has every line sent;
a file cut below what was read comes back flagged "truncated". Real python-socketio clients
really disconnected and reconnected, a real server, a forked job writing as the test says."""

import asyncio
import bz2
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

from test_liveview_socket import (  # noqa: F401  (fixtures)
    WAIT, Client, eventually, file_id, job, live, run_dir, section, serve, sid_of, statx_identity,
)

NAME = "TaskLog.Task-1"
# What a client is told of the rest of its file when that is nowhere and nothing says how far it went.
LOST = {"lost": True, "maybe": True}

# The job: appends "line N" (N counting on across files) to its log every 2 ms, the file kept
# open; on SIGHUP it reopens the log by its name (creating it when there is none), as a job
# told by logrotate's postrotate does; on SIGTERM it stops after a whole line.
WRITER = r"""
import os, signal, sys, time
path = sys.argv[1]
reopen = stop = False
def hup(*_):
    global reopen
    reopen = True
def term(*_):
    global stop
    stop = True
signal.signal(signal.SIGHUP, hup)
signal.signal(signal.SIGTERM, term)
f = open(path, "a", buffering=1)
print("ready", flush=True)
n = 0
while not stop:
    if reopen:
        reopen = False
        f.close()
        f = open(path, "a", buffering=1)
    f.write(f"line {n}\n")
    n += 1
    time.sleep(0.002)
f.close()
"""


class Writer:
    def __init__(self, path):
        self.path = path
        self.process = subprocess.Popen([sys.executable, "-c", WRITER, str(path)],
                                        stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "ready\n"

    def reopen(self):
        self.process.send_signal(signal.SIGHUP)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(WAIT)


@pytest.fixture
def writer(run_dir):
    started = []

    def start(name=NAME):
        w = Writer(run_dir / name)
        started.append(w)
        return w

    yield start
    for w in started:
        w.stop()




def lines_in(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines(keepends=True)


async def grows(path, count, what):
    """Waits until the file holds `count` lines."""
    await eventually(lambda: os.path.exists(path) and len(lines_in(path)) >= count, what)


class Pane:
    """What one client got of one tail, cut at its tail_file messages: the lines of each file
    in the order they came, each batch checked to be numbered on from the one before."""

    def __init__(self, client, cmd="tasklog"):
        self.client, self.cmd = client, cmd

    def parts(self):
        parts, lines, next_line = [], [], None
        for m in self.client.messages:
            if m["cmd"] == "tail_start":
                next_line = m["data"].get("first_line", 0)
            elif m["cmd"] == "tail_file":
                parts.append((lines, m["data"]))
                lines = []
                if m["data"]["state"] == "new":
                    next_line = 0
                else:
                    next_line = m["data"]["next_line"]
            elif m["cmd"] == self.cmd:
                assert m["first_line"] == next_line, (m, next_line)
                lines += m["data"]
                next_line += len(m["data"])
        parts.append((lines, None))
        return parts

    def states(self):
        return [m["data"] for m in self.client.messages if m["cmd"] == "tail_file"]


async def follow(live, opts=None, cmd="tasklog"):
    client = await live.client()
    await client.send(cmd, data=NAME, opts={"batch": True, **(opts or {})})
    return client


async def state(client, name):
    """The first tail_file message saying this state."""
    return await client.until(
        lambda: next((m for m in client.of("tail_file") if m["data"]["state"] == name), None),
        f"tail_file {name}")


async def stop_and_collect(client, w, run_dir, files, pane):
    """Stops the job, then waits until the pane holds the last line written."""
    w.stop()
    last = lines_in(files[-1])[-1]
    await client.until(lambda: pane.parts()[-1][0][-1:] == [last], "the last line written")


# --- rotated while the client is away ----------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("how", [
    "renamed away, created by the job",     # the old file is still there under another name
    "renamed out of the directory",         # the old file cannot be found
    "removed, created by the job later",    # no file of the name when the client comes back
    "removed, created by the job meanwhile",  # the new file may take the inode the old one freed
    "cut to nothing",                       # copytruncate: the same file, fewer lines
])
async def test_a_client_resuming_on_a_rotated_file_never_goes_on_in_another_file(
        live, job, run_dir, writer, how):
    log, old = run_dir / NAME, run_dir / f"{NAME}.1"
    w = writer()
    client = await follow(live)
    start = await client.next("tail_start")
    assert start["data"] == {"start_bytes": 0, "first_line": 0, "file_id": file_id(log)}
    old_id = start["data"]["file_id"]
    await client.until(lambda: len(Pane(client).parts()[0][0]) >= 200, "some lines")
    await client.close()
    had = Pane(client).parts()[0][0]
    resume = len(had)
    await grows(log, resume + 300, "lines written while the client is away")

    later = False
    if how == "renamed away, created by the job":
        log.rename(old)
        await grows(old, resume + 500, "lines written on into the renamed file")
        w.reopen()
    elif how == "renamed out of the directory":
        log.rename(run_dir.parent / "elsewhere.log")
        w.reopen()
    elif how == "removed, created by the job later":
        log.unlink()
        later = True
    elif how == "removed, created by the job meanwhile":
        if not statx_identity(log)[1]:
            pytest.skip("the file system keeps no birth time: a reused inode looks like the same file")
        log.unlink()
        w.reopen()
        # More lines than the client had: only the file's identity tells it is another file.
        await grows(log, resume + 100, "the new file's lines")
    elif how == "cut to nothing":
        os.truncate(log, 0)
    if not later:
        await grows(log, 100, "the new file's lines")
    if how == "cut to nothing":
        # Held while the client comes back: the file holds fewer lines than it had.
        w.process.send_signal(signal.SIGSTOP)

    back = await live.client()
    await back.send("tasklog", data=NAME, opts={"batch": True, "from_line": resume, "file_id": old_id})
    pane = Pane(back)
    await back.next("tail_file", data={"state": "gone", "next_line": len(lines_in(old)) if
                                       how.startswith("renamed away") else resume,
                                       **({} if how.startswith("renamed away") else LOST)})
    if later:
        await asyncio.sleep(0.5)  # the server looks for the file meanwhile, more than once
        assert back.messages[-1]["cmd"] == "tail_file" and not back.of("tasklog")
        w.reopen()
        await grows(log, 100, "the new file's lines")
    new = await back.next("tail_file", data={"state": "new", "file_id": file_id(log),
                                             **({"truncated": True} if how == "cut to nothing" else {})})
    if how.startswith("renamed"):  # a removed file's number may go to the next one
        assert new["data"]["file_id"] != old_id
    w.process.send_signal(signal.SIGCONT)
    await stop_and_collect(back, w, run_dir, [log], pane)

    parts = pane.parts()
    before, after = [line for part, _ in parts[:-1] for line in part], parts[-1][0]
    if how.startswith("renamed away"):
        # The rest of the old file, where it lies now, then the new one: every line once.
        assert back.of("tail_start")[0]["data"] == {
            "start_bytes": sum(len(line.encode()) for line in had), "first_line": resume,
            "file_id": old_id}
        assert before == lines_in(old)[resume:]
        assert had + before + after == lines_in(old) + lines_in(log)
    else:
        assert not back.of("tail_start") and before == []
    assert after == lines_in(log)
    assert [s["state"] for s in pane.states()] == ["gone", "new"]


@pytest.mark.asyncio
@pytest.mark.parametrize("opts, gone", [
    ({}, {"state": "gone", "next_line": 0}),
    ({"from_line": 40}, {"state": "gone", "next_line": 40, **LOST}),
    ({"from_line": 40, "file_id": "1:2"}, {"state": "gone", "next_line": 40, **LOST}),
    ({"tail": 10}, {"state": "gone", "next_line": 0}),
])
@pytest.mark.parametrize("cmd", ["tasklog", "readfile"])
async def test_a_file_not_there_when_asked_is_waited_for(live, job, run_dir, cmd, opts, gone):
    client = await follow(live, opts, cmd)
    assert (await client.next("tail_file"))["data"] == gone
    await asyncio.sleep(0.5)  # the server looks for the file meanwhile, more than once
    assert [m["cmd"] for m in client.messages] == ["connect_successfully", "tail_file"]
    job.write(NAME, *[f"line {n}" for n in range(30)])
    new = await client.next("tail_file", data={"state": "new", "file_id": file_id(run_dir / NAME)})
    pane = Pane(client, cmd)
    await client.until(lambda: len(pane.parts()[-1][0]) == 30, "the new file's lines")
    assert pane.parts()[-1][0] == lines_in(run_dir / NAME)
    assert [m["data"] for m in client.of("tail_file")] == [gone, new["data"]]
    assert not client.of("error") and not client.of("tail_start")


# --- rotated while the client follows ----------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("away", [False, True])
async def test_a_job_that_reopens_late_loses_no_line(live, job, run_dir, writer, away):
    """logrotate's create, the job told late: it writes on into the renamed file until it
    reopens its log. Every line of both files reaches the client once, in order (with `away`
    the client is cut off while the job writes into the renamed file and resumes on it)."""
    log, old = run_dir / NAME, run_dir / f"{NAME}.1"
    w = writer()
    client = await follow(live)
    old_id = (await client.next("tail_start"))["data"]["file_id"]
    await client.until(lambda: len(Pane(client).parts()[0][0]) >= 100, "some lines")
    log.rename(old)
    await state(client, "gone")
    gone_at = len(Pane(client).parts()[0][0])
    if away:
        await client.close()
        had = Pane(client).parts()
        await grows(old, gone_at + 300, "lines written on into the renamed file")
        client = await live.client()
        resume = len(had[0][0]) + len(had[1][0])
        await client.send("tasklog", data=NAME,
                          opts={"batch": True, "from_line": resume, "file_id": old_id})
        await client.next("tail_start")
    else:
        # Lines the job writes on into the renamed file come after "gone", numbered on.
        await client.until(lambda: len(Pane(client).parts()[-1][0]) >= 300, "lines after gone")
    w.reopen()
    await grows(log, 200, "the reopened log's lines")
    pane = Pane(client)
    await stop_and_collect(client, w, run_dir, [log], pane)

    got = [line for part, _ in (had if away else []) for line in part]
    got += [line for part, _ in pane.parts() for line in part]
    assert got == lines_in(old) + lines_in(log)
    states = pane.states()
    assert states[-1] == {"state": "new", "file_id": file_id(log)}
    assert [s["state"] for s in states] == ["gone", "new"]
    if away:
        assert had[0][1] == {"state": "gone", "next_line": gone_at}
        # Resumed on the renamed file, the tail may reach its end before the job reopens: it
        # says "gone" there, and what the job still writes into it comes after, numbered on.
        assert states[0]["state"] == "gone" and set(states[0]) == {"state", "next_line"}
        assert resume <= states[0]["next_line"] <= len(lines_in(old))
    else:
        assert states[0] == {"state": "gone", "next_line": gone_at}


@pytest.mark.asyncio
async def test_a_file_cut_below_what_was_read_comes_back_flagged(live, job, run_dir, writer):
    """copytruncate: the new file's divider is told that lines may be missing. The lines
    written between the tail's last read and the cut are in neither file the client gets."""
    log, copy = run_dir / NAME, run_dir / f"{NAME}.1"
    w = writer()
    client = await follow(live)
    await client.until(lambda: len(Pane(client).parts()[0][0]) >= 2_000, "lines enough")
    with open(log, "rb") as f:
        content = f.read()
    copy.write_bytes(content)
    os.truncate(log, 0)
    await client.next("tail_file", data={"state": "new", "file_id": file_id(log), "truncated": True})
    pane = Pane(client)
    await stop_and_collect(client, w, run_dir, [log], pane)
    (before, gone), (between, new), (after, _) = pane.parts()
    # The old file's lines in order from its first, as far as they were read; the cut file's
    # lines all, from its first.
    assert gone == {"state": "gone", "next_line": len(before)} and between == []
    assert before == [f"line {n}\n" for n in range(len(before))]
    assert lines_in(copy)[:len(before)] == before[:len(lines_in(copy))]
    assert new == {"state": "new", "file_id": file_id(log), "truncated": True}
    assert after == lines_in(log)


# --- a followed section whose task log was replaced while the client was away ------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("found", [True, False])
async def test_a_resumed_section_tail_on_a_replaced_log_ends_with_its_own_rest(
        live, job, run_dir, found):
    log, old = run_dir / NAME, run_dir / f"{NAME}.1"
    job.write(NAME, "setup")
    begin = job.size(NAME)
    job.write(NAME, *[f"ping {n}" for n in range(5)])
    client = await live.client()
    await job.event("start_section", **section(5, logs={"file": NAME, "begin": begin}))
    running = (await client.next("section"))["data"]
    await client.send("section_log", data=running, opts={"batch": True})
    start = await client.next("tail_start")
    assert start["data"] == {"start_bytes": begin, "first_line": 0, "file_id": file_id(log)}
    await client.until(lambda: len(Pane(client, "section_log").parts()[0][0]) == 5, "the lines")
    await client.close()

    job.write(NAME, "ping 5", "ping 6")
    log.rename(old if found else run_dir.parent / "elsewhere.log")
    job.write(NAME, "another file")
    back = await live.client()
    await back.send("section_log", data=running,
                    opts={"batch": True, "from_line": 5, "file_id": start["data"]["file_id"]})
    gone = await back.next("tail_file")
    if found:
        assert gone["data"] == {"state": "gone", "next_line": 7}
        assert back.of("tail_start")[0]["data"]["file_id"] == start["data"]["file_id"]
        assert Pane(back, "section_log").parts()[0][0] == ["ping 5\n", "ping 6\n"]
    else:
        assert gone["data"] == {"state": "gone", "next_line": 5, **LOST}
        assert not back.of("tail_start") and not back.of("section_log")
    await eventually(lambda: not live.app._tails.get(sid_of(live, back)), "the tail ending")
    job.write(NAME, "more of another file")
    await back.send("get_testsuite")  # answered after anything a tail would have sent
    await back.next("get_testsuite")
    assert back.of("tail_file") == [gone]
    assert "another file\n" not in str(back.messages)


# --- where a client that comes back goes on ----------------------------------------------------


def going_on(client, cmd="tasklog"):
    """What a page sends to go on after a lost connection: the line after the last it got, the
    file it was reading, and where that line starts in it with the token of the bytes before."""
    last = client.of(cmd)[-1]
    named = [m["data"]["file_id"] for m in client.messages
             if m["cmd"] == "tail_start" or (m["cmd"] == "tail_file" and m["data"]["state"] == "new")]
    return {"batch": True, "from_line": last["first_line"] + len(last["data"]), "file_id": named[-1],
            "next_bytes": last["next_bytes"], "digest": last["digest"]}


async def had(live, count):
    """A client that followed the task log until it had `count` lines (and went on following)."""
    client = await follow(live)
    await client.until(lambda: sum(len(m["data"]) for m in client.of("tasklog")) >= count, f"{count} lines")
    return client


async def gone_away(live, client):
    """The client leaves, and the server has ended its tail (a file deleted before that would be
    kept open for it a while)."""
    sid = sid_of(live, client)
    await client.close()
    await eventually(lambda: not live.app._tails.get(sid), "the tail ending")


def held_here(path):
    """Whether a descriptor of this process (the viewer's server runs in it) is on the file at `path`."""
    at = os.stat(path)
    for fd in os.listdir("/proc/self/fd"):
        try:
            st = os.fstat(int(fd))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (at.st_dev, at.st_ino):
            return True
    return False


def numbered(word, first, count):
    return [f"{word} {n}" for n in range(first, first + count)]


# What is done to the followed file while the client is away (it had 20 lines), and whether the
# client's tail then goes on at its line 20.
REFILLS = {
    "grown on": True,
    # copytruncate, and the job wrote on past the client's line: the same file, other lines.
    "cut and written anew past the client's line": False,
    # Other lines of the same lengths: the client's next line starts where it did.
    "cut and written anew as long": False,
    # What the client had, written again: the file holds it, and goes on from there.
    "cut and written again with the same lines": True,
}


@pytest.mark.asyncio
@pytest.mark.parametrize("how", list(REFILLS))
async def test_a_resumed_tail_goes_on_only_where_the_file_holds_what_the_client_had(live, job, run_dir, how):
    log = job.write(NAME, *numbered("line", 0, 20))
    client = await had(live, 20)
    await client.close()
    opts = going_on(client)
    assert opts["next_bytes"] == log.stat().st_size and opts["from_line"] == 20
    if how != "grown on":
        (run_dir / f"{NAME}.1").write_bytes(log.read_bytes())
        os.truncate(log, 0)
    word = {"cut and written anew as long": "LINE", "cut and written anew past the client's line": "new"}.get(how, "line")
    job.write(NAME, *numbered(word, 0 if how != "grown on" else 20, 50 if word == "new" else 25 if how != "grown on" else 5))

    back = await live.client()
    await back.send("tasklog", data=NAME, opts=opts)
    pane = Pane(back)
    last = lines_in(log)[-1]
    await back.until(lambda: pane.parts()[-1][0][-1:] == [last], "the file's last line")
    if REFILLS[how]:
        assert back.of("tail_start")[0]["data"] == {"start_bytes": opts["next_bytes"], "first_line": 20,
                                                    "file_id": opts["file_id"]}
        assert pane.parts() == [(lines_in(log)[20:], None)]
    else:
        # The way of a file cut below what was read: lines are said lost, then the file again from its
        # first line, below a divider.
        assert not back.of("tail_start")
        assert pane.states() == [{"state": "gone", "next_line": 20, **LOST},
                                 {"state": "new", "file_id": opts["file_id"], "truncated": True}]
        assert pane.parts()[-1][0] == lines_in(log)


# Two rotations while the client is away (it had 20 lines of the first file, 30 were written): the
# first file, the one in between and the one at the name now, as the rotation left them.
BETWEEN = ["renamed on each time", "the first file deleted by the second rotation",
           "the file in between compressed"]


@pytest.mark.asyncio
@pytest.mark.parametrize("how", BETWEEN)
async def test_files_rotated_in_between_come_in_order_each_from_its_first_line(live, job, run_dir, how):
    log, one, two = run_dir / NAME, run_dir / f"{NAME}.1", run_dir / f"{NAME}.2"
    job.write(NAME, *numbered("first", 0, 20))
    client = await had(live, 20)
    await gone_away(live, client)
    opts = going_on(client)
    job.write(NAME, *numbered("first", 20, 10))
    first = lines_in(log)
    # Each file is last written a second after the one before (as rotated logs are, hours apart).
    when = log.stat().st_mtime_ns
    log.rename(one)
    second_id = file_id(job.write(NAME, *numbered("second", 0, 10)))
    second = lines_in(log)
    os.utime(log, ns=(when + 10**9, when + 10**9))
    if how == "the first file deleted by the second rotation":
        one.unlink()
    else:
        one.rename(two)
    log.rename(one)
    if how == "the file in between compressed":
        with open(one, "rb") as plain, gzip.open(run_dir / f"{NAME}.1.gz", "wb") as packed:
            packed.write(plain.read())
        os.utime(run_dir / f"{NAME}.1.gz", ns=(when + 10**9, when + 10**9))
        one.unlink()
    third_id = file_id(job.write(NAME, *numbered("third", 0, 5)))
    os.utime(log, ns=(when + 2 * 10**9, when + 2 * 10**9))

    back = await live.client()
    await back.send("tasklog", data=NAME, opts=opts)
    pane = Pane(back)
    await back.until(lambda: pane.parts()[-1][0][-1:] == ["third 4\n"], "the last file's last line")
    parts = pane.parts()
    if how == "renamed on each time":
        assert back.of("tail_start")[0]["data"]["file_id"] == opts["file_id"]
        assert [p[0] for p in parts] == [first[20:], [], second, lines_in(log)]
        assert pane.states() == [{"state": "gone", "next_line": 30}, {"state": "new", "file_id": second_id},
                                 {"state": "new", "file_id": third_id}]
    elif how == "the first file deleted by the second rotation":
        assert not back.of("tail_start")
        assert [p[0] for p in parts] == [[], [], second, lines_in(log)]
        assert pane.states() == [{"state": "gone", "next_line": 20, **LOST},
                                 {"state": "new", "file_id": second_id}, {"state": "new", "file_id": third_id}]
    else:
        assert [p[0] for p in parts] == [first[20:], [], lines_in(log)]
        assert pane.states() == [{"state": "gone", "next_line": 30},
                                 {"state": "new", "file_id": third_id, "skipped": True}]


# Rotations as logrotate makes them.


def compress(path, how):
    """`path` compressed beside itself, the plain file then deleted, as logrotate's `compress` does: by the
    gzip or bzip2 program (which keep the file's times) or by Python's gzip or bz2 module (a new file,
    written now). Gives the compressed file."""
    if how in ("gzip program", "bzip2 program"):
        program = how.split()[0]
        subprocess.run([program, str(path)], check=True)
        return path.with_name(path.name + (".gz" if program == "gzip" else ".bz2"))
    module, extension = {"gzip module": (gzip, ".gz"), "bzip2 module": (bz2, ".bz2")}[how]
    packed = path.with_name(path.name + extension)
    with open(path, "rb") as plain, module.open(packed, "wb") as out:
        shutil.copyfileobj(plain, out)
    path.unlink()
    return packed


def rotate(log, compressing=None, delay=True, keep=None):
    """logrotate's numbered rotation: NAME.N (compressed or not) becomes NAME.N+1, from the highest down
    (those past `keep` deleted), and the log becomes NAME.1; with `compressing` the plain NAME.2 is then
    compressed (delaycompress), or NAME.1 (`delay` false)."""
    rotated = []
    for path in log.parent.iterdir():
        match = re.fullmatch(re.escape(log.name) + r"\.(\d+)(\.gz|\.bz2)?", path.name)
        if match:
            rotated.append((int(match.group(1)), match.group(2) or "", path))
    for number, extension, path in sorted(rotated, reverse=True):
        if keep is not None and number >= keep:
            path.unlink()
        else:
            path.rename(log.with_name(f"{log.name}.{number + 1}{extension}"))
    log.rename(log.with_name(f"{log.name}.1"))
    plain = log.with_name(f"{log.name}.{2 if delay else 1}")
    if compressing and plain.exists():
        compress(plain, compressing)


def against_their_names(older, newer):
    """The older file last changed a second after the newer one (touched, or copied with its times)."""
    when = newer.stat().st_mtime_ns + 10**9
    os.utime(older, ns=(when, when))


# The client had 20 lines of its file, 30 were written; while it is away, files of the name follow that
# are rotated as the case says, the older of them last changed after the newer: the files in between come
# in the order of their names.
ORDERS = ["numbered, the client's file renamed on", "numbered, the client's file deleted",
          "dated, the client's file renamed on"]


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ORDERS)
async def test_files_rotated_in_between_come_in_the_order_of_their_names(live, job, run_dir, how):
    log = run_dir / NAME
    job.write(NAME, *numbered("first", 0, 20))
    if how.endswith("deleted") and not statx_identity(log)[1]:
        pytest.skip("the file system keeps no birth time: what came after a file gone is not known")
    client = await had(live, 20)
    await gone_away(live, client)
    opts = going_on(client)
    job.write(NAME, *numbered("first", 20, 10))
    first = lines_in(log)
    files = []  # each file after the client's: its id and lines, and where it lies now
    for k, word in enumerate(["second", "third", "fourth"][:3 if how.endswith("deleted") else 2]):
        if how.startswith("dated"):
            log.rename(log.with_name(f"{NAME}-2024121{6 + k}"))
        else:
            rotate(log, keep=2 if how.endswith("deleted") else None)
        path = job.write(NAME, *numbered(word, 0, 10 + k))
        files.append((file_id(path), lines_in(path)))
    if how.startswith("dated"):
        against_their_names(run_dir / f"{NAME}-20241216", run_dir / f"{NAME}-20241217")
    else:
        against_their_names(run_dir / f"{NAME}.2", run_dir / f"{NAME}.1")
    last = files[-1][1][-1]

    back = await live.client()
    await back.send("tasklog", data=NAME, opts=opts)
    pane = Pane(back)
    await back.until(lambda: pane.parts()[-1][0][-1:] == [last], "the last file's last line")
    if how.endswith("deleted"):
        gone, rest = {"state": "gone", "next_line": 20, **LOST}, []
        assert not back.of("tail_start")
    else:
        gone, rest = {"state": "gone", "next_line": 30}, first[20:]
        assert back.of("tail_start")[0]["data"]["file_id"] == opts["file_id"]
    assert pane.states() == [gone] + [{"state": "new", "file_id": id_} for id_, _ in files]
    assert [part for part, _ in pane.parts()] == [rest, []] + [lines for _, lines in files]


# logrotate's delaycompress while the client is away (it had 20 lines of its file, 30 were written): an
# older file rotated before, compressed by the first of `rotations` rotations, each compressing the file
# the one before rotated, the client's file too. The client's rest cannot be read ("lost": for sure where
# its copy is told, a gzip file holding more than the client had; "maybe" where not); of the files
# after it, those compressed are passed over ("skipped" on the next), the others come whole. Also when the
# client hands back no token of its bytes, and with a compression not read here: then the compressed
# file older than every readable one is taken for the client's.
COPIES = [(2, "gzip program", True), (2, "gzip module", True), (3, "gzip program", True),
          (3, "gzip module", True), (2, "gzip module", False), (2, "bzip2 module", True)]


@pytest.mark.asyncio
@pytest.mark.parametrize("rotations, compressing, token", COPIES)
async def test_the_compressed_copy_of_the_clients_file_is_no_file_in_between(live, job, run_dir, rotations,
                                                                              compressing, token):
    log = run_dir / NAME
    job.write(f"{NAME}.1", *numbered("older", 0, 40))
    job.write(NAME, *numbered("first", 0, 20))
    if not statx_identity(log)[1] and (compressing.startswith("bzip2") or not token):
        pytest.skip("the file system keeps no birth time: what came after a file gone is not known")
    client = await had(live, 20)
    await gone_away(live, client)
    opts = going_on(client)
    if not token:
        del opts["next_bytes"], opts["digest"]
    job.write(NAME, *numbered("first", 20, 10))
    files = []
    for k in range(rotations):
        rotate(log, compressing)
        path = job.write(NAME, *numbered(f"file{k + 1}", 0, 10 + k))
        files.append((file_id(path), lines_in(path)))
    assert sorted(p.name for p in run_dir.iterdir() if p.name.startswith(f"{NAME}.")) == [
        f"{NAME}.1"] + [f"{NAME}.{n}{'.bz2' if compressing.startswith('bzip2') else '.gz'}"
                        for n in range(2, rotations + 2)]

    back = await live.client()
    await back.send("tasklog", data=NAME, opts=opts)
    pane = Pane(back)
    await back.until(lambda: pane.parts()[-1][0][-1:] == [files[-1][1][-1]], "the last file's last line")
    assert not back.of("tail_start")
    # Two rotations: the file in between, then the file at the name. Three: the first file after the
    # client's is compressed, said so before the next.
    shown = files[-2:]
    # Its copy told by the client's bytes holds lines the client did not get; one taken for it only may
    # hold none.
    rest = {"lost": True} if token and compressing.startswith("gzip") else LOST
    assert pane.states() == [{"state": "gone", "next_line": 20, **rest},
                             {"state": "new", "file_id": shown[0][0], **({"skipped": True} if rotations == 3 else {})},
                             {"state": "new", "file_id": shown[1][0]}]
    assert [part for part, _ in pane.parts()] == [[], []] + [lines for _, lines in shown]


@pytest.mark.asyncio
@pytest.mark.parametrize("compressing", ["gzip program", "gzip module"])
@pytest.mark.parametrize("after", [None, "compressed", "plain"])
async def test_the_compressed_copy_of_a_deleted_file_the_viewer_holds_is_no_file_in_between(
        live, job, run_dir, compressing, after):
    """logrotate's compress without delaycompress: the followed file renamed, compressed and deleted at
    once, the viewer holding it open. Its copy is none of the files in between (told by the file held, with
    no token of the client's while it stays). With `after` the client leaves then, and the file after it
    is rotated while it is away, `compressed` too (said skipped: its time, kept by the gzip program, says it
    was written after the client's file, a second later as rotated logs are hours later) or `plain` (it
    comes whole)."""
    log = run_dir / NAME
    job.write(NAME, *numbered("first", 0, 20))
    client = await had(live, 20)
    when = log.stat().st_mtime_ns
    rotate(log, compressing, delay=False)
    assert not (run_dir / f"{NAME}.1").exists()
    await state(client, "gone")
    back, between = client, []
    if after:
        await gone_away(live, client)
        opts = going_on(client)
        path = job.write(NAME, *numbered("second", 0, 10))
        os.utime(path, ns=(when + 10**9, when + 10**9))
        if after == "plain":
            between = [(file_id(path), lines_in(path))]
        rotate(log, compressing if after == "compressed" else None, delay=False)
    new_id = file_id(job.write(NAME, *numbered("new", 0, 5)))
    if after:
        back = await live.client()
        await back.send("tasklog", data=NAME, opts=opts)
    pane = Pane(back)
    await back.until(lambda: pane.parts()[-1][0][-1:] == ["new 4\n"], "the new file's last line")
    if after:
        assert back.of("tail_start")[0]["data"]["file_id"] == opts["file_id"]
    assert pane.states() == [{"state": "gone", "next_line": 20}] + [
        {"state": "new", "file_id": id_} for id_, _ in between] + [
        {"state": "new", "file_id": new_id, **({"skipped": True} if after == "compressed" else {})}]
    assert [part for part, _ in pane.parts()][-1 - len(between):] == [lines for _, lines in between] + [
        numbered_lines("new", 5)]


@pytest.mark.asyncio
@pytest.mark.parametrize("late", [False, True])
async def test_a_deleted_file_the_client_had_to_its_end_is_not_said_lost(live, job, run_dir, late):
    """The file was deleted while the client followed it (the job still writing into it), the client
    went away, and a new file of the name came: back, the client gets what was written into the old
    file meanwhile (`late`), then the new file; no line is said lost, for none is."""
    log = job.write(NAME, *numbered("line", 0, 20))
    old_id = file_id(log)
    with open(log, "a", buffering=1) as writing:
        client = await had(live, 20)
        log.unlink()
        await state(client, "gone")
        writing.write("line 20\n")
        await client.until(lambda: Pane(client).parts()[-1][0] == ["line 20\n"], "the line after gone")
        await client.close()
        opts = going_on(client)
        if late:
            writing.write("line 21\n")
    new_id = file_id(job.write(NAME, *numbered("new", 0, 5)))
    assert new_id != old_id

    back, pane = await back_until_new(live, opts)
    assert back.of("tail_start")[0]["data"]["file_id"] == old_id
    assert [p[0] for p in pane.parts()] == [["line 21\n"] if late else [], [], numbered_lines("new", 5)]
    assert pane.states() == [{"state": "gone", "next_line": 22 if late else 21}, {"state": "new", "file_id": new_id}]


async def back_until_new(live, opts):
    """A client come back with `opts`, once its pane holds the new file's five lines."""
    back = await live.client()
    await back.send("tasklog", data=NAME, opts=opts)
    pane = Pane(back)
    await back.until(lambda: pane.parts()[-1][0][-1:] == ["new 4\n"], "the new file's last line")
    return back, pane


def numbered_lines(word, count):
    return [f"{line}\n" for line in numbered(word, 0, count)]


def members(path, *counts):
    """`path` compressed beside itself by the gzip program as members one after another, each of the
    next `counts` lines, the plain file then deleted. Gives the compressed file."""
    lines = lines_in(path)
    packed = path.with_name(path.name + ".gz")
    with open(packed, "wb") as out:
        first = 0
        for count in counts:
            part = "".join(lines[first:first + count]).encode()
            out.write(subprocess.run(["gzip", "-c"], input=part, capture_output=True, check=True).stdout)
            first += count
    assert first == len(lines)
    path.unlink()
    return packed


# The client had every line of its file (20); while it is away, `more` lines are written into the file,
# which is then rotated and compressed as the case says (the program and its arguments; "members": by the
# gzip program as members of lines split at `split`), and a new file comes at the name. How far the copy
# goes is read to its end (a member's trailer gives only its own length, modulo 2^32): no further than
# the client had, nothing is lost; further, the rest is lost, and so it is said; a copy that cannot be
# read to its end (bzip2) tells nothing. Renamed only, the file itself is found and read to its end.
COMPRESSED = {
    "renamed only": (0, None, {}),
    "gzip": (0, ["gzip"], {}),
    "gzip -1 -n": (0, ["gzip", "-1", "-n"], {}),
    "gzip, two members": (0, ("members", 10, 10), {}),
    "gzip, more than the client had": (10, ["gzip"], {"lost": True}),
    "gzip -1 -n, more than the client had": (10, ["gzip", "-1", "-n"], {"lost": True}),
    # The first member ends where the client's lines do.
    "gzip, more in a second member": (10, ("members", 20, 10), {"lost": True}),
    "bzip2": (0, ["bzip2"], LOST),
    "bzip2, more than the client had": (10, ["bzip2"], LOST),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("how", list(COMPRESSED))
async def test_a_compressed_copy_that_holds_no_more_than_the_client_had_loses_nothing(live, job, run_dir, how):
    more, compressing, lost = COMPRESSED[how]
    log, one = run_dir / NAME, run_dir / f"{NAME}.1"
    job.write(NAME, *numbered("first", 0, 20))
    client = await had(live, 20)
    await gone_away(live, client)
    opts = going_on(client)
    assert opts["next_bytes"] == log.stat().st_size
    job.write(NAME, *numbered("first", 20, more))
    log.rename(one)
    if compressing and compressing[0] == "members":
        members(one, *compressing[1:])
    elif compressing:
        subprocess.run([*compressing, str(one)], check=True)
    assert one.exists() is (compressing is None)
    new_id = file_id(job.write(NAME, *numbered("new", 0, 5)))

    back, pane = await back_until_new(live, opts)
    rest = numbered_lines("first", 20 + more)[20:] if compressing is None else []
    assert pane.states() == [{"state": "gone", "next_line": 20 + len(rest), **lost},
                             {"state": "new", "file_id": new_id}]
    assert [part for part, _ in pane.parts()] == [rest, [], numbered_lines("new", 5)]
    assert bool(back.of("tail_start")) is (compressing is None)


def born(path):
    """The birth time the server names a file by, in nanoseconds."""
    seconds, fraction = file_id(path).split(":")[2].split(".")
    return int(seconds) * 10**9 + int(fraction)


# logrotate's create and compress: the log renamed NAME.1, a new one (the client's file, which it follows
# to its end) created, then NAME.1 compressed: a new file, born after the client's. While the client is
# away its file goes (`gone`) and another comes at the name. The compressed file holds the lines of the
# file before the client's, last written (as the case sets it) before the client's file was born: the
# time kept on the copy (the gzip and bzip2 programs keep it, `gzip -n` too), or the one in its header
# (`gzip -c`, a copy with a time of its own), tells so, and it is none of the files in between. Where
# nothing tells (no time in the header, the copy's own time; the header's time the second the client's
# file was born), it is taken for one, and said to be one that may have had lines.
WRITTEN_BEFORE = {
    "gzip": (["gzip"], -2, False),
    "gzip -n": (["gzip", "-n"], -2, False),
    "gzip -c": ("gzip -c", -2, False),
    "bzip2": (["bzip2"], -2, False),
    "gzip -n -c": ("gzip -n -c", -2, True),
    "gzip -c, in the second the client's file was born": ("gzip -c", 0, True),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("gone", ["deleted", "moved to another directory"])
@pytest.mark.parametrize("how", list(WRITTEN_BEFORE))
async def test_a_compressed_file_written_before_the_clients_was_born_is_none_in_between(
        live, job, run_dir, tmp_path, how, gone):
    compressing, seconds, guessed = WRITTEN_BEFORE[how]
    log, one = run_dir / NAME, run_dir / f"{NAME}.1"
    job.write(NAME, *numbered("zeroth", 0, 10))
    if not statx_identity(log)[1]:
        pytest.skip("the file system keeps no birth time: what came after a file gone is not known")
    client = await had(live, 10)
    log.rename(one)
    await state(client, "gone")
    mine = job.write(NAME, *numbered("first", 0, 20))
    await state(client, "new")
    await client.until(lambda: Pane(client).parts()[-1][0][-1:] == ["first 19\n"], "the client's file's lines")
    # The file before it, last written `seconds` whole seconds from its birth's second.
    when = (born(mine) // 10**9 + seconds) * 10**9
    os.utime(one, ns=(when, when))
    if isinstance(compressing, str):
        with open(one.with_name(one.name + ".gz"), "wb") as out:
            subprocess.run([*compressing.split(), str(one)], stdout=out, check=True)
        one.unlink()
    else:
        subprocess.run([*compressing, str(one)], check=True)
    packed = next(run_dir.glob(f"{NAME}.1.*"))
    assert (packed.stat().st_mtime_ns == when) is (not isinstance(compressing, str))
    await gone_away(live, client)
    # The ended tail's reads may still hold its file a moment (a worker's look under way): only a
    # file the viewer no longer holds is out of its reach once it goes.
    await eventually(lambda: not held_here(log), "the ended tail's file closed")
    opts = going_on(client)
    if gone == "deleted":
        log.unlink()
    else:
        log.rename(tmp_path / "elsewhere.log")
    new_id = file_id(job.write(NAME, *numbered("new", 0, 5)))

    back, pane = await back_until_new(live, opts)
    assert not back.of("tail_start")
    # The client's file is gone: whether it held lines it did not get, nothing tells.
    passed_over = {"skipped": True, "maybe": True} if guessed else {}
    assert pane.states() == [{"state": "gone", "next_line": 20, **LOST},
                             {"state": "new", "file_id": new_id, **passed_over}]
    assert [part for part, _ in pane.parts()] == [[], [], numbered_lines("new", 5)]


# The file a client shows, and what became of it before it asks for earlier lines of it: whether
# they can still be read, and from which file.
READS = {
    "its name leads to a new file": "old",
    "deleted, its tail reading on": "old",
    "deleted, no tail holding it": "lost",
    "cut and written anew": "lost",
    "asked for by name only": "new",
}


@pytest.mark.asyncio
@pytest.mark.parametrize("how", list(READS))
async def test_earlier_lines_come_only_from_the_file_the_client_shows(live, job, run_dir, how):
    log = job.write(NAME, *numbered("old", 0, 30))
    old = lines_in(log)
    client = await had(live, 30)
    asked = going_on(client)
    if how != "deleted, its tail reading on":
        await gone_away(live, client)
    if how == "its name leads to a new file" or how == "asked for by name only":
        log.rename(run_dir / f"{NAME}.1")
    elif how.startswith("deleted"):
        log.unlink()
        if how == "deleted, its tail reading on":
            await state(client, "gone")
    else:
        os.truncate(log, 0)
    job.write(NAME, *numbered("new", 0, 30))

    reader = client if how == "deleted, its tail reading on" else await live.client()
    data = {"kind": "tasklog", "from_line": 5, "limit": 10}
    if how != "asked for by name only":
        data.update(file_id=asked["file_id"], next_bytes=asked["next_bytes"], digest=asked["digest"])
    await reader.send("read_lines", data=data)
    answer = await reader.next("read_lines")
    expected = {"old": old[5:15], "new": lines_in(log)[5:15], "lost": []}[READS[how]]
    assert answer["data"] == expected
    assert answer.get("lost", False) is (READS[how] == "lost")
    assert answer.get("file_id") == data.get("file_id")


@pytest.mark.asyncio
async def test_a_file_found_beside_its_name_holding_other_lines_is_none_of_the_clients(live, job, run_dir):
    """The client's file is found by its identity under another name (where no birth time is kept,
    another file on its freed inode looks so too), but it holds other lines than the client had: its
    lines are none of the client's, and the client is told its rest is lost, then follows the file
    at the name from its first line."""
    log, aside = run_dir / NAME, run_dir / f"{NAME}.1"
    job.write(NAME, *numbered("line", 0, 20))
    client = await had(live, 20)
    await gone_away(live, client)
    opts = going_on(client)
    log.rename(aside)
    os.truncate(aside, 0)
    job.write(aside.name, *numbered("other", 0, 40))
    new_id = file_id(job.write(NAME, *numbered("new", 0, 5)))

    back, pane = await back_until_new(live, opts)
    assert not back.of("tail_start")
    assert pane.states() == [{"state": "gone", "next_line": 20, **LOST}, {"state": "new", "file_id": new_id}]
    assert [p[0] for p in pane.parts()] == [[], [], numbered_lines("new", 5)]
