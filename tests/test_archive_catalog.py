"""The archive index: archives found in the known locations, their ids, and pages of overviews."""

import asyncio
import gc
import json
import logging
import os
import subprocess
import sys
import types
import warnings
import zipfile
from collections import OrderedDict
from pathlib import Path

import pytest

from zerith.log.commands import archive_catalog as catalog
from zerith.log.commands.archive import Archive
from zerith.log.commands.archive_catalog import ArchiveManager, find_all_archives
from zerith.log.commands.parser.base_parser import BaseResultsParser

T0 = 1_700_000_000


def job_report(number):
    return {"report": {"name": f"nightly-{number}", "id": f"nightly-{9000 + number}", "submitter": "alice",
                       "runtime": 1.0, "starttime": "2024-03-05 10:20:30", "stoptime": "2024-03-05 10:20:31",
                       "summary": {"passed": number}}}


def touch(path, seconds):
    os.utime(path, (T0 + seconds, T0 + seconds))
    return path


def report_zip(path, number=1, seconds=0):
    """A job-report archive as the job runner leaves it: results.json beside the task log."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("results.json", json.dumps(job_report(number)))
        zf.writestr("TaskLog.main", f"run {number}\n")
    return touch(path, seconds)


def broken_zip(path, seconds=0):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"PK\x03\x04 this is no zip archive")
    return touch(path, seconds)


def run_dir(path, seconds, socket_at="reporter.sock"):
    """A live run's directory holding its reporter socket (a plain file will do for the search)."""
    (path / socket_at).parent.mkdir(parents=True, exist_ok=True)
    (path / socket_at).write_text("")
    touch(path / socket_at, 0)
    return touch(path, seconds)


@pytest.fixture
def places(tmp_path, monkeypatch):
    """The shared and the user location under tmp_path; nothing configured."""
    monkeypatch.setenv("LOGNAME", "alice")
    monkeypatch.setattr(catalog, "VENV_PATH", tmp_path / "venv")
    monkeypatch.setattr(catalog, "USER_ARCHIVES_DIRECTORY", tmp_path / "home")
    monkeypatch.delitem(catalog.cfg, "runwell", raising=False)
    return types.SimpleNamespace(
        shared=tmp_path / "venv" / "users" / "alice", user=tmp_path / "home", configured=tmp_path / "configured",
        configure=lambda key, value: monkeypatch.setitem(catalog.cfg, "runwell", {key: str(value)}))


@pytest.fixture
def managers():
    """Builds indexes and drops every unpacked copy of their archives afterwards."""
    made = []

    def build():
        made.append(ArchiveManager())
        return made[-1]

    yield build
    for manager in made:
        for archive in manager.archive_index.values():
            archive.__exit__(None, None, None)


@pytest.fixture
def index_of(places, managers):
    """An index of `count` job-report archives in the user location, LOG0000001 the oldest."""

    def build(count, broken=()):
        for number in range(1, count + 1):
            path = places.user / "archive" / f"run{number:02}.zip"
            (broken_zip(path, number) if number in broken else report_zip(path, number, number))
        return managers()

    return build


def ids(page):
    return [entry["result_id"] for entry in page["results"]]


def log_ids(*numbers):
    return [f"LOG{number:07}" for number in numbers]


# --- the module ----------------------------------------------------------------------------------


def test_module_names_in_order():
    names = [name for name in vars(catalog) if not name.startswith("__")]
    assert names == ["getpass", "logging", "asyncio", "pathlib", "islice", "OrderedDict", "Archive", "cfg",
                     "VENV_PATH", "USER_ARCHIVES_DIRECTORY", "TEMP_DIR_PREFIX", "logger", "ArchiveManager",
                     "find_all_archives"]
    from zerith.configuration import configuration
    from zerith.log.commands import settings

    assert catalog.Archive is Archive and catalog.cfg is configuration
    assert catalog.VENV_PATH is settings.VENV_PATH
    assert catalog.USER_ARCHIVES_DIRECTORY is settings.USER_ARCHIVES_DIRECTORY
    assert catalog.TEMP_DIR_PREFIX == "zerith.logviewer."
    assert catalog.logger is logging.getLogger("zerith.log.commands.archive_catalog")
    assert ArchiveManager.__bases__ == (object,)
    assert ArchiveManager.__module__ == find_all_archives.__module__ == "zerith.log.commands.archive_catalog"
    assert catalog.__file__.endswith(".so")


