"""The job-report reader: results.json / results.yaml into the results document."""

import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
from datetime import datetime, timedelta
from pathlib import Path

import pytest
import yaml

from zerith.log.commands.parser import yaml_results
from zerith.log.commands.parser.base_parser import BaseResultsParser
from zerith.log.commands.parser.yaml_results import YamlResultParser

T0 = datetime(2024, 3, 5, 10, 20, 30, 123456)


def at(seconds):
    return T0 + timedelta(seconds=seconds)


def iso(seconds):
    return at(seconds).isoformat()


class ArchiveDir:
    """What the reader reads of an archive object: its unpacked directory and its own path."""

    def __init__(self, directory, file="/archives/nightly.zip"):
        self.dir = Path(directory)
        self.file = Path(file)


def timed(start, stop, **fields):
    return {"starttime": at(start), "stoptime": at(stop), "runtime": stop - start, **fields}


def job_report():
    """A nightly job: two job pre-plugins (one without sections), a task with task plugins,
    processors and nested sections, a task without sections, and a job post-plugin."""
    log = "TaskLog.Task-1"
    task_1 = timed(
        10, 300,
        id="Task-1", name="test_routing", type="Task",
        testscript="/suites/routing/test_routing.py", script_type="python", testscript_hash="77ab",
        logfile=log, fullid="",
        result={"value": "failed", "reason": "tc_ping failed"},
        description="Routing checks", params={"vrf": "default"}, extra={"owner": "net"},
        xref={"git": {"commit": "def456"}},
        summary={"passed": 2, "failed": 1, "skipped": 1, "success_rate": 50.0, "total": 4},
        plugins={
            "pre": [timed(10, 20, name="Setup", type="PreTaskPlugin", logfile=log,
                          result={"value": "passed"},
                          sections=[timed(11, 19, name="load_config", type="TestSection",
                                          result={"value": "passed"},
                                          logs={"file": log, "begin": 0, "size": 200})])],
            "post": [timed(290, 300, name="Teardown", type="PostTaskPlugin", logfile=log,
                           result={"value": "passed"})],
        },
        processors={
            "pre": [{"name": "check_link", "type": "Processor", "starttime": at(20),
                     "stoptime": at(21), "runtime": 1.0, "result": {"value": "passed"},
                     "logs": {"file": log, "begin": 200, "size": 50}}],
            "post": [{"name": "collect_logs", "type": "Processor", "starttime": at(280),
                      "stoptime": at(289), "runtime": 9.0, "result": {"value": "passed"}}],
        },
        sections=[
            timed(21, 100,
                  id="common_setup", name="common_setup", type="CommonSetup",
                  result={"value": "passed"}, logs={"file": log, "begin": 250, "size": 1000},
                  xref={"file": "/suites/routing/test_routing.py", "line": 12},
                  processors={
                      "pre": [{"id": "snapshot-1", "name": "snapshot", "type": "Processor",
                               "starttime": at(21), "stoptime": at(22), "runtime": 1.0,
                               "result": {"value": "passed"}}],
                      "post": [{"name": "verify_snapshot", "type": "Processor",
                                "starttime": at(98), "stoptime": at(100), "runtime": 2.0,
                                "result": {"value": "failed", "reason": "diff",
                                           "data": {"lines": 3}}}],
                  },
                  sections=[timed(22, 98, id="connect", name="connect", type="Subsection",
                                  result={"value": "passed"},
                                  logs={"file": log, "begin": 300, "size": 900})]),
            timed(100, 280,
                  id="tc_ping", name="tc_ping", type="Testcase", testcase_type="functional",
                  fullid="routing.tc_ping",
                  result={"value": "failed", "reason": "loss 20%", "data": {"loss": 20}},
                  logs={"file": log, "begin": 1250},
                  xref={"file": "/suites/routing/test_routing.py", "line": 40,
                        "source_hash": "c0ffee", "git": {"commit": "def456"}},
                  description="Ping across the core", details=["5 sent", "4 received"],
                  extra={"retries": 1},
                  sections=[timed(101, 279, name="ping_once", type="TestSection",
                                  result={"value": "failed"})]),
        ],
    )
    task_2 = timed(300, 310, id="Task-2", name="test_idle.py", type="Task",
                   testscript="test_idle.py", logfile="TaskLog.Task-2",
                   summary={}, pluginsummary={"passed": 1})
    return {"report": {
        "name": "nightly",
        "id": "nightly-1234567-20240305",
        "submitter": "alice",
        "user": "alice",
        "host": "exec-01",
        "zerithpath": "/opt/zerith/24.3",
        "runtime": 320.0,
        "starttime": at(0),
        "stoptime": at(320),
        "result": {"value": "failed", "reason": "1 testcase failed", "data": {"failed": 1}},
        "extra": {"testbed": "tb-lab-3", "component": "routing", "branch": "main",
                  "image": "img-24.3.1", "release": "24.3", "label": "nightly",
                  "request_id": "REQ-77", "backend": "lab"},
        "jobfile": "/jobs/nightly_job.py",
        "jobfile_hash": "9f2c",
        "job_type": "regression",
        "totaltasks": 2,
        "xref": {"git": {"commit": "abc123"}},
        "summary": {"passed": 2, "failed": 1, "skipped": 1, "success_rate": 50.0},
        "pluginsummary": {"passed": 4},
        "plugins": {
            "pre": [
                timed(0, 5, name="EnvCheck", type="PreJobPlugin", logfile="EnvCheck.log",
                      result={"value": "passed"}, summary={"passed": 1},
                      sections=[timed(1, 4, name="check_env", type="TestSection",
                                      result={"value": "passed"},
                                      logs={"file": "EnvCheck.log", "size": 512})]),
                {"name": "Announce", "type": "PreJobPlugin", "logfile": "Announce.log",
                 "summary": {"passed": 1}},
            ],
            "post": [
                timed(310, 320, name="Collect", type="PostJobPlugin", logfile="Collect.log",
                      result={"value": "passed"},
                      processors={"pre": [{"name": "never_read", "type": "Processor"}],
                                  "post": [{"name": "archive_logs", "type": "Processor",
                                            "starttime": at(318), "stoptime": at(320),
                                            "runtime": 2.0}]},
                      sections=[timed(311, 317, name="gather", type="TestSection")]),
            ],
        },
        "tasks": [task_1, task_2],
    }}


def as_json(value):
    """The report as the job runner writes it to results.json: times as text."""
    return json.dumps(value, default=str, ensure_ascii=False, indent=1)


def write(directory, name, text):
    path = Path(directory) / name
    path.write_text(text, encoding="utf-8")
    return path


@pytest.fixture(params=["results.json", "results.yaml"])
def report_dir(request, tmp_path):
    if request.param == "results.json":
        write(tmp_path, "results.json", as_json(job_report()))
    else:
        write(tmp_path, "results.yaml", yaml.safe_dump(job_report(), sort_keys=False))
    return tmp_path


def reader_for(directory, **kwargs):
    return YamlResultParser(ArchiveDir(directory), **kwargs)


def parse_dir(directory, **kwargs):
    return asyncio.run(reader_for(directory, **kwargs).parse())


def parse_report(tmp_path, report, **kwargs):
    write(tmp_path, "results.json", as_json({"report": report}))
    return parse_dir(tmp_path, **kwargs)


def minimal_report(**fields):
    report = {"name": "nightly", "id": "nightly-1234567", "submitter": "alice",
              "runtime": 1.0, "starttime": "2024-03-05 10:20:30", "stoptime": "2024-03-05 10:20:31",
              "summary": {"passed": 1}}
    report.update(fields)
    return report


def all_records(reader):
    return [record for entry in reader.results["scripts"] for record in entry.get("sections", [])]


# --- module and class --------------------------------------------------------------------------


