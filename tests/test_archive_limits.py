"""What a viewer keeps and what it refuses to unpack: real viewer processes and archive objects over
real zips, as a user browses them.

An archive of more members than UNPACK_MEMBERS is listed as errored, with a reason that names the
count found in its central directory and the limit, whatever its end records declare; a refusal is
remembered until the zip changes. The archives a user has browsed past CACHE_MEMORY are dropped
(copy and reader) once their grace time has passed.
"""

import glob
import json
import os
import pathlib
import signal
import struct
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

    def __init__(self, home, tmp, settings, script=WITH_SETTINGS, **env):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", script, json.dumps(settings), "logs", "view", "--no-browser", "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=viewer_env(home, TMPDIR=str(tmp), **env))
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


# --- zips of many members, and zips that lie about how many ---------------------------------------

END = b"PK\x05\x06"
ZIP64_END = b"PK\x06\x06"


def crowded_zip(path, members, *, zip64=False, name="logs/{n}.log"):
    """A real zip of a job report and `members` empty logs, written by zipfile; with `zip64`
    zipfile writes its zip64 end records, as it does for more than 65,535 members."""
    limit = zipfile.ZIP_FILECOUNT_LIMIT
    if zip64:
        zipfile.ZIP_FILECOUNT_LIMIT = 1
    try:
        with zipfile.ZipFile(path, "w") as zf:
            zf.writestr("results.json", "{}")
            for n in range(members):
                zf.writestr(name.format(n=n), "")
    finally:
        zipfile.ZIP_FILECOUNT_LIMIT = limit
    return path


def declare(path, count):
    """Patches the member count that the zip's last end record declares (both of its fields):
    the zip64 one when there is one, else the plain one."""
    data = bytearray(path.read_bytes())
    zip64 = data.rfind(ZIP64_END)
    if zip64 >= 0:
        struct.pack_into("<QQ", data, zip64 + 24, count, count)
    else:
        struct.pack_into("<HH", data, data.rfind(END) + 8, count, count)
    path.write_bytes(bytes(data))
    return path


def honest(path):
    return crowded_zip(path, 300)


def saying_ffff_without_zip64(path):
    return declare(crowded_zip(path, 300), 0xFFFF)


def with_a_zip64_record_saying_1(path):
    return declare(crowded_zip(path, 300, zip64=True), 1)


def saying_1(path):
    return declare(crowded_zip(path, 300), 1)


CROWDED = {honest: "its end record declares 301", saying_ffff_without_zip64: "its end record declares 65535",
           with_a_zip64_record_saying_1: "its zip64 end record declares 1", saying_1: "its end record declares 1"}


@pytest.mark.asyncio
@pytest.mark.parametrize("make", CROWDED, ids=lambda make: make.__name__)
async def test_members_are_counted_in_the_central_directory_whatever_the_end_record_says(
        tmp_path, monkeypatch, make):
    monkeypatch.setattr(archive_module, "UNPACK_MEMBERS", 100)
    crowded = make(tmp_path / "crowded.zip")
    with archive_module.Archive(crowded) as archive:
        with pytest.raises(archive_module.BadArchive) as refused:
            await archive.extract_archive()
        assert str(refused.value) == (
            f"refusing to unpack '{crowded}': it holds more than 100 members, the limit (UNPACK_MEMBERS): at "
            f"least 101 entries found in its central directory ({CROWDED[make]})")
        # Refused before anything of it was written.
        assert list(archive.dir.iterdir()) == []
        # Under a bound that it fits, the same zip unpacks (zipfile reads what a count says not).
        monkeypatch.setattr(archive_module, "UNPACK_MEMBERS", 301)
        await archive.extract_archive()
        assert len(list((archive.dir / "logs").iterdir())) == 300


def bytes_read():
    """What this process has read from files so far (rchar of /proc/self/io)."""
    for line in pathlib.Path("/proc/self/io").read_text().splitlines():
        if line.startswith("rchar:"):
            return int(line.split()[1])
    raise AssertionError("no rchar in /proc/self/io")


@pytest.mark.asyncio
async def test_a_refusal_for_too_many_members_is_remembered_until_the_zip_changes(tmp_path, monkeypatch):
    monkeypatch.setattr(archive_module, "UNPACK_MEMBERS", 1_000)
    # Long names: a central directory of about 0.6 MB, which a count would have to read.
    crowded = declare(crowded_zip(tmp_path / "crowded.zip", 3_000, name="logs/" + "x" * 150 + "{n}.log"), 0xFFFF)
    directory = 3_000 * (46 + 160)

    async def refused_reading():
        before = bytes_read()
        with archive_module.Archive(crowded) as archive:
            with pytest.raises(archive_module.BadArchive, match="at least 1001 entries found"):
                await archive.extract_archive()
        return bytes_read() - before

    # The first page that names it counts up to the bound; later ones read nothing of it.
    assert await refused_reading() > directory / 2
    for _ in range(3):
        assert await refused_reading() < directory / 20
    # Changed (here only its time), it is counted again.
    stat = crowded.stat()
    os.utime(crowded, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))
    assert await refused_reading() > directory / 2
    assert await refused_reading() < directory / 20
    # A bound it fits in is not held to the remembered refusal.
    monkeypatch.setattr(archive_module, "UNPACK_MEMBERS", 5_000)
    with archive_module.Archive(crowded) as archive:
        await archive.extract_archive()
        assert len(list((archive.dir / "logs").iterdir())) == 3_000


EMPTY_MARK = "EMPTYNAME"


def a_name_cut_at_a_nul(path, zip64):
    # zipfile reads a name up to its first NUL: this one is empty.
    crowded_zip(path, 2, zip64=zip64, name=EMPTY_MARK + "{n}")
    data = path.read_bytes().replace(EMPTY_MARK.encode() + b"0", b"\0" + EMPTY_MARK[1:].encode() + b"0")
    path.write_bytes(data)