def test_coroutines_test_as_coroutine_functions():
    manager = object.__new__(ArchiveManager)
    for name in ("archive_exists", "get_results", "get_archive", "get_archives"):
        assert asyncio.iscoroutinefunction(getattr(ArchiveManager, name)), name
        assert asyncio.iscoroutinefunction(getattr(manager, name)), name
    for name in ("index_archives", "add_archive"):
        assert not asyncio.iscoroutinefunction(getattr(ArchiveManager, name)), name


# --- finding archives ----------------------------------------------------------------------------


def test_three_locations_newest_first_at_any_depth(places):
    shared = report_zip(places.shared / "archive" / "deep" / "down" / "a.zip", seconds=30)
    user = report_zip(places.user / "archive" / "b.zip", seconds=10)
    configured = report_zip(places.configured / "nested" / "c.zip", seconds=20)
    (places.user / "archive" / "notes.txt").write_text("not an archive")
    places.configure("runinfo.archive", places.configured)

    assert find_all_archives() == [shared, configured, user]
    assert find_all_archives(False, False) == [user, configured, shared]
    assert find_all_archives(liveview=0, reverse=[]) == [user, configured, shared]
    assert all(isinstance(path, Path) for path in find_all_archives())


def test_equal_times_keep_the_gathering_order_both_ways(places):
    first = report_zip(places.shared / "archive" / "a.zip", seconds=5)
    second = report_zip(places.user / "archive" / "b.zip", seconds=5)
    third = report_zip(places.configured / "c.zip", seconds=5)
    places.configure("runinfo.archive", places.configured)
    assert find_all_archives() == [first, second, third]
    assert find_all_archives(reverse=False) == [first, second, third]


def test_configured_location_equal_to_the_user_location_lists_each_archive_twice(places):
    older = report_zip(places.user / "archive" / "a.zip", seconds=1)
    newer = report_zip(places.user / "archive" / "sub" / "b.zip", seconds=2)
    places.configure("runinfo.archive", places.user / "archive")
    assert find_all_archives() == [newer, newer, older, older]


def test_live_mode_gives_run_directories_by_their_own_times(places):
    run = run_dir(places.user / "runinfo" / "job-1", seconds=50)
    inner = run_dir(places.user / "runinfo" / "job-1" / "child", seconds=40)
    other = run_dir(places.shared / "runinfo" / "job-2", seconds=60)
    touch(run, 50)  # making the child changed the run directory's time
    configured = run_dir(places.configured / "job-3", seconds=45)
    places.configure("runinfo.directory", places.configured)
    report_zip(places.user / "runinfo" / "job-1" / "stray.zip")
    touch(run, 50)

    assert find_all_archives(liveview=True) == [other, run, configured, inner]
    assert find_all_archives(True, False) == [inner, configured, run, other]


@pytest.mark.parametrize("liveview, folder", [(False, "archive"), (True, "runinfo")])
@pytest.mark.parametrize("configured", [None, "", "empty"])
def test_nothing_found_logs_where_it_looked(places, caplog, liveview, folder, configured):
    key = "runinfo.directory" if liveview else "runinfo.archive"
    if configured == "empty":
        places.configured.mkdir()
        places.configure(key, places.configured)
    elif configured is not None:
        places.configure(key, configured)
    # A location that exists but holds nothing of this mode is searched and contributes nothing.
    report_zip(places.user / ("archive" if liveview else "runinfo") / "other-mode.zip")

    with caplog.at_level(logging.INFO, logger="zerith.log.commands.archive_catalog"):
        assert find_all_archives(liveview) == []
    shared, user = places.shared / folder, places.user / folder
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("zerith.log.commands.archive_catalog", logging.INFO,
         f"No {folder} file was found under the following directories:\n{shared}\n{user}")]


def test_only_the_configured_location_holds_archives(places, caplog):
    older = report_zip(places.configured / "a.zip", seconds=1)
    newer = report_zip(places.configured / "b.zip", seconds=2)
    places.configure("runinfo.archive", places.configured)
    with caplog.at_level(logging.INFO):
        assert find_all_archives() == [newer, older]
    assert caplog.records == []


def test_a_configured_location_that_does_not_exist_adds_nothing(places, caplog):
    found = report_zip(places.user / "archive" / "a.zip")
    places.configure("runinfo.archive", places.configured / "missing")
    with caplog.at_level(logging.INFO):
        assert find_all_archives() == [found]
    assert caplog.records == []