def test_module_binds_its_imports_and_subclasses_the_reader_base():
    import concurrent.futures
    import functools
    import re

    assert yaml_results.os is os and yaml_results.re is re and yaml_results.json is json
    assert yaml_results.asyncio is asyncio and yaml_results.yaml is yaml
    assert yaml_results.concurrent.futures is concurrent.futures
    assert yaml_results.partial is functools.partial and yaml_results.datetime is datetime
    assert yaml_results.BaseResultsParser is BaseResultsParser
    assert YamlResultParser.__bases__ == (BaseResultsParser,)
    assert YamlResultParser.__module__ == "zerith.log.commands.parser.yaml_results"
    assert "__init__" not in vars(YamlResultParser)
    assert asyncio.iscoroutinefunction(YamlResultParser.parse)
    methods = [name for name in vars(YamlResultParser) if not name.startswith("__")]
    assert methods == [
        "get_yaml_data", "get_json_data", "parse", "_parse_job_summary", "_parse_job_info",
        "_parse_job", "_parse_job_plugins", "_parse_top_level_plugin", "_parse_script_info",
        "_parse_script", "_flat_plugin_sections", "_flat_sections", "_parse_section",
        "_parse_processor", "_parse_summary", "_parse_result_id", "_process_runtime",
        "_process_datetime"]
    for name in ("_parse_result_id", "_process_runtime", "_process_datetime"):
        assert isinstance(vars(YamlResultParser)[name], staticmethod)


# --- the worked job report ---------------------------------------------------------------------

# id, entry, section_name, section_type, parent_id, parents, fullid
NUMBERING = [
    ("1", 0, "EnvCheck", "prejobplugin", None, [], "EnvCheck"),
    ("2", 0, "check_env", "testsection", "1", [1], "EnvCheck.check_env"),
    ("3", 2, "test_routing", "testscript", None, [], "Task-1"),
    ("4", 2, "Setup", "pretaskplugin", "3", [3], "Setup"),
    ("5", 2, "load_config", "testsection", "4", [3, 4], "Setup.load_config"),
    ("6", 2, "check_link", "processor", "3", [3], "Task-1.check_link"),
    ("7", 2, "common_setup", "commonsetup", "3", [3], "Task-1.common_setup"),
    ("8", 2, "snapshot", "processor", "7", [3, 7], "Task-1.common_setup.snapshot-1"),
    ("9", 2, "connect", "subsection", "7", [3, 7], "Task-1.common_setup.connect"),
    ("10", 2, "verify_snapshot", "processor", "7", [3, 7], "Task-1.common_setup.verify_snapshot"),
    ("11", 2, "tc_ping", "testcase", "3", [3], "routing.tc_ping"),
    ("12", 2, "ping_once", "testsection", "11", [3, 11], "routing.tc_ping.ping_once"),
    ("13", 2, "collect_logs", "processor", "3", [3], "Task-1.collect_logs"),
    ("14", 2, "Teardown", "posttaskplugin", "3", [3], "Teardown"),
    ("15", 3, "test_idle.py", "testscript", None, [], "Task-2"),
    ("16", 4, "Collect", "postjobplugin", None, [], "Collect"),
    ("17", 4, "gather", "testsection", "16", [16], "Collect.gather"),
    ("18", 4, "archive_logs", "processor", "16", [16], "Collect.archive_logs"),
]


def test_parse_numbers_every_record_of_the_job_in_order(report_dir):
    reader = parse_dir(report_dir)
    scripts = reader.results["scripts"]
    placed = [(record["id"], index, record["section_name"], record["section_type"],
               record.get("parent_id"), record["parents"], record["fullid"])
              for index, entry in enumerate(scripts) for record in entry.get("sections", [])]
    assert placed == NUMBERING
    assert [r["sequence_number"] for r in all_records(reader)] == list(range(1, 19))
    assert reader._sequence_number == 18
    assert [entry["meta"]["task_id"] for entry in scripts] == [
        "EnvCheck", "Announce", "Task-1", "Task-2", "Collect"]
    # Every record is in the section index under its id, in record order.
    assert list(reader.sections_dict) == [str(n) for n in range(1, 19)]


def test_parse_returns_the_reader_with_its_document_in_order(report_dir):
    reader = reader_for(report_dir)
    results = reader.results
    assert asyncio.run(reader.parse()) is reader
    assert reader.results is results
    assert list(results) == ["meta", "summary", "scripts"]
    assert reader.meta is results["meta"] and reader.scripts is results["scripts"]
    assert reader.summary is results["summary"]
    overview = reader.get_overview()
    assert list(overview) == list(results["meta"]) + ["summary"]


def test_job_information(report_dir):
    meta = parse_dir(report_dir, related_id="REL-1", created_by="bob").results["meta"]
    assert meta == {
        "suite_name": "nightly", "result_id": "1234567", "result_format": "yaml",
        "submitter": "alice", "user": "alice", "testbed": "tb-lab-3", "run_time": 320.0,
        "start_time": iso(0), "stop_time": iso(320), "zet_tree": "/opt/zerith/24.3",
        "exec_host": "exec-01", "extra": job_report()["report"]["extra"], "job": "nightly",
        "result": "failed", "result_reason": "1 testcase failed", "result_data": {"failed": 1},
        "jobfile": "/jobs/nightly_job.py", "jobfile_hash": "9f2c", "job_type": "regression",
        "archive_location": "/archives/nightly.zip", "totaltasks": 2, "related_id": "REL-1",
        "component": "routing", "branch": "main", "image": "img-24.3.1", "release": "24.3",
        "label": "nightly", "request_id": "REQ-77", "backend": "lab", "created_by": "bob",
        "meta_info": {}, "git_info": {"commit": "abc123"},
    }
    assert list(meta) == [
        "suite_name", "result_id", "result_format", "submitter", "user", "testbed", "run_time",
        "start_time", "stop_time", "zet_tree", "exec_host", "extra", "job", "result",
        "result_reason", "result_data", "jobfile", "jobfile_hash", "job_type",
        "archive_location", "totaltasks", "related_id", "component", "branch", "image",
        "release", "label", "request_id", "backend", "created_by", "meta_info", "git_info"]


def test_summaries_of_job_tasks_and_plugins(report_dir):
    results = parse_dir(report_dir).results
    counters = ["pass", "passx", "fail", "skip", "unknown", "block", "abort", "error",
                "success_rate", "never_run", "total_tasks", "applicable_tasks"]
    job = results["summary"]
    assert list(job) == counters
    assert job == dict(zip(counters, [2, 0, 1, 1, 0, 0, 0, 0, 50.0, 0, 4, 3]))
    scripts = results["scripts"]
    assert scripts[0]["summary"]["pass"] == 1 and scripts[0]["summary"]["total_tasks"] == 1
    assert scripts[2]["summary"]["total_tasks"] == 4
    assert scripts[2]["summary"]["applicable_tasks"] == 3
    # The idle task counted nothing: its plugin summary stands in.
    assert scripts[3]["summary"]["pass"] == 1 and scripts[3]["summary"]["total_tasks"] == 1
    assert "summary" not in scripts[4]


def test_script_entries(report_dir):
    scripts = parse_dir(report_dir).results["scripts"]
    assert [list(entry) for entry in scripts] == [
        ["meta", "sections", "summary"], ["meta", "summary"], ["meta", "sections", "summary"],
        ["meta", "sections", "summary"], ["meta", "sections"]]
    assert scripts[1]["meta"] == {"task_id": "Announce", "name": "Announce.log", "path": ""}
    assert scripts[2]["meta"] == {"task_id": "Task-1", "name": "test_routing.py",
                                  "path": "/suites/routing"}
    assert scripts[3]["meta"] == {"task_id": "Task-2", "name": "test_idle.py", "path": ""}


