"""The viewer's server base: the archive list, an archive's sections, a section's log pages and its
device command executions, served by a real aiohttp server on 127.0.0.1."""

import json
import os
import pathlib
import socket
import subprocess
import sys
import textwrap
import zipfile

import pytest
import pytest_asyncio
from aiohttp.test_utils import TestClient, TestServer

from zerith.configuration import configuration
from zerith.log.commands import archive_catalog
from zerith.log.commands.archive import Archive
from zerith.log.commands.server import LogViewerServer

from viewer_support import execution_log, header, make_archive


@pytest.fixture
def archive_dir(tmp_path, monkeypatch):
    """An empty archive folder that the index scans, and no other known location."""
    folder = tmp_path / "archives"
    folder.mkdir()
    monkeypatch.setattr(archive_catalog, "VENV_PATH", tmp_path / "venv")
    monkeypatch.setattr(archive_catalog, "USER_ARCHIVES_DIRECTORY", tmp_path / "home")
    monkeypatch.setitem(configuration, "runwell", {"runinfo.archive": str(folder)})
    return folder


async def serve(app):
    client = TestClient(TestServer(app, host="127.0.0.1"))
    await client.start_server()
    return client


@pytest_asyncio.fixture
async def three_runs(archive_dir):
    """Three archives, oldest first: a plain one, one whose section has a device command, and a
    broken zip file."""
    make_archive(archive_dir / "a.zip", "alpha", [("setup", "passed", header(1, "hello"))], mtime=1_000)
    make_archive(archive_dir / "b.zip", "beta", [("cmds", "failed", execution_log())], result="failed",
                 mtime=2_000)
    broken = archive_dir / "c.zip"
    broken.write_bytes(b"not a zip file")
    os.utime(broken, (3_000, 3_000))
    client = await serve(LogViewerServer())
    yield client
    await client.close()


@pytest.mark.asyncio
async def test_archive_list_is_newest_first_with_broken_archives_errored(three_runs):
    response = await three_runs.get("/results")
    assert response.status == 200 and response.content_type == "application/json"
    page = await response.json()
    assert page["count"] == 3
    assert [(e["result_id"], e["status"]) for e in page["results"]] == [
        ("LOG0000003", "errored"), ("LOG0000002", "completed"), ("LOG0000001", "completed")]
    assert page["results"][0]["archive_location"].endswith("c.zip")
    assert page["results"][1]["job"] == "beta" and page["results"][1]["result"] == "failed"

    second = await (await three_runs.get("/results", params={"offset": 1, "limit": 1})).json()
    assert second["count"] == 3 and [e["result_id"] for e in second["results"]] == ["LOG0000002"]


@pytest.mark.asyncio
@pytest.mark.parametrize("query", ["offset=-1", "offset=x", "limit=1.5", "limit=", "offset=1e3"])
async def test_bad_paging_is_refused_with_400_and_a_json_error(three_runs, query):
    response = await three_runs.get(f"/results?{query}")
    assert response.status == 400
    assert "must be a non-negative integer" in (await response.json())["error"]


@pytest.mark.asyncio
@pytest.mark.parametrize("path", [
    "/results/LOG0000099",
    "/results/LOG0000001/sections/99/log",
    "/results/LOG0000001/sections/99",
    "/results/LOG0000002/sections/1/executions/no-such-execution",
    "/results/..%2F..%2Fetc/sections/1/log",
])
async def test_unknown_ids_answer_404_with_a_json_error(three_runs, path):
    response = await three_runs.get(path)
    assert response.status == 404
    assert response.content_type == "application/json"
    assert (await response.json())["error"]


@pytest.mark.asyncio
async def test_an_archive_gives_its_overview_scripts_and_sections(three_runs):
    archive = await (await three_runs.get("/results/LOG0000002")).json()
    assert archive["result_id"] == "LOG0000002" and archive["status"] == "completed"
    assert archive["job"] == "beta"
    (script,) = archive["scripts"]
    assert script["meta"]["task_id"] == "Task-1"
    names = [(s["id"], s["section_name"], s["parent_id"]) for s in script["sections"]]
    assert names == [("1", "beta_script", None), ("2", "cmds", "1")]

    record = await (await three_runs.get("/results/LOG0000002/sections/2")).json()
    assert record["section_name"] == "cmds" and record["result"] == "failed"


@pytest.mark.asyncio
async def test_a_broken_archive_reads_as_errored_and_the_server_stays_up(three_runs):
    response = await three_runs.get("/results/LOG0000003")
    assert response.status == 200
    body = await response.json()
    assert body["status"] == "errored" and body["result_id"] == "LOG0000003"
    assert body["error"].startswith("Archive LOG0000003 could not be read: ")
    section = await three_runs.get("/results/LOG0000003/sections/1/log")
    assert section.status == 422 and (await section.json())["error"] == body["error"]
    assert (await three_runs.get("/results/LOG0000001")).status == 200


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text for this one")


