"""The live view: LiveViewSIO on a real aiohttp server, real Socket.IO clients, the demo job."""

import asyncio
import inspect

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

from zerith.reporter import demo  # noqa: E402

NS = "/liveview"
WAIT = 20  # seconds before a wait counts as hung; never a measure of speed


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


class Archives:
    """The server base's archive index as the live view uses it: add_archive(path) -> id."""

    def __init__(self, fail=False):
        self.added = []
        self.fail = fail

    def add_archive(self, path):
        if self.fail:
            raise OSError("index not writable")
        self.added.append(Path(path))
        return f"LOG{len(self.added):07d}"


class FileHandlerStandIn:
    """Until the archive module offers RunInfoFileHandler: its interface over one directory."""

    def __init__(self, runinfo_dir):
        self.runinfo_dir = Path(runinfo_dir)
        self.socketpath = str(self.runinfo_dir / "reporter.sock")

    def _path(self, name):
        path = (self.runinfo_dir / str(name)).resolve()
        if not path.is_relative_to(self.runinfo_dir.resolve()):
            raise ValueError(f"{name} lies outside the run directory")
        return path

    async def get_tail_start(self, name, start_bytes=None):
        self._path(name).stat()
        return {"start_bytes": start_bytes or 0}

    async def tailing_file(self, name, start_bytes=0):
        path = self._path(name)
        with open(path, "rb") as f:
            f.seek(start_bytes)
            pending = b""
            while path.exists():
                chunk = f.readline()
                if not chunk:
                    await asyncio.sleep(0.005)
                    continue
                pending += chunk
                if pending.endswith(b"\n"):
                    yield pending.decode()
                    pending = b""

    async def listdir(self):
        return sorted(p.name for p in self.runinfo_dir.iterdir())

    async def read_bytes(self, path, log_start=0, log_size=-1, offset=0, limit=0):
        data = self._path(path).read_bytes()[log_start or 0:]
        return {"file_content": (data if log_size in (None, -1) else data[:log_size]).decode()}

    async def read_lines(self, path, log_start=0, log_size=-1, offset=0, limit=None):
        page = await self.read_bytes(path, log_start, log_size)
        lines = page["file_content"].splitlines(True)
        return {"file_content": lines[offset:offset + limit]}


if not getattr(_liveview_socket, "RunInfoFileHandler", None):
    _liveview_socket.RunInfoFileHandler = FileHandlerStandIn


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
@pytest.mark.parametrize("origin, allowed", [
    (None, True),                        # scripts send none
    ("own", True),                       # the viewer's own pages
    ("http://evil.example", False),      # any other page the user visits
    ("http://127.0.0.1:1", False),
])
async def test_socketio_accepts_its_own_origin_and_clients_sending_none(live, origin, allowed):
    headers = {}
    if origin == "own":
        headers["Origin"] = live.url
    elif origin:
        headers["Origin"] = origin
    if allowed:
        client = await live.client(headers=headers)
        assert client.messages[0]["cmd"] == "connect_successfully"
    else:
        with pytest.raises(socketio.exceptions.ConnectionError):
            await live.client(headers=headers)


@pytest.mark.asyncio
async def test_other_origins_only_through_the_viewer_settings(run_dir, job, serve, monkeypatch):
    import types
    settings = types.ModuleType("zerith.log.commands.settings")
    settings.LIVEVIEW_ALLOWED_ORIGINS = ["http://dashboard.example"]
    monkeypatch.setitem(sys.modules, "zerith.log.commands.settings", settings)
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
async def test_a_payload_that_is_no_mapping_and_stop_tailing_get_no_answer(live):
    client = await live.client()
    await client.sio.emit("liveview", "tasklog", namespace=NS)
    await client.send("stop_tailing", data={"event_name": "tasklog", "name": "x"})
    await client.send("stop_tailing")
    await client.send("stop_tailing", data="junk")
    await client.send(cmd="end")
    await client.next("error", data="cmd end is not supported.")
    assert [m["cmd"] for m in client.messages] == ["connect_successfully", "error"]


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


@pytest.mark.asyncio
@pytest.mark.parametrize("cmd, key", TAIL_COMMANDS)
async def test_a_tail_sends_its_start_then_every_line_until_stopped(live, job, cmd, key):
    job.write("TaskLog.Task-1", "one", "two")
    client = await live.client()
    await client.send(cmd)  # no data: the first task's log
    first = len(client.messages)
    await client.next(cmd, data="two\n")
    assert client.messages[first:] == [
        {"cmd": "tail_start", "data": {"start_bytes": 0}, "filename": "TaskLog.Task-1"},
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
        {"cmd": "tail_start", "data": {"start_bytes": 0}, "filename": "job.env"}]


def outside_names(run_dir):
    outside = run_dir.parent / "secret.log"
    outside.write_text("the password\n")
    (run_dir / "link.log").symlink_to(outside)
    return ["../secret.log", str(outside), "link.log", "missing.log"]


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
        {"cmd": "tail_start", "data": {"start_bytes": begin}, "filename": str(log)}]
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