def test_script_record(report_dir):
    record = parse_dir(report_dir).results["scripts"][2]["sections"][0]
    assert list(record.items()) == [
        ("start_time", iso(10)), ("stop_time", iso(300)), ("run_time", 290),
        ("section_name", "test_routing"), ("section_id", "Task-1"),
        ("section_type", "testscript"), ("testscript_type", "python"),
        ("log_file", "TaskLog.Task-1"), ("log_start", 0), ("log_size", -1),
        ("result", "failed"), ("result_reason", "tc_ping failed"), ("result_data", None),
        ("description", "Routing checks"), ("parent_id", None), ("parents", []),
        ("fullid", "Task-1"), ("source_file", "/suites/routing/test_routing.py"),
        ("source_line", 0), ("source_hash", "77ab"), ("sequence_number", 3), ("id", "3"),
        ("params", {"vrf": "default"}), ("extra", {"owner": "net"}),
        ("git_info", {"commit": "def456"}), ("processors", {})]


def test_plugin_records(report_dir):
    scripts = parse_dir(report_dir).results["scripts"]
    job_plugin = scripts[0]["sections"][0]
    assert list(job_plugin.items()) == [
        ("start_time", iso(0)), ("stop_time", iso(5)), ("run_time", 5),
        ("section_name", "EnvCheck"), ("section_id", "EnvCheck"),
        ("section_type", "prejobplugin"), ("log_file", "EnvCheck.log"), ("log_start", 0),
        ("log_size", -1), ("result", "passed"), ("result_reason", None), ("result_data", None),
        ("description", ""), ("parents", []), ("parent_id", None), ("fullid", "EnvCheck"),
        ("source_file", ""), ("source_line", 0), ("sequence_number", 1), ("steps", []),
        ("params", None), ("extra", None), ("id", "1")]
    task_plugin = scripts[2]["sections"][11]
    assert task_plugin["section_name"] == "Teardown"
    assert list(task_plugin) == [
        "start_time", "stop_time", "run_time", "section_name", "section_id", "section_type",
        "log_file", "log_start", "log_size", "result", "result_reason", "result_data",
        "description", "parents", "parent_id", "fullid", "source_file", "source_line",
        "sequence_number", "steps", "params", "extra", "id"]


def test_section_record_with_every_key(report_dir):
    tc_ping = parse_dir(report_dir).results["scripts"][2]["sections"][8]
    assert list(tc_ping.items()) == [
        ("result", "failed"), ("result_reason", "loss 20%"), ("result_data", {"loss": 20}),
        ("log_file", "TaskLog.Task-1"), ("log_start", 1250), ("log_size", -1),
        ("source_file", "/suites/routing/test_routing.py"), ("source_line", 40),
        ("source_hash", "c0ffee"), ("git_info", {"commit": "def456"}),
        ("start_time", iso(100)), ("stop_time", iso(280)), ("run_time", 180),
        ("description", "Ping across the core"), ("parents", [3]),
        ("details", ["5 sent", "4 received"]), ("extra", {"retries": 1}),
        ("section_type", "testcase"), ("section_id", "tc_ping"), ("section_name", "tc_ping"),
        ("testcase_type", "functional"), ("fullid", "routing.tc_ping"), ("parent_id", "3"),
        ("sequence_number", 11), ("id", "11"), ("processors", {})]


def test_section_record_with_the_fewest_keys(report_dir):
    gather = parse_dir(report_dir).results["scripts"][4]["sections"][1]
    assert list(gather.items()) == [
        ("result", ""), ("start_time", iso(311)), ("stop_time", iso(317)), ("run_time", 6),
        ("description", ""), ("parents", [16]), ("details", None), ("extra", None),
        ("section_type", "testsection"), ("section_id", "gather"), ("section_name", "gather"),
        ("fullid", "Collect.gather"), ("parent_id", "16"), ("sequence_number", 17), ("id", "17"),
        ("processors", {})]


def test_processor_records_are_changed_in_place(report_dir):
    records = parse_dir(report_dir).results["scripts"][2]["sections"]
    check_link, snapshot = records[3], records[5]
    assert list(check_link.items()) == [
        ("result", "passed"), ("start_time", iso(20)), ("stop_time", iso(21)), ("run_time", 1.0),
        ("log_file", "TaskLog.Task-1"), ("log_start", 200), ("log_size", 50),
        ("parent_id", "3"), ("parents", [3]), ("result_reason", None), ("result_data", None),
        ("section_type", "processor"), ("section_name", "check_link"),
        ("section_id", "check_link"), ("sequence_number", 6), ("id", "6"),
        ("fullid", "Task-1.check_link")]
    # An own id keeps its place, now holding the number; it became the section id.
    assert list(snapshot.items()) == [
        ("id", "8"), ("result", "passed"), ("start_time", iso(21)), ("stop_time", iso(22)),
        ("run_time", 1.0), ("parent_id", "7"), ("parents", [3, 7]), ("result_reason", None),
        ("result_data", None), ("section_type", "processor"), ("section_name", "snapshot"),
        ("section_id", "snapshot-1"), ("sequence_number", 8),
        ("fullid", "Task-1.common_setup.snapshot-1")]
    verify = records[7]
    assert (verify["result"], verify["result_reason"], verify["result_data"]) == (
        "failed", "diff", {"lines": 3})


def test_both_files_present_reads_the_json(tmp_path):
    as_yaml = job_report()
    as_yaml["report"]["name"] = "from-yaml"
    write(tmp_path, "results.yaml", yaml.safe_dump(as_yaml))
    write(tmp_path, "results.json", as_json(job_report()))
    meta = parse_dir(tmp_path).results["meta"]
    assert meta["job"] == "nightly" and meta["result_format"] == "yaml"


def test_yaml_time_stamps_arrive_as_datetimes(tmp_path):
    write(tmp_path, "results.yaml", yaml.safe_dump(job_report()))
    reader = reader_for(tmp_path)
    report = reader.get_yaml_data()
    assert report["starttime"] == T0
    assert asyncio.run(reader.parse()).results["meta"]["start_time"] == "2024-03-05T10:20:30.123456"


# --- loading -------------------------------------------------------------------------------------


def pool_threads():
    return {t for t in threading.enumerate() if t.name.startswith("ThreadPoolExecutor")}


def test_missing_report_raises_and_leaves_results_empty(tmp_path):
    before = pool_threads()
    reader = reader_for(tmp_path)
    with pytest.raises(FileNotFoundError) as caught:
        asyncio.run(reader.parse())
    assert caught.value.args == ("Cannot find results.json or reuslts.yaml",)
    assert str(caught.value) == "Cannot find results.json or reuslts.yaml"
    assert reader.results == {}
    assert pool_threads() == before


def test_report_is_loaded_in_a_worker_thread_that_is_gone_afterwards(tmp_path):
    write(tmp_path, "results.json", as_json(job_report()))

    class Probe(YamlResultParser):
        def get_json_data(self):
            self.thread = threading.current_thread()
            return super().get_json_data()

    before = pool_threads()
    reader = Probe(ArchiveDir(tmp_path))
    assert asyncio.run(reader.parse()) is reader
    assert reader.thread is not threading.main_thread()
    assert reader.thread.name.startswith("ThreadPoolExecutor")
    assert not reader.thread.is_alive()
    assert pool_threads() == before


@pytest.mark.asyncio
async def test_cancelled_parse_shuts_its_pool_down(tmp_path):
    write(tmp_path, "results.json", as_json(job_report()))
    started, release = threading.Event(), threading.Event()

    class Slow(YamlResultParser):
        def get_json_data(self):
            self.thread = threading.current_thread()
            started.set()
            release.wait(30)
            return super().get_json_data()

    reader = Slow(ArchiveDir(tmp_path))
    task = asyncio.ensure_future(reader.parse())
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, started.wait, 30)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The cancellation did not wait for the worker: it is still loading, and
    # ends on its own once released.
    assert reader.thread.is_alive()
    release.set()
    await loop.run_in_executor(None, reader.thread.join, 30)
    assert not reader.thread.is_alive()
    assert reader.results == {}


