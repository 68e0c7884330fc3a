"""The live view: LiveViewSIO on a real aiohttp server, real Socket.IO clients, the demo job."""

import asyncio
import contextlib
import ctypes
import inspect
import signal
import struct

import pytest
from aiohttp import web

from zerith.log.commands import _liveview_socket, liveview
from zerith.log.commands._liveview_socket import LiveViewSIO

COROUTINES = [
    "liveview_tasklog", "unsubscribe_and_disconnect", "connect_and_subscribe", "print_section",
    "liveview_section_log", "liveview_files", "liveview_readfile", "liveview_stop_tailing",
    "get_testsuite_impl", "liveview_get_testsuite", "liveview", "disconnect_request", "connect",
]


# --- the class without a run directory ---------------------------------------------------------


def test_the_viewer_imports_this_very_class():
    assert liveview.LiveViewSIO is LiveViewSIO
    assert LiveViewSIO.__bases__ == (web.Application,)
    assert LiveViewSIO.__module__ == "zerith.log.commands._liveview_socket"


@pytest.mark.parametrize("make", [
    lambda: LiveViewSIO(),
    lambda: LiveViewSIO(runinfo_dir=None),
    lambda: LiveViewSIO(""),
    lambda: LiveViewSIO(None, True, client_max_size=5),
])
def test_without_a_run_directory_it_is_a_plain_application(make):
    app = make()
    plain = web.Application()
    for name in ("sio", "runinfo_dir", "keep_alive", "runinfo_handler", "section_handler",
                 "tailing_records"):
        assert not hasattr(app, name)
    assert len(app.on_startup) == len(plain.on_startup)
    assert len(app.on_cleanup) == len(plain.on_cleanup)


def test_other_keywords_reach_the_web_application():
    app = LiveViewSIO(client_max_size=5, handler_args={"x": 1})
    assert app._client_max_size == 5 and app._handler_args == {"x": 1}
    with pytest.raises(TypeError):
        LiveViewSIO(no_such_option=1)


def test_a_subclass_of_it_can_be_built_as_the_viewer_does():
    class Base:
        def __init__(self, **kwargs):
            self.base_saw = dict(kwargs)
            super().__init__(**kwargs)

    with pytest.warns(DeprecationWarning):  # aiohttp's own note on subclassing
        class Server(Base, LiveViewSIO):
            pass

    server = Server(client_max_size=7)
    assert server.base_saw == {"client_max_size": 7} and server._client_max_size == 7


@pytest.mark.parametrize("name", COROUTINES)
def test_every_coroutine_tests_as_a_coroutine_function(name):
    # python-socketio and aiohttp await a handler only when it tests as one.
    app = LiveViewSIO()
    for candidate in (getattr(LiveViewSIO, name), getattr(app, name)):
        assert asyncio.iscoroutinefunction(candidate)
        assert inspect.iscoroutinefunction(candidate)
    assert not inspect.iscoroutinefunction(LiveViewSIO.disconnect)


def test_the_module_holds_its_names():
    import logging

    import socketio

    from zerith.log.commands.parser.live import SectionHandler
    from zerith.reporter import Explorer, ReportClient

    assert _liveview_socket.socketio is socketio and _liveview_socket.web is web
    assert _liveview_socket.SectionHandler is SectionHandler
    assert _liveview_socket.ReportClient is ReportClient and _liveview_socket.Explorer is Explorer
    assert _liveview_socket.logger is logging.getLogger("zerith.log.commands._liveview_socket")


# --- a live run: the job's reporter, the server, clients ---------------------------------------

import json  # noqa: E402
import logging  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
from datetime import datetime  # noqa: E402
from pathlib import Path  # noqa: E402

import pytest_asyncio  # noqa: E402
import socketio  # noqa: E402

from zerith.reporter import decode_event, demo  # noqa: E402

NS = "/liveview"
WAIT = 60  # seconds before a wait counts as hung; never a measure of speed


class Client:
    """A browser stand-in: a real python-socketio client on "/liveview"."""

    def __init__(self):
        self.sio = socketio.AsyncClient(reconnection=False)
        self.messages = []
        self.terminated = []
        self._arrived = asyncio.Event()
        self.sio.on("liveview", self._keep, namespace=NS)
        self.sio.on("terminate", self._terminate, namespace=NS)
        self.sio.on("disconnect", self._gone, namespace=NS)
        self.gone = False

    async def _keep(self, message):
        self.messages.append(message)
        self._arrived.set()

    async def _terminate(self, payload):
        self.terminated.append(payload)
        self._arrived.set()

    async def _gone(self, *reason):
        self.gone = True
        self._arrived.set()

    async def connect(self, url, **kwargs):
        await self.sio.connect(url, namespaces=[NS], transports=["websocket"],
                               wait_timeout=WAIT, **kwargs)
        return self

    async def send(self, cmd=None, **fields):
        message = dict(fields) if cmd is None else {"cmd": cmd, **fields}
        await self.sio.emit("liveview", message, namespace=NS)

    async def until(self, test, what="a message"):
        """Waits until test() is truthy and returns its value."""
        async def waiting():
            while True:
                value = test()
                if value:
                    return value
                self._arrived.clear()
                await self._arrived.wait()
        try:
            return await asyncio.wait_for(waiting(), WAIT)
        except asyncio.TimeoutError:
            raise AssertionError(f"no {what}; got {self.messages!r}") from None

    async def next(self, cmd, after=0, what=None, **match):
        """The first message from index `after` on with this cmd (and these keys)."""
        def found():
            for message in self.messages[after:]:
                if message.get("cmd") == cmd and all(message.get(k) == v for k, v in match.items()):
                    return message
        return await self.until(found, what or f"{cmd} {match}")

    def of(self, cmd):
        return [m for m in self.messages if m.get("cmd") == cmd]

    async def close(self):
        await self.sio.disconnect()


class Job:
    """The job's side, driven by the test: its reporter socket (the demo job's own) and files."""

    def __init__(self, run_dir):
        self.run_dir = run_dir
        self.reporter = demo.Reporter(demo.socket_path(run_dir))
        self.seq = 0

    def write(self, name, *lines):
        path = self.run_dir / name
        with open(path, "a", encoding="utf-8") as f:
            f.writelines(line + "\n" for line in lines)
        return path

    def size(self, name):
        return (self.run_dir / name).stat().st_size

    async def event(self, event, **fields):
        await self.reporter.publish({"event": event, **fields})


def section(seq_num, name="tc_ping", type_="Testcase", parent=2, result=None, stopped=False,
            logs=None, **more):
    """A reporter event's fields for one section."""
    fields = {"seq_num": seq_num, "parent_seq_num": parent, "type": type_, "name": name,
              "starttime": datetime(2024, 3, 5, 10, 20, 30)}
    if stopped:
        fields.update(stoptime=datetime(2024, 3, 5, 10, 21, 0), runtime=30.0)
    if result is not None:
        fields["result"] = {"value": result, "reason": None, "data": None}
    if logs is not None:
        fields["logs"] = logs
    fields.update(more)
    return fields


@pytest.fixture
def archives(tmp_path, monkeypatch):
    """The server base's archive index (the real one), over empty archive locations."""
    from zerith.log.commands import archive_catalog

    monkeypatch.setattr(archive_catalog, "VENV_PATH", tmp_path / "venv")
    monkeypatch.setattr(archive_catalog, "USER_ARCHIVES_DIRECTORY", tmp_path / "home")
    monkeypatch.delitem(archive_catalog.cfg, "runwell", raising=False)
    manager = archive_catalog.ArchiveManager()
    yield manager
    for archive in manager.archive_index.values():
        archive.__exit__(None, None, None)


class FailingArchives:
    """An archive index that cannot take the run's archive."""

    def add_archive(self, path):
        raise OSError("index not writable")


class Live:
    def __init__(self, app, runner, url):
        self.app, self.runner, self.url = app, runner, url
        self.clients = []

    async def client(self, **kwargs):
        client = await Client().connect(self.url, **kwargs)
        self.clients.append(client)
        await client.next("connect_successfully")
        return client


@pytest.fixture
def module_log(caplog, monkeypatch):
    """What the module logs, at every level, whatever the process's logging set-up."""
    logger = logging.getLogger("zerith.log.commands._liveview_socket")
    monkeypatch.setattr(logger, "level", logging.DEBUG)
    monkeypatch.setattr(logger, "handlers", [caplog.handler])
    monkeypatch.setattr(logger, "propagate", False)
    caplog.handler.setLevel(logging.DEBUG)
    return caplog


@pytest.fixture
def run_dir(tmp_path):
    path = tmp_path / "base" / "runinfo" / "nightly-17"
    path.mkdir(parents=True)
    return path


@pytest_asyncio.fixture
async def job(run_dir):
    job = Job(run_dir)
    await job.reporter.start()
    yield job
    await job.reporter.close()


@pytest_asyncio.fixture
async def serve():
    started = []

    async def start(run_dir, keep_alive=False, archives=None, subscribers=1, reporter=None):
        app = LiveViewSIO(run_dir, keep_alive)
        if archives is not None:
            app.archives = archives
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        live = Live(app, runner, f"http://127.0.0.1:{port}")
        started.append(live)
        if reporter is not None:
            await asyncio.wait_for(reporter.wait_for_subscribers(subscribers), WAIT)
        return live

    yield start
    for live in started:
        for client in live.clients:
            await client.close()
        await live.runner.cleanup()


