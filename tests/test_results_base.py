"""The results reader base: constructor, section index, task list and overview."""

import asyncio
import copy
import pathlib

import pytest

from zerith.log.commands.parser import _results_base as rb
from zerith.log.commands.parser import base_parser


class Unpacked:
    """An archive object over a directory that is already unpacked."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.file = self.dir.with_suffix(".zip")
        self.results = None


def record(number, parent=None, **extra):
    rec = {
        "id": str(number),
        "sequence_number": number,
        "parent_id": parent["id"] if parent else None,
        "parents": parent["parents"] + [parent["sequence_number"]] if parent else [],
        "section_id": f"s{number}",
        "section_name": f"section {number}",
        "section_type": "testscript" if parent is None else "testcase",
        "result": "passed",
    }
    rec.update(extra)
    return rec


def document(scripts, **meta):
    return {
        "meta": {"suite_name": "suite", "result_id": "R1", "exec_host": "lab1", **meta},
        "scripts": scripts,
        "summary": {"passed": 1, "total_tasks": 1, "applicable_tasks": 1},
    }


@pytest.fixture
def archive(tmp_path):
    return Unpacked(tmp_path)


def test_base_parser_hands_out_the_very_class():
    assert base_parser.BaseResultsParser is rb.BaseResultsParser
    assert rb.BaseResultsParser.__module__ == "zerith.log.commands.parser._results_base"


def test_constructor_sets_attributes_in_order_with_defaults(archive):
    reader = rb.BaseResultsParser(archive)
    assert list(vars(reader)) == [
        "archive", "results", "_sequence_number", "uuid", "result_id", "related_id",
        "component", "branch", "store_results", "created_by", "meta_info", "BLANK",
    ]
    assert reader.archive is archive
    assert (reader.results, reader._sequence_number, reader.uuid, reader.result_id) == ({}, 0, "", "")
    assert (reader.related_id, reader.component, reader.branch) == ("N/A", "N/A", "N/A")
    assert (reader.store_results, reader.created_by, reader.BLANK) == (False, "", "")
    # The default meta_info is one mapping shared by every such reader.
    assert rb.BaseResultsParser(archive).meta_info is reader.meta_info


@pytest.mark.parametrize(
    "args, kwargs, uuid",
    [
        (("R7",), {}, "R7"),
        (("R7", "U9"), {}, "U9"),
        ((), {"uuid": "U9"}, "U9"),
        ((), {}, ""),
    ],
)
def test_uuid_falls_back_to_the_result_id(archive, args, kwargs, uuid):
    assert rb.BaseResultsParser(archive, *args, **kwargs).uuid == uuid


def test_constructor_takes_all_arguments_by_position_or_keyword(archive):
    info = {"k": "v"}
    reader = rb.BaseResultsParser(archive, "r", "u", True, "rel", "comp", "br", "me", info)
    assert (reader.result_id, reader.uuid, reader.store_results, reader.related_id) == ("r", "u", True, "rel")
    assert (reader.component, reader.branch, reader.created_by, reader.meta_info) == ("comp", "br", "me", info)
    assert reader.meta_info is info
    with pytest.raises(TypeError):
        rb.BaseResultsParser()
    with pytest.raises(TypeError):
        rb.BaseResultsParser(archive, *"123456789")
    with pytest.raises(TypeError):
        rb.BaseResultsParser(archive, colour="red")


def test_parse_indexes_every_record_with_views_over_the_records_themselves(archive):
    script = record(1)
    case = record(2, script, log_file="TaskLog.main", log_start="120", log_size="40")
    other = record(3, log_file="TaskLog.other")
    reader = rb.BaseResultsParser(archive, "R1")
    doc = document([{"meta": {"task_id": "t1"}, "sections": [script, case]},
                    {"meta": {"task_id": "t2"}, "sections": [other]}])
    reader.results.update(doc)
    assert reader.parse() is reader
    assert reader.meta is doc["meta"] and reader.scripts is doc["scripts"] and reader.summary is doc["summary"]
    assert list(reader.sections_dict) == ["1", "2", "3"]
    view = reader.get_section("2")
    assert isinstance(view, rb.LogSection)
    assert view.data is case
    assert view.archive is archive
    assert view.host == "lab1"
    assert (view.log_start, view.log_size) == (120, 40)
    assert view.logfile == str(archive.dir / "TaskLog.main")
    assert reader.get_section("9") is None
    assert reader.get_section(3) is None


def test_scripts_without_sections_are_listed_but_add_no_records(archive):
    reader = rb.BaseResultsParser(archive)
    reader.results.update(document([{"meta": {"task_id": "a"}}, {"meta": {"task_id": "b"}, "sections": []},
                                    {"meta": {"task_id": "c"}, "sections": [record(1)]}]))
    reader.parse()
    assert list(reader.sections_dict) == ["1"]
    assert reader.get_task_names() == [
        {"task_id": "a", "sequence_number": 0},
        {"task_id": "b", "sequence_number": 1},
        {"task_id": "c", "sequence_number": 2},
    ]
    assert [list(t) for t in reader.get_task_names()] == [["task_id", "sequence_number"]] * 3


def test_empty_scripts_give_empty_index_tasks_and_a_plain_overview(archive):
    reader = rb.BaseResultsParser(archive)
    doc = document([])
    reader.results.update(doc)
    reader.parse()
    assert reader.sections_dict == {}
    assert reader.get_task_names() == []
    assert reader.get_overview() == {**doc["meta"], "summary": doc["summary"]}


def test_overview_is_a_new_shallow_copy_with_summary_last(archive):
    reader = rb.BaseResultsParser(archive)
    doc = document([])
    doc["meta"]["zet_tree"] = "/opt/zet"
    reader.results.update(doc)
    reader.parse()
    first, second = reader.get_overview(), reader.get_overview()
    assert first is not second and first == second
    assert list(first) == list(doc["meta"]) + ["summary"]
    assert first["summary"] is doc["summary"]
    first["result_id"] = "LOG0000001"
    first["status"] = "completed"
    assert doc["meta"]["result_id"] == "R1" and "status" not in doc["meta"]
    assert second["result_id"] == "R1"


def test_a_meta_key_named_summary_keeps_its_place(archive):
    reader = rb.BaseResultsParser(archive)
    doc = {"meta": {"a": 1, "summary": "old", "z": 2}, "scripts": [], "summary": {"total_tasks": 0}}
    reader.results.update(doc)
    reader.parse()
    assert list(reader.get_overview().items()) == [("a", 1), ("summary", {"total_tasks": 0}), ("z", 2)]


def test_later_duplicate_ids_win(archive):
    reader = rb.BaseResultsParser(archive)
    first, second = record(1, section_name="first"), record(1, section_name="second")
    reader.results.update(document([{"meta": {"task_id": "t"}, "sections": [first, second]}]))
    reader.parse()
    assert reader.get_section("1").data is second


def test_a_second_parse_numbers_on_and_rebuilds_the_index(archive):
    class CountingReader(rb.BaseResultsParser):
        def fill(self):
            sections = []
            for _ in range(2):
                self._sequence_number += 1
                sections.append(record(self._sequence_number))
            self.results["meta"] = {"exec_host": "lab1"}
            self.results["scripts"] = [{"meta": {"task_id": "t"}, "sections": sections}]
            self.results["summary"] = {}
            return rb.BaseResultsParser.parse(self)

    reader = CountingReader(archive)
    reader.fill()
    old = reader.get_section("1")
    reader.fill()
    assert list(reader.sections_dict) == ["3", "4"]
    assert reader.get_section("1") is None
    assert old["id"] == "1"


@pytest.mark.parametrize(
    "doc, error, indexed",
    [
        ({}, TypeError, []),
        ({"scripts": None, "meta": {}}, TypeError, []),
        ({"meta": {}, "scripts": [{"sections": [record(1), {"section_name": "no id"}]}]}, KeyError, ["1"]),
        ({"meta": None, "scripts": [{"sections": [record(1)]}]}, AttributeError, []),
    ],
    ids=["no-scripts", "scripts-none", "record-without-id", "meta-none"],
)
def test_parse_passes_document_faults_on(archive, doc, error, indexed):
    reader = rb.BaseResultsParser(archive)
    reader.results.update(copy.deepcopy(doc))
    with pytest.raises(error):
        reader.parse()
    assert list(reader.sections_dict) == indexed


def test_task_names_and_overview_fail_on_missing_parts(archive):
    reader = rb.BaseResultsParser(archive)
    with pytest.raises(AttributeError):
        reader.get_task_names()
    with pytest.raises(AttributeError):
        reader.get_overview()
    reader.results.update({"meta": None, "scripts": [{"sections": []}], "summary": None})
    reader.parse()
    with pytest.raises(KeyError):
        reader.get_task_names()
    with pytest.raises(TypeError):
        reader.get_overview()


def test_get_section_builds_a_missing_index_on_the_base(archive):
    reader = rb.BaseResultsParser(archive)
    reader.results.update(document([{"meta": {"task_id": "t"}, "sections": [record(1)]}]))
    assert reader.get_section("1").data["id"] == "1"


def test_get_section_on_an_unparsed_reader_asks_for_its_parse(archive):
    class Reader(rb.BaseResultsParser):
        async def parse(self):
            return super().parse()

    reader = Reader(archive)
    with pytest.raises(ValueError, match="await its parse"):
        reader.get_section("1")
    reader.results.update(document([{"meta": {"task_id": "t"}, "sections": [record(1)]}]))
    assert asyncio.run(reader.parse()) is reader
    assert reader.get_section("1") is not None


def test_a_reader_is_always_true(archive):
    assert rb.BaseResultsParser(archive)