@pytest.mark.asyncio
async def test_the_collector_stays_paused_while_any_of_several_parses_loads(tmp_path):
    """Parses of a page overlap: the first to start and finish its load must not turn the collector
    back on while another is still loading its report."""
    first_dir, second_dir = tmp_path / "first", tmp_path / "second"
    for directory in (first_dir, second_dir):
        directory.mkdir()
        write(directory, "results.json", as_json(job_report()))
    first_loading, second_loading, first_done = threading.Event(), threading.Event(), threading.Event()
    seen = {}

    class First(YamlResultParser):
        def get_json_data(self):
            first_loading.set()
            second_loading.wait(30)  # ends while the second one loads
            return super().get_json_data()

    class Second(YamlResultParser):
        def get_json_data(self):
            second_loading.set()
            first_done.wait(30)
            seen["collector on during the load"] = gc.isenabled()
            return super().get_json_data()

    assert gc.isenabled()
    loop = asyncio.get_running_loop()
    first = asyncio.ensure_future(First(ArchiveDir(first_dir)).parse())
    await loop.run_in_executor(None, first_loading.wait, 30)
    second = asyncio.ensure_future(Second(ArchiveDir(second_dir)).parse())
    await first
    first_done.set()
    assert (await second).results["scripts"] == (await first).results["scripts"]
    assert seen == {"collector on during the load": False}
    assert gc.isenabled()  # on again once the last one ends


@pytest.mark.parametrize("files, error", [
    ({"results.json": "{not json", "results.yaml": "report: {}\n"}, json.JSONDecodeError),
    ({"results.yaml": "report: [unclosed\n"}, yaml.YAMLError),
    ({"results.json": "[1, 2]"}, AttributeError),
    ({"results.yaml": ""}, AttributeError),
    ({"results.json": '{"other": 1}'}, KeyError),
])
def test_unreadable_documents_fail_with_the_loaders_error(tmp_path, files, error):
    for name, text in files.items():
        write(tmp_path, name, text)
    reader = reader_for(tmp_path)
    before = pool_threads()
    with pytest.raises(error) as caught:
        asyncio.run(reader.parse())
    if error is KeyError:
        assert caught.value.args == ("name",)
    assert reader.results == {}
    assert pool_threads() == before


def test_yaml_tags_naming_interpreter_objects_are_refused(tmp_path):
    made = tmp_path / "made"
    write(tmp_path, "results.yaml",
          f"report: !!python/object/apply:os.mkdir [{str(made)!r}]\n")
    with pytest.raises(yaml.constructor.ConstructorError):
        parse_dir(tmp_path)
    assert not made.exists()


def aliased_report(levels):
    """A report whose one task holds a section tree of `levels` levels in which each
    section's four children are aliases of one anchored section: a few hundred bytes that
    stand for 4**levels sections."""
    lines = ["sections:", "  s0: &s0 {name: s, type: TestSection, starttime: '', stoptime: '', runtime: 0}"]
    for level in range(1, levels + 1):
        below = f"*s{level - 1}"
        lines.append(f"  s{level}: &s{level} {{name: s, type: TestSection, starttime: '', stoptime: '', "
                     f"runtime: 0, sections: [{below}, {below}, {below}, {below}]}}")
    report = minimal_report(tasks=[{"id": "T1", "name": "t", "type": "Task", "summary": {}, "sections": ["TREE"]}])
    text = yaml.safe_dump({"report": report}, sort_keys=False).replace("- TREE", f"- *s{levels}")
    return "\n".join(lines) + "\n" + text


SELF_CONTAINING = aliased_report(0).replace(
    "s0: &s0 {name: s,", "s0: &s0 {sections: [*s0], name: s,")


@pytest.mark.parametrize("text, sections", [
    (aliased_report(1), 5),
    (aliased_report(2), 21),
    (aliased_report(6), None),
    (SELF_CONTAINING, None),
], ids=["one-level", "two-levels", "six-levels", "self-containing"])
def test_reports_that_aliases_blow_up_are_refused_before_any_record(tmp_path, text, sections):
    write(tmp_path, "results.yaml", text)
    reader = reader_for(tmp_path)
    if sections is None:
        with pytest.raises(ValueError, match=r"results.yaml expands through its aliases to more than \d+ values, "
                                             r"too many for a file of \d+ bytes: refused"):
            asyncio.run(reader.parse())
        assert reader.results == {} and reader._sequence_number == 0
    else:
        asyncio.run(reader.parse())
        assert len(all_records(reader)) == sections + 1  # and the task's own record


NON_ASCII = "Größe prüfen ✓"


def test_report_text_is_decoded_as_utf8_whatever_the_locale(tmp_path):
    report = minimal_report(name=NON_ASCII)
    write(tmp_path, "results.json", as_json({"report": report}))
    other = tmp_path / "yaml"
    other.mkdir()
    write(other, "results.yaml", yaml.safe_dump({"report": report}, allow_unicode=True))
    script = textwrap.dedent("""
        import asyncio, locale, sys
        from pathlib import Path
        from zerith.log.commands.parser.yaml_results import YamlResultParser

        class ArchiveDir:
            def __init__(self, directory):
                self.dir, self.file = Path(directory), Path(directory) / "a.zip"

        assert locale.getpreferredencoding(False).lower() in ("ascii", "ansi_x3.4-1968")
        for directory in sys.argv[1:]:
            reader = asyncio.run(YamlResultParser(ArchiveDir(directory)).parse())
            print(ascii(reader.results["meta"]["job"]))
    """)
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONIOENCODING="utf-8",
               PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path), str(other)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [ascii(NON_ASCII)] * 2


def test_yaml_in_utf16_with_byte_order_mark_is_read(tmp_path):
    text = yaml.safe_dump({"report": minimal_report(name=NON_ASCII)}, allow_unicode=True)
    (tmp_path / "results.yaml").write_bytes(text.encode("utf-16"))
    assert parse_dir(tmp_path).results["meta"]["job"] == NON_ASCII


def test_second_parse_numbers_on_and_rebuilds_the_document(report_dir):
    reader = reader_for(report_dir)
    asyncio.run(reader.parse())
    first = reader.results["scripts"]
    asyncio.run(reader.parse())
    assert reader.results["scripts"] is not first
    ids = [record["sequence_number"] for record in all_records(reader)]
    assert ids == list(range(19, 37))
    assert list(reader.sections_dict) == [str(n) for n in range(19, 37)]


# --- job information -----------------------------------------------------------------------------


@pytest.mark.parametrize("fields, suite_name, job", [
    ({}, "nightly", "nightly"),
    ({"suite_name": "regression"}, "regression", "nightly"),
    ({"suite_name": None}, None, "nightly"),
])
def test_suite_name_and_job(tmp_path, fields, suite_name, job):
    meta = parse_report(tmp_path, minimal_report(**fields)).results["meta"]
    assert (meta["suite_name"], meta["job"]) == (suite_name, job)


def test_result_id_of_the_reader_wins_and_the_report_id_is_not_needed(tmp_path):
    report = minimal_report()
    del report["id"]
    assert parse_report(tmp_path, report, result_id="R-9").results["meta"]["result_id"] == "R-9"
    with pytest.raises(KeyError, match="'id'"):
        parse_report(tmp_path, report)


@pytest.mark.parametrize("text, run_id", [
    ("abc1234567-2-888888-nightly", "1234567"),
    ("run-12345-6789012", "6789012"),
    ("job-42", "job-42"),
    ("run-١٢٣٤٥٦", "١٢٣٤٥٦"),
])
def test_parse_result_id(text, run_id):
    assert YamlResultParser._parse_result_id(text) == run_id


def test_parse_result_id_needs_text():
    with pytest.raises(TypeError):
        YamlResultParser._parse_result_id(1234567)


@pytest.mark.parametrize("result, expected", [
    ({"value": "passed", "reason": "ok"}, {"result": "passed", "result_reason": "ok",
                                           "result_data": None}),
    ({"value": None}, {"result": "None", "result_reason": None, "result_data": None}),
    ({"value": 3}, {"result": "3", "result_reason": None, "result_data": None}),
    ({}, {"result": "", "result_reason": None, "result_data": None}),
    ("passed", {"result": ""}),
    (None, {"result": ""}),
])
def test_job_result(tmp_path, result, expected):
    meta = parse_report(tmp_path, minimal_report(result=result)).results["meta"]
    keys = list(meta)
    start = keys.index("result")
    assert {k: meta[k] for k in keys[start:start + len(expected)]} == expected
    assert keys[start + len(expected)] == "jobfile"


