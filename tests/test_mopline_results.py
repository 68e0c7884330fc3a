"""The clean-run reader: CleanResultsDetails.yaml of a testbed-cleaning run into the results document."""

import asyncio
import copy
import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest
import yaml

from zerith.log.commands.archive import Archive
from zerith.log.commands.parser import mopline_results
from zerith.log.commands.parser.mopline_results import MoplineParser


class ArchiveDir:
    def __init__(self, directory, file="/archives/clean.zip"):
        self.dir = Path(directory)
        self.file = Path(file)


def log(name="TaskLog.clean", begin=0, size=100):
    return {"name": name, "begin": begin, "size": size, "begin_lines": begin // 10, "size_lines": size // 10}


def step(name, **over):
    record = {"name": name, "starttime": "2024-01-02 10:00:01", "stoptime": "2024-01-02 10:00:02",
              "runtime": 1.0, "result": "passed", "logfile": log(begin=10)}
    record.update(over)
    return {k: v for k, v in record.items() if v is not ...}


def device(steps=..., **over):
    record = {"starttime": "2024-01-02 10:00:00", "stoptime": "2024-01-02 10:00:05", "runtime": 5.0,
              "result": "passed", "logfile": log()}
    if steps is not ...:
        record["steps"] = steps
    record.update(over)
    return record


def task(devices, passed=3, failed=1):
    return {"starttime": "2024-01-02 09:59:00", "stoptime": "2024-01-02 10:10:00", "runtime": 660.0,
            "result": "failed", "logfile": log(size=1000), "devices": devices,
            "summary": {"pass": passed, "fail": failed, "total": 99}}


def document(tasks=..., **initinfo):
    info = {"resultid": 4711, "submitter": "alice", "user": "bob", "cli": "zerith clean tb1",
            "testbed_name": "tb1", "host": "runner-7"}
    info.update(initinfo)
    doc = {"initinfo": {k: v for k, v in info.items() if v is not ...},
           "starttime": "2024-01-02 09:59:00", "stoptime": "2024-01-02 10:20:00", "runtime": 1260.0,
           "summary": {"pass": 3, "fail": 1, "total": 5}}
    if tasks is not ...:
        doc["tasks"] = tasks
    return doc


def reader_for(tmp_path, doc, **kwargs):
    text = doc if isinstance(doc, str) else yaml.safe_dump(doc, sort_keys=False, allow_unicode=True)
    (tmp_path / "CleanResultsDetails.yaml").write_text(text, encoding="utf-8")
    return MoplineParser(ArchiveDir(tmp_path), **kwargs)


def shape(records):
    return [(r.get("id"), r.get("parent_id"), r.get("parents"), r.get("section_type"), r.get("section_name"))
            for r in records]


@pytest.mark.asyncio
async def test_tasks_devices_and_steps_are_numbered_across_the_job(tmp_path):
    doc = document({
        "erase": task({"rtr1": device({"s1": step("reload"), "s2": step("verify")}), "rtr2": device()}),
        "load": task({"rtr1": device()}),
    })
    reader = reader_for(tmp_path, doc)
    assert await reader.parse() is reader
    first, second = reader.results["scripts"]
    assert shape(first["sections"]) == [
        ("1", None, [], "testscript", "erase"),
        ("2", "1", [1], "testcase", "rtr1"),
        ("3", "2", [1, 2], "step", "reload"),
        ("4", "2", [1, 2], "step", "verify"),
        ("5", "1", [1], "testcase", "rtr2"),
    ]
    assert shape(second["sections"]) == [("6", None, [], "testscript", "load"), ("7", "6", [6], "testcase", "rtr1")]
    assert first["meta"] == {"task_id": "erase", "name": "erase", "path": ""}
    script, dev, st = first["sections"][:3]
    assert list(script) == ["start_time", "stop_time", "run_time", "section_name", "section_id", "section_type",
                            "log_file", "log_start", "log_size", "log_start_line", "log_size_line", "result",
                            "description", "parent_id", "parents", "source_file", "source_line",
                            "sequence_number", "id"]
    assert list(dev) == ["parent_id", "start_time", "stop_time", "run_time", "result", "parents",
                         "sequence_number", "id", "section_id", "section_name", "section_type", "description",
                         "log_file", "log_start", "log_size", "log_start_line", "log_size_line", "source_file",
                         "source_line"]
    assert list(st) == ["start_time", "stop_time", "run_time", "result", "sequence_number", "id", "section_name",
                        "section_id", "parent_id", "parents", "log_file", "log_start", "log_size",
                        "log_line_start", "log_line_size", "source_file", "source_line", "section_type"]
    assert (script["source_line"], st["source_line"]) == (0, "")
    assert (st["log_line_start"], dev["log_start_line"]) == (1, 0)
    summary = first["summary"]
    assert (summary["pass"], summary["fail"], summary["total_tasks"], summary["applicable_tasks"]) == (3, 1, 4, 4)
    job = reader.results["summary"]
    assert list(job) == ["abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx",
                         "skip", "total_tasks", "unknown"]
    assert (job["pass"], job["fail"], job["total_tasks"], job["applicable_tasks"]) == (3, 1, 5, 5)
    assert list(reader.sections_dict) == [str(n) for n in range(1, 8)]
    await reader.parse()
    assert reader.results["scripts"][0]["sections"][0]["id"] == "8"


@pytest.mark.asyncio
@pytest.mark.parametrize("initinfo, given, expected", [
    ({}, {}, {"result_id": 4711, "submitter": "alice", "user": "bob", "testbed": "tb1"}),
    ({}, {"result_id": "R-9"}, {"result_id": "R-9"}),
    ({"resultid": ..., "submitter": None, "user": None}, {"result_id": "R-9"},
     {"submitter": "", "user": None}),
    ({"submitter": "", "user": ..., "testbed_name": ...}, {}, {"submitter": "", "user": "", "testbed": ""}),
    ({"testbed_name": ""}, {}, {"testbed": ""}),
])
async def test_job_information(tmp_path, initinfo, given, expected):
    meta_info = {"owner": "qa"}
    reader = reader_for(tmp_path, document({}, **initinfo), meta_info=meta_info, **given)
    await reader.parse()
    meta = reader.results["meta"]
    assert list(meta) == ["suite_name", "result_id", "result_format", "submitter", "user", "cli", "start_time",
                          "stop_time", "run_time", "testbed", "zet_tree", "exec_host", "archive_location",
                          "related_id", "component", "branch", "created_by", "job", "meta_info"]
    assert {k: meta[k] for k in expected} == expected
    assert (meta["suite_name"], meta["job"], meta["zet_tree"], meta["result_format"]) == ("", "", "", "mopline")
    assert (meta["exec_host"], meta["cli"], meta["archive_location"]) == ("runner-7", "zerith clean tb1",
                                                                         "/archives/clean.zip")
    assert meta["meta_info"] is meta_info
    assert reader.results["scripts"] == []


@pytest.mark.asyncio
@pytest.mark.parametrize("testbed, key", [("tb9", "tb9"), ("", "__dummy_testbed"), (None, "__dummy_testbed"),
                                          (..., "__dummy_testbed")])
async def test_single_task_mode(tmp_path, testbed, key):
    doc = document(testbed_name=testbed)
    doc.update(task({"rtr1": device({"s": step("wipe")})}))
    doc["summary"] = {"pass": 2, "fail": 2, "total": 4}
    reader = reader_for(tmp_path, doc)
    await reader.parse()
    (script,) = reader.results["scripts"]
    assert script["meta"]["task_id"] == key
    assert shape(script["sections"])[:3] == [("1", None, [], "testscript", key), ("2", "1", [1], "testcase", "rtr1"),
                                             ("3", "2", [1, 2], "step", "wipe")]
    assert script["summary"]["total_tasks"] == 4 and reader.results["summary"]["total_tasks"] == 4


@pytest.mark.asyncio
@pytest.mark.parametrize("steps, names", [
    ({"a": step("one"), "b": step(...), "c": step("three")}, ["one", "three"]),  # no name: dropped, no number
    (None, []),
    ([{"name": "x"}], []),
    ({"a": step("one"), "b": "not a mapping", "c": step("three")}, ["one", "three"]),
    ({"a": step("one", starttime=...), "b": step("two")}, ["two"]),
])
async def test_steps_that_cannot_be_read(tmp_path, steps, names):
    reader = reader_for(tmp_path, document({"t": task({"d": device(steps)})}))
    await reader.parse()
    records = reader.results["scripts"][0]["sections"]
    assert [r["section_name"] for r in records[2:]] == names
    assert [r["id"] for r in records] == [str(n) for n in range(1, len(records) + 1)]


@pytest.mark.asyncio
@pytest.mark.parametrize("missing", ["stoptime", "runtime", "result"])
async def test_a_step_of_a_run_cut_short_is_still_shown(tmp_path, missing):
    reader = reader_for(tmp_path, document({"t": task({"d": device({"s": step("reload", **{missing: ...})})})}))
    await reader.parse()
    record = reader.results["scripts"][0]["sections"][2]
    assert record["id"] == "3" and record["section_type"] == "step"
    assert record[{"stoptime": "stop_time", "runtime": "run_time", "result": "result"}[missing]] is None
    assert len(record) == 18
    assert reader.get_section("3") is not None


@pytest.mark.asyncio
async def test_a_step_without_logfile_is_numbered_without_its_slice(tmp_path):
    reader = reader_for(tmp_path, document({"t": task({"d": device({"s": step("x", logfile=...),
                                                                   "t": step("y", logfile={"name": "L"})})})}))
    await reader.parse()
    no_log, half = reader.results["scripts"][0]["sections"][2:]
    assert list(no_log)[-1] == "parents" and len(no_log) == 10
    assert list(half)[-1] == "log_file" and half["id"] == "4"


@pytest.mark.asyncio
@pytest.mark.parametrize("directory, error", [
    (str, "unsupported operand type"),  # plain text has no path operator
    (lambda path: path, None),
    (lambda path: type("Joins", (), {"__truediv__": lambda self, name: path / name})(), None),
])
async def test_the_archive_directory_is_joined_with_the_path_operator(tmp_path, directory, error):
    reader = reader_for(tmp_path, document({"t": task({"d": device()})}))
    reader.archive.dir = directory(tmp_path)
    if error:
        with pytest.raises(TypeError, match=error):
            await reader.parse()
    else:
        await reader.parse()
        assert reader.results["scripts"][0]["meta"]["task_id"] == "t"


@pytest.mark.asyncio
@pytest.mark.parametrize("doc, error", [
    ("", TypeError),
    ("- a list\n", TypeError),
    ("initinfo: [unclosed\n", yaml.YAMLError),
    (document(None), TypeError),
    (document({"t": task({"d": device()}, passed=None)}), TypeError),
    (document({}, host=...), KeyError),
    (document({}, resultid=...), KeyError),
    ("!!python/object/apply:os.system ['true']\n", yaml.YAMLError),
])
async def test_failures(tmp_path, doc, error):
    reader = reader_for(tmp_path, doc)
    with pytest.raises(error):
        await reader.parse()
    assert not hasattr(reader, "sections_dict")


# The same run written in forms that a YAML writer may use: each reads as the plain form does, whether the
# fast load builds it or leaves it to the safe loader (a merge key, an explicit tag, a byte-order mark).
PLAIN_RUN = yaml.safe_dump(document({"erase": task({"rtr1": device({"s1": step("reload")})})}), sort_keys=False)
SAME_RUN = [
    PLAIN_RUN,
    "\ufeff" + PLAIN_RUN,
    PLAIN_RUN.replace("runtime: 1260.0", "runtime: !!float 1260"),
    textwrap.dedent("""\
        base: &times {starttime: '2024-01-02 10:00:01', stoptime: '2024-01-02 10:00:02', runtime: 1.0}
        """) + PLAIN_RUN.replace("starttime: '2024-01-02 10:00:01'\n", "<<: *times\n", 1),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("text", SAME_RUN, ids=["plain", "bom", "tag", "merge"])
async def test_every_form_of_a_run_reads_as_the_safe_loader_reads_it(tmp_path, text):
    readers = []
    for name, written in (("plain", PLAIN_RUN), ("given", text)):
        (tmp_path / name).mkdir()
        readers.append(reader_for(tmp_path / name, written))
        await readers[-1].parse()
    plain, given = readers
    assert given.results["scripts"] == plain.results["scripts"]
    assert given.results["summary"] == plain.results["summary"]
    assert yaml.load(text, Loader=yaml.SafeLoader)["runtime"] == 1260.0
    assert ("<<: *times" in text) == (text is SAME_RUN[-1])


@pytest.mark.asyncio
async def test_a_document_that_is_no_yaml_is_refused_naming_its_file(tmp_path):
    reader = reader_for(tmp_path, "initinfo: {resultid: 1\n  cli: [unclosed\n")
    with pytest.raises(yaml.YAMLError, match="CleanResultsDetails.yaml"):
        await reader.parse()


@pytest.mark.asyncio
async def test_a_missing_document(tmp_path):
    reader = MoplineParser(ArchiveDir(tmp_path))
    with pytest.raises(FileNotFoundError):
        await reader.parse()
    assert reader.results == {}


@pytest.mark.asyncio
async def test_a_failing_task_keeps_the_tasks_before_it(tmp_path):
    bad = task({"d": device()})
    del bad["devices"]["d"]["logfile"]
    reader = reader_for(tmp_path, document({"a": task({"d": device()}), "b": bad, "c": task({})}))
    with pytest.raises(KeyError):
        await reader.parse()
    assert [s["meta"]["task_id"] for s in reader.results["scripts"]] == ["a"]


def test_utf8_whatever_the_locale(tmp_path):
    (tmp_path / "CleanResultsDetails.yaml").write_text(
        yaml.safe_dump(document({"Prüfung": task({"gerät-ü": device()})}), allow_unicode=True), encoding="utf-8")
    script = textwrap.dedent(f"""
        import asyncio, pathlib
        from zerith.log.commands.parser.mopline_results import MoplineParser
        class A:
            dir = pathlib.Path({str(tmp_path)!r}); file = "x.zip"
        r = MoplineParser(A())
        asyncio.run(r.parse())
        print(r.results["scripts"][0]["sections"][1]["section_name"].encode("unicode_escape").decode())
    """)
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ger\\xe4t-\\xfc"


def test_module_and_class():
    assert asyncio.iscoroutinefunction(MoplineParser.parse)
    assert MoplineParser.__module__ == "zerith.log.commands.parser.mopline_results"
    for name in ("yaml", "asyncio", "concurrent", "partial", "BaseResultsParser"):
        assert hasattr(mopline_results, name), name
    assert not hasattr(mopline_results, "logger")


@pytest.mark.asyncio
async def test_a_real_archive_through_the_archive_object(tmp_path):
    path = tmp_path / "clean.zip"
    task_log = "".join(f"line {n}\n" for n in range(100))
    doc = document({"t": task({"d": device({"s": step("wipe", logfile=log(begin=0, size=14))})})})
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("CleanResultsDetails.yaml", yaml.safe_dump(doc, sort_keys=False))
        zf.writestr("TaskLog.clean", task_log)
    archive = Archive(path)
    try:
        reader = await archive.parse_archive()
        assert isinstance(reader, MoplineParser)
        page = await reader.get_section("3").read_logs()
        assert "line 0" in str(page)
    finally:
        archive.__exit__(None, None, None)
