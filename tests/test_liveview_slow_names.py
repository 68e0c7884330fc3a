"""A name a job made slow to look at costs its own tail only: the idle tail's looks at it leave the
event loop, and another client's read_lines and a plain HTTP request are answered while such a
look waits. The name lies on a file system of the test's own (slow_fs: every answer takes
milliseconds, and a gate holds them), so that "while a look waits" is an event, not a measure."""

import asyncio
import os
import subprocess
import sys
import threading
from pathlib import Path

import aiohttp
import pytest
import pytest_asyncio

from test_liveview_socket import (  # noqa: F401  (fixtures)
    WAIT, eventually, job, lines_of, live, run_dir, serve,
)

HERE = Path(__file__).resolve().parent


class SlowFs:
    """slow_fs.py serving `mountpoint`, driven through its stdin and stdout."""

    def __init__(self, process):
        self.process = process
        self.looks = []  # (opcode, thread id) of each look, in order
        self.held = []  # thread id of each request held at the gate
        self.said = []
        self._news = asyncio.Event()
        self._reading = asyncio.ensure_future(self._read())

    async def _read(self):
        while line := await self.process.stdout.readline():
            words = line.decode().split()
            self.said.append(words)
            if words[0] == "look":
                self.looks.append((words[1], int(words[2])))
            elif words[0] == "held":
                self.held.append(int(words[1]))
            self._news.set()
        self._news.set()

    async def until(self, test, what):
        async def waiting():
            while not (value := test()):
                if self.process.returncode is not None or self._reading.done():
                    raise AssertionError(f"slow_fs ended waiting for {what}: {self.said[-5:]}")
                self._news.clear()
                await self._news.wait()
            return value
        try:
            return await asyncio.wait_for(waiting(), WAIT)
        except asyncio.TimeoutError:
            raise AssertionError(f"never {what}; slow_fs said {self.said[-30:]}") from None

    async def tell(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        await self.process.stdin.drain()


@pytest_asyncio.fixture
async def slow_fs(run_dir):
    mountpoint = run_dir / "slow"
    mountpoint.mkdir()
    process = await asyncio.create_subprocess_exec(
        sys.executable, str(HERE / "slow_fs.py"), str(mountpoint),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    fs = SlowFs(process)
    try:
        said = await fs.until(lambda: fs.said and fs.said[0], "its start")
        if said[0] == "cannot mount":
            pytest.skip(f"no FUSE mount allowed here (errno {said[1]})")
        yield fs
    finally:
        if process.returncode is None:
            process.stdin.close()
            await asyncio.wait_for(process.wait(), WAIT)
        fs._reading.cancel()
        # (it unmounts as it ends; lazily, should it have been killed)
        subprocess.run(["umount", "-l", str(mountpoint)], stderr=subprocess.DEVNULL, check=False)


def at_the_file(looks):
    """The threads that looked at job.log, in order (the mount's own root anyone may look at)."""
    return [tid for what, tid in looks if what in ("job.log", "2")]


def looked_from_loop_then_elsewhere(looks, loop):
    """Whether a look at job.log from the loop's thread came before one from another thread."""
    tids = at_the_file(looks)
    return loop in tids and any(tid != loop for tid in tids[tids.index(loop):])


async def answered(live, client, n):
    """Another client's read_lines and a plain HTTP request, each answered."""
    before = len(client.messages)
    await client.send("read_lines", data={"kind": "tasklog", "from_line": n, "limit": 1})
    assert (await client.next("read_lines", after=before))["data"] == [f"line {n}\n"]
    async with aiohttp.ClientSession() as session:
        async with session.get(live.url + "/") as response:
            assert response.status == 404  # (the live view's own app serves no page)


@pytest.mark.asyncio
@pytest.mark.parametrize("then", ["goes on", "stopped", "disconnected"])
async def test_a_slow_names_look_holds_up_no_other_client(live, job, run_dir, slow_fs, then):
    job.write("TaskLog.Task-1", *[f"line {n}" for n in range(20)])
    loop = threading.get_native_id()
    follower = await live.client()
    await follower.send("readfile", data="slow/job.log", opts={"batch": True})
    await follower.until(lambda: len(lines_of(follower, "readfile")) == 10, "the slow file's lines")
    # Idle, the tail looked at its name from the loop, found the look slow, and looks from
    # elsewhere since.
    await slow_fs.until(lambda: looked_from_loop_then_elsewhere(slow_fs.looks, loop),
                        "a look from the loop, then one from another thread")
    # From now on a look from the loop would wait (and the loop with it): the tail looks on, and
    # the other clients are served.
    await slow_fs.tell(f"hold {loop}")
    seen = len(at_the_file(slow_fs.looks))
    other = await live.client()
    for n in range(2):
        await answered(live, other, n)
    await slow_fs.until(lambda: len(at_the_file(slow_fs.looks)) >= seen + 3, "the tail's next looks")
    assert not slow_fs.held and ["opened alone"] not in slow_fs.said
    # A look of the tail's that waits holds up no one either.
    await slow_fs.tell("close")
    await slow_fs.until(lambda: slow_fs.held, "a look held at the gate")
    assert loop not in slow_fs.held
    await answered(live, other, 2)
    # Answered while the look still waited (the gate opens by itself only after long).
    assert ["opened alone"] not in slow_fs.said
    if then == "stopped":
        await follower.send("stop_tailing", data={"event_name": "readfile", "name": "slow/job.log"})
    elif then == "disconnected":
        await follower.close()
        await follower.until(lambda: follower.gone, "the disconnection")
    await slow_fs.tell("append slow line 10")
    await slow_fs.tell("open")
    if then == "goes on":
        await follower.until(lambda: lines_of(follower, "readfile")[-1:] == ["slow line 10\n"],
                             "the line written while the look waited")
    else:
        # The look let go, the tail ends: the server answers on.
        await eventually(lambda: not live.app._tails and not live.app._stopping, "the tail's end")
    await answered(live, other, 3)
    assert ["opened alone"] not in slow_fs.said
