"""A job's reporter socket wherever its run directory lies: bound by the demo job and reached by
the live view through paths longer than a Unix socket's address can hold."""

import asyncio
import errno
import os
import pathlib
import re
import socket
import subprocess
import sys

import pytest
import socketio
from aiohttp import web

import zerith.reporter
from zerith.log.commands._liveview_socket import LiveViewSIO
from zerith.reporter import Explorer, ReportClient, demo, socket_address

from viewer_support import DemoJob, ViewProcess, viewer_env

NS = "/liveview"
WAIT = 120  # seconds before a wait counts as hung; never a measure of speed
LIMIT = zerith.reporter.SOCKET_PATH_LIMIT


def deep(base, name="run-1"):
    """A directory under `base` whose reporter socket's path is well over the limit (and over 120
    characters whatever `base` is)."""
    path = base / ("workspace-" + "w" * 50) / ("pipeline-" + "p" * 50) / name
    path.mkdir(parents=True)
    assert len(str(path / "reporter.sock")) > max(LIMIT, 120) + 10
    return path


def descriptor(address):
    match = re.fullmatch(r"/proc/self/fd/(\d+)/reporter\.sock", address)
    assert match, address
    return int(match.group(1))


@pytest.mark.parametrize("kind", [str, os.fspath, lambda p: p, os.fsencode])
def test_a_path_within_the_limit_is_its_own_address(kind):
    # Short paths are used as they stand: nothing is opened, so the directory need not exist.
    base = pathlib.Path("/run/zerith-jobs")
    path = base / ("r" * (LIMIT - len(f"{base}//reporter.sock"))) / "reporter.sock"
    assert len(str(path)) == LIMIT
    with socket_address(kind(path)) as address:
        assert address == str(path)


def test_a_socket_past_the_limit_is_bound_and_reached_through_its_directory(tmp_path):
    path = deep(tmp_path) / "reporter.sock"
    # The fault this mends: the plain path cannot even be tried.
    with socket.socket(socket.AF_UNIX) as plain, pytest.raises(OSError, match="path too long"):
        plain.bind(str(path))
    with socket.socket(socket.AF_UNIX) as server:
        with socket_address(path) as address:
            assert len(address) <= LIMIT
            held = descriptor(address)
            server.bind(address)
        # The directory's descriptor lasts only as long as the block; the socket stays bound.
        with pytest.raises(OSError) as closed:
            os.fstat(held)
        assert closed.value.errno == errno.EBADF
        assert path.is_socket()
        server.listen()
        with socket.socket(socket.AF_UNIX) as client:
            with socket_address(path) as address:
                client.connect(address)
            accepted, _ = server.accept()
            with accepted:
                client.sendall(b"ping")
                assert accepted.recv(4) == b"ping"


def test_a_path_it_cannot_shorten_is_refused_naming_the_path_and_the_limit(tmp_path, monkeypatch):
    path = deep(tmp_path) / "reporter.sock"
    monkeypatch.setattr(zerith.reporter, "_FD_DIR", str(tmp_path / "no-descriptors-here"))
    with pytest.raises(OSError) as refused:
        with socket_address(path):
            pass
    assert refused.value.errno == errno.ENAMETOOLONG and refused.value.filename == str(path)
    assert f"{LIMIT}-byte limit" in str(refused.value)


def test_a_socket_name_past_the_limit_on_its_own_is_refused(tmp_path):
    path = tmp_path / ("s" * (LIMIT + 1))
    with pytest.raises(OSError) as refused:
        with socket_address(path):
            pass
    assert refused.value.errno == errno.ENAMETOOLONG and refused.value.filename == str(path)
    assert f"{LIMIT}-byte limit" in str(refused.value)


def test_the_reporter_client_says_which_socket_is_not_there(tmp_path):
    client = ReportClient(socketpath=deep(tmp_path) / "reporter.sock")
    with pytest.raises(FileNotFoundError):
        client.connect()
    assert client._socket is None


# --- the demo job and the live view, in a run directory deep down --------------------------------


class Client:
    """A browser stand-in on "/liveview": keeps every liveview message and the end of the run."""

    def __init__(self):
        self.sio = socketio.AsyncClient(reconnection=False)
        self.messages = []
        self.terminated = []
        self.sio.on("liveview", self.messages.append, namespace=NS)
        self.sio.on("terminate", self.terminated.append, namespace=NS)

    async def connect(self, url):
        await self.sio.connect(url, namespaces=[NS], transports=["websocket"], wait_timeout=WAIT)
        return self

    def of(self, cmd):
        return [m for m in self.messages if m.get("cmd") == cmd]

    async def until(self, test, what):
        async def waiting():
            while not test():
                await asyncio.sleep(0.05)
        try:
            await asyncio.wait_for(waiting(), WAIT)
        except asyncio.TimeoutError:
            raise AssertionError(f"no {what}; got {self.messages!r}") from None