@pytest_asyncio.fixture
async def live(run_dir, job, serve):
    return await serve(run_dir, reporter=job.reporter)


# --- set-up and connections --------------------------------------------------------------------


def test_with_a_run_directory_it_carries_the_live_view(run_dir):
    app = LiveViewSIO(run_dir, True)
    assert app.runinfo_dir is run_dir and app.keep_alive is True
    assert str(app.runinfo_handler.socketpath) == str(run_dir / "reporter.sock")
    assert app.tailing_records == {} and app.section_handler.tasks == {}
    assert isinstance(app.sio, socketio.AsyncServer)
    assert app.on_startup[-1] == app.connect_and_subscribe
    assert app.on_cleanup[-1] == app.unsubscribe_and_disconnect
    handlers = app.sio.handlers[NS]
    assert list(handlers) == ["liveview", "disconnect_request", "connect", "disconnect"]
    assert handlers["liveview"] == app.liveview
    assert LiveViewSIO(run_dir).keep_alive is False


@pytest.mark.parametrize("root, expected", [(20, 30), (30, 40), (0, 10)])
def test_server_loggers_sit_one_level_above_the_root(run_dir, root, expected):
    before = logging.getLogger().level
    logging.getLogger().setLevel(root)
    try:
        LiveViewSIO(run_dir)
    finally:
        logging.getLogger().setLevel(before)
    assert [logging.getLogger(n).level for n in ("aiohttp", "socketio", "engineio")] == [expected] * 3


@pytest.mark.asyncio
async def test_a_connecting_client_alone_is_greeted(live):
    first = await live.client()
    second = await live.client()
    assert first.messages == [{"cmd": "connect_successfully", "data": "Connected"}]
    assert second.messages == [{"cmd": "connect_successfully", "data": "Connected"}]


@pytest.mark.asyncio
async def test_disconnect_request_disconnects_the_client_from_the_live_view(live):
    client = await live.client()
    await client.sio.emit("disconnect_request", namespace=NS)
    await client.until(lambda: client.gone, "disconnection")
    assert NS not in client.sio.namespaces


@pytest.mark.asyncio
@pytest.mark.parametrize("origin, host, allowed", [
    (None, None, True),                         # scripts send none
    ("own", None, True),                        # the viewer's own pages
    ("http://evil.example", None, False),       # any other page the user visits
    ("http://localhost:{port}", None, True),    # the server's loopback names, any port
    ("http://127.0.0.1:1", None, True),
    ("http://[::1]:{port}", None, True),
    # A page on a rebound name reaches the server with its own name as Host too.
    ("http://rebound.example:{port}", "rebound.example:{port}", False),
    ("null", None, False),                      # sandboxed frames and files
    ("file://", None, False),
])
async def test_socketio_accepts_pages_of_the_servers_own_hosts_and_clients_sending_no_origin(
        live, origin, host, allowed):
    port = live.url.rsplit(":", 1)[1]
    headers = {}
    if origin == "own":
        headers["Origin"] = live.url
    elif origin:
        headers["Origin"] = origin.format(port=port)
    if host:
        headers["Host"] = host.format(port=port)
    if allowed:
        client = await live.client(headers=headers)
        assert client.messages[0]["cmd"] == "connect_successfully"
    else:
        with pytest.raises(socketio.exceptions.ConnectionError):
            await live.client(headers=headers)


@pytest.mark.asyncio
async def test_a_server_with_a_host_check_decides_which_origins_get_in(live):
    asked = []

    def host_allowed(host):
        asked.append(host)
        return host == "viewer.example:8080"

    live.app.host_allowed = host_allowed  # as the viewer's server base has it
    client = await live.client(headers={"Origin": "http://viewer.example:8080"})
    assert client.messages[0]["cmd"] == "connect_successfully"
    with pytest.raises(socketio.exceptions.ConnectionError):
        await live.client(headers={"Origin": "http://localhost:1"})
    assert set(asked) == {"viewer.example:8080", "localhost:1"}


@pytest.mark.asyncio
async def test_other_origins_only_through_the_viewer_settings(run_dir, job, serve, monkeypatch):
    from zerith.log.commands import settings
    monkeypatch.setattr(settings, "LIVEVIEW_ALLOWED_ORIGINS", ["http://dashboard.example"],
                        raising=False)
    live = await serve(run_dir, reporter=job.reporter)
    client = await live.client(headers={"Origin": "http://dashboard.example"})
    assert client.messages[0]["cmd"] == "connect_successfully"
    with pytest.raises(socketio.exceptions.ConnectionError):
        await live.client(headers={"Origin": "http://evil.example"})


# --- the dispatcher ----------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("message, data", [
    ({}, "No cmd provided."),
    ({"cmd": None}, "No cmd provided."),
    ({"cmd": ""}, "No cmd provided."),
    ({"cmd": 0}, "No cmd provided."),
    ({"cmd": "TaskLog"}, "cmd TaskLog is not supported."),
    ({"cmd": "tasklogs"}, "cmd tasklogs is not supported."),
    ({"cmd": 7}, "cmd 7 is not supported."),
])
async def test_missing_and_unsupported_commands_are_answered_to_the_sender(live, message, data):
    sender = await live.client()
    other = await live.client()
    await sender.send(**message)
    reply = await sender.next("error")
    assert reply == {"cmd": "error", "data": data}
    await other.send("stop_tailing")  # ordered after the error on the server: other saw none
    await sender.send(cmd="nope")
    await sender.next("error", data="cmd nope is not supported.")
    assert other.of("error") == []


@pytest.mark.asyncio
async def test_a_failing_handler_is_answered_with_the_command_and_the_error(live):
    client = await live.client()
    await client.send("section_log")
    reply = await client.next("error")
    assert reply == {"cmd": "error", "received_cmd": "section_log",
                     "data": "Encounter exception while handling cmd section_log. 'data'"}


@pytest.mark.asyncio
async def test_stop_tailing_gets_no_answer(live):
    client = await live.client()
    await client.send("stop_tailing", data={"event_name": "tasklog", "name": "x"})
    await client.send("stop_tailing")
    await client.send("stop_tailing", data="junk")
    await client.send(cmd="end")
    await client.next("error", data="cmd end is not supported.")
    assert [m["cmd"] for m in client.messages] == ["connect_successfully", "error"]


@contextlib.asynccontextmanager
async def no_failed_task():
    """Fails when a task nobody awaited ended with an error while the block ran."""
    loop = asyncio.get_running_loop()
    unhandled = []
    loop.set_exception_handler(lambda loop, context: unhandled.append(context))
    try:
        yield
        import gc
        gc.collect()  # a failed task nobody awaited is reported when it is collected
        await asyncio.sleep(0)
    finally:
        loop.set_exception_handler(None)
    assert unhandled == []


@pytest.mark.asyncio
@pytest.mark.parametrize("payload", [("tasklog",), (["tasklog"],), (7,), (None,), (),
                                     # a tuple is sent as several arguments
                                     (({"cmd": "files"}, "extra"),), (("a", "b", "c"),)])
async def test_a_payload_that_is_no_mapping_gets_an_error_and_leaves_no_failed_task(live, payload):
    async with no_failed_task():
        client = await live.client()
        await client.sio.emit("liveview", *payload, namespace=NS)
        reply = await client.next("error")
        assert reply == {"cmd": "error", "data": "A command must be an object with a cmd."}
        await client.send(cmd="end")
        await client.next("error", data="cmd end is not supported.")


@pytest.mark.asyncio
@pytest.mark.parametrize("data", [{"now": True}, ("a", 1)])
async def test_a_request_to_leave_with_arguments_is_one_and_leaves_no_failed_task(live, data):
    async with no_failed_task():
        client = await live.client()
        await client.sio.emit("disconnect_request", data, namespace=NS)
        await client.until(lambda: client.gone, "the disconnection")


async def eventually(test, what="the condition"):
    for _ in range(WAIT * 100):
        if test():
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"never: {what}")


class FastClock:
    """The module's asyncio with its pauses cut short, so that the archive wait and the file
    listing run their whole course at once; `on_sleep(n)` runs at the n-th pause."""

    def __init__(self, on_sleep=None):
        self.sleeps = []
        self.on_sleep = on_sleep

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def sleep(self, delay, result=None):
        self.sleeps.append(delay)
        if self.on_sleep:
            self.on_sleep(len(self.sleeps))
        await asyncio.sleep(0.001)
        return result


# --- task-log and file tails -------------------------------------------------------------------

TAIL_COMMANDS = [("tasklog", "task_name"), ("readfile", "filename")]


def statx_identity(path):
    """How the server names a file: its device and inode, and its birth time where the file
    system keeps one (statx, read here through libc: the os module does not give it)."""
    buf = ctypes.create_string_buffer(256)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.statx(-100, os.fsencode(path), 0, 0xFFF, buf) != 0:  # AT_FDCWD, basic stats + btime
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), str(path))
    (mask,), (ino,) = struct.unpack_from("I", buf, 0), struct.unpack_from("Q", buf, 32)
    born_sec, born_nsec = struct.unpack_from("qI", buf, 80)
    major, minor = struct.unpack_from("II", buf, 136)
    identity = f"{os.makedev(major, minor)}:{ino}"
    has_birth = bool(mask & 0x800)
    return (identity + f":{born_sec}.{born_nsec}" if has_birth else identity), has_birth