def test_a_scan_that_fails_creates_no_index(places, monkeypatch):
    report_zip(places.user / "archive" / "a.zip")
    monkeypatch.setitem(catalog.cfg, "runwell", "not a section")
    with pytest.raises(AttributeError):
        ArchiveManager()


# --- ids -----------------------------------------------------------------------------------------


def test_oldest_archive_is_first_and_a_later_one_takes_the_next_id(index_of, places):
    manager = index_of(3)
    assert list(manager.archive_index) == log_ids(1, 2, 3)
    assert isinstance(manager.archive_index, OrderedDict)
    assert [archive.file.name for archive in manager.archive_index.values()] == ["run01.zip", "run02.zip",
                                                                                  "run03.zip"]
    assert manager.rev_archive_lookup == {archive.file: id for id, archive in manager.archive_index.items()}
    assert manager.cur_index == 4

    later = report_zip(places.configured / "late.zip", 4, 99)
    assert manager.add_archive(later) == "LOG0000004"
    page = asyncio.run(manager.get_archives())
    assert ids(page) == log_ids(4, 3, 2, 1)
    assert page["results"][0]["archive_location"] == str(later)


def test_adding_a_known_path_returns_its_id_and_creates_nothing(index_of):
    manager = index_of(2)
    known = manager.archive_index["LOG0000001"]
    assert manager.add_archive(known.file) == "LOG0000001"
    assert manager.archive_index["LOG0000001"] is known
    assert manager.cur_index == 3 and len(manager.archive_index) == 2
    # The key is the value as passed: the same file as text is another archive.
    assert manager.add_archive(str(known.file)) == "LOG0000003"


def test_rescanning_keeps_known_ids_and_numbers_new_archives_on(index_of, places):
    manager = index_of(2)
    report_zip(places.user / "archive" / "run00.zip", seconds=-5)  # older than both
    manager.index_archives()
    assert {id: archive.file.name for id, archive in manager.archive_index.items()} == {
        "LOG0000001": "run01.zip", "LOG0000002": "run02.zip", "LOG0000003": "run00.zip"}


def test_ids_grow_past_seven_digits(index_of, tmp_path):
    manager = index_of(0)
    manager.cur_index = 9_999_999
    assert manager.add_archive(tmp_path / "a.zip") == "LOG9999999"
    assert manager.add_archive(tmp_path / "b.zip") == "LOG10000000"


def test_an_archive_object_that_cannot_be_made_records_nothing(index_of):
    manager = index_of(1)
    with pytest.raises(TypeError):
        manager.add_archive(None)
    assert list(manager.archive_index) == ["LOG0000001"] and None not in manager.rev_archive_lookup
    assert manager.cur_index == 2


@pytest.mark.asyncio
async def test_lookups_by_id(index_of):
    manager = index_of(2)
    assert await manager.archive_exists("LOG0000002") is True
    assert await manager.archive_exists("LOG0000003") is False
    assert await manager.get_archive("LOG0000002") is manager.archive_index["LOG0000002"]
    with pytest.raises(KeyError, match="LOG0000003"):
        await manager.get_archive("LOG0000003")
    with pytest.raises(KeyError, match="LOG0000003"):
        await manager.get_results("LOG0000003")
    reader = await manager.get_results("LOG0000001")
    assert isinstance(reader, BaseResultsParser)
    assert reader is manager.archive_index["LOG0000001"].results
    assert reader.get_overview()["suite_name"] == "nightly-1"


@pytest.mark.asyncio
async def test_get_results_passes_the_parse_error_on_unchanged(index_of):
    manager = index_of(1, broken={1})
    archive = manager.archive_index["LOG0000001"]
    with pytest.raises(Exception) as direct:
        await Archive(archive.file).parse_archive()
    with pytest.raises(type(direct.value)) as through_index:
        await manager.get_results("LOG0000001")
    assert str(through_index.value) == str(direct.value)


