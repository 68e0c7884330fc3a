"""A followed file written anew in place (opened with truncation and written again, the same
inode): the client is told as of a file cut below what was read, then gets the file's lines from
its first, whatever the new size and whatever its modification time says; a file whose bytes
stay as they were is followed on without a word. Real python-socketio clients, a real server,
the file written as a job's plain open(path, "w") writes it."""

import os

import pytest

from test_liveview_rotation import NAME, Pane, follow, lines_in
from test_liveview_socket import file_id, job, live, run_dir, serve  # noqa: F401  (fixtures)

OLD = [f"line {n}\n" for n in range(50)]


async def followed_old(live, job):
    """The job's log of OLD, and a client that follows it and has all its lines."""
    log = job.write(NAME, *(line.rstrip("\n") for line in OLD))
    client = await follow(live)
    await client.until(lambda: len(Pane(client).parts()[0][0]) >= len(OLD), "the file's lines")
    return log, client


def write_anew(path, lines, keep_time):
    """What a job's open(path, "w") does: the same file cut to nothing and written again, at
    once; `keep_time`: its modification time then set back to what it was."""
    was = os.stat(path)
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(lines))
    assert os.stat(path).st_ino == was.st_ino
    if keep_time:
        os.utime(path, ns=(was.st_atime_ns, was.st_mtime_ns))


# What the file holds once written anew, and whether its modification time is set back.
REWRITES = {
    # Other lines of the same lengths: the same size, and the same times as far as mtime goes.
    "as long, its time set back": ([f"LINE {n}\n" for n in range(50)], True),
    # More bytes than were read, in shorter lines: no line starts where the client's next did.
    "longer, of shorter lines": ([f"n {n}\n" for n in range(100)], False),
    # More lines past the client's place than one batch holds: a read that stops at the bound.
    "longer by more than a batch": ([f"n {n}\n" for n in range(3000)], False),
    "shorter": ([f"n {n}\n" for n in range(10)], False),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("how", list(REWRITES))
async def test_a_followed_file_written_anew_is_followed_again_from_its_first_line(live, job, run_dir, how):
    log, client = await followed_old(live, job)
    new, keep_time = REWRITES[how]
    write_anew(log, new, keep_time)
    # The job writes on: that line comes last, wherever the tail stood when the file changed.
    job.write(NAME, "written after")
    pane = Pane(client)
    await client.until(lambda: pane.parts()[-1][0][-1:] == ["written after\n"], "the line written after")
    assert pane.states() == [{"state": "gone", "next_line": len(OLD)},
                             {"state": "new", "file_id": file_id(log), "truncated": True}]
    (before, _), (between, _), (after, _) = pane.parts()
    # The old lines once each, none of the new file among them; the new file whole, from its first.
    assert before == OLD and between == []
    assert after == lines_in(log) == [*new, "written after\n"]


def write_over(path, lines):
    """The file's bytes written over with the same bytes, in place (nothing cut meanwhile), its
    modification time then set back."""
    was = os.stat(path)
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, "".join(lines).encode(), 0)
    finally:
        os.close(fd)
    os.utime(path, ns=(was.st_atime_ns, was.st_mtime_ns))


@pytest.mark.asyncio
async def test_a_followed_file_written_anew_as_long_is_told_with_nothing_written_after(live, job, run_dir):
    """The same size, the same modification time, and no write after it: only the look of the idle
    tail can tell it."""
    log, client = await followed_old(live, job)
    new = REWRITES["as long, its time set back"][0]
    write_anew(log, new, True)
    pane = Pane(client)
    await client.until(lambda: pane.parts()[-1][0][-1:] == new[-1:] and pane.states(), "the new file's last line")
    assert pane.states() == [{"state": "gone", "next_line": len(OLD)},
                             {"state": "new", "file_id": file_id(log), "truncated": True}]
    assert pane.parts()[-1][0] == new == lines_in(log)


# What changes the file's change time but none of its bytes.
SAME_BYTES = {
    "written over with the same lines, its time set back": lambda log: write_over(log, OLD),
    "its mode changed": lambda log: os.chmod(log, 0o640),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("how", list(SAME_BYTES))
async def test_a_followed_file_whose_bytes_stay_is_followed_on(live, job, run_dir, how):
    log, client = await followed_old(live, job)
    SAME_BYTES[how](log)
    job.write(NAME, "written after")
    pane = Pane(client)
    await client.until(lambda: pane.parts()[-1][0][-1:] == ["written after\n"], "the line written after")
    assert pane.states() == []
    assert pane.parts() == [([*OLD, "written after\n"], None)]
