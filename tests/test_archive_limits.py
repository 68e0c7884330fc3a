"""What a viewer keeps and what it refuses to unpack, seen from outside: real viewer processes over
real zips, as a user browses them.

An archive of more members than UNPACK_MEMBERS is listed as errored, with a reason that names the
count and the limit; the archives a user has browsed past CACHE_MEMORY are dropped (copy and reader)
once their grace time has passed.
"""

import glob
import json
import pathlib
import subprocess
import sys
import urllib.request
import zipfile

import pytest

from zerith.log.commands import archive as archive_module
from viewer_support import ViewProcess, make_archive, viewer_env, wait_until

# A viewer whose archive module's settings are set first, as a host sets them.
WITH_SETTINGS = """
import json, runpy, sys
from zerith.log.commands import archive
for name, value in json.loads(sys.argv[1]).items():
    setattr(archive, name, value)
sys.argv = ["zerith", *sys.argv[2:]]
runpy.run_module("zerith.cli.main", run_name="__main__")
"""


class SetViewer(ViewProcess):
    """`zerith logs view --no-browser --port 0` with the archive module's `settings`."""

    def __init__(self, home, tmp, settings):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", WITH_SETTINGS, json.dumps(settings), "logs", "view", "--no-browser", "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=viewer_env(home, TMPDIR=str(tmp)))
        self.output = ""
        self.url = None

    def get(self, path):
        base = self.wait_for_url().rstrip("/").replace("localhost", "127.0.0.1")
        with urllib.request.urlopen(base + path, timeout=300) as answer:
            return json.load(answer)


def unpacked_copies(tmp, document):
    """The unpacked copies in the viewer's temporary directory that hold `document` (glob passes
    over a copy that goes while it looks)."""
    return sorted(pathlib.Path(path).parent for path in glob.glob(f"{tmp}/zerith.logviewer.*/*/{document}"))


@pytest.fixture
def home(tmp_path):
    home = tmp_path / "home"
    (home / ".zerith" / "archive").mkdir(parents=True)
    return home


@pytest.fixture
def tmp(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    return tmp


def test_an_archive_of_too_many_members_is_listed_as_errored_with_the_count(home, tmp):
    archives = home / ".zerith" / "archive"
    make_archive(archives / "a-good.zip", "good", [("cmds", "passed", "one line\n")], mtime=1_700_000_000)
    crowded = archives / "b-crowded.zip"
    with zipfile.ZipFile(crowded, "w") as zf:
        zf.writestr("results.json", "{}")
        for n in range(2_000):
            zf.writestr(f"logs/{n}.log", "")
    with SetViewer(home, tmp, {"UNPACK_MEMBERS": 1_500}) as view:
        page = view.get("/results")
        assert page["count"] == 2
        by_name = {entry["archive_name"]: entry for entry in page["results"]}
        assert by_name["a-good.zip"]["status"] == "completed"
        assert by_name["b-crowded.zip"]["status"] == "errored"
        overview = view.get(f"/results/{by_name['b-crowded.zip']['result_id']}")
        assert overview["status"] == "errored"
        assert "lists 2001 members, more than the limit of 1500 (UNPACK_MEMBERS)" in overview["error"]
        # Refused before anything of it was written.
        assert unpacked_copies(tmp, "TaskLog.Task-1") and not unpacked_copies(tmp, "logs/0.log")
        assert view.stop() == 0


def xunit_archive(path, number, cases):
    suites = "".join(
        f'<testsuite name="suite{s}" tests="{cases // 10}">'
        + "".join(f'<testcase classname="pkg.mod{s}.Test{c % 7}" name="test_{c}" time="0.01"/>'
                  for c in range(cases // 10))
        + "</testsuite>" for s in range(10))
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("xunit.xml", f'<?xml version="1.0"?><testsuites name="run{number}">{suites}</testsuites>')
    return path


@pytest.mark.asyncio
async def test_browsing_past_the_memory_budget_keeps_only_what_fits(home, tmp, tmp_path):
    pytest.importorskip("zerith.log.commands.parser.xunit_results")
    archives = [xunit_archive(home / ".zerith" / "archive" / f"run{n}.zip", n, 5_000) for n in range(6)]
    # What one such archive counts against the budget, as the module estimates it.
    with archive_module.Archive(xunit_archive(tmp_path / "probe.zip", 0, 5_000)) as probe:
        await probe.parse_archive()
        cost = archive_module.cache_usage()["memory"]
    settings = {"CACHE_MEMORY": 2 * cost + cost // 2, "CACHE_GRACE": 0, "CACHE_SIZE": 1000}
    with SetViewer(home, tmp, settings) as view:
        # A user pages through them one at a time, each page parsing its archive.
        for offset in range(len(archives)):
            page = view.get(f"/results?offset={offset}&limit=1")
            assert [entry["status"] for entry in page["results"]] == ["completed"]
        # The two most recently shown fit; the others were dropped, copies and readers.
        # (A dropped copy is removed off the event loop: soon, not at once.)
        wait_until(lambda: len(unpacked_copies(tmp, "xunit.xml")) <= 2)
        assert len(unpacked_copies(tmp, "xunit.xml")) == 2
        # A dropped one is read again when shown again.
        page = view.get("/results?offset=0&limit=1")
        assert page["results"][0]["status"] == "completed"
        assert view.stop() == 0