# --- pages ---------------------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, list(range(25, 15, -1))),
        ({"offset": 20}, [5, 4, 3, 2, 1]),
        ({"offset": 30}, []),
        ({"limit": 0}, []),
        ({"offset": 3, "limit": 4}, [22, 21, 20, 19]),
        ({"offset": 0, "limit": 100}, list(range(25, 0, -1))),
        ({"filters": {"status": "errored"}, "offset": 20}, [5, 4, 3, 2, 1]),
        ({"filters": "anything"}, list(range(25, 15, -1))),
    ],
)
async def test_pages_of_25_archives(index_of, kwargs, expected):
    manager = index_of(25)
    page = await manager.get_archives(**kwargs)
    assert list(page) == ["count", "results"]
    assert page["count"] == 25
    assert ids(page) == log_ids(*expected)
    assert [entry["suite_name"] for entry in page["results"]] == [f"nightly-{n}" for n in expected]
    assert all(entry["status"] == "completed" for entry in page["results"])
    # Only the page's archives were parsed.
    parsed = [id for id, archive in manager.archive_index.items() if archive.results]
    assert sorted(parsed) == sorted(log_ids(*expected))


@pytest.mark.asyncio
async def test_an_empty_index_gives_an_empty_page(index_of):
    assert await index_of(0).get_archives() == {"count": 0, "results": []}


@pytest.mark.asyncio
async def test_completed_entry_is_the_overview_with_the_index_id_in_place(index_of):
    manager = index_of(1)
    page = await manager.get_archives()
    [entry] = page["results"]
    overview = manager.archive_index["LOG0000001"].results.get_overview()
    assert overview["result_id"] not in ("", None, "LOG0000001")  # the reader's own id
    assert list(entry) == list(overview) + ["status"]
    assert entry == {**overview, "result_id": "LOG0000001", "status": "completed"}


@pytest.mark.asyncio
async def test_broken_archives_are_errored_entries_beside_good_ones(index_of, places):
    manager = index_of(5, broken={2, 4})
    (places.user / "archive" / "run05.zip").write_bytes(b"")  # emptied after indexing
    page = await manager.get_archives()
    assert ids(page) == log_ids(5, 4, 3, 2, 1)
    for number, entry in zip([5, 4, 2], [page["results"][i] for i in (0, 1, 3)]):
        assert entry == {"result_id": f"LOG{number:07}",
                         "archive_location": str(places.user / "archive" / f"run{number:02}.zip"),
                         "status": "errored"}
        assert list(entry) == ["result_id", "archive_location", "status"]
    assert [page["results"][i]["status"] for i in (2, 4)] == ["completed", "completed"]
    assert page["results"][2]["suite_name"] == "nightly-3"


@pytest.mark.asyncio
async def test_two_pages_at_once_while_an_archive_is_added(index_of, places):
    manager = index_of(12)
    first = asyncio.create_task(manager.get_archives())
    second = asyncio.create_task(manager.get_archives(offset=5, limit=10))
    await asyncio.sleep(0)  # both pages are waiting for their parses
    assert not first.done() and not second.done()
    assert manager.add_archive(report_zip(places.configured / "late.zip", 13, 100)) == "LOG0000013"
    one, two = await asyncio.gather(first, second)
    assert one["count"] == two["count"] == 13
    assert ids(one) == log_ids(*range(12, 2, -1))
    assert ids(two) == log_ids(*range(7, 0, -1))
    assert all(entry["status"] == "completed" for entry in one["results"] + two["results"])
    assert ids(await manager.get_archives(limit=1)) == ["LOG0000013"]


# A reader standing in for the job-report reader that holds each parse a while and counts how
# many run at the same time, on real zip archives.
class Watch:
    def __init__(self):
        self.running = self.peak = self.done = 0
        self.gate = None


@pytest.fixture
def slow_reader(monkeypatch):
    watch = Watch()

    class SlowReader(BaseResultsParser):
        async def parse(self):
            watch.running += 1
            watch.peak = max(watch.peak, watch.running)
            try:
                await (watch.gate.wait() if watch.gate else asyncio.sleep(0.02))
            finally:
                watch.running -= 1
            watch.done += 1
            self.results["meta"] = {"result_id": "own", "archive_location": str(self.archive.file)}
            self.results["scripts"] = []
            self.results["summary"] = {"total_tasks": 0, "applicable_tasks": 0}
            return super().parse()

    module = types.ModuleType("zerith.log.commands.parser.yaml_results")
    module.YamlResultParser = SlowReader
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return watch