def file_id(path):
    """How the server names the file followed."""
    return statx_identity(path)[0]


@pytest.mark.asyncio
@pytest.mark.parametrize("cmd, key", TAIL_COMMANDS)
async def test_a_tail_sends_its_start_then_every_line_until_stopped(live, job, cmd, key):
    job.write("TaskLog.Task-1", "one", "two")
    client = await live.client()
    await client.send(cmd)  # no data: the first task's log
    first = len(client.messages)
    await client.next(cmd, data="two\n")
    assert client.messages[first:] == [
        {"cmd": "tail_start", "data": {"start_bytes": 0, "file_id": file_id(job.run_dir / "TaskLog.Task-1")},
         "filename": "TaskLog.Task-1"},
        {"cmd": cmd, "data": "one\n", key: "TaskLog.Task-1"},
        {"cmd": cmd, "data": "two\n", key: "TaskLog.Task-1"},
    ]
    job.write("TaskLog.Task-1", "three")
    await client.next(cmd, data="three\n")

    # A stop for the other command's tail leaves this one running.
    other = "readfile" if cmd == "tasklog" else "tasklog"
    await client.send("stop_tailing", data={"event_name": other, "name": "TaskLog.Task-1"})
    await client.send("stop_tailing", data={"event_name": cmd, "name": "TaskLog.Task-1"})
    records = live.app.tailing_records[cmd]["TaskLog.Task-1"]
    sid = live.app.sio.manager.sid_from_eio_sid(client.sio.eio.sid, NS)
    await eventually(lambda: records[sid]["stop_tailing"], "the stop mark")
    job.write("TaskLog.Task-1", "four", "five")
    await eventually(lambda: sid not in records, "the tail finding its stop")
    assert [m["data"] for m in client.of(cmd)] == ["one\n", "two\n", "three\n"]


@pytest.mark.asyncio
async def test_a_named_run_file_is_tailed(live, job):
    job.write("job.env", "A=1")
    client = await live.client()
    await client.send("readfile", data="job.env")
    assert await client.next("readfile") == {"cmd": "readfile", "data": "A=1\n", "filename": "job.env"}
    assert client.of("tail_start") == [
        {"cmd": "tail_start", "data": {"start_bytes": 0, "file_id": file_id(job.run_dir / "job.env")},
         "filename": "job.env"}]


def outside_names(run_dir):
    outside = run_dir.parent / "secret.log"
    outside.write_text("the password\n")
    (run_dir / "link.log").symlink_to(outside)
    return ["../secret.log", str(outside), "link.log", "../missing.log"]


@pytest.mark.asyncio
@pytest.mark.parametrize("cmd", ["tasklog", "readfile"])
async def test_no_tail_without_a_start_nor_outside_the_run_directory(live, run_dir, cmd):
    client = await live.client()
    for name in outside_names(run_dir):
        before = len(client.messages)
        await client.send(cmd, data=name)
        reply = await client.next("error", after=before)
        assert reply["received_cmd"] == cmd
        assert reply["data"].startswith(f"Encounter exception while handling cmd {cmd}. ")
    assert not client.of("tail_start") and not client.of(cmd)
    assert "password" not in json.dumps(client.messages)


def sid_of(live, client):
    return live.app.sio.manager.sid_from_eio_sid(client.sio.eio.sid, NS)


def lines_of(client, cmd):
    """The lines a client got from its tails' messages of this cmd, one line or a batch each."""
    return [line for m in client.of(cmd)
            for line in (m["data"] if isinstance(m["data"], list) else [m["data"]])]


def numbered(first, count):
    return [f"line {n}\n" for n in range(first, first + count)]


@pytest.mark.asyncio
@pytest.mark.parametrize("cmd, key", TAIL_COMMANDS)
@pytest.mark.parametrize("opts", [None, {"batch": True}, {"tail": 5, "batch": True}, {"from_line": 0}])
async def test_following_a_file_again_replaces_the_earlier_tail_and_sends_no_line_twice(
        live, job, cmd, key, opts):
    job.write("TaskLog.Task-1", "one")
    client = await live.client()
    extra = {} if opts is None else {"opts": opts}
    for n in range(1, 4):
        await client.send(cmd, **extra)
        await client.until(lambda: len(client.of("tail_start")) == n, "the tail starting")
        if n == 1:
            await client.until(lambda: "one\n" in lines_of(client, cmd), "the first line")
    job.write("TaskLog.Task-1", "two")
    await client.until(lambda: "two\n" in lines_of(client, cmd), "the next line")
    await client.send("get_testsuite")  # answered after anything the tails had to send
    await client.next("get_testsuite")
    assert lines_of(client, cmd) == ["one\n", "two\n"], client.messages
    assert list(live.app._tails[sid_of(live, client)]) == [(cmd, "TaskLog.Task-1")]


@pytest.mark.asyncio
async def test_a_section_followed_twice_and_stopped_sends_nothing_more(live, job, task_log):
    log, begin = task_log
    client = await live.client()
    running = {"id": "5", "result": "running", "log_file": str(log), "log_start": begin}
    await client.send("section_log", data=running)
    await client.next("section_log", data="ping 2\n")
    # Followed again, it goes on where it was: no line comes twice.
    await client.send("section_log", data=running)
    await client.until(lambda: len(client.of("tail_start")) == 2, "the second tail starting")
    assert client.of("tail_start")[1]["data"] == {"start_bytes": job.size("TaskLog.Task-1"),
                                                  "first_line": 2, "file_id": file_id(log)}
    job.write("TaskLog.Task-1", "ping 3")
    await client.next("section_log", data="ping 3\n")
    await client.send("stop_tailing", data={"event_name": "section_log", "name": "5"})
    sid = sid_of(live, client)
    await eventually(lambda: not live.app._tails.get(sid), "the tail leaving its place")
    job.write("TaskLog.Task-1", "next section 1", "next section 2")
    await eventually(lambda: not live.app._stopping.get(sid), "the stopped tail ending")
    assert [m["data"] for m in client.of("section_log")] == ["ping 1\n", "ping 2\n", "ping 3\n"]


@pytest.mark.asyncio
async def test_a_client_runs_at_most_16_tails_and_4_listings(live, job):
    for n in range(17):
        job.write(f"file-{n}.log", f"first of {n}")
    client = await live.client()
    for n in range(16):
        await client.send("readfile", data=f"file-{n}.log")
        await client.next("readfile", data=f"first of {n}\n")
    await client.send("readfile", data="file-16.log")
    refused = await client.next("error")
    assert refused["received_cmd"] == "readfile" and "at most 16 " in refused["data"]
    # Following one of the sixteen again takes no further place.
    await client.send("readfile", data="file-3.log")
    await client.until(lambda: len(client.of("tail_start")) == 17, "the tail starting again")
    # A stopped tail leaves its place at once.
    await client.send("stop_tailing", data={"event_name": "readfile", "name": "file-0.log"})
    await eventually(lambda: len(live.app._tails[sid_of(live, client)]) == 15, "the place freed")
    await client.send("readfile", data="file-16.log")
    await client.next("readfile", data="first of 16\n")
    assert len(client.of("error")) == 1

    for _ in range(4):
        await client.send("files")
    await client.until(lambda: len(client.of("files")) == 4, "four listings")
    await client.send("files")
    refused = await client.next("error", received_cmd="files")
    assert "at most 4 file listings" in refused["data"]


@pytest.mark.asyncio
@pytest.mark.parametrize("opts, first_line", [
    ({"tail": 5}, 15),
    ({"tail": 0}, 20),
    ({"tail": 500}, 0),
    ({"from_line": 7}, 7),
    ({"from_line": 0, "tail": 3}, 0),   # a resume wins over a tail
    ({"from_line": 50}, 20),            # past the end: from the end
    ({}, 0),
])
@pytest.mark.parametrize("batch", [True, False])
async def test_a_tail_starts_where_the_client_asks(live, job, opts, first_line, batch):
    (job.run_dir / "TaskLog.Task-1").write_text("".join(numbered(0, 20)) + "line 2")
    client = await live.client()
    await client.send("tasklog", opts={**opts, "batch": batch})
    start = await client.next("tail_start")
    assert start["data"]["first_line"] == first_line
    with open(job.run_dir / "TaskLog.Task-1", "a") as f:
        f.write("0 (written on)\n")
    last = "line 20 (written on)\n"
    if batch:
        batches = await client.until(
            lambda: (b := client.of("tasklog")) and b[-1]["data"][-1] == last and b, "the last line")
        assert all(list(b) == ["cmd", "task_name", "data", "first_line", "batch", "next_bytes", "digest"]
                   for b in batches)
        assert [b["first_line"] for b in batches] == [
            first_line + sum(len(b["data"]) for b in batches[:i]) for i in range(len(batches))]
        # Each batch says where the line after it starts in the file.
        written = (job.run_dir / "TaskLog.Task-1").read_bytes().splitlines(keepends=True)
        assert [b["next_bytes"] for b in batches] == [
            len(b"".join(written[:b["first_line"] + len(b["data"])])) for b in batches]
        lines = [line for b in batches for line in b["data"]]
    else:
        await client.next("tasklog", data=last)
        assert all(list(m) == ["cmd", "data", "task_name"] for m in client.of("tasklog"))
        lines = [m["data"] for m in client.of("tasklog")]
    assert lines == numbered(first_line, 20 - first_line) + [last]