def job_process(run_dir):
    """The demo job; its run starts once the live view and the test's own subscriber are there."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen(
        [sys.executable, "-m", "zerith.reporter.demo", str(run_dir), "--pace", "0.002",
         "--wait-subscribers", "2", "--no-archive"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)


@pytest.mark.asyncio
async def test_the_live_view_follows_a_demo_run_deep_down(tmp_path):
    run_dir = deep(tmp_path)
    job = job_process(run_dir)
    try:
        line = await asyncio.to_thread(job.stdout.readline)
        assert line == f"reporter listening on {run_dir / 'reporter.sock'}\n", line + job.stdout.read()
        assert (run_dir / "reporter.sock").is_socket()

        app = LiveViewSIO(run_dir)
        runner = web.AppRunner(app)
        await runner.setup()
        try:
            site = web.TCPSite(runner, "127.0.0.1", 0)
            await site.start()
            port = site._server.sockets[0].getsockname()[1]
            client = await Client().connect(f"http://127.0.0.1:{port}")
            try:
                # The explorer reaches the job over the same deep path: before the run, an empty tree.
                await client.sio.emit("liveview", {"cmd": "get_testsuite"}, namespace=NS)
                await client.until(lambda: client.of("get_testsuite") or client.of("error"), "the test suite")
                assert client.of("get_testsuite")[0]["data"]["sections"] == [], client.messages
                # The run starts with a second subscriber, once the client is there to see all of it.
                starter = ReportClient(socketpath=run_dir / "reporter.sock")
                starter.connect()
                subscription = asyncio.ensure_future(starter.subscribe(lambda event: None))
                await client.until(lambda: client.terminated, "end of the run")
                await asyncio.wait_for(subscription, WAIT)
                events = [m["data"] for m in client.of("section")]
                assert events[0]["event"] == "start_testsuite" and events[-1]["event"] == "stop_testsuite"
                assert not [e for e in events if "error" in e]
                assert [e["section_name"] for e in events if e["result"] == "failed"] == [
                    "2 check_ospf", "tc_routes", "test_demo_2.py", "run-1"]
            finally:
                await client.sio.disconnect()
        finally:
            await runner.cleanup()
        assert await asyncio.to_thread(job.wait, WAIT) == 0
        # The job removed its socket by the real path when it ended.
        assert not (run_dir / "reporter.sock").exists()
    finally:
        if job.poll() is None:
            job.kill()
        job.communicate(timeout=WAIT)


@pytest.mark.asyncio
async def test_the_demo_reporter_serves_the_tree_and_events_deep_down(tmp_path):
    run_dir = deep(tmp_path)
    reporter = demo.Reporter(demo.socket_path(run_dir))
    await reporter.start()
    try:
        reporter.tree = {"name": "deep", "type": "TestSuite", "seq_num": 1}
        client = ReportClient(socketpath=run_dir / "reporter.sock")
        tree = await asyncio.to_thread(Explorer, client)
        assert tree and tree.name == "deep"
        client.connect()
        got = []
        subscription = asyncio.ensure_future(client.subscribe(got.append))
        await asyncio.wait_for(reporter.wait_for_subscribers(1), WAIT)
        await reporter.publish({"event": "start_testsuite", "seq_num": 1})
        async def arrived():
            while not got:
                await asyncio.sleep(0.01)
        await asyncio.wait_for(arrived(), WAIT)
        assert got[0]["event"] == "start_testsuite"
        client.close()
        await asyncio.wait_for(subscription, WAIT)
    finally:
        await reporter.close()
    assert not (run_dir / "reporter.sock").exists()


def test_logs_view_liveview_follows_a_job_whose_home_lies_deep(tmp_path):
    """The whole command, as a user in a deep CI workspace runs it: the newest running job under
    HOME/.zerith/runinfo, followed until its end."""
    home = deep(tmp_path, "home")

    async def follow(url):
        client = await Client().connect(url)
        try:
            await client.until(lambda: client.terminated, "end of the run")
            return [m["data"] for m in client.of("section")]
        finally:
            await client.sio.disconnect()

    with DemoJob(home, pace=0.01, archive_delay=0.0) as job, ViewProcess(
            ["--liveview", "--no-browser", "--host", "127.0.0.1", "--port", "0"], viewer_env(home)) as view:
        assert len(str(job.run_dir / "reporter.sock")) > 120
        url = view.wait_for_url()
        events = asyncio.run(follow(url))
        assert job.proc.wait(timeout=WAIT) == 0
        # The run started as the viewer subscribed: the client may have come after its first
        # events, never after its end.
        assert events and events[-1]["event"] == "stop_testsuite" and events[-1]["result"] == "passed"
        assert not [e for e in events if "error" in e]
        assert view.stop() == 0, view.output