def test_sparse_report_gives_defaults_and_leaves_out_optional_keys(tmp_path):
    meta = parse_report(tmp_path, minimal_report(jobfile_hash="", job_type=None,
                                                 xref={"git": {}})).results["meta"]
    for key in ("extra", "testbed", "component", "branch", "image", "release", "label",
                "request_id", "backend", "totaltasks"):
        assert meta[key] is None, key
    assert (meta["user"], meta["zet_tree"], meta["exec_host"], meta["jobfile"]) == ("", "", "", "")
    assert (meta["related_id"], meta["created_by"]) == ("N/A", "")
    for key in ("jobfile_hash", "job_type", "git_info", "result_reason", "result_data"):
        assert key not in meta
    assert len(meta) == 27


def test_meta_info_is_the_readers_own_mapping(tmp_path):
    write(tmp_path, "results.json", as_json({"report": minimal_report()}))
    info = {"origin": "ci"}
    assert parse_dir(tmp_path, meta_info=info).results["meta"]["meta_info"] is info
    first, second = parse_dir(tmp_path), parse_dir(tmp_path)
    assert first.results["meta"]["meta_info"] is second.results["meta"]["meta_info"]


@pytest.mark.parametrize("missing", ["name", "submitter", "runtime", "starttime", "stoptime",
                                     "summary"])
def test_required_report_keys(tmp_path, missing):
    report = minimal_report()
    del report[missing]
    reader = reader_for(tmp_path)
    write(tmp_path, "results.json", as_json({"report": report}))
    with pytest.raises(KeyError) as caught:
        asyncio.run(reader.parse())
    assert caught.value.args == (missing,)
    assert ("meta" in reader.results) == (missing == "summary")
    assert "summary" not in reader.results


@pytest.mark.parametrize("field, value", [("extra", None), ("xref", None), ("xref", [1])])
def test_extra_and_xref_must_be_mappings(tmp_path, field, value):
    with pytest.raises(AttributeError):
        parse_report(tmp_path, minimal_report(**{field: value}))


@pytest.mark.parametrize("value, expected", [
    ("2024-03-05 10:20:30.5", "2024-03-05T10:20:30.5"),
    ("2024-03-05T10:20:30", "2024-03-05T10:20:30"),
    ("10:20", "10:20"),
    ("", ""),
    ("05.03.2024 10:20", "05.03.2024T10:20"),
    ("ab cdefghi jk", "abTcdefghi jk"),
    ("2024-03-05x10:20:30", "2024-03-05x10:20:30"),
    (datetime(2024, 3, 5, 10, 20, 30), "2024-03-05T10:20:30"),
    (datetime(2024, 3, 5, 10, 20, 30, 5), "2024-03-05T10:20:30.000005"),
    (42, None),
    (None, None),
    (True, None),
    (datetime(2024, 3, 5).date(), None),
    ({"a": 1}, None),
])
def test_process_datetime(value, expected):
    assert YamlResultParser._process_datetime(value) == expected


def test_process_datetime_keeps_text_and_zones():
    from datetime import timezone

    text = "2024-03-05T10:20:30"
    assert YamlResultParser._process_datetime(text) is text
    zoned = datetime(2024, 3, 5, 10, 20, 30, tzinfo=timezone(timedelta(hours=2)))
    assert YamlResultParser._process_datetime(zoned) == "2024-03-05T10:20:30+02:00"


@pytest.mark.parametrize("value", [12.5, None, "3s", [1]])
def test_process_runtime_returns_its_argument(value):
    assert YamlResultParser._process_runtime(value) is value


# --- summaries -----------------------------------------------------------------------------------


@pytest.mark.parametrize("given, expected, total_added", [
    ({"passed": 3, "failed": 1, "skipped": 1, "success_rate": 60.0},
     [3, 0, 1, 1, 0, 0, 0, 0, 60.0, 0, 5, 4], 5),
    ({"total": 10, "skipped": 2}, [0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 10, 8], None),
    ({"passed": 1, "never_run": 2}, [1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 3], 3),
    ({}, [0] * 12, 0),
    ({"passed": 1, "passx": 1, "failed": 1, "skipped": 1, "unknown": 1, "blocked": 1,
      "aborted": 1, "errored": 1, "never_run": 1, "custom": 10, "success_rate": 12.5},
     [1, 1, 1, 1, 1, 1, 1, 1, 12.5, 1, 19, 18], 19),
    ({"passed": 7, "total": 3}, [7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3], None),
])
def test_parse_summary(tmp_path, given, expected, total_added):
    element = dict(given)
    summary = reader_for(tmp_path)._parse_summary(element)
    assert list(summary) == ["pass", "passx", "fail", "skip", "unknown", "block", "abort",
                             "error", "success_rate", "never_run", "total_tasks",
                             "applicable_tasks"]
    assert list(summary.values()) == expected
    if total_added is None:
        assert element == given
    else:
        assert element == {**given, "total": total_added}
        assert list(element)[-1] == "total"


def test_parse_summary_that_cannot_add_stores_nothing(tmp_path):
    element = {"passed": "three"}
    with pytest.raises(TypeError):
        reader_for(tmp_path)._parse_summary(element)
    assert element == {"passed": "three"}


class Explodes:
    """A counter that cannot be added up; raises `error` when tried."""

    def __init__(self, error):
        self.error = error

    def __radd__(self, other):
        raise self.error


class Stop(BaseException):
    pass


@pytest.mark.parametrize("plugin_summary, expected_pass", [
    ({"passed": 2}, 2),
    (None, 0),
    ("not a mapping", 0),
    ({"passed": "two"}, 0),
    ({"passed": Explodes(ValueError("bad"))}, 0),
])
def test_job_plugin_summary_fallback(tmp_path, plugin_summary, expected_pass):
    report = {"summary": {"total": 0.0}}
    if plugin_summary is not None:
        report["pluginsummary"] = plugin_summary
    reader = reader_for(tmp_path)
    reader._parse_job_summary(report)
    assert reader.results["summary"]["pass"] == expected_pass
    assert reader.results["summary"]["total_tasks"] == (2 if expected_pass else 0.0)


@pytest.mark.parametrize("total", [0, 0.0, False])
def test_job_fallback_is_tried_for_every_zero(tmp_path, total):
    reader = reader_for(tmp_path)
    reader._parse_job_summary({"summary": {"total": total}, "pluginsummary": {"passed": 2}})
    assert reader.results["summary"]["total_tasks"] == 2


def test_job_fallback_is_not_tried_for_a_counted_job(tmp_path):
    reader = reader_for(tmp_path)
    reader._parse_job_summary({"summary": {"passed": 1}, "pluginsummary": {"passed": 5}})
    assert reader.results["summary"]["total_tasks"] == 1


def test_fallbacks_let_interrupts_through(tmp_path):
    reader = reader_for(tmp_path)
    with pytest.raises(Stop):
        reader._parse_job_summary({"summary": {}, "pluginsummary": {"passed": Explodes(Stop())}})
    assert reader.results["summary"]["total_tasks"] == 0
    task = {"id": "T", "name": "t", "type": "Task", "summary": {},
            "pluginsummary": {"passed": Explodes(Stop())}}
    with pytest.raises(Stop):
        reader._parse_job({"tasks": [task]})
    task["pluginsummary"] = {"passed": Explodes(KeyError("x"))}
    reader._parse_job({"tasks": [task]})
    assert reader.results["scripts"][0]["summary"]["total_tasks"] == 0


# --- scripts and job plugins ---------------------------------------------------------------------