@pytest.mark.asyncio
async def test_a_page_parses_together_but_only_a_few_at_a_time(index_of, slow_reader):
    cpus = os.cpu_count() or 1
    count = 3 * cpus + 5
    manager = index_of(count, broken={4})
    page = await manager.get_archives(limit=count)
    assert 1 <= slow_reader.peak <= cpus
    if cpus > 1:
        assert slow_reader.peak > 1
    assert slow_reader.done == count - 1
    assert ids(page) == log_ids(*range(count, 0, -1))
    assert [entry["status"] for entry in page["results"]] == [
        "errored" if number == 4 else "completed" for number in range(count, 0, -1)]


@pytest.mark.asyncio
async def test_a_cancelled_page_leaves_no_parse_behind(index_of, slow_reader):
    slow_reader.gate = asyncio.Event()  # parses hold until the gate opens
    count = 3 * (os.cpu_count() or 1)
    manager = index_of(count)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        page = asyncio.create_task(manager.get_archives(limit=count))
        while not slow_reader.running:
            await asyncio.sleep(0)
        page.cancel()
        with pytest.raises(asyncio.CancelledError):
            await page
        await asyncio.sleep(0)
        gc.collect()
    assert slow_reader.running == 0 and slow_reader.done == 0
    assert [str(w.message) for w in caught] == []
    # The index still answers, and parses afresh.
    slow_reader.gate = None
    assert len((await manager.get_archives(limit=count))["results"]) == count


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "offset, limit, error",
    [(-1, 10, ValueError), (-20, 25, ValueError), (5, -6, ValueError), (0, -1, ValueError),
     ("1", 10, TypeError), (1.5, 1, ValueError), (None, 10, TypeError)],
)
async def test_bad_offsets_are_refused_before_anything_is_parsed(index_of, slow_reader, offset, limit, error):
    manager = index_of(3)
    with pytest.raises(error):
        await manager.get_archives(offset=offset, limit=limit)
    assert slow_reader.peak == 0
    assert not any(archive.results for archive in manager.archive_index.values())


def test_with_the_viewer_logging_applied_the_search_says_once_where_it_looked(tmp_path):
    # In a process of its own: the configuration replaces the process's logging set-up.
    script = f"""
import logging, logging.config, pathlib
host = logging.getLogger("host.module")
host.addHandler(logging.StreamHandler())
from zerith.log.commands import archive_catalog as catalog
from zerith.log.commands.settings import LOGGING
catalog.VENV_PATH = catalog.USER_ARCHIVES_DIRECTORY = pathlib.Path({str(tmp_path)!r})
logging.config.dictConfig(LOGGING)
assert catalog.find_all_archives() == []
host.warning("host still logs")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, check=True)
    lines = done.stderr.splitlines()
    assert sum("No archive file was found under the following directories:" in line for line in lines) == 1
    assert lines[-1] == "host still logs"


# --- pages shown again ---------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_a_page_shown_again_reuses_its_readers(index_of):
    manager = index_of(3)
    first = await manager.get_archives()
    readers = [archive.results for archive in manager.archive_index.values()]
    assert all(readers)
    again = await manager.get_archives()
    assert again == first
    assert all(archive.results is reader for archive, reader in zip(manager.archive_index.values(), readers))
    assert await manager.get_results("LOG0000002") is readers[1]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "rewrite, seconds, expected",
    [
        pytest.param(lambda path, seconds: report_zip(path, 77, seconds), 2, "nightly-77", id="other-size"),
        pytest.param(lambda path, seconds: report_zip(path, 8, seconds), 60, "nightly-8", id="other-time"),
        pytest.param(lambda path, seconds: broken_zip(path, seconds), 60, None, id="broken"),
    ],
)
async def test_a_rewritten_zip_is_read_afresh(index_of, places, rewrite, seconds, expected):
    manager = index_of(2)
    await manager.get_archives()
    kept = manager.archive_index["LOG0000001"].results
    rewrite(places.user / "archive" / "run02.zip", seconds)
    newest, oldest = (await manager.get_archives())["results"]
    assert newest.get("suite_name") == expected
    assert newest["status"] == ("completed" if expected else "errored")
    assert oldest["suite_name"] == "nightly-1" and manager.archive_index["LOG0000001"].results is kept


@pytest.mark.asyncio
async def test_a_broken_zip_that_is_mended_shows_as_completed(index_of, places):
    manager = index_of(2, broken={2})
    assert [e["status"] for e in (await manager.get_archives())["results"]] == ["errored", "completed"]
    report_zip(places.user / "archive" / "run02.zip", 2, 2)
    assert [e["status"] for e in (await manager.get_archives())["results"]] == ["completed", "completed"]
