"""The live view of the page in a real browser: the demo job played into a run directory, followed
by `zerith logs view --liveview` in its own process."""

import re

from viewer_support import browser, console, page  # noqa: F401 (fixtures)
from viewer_support import DemoJob, QuietJob, ViewProcess, shot, shown, viewer_env

TREE = """() => [...document.querySelectorAll("ul.tree.live li.node")].map((row) => {
    const parent = row.parentElement.closest("li.node");
    return [row.querySelector(":scope > .line .name").textContent,
            parent ? parent.querySelector(":scope > .line .name").textContent : null];
})"""


def hold_the_tree_until_a_section_came(page):
    """The page's request for the whole tree reaches the server only after the server has
    announced a section: so the page learns of a section before its parent, as it does whenever
    the tree is slower to come than the run."""
    def connect(socket):
        server = socket.connect_to_server()
        held = []

        def from_page(message):
            if held is not None and isinstance(message, str) and re.search(r'"cmd":\s*"get_testsuite"', message):
                held.append(message)
            else:
                server.send(message)

        def from_server(message):
            nonlocal held
            socket.send(message)
            if held is not None and isinstance(message, str) and re.search(r'"cmd":\s*"section"', message):
                for waiting in held:
                    server.send(waiting)
                held = None

        socket.on_message(from_page)
        server.on_message(from_server)

    page.route_web_socket(re.compile(r".*/socket\.io/.*"), connect)


def test_sections_sit_under_their_parents_and_a_late_page_learns_the_run_ended(page, browser, tmp_path):
    home = tmp_path / "home"
    with DemoJob(home, pace=0.3, archive_delay=0.5) as job, ViewProcess(
            ["--liveview", "--keepalive", "--no-browser", "--host", "127.0.0.1"], viewer_env(home)) as view:
        url = view.wait_for_url()
        hold_the_tree_until_a_section_came(page)
        page.goto(url)
        page.wait_for_url("**#/live")
        tree = page.locator("ul.tree.live")
        tree.get_by_role("button", name="common_cleanup").wait_for()
        archive_link = page.get_by_role("link", name="Open its archive")
        archive_link.wait_for()
        pairs = page.evaluate(TREE)
        rows = dict(pairs)
        # Each section of the task sits under it, in the document's order, whatever came first;
        # the task sits under the job.
        assert [name for name, parent in pairs if parent is None] == ["run1"], pairs
        task = rows["common_setup"]
        assert task.startswith("test_demo") and rows[task] == "run1", pairs
        under = [name for name, parent in pairs if parent == task]
        assert under == ["common_setup", "tc_ping", "tc_routes", "common_cleanup"], pairs
        shot(page, "live-tree", full_page=False)
        assert job.proc.wait(timeout=60) == 0

        # A page opened (or reloaded) after the end of the run says so and links its archive.
        late = browser.new_page()
        problems = []
        late.on("pageerror", problems.append)
        late.on("console", lambda message: message.type == "error" and problems.append(message.text))
        try:
            late.goto(url + "#/live")
            late.locator("p[role=status].ended").wait_for(timeout=120_000)
            assert late.locator("p[role=status]").inner_text().startswith("The run has ended.")
            late.get_by_role("link", name="Open its archive").wait_for(timeout=120_000)
            shot(late, "live-late", full_page=False)
        finally:
            late.close()
        assert problems == []
        page.reload()
        page.get_by_role("link", name="Open its archive").click()
        shown(page)
        assert page.locator("ul.tree").get_by_role("link", name="common_setup").count() >= 1


# The numbers of the lines a log box shows, and whether they follow on one from another.
NUMBERS = """(index) => {
    const numbers = [...(document.querySelectorAll(".logbox")[index]?.querySelectorAll("ol.log li") ?? [])]
        .map((li) => Number.parseInt(li.textContent, 10));
    return { first: numbers[0], last: numbers[numbers.length - 1], count: numbers.length,
             consecutive: numbers.every((n, i) => n === numbers[0] + i) };
}"""
TASK_BOX, FILE_BOX = 1, 2


def lines_in(page, box):
    return page.evaluate(NUMBERS, box)


def wait_for_last(page, box, last):
    page.wait_for_function(f"(index) => ({NUMBERS})(index).last === {last}", arg=box)


def test_a_long_task_log_opens_at_its_end_and_follows_across_a_reconnect(page, tmp_path):
    home = tmp_path / "home"
    with QuietJob(home) as job:
        job.write_lines(0, 20_000)
        sockets = []

        def connect(socket):
            sockets.append(socket)
            server = socket.connect_to_server()
            socket.on_message(server.send)
            server.on_message(socket.send)

        page.route_web_socket(re.compile(r".*/socket\.io/.*"), connect)
        with ViewProcess(["--liveview", "--no-browser", "--host", "127.0.0.1"], viewer_env(home)) as view:
            page.goto(view.wait_for_url() + "#/live")
            # The last lines only, not the whole log.
            wait_for_last(page, TASK_BOX, 19_999)
            shown_lines = lines_in(page, TASK_BOX)
            assert shown_lines["consecutive"] and shown_lines["count"] <= 5_000, shown_lines
            start = shown_lines["first"]
            assert start > 0
            # Earlier lines on demand, before those shown.
            page.locator(".logbox").nth(TASK_BOX).get_by_role("button", name="Show earlier lines").click()
            page.wait_for_function(f"(index) => ({NUMBERS})(index).first < {start}", arg=TASK_BOX)
            assert lines_in(page, TASK_BOX)["consecutive"]

            job.write_lines(20_000, 500)
            wait_for_last(page, TASK_BOX, 20_499)
            assert lines_in(page, TASK_BOX)["consecutive"]

            # The same file chosen twice is followed once: no line twice.
            files = page.locator("ul.files")
            for _ in range(2):
                files.get_by_role("button", name="TaskLog.Task-1").click()
            wait_for_last(page, FILE_BOX, 20_499)
            job.write_lines(20_500, 100)
            wait_for_last(page, FILE_BOX, 20_599)
            followed = lines_in(page, FILE_BOX)
            assert followed["consecutive"] and followed["count"] <= 5_000, followed

            # The connection drops: the page comes back and goes on where it was.
            sockets[-1].close()
            page.locator("p[role=status]", has_text="reconnecting").wait_for()
            page.locator("p[role=status]", has_text="Following the running job.").wait_for()
            job.write_lines(20_600, 300)
            wait_for_last(page, TASK_BOX, 20_899)
            wait_for_last(page, FILE_BOX, 20_899)
            assert lines_in(page, TASK_BOX)["consecutive"] and lines_in(page, FILE_BOX)["consecutive"]
            assert len(sockets) == 2
            shot(page, "live-long-log", full_page=False)