@pytest.mark.asyncio
@pytest.mark.parametrize("raised, reason", [
    (AssertionError(), "AssertionError raised without a message while reading its results"),
    (LookupError(" \n"), "LookupError raised without a message while reading its results"),
    (Unprintable("kept"), f"{__name__}.Unprintable raised without a message while reading its results"),
    (ValueError("line 3: no closing tag"), "line 3: no closing tag"),
])
async def test_an_archive_whose_reader_fails_without_a_message_still_says_why(archive_dir, monkeypatch, raised,
                                                                              reason):
    """A reader the host installed whose parse raises an exception with no text (a bare assert,
    an error raised without arguments, one whose text cannot be made) is named with what was
    being read; a reader's own text is the reason as it stands."""
    from zerith.log.commands.parser import yaml_results

    class FailingReader:
        def __init__(self, archive):
            self.archive = archive

        async def parse(self):
            raise raised

    monkeypatch.setattr(yaml_results, "YamlResultParser", FailingReader)
    make_archive(archive_dir / "a.zip", "alpha", [("setup", "passed", header(1, "hello"))])
    client = await serve(LogViewerServer())
    try:
        body = await (await client.get("/results/LOG0000001")).json()
        assert body["status"] == "errored"
        assert body["error"] == f"Archive LOG0000001 could not be read: {reason}"
        section = await client.get("/results/LOG0000001/sections/1/log")
        assert section.status == 422 and (await section.json())["error"] == body["error"]
    finally:
        await client.close()


@pytest.mark.asyncio
async def test_an_xunit_document_in_a_default_namespace_is_errored_with_a_reason(archive_dir):
    with zipfile.ZipFile(archive_dir / "ns.zip", "w") as zf:
        zf.writestr("xunit.xml", '<testsuites xmlns="urn:x"><testsuite name="s" tests="1">'
                                 '<testcase classname="c" name="t"/></testsuite></testsuites>')
    client = await serve(LogViewerServer())
    try:
        body = await (await client.get("/results/LOG0000001")).json()
        if body["status"] == "errored":
            prefix = "Archive LOG0000001 could not be read: "
            assert body["error"].startswith(prefix) and body["error"][len(prefix):].strip()
        else:  # a reader that reads it is as good, as long as its case is there
            assert [s["section_name"] for s in body["scripts"][0]["sections"]][-1:] == ["t"]
    finally:
        await client.close()


@pytest.mark.asyncio
async def test_executions_carry_their_lines_and_where_they_begin_and_open_with_their_own_lines(three_runs):
    base = "/results/LOG0000002/sections/2"
    (execution,) = (await (await three_runs.get(f"{base}/executions")).json())["executions"]
    assert execution["device"] == "R1" and execution["title"] == "show clock"
    assert (execution["start_line"], execution["end_line"]) == (1, 3)
    log = (await (await three_runs.get(f"{base}/log")).json())["file_content"].encode()
    # The byte offsets point at the first byte of the header line and of the closing line.
    opening = header(2, "+++ R1: executing command 'show clock' +++", when="2024-05-06T07:08:01")
    assert log[execution["start_offset"]:].startswith(opening.encode())
    assert log[execution["end_offset"]:].decode() == header(3, "The result of section is => PASSED",
                                                            when="2024-05-06T07:08:02")

    opened = await (await three_runs.get(f"{base}/executions/{execution['execute_id']}")).json()
    assert opened["execute_id"] == execution["execute_id"]
    assert opened["log"]["file_content"] == [
        header(2, "+++ R1: executing command 'show clock' +++", when="2024-05-06T07:08:01"),
        "12:00:00.000 UTC\n"]


@pytest_asyncio.fixture
async def long_section(archive_dir):
    """One archive whose only section is a long log with multi-byte text everywhere."""
    text = "".join(header(n, f"line {n} of the long section — ünïcødé ✓ {'x' * (n % 97)}")
                   for n in range(1, 4001))
    make_archive(archive_dir / "long.zip", "long", [("big", "passed", text)])
    client = await serve(LogViewerServer())
    yield client, text
    await client.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("limit", [1000, 4096, 65536])
