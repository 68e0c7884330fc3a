"""`zerith logs`: the command's options, the view flow against real archives in its own process,
the browser launch per platform, the host guesses and the callback to the orchestration service."""

import errno
import http.server
import ipaddress
import json
import logging
import os
import pathlib
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import types
import urllib.request

import pytest

from zerith.cli.main import build_parser
from zerith.configuration import configuration
from zerith.log.commands import logs

from viewer_support import DemoJob, ViewProcess, execution_log, header, make_archive, viewer_env, wait_until

LOGGER = "zerith.log.commands.logs"


@pytest.fixture
def records():
    """Every record the logs module's logger handles, at any level."""
    seen = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = seen.append
    logger = logging.getLogger(LOGGER)
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    yield seen
    logger.removeHandler(handler)
    logger.setLevel(old_level)


def view_command():
    parser, commands = build_parser()
    (logs_command,) = commands
    view = next(s for s in logs_command.subcommands if s.name == "view")
    return parser, view


def parse(*argv):
    parser, view = view_command()
    return view, parser.parse_args(["logs", "view", *argv])


def get_json(url):
    try:
        with urllib.request.urlopen(url, timeout=30) as response:
            return response.status, json.load(response)
    except urllib.error.HTTPError as error:
        return error.code, json.load(error)


# --- options ---------------------------------------------------------------------------------

def test_options_without_arguments_take_their_defaults():
    _, args = parse()
    assert (args.archive, args.latest, args.host, args.port, args.hostname, args.displayed_url) == (
        None, False, "localhost", 0, None, None)
    assert (args.reuse_port, args.open_browser, args.liveview, args.keepalive) == (False, True, False, False)
    assert (args.callback_url, args.callback_token, args.job_uid) == (None, None, "")
    assert type(args.port) is int


def test_a_configured_port_is_the_default_while_the_help_shows_the_built_in_one(monkeypatch):
    monkeypatch.setitem(configuration, "logs.server.port", 8080)
    monkeypatch.setitem(configuration, "logs.server.host", "0.0.0.0")
    parser, view = view_command()
    args = parser.parse_args(["logs", "view"])
    assert (args.port, args.host) == (8080, "0.0.0.0")
    helps = {a.dest: a.help for a in view.parser._actions}
    assert helps["port"] == "Interface port to bind to.\n Default to: 0"
    assert helps["host"] == "Host interface to bind to.\nDefault to: localhost"
    assert helps["archive"] == "Archive zip file or runinfo directory to open and view. "


@pytest.mark.parametrize("argv, dest, value", [
    (["--no-browser"], "open_browser", False),
    (["--displayed-url", "http://h:1"], "displayed_url", "http://h:1"),
    (["--reuse-port"], "reuse_port", True),
    (["--callback-url", "http://cb"], "callback_url", "http://cb"),
    (["--job-uid", "j-7"], "job_uid", "j-7"),
    (["run.zip"], "archive", "run.zip"),
])
def test_each_option_lands_on_its_destination(argv, dest, value):
    _, args = parse(*argv)
    assert getattr(args, dest) == value


def test_the_classes_say_what_the_shell_shows():
    assert "$BROWSER" in logs.ViewSubcommand.description and "%s" not in logs.ViewSubcommand.description
    assert logs.ViewSubcommand.usage == "{prog} [archive] [options]"
    assert logs.INTERNAL is False
    assert logs.LogsCommand.SUBCOMMANDS == [logs.ViewSubcommand, logs.ListSubcommand]
    assert logs.WSL_BROWSER_DEFAULT == ["cmd.exe", "/C", "start"]


def test_the_console_script_shows_the_logs_help_and_runs_list():
    shown = subprocess.run([sys.executable, "-m", "zerith.cli.main", "logs", "--help"],
                           capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0 and "view" in shown.stdout and "list" in shown.stdout
    listed = subprocess.run([sys.executable, "-m", "zerith.cli.main", "logs", "list"],
                            capture_output=True, text=True, timeout=60)
    assert listed.returncode == 0
    assert ("'zerith logs list' is deprecated. Please use 'zerith logs view' instead to view results"
            in listed.stderr)


# --- import-time set-up ----------------------------------------------------------------------

def run_python(code, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, **env))