@pytest.mark.asyncio
async def test_a_batched_section_tail_counts_its_lines_from_the_section_start(live, job, task_log):
    log, begin = task_log
    client = await live.client()
    running = {"id": "5", "result": "running", "log_file": str(log), "log_start": begin}
    await client.send("section_log", data=running, opts={"tail": 1, "batch": True})
    batch = await client.next("section_log")
    assert batch == {"cmd": "section_log", "section_id": "5", "status": "running",
                     "data": ["ping 2\n"], "first_line": 1, "batch": True,
                     "next_bytes": log.stat().st_size, "digest": batch["digest"]}


@pytest.mark.asyncio
@pytest.mark.parametrize("opts, complaint", [
    ({"tail": 5001}, "tail must be a whole number from 0 to 5000"),
    ({"tail": -1}, "tail must be a whole number from 0 to 5000"),
    ({"from_line": -3}, "from_line must be a whole number of 0 or more"),
    ({"tail": "5"}, "tail must be an integer"),
    ({"from_line": True}, "from_line must be an integer"),
    ({"from_line": 3, "file_id": 5}, "file_id must be a string"),
    ("all", "opts must be an object"),
])
async def test_bad_tail_options_are_answered_with_an_error(live, job, opts, complaint):
    job.write("TaskLog.Task-1", "one")
    client = await live.client()
    await client.send("tasklog", opts=opts)
    refused = await client.next("error")
    assert refused["received_cmd"] == "tasklog" and refused["data"].endswith(complaint)
    assert not client.of("tail_start") and not client.of("tasklog")


def rotate(run_dir, name, how, job):
    """Takes the followed file away as `how` says; gives the new file's lines written so far."""
    path = run_dir / name
    if how == "renamed away, created anew":
        path.rename(run_dir / f"{name}.1")
        job.write(name, "new 0", "new 1")
    elif how == "removed":  # the new file comes later
        path.unlink()
        return []
    elif how == "cut to nothing":
        os.truncate(path, 0)
        job.write(name, "new 0")
        return ["new 0"]
    elif how == "replaced by a rename over it":
        (run_dir / "incoming").write_text("new 0\nnew 1\n")
        os.replace(run_dir / "incoming", path)
    return ["new 0", "new 1"]


@pytest.mark.asyncio
@pytest.mark.parametrize("cmd, key, opts", [("tasklog", "task_name", {"batch": True}),
                                            ("readfile", "filename", None)])
@pytest.mark.parametrize("how", ["renamed away, created anew", "removed", "cut to nothing",
                                 "replaced by a rename over it"])
async def test_a_followed_file_taken_away_is_followed_again_from_its_first_line(
        live, job, run_dir, cmd, key, opts, how):
    name = "TaskLog.Task-1" if cmd == "tasklog" else "app.log"
    old = [f"old {n}" for n in range(5)]
    job.write(name, *old)
    client = await live.client()
    await client.send(cmd, data=name, **({} if opts is None else {"opts": opts}))
    await client.until(lambda: len(lines_of(client, cmd)) == 5, "the old lines")
    # Written just before the file goes: still sent, from the old file (a file cut in place
    # keeps only what was read before).
    job.write(name, "old 5")
    if how == "cut to nothing":
        await client.until(lambda: len(lines_of(client, cmd)) == 6, "the last old line")
    new = rotate(run_dir, name, how, job)
    gone = await client.next("tail_file")
    assert gone == {"cmd": "tail_file", "event_name": cmd, "name": name,
                    "data": {"state": "gone", "next_line": 6}}
    if how == "removed":
        await asyncio.sleep(0.6)  # the server looks for the file meanwhile, more than once
        assert client.messages[-1] == gone
        job.write(name, "new 0")
        new = ["new 0"]
    renewed = {"cmd": "tail_file", "event_name": cmd, "name": name,
               "data": {"state": "new", "file_id": file_id(run_dir / name),
                        **({"truncated": True} if how == "cut to nothing" else {})}}
    await client.next("tail_file", data=renewed["data"])
    more = [f"new {n}" for n in range(len(new), 40)]
    job.write(name, *more)
    await client.until(lambda: len(lines_of(client, cmd)) == 6 + len(new) + len(more), "the new lines")

    at_gone = client.messages.index(gone)
    at_new = client.messages.index(renewed)
    before = [m for m in client.messages[:at_gone] if m["cmd"] == cmd]
    after = [m for m in client.messages[at_new:] if m["cmd"] == cmd]
    assert at_gone < at_new
    assert not [m for m in client.messages[at_gone:at_new] if m["cmd"] == cmd]
    lines = lambda messages: [line for m in messages  # noqa: E731
                              for line in (m["data"] if isinstance(m["data"], list) else [m["data"]])]
    assert lines(before) == [line + "\n" for line in old + ["old 5"]]
    # Every line of the new file once, in order, numbered from 0 again.
    assert lines(after) == [line + "\n" for line in new + more]
    assert all(m[key] == name for m in before + after)
    if opts:
        firsts = [m["first_line"] for m in after]
        assert firsts[0] == 0 and firsts == sorted(firsts)


@pytest.mark.asyncio
async def test_a_followed_section_whose_log_is_taken_away_ends_after_saying_so(live, job, run_dir):
    job.write("TaskLog.Task-1", "setup")
    client = await live.client()
    await job.event("start_section", **section(5, logs={"file": "TaskLog.Task-1", "begin": 0}))
    running = (await client.next("section"))["data"]
    await client.send("section_log", data=running, opts={"batch": True})
    await client.until(lambda: lines_of(client, "section_log") == ["setup\n"], "the section's line")
    (run_dir / "TaskLog.Task-1").unlink()
    gone = await client.next("tail_file")
    assert gone == {"cmd": "tail_file", "event_name": "section_log", "name": "5",
                    "data": {"state": "gone", "next_line": 1}}
    await eventually(lambda: not live.app._tails, "the section's tail ending")
    job.write("TaskLog.Task-1", "another file")
    await client.send("get_testsuite")  # answered after anything a tail would have sent
    await client.next("get_testsuite")
    assert [m for m in client.messages if m["cmd"] == "tail_file"] == [gone]
    assert lines_of(client, "section_log") == ["setup\n"]


@pytest.mark.asyncio
async def test_earlier_lines_are_read_on_demand(live, job):
    (job.run_dir / "TaskLog.Task-1").write_text("".join(numbered(0, 30)) + "still being writ")
    client = await live.client()

    async def read(**data):
        before = len(client.messages)
        await client.send("read_lines", data=data)
        return await client.until(
            lambda: [m for m in client.messages[before:] if m["cmd"] in ("read_lines", "error")],
            "the answer")

    [reply] = await read(kind="tasklog", name="TaskLog.Task-1", from_line=25, limit=10)
    # The line still being written is not given: the tail gives it once it is whole.
    assert reply == {"cmd": "read_lines", "kind": "tasklog", "name": "TaskLog.Task-1",
                     "first_line": 25, "data": numbered(25, 5)}
    [reply] = await read(kind="readfile", name="TaskLog.Task-1", from_line=3, limit=2)
    assert reply["data"] == numbered(3, 2)

    job.write("TaskLog.Task-1", "ten")
    begin = job.size("TaskLog.Task-1")
    (job.run_dir / "TaskLog.Task-1").open("a").write("".join(numbered(100, 10)))
    await job.event("start_section", **section(5, logs={"file": "TaskLog.Task-1", "begin": begin}))
    await client.next("section")
    [reply] = await read(kind="section_log", name="5", from_line=8, limit=5000)
    assert reply["first_line"] == 8 and reply["data"] == numbered(108, 2)

    for data, complaint in [
        ({"kind": "section_log", "name": "6"}, "No log is known for section 6."),
        ({"kind": "tasklog", "name": "TaskLog.Task-1", "limit": 5001},
         "limit must be a whole number from 0 to 5000"),
        ({"kind": "files", "name": "x"}, "kind 'files' is none of tasklog, readfile, section_log."),
        ({"kind": "readfile", "name": "../secret.log"}, "lies outside the run directory"),
    ]:
        [refused] = await read(**data)
        assert refused["cmd"] == "error" and refused["received_cmd"] == "read_lines"
        assert complaint in refused["data"]


@pytest.mark.asyncio
async def test_a_file_tail_gives_batches_and_passes_over_what_a_lagging_client_missed(run_dir):
    from zerith.log.commands.archive import RunInfoFileHandler

    log = run_dir / "app.log"
    log.write_text("".join(numbered(0, 25)) + "half")
    tail = RunInfoFileHandler(run_dir).tailing_file("app.log")
    assert await tail.next_batch(10) == numbered(0, 10)
    # A batch stops once it holds max_bytes, but always holds a line.
    assert await tail.next_batch(10, max_bytes=16) == numbered(10, 2)
    assert await tail.next_batch(10, max_bytes=1) == numbered(12, 1)
    with open(log, "a") as f:
        f.write(" done\n" + "".join(numbered(100, 3000)) + "next")
    assert await tail.skip_to_end() == 12 + 1 + 3000
    with open(log, "a") as f:
        f.write(" one\n")
    assert await tail.next_batch() == ["next one\n"]
    log.unlink()
    assert await tail.next_batch() is None


