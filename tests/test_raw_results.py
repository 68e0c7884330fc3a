"""The raw reader: an archive with no structured results is listed with placeholders."""

import asyncio
import getpass
import zipfile
from pathlib import Path

import pytest

from zerith.log.commands.archive import Archive
from zerith.log.commands.parser import raw_results
from zerith.log.commands.parser.raw_results import RawParser


class ArchiveFile:
    def __init__(self, file):
        self.file = file


@pytest.mark.asyncio
@pytest.mark.parametrize("file, location", [(Path("/archives/run.zip"), "/archives/run.zip"),
                                            ("run.zip", "run.zip")])
async def test_placeholders_login_name_and_no_sections(file, location):
    reader = RawParser(ArchiveFile(file))
    assert await reader.parse() is reader
    meta = reader.results["meta"]
    assert list(meta) == ["suite_name", "result_id", "result_format", "submitter", "user", "testbed", "run_time",
                          "start_time", "stop_time", "zet_tree", "exec_host", "archive_location", "related_id",
                          "component", "branch", "created_by", "job", "meta_info"]
    assert meta["user"] == getpass.getuser()
    assert (meta["result_format"], meta["archive_location"]) == ("raw", location)
    assert (meta["start_time"], meta["stop_time"], meta["run_time"]) == (None, None, "")
    assert {meta[k] for k in ("suite_name", "result_id", "submitter", "testbed", "zet_tree", "exec_host",
                              "created_by", "job")} == {""}
    assert (meta["related_id"], meta["component"], meta["branch"]) == ("N/A", "N/A", "N/A")
    assert meta["meta_info"] is RawParser(ArchiveFile(file)).meta_info  # the base's one shared default
    assert reader.results["scripts"] == [] and reader.get_task_names() == []
    summary = reader.results["summary"]
    assert list(summary.items()) == [(k, 0) for k in ("pass", "passx", "fail", "abort", "block", "skip", "error",
                                                      "total_tasks", "applicable_tasks")]
    assert reader.get_section("1") is None
    assert list(reader.get_overview()) == list(meta) + ["summary"]


@pytest.mark.asyncio
async def test_given_values_and_a_second_parse():
    info = {"team": "qa"}
    reader = RawParser(ArchiveFile("a.zip"), result_id="R-1", related_id="rel", component="c", branch="b",
                       created_by="me", meta_info=info)
    await reader.parse()
    first = reader.results["meta"], reader.results["scripts"], reader.results["summary"]
    assert [first[0][k] for k in ("result_id", "related_id", "component", "branch", "created_by")] == \
        ["R-1", "rel", "c", "b", "me"]
    assert first[0]["meta_info"] is info
    await reader.parse()
    second = reader.results["meta"], reader.results["scripts"], reader.results["summary"]
    assert first == second and all(a is not b for a, b in zip(first, second))
    assert second[0]["meta_info"] is info


@pytest.mark.asyncio
async def test_an_unknown_login_name_fails_and_stores_nothing(monkeypatch):
    def no_user():
        raise OSError("No username set in the environment")
    monkeypatch.setattr(raw_results.getpass, "getuser", no_user)
    reader = RawParser(ArchiveFile("a.zip"))
    with pytest.raises(OSError):
        await reader.parse()
    assert reader.results == {}


def test_parse_is_a_coroutine_that_never_suspends():
    reader = RawParser(ArchiveFile("a.zip"))
    coroutine = reader.parse()
    assert asyncio.iscoroutinefunction(RawParser.parse)
    with pytest.raises(StopIteration) as done:
        coroutine.send(None)
    assert done.value.value is reader


@pytest.mark.asyncio
async def test_a_real_archive_through_the_archive_object(tmp_path):
    path = tmp_path / "logs-only.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("TaskLog.main", "hello\n")
    archive = Archive(path)
    try:
        reader = await archive.parse_archive()
        assert isinstance(reader, RawParser)
        assert reader.get_overview()["archive_location"] == str(path)
    finally:
        archive.__exit__(None, None, None)