def task(**fields):
    base = {"id": "T1", "name": "test_a", "type": "Task", "summary": {"passed": 1}}
    base.update(fields)
    return base


def plugin(name="P", type="PreTaskPlugin", **fields):
    return {"name": name, "type": type, "starttime": "", "stoptime": "", "runtime": 0, **fields}


def section(name, type="TestSection", **fields):
    return {"name": name, "type": type, "starttime": "2024-03-05 10:00:00",
            "stoptime": "2024-03-05 10:00:01", "runtime": 1, **fields}


def processor(name, **fields):
    return {"name": name, "type": "Processor", **fields}


def test_report_without_plugins_or_tasks(tmp_path):
    reader = reader_for(tmp_path)
    reader._parse_job({})
    assert reader.results["scripts"] == [] and reader._sequence_number == 0


def test_job_plugin_entries(tmp_path):
    reader = reader_for(tmp_path)
    assert reader._parse_job_plugins({}) == {"meta": {"task_id": "", "name": "", "path": ""}}
    assert reader._parse_job_plugins({"name": "A", "logfile": "a.log", "summary": {}}) == {
        "meta": {"task_id": "A", "name": "a.log", "path": ""}}
    assert reader._sequence_number == 0
    entry = reader._parse_job_plugins(plugin("B", "PreJobPlugin", sections=[section("s")]))
    assert [r["id"] for r in entry["sections"]] == ["1", "2"]
    assert (entry["sections"][0]["parent_id"], entry["sections"][0]["parents"]) == (None, [])
    assert entry["sections"][0]["fullid"] == "B"


def test_task_plugin_without_sections_gets_a_record(tmp_path):
    reader = reader_for(tmp_path)
    records = reader._parse_script(task(plugins={"pre": [plugin("Setup")]}))
    assert [(r["id"], r.get("parent_id"), r["parents"]) for r in records] == [
        ("1", None, []), ("2", "1", [1])]
    assert "processors" not in records[1] and records[0]["processors"] == {}


@pytest.mark.parametrize("fullid, expected", [("my.plugin", "my.plugin"), ("", "P"), (None, "P")])
def test_plugin_fullid_is_never_prefixed(tmp_path, fullid, expected):
    reader = reader_for(tmp_path)
    records = reader._parse_script(task(fullid="F", plugins={"post": [plugin(fullid=fullid)]}))
    assert records[1]["fullid"] == expected


@pytest.mark.parametrize("name, testscript, meta_name, path", [
    ("test_a", "/s/dir/test_a.py", "test_a.py", "/s/dir"),
    ("test_a.py", "test_a.py", "test_a.py", ""),
    ("test_a", None, "test_a.py", ""),
])
def test_script_info(tmp_path, name, testscript, meta_name, path):
    fields = {"name": name}
    if testscript is not None:
        fields["testscript"] = testscript
    info = reader_for(tmp_path)._parse_script_info(task(**fields))
    assert info == {"task_id": "T1", "name": meta_name, "path": path}
    assert list(info) == ["task_id", "name", "path"]


@pytest.mark.parametrize("result, fields", [
    ({"value": "passed", "reason": "ok"}, {"result": "passed", "result_reason": "ok",
                                           "result_data": None}),
    ({"value": None}, {"result": "None", "result_reason": None, "result_data": None}),
    ({"reason": "r"}, {"result": "", "result_reason": "r", "result_data": None}),
    ("passed", {"result": ""}),
])
def test_script_record_result(tmp_path, result, fields):
    record = reader_for(tmp_path)._parse_script(task(result=result))[0]
    keys = list(record)
    start = keys.index("result")
    assert keys[start:start + len(fields) + 1] == [*fields, "description"]
    assert {k: record[k] for k in fields} == fields


def test_script_record_without_optional_keys(tmp_path):
    record = reader_for(tmp_path)._parse_script(task())[0]
    assert list(record.items()) == [
        ("start_time", ""), ("stop_time", ""), ("run_time", ""), ("section_name", "test_a"),
        ("section_id", "T1"), ("section_type", "testscript"), ("log_file", ""),
        ("log_start", 0), ("log_size", -1), ("result", ""), ("description", ""),
        ("parent_id", None), ("parents", []), ("fullid", "T1"), ("source_file", ""),
        ("source_line", 0), ("sequence_number", 1), ("id", "1"), ("params", None),
        ("extra", None), ("processors", {})]


def test_task_summary_fallback(tmp_path):
    reader = reader_for(tmp_path)
    reader._parse_job({"tasks": [task(summary={}, pluginsummary={"passed": 2}),
                                 task(summary={}),
                                 task(summary={"failed": 1}, pluginsummary={"passed": 5})]})
    totals = [(e["summary"]["pass"], e["summary"]["total_tasks"])
              for e in reader.results["scripts"]]
    assert totals == [(2, 2), (0, 0), (0, 1)]


@pytest.mark.parametrize("task_fields, error", [
    ({"id": None}, None),
    ({"summary": None}, AttributeError),
    ({"plugins": None}, AttributeError),
    ({"xref": None}, AttributeError),
    ({"name": 5}, AttributeError),
])
def test_task_values_of_the_wrong_kind(tmp_path, task_fields, error):
    reader = reader_for(tmp_path)
    if error is None:
        reader._parse_job({"tasks": [task(**task_fields)]})
        assert reader.results["scripts"][0]["meta"]["task_id"] is None
    else:
        with pytest.raises(error):
            reader._parse_job({"tasks": [task(**task_fields)]})


@pytest.mark.parametrize("missing", ["id", "name", "summary", "type"])
def test_required_task_keys(tmp_path, missing):
    fields = task()
    del fields[missing]
    reader = reader_for(tmp_path)
    with pytest.raises(KeyError) as caught:
        reader._parse_job({"tasks": [task(id="T0"), fields]})
    assert caught.value.args == (missing,)
    assert [e["meta"]["task_id"] for e in reader.results["scripts"]] == ["T0"]


@pytest.mark.parametrize("missing", ["name", "type", "starttime", "stoptime", "runtime"])
def test_required_plugin_keys(tmp_path, missing):
    fields = plugin()
    del fields[missing]
    with pytest.raises(KeyError) as caught:
        reader_for(tmp_path)._parse_script(task(plugins={"pre": [fields]}))
    assert caught.value.args == (missing,)


def test_numbers_rise_across_plugins_and_tasks_without_gaps(tmp_path):
    reader = reader_for(tmp_path)
    reader._parse_job({
        "plugins": {"pre": [plugin("A", "PreJobPlugin", sections=[section("a1")]),
                            plugin("B", "PreJobPlugin", sections=[section("b1")])],
                    "post": [plugin("Z", "PostJobPlugin", sections=[section("z1")])]},
        "tasks": [task(sections=[section("s1")])],
    })
    numbers = [r["sequence_number"] for r in all_records(reader)]
    assert numbers == list(range(1, 9))
    assert [e["meta"]["task_id"] for e in reader.results["scripts"]] == ["A", "B", "T1", "Z"]


# --- sections and processors ---------------------------------------------------------------------


def script_record(reader, **fields):
    return reader._parse_script(task(**fields))[0]


def test_task_with_only_processors(tmp_path):
    reader = reader_for(tmp_path)
    records = reader._parse_script(task(processors={"pre": [processor("p1"), processor("p2")],
                                                    "post": [processor("q1")]}))
    assert [(r["section_name"], r["id"], r.get("parent_id"), r["parents"]) for r in records] == [
        ("test_a", "1", None, []), ("p1", "2", "1", [1]), ("p2", "3", "1", [1]),
        ("q1", "4", "1", [1])]
    assert records[0]["processors"] == {}


@pytest.mark.parametrize("type_, testcase_type, expected", [
    ("TestCase", "smoke", "smoke"),
    ("testcase", "", None),
    ("Subsection", "smoke", None),
])
def test_testcase_type(tmp_path, type_, testcase_type, expected):
    reader = reader_for(tmp_path)
    record = reader._parse_section(section("s", type_, testcase_type=testcase_type))
    assert record.get("testcase_type") == expected
    assert record["section_type"] == type_.lower()