# A client process that follows the task log and, once the tail has started, stops (SIGSTOP):
# it reads nothing until the test lets it go on (SIGCONT). What it does then follows.
STALLED = """
import asyncio, json, os, signal, sys, socketio
async def main():
    sio = socketio.AsyncClient(reconnection=False)
    got, gone = [], asyncio.Event()
    sio.on("liveview", lambda message: got.append(message), namespace="/liveview")
    sio.on("disconnect", lambda *reason: gone.set(), namespace="/liveview")
    await sio.connect(sys.argv[1], namespaces=["/liveview"], transports=["websocket"])
    await sio.emit("liveview", {"cmd": "tasklog"}, namespace="/liveview")
    while not any(m.get("cmd") == "tail_start" for m in got):
        await asyncio.sleep(0.01)
    print("asked", flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)
    # Going on: how many messages it has, whenever that grows, so that the test can tell a
    # client still catching up (slowly, on a loaded machine) from one that gets nothing.
    async def progress():
        said = -1
        while True:
            if len(got) != said:
                said = len(got)
                print("progress", said, flush=True)
            await asyncio.sleep(0.5)
    reporting = asyncio.ensure_future(progress())
"""

STALLING_CLIENT = STALLED + """
    last = sys.argv[2] + " "
    while not any(m.get("cmd") == "tasklog" and m["data"].startswith(last) for m in got):
        await asyncio.sleep(0.01)
    for m in got:
        print(json.dumps(m))
    await sio.disconnect()
asyncio.run(main())
"""


@contextlib.asynccontextmanager
async def stalled_client(live, script, *args):
    """Runs a STALLED client process until it has asked for the tail and stopped."""
    # Engine.io's heartbeat spaced past any stop a loaded machine makes: its client gives up on a
    # connection once it has sent nothing for a ping interval and timeout (it finds so as soon as it
    # goes on), and its server on a client that missed a ping. The server's own bounds on a client
    # that reads nothing are what these tests are about.
    eio = live.app.sio.eio
    eio.ping_interval = eio.ping_timeout = 20 * WAIT
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", script, live.url, *args, stdout=subprocess.PIPE, env=env)
    try:
        assert await asyncio.wait_for(child.stdout.readline(), WAIT) == b"asked\n"
        yield child
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()


async def resumed_output(child):
    """Lets a stopped client go on and gives the lines it prints. What the server held back
    for it while it was stopped (the socket buffers hold thousands of messages) takes it a
    while to read on a loaded machine: it fails only when the client gets nothing for WAIT
    seconds."""
    os.kill(child.pid, signal.SIGCONT)
    out = []
    while line := await asyncio.wait_for(child.stdout.readline(), WAIT):
        if not line.startswith(b"progress "):
            out.append(line.decode().rstrip("\n"))
    await asyncio.wait_for(child.wait(), WAIT)
    return out


@pytest.mark.asyncio
async def test_a_client_that_stops_reading_holds_back_its_tail_not_the_servers_memory(live, job, limits):
    # Stopped for as long as a loaded machine takes to write the file, fill the queue and wake the
    # client again: neither lagging (which passes over lines, the last one among them once the
    # file is written) nor being let go is what this test is about.
    limits.update(lag_after=600, drop_after=600)
    log = job.run_dir / "TaskLog.Task-1"
    log.touch()
    total = 60_000
    async with stalled_client(live, STALLING_CLIENT, str(total - 1)) as child:
        [socket] = live.app.sio.eio.sockets.values()
        pad = "x" * 200
        written = 0
        # The file grows while the client reads nothing: what waits for it stops growing.
        while written < total:
            with open(log, "a") as f:
                f.write("".join(f"{n} {pad}\n" for n in range(written, written + 2000)))
            written += 2000
            await asyncio.sleep(0.02)
            assert socket.queue.qsize() <= 64 + 2
        await eventually(lambda: socket.queue.qsize() >= 64, "the client's queue filling")
        out = await resumed_output(child)
    messages = [json.loads(line) for line in out]
    # Every line came once and in order, unless the tail said where it lagged.
    numbers = [int(m["data"].split()[0]) for m in messages if m["cmd"] == "tasklog"]
    lagging = [m for m in messages if m["cmd"] == "lagging"]
    assert all(lag["event_name"] == "tasklog" and lag["name"] == "TaskLog.Task-1" for lag in lagging)
    resumed = {lag["data"]["resume_line"] for lag in lagging}
    assert numbers[0] == 0 and numbers[-1] == total - 1
    assert all(b == a + 1 or a + 1 in resumed for a, b in zip(numbers, numbers[1:]))


@pytest.mark.asyncio
async def test_nan_and_infinities_reach_clients_as_null(live, job):
    client = await live.client()
    await job.event("stop_section", **section(
        5, result="passed", stopped=True, runtime=float("nan"),
        xref={"file": "t.py", "line": float("inf")}))
    sent = (await client.next("section"))["data"]
    assert sent["run_time"] is None and sent["source_line"] is None
    # What the server wrote is JSON a browser parses: no NaN or Infinity words.
    assert json.loads(json.dumps(sent, allow_nan=False)) == sent
    packet = _liveview_socket.FinitePacket(data=["liveview", {"x": [float("-inf"), 1.5]}],
                                           namespace=NS)
    assert packet.encode() == '2/liveview,["liveview",{"x":[null,1.5]}]'


# --- section logs ------------------------------------------------------------------------------


@pytest_asyncio.fixture
async def task_log(job):
    """A task log with a section (id 5) running in it."""
    log = job.write("TaskLog.Task-1", "setup done")
    begin = job.size("TaskLog.Task-1")
    job.write("TaskLog.Task-1", "ping 1", "ping 2")
    return log, begin


@pytest.mark.asyncio
async def test_a_running_section_is_followed_until_it_stops(live, job, task_log):
    log, begin = task_log
    first, second = await live.client(), await live.client()
    await job.event("start_section", **section(5, logs={"file": str(log), "begin": begin}))
    running = (await first.next("section"))["data"]
    assert running["result"] == "running" and running["log_file"] == str(log)
    for client in (first, second):
        await client.send("section_log", data=running)
        await client.next("section_log", data="ping 2\n")
    assert first.of("tail_start") == [
        {"cmd": "tail_start", "data": {"start_bytes": begin, "file_id": file_id(log)},
         "filename": str(log)}]
    assert first.of("section_log")[0] == {"cmd": "section_log", "data": "ping 1\n",
                                          "section_id": "5", "status": "running"}
    job.write("TaskLog.Task-1", "ping 3")
    size = job.size("TaskLog.Task-1") - begin
    await job.event("stop_section", **section(5, result="passed", stopped=True,
                                              logs={"file": str(log), "begin": begin, "size": size}))
    job.write("TaskLog.Task-1", "next section starts")  # the tails see their stop on this line
    for client in (first, second):
        final = await client.next("section_log", status="passed")
        assert final == {"cmd": "section_log", "section_id": "5", "status": "passed",
                         "data": "ping 1\nping 2\nping 3\n"}
        assert "next section starts\n" not in [m["data"] for m in client.of("section_log")]
    assert live.app.tailing_records["section_log"]["5"] == {}


@pytest.mark.asyncio
async def test_a_client_stopping_a_section_tail_gets_no_final_reply(live, job, task_log):
    log, begin = task_log
    client = await live.client()
    running = {"id": "5", "result": "running", "log_file": str(log), "log_start": begin}
    await client.send("section_log", data=running)
    await client.next("section_log", data="ping 2\n")
    await client.send("stop_tailing", data={"event_name": "section_log", "name": "5"})
    records = live.app.tailing_records["section_log"]["5"]
    await eventually(lambda: all(r["stop_tailing"] for r in records.values()), "the stop mark")
    job.write("TaskLog.Task-1", "ping 3")
    await eventually(lambda: not records, "the tail finding its stop")
    assert [m["data"] for m in client.of("section_log")] == ["ping 1\n", "ping 2\n"]


def log_of(lines):
    return "".join(f"line {n}\n" for n in range(lines))


@pytest.mark.asyncio
@pytest.mark.parametrize("paging, offset, limit", [
    ({"offset": 40}, 40, 20),
    ({"limit": 5}, 0, 5),
    ({"offset": 3, "limit": 2}, 3, 2),
])
async def test_a_page_of_a_section_log(live, job, paging, offset, limit):
    job.write("TaskLog.Task-1", "before")
    begin = job.size("TaskLog.Task-1")
    (job.run_dir / "TaskLog.Task-1").open("a").write(log_of(70))
    client = await live.client()
    section = {"id": 5, "result": "running", "log_file": "TaskLog.Task-1", "log_start": begin,
               "log_size": -1, **paging}
    await client.send("section_log", data=section)
    reply = await client.next("section_log")
    assert list(reply) == ["cmd", "section_id", "status", "data", "offset", "limit"]
    assert (reply["section_id"], reply["status"], reply["offset"], reply["limit"]) == (
        "5", "running", offset, limit)
    assert reply["data"] == [f"line {n}\n" for n in range(offset, min(offset + limit, 70))]
    assert not client.of("tail_start")


@pytest.mark.asyncio
@pytest.mark.parametrize("limit", [5001, 10**9, -1])
async def test_a_page_of_a_section_log_is_bounded_as_other_line_counts(live, job, limit):
    job.write("TaskLog.Task-1", "before")
    section = {"id": 5, "result": "passed", "log_file": "TaskLog.Task-1", "log_start": 0,
               "log_size": -1, "limit": limit}
    client = await live.client()
    await client.send("section_log", data=section)
    reply = await client.next("error")
    assert reply["received_cmd"] == "section_log" and "limit must be a whole number from 0 to 5000" in reply["data"]
    assert not client.of("section_log")


