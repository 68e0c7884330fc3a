"""A followed file rotated while a job writes into it: the live view names the file it follows
(tail_start's and "new"'s file_id), a client that comes back resuming on a file that was
replaced meanwhile gets the rest of the old file (or is told its rest is lost), then "new"
and the new file from its first line; a job that reopens its log late has every line sent;
a file cut below what was read comes back flagged "truncated". Real python-socketio clients
really disconnected and reconnected, a real server, a forked job writing as the test says."""

import asyncio
import os
import signal
import subprocess
import sys

import pytest

from test_liveview_socket import (  # noqa: F401  (fixtures)
    WAIT, Client, eventually, file_id, job, live, run_dir, section, serve, sid_of, statx_identity,
)

NAME = "TaskLog.Task-1"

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
                                       **({} if how.startswith("renamed away") else {"lost": True})})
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
    ({"from_line": 40}, {"state": "gone", "next_line": 40, "lost": True}),
    ({"from_line": 40, "file_id": "1:2"}, {"state": "gone", "next_line": 40, "lost": True}),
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
        assert gone["data"] == {"state": "gone", "next_line": 5, "lost": True}
        assert not back.of("tail_start") and not back.of("section_log")
    await eventually(lambda: not live.app._tails.get(sid_of(live, back)), "the tail ending")
    job.write(NAME, "more of another file")
    await back.send("get_testsuite")  # answered after anything a tail would have sent
    await back.next("get_testsuite")
    assert back.of("tail_file") == [gone]
    assert "another file\n" not in str(back.messages)