def test_section_types_are_lowered_one_by_one(tmp_path):
    types = ["TestCase", "TESTCASE", "Setup", "testcase", "CleanUp", "Setup", "ÄSection", "İx"]
    records = reader_for(tmp_path)._parse_script(task(sections=[
        section(f"s{n}", type_, processors={"pre": [processor("p", type=type_.upper())]})
        for n, type_ in enumerate(types)]))
    assert [r["section_type"] for r in records[1:]] == [
        t for type_ in types for t in (type_.lower(), type_.upper().lower())]


@pytest.mark.parametrize("replacement, start_time", [
    (str, AttributeError),  # claims text as its own: text goes to isoformat() like a datetime would
    (type("Other", (), {}), "2024-03-05T10:00:00"),
])
def test_records_use_the_datetime_the_module_holds(tmp_path, monkeypatch, replacement, start_time):
    monkeypatch.setattr(yaml_results, "datetime", replacement)
    reader = reader_for(tmp_path)
    if isinstance(start_time, type):
        with pytest.raises(start_time):
            reader._parse_section(section("s"))
        with pytest.raises(start_time):
            reader._parse_processor([processor("p", starttime="2024-03-05 10:00:00")])
    else:
        assert reader._parse_section(section("s"))["start_time"] == start_time


@pytest.mark.parametrize("counter", [0, 41, -5, 2**62, 2**63 - 1, 2**70, True, 1.5])
def test_record_ids_are_the_text_of_the_counter(tmp_path, counter):
    reader = reader_for(tmp_path)
    reader._sequence_number = counter
    records = reader._parse_script(task(sections=[section("s")],
                                        processors={"post": [processor("p")]}))
    assert [r["id"] for r in records] == [str(counter + n) for n in (1, 2, 3)]
    assert [r["sequence_number"] for r in records] == [counter + n for n in (1, 2, 3)]


def test_fullid_paths(tmp_path):
    reader = reader_for(tmp_path)
    records = reader._parse_script(task(fullid="F", sections=[
        section("a", id="A", sections=[section("b", sections=[section("c", fullid="own")])])]))
    assert [(r["section_name"], r["fullid"]) for r in records] == [
        ("test_a", "F"), ("a", "F.A"), ("b", "F.A.b"), ("c", "own")]


def test_section_without_a_parent(tmp_path):
    record = reader_for(tmp_path)._parse_section(section("s"))
    assert (record["parents"], record["fullid"]) == ([], "")
    assert "parent_id" not in record and record["id"] == "1"


@pytest.mark.parametrize("logs, expected", [
    (None, None),
    ({}, None),
    ("TaskLog", None),
    ({"file": "f.log"}, ("f.log", 0, -1)),
    ({"file": "f.log", "begin": 10, "size": 20}, ("f.log", 10, 20)),
    ({"file": "f.log", "begin": "10", "size": 20.5}, ("f.log", "10", 20.5)),  # int() takes them: kept
])
def test_section_log_slice(tmp_path, logs, expected):
    record = reader_for(tmp_path)._parse_section(section("s", logs=logs))
    if expected is None:
        assert not {"log_file", "log_start", "log_size"} & set(record)
    else:
        assert (record["log_file"], record["log_start"], record["log_size"]) == expected


def test_log_mapping_without_file_stops_the_parse(tmp_path):
    reader = reader_for(tmp_path)
    with pytest.raises(KeyError) as caught:
        reader._parse_section(section("s", logs={"begin": 1}))
    assert caught.value.args == ("file",)
    with pytest.raises(KeyError):
        reader._parse_processor([processor("p", logs={"size": 1})])


@pytest.mark.parametrize("value", ["passed", 3, None])
def test_section_result_value_is_kept_as_given(tmp_path, value):
    reader = reader_for(tmp_path)
    assert reader._parse_section(section("s", result={"value": value}))["result"] == value
    assert reader._parse_processor([processor("p", result={"value": value})])[0]["result"] == value
    script = script_record(reader, result={"value": value})
    assert script["result"] == str(value)


def test_standalone_sections_pass_through_in_a_task_tree(tmp_path):
    reader = reader_for(tmp_path)
    records = reader._parse_script(task(sections=[
        section("alone", "Standalone", processors={"pre": [processor("p")],
                                                   "post": [processor("q")]},
                sections=[section("inner")])]))
    assert [(r["section_name"], r.get("parent_id"), r["parents"]) for r in records] == [
        ("test_a", None, []), ("p", "1", [1]), ("inner", "1", [1]), ("q", "1", [1])]
    assert records[0]["processors"] == {}


@pytest.mark.parametrize("type_, passes", [
    ("Task", True), ("task", False), ("PreJobPlugin", True), ("POSTJOBPLUGIN", True),
    ("standalone", True), ("PreTaskPlugin", False),
])
def test_task_tree_pass_through(tmp_path, type_, passes):
    reader = reader_for(tmp_path)
    parent = script_record(reader)
    records = reader._flat_sections(section("x", type_, sections=[section("child")]), parent)
    assert [r["section_name"] for r in records] == (["child"] if passes else ["x", "child"])


@pytest.mark.parametrize("type_, passes", [
    ("PreTaskPlugin", True), ("customplugin", True), ("Standalone", True), ("Task", False),
    ("Pluginish", False),
])
def test_plugin_tree_pass_through(tmp_path, type_, passes):
    reader = reader_for(tmp_path)
    parent = script_record(reader)
    records = reader._flat_plugin_sections(section("x", type_, sections=[section("child")]),
                                           parent)
    assert [r["section_name"] for r in records] == (["child"] if passes else ["x", "child"])


def test_plugin_tree_reads_only_the_post_processors_of_a_pass_through(tmp_path):
    reader = reader_for(tmp_path)
    records = reader._parse_top_level_plugin(plugin(
        "P", processors={"pre": [processor("pre")], "post": [processor("post")]},
        sections=[section("s", processors={"pre": [processor("s-pre")]})]))
    assert [(r["section_name"], r["parents"]) for r in records] == [
        ("P", []), ("s", [1]), ("s-pre", [1, 2]), ("post", [1])]
    assert "processors" not in records[0] and records[1]["processors"] == {}


def test_plugin_tree_pass_through_without_parent(tmp_path):
    reader = reader_for(tmp_path)
    records = reader._flat_plugin_sections(
        plugin("P", processors={"post": [processor("post")]}, sections=[section("s")]))
    assert [(r["section_name"], r["parents"], r["fullid"]) for r in records] == [("s", [], "")]


def test_task_tree_pass_through_without_parent_fails(tmp_path):
    with pytest.raises(TypeError):
        reader_for(tmp_path)._flat_sections(task())


@pytest.mark.parametrize("entries", [None, [], ()])
def test_empty_processor_list_adds_nothing(tmp_path, entries):
    reader = reader_for(tmp_path)
    made = reader._parse_processor(entries, {"sequence_number": 1, "parents": [], "fullid": "F"})
    assert made == {} and type(made) is dict
    assert reader._sequence_number == 0


def test_processor_entries_change_in_place(tmp_path):
    reader = reader_for(tmp_path)
    parent = script_record(reader, fullid="F")
    entries = [processor("p", id="own", starttime="2024-03-05 10:00:00", extra_key=1,
                         logs="TaskLog", fullid=""),
               {"starttime": "x"}]
    first = entries[0]
    assert reader._parse_processor(entries, parent) is entries
    assert entries[0] is first
    assert list(first.items()) == [
        ("id", "2"), ("extra_key", 1), ("logs", "TaskLog"), ("fullid", "F.own"),
        ("start_time", "2024-03-05T10:00:00"), ("stop_time", ""), ("run_time", ""),
        ("parent_id", "1"), ("parents", [1]), ("result", ""), ("section_type", "processor"),
        ("section_name", "p"), ("section_id", "own"), ("sequence_number", 2)]
    bare = entries[1]
    assert (bare["section_name"], bare["section_id"], bare["section_type"]) == ("", "", "")
    assert bare["fullid"] == "F." and bare["id"] == "3"