async def test_byte_pages_hold_whole_lines_and_chain_to_exactly_the_section_log(long_section, limit):
    client, text = long_section
    offset, pieces = 0, []
    while True:
        page = await (await client.get("/results/LOG0000001/sections/2/log",
                                       params={"offset": offset, "limit": limit})).json()
        assert page["offset"] == offset and page["count"] == len(text.encode())
        content = page["file_content"]
        if page["more"]:
            assert content.endswith("\n")
        pieces.append(content)
        if not page["more"]:
            break
        assert page["next_offset"] - offset == len(content.encode())
        offset = page["next_offset"]
    assert "".join(pieces) == text


@pytest.mark.asyncio
async def test_line_pages_read_the_asked_lines(long_section):
    client, text = long_section
    page = await (await client.get("/results/LOG0000001/sections/2/log",
                                   params={"unit": "lines", "offset": 10, "limit": 3})).json()
    assert page["file_content"] == text.splitlines(keepends=True)[10:13]
    assert page["more"] is True


@pytest.mark.asyncio
async def test_page_and_static_files_are_served_and_nothing_outside_them(three_runs):
    page = await three_runs.get("/")
    assert page.status == 200 and "text/html" in page.content_type
    assert 'src="/static/js/main.js"' in await page.text()
    module = await three_runs.get("/static/js/main.js")
    assert module.status == 200
    assert (await three_runs.get("/static/vendor/socket.io-client.LICENSE")).status == 200
    for outside in ["/static/..%2F..%2Fserver.cpp", "/static/%2e%2e/%2e%2e/archive.cpp", "/static/../logs.cpp"]:
        assert (await three_runs.get(outside)).status in (403, 404)


@pytest.mark.asyncio
async def test_static_mode_indexes_the_viewed_archive_and_says_so(archive_dir, tmp_path):
    elsewhere = make_archive(tmp_path / "other" / "x.zip", "x", [("s", "passed", header(1, "x"))])
    make_archive(archive_dir / "a.zip", "alpha", [("s", "passed", header(1, "a"))])
    archive = Archive(elsewhere)
    client = await serve(LogViewerServer(archive=archive, latest=True))
    try:
        viewer = await (await client.get("/viewer")).json()
        assert viewer == {"mode": "static", "open": "LOG0000002"}
        listed = await (await client.get("/results")).json()
        assert [e["result_id"] for e in listed["results"]] == ["LOG0000002", "LOG0000001"]
        # Parsed archives are unpacked; the page's requests unpack the viewed one.
        await client.get("/results/LOG0000002")
        unpacked = [a.dir for a in client.server.app.archives.archive_index.values()]
    finally:
        await client.close()
    # Shutting the application down drops every unpacked copy.
    assert all(not pathlib.Path(d).exists() for d in unpacked)


