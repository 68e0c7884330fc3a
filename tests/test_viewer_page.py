"""The viewer page in a real browser (Debian's chromium driven by playwright) against `zerith logs
view` running in its own process. Screenshots of each view go to build/screenshots/."""

import pytest

from viewer_support import browser, console, page  # noqa: F401 (fixtures)
from viewer_support import (DemoJob, ViewProcess, execution_log, header, make_archive, shot, shown, viewer_env,
                            wait_until)

HOSTILE = '<img src=x onerror="window.__owned = 1"><script>window.__owned = 2</script>'

@pytest.fixture(scope="module")
def viewer(tmp_path_factory):
    """A viewer over three archives: an older one, a newer one whose long section holds a device
    command and a hostile line, and a broken zip file."""
    home = tmp_path_factory.mktemp("home")
    folder = home / ".zerith" / "archive"
    make_archive(folder / "old.zip", "older", [("setup", "passed", header(1, "first run"))], mtime=1_000)
    long_log = execution_log(device="R7", command="show version") + "".join(
        header(n, f"progress line {n} " + "·" * (n % 50)) for n in range(4, 3004))
    long_log += header(3004, HOSTILE)
    make_archive(folder / "new.zip", "newer", [("short", "passed", header(1, "done")),
                                               ("long", "failed", long_log)], result="failed", mtime=2_000)
    (folder / "broken.zip").write_bytes(b"this is no zip")
    with ViewProcess(["--no-browser", "--host", "127.0.0.1"], viewer_env(home)) as view:
        yield view.wait_for_url()
        view.stop()


def test_the_list_shows_the_archives_newest_first_with_the_broken_one_errored(page, viewer):
    page.goto(viewer)
    rows = page.locator("table.archives tbody tr")
    rows.first.wait_for()
    assert rows.count() == 3
    assert rows.nth(0).get_attribute("class") == "errored"
    assert "errored" in rows.nth(0).inner_text()
    assert "newer" in rows.nth(1).inner_text() and "older" in rows.nth(2).inner_text()
    shot(page, "archive-list")


def test_an_archive_opens_with_its_sections_and_a_section_log_pages(page, viewer):
    page.goto(viewer)
    page.get_by_role("link", name="newer").click()
    page.wait_for_url("**#/archive/LOG0000002")
    tree = page.locator("ul.tree")
    tree.get_by_role("link", name="long").wait_for()
    assert tree.get_by_role("link", name="short").is_visible()
    shot(page, "archive")

    tree.get_by_role("link", name="long").click()
    page.wait_for_url("**#/archive/LOG0000002/section/3")
    log = page.locator("ol.log")
    log.locator("li").first.wait_for()
    first_page = log.locator("li").first.inner_text()
    assert "Starting section" in first_page
    marked = log.locator("li.exec-start")
    assert marked.count() == 1 and "show version" in marked.inner_text()
    shot(page, "section-log", full_page=False)

    page.locator("nav.pager").first.get_by_role("link", name="Next →").click()
    page.wait_for_url("**/section/3/at/*")
    shown(page)
    assert "Starting section" not in log.locator("li").first.inner_text()
    page.keyboard.press("p")  # back to the page before, from the keyboard
    page.wait_for_url("**#/archive/LOG0000002/section/3")
    shown(page)
    assert page.locator("ol.log li").first.inner_text() == first_page

    page.locator("ol.log li.exec-start a").click()
    page.wait_for_url("**/execution/*")
    page.locator("ol.log.execution li").first.wait_for()
    assert "executing command 'show version'" in page.locator("ol.log.execution").inner_text()
    assert "R7" in page.locator("h1").inner_text()
    shot(page, "execution")
    page.go_back()
    page.wait_for_url("**#/archive/LOG0000002/section/3")


def test_a_hostile_log_line_shows_as_text(page, viewer):
    page.goto(viewer + "#/archive/LOG0000002/section/3")
    shown(page)
    log = page.locator("ol.log")
    # Walk to the last page, where the line is.
    while True:
        next_link = page.locator("nav.pager").first.get_by_role("link", name="Next →")
        if next_link.count() == 0:
            break
        next_link.click()
        shown(page)
    last = log.locator("li").last
    assert last.inner_text().endswith(HOSTILE)
    assert page.locator("ol.log img, ol.log script").count() == 0
    assert page.evaluate("window.__owned") is None
    last.scroll_into_view_if_needed()
    shot(page, "hostile-line", full_page=False)


def test_a_broken_archive_opens_as_errored(page, console, viewer):
    console.allow(r"status of 422")
    page.goto(viewer + "#/archive/LOG0000003")
    page.locator("h1 .result-errored").wait_for()
    assert page.locator("p.note.error").inner_text()


def test_the_live_view_follows_a_running_job_to_its_archive(page, tmp_path):
    home = tmp_path / "home"
    with DemoJob(home, pace=0.3, archive_delay=0.5) as job:
        # The run starts once the page follows the viewer, however long a busy machine takes to get
        # there, and it is held while the page is looked at as it runs.
        job.hold()
        with ViewProcess(["--liveview", "--keepalive", "--no-browser", "--host", "127.0.0.1"],
                         viewer_env(home)) as view:
            page.goto(view.wait_for_url())
            page.wait_for_url("**#/live")
            status = page.locator("p[role=status]")
            status.filter(has_text="Following the running job.").wait_for()
            job.go_on()
            log = job.run_dir / "TaskLog.Task-1"
            wait_until(lambda: log.exists() and log.stat().st_size > 0, pause=0.01)
            job.hold()
            tree = page.locator("ul.tree.live")
            # Sections appear while the run goes.
            tree.locator("li").first.wait_for()
            assert "The run has ended" not in status.inner_text()
            assert tree.locator(".result-running").count() >= 1
            task_log = page.locator("ol.log").nth(1)
            task_log.locator("li").first.wait_for()
            grown_from = task_log.locator("li").count()
            job.go_on()
            # A function, not an expression: the page's policy forbids the eval an expression takes.
            page.wait_for_function(
                "(count) => (document.querySelectorAll('.logbox')[1]?.querySelectorAll('li').length ?? 0) > count",
                arg=grown_from)
            shot(page, "live-running", full_page=False)

            # A section's log opens from the tree.
            tree.get_by_role("button", name="common_setup").click()
            page.locator("ol.log").first.locator("li").first.wait_for()

            page.get_by_role("link", name="Open its archive").wait_for(timeout=120_000)
            assert "The run has ended." in status.inner_text()
            shot(page, "live-ended", full_page=False)
            page.get_by_role("link", name="Open its archive").click()
            page.wait_for_url("**#/archive/LOG0000001")
            page.locator("h1", has_text="run1").wait_for()
            assert page.locator("ul.tree").get_by_role("link", name="common_setup").count() >= 1
            assert job.proc.wait(timeout=60) == 0
