"""LocalServer: the server base and the live view joined, and its answer to /results while a job
is still running."""

import pytest
from aiohttp import web
from aiohttp.test_utils import TestClient, TestServer

from zerith.configuration import configuration
from zerith.log.commands import archive_catalog
from zerith.log.commands.liveview import LiveViewSIO
from zerith.log.commands.server import LogViewerServer
from zerith.log.commands.viewer_server import LocalServer

from viewer_support import header, make_archive

RUNNING = {"detail": "Job is still running, please try liveview with socket connetion", "status": "running"}


@pytest.fixture
def archive_dir(tmp_path, monkeypatch):
    folder = tmp_path / "archives"
    make_archive(folder / "a.zip", "alpha", [("s", "passed", header(1, "a"))])
    monkeypatch.setattr(archive_catalog, "VENV_PATH", tmp_path / "venv")
    monkeypatch.setattr(archive_catalog, "USER_ARCHIVES_DIRECTORY", tmp_path / "home")
    monkeypatch.setitem(configuration, "runwell", {"runinfo.archive": str(folder)})
    return folder


def test_the_base_comes_before_the_live_view_and_both_before_aiohttp():
    mro = LocalServer.__mro__
    assert mro.index(LogViewerServer) < mro.index(LiveViewSIO) < mro.index(web.Application)


def test_keywords_only_and_those_not_used_reach_the_web_application(archive_dir):
    with pytest.raises(TypeError):
        LocalServer(None)
    server = LocalServer(client_max_size=12345)
    assert server._client_max_size == 12345


@pytest.mark.asyncio
@pytest.mark.parametrize("res_uuid", ["absent", None, "", 0])
async def test_results_answer_400_while_no_archive_id_is_held(archive_dir, res_uuid):
    server = LocalServer()
    if res_uuid != "absent":
        server.res_uuid = res_uuid
    client = TestClient(TestServer(server, host="127.0.0.1"))
    await client.start_server()
    try:
        response = await client.get("/results")
        assert response.status == 400
        body = await response.json()
        assert body == RUNNING and list(body) == ["detail", "status"]
        assert response.headers["Cache-Control"] == server._default_header["Cache-Control"]
        # The rest of the viewer keeps answering.
        assert (await client.get("/results/LOG0000001")).status == 200
    finally:
        await client.close()


@pytest.mark.asyncio
async def test_results_list_the_archives_once_an_archive_id_is_held(archive_dir):
    server = LocalServer()
    client = TestClient(TestServer(server, host="127.0.0.1"))
    await client.start_server()
    try:
        assert (await client.get("/results")).status == 400
        server.res_uuid = server.archives.add_archive(make_archive(archive_dir / "b.zip", "beta", []))
        page = await (await client.get("/results")).json()
        assert page["count"] == 2 and page["results"][0]["result_id"] == server.res_uuid
    finally:
        await client.close()


@pytest.mark.asyncio
async def test_static_mode_lists_the_archives(archive_dir):
    from zerith.log.commands.archive import Archive

    server = LocalServer(archive=Archive(archive_dir / "a.zip"), latest=False)
    client = TestClient(TestServer(server, host="127.0.0.1"))
    await client.start_server()
    try:
        page = await (await client.get("/results")).json()
        assert [e["result_id"] for e in page["results"]] == ["LOG0000001"]
    finally:
        await client.close()