def test_serve_runs_on_the_given_socket_and_stops_cleanly_on_sigterm(tmp_path, archive_dir):
    script = textwrap.dedent(f"""
        import socket, sys
        from zerith.configuration import configuration
        configuration["runwell"] = {{"runinfo.archive": {str(archive_dir)!r}}}
        from zerith.log.commands.server import LogViewerServer
        sock = socket.socket(); sock.bind(("127.0.0.1", 0)); sock.listen()
        print(sock.getsockname()[1], flush=True)
        LogViewerServer().serve(sock=sock)
        print("returned", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, HOME=str(tmp_path)))
    try:
        port = int(proc.stdout.readline())
        with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
            conn.sendall(b"GET /results HTTP/1.0\r\n\r\n")
            assert conn.recv(100).startswith(b"HTTP/1.0 200 OK")
        proc.terminate()
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0 and out.strip() == "returned"


# --- hosts, headers and errors ---------------------------------------------------------------

from zerith.log.commands import server as server_module
from zerith.log.commands import settings

CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'none'")


@pytest_asyncio.fixture
async def one_run(archive_dir):
    make_archive(archive_dir / "a.zip", "alpha", [("cmds", "passed", execution_log())])
    app = LogViewerServer()
    client = await serve(app)
    yield client
    await client.close()


def with_port(client, name):
    return f"{name}:{client.port}"


@pytest.mark.asyncio
@pytest.mark.parametrize("path", ["/", "/viewer", "/results", "/results/LOG0000001/sections/2/log",
                                  "/static/js/main.js", "/no/such/route"])
@pytest.mark.parametrize("host", ["evil.example", "127.0.0.1.evil.example", "localhost.evil.example",
                                  "[::2]", "10.9.8.7"])
async def test_a_request_for_another_host_is_refused_whatever_it_asks(one_run, path, host):
    response = await one_run.get(path, headers={"Host": with_port(one_run, host)})
    assert response.status == 403 and response.content_type == "application/json"
    assert "ALLOWED_HOSTS" in (await response.json())["error"]
    # Without a port as well.
    assert (await one_run.get(path, headers={"Host": host})).status == 403


@pytest.mark.asyncio
@pytest.mark.parametrize("host", ["localhost", "LocalHost", "127.0.0.1", "[::1]"])
async def test_the_loopback_names_are_served(one_run, host):
    for name in (host, with_port(one_run, host)):
        response = await one_run.get("/results", headers={"Host": name})
        assert response.status == 200, name
    assert one_run.app.host_allowed(host) is True


@pytest.mark.asyncio
async def test_settings_and_the_displayed_url_name_further_hosts(one_run, monkeypatch):
    app = one_run.app
    assert not app.host_allowed("viewer.example:8080") and not app.host_allowed("lab.example")
    monkeypatch.setattr(settings, "ALLOWED_HOSTS", ["Viewer.Example"])
    assert (await one_run.get("/results", headers={"Host": "viewer.example:1"})).status == 200
    assert (await one_run.get("/results", headers={"Host": "other.example"})).status == 403
    app.displayed_hosts = ["lab.example"]
    assert app.host_allowed("lab.example:80") and app.host_allowed("LAB.example")
    assert (await one_run.get("/", headers={"Host": "lab.example"})).status == 200
    monkeypatch.setattr(settings, "ALLOWED_HOSTS", "*")
    assert (await one_run.get("/results", headers={"Host": "anything.example"})).status == 200


@pytest.mark.asyncio
async def test_forwarded_host_headers_do_not_stand_for_the_host(one_run):
    forwarded = {"X-Forwarded-Host": "localhost", "Forwarded": "host=localhost"}
    response = await one_run.get("/results", headers={"Host": "evil.example", **forwarded})
    assert response.status == 403
    assert (await one_run.get("/results", headers={"Host": "127.0.0.1", **forwarded})).status == 200


@pytest.mark.asyncio
@pytest.mark.parametrize("path,status", [
    ("/", 200), ("/static/js/main.js", 200), ("/static/viewer.css", 200), ("/results", 200),
    ("/results/LOG0000001", 200), ("/results/LOG0000009", 404), ("/no/such/route", 404), ("/results/", 404),
])
async def test_every_answer_is_neither_sniffed_nor_framed(one_run, path, status):
    response = await one_run.get(path)
    assert response.status == status
    assert response.headers["X-Content-Type-Options"] == "nosniff"
    assert response.headers["X-Frame-Options"] == "DENY"
    assert response.headers["Content-Security-Policy"] == CSP
    if status != 200:
        assert response.content_type == "application/json" and (await response.json())["error"]
    refused = await one_run.get(path, headers={"Host": "evil.example"})
    assert refused.headers["X-Frame-Options"] == "DENY"


@pytest.mark.asyncio
async def test_a_method_the_route_does_not_take_is_a_json_error(one_run):
    response = await one_run.post("/results")
    assert response.status == 405 and response.content_type == "application/json"
    assert "GET" in response.headers["Allow"]


# --- page sizes ------------------------------------------------------------------------------

def report_archive(path, sections, edit):
    """make_archive's archive with its results document changed by `edit(report)`."""
    make_archive(path, path.stem, sections)
    with zipfile.ZipFile(path) as zf:
        files = {name: zf.read(name) for name in zf.namelist()}
    report = json.loads(files["results.json"])
    edit(report["report"])
    files["results.json"] = json.dumps(report).encode()
    with zipfile.ZipFile(path, "w") as zf:
        for name, data in files.items():
            zf.writestr(name, data)
    return path


def many_executions(count, output_lines=1):
    text = header(1, "Starting section")
    for n in range(count):
        text += header(2, f"+++ R1: executing command 'show {n}' +++", when="2024-05-06T07:08:01")
        text += "".join(f"output {n}.{k}\n" for k in range(output_lines))
    return text + header(3, "The result of section is => PASSED")


@pytest_asyncio.fixture
async def paged(archive_dir):
    long_line = "y" * (3 * 2**20) + "\n"
    make_archive(archive_dir / "a.zip", "paged", [
        ("many", "passed", many_executions(1200)),
        ("long_output", "passed", many_executions(1, output_lines=1300)),
        ("one_long_line", "passed", header(1, "before") + long_line + header(2, "after")),
    ])
    client = await serve(LogViewerServer())
    yield client
    await client.close()


SECTION = "/results/LOG0000001/sections"


@pytest.mark.asyncio
@pytest.mark.parametrize("path,maximum", [
    ("/results?", 100),
    (f"{SECTION}/3/log?", 1048576),
    (f"{SECTION}/3/log?unit=bytes&", 1048576),
    (f"{SECTION}/3/log?unit=lines&", 5000),
    (f"{SECTION}/2/executions?", 5000),
    (f"{SECTION}/3/executions/EXECUTION?", 5000),
])
async def test_a_page_larger_than_its_maximum_is_refused_naming_the_maximum(paged, path, maximum):
    if "EXECUTION" in path:
        listed = await (await paged.get(f"{SECTION}/3/executions")).json()
        path = path.replace("EXECUTION", listed["executions"][0]["execute_id"])
    for limit in (maximum + 1, 999999999999999, 0):
        response = await paged.get(f"{path}limit={limit}")
        assert response.status == 400 and response.content_type == "application/json"
        error = (await response.json())["error"]
        assert "'limit'" in error and str(maximum) in error
    assert (await paged.get(f"{path}limit={maximum}")).status == 200


@pytest.mark.asyncio
async def test_page_sizes_set_by_the_host_hold_from_the_next_request(paged, monkeypatch):
    from zerith.log.commands import server
    monkeypatch.setitem(server.PAGE_SIZES, "executions", (2, 3))
    listed = await (await paged.get(f"{SECTION}/2/executions")).json()
    assert len(listed["executions"]) == 2 and listed["more"]
    response = await paged.get(f"{SECTION}/2/executions?limit=4")
    assert response.status == 400 and "3" in (await response.json())["error"]
    # An entry that is not a sound pair leaves the built-in bounds in force.
    monkeypatch.setitem(server.PAGE_SIZES, "executions", (0, "many"))
    listed = await (await paged.get(f"{SECTION}/2/executions?limit=5000")).json()
    assert len(listed["executions"]) == 1200


@pytest.mark.asyncio
async def test_a_line_longer_than_a_page_is_cut_in_byte_and_line_pages(paged):
    bytes_page = await (await paged.get(f"{SECTION}/4/log", params={"offset": 0, "limit": 2**20})).json()
    assert len(bytes_page["file_content"].encode()) <= 2**20 and bytes_page["more"]
    rest = await (await paged.get(f"{SECTION}/4/log", params={"offset": bytes_page["next_offset"],
                                                                "limit": 2**20})).json()
    assert rest["file_content"] == "y" * 2**20 and rest["more"]
    lines = await (await paged.get(f"{SECTION}/4/log", params={"unit": "lines", "limit": 5000})).json()
    assert lines["unit"] == "lines" and lines["file_content"] == [header(1, "before")]
    # A line page holds at most a byte page's maximum: it stops before the long line, and the next
    # page holds that line alone, cut.
    assert lines["more"] and lines["next_offset"] == 1
    cut = await (await paged.get(f"{SECTION}/4/log", params={"unit": "lines", "offset": 1})).json()
    assert cut["file_content"] == ["y" * 2**20] and cut["truncated"] is True
    assert cut["more"] and cut["next_offset"] == 2
    last = await (await paged.get(f"{SECTION}/4/log", params={"unit": "lines", "offset": 2})).json()
    assert last["file_content"] == [header(2, "after")] and not last["more"]


@pytest.mark.asyncio
async def test_an_executions_list_comes_in_pages(paged):
    first = await (await paged.get(f"{SECTION}/2/executions")).json()
    assert (first["total"], first["offset"], first["more"], len(first["executions"])) == (1200, 0, True, 500)
    titles = [e["title"] for e in first["executions"]]
    offset = first["next_offset"]
    while True:
        page = await (await paged.get(f"{SECTION}/2/executions", params={"offset": offset})).json()
        assert page["offset"] == offset
        titles += [e["title"] for e in page["executions"]]
        if not page["more"]:
            break
        offset = page["next_offset"]
    assert titles == [f"show {n}" for n in range(1200)]
    whole = await (await paged.get(f"{SECTION}/2/executions", params={"limit": 5000})).json()
    assert [e["title"] for e in whole["executions"]] == titles and not whole["more"]
    beyond = await (await paged.get(f"{SECTION}/2/executions", params={"offset": 5000})).json()
    assert beyond["executions"] == [] and beyond["total"] == 1200 and not beyond["more"]


@pytest.mark.asyncio
async def test_an_executions_lines_come_in_pages(paged):
    (execution,) = (await (await paged.get(f"{SECTION}/3/executions")).json())["executions"]
    url = f"{SECTION}/3/executions/{execution['execute_id']}"
    opened = await (await paged.get(url)).json()
    log = opened["log"]
    assert opened["execute_id"] == execution["execute_id"] and opened["title"] == "show 0"
    assert (log["unit"], log["offset"], log["limit"], log["total"], log["more"]) == ("lines", 0, 500, 1301, True)
    lines, offset = list(log["file_content"]), log["next_offset"]
    assert len(lines) == 500 and offset == 500
    while log["more"]:
        log = (await (await paged.get(url, params={"offset": offset, "limit": 400})).json())["log"]
        assert log["offset"] == offset
        lines += log["file_content"]
        offset = log["next_offset"]
    assert lines[0] == header(2, "+++ R1: executing command 'show 0' +++", when="2024-05-06T07:08:01")
    assert lines[1:] == [f"output 0.{k}\n" for k in range(1300)]


MIB = 2**20
OPENING = header(2, "+++ R1: executing command 'show clock' +++", when="2024-05-06T07:08:01")
# A job killed while its last command ran: the output's last line, a page's worth of bytes, has no
# line end, and no record follows.
KILLED = header(1, "Starting section") + OPENING + "".join(f"output {k}\n" for k in range(700)) + "z" * MIB


@pytest_asyncio.fixture
async def edges(archive_dir):
    """Sections at the edges of the execution scan: an empty slice at the start of a task log whose
    other sections hold executions, executions with a line of about a page's bytes, and a job killed
    while its last command ran."""
    make_archive(archive_dir / "a.zip", "edges", [
        ("empty", "passed", ""),
        ("lf", "passed", execution_log(output=["x" * MIB])),
        ("crlf", "passed", execution_log(output=["x" * (MIB - 1) + "\r"])),
        ("lf+1", "passed", execution_log(output=["x" * (MIB + 1)])),
        ("crlf+1", "passed", execution_log(output=["x" * MIB + "\r"])),
        ("killed", "failed", KILLED),
    ], result="failed")
    client = await serve(LogViewerServer())
    yield client
    await client.close()


@pytest.mark.asyncio
async def test_an_empty_slice_has_no_lines_and_no_executions(edges):
    base = f"{SECTION}/2"
    page = await (await edges.get(f"{base}/log")).json()
    assert (page["file_content"], page["count"], page["more"]) == ("", 0, False)
    lines = await (await edges.get(f"{base}/log", params={"unit": "lines"})).json()
    assert (lines["file_content"], lines["more"]) == ([], False)
    listed = await (await edges.get(f"{base}/executions")).json()
    assert (listed["executions"], listed["total"], listed["more"]) == ([], 0, False)
    # The executions after it are their own sections'.
    later = [(await (await edges.get(f"{SECTION}/{n}/executions")).json())["total"] for n in range(3, 8)]
    assert later == [1] * 5


async def execution_page(client, base, **params):
    (execution,) = (await (await client.get(f"{base}/executions")).json())["executions"]
    url = f"{base}/executions/{execution['execute_id']}"
    return execution, (await (await client.get(url, params=params)).json())["log"]


@pytest.mark.asyncio
@pytest.mark.parametrize("section, line, whole", [
    (3, "x" * MIB, True),
    (4, "x" * (MIB - 1) + "\r", True),
    (5, "x" * (MIB + 1), False),
    (6, "x" * MIB + "\r", False),
], ids=["lf", "crlf", "lf+1", "crlf+1"])
async def test_an_execution_line_of_a_page_s_bytes_is_whole_and_a_longer_one_cut(edges, section, line, whole):
    base = f"{SECTION}/{section}"
    _, first = await execution_page(edges, base)
    assert first["file_content"] == [OPENING] and first["more"]
    # Forward onto the line, and back from the line after it (the execution's end).
    for params in [{"offset": 1}, {"before": 2}]:
        _, log = await execution_page(edges, base, **params)
        assert (log["offset"], log["next_offset"], log["total"], log["more"]) == (1, 2, 2, False)
        if whole:
            assert log["file_content"] == [line] and "truncated" not in log and "cut_size" not in log
        else:
            assert log["file_content"] == ["x" * MIB]
            assert (log["truncated"], log["cut_size"]) == (True, len(line))


@pytest.mark.asyncio
async def test_a_job_killed_inside_a_command_lists_it_to_the_end_of_the_log(edges):
    base = f"{SECTION}/7"
    execution, log = await execution_page(edges, base)
    assert execution["title"] == "show clock"
    assert (execution["start_line"], execution["end_line"]) == (1, 703)
    lines = KILLED.splitlines(keepends=True)
    start = len(lines[0].encode())
    assert (execution["start_offset"], execution["end_offset"]) == (start, len(KILLED.encode()))
    # Next walks every line of it once; its last page is its last line, whole.
    walked, pages = list(log["file_content"]), 1
    while log["more"]:
        _, log = await execution_page(edges, base, offset=log["next_offset"])
        walked += log["file_content"]
        pages += 1
    assert walked == lines[1:] and pages == 3
    assert log["file_content"] == ["z" * MIB] and log["total"] == 702 and "truncated" not in log
    _, end = await execution_page(edges, base, before=702)
    assert (end["file_content"], end["offset"], end["more"]) == (["z" * MIB], 701, False)
    assert "truncated" not in end


# --- what an archive may hold ----------------------------------------------------------------

@pytest.mark.asyncio
async def test_nan_and_infinities_are_sent_as_null_in_valid_json(archive_dir):
    def edit(report):
        report["runtime"] = float("nan")
        report["tasks"][0]["sections"][0]["runtime"] = float("inf")
        report["tasks"][0]["sections"][0]["extra"] = {"scores": [float("-inf"), 1.5]}

    report_archive(archive_dir / "nan.zip", [("s", "passed", header(1, "x"))], edit)
    client = await serve(LogViewerServer())
    try:
        def strict(text):
            def refuse(constant):
                raise AssertionError(f"invalid JSON constant {constant}")
            return json.loads(text, parse_constant=refuse)

        for path in ["/results", "/results/LOG0000001", "/results/LOG0000001/sections/2"]:
            response = await client.get(path)
            assert response.status == 200
            strict(await response.text())
        record = strict(await (await client.get("/results/LOG0000001/sections/2")).text())
        assert record["run_time"] is None and record["extra"] == {"scores": [None, 1.5]}
        overview = strict(await (await client.get("/results/LOG0000001")).text())
        assert overview["run_time"] is None
    finally:
        await client.close()


def log_points(file=None, begin=None):
    def edit(report):
        logs = report["tasks"][0]["sections"][0]["logs"]
        if file is not None:
            logs["file"] = file
        if begin is not None:
            logs["begin"] = begin
    return edit


@pytest.mark.asyncio
@pytest.mark.parametrize("edit", [
    log_points(file="/etc/passwd"), log_points(file="../../../../etc/passwd"), log_points(file="."),
    log_points(file="no-such-log"), log_points(begin=2**63), log_points(begin=2**70), log_points(begin=-1),
], ids=["absolute", "dotdot", "dot", "missing", "begin-2**63", "begin-2**70", "begin-negative"])
async def test_a_log_the_archive_cannot_give_answers_422(archive_dir, edit):
    report_archive(archive_dir / "bad.zip", [("cmds", "passed", execution_log())], edit)
    client = await serve(LogViewerServer())
    try:
        base = "/results/LOG0000001/sections/2"
        for path in [f"{base}/log", f"{base}/log?unit=lines", f"{base}/executions",
                     f"{base}/executions/some-id"]:
            response = await client.get(path)
            assert response.status == 422, path
            assert response.content_type == "application/json"
            assert "could not be read" in (await response.json())["error"]
        # The server goes on.
        assert (await client.get("/results/LOG0000001")).status == 200
    finally:
        await client.close()


@pytest.mark.asyncio
async def test_a_section_without_a_log_has_an_empty_page_and_no_executions(archive_dir):
    def edit(report):
        del report["tasks"][0]["sections"][0]["logs"]

    report_archive(archive_dir / "nolog.zip", [("case", "passed", header(1, "x"))], edit)
    client = await serve(LogViewerServer())
    try:
        base = "/results/LOG0000001/sections/2"
        page = await (await client.get(f"{base}/log")).json()
        assert page["no_log"] is True and page["unit"] == "bytes"
        assert (page["file_content"], page["more"], page["offset"], page["next_offset"]) == ("", False, 0, 0)
        lines = await (await client.get(f"{base}/log", params={"unit": "lines"})).json()
        assert lines["no_log"] is True and lines["file_content"] == [] and lines["unit"] == "lines"
        listed = await client.get(f"{base}/executions")
        assert listed.status == 200
        assert await listed.json() == {"executions": [], "total": 0, "offset": 0, "limit": 500, "more": False,
                                       "next_offset": 0}
        assert (await client.get(f"{base}/executions/any")).status == 404
    finally:
        await client.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("unit", ["words", "BYTES", ""])
async def test_an_unknown_unit_is_refused(one_run, unit):
    response = await one_run.get("/results/LOG0000001/sections/2/log", params={"unit": unit})
    assert response.status == 400 and "'unit'" in (await response.json())["error"]


@pytest.mark.asyncio
async def test_messages_are_refused_for_a_section_that_holds_none(one_run):
    response = await one_run.get("/results/LOG0000001/sections/2/log", params={"unit": "messages"})
    assert response.status == 400 and "messages" in (await response.json())["error"]


ROBOT_SUITE = """\
*** Test Cases ***
Passing Test
    Log    +++ R1: executing command 'show clock' +++
    Log    hello world
Failing Test
    Fail    boom
"""

PYTEST_SUITE = """\
def test_passes():
    print("some output")

def test_fails():
    assert 1 == 2
"""


def produced_archive(tmp_path, kind):
    """An archive of genuine results: robot's output.xml, or pytest's xUnit file."""
    work = tmp_path / kind
    work.mkdir()
    if kind == "robot":
        (work / "suite.robot").write_text(ROBOT_SUITE)
        subprocess.run([sys.executable, "-m", "robot", "--output", "output.xml", "--log", "NONE", "--report",
                        "NONE", "--console", "none", "suite.robot"], cwd=work, check=False)
        document = "output.xml"
    else:
        (work / "test_it.py").write_text(PYTEST_SUITE)
        subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--junitxml", "xunit.xml",
                        "test_it.py"], cwd=work, check=False, capture_output=True)
        document = "xunit.xml"
    path = tmp_path / "archives" / f"{kind}.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.write(work / document, document)
    return path


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["robot", "xunit"])
async def test_no_route_fails_on_what_genuine_results_hold(archive_dir, tmp_path, kind):
    produced_archive(tmp_path, kind)
    client = await serve(LogViewerServer())
    try:
        archive = await (await client.get("/results/LOG0000001")).json()
        assert archive["status"] == "completed"
        ids = [s["id"] for script in archive["scripts"] for s in script["sections"]]
        assert len(ids) >= 3
        for section_id in ids:
            base = f"/results/LOG0000001/sections/{section_id}"
            paths = [base, f"{base}/log", f"{base}/log?unit=lines", f"{base}/log?unit=messages",
                     f"{base}/executions", f"{base}/executions/none", f"{base}/outcome"]
            listed = await (await client.get(f"{base}/executions")).json()
            paths += [f"{base}/executions/{e['execute_id']}" for e in listed["executions"]]
            for path in paths:
                response = await client.get(path)
                assert response.status in (200, 400, 404), (path, response.status, await response.text())
                assert response.content_type == "application/json"
                await response.json()
            page = await (await client.get(f"{base}/log")).json()
            if kind == "xunit":
                # A test case has no log of its own.
                assert page["no_log"] is True and listed["executions"] == [] and listed["total"] == 0
            else:
                # A Robot section's log is a page of its messages.
                assert page["unit"] == "messages" and page["messages"] and "no_log" not in page
    finally:
        await client.close()