@pytest.mark.asyncio
async def test_a_finished_section_gets_its_whole_log(live, job):
    job.write("TaskLog.Task-1", "before")
    begin = job.size("TaskLog.Task-1")
    job.write("TaskLog.Task-1", "ping 1", "ping 2", "after")
    client = await live.client()
    section = {"id": "5", "result": "failed", "stop_time": "2024-03-05T10:21:00",
               "log_file": "TaskLog.Task-1", "log_start": begin, "log_size": 14}
    await client.send("section_log", data=section)
    reply = await client.next("section_log")
    assert reply == {"cmd": "section_log", "section_id": "5", "status": "failed",
                     "data": "ping 1\nping 2\n"}


@pytest.mark.asyncio
async def test_section_logs_are_refused_without_a_file_or_outside_the_run_directory(live, run_dir):
    client = await live.client()
    finished = {"id": "9", "result": "passed", "stop_time": "2024-03-05T10:21:00"}
    await client.send("section_log", data=finished)
    reply = await client.next("error")
    assert reply["data"] == ("Encounter exception while handling cmd section_log. "
                             "Logs file of section 9 is not provided.")
    for name in outside_names(run_dir)[:3]:
        before = len(client.messages)
        await client.send("section_log", data=dict(finished, log_file=name))
        reply = await client.next("error", after=before)
        assert reply["data"] == ("Encounter exception while handling cmd section_log. "
                                 "Logs file of section 9 lies outside the run directory.")
    assert not client.of("section_log")


# --- section broadcasts and the end of the run -------------------------------------------------


@pytest.mark.asyncio
async def test_every_event_reaches_every_client_even_a_malformed_one(live, job):
    first, second = await live.client(), await live.client()
    await job.event("start_section", **section(5))
    await job.event("start_section", name="no number")
    await job.event("stop_section", seq_num=6, type="Testcase", name="x", logs={"begin": 0})
    await job.event("start_step", **section(7, type_="STEP", name="ping", id=2))
    for client in (first, second):
        sections = [m["data"] for m in (await client.until(
            lambda c=client: len(c.of("section")) == 4 and c.of("section"), "four sections"))]
        assert sections[0]["id"] == "5" and sections[0]["result"] == "running"
        assert sections[1] == {"error": "'seq_num'", "section": sections[1]["section"]}
        assert "no number" in sections[1]["section"]
        assert sections[2]["error"] == "'file'"
        assert sections[3]["section_name"] == "2 ping"
    assert live.app.tailing_records == {}


@pytest.mark.asyncio
async def test_no_event_breaks_the_reporter_callback(live):
    from zerith.reporter import Result

    client = await live.client()
    unsendable = decode_event({"event": "stop_section", **section(5, stopped=True)})
    unsendable["result"] = Result("passed", data=object())  # no JSON form: the broadcast fails
    for event in (None, ["stop_testsuite"], "stop_testsuite", unsendable):
        assert await live.app.print_section(event) is None
    await live.app.print_section(decode_event({"event": "start_section", **section(6)}))
    sections = [m["data"] for m in await client.until(
        lambda: len(client.of("section")) == 4 and client.of("section"), "the sections")]
    assert [("error" in s, s.get("id")) for s in sections] == [
        (True, None), (True, None), (True, None), (False, "6")]
    assert not client.terminated and live.app.reportclient._socket


@pytest.mark.asyncio
async def test_a_stop_marks_only_the_tails_of_its_own_section(live):
    app = live.app
    for name, sid in (("5", "a"), ("5", "b"), ("6", "a")):
        app._start_tailing(sid, name, "section_log")
    app._start_tailing("a", "5", "tasklog")
    await app.print_section(decode_event({"event": "start_section", **section(5)}))
    assert not any(r["stop_tailing"] for r in app.tailing_records["section_log"]["5"].values())
    await app.print_section(decode_event({"event": "stop_section",
                                          **section(5, result="passed", stopped=True)}))
    marked = app.tailing_records["section_log"]["5"]
    assert [r["stop_tailing"] for r in marked.values()] == [True, True]
    assert marked["a"]["data"]["result"] == "passed" and marked["a"]["data"] is marked["b"]["data"]
    assert app.tailing_records["section_log"]["6"]["a"] == {"stop_tailing": False}
    assert app.tailing_records["tasklog"]["5"]["a"] == {"stop_tailing": False}
    assert app._check_stop("a", "5", "section_log")["data"]["id"] == "5"
    assert app._check_stop("a", "5", "section_log") is False
    assert app._check_stop("a", "7", "nothing") is False and "nothing" not in app.tailing_records


def make_zip(path):
    import zipfile
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("results.json", "{}")
    return path


@pytest.mark.asyncio
async def test_without_keep_alive_the_end_of_the_suite_terminates_at_once(live, job, run_dir):
    make_zip(run_dir.parent.parent / "archive" / "nightly-17.zip")
    client = await live.client()
    await job.event("stop_testsuite", **section(1, type_="TestSuite", parent=None, stopped=True,
                                                result="passed"))
    await client.until(lambda: client.terminated, "terminate")
    assert client.terminated == [{}] and client.of("section")[0]["data"]["event"] == "stop_testsuite"
    assert not live.app.reportclient._socket and not hasattr(live.app, "res_uuid")
    await late_client_is_told(live, {})


async def late_client_is_told(live, payload):
    """A page opened (or reloaded) after the end of the run learns it right away."""
    late = await live.client()
    await late.until(lambda: late.terminated, "terminate for a late client")
    assert late.messages == [{"cmd": "connect_successfully", "data": "Connected"}]
    assert late.terminated == [payload]


END = {"event": "stop_testsuite", "seq_num": 1, "parent_seq_num": None, "type": "TestSuite",
       "name": "nightly-17"}


@pytest.mark.asyncio
@pytest.mark.parametrize("appears_at, pauses", [(0, 0), (3, 3), (None, 90)])
async def test_a_kept_alive_run_waits_for_its_archive(live, job, run_dir, archives, monkeypatch,
                                                      module_log, appears_at, pauses):
    archive = run_dir.parent.parent / "archive" / "2024" / "nightly-17.zip"
    make_zip(run_dir.parent.parent / "archive" / "2024" / "other-run.zip")
    if appears_at == 0:
        make_zip(archive)
    clock = FastClock(lambda n: n == appears_at and make_zip(archive))
    monkeypatch.setattr(_liveview_socket, "asyncio", clock)
    live.app.keep_alive = True
    live.app.archives = archives
    client = await live.client()
    await job.event(**END)
    await client.until(lambda: client.terminated, "terminate")
    assert clock.sleeps == [1] * pauses
    infos = [r.getMessage() for r in module_log.records if r.levelno == logging.INFO]
    if appears_at is None:
        assert client.terminated == [{}] and infos == ["None"]
        assert not hasattr(live.app, "res_uuid") and archives.archive_index == {}
    else:
        assert client.terminated == [{"result_id": "LOG0000001"}]
        assert live.app.res_uuid == "LOG0000001"
        assert archives.archive_index["LOG0000001"].file == archive
        assert infos == [str(archive), f"New archive generated at: {archive}",
                         "Result id is LOG0000001"]
    assert not live.app.reportclient._socket
    await late_client_is_told(live, client.terminated[0])


@pytest.mark.asyncio
async def test_a_failing_archive_index_still_terminates_and_lets_the_reporter_go(live, job, run_dir):
    make_zip(run_dir.parent.parent / "archive" / "nightly-17.zip")
    live.app.keep_alive = True
    live.app.archives = FailingArchives()
    client = await live.client()
    await job.event(**END)
    await client.until(lambda: client.terminated, "terminate")
    assert client.terminated == [{}] and not hasattr(live.app, "res_uuid")
    assert not live.app.reportclient._socket


# --- file listing, whole test suite, clients going away ----------------------------------------


@pytest.mark.asyncio
async def test_files_are_listed_while_the_reporter_connection_lasts(live, job, monkeypatch):
    monkeypatch.setattr(_liveview_socket, "asyncio", FastClock())
    job.write("TaskLog.Task-1", "x")
    client = await live.client()
    await client.send("files", data="ignored")
    listing = await client.next("files")
    assert "TaskLog.Task-1" in json.dumps(listing["data"]) and list(listing) == ["cmd", "data"]
    await client.until(lambda: len(client.of("files")) >= 3, "more listings")
    await job.reporter.close()  # the job ends: the connection closes
    await eventually(lambda: not live.app.reportclient._socket, "the reporter connection closing")
    await eventually(lambda: not any(live.app._client_tasks.values()), "the listing loop ending")
    count = len(client.of("files"))
    await client.send("files")
    await client.send(cmd="end")
    await client.next("error", data="cmd end is not supported.")
    assert len(client.of("files")) == count