def test_loggers_made_before_the_import_keep_working_even_if_the_settings_would_disable_them():
    result = run_python("""
        import logging
        early = logging.getLogger("host.early")
        from zerith.log.commands import settings
        settings.LOGGING["disable_existing_loggers"] = True
        from zerith.log.commands import logs
        print(early.disabled, settings.LOGGING["disable_existing_loggers"])
        handlers = [h for h in logs.logger.handlers if type(h) is logging.StreamHandler]
        print(len(handlers), handlers[0].level == logging.INFO, handlers[0] is logs.handler)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "True", "1", "True", "True"]


def test_the_optional_upload_subcommand_is_offered_when_it_imports():
    result = run_python("""
        import sys, types
        from zerith.cli.base import Subcommand
        upload = types.ModuleType("zerith.norvane.commands.upload")
        class UploadSubcommand(Subcommand):
            name = "upload"
        upload.UploadSubcommand = UploadSubcommand
        for name in ("zerith.norvane", "zerith.norvane.commands"):
            sys.modules[name] = types.ModuleType(name)
        sys.modules["zerith.norvane.commands.upload"] = upload
        from zerith.log.commands import logs
        print(logs.INTERNAL, [c.__name__ for c in logs.LogsCommand.SUBCOMMANDS])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True ['ViewSubcommand', 'ListSubcommand', 'UploadSubcommand']"


# --- the view flow in its own process --------------------------------------------------------

@pytest.fixture
def home(tmp_path):
    """A user whose archive folder holds two runs, the newer one with a device command."""
    folder = tmp_path / "home" / ".zerith" / "archive"
    make_archive(folder / "old.zip", "older", [("s1", "passed", header(1, "first run"))], mtime=1_000)
    make_archive(folder / "nested" / "new.zip", "newer", [("cmds", "failed", execution_log())],
                 result="failed", mtime=2_000)
    return tmp_path / "home"


def test_view_serves_the_newest_archive_and_the_list_on_the_printed_url(home):
    with ViewProcess(["--no-browser", "--port", "0"], viewer_env(home)) as view:
        url = view.wait_for_url()
        assert url.startswith("http://localhost:") and url.endswith("/")
        assert f"Logfile: {home / '.zerith' / 'archive' / 'nested' / 'new.zip'}" in view.output
        base = url.rstrip("/").replace("localhost", "127.0.0.1")

        assert get_json(base + "/viewer") == (200, {"mode": "static", "open": None})
        status, page = get_json(base + "/results")
        assert status == 200 and page["count"] == 2
        assert [e["job"] for e in page["results"]] == ["newer", "older"]
        newest = page["results"][0]["result_id"]

        status, archive = get_json(f"{base}/results/{newest}")
        sections = archive["scripts"][0]["sections"]
        assert [s["section_name"] for s in sections] == ["newer_script", "cmds"]
        status, log = get_json(f"{base}/results/{newest}/sections/2/log")
        assert status == 200 and log["file_content"] == execution_log()
        status, listed = get_json(f"{base}/results/{newest}/sections/2/executions")
        assert [e["title"] for e in listed["executions"]] == ["show clock"]

        assert view.stop(signal.SIGINT) == 0
    assert view.output.rstrip().endswith("Bye...")


def test_a_relative_archive_argument_is_opened_directly(home, tmp_path):
    elsewhere = make_archive(tmp_path / "work" / "mine.zip", "mine", [("s", "passed", header(1, "m"))])
    with ViewProcess(["mine.zip", "--no-browser", "--hostname", "viewer.example"], viewer_env(home),
                     cwd=elsewhere.parent) as view:
        url = view.wait_for_url()
        assert url.startswith("http://viewer.example:")
        assert f"Logfile: {elsewhere}" in view.output
        port = url.rsplit(":", 1)[1].rstrip("/")
        status, viewer = get_json(f"http://127.0.0.1:{port}/viewer")
        # Named on the command line: opened at once, and listed with the others.
        assert viewer["open"] == "LOG0000003"
        status, page = get_json(f"http://127.0.0.1:{port}/results/LOG0000003")
        assert page["job"] == "mine"
        assert view.stop(signal.SIGTERM) == 0


def status_for_host(port, host, path="/results"):
    """The status of a request to the viewer on 127.0.0.1:`port` that names `host` as its Host."""
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path, headers={"Host": host})
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