def test_processor_without_a_numbered_parent(tmp_path):
    reader = reader_for(tmp_path)
    entries = [processor("p")]
    reader._parse_processor(entries, None)
    assert entries[0]["parents"] == [] and "parent_id" not in entries[0]
    assert entries[0]["fullid"] == ""


@pytest.mark.parametrize("field, value, error", [
    ("processors", None, AttributeError),
    ("xref", None, AttributeError),
    ("type", 7, AttributeError),
    ("sections", [1], TypeError),
])
def test_section_values_of_the_wrong_kind(tmp_path, field, value, error):
    reader = reader_for(tmp_path)
    parent = script_record(reader)
    with pytest.raises(error):
        reader._flat_sections(section("s", **{field: value}), parent)


@pytest.mark.parametrize("missing", ["name", "starttime", "stoptime", "runtime", "type"])
def test_required_section_keys(tmp_path, missing):
    fields = section("s")
    del fields[missing]
    reader = reader_for(tmp_path)
    with pytest.raises(KeyError) as caught:
        reader._flat_sections(fields, script_record(reader))
    assert caught.value.args == (missing,)


def nested(depth, type_="TestSection"):
    """A section tree `depth` levels deep, built without recursion."""
    root = section("level-0", type_)
    current = root
    for level in range(1, depth):
        child = section(f"level-{level}", type_)
        current["sections"] = [child]
        current = child
    return root


@pytest.mark.parametrize("flatten", ["_flat_sections", "_flat_plugin_sections"])
def test_trees_deeper_than_the_recursion_limit_raise_recursion_error(tmp_path, flatten):
    reader = reader_for(tmp_path)
    parent = script_record(reader)
    tree = nested(sys.getrecursionlimit() * 20)
    with pytest.raises(RecursionError):
        getattr(reader, flatten)(tree, parent)
    # A tree well inside the limit is flattened whole, parent before child.
    records = getattr(reader_for(tmp_path), flatten)(nested(200), parent)
    assert [r["section_name"] for r in records] == [f"level-{n}" for n in range(200)]
    assert records[-1]["parents"] == [1] + [r["sequence_number"] for r in records[:-1]]


def test_deep_report_through_parse_raises_recursion_error(tmp_path):
    depth = sys.getrecursionlimit() * 20
    level = '{"name": "s", "type": "TestSection", "starttime": "", "stoptime": "", "runtime": 0'
    tree = (level + ', "sections": [') * depth + level + "}" + "]}" * depth
    task_text = '{"id": "T1", "name": "t", "type": "Task", "summary": {}, "sections": [%s]}' % tree
    report = json.dumps(minimal_report(tasks=["TASK"])).replace('"TASK"', task_text)
    write(tmp_path, "results.json", '{"report": %s}' % report)
    with pytest.raises(RecursionError):
        parse_dir(tmp_path)

SECTION_ID_DROPPED_MID_READ = textwrap.dedent("""
    from zerith.log.commands.parser.yaml_results import YamlResultParser

    class ArchiveDir:
        dir, file = "/nowhere", "/nowhere.zip"

    element = {}

    class Sneaky:
        # Stands where a lookup of "name" compares first, and drops the id then.
        def __hash__(self):
            return hash("name")

        def __eq__(self, other):
            element.pop("id", None)
            return False

    element[Sneaky()] = 1
    element.update(name="s", type="TestSection", starttime="", stoptime="", runtime=0,
                   id="".join(["own-", "id"]) * 3)
    print(YamlResultParser(ArchiveDir())._parse_section(element)["section_id"])
""")


def test_section_id_survives_a_mapping_changed_while_it_is_read():
    # Run apart: reading an id that the mapping no longer holds would crash the interpreter.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", SECTION_ID_DROPPED_MID_READ], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "own-idown-idown-id\n"



PARSE_OUTLIVES_ITS_METHOD = textwrap.dedent("""
    import asyncio, gc, sys, threading
    from pathlib import Path
    from zerith.log.commands.parser.yaml_results import YamlResultParser

    class ArchiveDir:
        dir, file = Path(sys.argv[1]), Path(sys.argv[1]) / "a.zip"

    loading, release = threading.Event(), threading.Event()

    class Held(YamlResultParser):
        def get_json_data(self):
            loading.set()
            release.wait(30)
            return super().get_json_data()

    async def main():
        task = asyncio.ensure_future(Held(ArchiveDir()).parse())
        await asyncio.get_running_loop().run_in_executor(None, loading.wait, 30)
        # The method goes while its parse waits for the report.
        del YamlResultParser.parse
        gc.collect()
        import zerith.log.colour, zerith.log.norvane  # new functions take the freed room
        release.set()
        reader = await task
        print(len(reader.results["scripts"]))

    asyncio.run(main())
""")


def test_a_parse_outlives_its_method(tmp_path):
    # Run apart: the class loses its method for good.
    write(tmp_path, "results.json", as_json(job_report()))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", PARSE_OUTLIVES_ITS_METHOD, str(tmp_path)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{len(parse_dir(tmp_path).results['scripts'])}\n"

def test_two_readers_of_one_archive_see_the_same_records(report_dir):
    # Processor entries of the loaded report become records in place; every parse loads the
    # report afresh, so nothing of one parse leaks into the next.
    first, second = parse_dir(report_dir), parse_dir(report_dir)
    assert first.results == second.results


# --- through the archive object ------------------------------------------------------------------


def task_log(size):
    """Task-log text in which every byte offset is easy to tell apart."""
    text = "".join(f"{n:07d}\n" for n in range(size // 8 + 1))
    return text[:size]


@pytest.mark.asyncio
@pytest.mark.parametrize("document", ["results.json", "results.yaml"])
async def test_archive_with_a_job_report_parses_through_this_reader(tmp_path, document):
    import zipfile

    from zerith.log.commands.archive import Archive

    text = (as_json(job_report()) if document == "results.json"
            else yaml.safe_dump(job_report(), sort_keys=False))
    zipped = tmp_path / "nightly.zip"
    with zipfile.ZipFile(zipped, "w") as zf:
        zf.writestr(document, text)
        zf.writestr("TaskLog.Task-1", task_log(4096))
        zf.writestr("EnvCheck.log", task_log(600))
    archive = Archive(zipped)
    try:
        reader = await archive.parse_archive()
        assert type(reader) is YamlResultParser
        assert reader is archive.results and reader.archive is archive
        placed = [(r["id"], r["section_name"], r.get("parent_id"), r["parents"])
                  for r in all_records(reader)]
        assert placed == [(n[0], n[2], n[4], n[5]) for n in NUMBERING]
        overview = reader.get_overview()
        assert overview["archive_location"] == str(zipped)
        assert overview["result_id"] == "1234567" and overview["summary"]["total_tasks"] == 4
        # The records' log slices read back through the archive: "connect" is bytes 300-1199.
        page = await reader.get_section("9").read_logs()
        assert page["file_content"] == task_log(4096)[300:1200]
        page = await reader.get_section("2").read_logs()
        assert page["file_content"] == task_log(600)[:512]
    finally:
        archive.__exit__(None, None, None)


# --- the collector after a parse ---------------------------------------------------------------


def test_parse_hands_its_records_to_the_collectors_oldest_generation(report_dir):
    reader = parse_dir(report_dir)
    records = all_records(reader)
    assert records
    young = {id(value) for generation in (0, 1) for value in gc.get_objects(generation=generation)}
    assert not [record for record in records if id(record) in young]


def test_parse_keeps_what_a_host_froze_frozen(report_dir):
    gc.freeze()
    try:
        frozen = gc.get_freeze_count()
        parse_dir(report_dir)
        assert gc.get_freeze_count() == frozen
    finally:
        gc.unfreeze()