@pytest.mark.asyncio
async def test_a_client_going_away_ends_its_tails_and_listing_but_not_the_others(live, job,
                                                                                 monkeypatch):
    monkeypatch.setattr(_liveview_socket, "asyncio", FastClock())
    job.write("TaskLog.Task-1", "one")
    leaving, staying = await live.client(), await live.client()
    for client in (leaving, staying):
        await client.send("tasklog")
        await client.next("tasklog", data="one\n")
    await leaving.send("files")
    await leaving.next("files")
    leaving_sid = live.app.sio.manager.sid_from_eio_sid(leaving.sio.eio.sid, NS)
    assert len(live.app._client_tasks[leaving_sid]) == 2
    await leaving.close()
    await eventually(lambda: leaving_sid not in live.app._client_tasks, "the tasks ending")
    assert leaving_sid not in live.app.tailing_records["tasklog"]["TaskLog.Task-1"]
    job.write("TaskLog.Task-1", "two")
    await staying.next("tasklog", data="two\n")


TREE = {
    "seq_num": 1, "fullid": None, "name": "nightly-17", "type": "TestSuite", "result": None,
    "starttime": "2024-03-05T10:20:30", "stoptime": None, "runtime": None,
    "tasks": [{
        "seq_num": 2, "fullid": None, "name": "test_demo.py", "type": "Task", "result": None,
        "starttime": "2024-03-05T10:20:31", "stoptime": None, "runtime": None,
        "logfile": "/runs/TaskLog.Task-1",
        "sections": [{
            "seq_num": 3, "fullid": "tc_ping", "name": "tc_ping", "type": "Testcase",
            "result": {"value": "passed", "reason": None, "data": None},
            "starttime": "2024-03-05T10:20:32", "stoptime": "2024-03-05T10:20:40",
            "runtime": 8.0, "logs": {"file": "/runs/TaskLog.Task-1", "begin": 10, "size": 90},
        }],
    }],
}


@pytest.mark.asyncio
@pytest.mark.parametrize("tree", [TREE, None])
async def test_the_whole_test_suite_on_request(live, job, tree):
    job.reporter.tree = tree
    client = await live.client()
    await client.send("get_testsuite", data="ignored")
    reply = await client.next("get_testsuite")
    assert list(reply) == ["cmd", "data"] and reply["data"]["event"] == "get_testsuite"
    sections = reply["data"]["sections"]
    if tree is None:
        assert sections == []
        return
    assert [(s["id"], s["parent_id"], s["section_type"], s["result"]) for s in sections] == [
        ("1", None, "testsuite", "running"), ("2", "1", "task", "running"),
        ("3", "2", "testcase", "passed")]
    assert sections[2]["task_id"] == 2 and sections[2]["start_time"] == "2024-03-05T10:20:32"
    assert live.app.section_handler.tasks == {"/runs/TaskLog.Task-1": 2}


# --- a whole run of the demo job ---------------------------------------------------------------


@pytest_asyncio.fixture
async def demo_job(run_dir):
    """The demo job as its own process; it starts its run once two subscribers are there."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "zerith.reporter.demo", str(run_dir), "--pace", "0.002",
        "--wait-subscribers", "2", "--archive-delay", "0.2",
        stdout=subprocess.PIPE, env=env)
    line = await asyncio.wait_for(process.stdout.readline(), WAIT)
    assert line.startswith(b"reporter listening on ")
    yield process
    if process.returncode is None:
        process.kill()
    await process.wait()


@pytest.mark.asyncio
async def test_a_whole_demo_run_watched_and_kept_alive(run_dir, demo_job, serve, archives):
    from zerith.reporter import ReportClient

    live = await serve(run_dir, keep_alive=True, archives=archives)
    client = await live.client()
    # The run starts with a second subscriber, once the browser is there to see all of it.
    starter = ReportClient(socketpath=live.app.runinfo_handler.socketpath)
    starter.connect()
    subscription = asyncio.ensure_future(starter.subscribe(lambda event: None))
    await client.until(lambda: any(m["data"].get("event") == "start_task"
                                   for m in client.of("section")), "the first task")
    await client.send("tasklog", data="TaskLog.Task-1")
    await client.until(lambda: client.terminated, "terminate")
    await asyncio.wait_for(subscription, WAIT)
    assert await asyncio.wait_for(demo_job.wait(), WAIT) == 0

    events = [m["data"] for m in client.of("section")]
    assert events[0]["event"] == "start_testsuite" and events[-1]["event"] == "stop_testsuite"
    assert not [e for e in events if "error" in e]
    starts = [e for e in events if e["event"].startswith("start")]
    assert len(starts) * 2 == len(events) and {e["section_type"] for e in events} == {
        "testsuite", "task", "commonsetup", "testcase", "commoncleanup", "step"}
    failed = [e["section_name"] for e in events if e["result"] == "failed"]
    assert failed == ["2 check_ospf", "tc_routes", "test_demo_2.py", "nightly-17"]
    tasks = {e["id"] for e in events if e["section_type"] == "task"}
    assert len(tasks) == 2
    # A task's id as its event gave it, or unconverted when the start-up walk of the tree
    # happened to store it last.
    assert {str(e.get("task_id")) for e in events if e["section_type"] == "testcase"} == tasks

    archive = run_dir.parent.parent / "archive" / "nightly-17.zip"
    assert client.terminated == [{"result_id": "LOG0000001"}]
    lines = [m["data"] for m in client.of("tasklog")]
    assert lines == (run_dir / "TaskLog.Task-1").read_text().splitlines(True)

    # The finished run is indexed and reads back from its archive like any other.
    page = await archives.get_archives()
    assert page["count"] == 1 and page["results"][0]["result_id"] == "LOG0000001"
    reader = await archives.get_results("LOG0000001")
    assert archives.archive_index["LOG0000001"].file == archive
    names = [s["section_name"] for s in reader.results["scripts"][0]["sections"]]
    assert names[:3] == ["test_demo_1.py", "common_setup", "connect_devices"]


# --- the reporter client -----------------------------------------------------------------------


@pytest.mark.asyncio
async def test_the_reporter_client_survives_bad_events_and_closes_twice(job):
    from zerith.reporter import ReportClient

    client = ReportClient(socketpath=job.reporter.path)
    client.connect()
    seen = []

    async def callback(event):
        if event["event"] == "bad":
            raise ValueError("bad event")
        seen.append(event)

    subscription = asyncio.ensure_future(client.subscribe(callback))
    await asyncio.wait_for(job.reporter.wait_for_subscribers(1), WAIT)
    assert client.subscribed and client._socket
    for name in ("start_section", "bad", "stop_section"):
        await job.event(name, starttime="2024-03-05T10:20:30")
    await eventually(lambda: len(seen) == 2, "both good events")
    assert seen[0]["starttime"] == datetime(2024, 3, 5, 10, 20, 30)
    client.close()
    client.close()
    await asyncio.wait_for(subscription, WAIT)
    assert not client.subscribed and client._socket is None


@pytest.mark.asyncio
async def test_the_explorer_is_false_before_the_suite_starts(job):
    from zerith.reporter import Explorer, ReportClient

    client = ReportClient(socketpath=job.reporter.path)
    assert not await asyncio.to_thread(Explorer, client)
    job.reporter.tree = TREE
    tree = await asyncio.to_thread(Explorer, client)
    assert tree and tree.name == "nightly-17" and tree.tasks[0].sections[0].result.value == "passed"
    assert not hasattr(tree.tasks[0], "xref") and tree.stoptime is None


# --- start-up and clean-up ---------------------------------------------------------------------


class UnpackedArchive:
    def __init__(self, truth=True):
        self.truth = truth
        self.exits = []

    def __bool__(self):
        return self.truth

    def __exit__(self, *args):
        self.exits.append(args)


@pytest.mark.asyncio
@pytest.mark.parametrize("archive, closed", [
    (UnpackedArchive(), True), (UnpackedArchive(truth=False), False), (None, False)])
async def test_clean_up_lets_the_reporter_go_and_drops_the_unpacked_archive(run_dir, job,
                                                                            module_log, archive,
                                                                            closed):
    app = LiveViewSIO(run_dir)
    if archive is not None:
        app.archive = archive
    runner = web.AppRunner(app)
    await runner.setup()
    await asyncio.wait_for(job.reporter.wait_for_subscribers(1), WAIT)
    client = app.reportclient
    client.close()  # as at the end of a run: closing again at shutdown is fine
    await runner.cleanup()
    assert not client.subscribed and client._socket is None
    notes = [r.getMessage() for r in module_log.records]
    if closed:
        assert archive.exits == [(None, None, None)] and "Clean up unzipped archive file." in notes
    else:
        assert "Clean up unzipped archive file." not in notes
        assert archive is None or archive.exits == []


@pytest.mark.asyncio
async def test_start_up_fails_without_the_job_and_clean_up_still_works(run_dir):
    app = LiveViewSIO(run_dir)
    with pytest.raises(FileNotFoundError):
        await app.connect_and_subscribe(app)
    await app.unsubscribe_and_disconnect(app)


# --- the limits a host may set -----------------------------------------------------------------


def test_the_limits_are_the_modules_own_mapping():
    assert _liveview_socket.LIMITS == {
        "tails": 16, "server_tails": 64, "files_loops": 4, "lines": 5000, "batch_lines": 1000, "batch_bytes": 131072,
        "unsent_messages": 64, "batch_every": 0.05, "lag_after": 10.0, "drop_after": 30.0,
        "line_bytes": 262144}


@pytest.fixture
def limits(monkeypatch):
    """The module's LIMITS, changed by the test and put back after it."""
    changed = dict(_liveview_socket.LIMITS)
    monkeypatch.setattr(_liveview_socket, "LIMITS", changed)
    return changed