@pytest.mark.asyncio
async def test_a_large_answer_waits_for_a_slow_reader_slice_by_slice_and_arrives_whole(archive_dir):
    """An overview of many sections is megabytes of JSON: for a client that does not read, the server
    keeps the body and a slice waiting, not a second copy of the body, and the answer arrives whole."""
    import asyncio

    sections = [(f"section-{n:05}-" + "x" * 200, "passed", None) for n in range(12_000)]
    make_archive(archive_dir / "big.zip", "big", sections)
    client = await serve(LogViewerServer())
    try:
        rid = (await (await client.get("/results")).json())["results"][0]["result_id"]
        expected = await (await client.get(f"/results/{rid}")).read()
        assert len(expected) > 2 << 20
        reader, writer = await asyncio.open_connection("127.0.0.1", client.port, limit=1 << 16)
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        writer.write(f"GET /results/{rid} HTTP/1.1\r\nHost: 127.0.0.1:{client.port}\r\n\r\n".encode())
        reader._transport.pause_reading()  # the client reads nothing for now
        connections = client.server.runner.server.connections
        waiting, settled = [], 0
        while settled < 20:
            await asyncio.sleep(0.05)
            sizes = [c.transport.get_write_buffer_size() for c in connections if c.transport is not None]
            waiting.append(max(sizes, default=0))
            settled = settled + 1 if len(waiting) > 1 and waiting[-1] == waiting[-2] else 0
        # What the kernel's buffers take aside (a few MiB), the rest of the body waited in the
        # transport when it was written whole.
        assert max(waiting) <= (256 + 64) << 10
        reader._transport.resume_reading()
        head = await reader.readuntil(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 ")
        headers = dict(line.split(": ", 1) for line in head.decode().split("\r\n")[1:] if line)
        assert headers["Content-Type"] == "application/json; charset=utf-8"
        assert headers["Cache-Control"] == "no-store" and headers["X-Content-Type-Options"] == "nosniff"
        body = await reader.readexactly(int(headers["Content-Length"]))
        assert body == expected and len(json.loads(body)["scripts"][0]["sections"]) == 1 + 12_000
        writer.close()
    finally:
        await client.close()