@pytest.mark.parametrize("options, shown, also", [
    (["--hostname", "Viewer.Example"], "viewer.example", []),
    (["--displayed-url", "http://shown.example:9/logs/"], "shown.example", []),
    (["--hostname", "named.example", "--displayed-url", "http://shown.example/"], "shown.example",
     ["named.example"]),
])
def test_the_view_answers_to_its_own_names_and_refuses_others(home, options, shown, also):
    with socket.socket() as probe:  # a free port, so that the URL shown may name another
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with ViewProcess(["--no-browser", "--host", "127.0.0.1", "--port", str(port), *options],
                     viewer_env(home)) as view:
        view.wait_for_url()
        for host in [shown, f"{shown}:{port}", *also, "localhost", f"127.0.0.1:{port}"]:
            assert status_for_host(port, host) == 200, host
        for host in ["evil.example", f"evil.example:{port}", "viewer.example.evil"]:
            assert status_for_host(port, host) == 403, host
            assert status_for_host(port, host, "/") == 403, host
        assert view.stop(signal.SIGTERM) == 0


def test_a_kept_alive_live_view_answers_400_until_the_runs_archive_is_indexed(tmp_path):
    home = tmp_path / "home"
    with DemoJob(home) as job, ViewProcess(["--liveview", "--keepalive", "--no-browser", "--host", "127.0.0.1"],
                                           viewer_env(home)) as view:
        base = view.wait_for_url().rstrip("/")
        assert f"Logfile: {job.run_dir}" in view.output
        assert get_json(base + "/viewer") == (200, {"mode": "live", "open": None})
        status, body = get_json(base + "/results")
        assert (status, body["status"]) == (400, "running")

        status, page = wait_until(lambda: (lambda answer: answer[0] == 200 and answer)(get_json(base + "/results")))
        assert page["count"] == 1
        assert page["results"][0]["archive_location"].endswith("run1.zip")
        assert job.proc.wait(timeout=60) == 0
        assert view.stop(signal.SIGTERM) == 0


# --- failures of the view flow ---------------------------------------------------------------

class TrackedSocket(socket.socket):
    """A real socket that remembers being closed."""

    made = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.was_closed = False
        TrackedSocket.made.append(self)

    def close(self):
        self.was_closed = True
        super().close()


@pytest.fixture
def tracked_sockets(monkeypatch):
    TrackedSocket.made = []
    monkeypatch.setattr(logs, "socket", types.SimpleNamespace(**{**vars(socket), "socket": TrackedSocket}))
    return TrackedSocket.made


@pytest.fixture
def nowhere(tmp_path, monkeypatch):
    """No archive and no run directory in any known location."""
    from zerith.log.commands import archive_catalog

    monkeypatch.setattr(archive_catalog, "VENV_PATH", tmp_path / "venv")
    monkeypatch.setattr(archive_catalog, "USER_ARCHIVES_DIRECTORY", tmp_path / "home")
    monkeypatch.setitem(configuration, "runwell", {})


@pytest.mark.parametrize("liveview, message", [
    (False, "No result archive file was found."),
    (True, "No runinfo file was found."),
])
def test_nothing_to_show_is_an_error_naming_what_was_looked_for(nowhere, tracked_sockets, liveview, message):
    view, args = parse(*(["--liveview"] if liveview else []), "--no-browser")
    with pytest.raises(Exception, match=message):
        view.run(args)
    assert tracked_sockets == []


def test_a_missing_target_is_a_file_not_found_error_before_anything_is_bound(tmp_path, tracked_sockets,
                                                                              monkeypatch):
    monkeypatch.chdir(tmp_path)
    view, args = parse("gone.zip", "--no-browser")
    with pytest.raises(FileNotFoundError) as raised:
        view.run(args)
    assert raised.value.args == (str(tmp_path / "gone.zip"),)
    assert tracked_sockets == []


def test_a_port_in_use_fails_and_the_socket_is_closed(tmp_path, tracked_sockets, records):
    target = make_archive(tmp_path / "a.zip", "a", [])
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        view, args = parse(str(target), "--host", "127.0.0.1", "--port", str(taken.getsockname()[1]),
                           "--no-browser")
        with pytest.raises(OSError) as raised:
            view.run(args)
    assert raised.value.errno == errno.EADDRINUSE
    assert [s.was_closed for s in tracked_sockets] == [True]
    assert not any("View at" in r.getMessage() for r in records)