# Each command a cap holds back: what the client sends while under the cap, what it is
# told over it, and what an accepted command brings.
CAPPED = {
    "tails": (lambda n: ("readfile", {"data": f"file-{n}.log"}), "readfile",
              "follows at most {} files"),
    "server_tails": (lambda n: ("readfile", {"data": f"file-{n}.log"}), "readfile",
                     "The viewer follows at most {} files or sections at once for all its clients"),
    "files_loops": (lambda n: ("files", {}), "files", "runs at most {} file listings"),
    "lines": (lambda n: ("tasklog", {"opts": {"tail": n + 1}}), "tail_start",
              "tail must be a whole number from 0 to {}"),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("key, cap", [("tails", 3), ("server_tails", 3), ("files_loops", 1), ("lines", 2)])
async def test_a_cap_the_host_lowers_holds_from_the_next_command_on(live, job, limits, key, cap):
    for n in range(cap + 2):
        job.write(f"file-{n}.log", f"first of {n}")
    job.write("TaskLog.Task-1", "one")
    client = await live.client()
    command, answer, complaint = CAPPED[key]

    async def ask(n):
        before = len(client.messages)
        cmd, fields = command(n)
        await client.send(cmd, **fields)
        answers = await client.until(
            lambda: [m for m in client.messages[before:] if m["cmd"] in (answer, "error")],
            f"an answer to {cmd}")
        return answers[0]

    limits[key] = cap
    for n in range(cap):
        assert (await ask(n))["cmd"] == answer
    refused = await ask(cap)
    assert refused["cmd"] == "error" and complaint.format(cap) in refused["data"]
    # The next command reads the mapping again: a raised cap lets it in.
    limits[key] = cap + 1
    assert (await ask(cap))["cmd"] == answer


@pytest.mark.asyncio
async def test_the_servers_bound_on_tails_counts_every_clients(live, job, limits):
    """Two clients share the server's bound; a stopped tail of a file that does not change ends
    at once (no line is written to end it), and its place is free again."""
    for n in range(4):
        job.write(f"file-{n}.log", f"first of {n}")
    limits["server_tails"] = 3
    first, second = await live.client(), await live.client()

    async def ask(client, n):
        before = len(client.messages)
        await client.send("readfile", data=f"file-{n}.log", opts={"batch": True})
        return (await client.until(
            lambda: [m for m in client.messages[before:] if m["cmd"] in ("readfile", "error")],
            "an answer"))[0]

    assert (await ask(first, 0))["cmd"] == (await ask(first, 1))["cmd"] == "readfile"
    assert (await ask(second, 2))["cmd"] == "readfile"
    refused = await ask(second, 3)
    assert refused["cmd"] == "error" and refused["data"].endswith(
        "The viewer follows at most 3 files or sections at once for all its clients: stop one first.")
    await first.send("stop_tailing", data={"event_name": "readfile", "name": "file-0.log"})
    sid = sid_of(live, first)
    await eventually(lambda: not live.app._stopping.get(sid) and "file-0.log" not in live.app._tails.get(sid, {})
                     and sid not in live.app.tailing_records["readfile"]["file-0.log"],
                     "the stopped tail ending")
    assert (await ask(second, 3))["cmd"] == "readfile"
    assert [m["data"] for m in first.of("readfile")] == [["first of 0\n"], ["first of 1\n"]]


@pytest.mark.asyncio
@pytest.mark.parametrize("entry", [0, -3, "4", 4.0, True, None, 2**70, [4]])
async def test_an_unsound_limit_counts_as_its_default(live, job, limits, entry):
    (job.run_dir / "TaskLog.Task-1").write_text("".join(numbered(0, 10)))
    client = await live.client()
    limits["lines"] = entry
    await client.send("read_lines", data={"kind": "tasklog", "from_line": 0, "limit": 5000})
    reply = await client.until(lambda: client.of("read_lines") or client.of("error"), "the answer")
    assert reply == [{"cmd": "read_lines", "kind": "tasklog", "name": None, "first_line": 0,
                      "data": numbered(0, 10)}]
    await client.send("read_lines", data={"kind": "tasklog", "from_line": 0, "limit": 5001})
    refused = await client.next("error")
    assert "limit must be a whole number from 0 to 5000" in refused["data"]


@pytest.mark.asyncio
@pytest.mark.parametrize("entries, most", [
    ({"batch_lines": 3}, 3),
    ({"batch_bytes": 1}, 1),        # a batch always holds a line
    ({"batch_lines": 4, "batch_every": 0}, 4),
])
async def test_batches_follow_the_batch_limits(live, job, limits, entries, most):
    (job.run_dir / "TaskLog.Task-1").write_text("".join(numbered(0, 10)))
    limits.update(entries)
    client = await live.client()
    await client.send("tasklog", opts={"batch": True})
    await client.until(lambda: sum(len(m["data"]) for m in client.of("tasklog")) == 10, "ten lines")
    batches = [m["data"] for m in client.of("tasklog")]
    assert max(map(len, batches)) == most
    assert [line for batch in batches for line in batch] == numbered(0, 10)


STALLED_READER = STALLED + """
    def finished():
        return any(m.get("cmd") == "tasklog" and m["data"] == "done\\n" for m in got)
    while not (gone.is_set() or finished()):
        await asyncio.sleep(0.01)
    lags = [m for m in got if m.get("cmd") == "lagging"]
    if lags and not gone.is_set():
        # What it missed, on demand.
        ask = {"kind": "tasklog", "from_line": lags[0]["data"]["resume_line"], "limit": 2}
        await sio.emit("liveview", {"cmd": "read_lines", "data": ask}, namespace="/liveview")
        while not any(m.get("cmd") == "read_lines" for m in got):
            await asyncio.sleep(0.01)
    for m in got:
        print(json.dumps(m))
    print("gone" if gone.is_set() else "stayed", flush=True)
    if not gone.is_set():
        await sio.disconnect()
asyncio.run(main())
"""


@pytest.mark.asyncio
@pytest.mark.parametrize("lag_after, drop_after, ending", [
    # Held back past lag_after, and never for as long as drop_after: told where it lags, the tail
    # goes on from the end.
    (0.5, 600.0, "stayed"),
    # Held back past drop_after, and never for as long as lag_after: the server lets it go.
    (600.0, 2.0, "gone"),
    # Held back past both: told where it lags first, then let go.
    (0.5, 2.0, "lagged, then gone"),
])
async def test_a_client_that_reads_nothing_lags_or_is_dropped_and_its_queue_stays_short(
        live, job, limits, module_log, lag_after, drop_after, ending):
    limits.update(unsent_messages=8, lag_after=lag_after, drop_after=drop_after)
    log = job.run_dir / "TaskLog.Task-1"
    log.touch()

    def said(text):
        return [i for i, r in enumerate(module_log.records) if text in r.getMessage()]

    def lagged():
        return said(" lags on tasklog TaskLog.Task-1")

    def dropped():
        return not live.app.sio.eio.sockets

    # Each of the server's acts waits for the one it is after: the client is held back until
    # then, however long a loaded machine takes to get there.
    acted = lagged if ending == "stayed" else dropped
    async with stalled_client(live, STALLED_READER) as child:
        [socket] = live.app.sio.eio.sockets.values()
        pad = "x" * 200
        written, longest = 0, 0
        # The file grows while the client reads nothing, until the server has acted.
        for _ in range(WAIT * 50):
            longest = max(longest, socket.queue.qsize())
            if acted():
                break
            with open(log, "a") as f:
                f.write("".join(f"{n} {pad}\n" for n in range(written, written + 500)))
            written += 500
            await asyncio.sleep(0.02)
        else:
            raise AssertionError("the client was never held back")
        assert (bool(lagged()), dropped()) == (ending != "gone", ending != "stayed")
        if ending == "lagged, then gone":
            [lag] = lagged()
            assert lag < said("reads nothing: disconnecting it")[0]
        # Eight waiting lines at most, besides the lag notes and engine.io's own packets.
        assert 8 <= longest <= 8 + 4
        # No further lag nor a drop while the client catches up: the tail reads the mapping
        # as it waits.
        limits.update(lag_after=600.0, drop_after=600.0)
        job.write("TaskLog.Task-1", *(f"{n} {pad}" for n in range(written, written + 10)), "done")
        *messages, end = await resumed_output(child)
    assert end == ending.split(", then ")[-1]
    messages = [json.loads(line) for line in messages]
    if end == "gone":
        await eventually(lambda: not live.app._tails and not live.app._client_tasks,
                         "the client's tails ending")
        assert any("reads nothing: disconnecting it" in r.getMessage() for r in module_log.records)
        return
    lags = [m for m in messages if m["cmd"] == "lagging"]
    assert lags and all(lag["event_name"] == "tasklog" and lag["name"] == "TaskLog.Task-1"
                        for lag in lags)
    resumed = {lag["data"]["resume_line"] for lag in lags}
    numbers = [int(m["data"].split()[0]) for m in messages
               if m["cmd"] == "tasklog" and m["data"] != "done\n"]
    # Every line in order; a gap only where the tail said it lagged.
    assert numbers[0] == 0
    gaps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
    assert gaps and all(a + 1 in resumed for a, b in gaps)
    # The missed lines are there to read.
    first = lags[0]["data"]["resume_line"]
    [missed] = [m for m in messages if m["cmd"] == "read_lines"]
    assert missed["first_line"] == first
    assert [int(line.split()[0]) for line in missed["data"]] == [first, first + 1]