def a_name_of_no_bytes(path, zip64):
    limit = zipfile.ZIP_FILECOUNT_LIMIT
    if zip64:
        zipfile.ZIP_FILECOUNT_LIMIT = 1
    try:
        with zipfile.ZipFile(path, "w") as zf:
            zf.writestr("results.json", "{}")
            member = zipfile.ZipInfo("x")
            zf.writestr(member, "data")
            member.filename = ""  # the central directory lists it without a name
    finally:
        zipfile.ZIP_FILECOUNT_LIMIT = limit


@pytest.mark.asyncio
@pytest.mark.parametrize("zip64", [False, True], ids=["plain", "zip64"])
@pytest.mark.parametrize("make", [a_name_cut_at_a_nul, a_name_of_no_bytes], ids=lambda make: make.__name__)
async def test_a_member_with_an_empty_name_is_refused_as_such(tmp_path, make, zip64):
    damaged = tmp_path / "damaged.zip"
    make(damaged, zip64)
    assert "" in [info.filename for info in zipfile.ZipFile(damaged).infolist()]
    with archive_module.Archive(damaged) as archive:
        with pytest.raises(archive_module.BadArchive) as refused:
            await archive.extract_archive()
        assert str(refused.value) == f"refusing to unpack '{damaged}': it holds a member with an empty name"
        assert list(archive.dir.iterdir()) == []


def test_archives_of_too_many_members_are_listed_as_errored_with_the_count_found(home, tmp):
    archives = home / ".zerith" / "archive"
    make_archive(archives / "a-good.zip", "good", [("cmds", "passed", "one line\n")], mtime=1_700_000_000)
    crowded = {"b-crowded.zip": crowded_zip(archives / "b-crowded.zip", 2_000),
               "c-lying.zip": declare(crowded_zip(archives / "c-lying.zip", 2_000), 0xFFFF),
               "d-lying64.zip": declare(crowded_zip(archives / "d-lying64.zip", 2_000, zip64=True), 1)}
    with SetViewer(home, tmp, {"UNPACK_MEMBERS": 1_500}) as view:
        for _ in range(2):  # a later page finds them refused as the first did
            page = view.get("/results")
            assert page["count"] == 4
            by_name = {entry["archive_name"]: entry for entry in page["results"]}
            assert by_name["a-good.zip"]["status"] == "completed"
            for name in crowded:
                assert by_name[name]["status"] == "errored"
                overview = view.get(f"/results/{by_name[name]['result_id']}")
                assert overview["status"] == "errored"
                assert ("it holds more than 1500 members, the limit (UNPACK_MEMBERS): at least 1501 entries found "
                        "in its central directory") in overview["error"]
        # Refused before anything of them was written.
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


# A viewer whose archive settings are set first and which, on SIGUSR1, writes what its pools for small
# objects hold to the file named second (pool_figures reaches the viewer's pools, whichever module
# installed them).
# The same viewer that, on SIGUSR1, writes what its pools for small objects hold to the file named in
# POOL_FIGURES (pool_figures reaches the viewer's pools, whichever module installed them).
WITH_POOL_FIGURES = """
import json, os, signal
from zerith import _pyhost_check as check
def figures(*_):
    resident, used = check.pool_figures()
    said = os.environ["POOL_FIGURES"]
    with open(said + ".part", "w") as out:
        json.dump({"resident": resident, "used": used}, out)
    os.replace(said + ".part", said)
signal.signal(signal.SIGUSR1, figures)
""" + WITH_SETTINGS


class FiguresViewer(SetViewer):
    """A SetViewer that says what its pools for small objects hold (pools())."""

    def __init__(self, home, tmp, settings, said):
        super().__init__(home, tmp, settings, script=WITH_POOL_FIGURES, POOL_FIGURES=str(said))
        self.said = said

    def pools(self):
        """{resident, used}: the pools in use and kept, and the blocks handed out, in bytes."""
        self.said.unlink(missing_ok=True)
        self.proc.send_signal(signal.SIGUSR1)
        return json.loads(wait_until(lambda: self.said.exists() and self.said.read_text()))


@pytest.mark.skipif(bool(os.environ.get("PYTHONMALLOC")), reason="this run chose the interpreter's allocator")
def test_the_pools_that_dropped_readers_emptied_go_back_to_the_system(home, tmp, tmp_path):
    pytest.importorskip("zerith._pyhost_check", reason="built only with -DZERITH_BRIDGE_TESTS=ON (see README)")
    for n in range(3):
        xunit_archive(home / ".zerith" / "archive" / f"run{n}.zip", n, 20_000)
    view = FiguresViewer(home, tmp, {"CACHE_MEMORY": 1, "CACHE_GRACE": 0}, tmp_path / "pools.json")
    with view:
        # Each archive's page parses it; with no room for any, the reader before is dropped (the last one
        # shown stays).
        for offset in range(3):
            page = view.get(f"/results?offset={offset}&limit=1")
            assert [entry["status"] for entry in page["results"]] == ["completed"]
            shown = view.get(f"/results/{page['results'][0]['result_id']}")
            assert sum(len(script["sections"]) for script in shown["scripts"]) >= 20_000
        # The viewer serves its small objects from its pools. Each drop handed back the pools emptied until
        # then (a reader's and the passing objects of a parse and its pages: some 15 MiB each here), so that
        # what stays beyond the blocks in use is what the last parse and page left for reuse; kept until the
        # next drop, the emptied pools would reach their bound of 64 MiB.
        held = view.pools()
        assert held["used"] > 1 << 20
        assert held["resident"] - held["used"] < 32 << 20, held
        assert view.stop() == 0
