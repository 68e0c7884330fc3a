"""The viewer's server base: the archive list, an archive's sections, a section's log pages and its
device command executions, served by a real aiohttp server on 127.0.0.1."""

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