def test_a_server_that_cannot_be_built_leaves_no_socket_open(tmp_path, tracked_sockets, monkeypatch):
    target = make_archive(tmp_path / "a.zip", "a", [])

    def refuse(**kwargs):
        raise RuntimeError("no server today")

    monkeypatch.setattr(logs, "LocalServer", refuse)
    view, args = parse(str(target), "--no-browser", "--host", "127.0.0.1")
    with pytest.raises(RuntimeError, match="no server today"):
        view.run(args)
    assert [s.was_closed for s in tracked_sockets] == [True]


# --- the callback to the orchestration service -----------------------------------------------

class Service(http.server.BaseHTTPRequestHandler):
    received = []
    status = 200

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        Service.received.append((dict(self.headers), json.loads(body)))
        self.send_response(Service.status)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def service():
    Service.received = []
    Service.status = 200
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/jobs/callback"
    server.shutdown()
    server.server_close()


class ServedAtOnce:
    """Stands in for the live server: serving ends as soon as it starts."""

    built = []

    def __init__(self, **kwargs):
        ServedAtOnce.built.append(kwargs)

    def serve(self, sock):
        assert sock.getsockname()[1] > 0


@pytest.fixture
def every_record(monkeypatch):
    """Every record any logger of the process makes, at any level."""
    seen = []
    original = logging.Logger.handle

    def handle(self, record):
        seen.append(record)
        return original(self, record)

    monkeypatch.setattr(logging.Logger, "handle", handle)
    for name in ("", LOGGER, "urllib3", "requests"):
        logger = logging.getLogger(name)
        monkeypatch.setattr(logger, "level", logging.DEBUG)
    return seen


@pytest.mark.parametrize("token_from", ["option", "environment"])
def test_live_mode_posts_host_port_and_job_id_and_never_logs_the_token(
        tmp_path, service, every_record, monkeypatch, token_from):
    token = "s3cr3t-t0ken-value"
    monkeypatch.setattr(logs, "LocalServer", ServedAtOnce)
    argv = [str(tmp_path), "--liveview", "--no-browser", "--host", "127.0.0.1", "--callback-url", service,
            "--job-uid", "job-42"]
    if token_from == "option":
        argv += ["--callback-token", token]
    else:
        monkeypatch.setenv("ZERITH_CALLBACK_TOKEN", token)
    view, args = parse(*argv)
    view.run(args)

    ((headers, body),) = Service.received
    assert headers["authorization"] == token
    assert list(body) == ["host", "port", "job_uid"]
    assert body["job_uid"] == "job-42" and type(body["port"]) is int and body["port"] > 0
    ipaddress.IPv4Address(body["host"])
    assert ServedAtOnce.built[-1] == {"runinfo_dir": tmp_path, "keep_alive": False}
    texts = [r.getMessage() for r in every_record] + [repr(r.args) for r in every_record]
    assert any(t.startswith("Post data back to quillon: {'host': ") for t in texts)
    assert all(token not in text for text in texts)


def test_without_a_token_no_authorization_header_is_sent_and_an_error_answer_is_not_an_error(service):
    Service.status = 500
    view, _ = parse()
    view._post_host_port_to_quillon("10.0.0.1", 8080, service, "", "")
    ((headers, body),) = Service.received
    assert "authorization" not in {k.lower() for k in headers}
    assert body == {"host": "10.0.0.1", "port": 8080, "job_uid": ""}


def test_a_callback_nobody_answers_ends_the_view_and_closes_its_socket(tmp_path, tracked_sockets, monkeypatch):
    import requests

    monkeypatch.setattr(logs, "LocalServer", ServedAtOnce)
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        dead = f"http://127.0.0.1:{unused.getsockname()[1]}/cb"
    view, args = parse(str(tmp_path), "--liveview", "--no-browser", "--host", "127.0.0.1",
                       "--callback-url", dead)
    with pytest.raises(requests.ConnectionError):
        view.run(args)
    assert tracked_sockets[0].was_closed


# --- host guesses ----------------------------------------------------------------------------

