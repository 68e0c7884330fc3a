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


@pytest.mark.asyncio
async def test_the_live_socket_answers_only_its_own_hosts_and_origins(archive_dir, tmp_path):
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    server = LocalServer(runinfo_dir=run_dir, keep_alive=False)
    server.on_startup.clear()  # no job's reporter to connect to: the socket's HTTP side alone
    client = TestClient(TestServer(server, host="127.0.0.1"))
    await client.start_server()
    try:
        own = f"127.0.0.1:{client.port}"
        handshake = "/socket.io/?EIO=4&transport=polling"
        refused = await client.get(handshake, headers={"Host": f"evil.example:{client.port}"})
        assert refused.status == 403 and refused.content_type == "application/json"
        assert refused.headers["X-Frame-Options"] == "DENY"
        assert server.host_allowed(own) and not server.host_allowed("evil.example")

        opened = await client.get(handshake, headers={"Host": own, "Origin": f"http://{own}"})
        assert opened.status == 200 and (await opened.text()).startswith("0{")
        # A forwarded host does not make another site's page an origin of this server's.
        forwarded = await client.get(handshake, headers={
            "Host": own, "Origin": "http://evil.example", "X-Forwarded-Host": "evil.example"})
        assert forwarded.status != 200
    finally:
        await client.close()


# --- in a real browser -----------------------------------------------------------------------

def test_in_chromium_the_page_keeps_its_policy_refuses_framing_and_a_rebound_name(tmp_path):
    """The viewer in its own process, chromium resolving evil.example to 127.0.0.1 as a rebinding
    attack would have it."""
    import functools
    import http.server
    import shutil
    import signal
    import threading

    from viewer_support import ViewProcess, chromium_env, execution_log, viewer_env

    sync_api = pytest.importorskip("playwright.sync_api")
    executable = shutil.which("chromium")
    assert executable, "the browser tests need Debian's chromium (apt-get install chromium)"
    home = tmp_path / "home"
    make_archive(home / ".zerith" / "archive" / "a.zip", "alpha", [("cmds", "passed", execution_log())])
    (tmp_path / "plain.html").write_text("<p>a plain page</p>")
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(tmp_path))
    other_site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=other_site.serve_forever, daemon=True).start()
    plain = f"http://127.0.0.1:{other_site.server_address[1]}/plain.html"
    with ViewProcess(["--no-browser", "--host", "127.0.0.1"], viewer_env(home)) as view, \
            chromium_env() as env, sync_api.sync_playwright() as playwright:
        url = view.wait_for_url()
        port = url.rsplit(":", 1)[1].rstrip("/")
        browser = playwright.chromium.launch(executable_path=executable, env=env, args=[
            "--no-sandbox", "--disable-background-networking", "--no-first-run",
            "--host-resolver-rules=MAP evil.example 127.0.0.1"])
        try:
            page = browser.new_page()
            page.set_default_timeout(120_000)
            console = []
            page.on("console", lambda message: console.append(message.text))
            errors = []
            page.on("pageerror", errors.append)

            # The page works under its policy, and nothing it does breaks it.
            page.goto(f"http://127.0.0.1:{port}/")
            page.locator("table.archives tbody tr").first.wait_for()
            page.get_by_role("link", name="alpha").click()
            page.locator("ul.tree").get_by_role("link", name="cmds").click()
            page.locator("ol.log li").first.wait_for()
            assert not [text for text in console if "Content Security Policy" in text]
            assert errors == []

            # Framed by another site's page: refused, where a page without the policy is shown.
            (tmp_path / "framer.html").write_text(
                f'<iframe src="{plain}"></iframe><iframe src="http://127.0.0.1:{port}/"></iframe>')
            page.goto(plain.replace("plain.html", "framer.html"), wait_until="load")
            other, viewer = page.main_frame.child_frames
            assert other.url == plain and "plain page" in other.content()
            assert viewer.url == "chrome-error://chromewebdata/"

            # Reached under a name that resolves to it: refused, page and data alike.
            response = page.goto(f"http://evil.example:{port}/")
            assert response.status == 403
            status = page.evaluate("""async () => (await fetch("/results")).status""")
            assert status == 403
        finally:
            browser.close()
        assert view.stop(signal.SIGTERM) == 0
    other_site.shutdown()
    other_site.server_close()
