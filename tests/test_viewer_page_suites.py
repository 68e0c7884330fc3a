"""An xUnit suite's own page, in a real browser against `zerith logs view` in its own process: the
suite's link on the archive's overview opens a page that names the suite and shows the result and
the counts the overview gives it. On the JUnit files real producers write during the test: jest with
jest-junit (nested describe blocks), PHPUnit (nested suites) and pytest --junitxml."""

import os
import re

import pytest

from viewer_support import browser, console, page  # noqa: F401 (fixtures)
from viewer_support import ViewProcess, jest_archive, phpunit_archive, pytest_archive, shot, shown, viewer_env

MISSING = {
    "jest": "jest's tests need Node.js and npm (jest itself comes from tests/producers/jest's lock file)",
    "phpunit": "phpunit is not installed (.ci/run installs Debian's phpunit)",
}


@pytest.fixture(scope="module")
def viewer(tmp_path_factory):
    """A viewer over the archives of a jest, a PHPUnit and a pytest run: (URL, id of each producer's
    archive, why a producer's archive is missing)."""
    home = tmp_path_factory.mktemp("home")
    work = tmp_path_factory.mktemp("work")
    folder = home / ".zerith" / "archive"
    made = {"jest": jest_archive(folder / "jest-run.zip", work / "jest"),
            "phpunit": phpunit_archive(folder / "phpunit-run.zip", work / "phpunit"),
            "pytest": pytest_archive(folder / "pytest-run.zip", work / "pytest")}
    present = [name for name, path in made.items() if path is not None]
    ids = {}
    for number, name in enumerate(present):  # the oldest first
        os.utime(made[name], (1_000 * (number + 1),) * 2)
        ids[name] = f"LOG{number + 1:07d}"
    with ViewProcess(["--no-browser", "--host", "127.0.0.1"], viewer_env(home)) as view:
        yield view.wait_for_url(), ids, {name: MISSING[name] for name, path in made.items() if path is None}
        view.stop()
    assert not re.search(r'" 500 |Traceback', view.output), view.output


def badge(locator):
    """What a result badge shows: its word, and whether (and how) it says it is derived from counts."""
    return (locator.inner_text(), locator.get_attribute("class"), locator.get_attribute("data-derived"),
            locator.evaluate("node => [getComputedStyle(node).fontStyle, getComputedStyle(node).borderStyle]"))


# producer, the suite's name on the overview (a regular expression of the whole name), the result its
# cases give, counts the overview shows for it (among others)
SUITES = [
    ("jest", "Cart", "failed", {"failed 1", "passed 2", "total tasks 3"}),
    ("jest", "Wallet", "passed", {"passed 2"}),
    ("jest", "Coupons", "skipped", {"skipped 2"}),
    ("phpunit", r".*/tests > CalcTest", "failed", {"errored 1", "failed 1", "passed 1"}),
    ("phpunit", r".*/tests > CalcTest > CalcTest::testSums", "passed", {"passed 3"}),
    ("phpunit", r".*/tests > LaterTest", "skipped", {"skipped 2"}),
    ("pytest", "pytest", "failed", {"failed 2", "errored 1", "skipped 2", "passed 3"}),
]


@pytest.mark.parametrize("producer, suite, word, counts", SUITES,
                         ids=[f"{producer}-{re.sub(r'[^A-Za-z]+', '-', suite).strip('-')}"
                              for producer, suite, _, _ in SUITES])
def test_a_suites_page_names_it_with_the_result_and_counts_of_its_overview_row(page, viewer, producer, suite,
                                                                                word, counts):
    url, ids, missing = viewer
    if producer in missing:
        pytest.skip(missing[producer])
    page.goto(f"{url}#/archive/{ids[producer]}")
    shown(page)
    # The suite's row leads its script's tree, below the script's heading and counts.
    line = page.locator("ul.tree > li > .line").filter(
        has=page.locator("a.name").filter(has_text=re.compile(f"^(?:{suite})$")))
    assert line.count() == 1, page.locator("ul.tree > li > .line a.name").all_inner_texts()
    link = line.locator("a.name")
    name = link.inner_text()
    row = badge(line.locator(".badge"))
    assert row[0] == word and row[2] == "true" and "derived" in row[1].split(), row
    listed = page.locator("section.script").filter(has=line).locator(":scope > p .count").all_inner_texts()
    assert counts <= set(listed), listed

    link.click()
    shown(page)
    heading = page.locator("#view h1")
    assert heading.evaluate("""node => [...node.childNodes].filter((child) => child.nodeType === Node.TEXT_NODE)
                               .map((child) => child.textContent).join("").trim()""") == name
    assert badge(heading.locator(".badge")) == row
    assert page.locator("#view .counts .count").all_inner_texts() == listed
    assert page.title().startswith(f"{name} · ")
    # A suite has no log of its own, and says so without an error.
    assert page.locator("p.no-log").inner_text() == "No log was recorded for this section."
    assert page.locator(".note.error, [role=alert]").count() == 0
    assert "unknown" not in heading.inner_text()
    shot(page, f"suite-page-{producer}-{re.sub(r'[^A-Za-z]+', '-', suite).strip('-')}")
