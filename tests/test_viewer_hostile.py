"""The viewer against requests no browser of its user sends: Host headers and request targets that only
look like the server's names, and origins a page of another site could claim, over raw sockets to a real
`zerith logs view` process and a real live server on 127.0.0.1."""

import asyncio
import json
import socket
import zipfile
from urllib.parse import urlsplit

import pytest
import pytest_asyncio
from aiohttp.test_utils import TestServer

from zerith.log.commands.viewer_server import LocalServer

from viewer_support import ViewProcess, execution_log, make_archive, viewer_env


def exchange(port, request):
    """Sends `request` (bytes) on a new connection; gives the status line, the headers and the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(request)
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = conn.recv(65536)
            if not chunk:
                break
            answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        size = int(headers.get("content-length", "0"))
        while len(body) < size:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
    return int(lines[0].split()[1]), headers, body


def get(port, target, host=None, version="1.1", extra=""):
    request = f"GET {target} HTTP/{version}\r\n"
    if host is not None:
        request += f"Host: {host}\r\n"
    request += extra + "Connection: close\r\n\r\n"
    return exchange(port, request.encode())


def assert_refused(answer, status=403):
    code, headers, body = answer
    assert code == status, (code, body)
    assert headers["content-type"].startswith("application/json")
    assert json.loads(body)["error"]
    assert headers["x-frame-options"] == "DENY" and headers["x-content-type-options"] == "nosniff"


@pytest.fixture(scope="module")
def viewer(tmp_path_factory):
    """The port of a `zerith logs view --no-browser --port 0` process with one archive."""
    home = tmp_path_factory.mktemp("home")
    make_archive(home / ".zerith" / "archive" / "a.zip", "alpha", [("cmds", "passed", execution_log())])
    with ViewProcess(["--no-browser", "--port", "0"], viewer_env(home)) as view:
        yield urlsplit(view.wait_for_url()).port


# Each starts with, or holds, a name of the server, yet names another host or none at all.
LOOK_ALIKES = [
    "localhost:80@evil.example", "evil@localhost", "[::1]evil.example", "[::1].evil.example",
    "localhost:notaport", "localhost:1:2", "localhost.", "127.0.0.1.", "127.0.0.1.nip.io",
    "[::ffff:127.0.0.1]", "[0:0:0:0:0:0:0:1]", "[::1", "localhost evil.example", "evil.example, localhost",
    "127.1", "2130706433", "0.0.0.0", "[::]",
]


@pytest.mark.parametrize("host", LOOK_ALIKES)
def test_a_host_that_only_looks_like_the_servers_is_refused_on_every_kind_of_route(viewer, host):
    for target in ["/", "/results", "/results/LOG0000001/sections/2/log", "/static/js/main.js",
                   "/no/such/route"]:
        assert_refused(get(viewer, target, host))


@pytest.mark.parametrize("host", ["LOCALHOST", "localhost:", "[::1]:8080", "127.0.0.1:65535", "::1"])
def test_the_servers_names_in_any_spelling_a_host_header_allows_are_served(viewer, host):
    status, _, body = get(viewer, "/results", host)
    assert status == 200 and json.loads(body)["count"] == 1


@pytest.mark.parametrize("target, host, version, status", [
    ("http://evil.example/results", "localhost", "1.1", 403),
    ("http://localhost@evil.example/results", "localhost", "1.1", 403),
    ("http://evil.example/results", None, "1.0", 403),
    ("http://localhost/results", "evil.example", "1.1", 403),
    ("http://localhost/results", "localhost", "1.1", 200),
    ("http://127.0.0.1:{port}/results", None, "1.0", 200),
], ids=["other-host", "userinfo", "http1.0-no-host", "other-host-header", "own", "own-http1.0"])
def test_a_request_line_naming_a_host_is_answered_for_that_host(viewer, target, host, version, status):
    answer = get(viewer, target.format(port=viewer), host, version)
    if status == 403:
        assert_refused(answer)
    else:
        assert answer[0] == status


# --- the live socket -------------------------------------------------------------------------

HANDSHAKE = "/socket.io/?EIO=4&transport={transport}"
UPGRADE = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n")


@pytest_asyncio.fixture
async def live_port(tmp_path):
    server = LocalServer(runinfo_dir=tmp_path, keep_alive=False)
    server.on_startup.clear()  # no job's reporter to connect to: the socket's HTTP side alone
    test_server = TestServer(server, host="127.0.0.1")
    await test_server.start_server()
    yield test_server.port
    await test_server.close()


def handshake(port, transport, host, origin=None):
    request = f"GET {HANDSHAKE.format(transport=transport)} HTTP/1.1\r\nHost: {host}\r\n"
    if origin is not None:
        request += f"Origin: {origin}\r\n"
    request += UPGRADE if transport == "websocket" else "Connection: close\r\n"
    return exchange(port, (request + "\r\n").encode())


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["polling", "websocket"])
@pytest.mark.parametrize("origin, allowed", [
    ("http://localhost:80@evil.example", False), ("http://[::1]evil.example", False), ("null", False),
    ("http://evil@localhost", False), ("http://localhost.", False), ("http://[::ffff:127.0.0.1]", False),
    ("HTTP://LOCALHOST", True), ("http://[::1]:9", True),
])
async def test_the_live_socket_takes_pages_of_the_servers_own_names_only(live_port, transport, origin, allowed):
    own = f"127.0.0.1:{live_port}"
    status, headers, body = await asyncio.to_thread(handshake, live_port, transport, own, origin)
    if allowed:
        assert status == (101 if transport == "websocket" else 200)
    else:
        # Refused as every error of the server is: JSON, saying why.
        assert status == 400 and headers["content-type"].startswith("application/json")
        assert "not an accepted origin" in json.loads(body)["error"]
        assert headers["x-frame-options"] == "DENY"


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["polling", "websocket"])
@pytest.mark.parametrize("host", ["evil.example", "localhost:80@evil.example"])
async def test_the_live_socket_refuses_other_hosts_before_any_origin_check(live_port, transport, host):
    answer = await asyncio.to_thread(handshake, live_port, transport, host, f"http://{host}")
    assert_refused(answer)


@pytest.mark.asyncio
async def test_the_live_sockets_other_errors_are_json_too(live_port):
    status, headers, body = await asyncio.to_thread(
        get, live_port, "/socket.io/?EIO=4&transport=polling&sid=no-such-session", f"127.0.0.1:{live_port}")
    assert status == 400 and headers["content-type"].startswith("application/json")
    assert json.loads(body)["error"]


# --- what an archive may hold ----------------------------------------------------------------

def strict_json(text):
    def refuse(constant):
        raise AssertionError(f"invalid JSON constant {constant}")
    return json.loads(text, parse_constant=refuse)


def hostile_archive(path, fmt, logs):
    """make_archive's archive with its section's `logs` record replaced, written as JSON or YAML."""
    import yaml

    make_archive(path, path.stem, [("cmds", "passed", execution_log())])
    with zipfile.ZipFile(path) as zf:
        files = {name: zf.read(name) for name in zf.namelist()}
    report = json.loads(files.pop("results.json"))
    report["report"]["runtime"] = float("nan")
    report["report"]["tasks"][0]["sections"][0]["logs"] = logs
    if fmt == "json":
        files["results.json"] = json.dumps(report).encode()
    else:
        files["results.yaml"] = yaml.safe_dump(report).encode()
    with zipfile.ZipFile(path, "w") as zf:
        for name, data in files.items():
            zf.writestr(name, data)


LOG = "TaskLog.Task-1"


@pytest.mark.asyncio
@pytest.mark.parametrize("fmt", ["json", "yaml"])
@pytest.mark.parametrize("logs", [
    {"file": LOG, "begin": float("nan"), "size": 10}, {"file": LOG, "begin": 0, "size": float("inf")},
    {"file": LOG, "begin": 1e30, "size": 5}, {"file": LOG, "begin": -1e30, "size": 5},
    {"file": LOG, "begin": 0.5, "size": 99.5}, {"file": LOG, "begin": "abc", "size": 1},
    {"file": LOG, "begin": "10", "size": "20"}, {"file": LOG, "begin": None, "size": None},
    {"file": LOG, "begin": [1], "size": {}}, {"file": LOG, "begin": 0, "size": 2**64},
    {"file": LOG, "begin": 0, "size": -5}, {"file": LOG, "begin": 10**12, "size": 100},
    {"file": ["a"], "begin": 0}, {"file": 5, "begin": 0}, {"file": "", "begin": 0}, {"file": "sub/", "begin": 0},
    {"file": "Task\x00Log", "begin": 0}, "TaskLog.Task-1", [LOG],
], ids=lambda value: repr(value)[:40])
async def test_no_route_fails_or_writes_invalid_json_whatever_a_section_record_holds(tmp_path, monkeypatch,
                                                                                     fmt, logs):
    from aiohttp.test_utils import TestClient

    from zerith.configuration import configuration
    from zerith.log.commands import archive_catalog
    from zerith.log.commands.server import LogViewerServer

    folder = tmp_path / "archives"
    monkeypatch.setattr(archive_catalog, "VENV_PATH", tmp_path / "venv")
    monkeypatch.setattr(archive_catalog, "USER_ARCHIVES_DIRECTORY", tmp_path / "home")
    monkeypatch.setitem(configuration, "runwell", {"runinfo.archive": str(folder)})
    hostile_archive(folder / "a.zip", fmt, logs)
    client = TestClient(TestServer(LogViewerServer(), host="127.0.0.1"))
    await client.start_server()
    try:
        listed = strict_json(await (await client.get("/results")).text())
        assert [entry["result_id"] for entry in listed["results"]] == ["LOG0000001"]
        base = "/results/LOG0000001"
        for path in [base, f"{base}/sections/2", f"{base}/sections/2/log", f"{base}/sections/2/log?unit=lines",
                     f"{base}/sections/2/log?offset=999999999999999", f"{base}/sections/2/executions",
                     f"{base}/sections/2/executions/x", f"{base}/sections/2/outcome"]:
            response = await client.get(path)
            assert response.status in (200, 400, 404, 422), (path, response.status)
            assert response.content_type == "application/json"
            answer = strict_json(await response.text())
            assert response.status == 200 or answer["error"]
        assert (await client.get("/results")).status == 200  # and the server goes on
    finally:
        await client.close()