@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_local_names_are_kept_without_any_lookup(host, monkeypatch):
    def no_lookup(*args):
        raise AssertionError("looked up")

    monkeypatch.setattr(logs, "socket", types.SimpleNamespace(getfqdn=no_lookup, gethostbyname=no_lookup))
    view, _ = parse()
    assert view._guess_hostname(host) == host


def test_a_name_that_does_not_resolve_is_kept():
    view, _ = parse()
    assert view._guess_hostname("no-such-host.invalid") == "no-such-host.invalid"


def test_the_outgoing_address_is_an_ipv4_address(tracked_sockets):
    view, _ = parse()
    ipaddress.IPv4Address(view._guess_ip())
    assert [s.was_closed for s in tracked_sockets] == [True]


# --- browser launch --------------------------------------------------------------------------

URL = "http://localhost:8080/"


@pytest.fixture
def launcher(tmp_path, monkeypatch, records):
    """The browser launch with the process start replaced and only chosen programs on the path."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    started = []
    monkeypatch.setattr(logs, "subprocess", types.SimpleNamespace(Popen=lambda command: started.append(command)))
    monkeypatch.setenv("PATH", str(bin_dir))
    for name in ("BROWSER", "DISPLAY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.delitem(configuration, "logs.browser", raising=False)

    def setup(system="Linux", programs=(), env=None, configured=None):
        monkeypatch.setattr(logs, "platform", types.SimpleNamespace(system=lambda: system))
        for program in programs:
            path = bin_dir / program
            path.write_text("#!/bin/sh\n")
            path.chmod(0o755)
        for key, value in (env or {}).items():
            monkeypatch.setenv(key, value)
        if configured is not None:
            monkeypatch.setitem(configuration, "logs.browser", configured)
        view, _ = parse()
        return view

    return setup, started, records


NO_BROWSER = "Could not find browser executable"
NO_X = "Cannot automatically start your browser: X-forwarding is not enabled"


@pytest.mark.parametrize("setup, url, command, warning", [
    ({"env": {"BROWSER": '"/opt/my browser/run" --new-window'}}, URL,
     ["/opt/my browser/run", "--new-window", URL], None),
    ({"env": {"BROWSER": ""}, "configured": "configured-browser", "system": "Darwin"}, URL, ["open", URL], None),
    ({"env": {"BROWSER": "   "}, "system": "Darwin"}, URL, None, NO_BROWSER),
    ({"configured": "mybrowser --private"}, URL, ["mybrowser", "--private", URL], None),
    ({"system": "Darwin", "env": {"DISPLAY": ""}}, URL, ["open", URL], None),
    ({"programs": ["cmd.exe"]}, URL, ["cmd.exe", "/C", "start", URL], None),
    ({"programs": ["cmd.exe"]}, "http://h:1/?a=1&b=(2)|calc \"x\"",
     ["cmd.exe", "/C", "start", "http://h:1/?a=1^&b=^(2^)^%7Ccalc^%20^%22x^%22"], None),
    ({"programs": ["xdg-open", "x-www-browser"], "env": {"DISPLAY": ":0"}}, URL, ["xdg-open", URL], None),
    ({"programs": ["gnome-open"]}, URL, None, NO_X),
    ({"env": {"DISPLAY": ":0"}}, URL, None, NO_BROWSER),
])
def test_the_launcher_follows_the_setting_then_the_platform(launcher, setup, url, command, warning):
    make, started, seen = launcher
    view = make(**setup)
    view._open_browser(url=url)
    assert started == ([command] if command else [])
    warnings = [r.getMessage() for r in seen if r.levelno == logging.WARNING]
    if warning:
        assert len(warnings) == 1 and warnings[0].startswith(warning)
    else:
        assert warnings == []
        assert [r.getMessage() for r in seen if r.levelno == logging.DEBUG] == [
            "Opening browser: " + " ".join(command)]


def test_a_launcher_that_cannot_start_is_logged_and_the_view_goes_on(monkeypatch, records):
    monkeypatch.setenv("BROWSER", "/nonexistent/browser --flag")
    view, _ = parse()
    view._open_browser(url=URL)
    (error,) = [r.getMessage() for r in records if r.levelno == logging.ERROR]
    assert error.startswith(f"Failed to open your browser using command: /nonexistent/browser --flag {URL},\n"
                            "Caught Exception: ")
