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


def indexed(archive, records, result_id="R1", **meta):
    reader = rb.BaseResultsParser(archive, result_id)
    reader.results.update(document([{"meta": {"task_id": "t"}, "sections": records}], **meta))
    reader.parse()
    return reader


class Odd(dict):
    """A record that is a dict subclass: the view reads it as a mapping, through its items."""

    def __getitem__(self, key):
        return "7" if key == "log_start" else super().__getitem__(key)


def test_index_views_are_what_the_class_builds(archive, monkeypatch):
    monkeypatch.setattr(rb, "ADVERTISED_URL", "svc/")
    records = [
        record(1, log_file="TaskLog.main", log_start="12"),
        record(2, log_file="TaskLog.main", log_size=40),
        record(3, log_file="TaskLog.other"),
        record(4, log_file="TaskLog.main"),
        record(5),
        record(6, log_file="é/ü.log"),
        record(7, log_file="../up"),
        record(8, log_file="a//b"),
        record(9, log_file=pathlib.PurePosixPath("p/q")),
        Odd(record(10, log_file="TaskLog.main", log_start="1")),
        record(11, log_file="\udcff.log"),  # a name the file system gave in bytes
    ]
    reader = indexed(archive, records, exec_host="lab7")
    for rec in records:
        view = reader.get_section(rec["id"])
        built = rb.LogSection(archive, rec, "lab7", "R1")
        assert type(view) is rb.LogSection and view.data is rec
        assert list(vars(view).items()) == list(vars(built).items())
        assert rec["light_logviewer_url"] == f"svc/results/R1/run-results/section/{rec['id']}"
    assert reader.get_section("10").log_start == 7
    assert reader.get_section("6").logfile == str(archive.dir / "é/ü.log")
    assert reader.get_section("11").logfile == str(archive.dir / "\udcff.log")


def test_index_reads_the_archive_directory_for_every_record(tmp_path):
    class Moving:
        turns = 0

        @property
        def dir(self):
            Moving.turns += 1
            return pathlib.Path(tmp_path, f"d{Moving.turns}")

    reader = indexed(Moving(), [record(n, log_file="TaskLog.main") for n in (1, 2, 3)])
    assert [reader.get_section(str(n)).logfile for n in (1, 2, 3)] == [
        str(tmp_path / f"d{n}" / "TaskLog.main") for n in (1, 2, 3)]


def test_index_reads_meta_and_url_for_every_record(archive, monkeypatch):
    class Reader(rb.BaseResultsParser):
        turns = 0

        @property
        def meta(self):
            Reader.turns += 1
            return {"exec_host": f"h{Reader.turns}"}

        @meta.setter
        def meta(self, value):
            pass

    reader = Reader(archive)
    reader.results.update(document([{"meta": {"task_id": "t"}, "sections": [record(1), record(2)]}]))
    reader.parse()
    assert [reader.get_section(n).host for n in ("1", "2")] == ["h1", "h2"]
    monkeypatch.delattr(rb, "ADVERTISED_URL")
    with pytest.raises(NameError, match="ADVERTISED_URL"):
        reader.parse()


@pytest.mark.parametrize("replacement", ["subclass", "init", "factory", "removed"])
def test_index_builds_views_through_what_the_module_holds(archive, monkeypatch, replacement):
    made = []
    own = rb.LogSection
    if replacement == "subclass":
        class Section(own):
            def __init__(self, *args):
                super().__init__(*args)
                made.append(self)

        monkeypatch.setattr(rb, "LogSection", Section)
    elif replacement == "init":
        def init(self, *args):
            own_init(self, *args)
            made.append(self)

        own_init = own.__init__
        monkeypatch.setattr(own, "__init__", init)
    elif replacement == "factory":
        def factory(*args):
            made.append(own(*args))
            return made[-1]

        monkeypatch.setattr(rb, "LogSection", factory)
    else:
        monkeypatch.delattr(rb, "LogSection")
        with pytest.raises(NameError, match="LogSection"):
            indexed(archive, [record(1)])
        return
    reader = indexed(archive, [record(1, log_file="x"), record(2)])
    assert list(reader.sections_dict.values()) == made and len(made) == 2
    assert [view.data["id"] for view in made] == ["1", "2"]
    assert made[0].logfile == str(archive.dir / "x")


# --- Section views and log slices -------------------------------------------

import gc
import os
import subprocess
import sys
import threading
import types
import weakref
import zipfile

import pytest_asyncio

from zerith.log.commands.archive import Archive

HEADER = "{n}: lab1: 2024-05-01T10:20:{s:02d}: %APP-6-INFO: %[pid=1]: {text}\n"
TASKLOG = "".join(HEADER.format(n=n, s=n, text=f"line {n}") for n in range(1, 7))
LINE_LENGTH = len(HEADER.format(n=1, s=1, text="line 1"))


def parsed_reader(archive, sections, result_format="yaml", uuid=""):
    reader = rb.BaseResultsParser(archive, uuid)
    reader.results.update(document([{"meta": {"task_id": "t"}, "sections": sections}],
                                   result_format=result_format))
    reader.parse()
    archive.results = reader
    return reader


@pytest_asyncio.fixture
async def log_archive(tmp_path):
    path = tmp_path / "run.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("TaskLog.main", TASKLOG)
    archive = Archive(path)
    await archive.extract_archive()
    yield archive
    archive.__exit__(None, None, None)


@pytest.mark.parametrize(
    "keys, log_start, log_size",
    [({}, 0, -1), ({"log_start": "12"}, 12, -1), ({"log_start": 120, "log_size": "40"}, 120, 40)],
)
def test_section_view_converts_the_slice_keys(archive, keys, log_start, log_size):
    view = rb.LogSection(archive, {"id": "1", "log_file": "TaskLog.main", **keys}, "lab1")
    assert (view.log_start, view.log_size) == (log_start, log_size)
    assert list(vars(view)) == ["data", "archive", "log_start", "log_size", "logfile", "host"]
    assert "log_start" not in view.data or keys  # defaults are never written back


@pytest.mark.parametrize("bad, error", [({"log_start": "x"}, ValueError), ({"log_size": None}, TypeError)])
def test_section_view_rejects_unconvertible_slice_keys(archive, bad, error):
    with pytest.raises(error):
        rb.LogSection(archive, {"id": "1", **bad}, "lab1")


class Clashing:
    """A record key that hashes like "log_start" and cannot be compared."""

    def __hash__(self):
        return hash("log_start")

    def __eq__(self, other):
        raise LookupError("no comparing")


def test_section_view_passes_on_what_a_record_lookup_raises(archive):
    # The view reads its record as UserDict.get would: the key's own failure is
    # no "absent" key.
    with pytest.raises(LookupError, match="no comparing"):
        rb.LogSection(archive, {Clashing(): 5, "id": "1"}, "lab1")


@pytest.mark.parametrize(
    "log_file",
    ["TaskLog.main", "sub/TaskLog.main", "a//b", "./x", "x/.", "x/./y", "dir/", ".", "../up", "/abs/log",
     "é/ü.log"],
)
def test_section_logfile_is_the_archive_dir_joined_as_pathlib_joins(archive, log_file):
    import pathlib

    view = rb.LogSection(archive, {"id": "1", "log_file": log_file}, "lab1")
    assert view.logfile == str(pathlib.Path(archive.dir) / log_file)


class JoinsFromTheRight:
    def __rtruediv__(self, directory):
        return f"{directory}|joined"


@pytest.mark.parametrize("log_file", [7, ["TaskLog.main"], b"TaskLog.main"])
def test_section_log_file_that_is_no_path_is_refused_as_pathlib_refuses_it(archive, log_file):
    with pytest.raises(TypeError):
        rb.LogSection(archive, {"id": "1", "log_file": log_file}, "lab1")
    view = rb.LogSection(archive, {"id": "1", "log_file": JoinsFromTheRight()}, "lab1")
    assert view.logfile == f"{archive.dir}|joined"

class Mirrored(type(pathlib.Path())):
    """A path class of a host's own that joins and prints its own way."""

    def __truediv__(self, other):
        return pathlib.PurePosixPath("/mirror", other)


class Labelled(pathlib.PurePosixPath):
    def __str__(self):
        return "label:" + super().__str__()


@pytest.mark.parametrize("directory", [lambda d: Mirrored(d), lambda d: Labelled(d)], ids=["truediv", "str"])
def test_section_logfile_joins_through_the_directorys_own_path_class(tmp_path, directory):
    archive = Unpacked(tmp_path)
    archive.dir = directory(tmp_path)
    expected = str(archive.dir / "TaskLog.main")
    assert rb.LogSection(archive, {"id": "1", "log_file": "TaskLog.main"}, "lab1").logfile == expected
    reader = indexed(archive, [record(1, log_file="TaskLog.main"), record(2, log_file="TaskLog.main")])
    assert [reader.get_section(n).logfile for n in ("1", "2")] == [expected] * 2


@pytest.mark.parametrize("log_file", [None, ""])
def test_section_without_log_file_has_an_empty_logfile(archive, log_file):
    rec = {"id": "4"} if log_file is None else {"id": "4", "log_file": log_file}
    assert rb.LogSection(archive, rec, "lab1").logfile == ""


@pytest.mark.parametrize(
    "url, result_id, expected",
    [
        ("svc/", "42", "svc/results/42/run-results/section/5"),
        ("svc", "42", "svcresults/42/run-results/section/5"),
        ("", "42", None),
        ("svc/", "", None),
    ],
)
def test_results_service_link(monkeypatch, archive, url, result_id, expected):
    monkeypatch.setattr(rb, "ADVERTISED_URL", url)
    rec = {"id": "5", "log_file": "x"}
    view = rb.LogSection(archive, rec, "lab1", result_id)
    assert rec.get("light_logviewer_url") == expected
    assert view.data is rec
    if expected:
        assert list(rec)[-1] == "light_logviewer_url"


@pytest.mark.parametrize(
    "settings, expected",
    [
        ("ADVERTISED_URL = 'https://results.example/'\n", "https://results.example/"),
        ("raise RuntimeError('broken settings')\n", ""),
        ("OTHER = 1\n", ""),
        (None, ""),
    ],
)
def test_results_service_address_comes_from_the_optional_settings(tmp_path, settings, expected):
    if settings is not None:
        package = tmp_path / "orrery" / "results"
        package.mkdir(parents=True)
        (tmp_path / "orrery" / "__init__.py").write_text("")
        (package / "__init__.py").write_text("")
        (package / "settings.py").write_text(settings)
    src = pathlib.Path(rb.__file__).parents[4]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), str(src)]))
    out = subprocess.run(
        [sys.executable, "-c",
         "from zerith.log.commands.parser import _results_base as m; print(repr(m.ADVERTISED_URL))"],
        env=env, capture_output=True, text=True, check=True,
    )
    assert out.stdout.strip() == repr(expected)


LINE = "1: lab1: 2024-05-01T10:20:30: %APP-6-INFO: %[pid=1]: x"


@pytest.mark.parametrize(
    "host, line, prefix, time",
    [
        ("lab1", LINE, True, "10:20:30"),
        ("lab1", "1: lab1: 2024-05-01T10:20:30: rest", False, "10:20:30"),
        ("lab2", LINE, False, "10:20:30"),
        ("", LINE, True, "10:20:30"),
        ("lab1", "x: y", False, None),
        ("lab1", "x: y: z", False, None),
        ("lab1", "a: b: cTdTe: f", False, "d"),
    ],
)
def test_line_helpers(archive, host, line, prefix, time):
    view = rb.LogSection(archive, {"id": "1"}, host)
    assert view._has_line_prefix(line) is prefix
    assert view._get_time(line) == time


def test_line_helpers_on_odd_input(archive):
    view = rb.LogSection(archive, {"id": "1"}, None)
    with pytest.raises(TypeError):
        view._has_line_prefix(LINE)
    assert view._get_time(None) is None
    assert view._get_time(42) is None


def test_views_hash_by_identity_and_compare_as_mappings(archive):
    rec = {"id": "1"}
    one, two = rb.LogSection(archive, rec, "h"), rb.LogSection(archive, rec, "h")
    assert one == two and hash(one) != hash(two) and hash(one) == id(one)
    assert len({one, two}) == 2
    one["result"] = "failed"
    assert rec["result"] == "failed" and two["result"] == "failed"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "start_line, lines, offset, limit, expected",
    [
        (0, None, 0, 0, TASKLOG),
        (1, 2, 0, 0, TASKLOG[LINE_LENGTH:3 * LINE_LENGTH]),
        (1, 2, 5, 10, TASKLOG[LINE_LENGTH + 5:LINE_LENGTH + 15]),
    ],
)
async def test_read_logs_reads_the_slice_through_the_archive(log_archive, start_line, lines, offset, limit, expected):
    rec = {"id": "1", "log_file": "TaskLog.main", "log_start": str(start_line * LINE_LENGTH)}
    if lines is not None:
        rec["log_size"] = lines * LINE_LENGTH
    parsed_reader(log_archive, [rec])
    page = await log_archive.results.get_section("1").read_logs(offset=offset, limit=limit)
    assert page["file_content"] == expected


@pytest.mark.asyncio
async def test_read_log_lines_pages_the_slice(log_archive):
    parsed_reader(log_archive, [{"id": "1", "log_file": "TaskLog.main", "log_start": LINE_LENGTH}])
    view = log_archive.results.get_section("1")
    page = await view.read_log_lines(offset=1, limit=2)
    assert page["file_content"] == TASKLOG.splitlines(keepends=True)[2:4]
    page = await view.read_log_lines()
    assert page["file_content"] == TASKLOG.splitlines(keepends=True)[1:]


class Untouchable:
    """An archive whose reads must never happen."""

    def __init__(self, directory, result_format="yaml"):
        self.dir = pathlib.Path(directory)
        self.results = types.SimpleNamespace(results={"meta": {"result_format": result_format}})

    async def read_bytes(self, *args, **kwargs):
        raise AssertionError("read_bytes reached")

    async def read_lines(self, *args, **kwargs):
        raise AssertionError("read_lines reached")


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "rec, error, message",
    [
        ({"id": "7"}, Exception, "Section 7 doesn't have a logfile."),
        ({"id": "7", "log_file": ""}, Exception, "Section 7 doesn't have a logfile."),
        ({"log_file": ""}, KeyError, "id"),
        ({"id": "7", "log_file": "/etc/passwd"}, ValueError, "outside the archive directory"),
        ({"id": "7", "log_file": "../../etc/passwd"}, ValueError, "outside the archive directory"),
        ({"id": "7", "log_file": "escape/secret.log"}, ValueError, "outside the archive directory"),
    ],
)
async def test_reads_refuse_before_the_archive_is_touched(tmp_path, rec, error, message):
    root = tmp_path / "unpacked"
    root.mkdir()
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret.log").write_text("secret")
    (root / "escape").symlink_to(tmp_path / "outside")
    view = rb.LogSection(Untouchable(root), rec, "lab1")
    for read in (view.read_logs, view.read_log_lines):
        with pytest.raises(error, match=message):
            await read()


def open_files():
    """The process's descriptors with what each is open on."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            found.add((fd, os.readlink(f"/proc/self/fd/{fd}")))
        except FileNotFoundError:  # the listing's own descriptor, or one closed meanwhile
            pass
    return found


@pytest.mark.asyncio
async def test_a_read_of_a_pipe_is_refused_and_leaks_nothing(tmp_path):
    """A pipe in a run directory would block its reader: it is refused
    before it is opened, the worker is gone and the coroutine's frame freed."""
    root = tmp_path / "unpacked"
    root.mkdir()
    os.mkfifo(root / "TaskLog.fifo")
    archive = Archive(root)  # a run directory: read where it lies
    view = rb.LogSection(archive, {"id": "1", "log_file": "TaskLog.fifo"}, "lab1")
    view_ref = weakref.ref(view)
    # What this read leaves behind is what it started and did not end: a thread or a
    # descriptor that an earlier test lets go of meanwhile changes no count here.
    threads, fds = set(threading.enumerate()), open_files()

    task = asyncio.create_task(view.read_log_lines())
    del view  # from here on only the coroutine's frame holds the view
    with pytest.raises(ValueError, match="not a regular file"):
        await asyncio.wait_for(task, 5)
    assert set(threading.enumerate()) - threads == set()
    assert open_files() - fds == set()
    gc.collect()
    assert view_ref() is None


# --- A Robot Framework run's messages ---------------------------------------

ROBOT_SUITE = """\
*** Test Cases ***
First Test
    Log    one
    Log    two    WARN
    Nested

Second Test
    Log    three
    Log    ${EMPTY}
    Log    four

*** Keywords ***
Nested
    Log    deep
"""


@pytest.fixture(scope="session")
def robot_output(tmp_path_factory):
    """output.xml of a real Robot Framework run, in the legacy shape (msg
    elements with a timestamp attribute)."""
    work = tmp_path_factory.mktemp("robot")
    (work / "suite.robot").write_text(ROBOT_SUITE)
    subprocess.run(
        [sys.executable, "-m", "robot", "--legacyoutput", "--output", "output.xml", "--log", "NONE",
         "--report", "NONE", "--console", "none", "suite.robot"],
        cwd=work, check=True,
    )
    return (work / "output.xml").read_bytes()


def robot_records():
    script = record(1, section_type="testscript", log_file="")
    first = record(2, script, section_type="testcase", section_id="s1-t1", log_file="")
    second = record(3, script, section_type="testcase", section_id="s1-t2", log_file="")
    logs = record(4, first, section_type="testsection", section_name="Log", log_file="")
    nested = record(5, first, section_type="testsection", section_name="Nested", log_file="")
    other = record(6, script, section_type="subsection", log_file="")
    return [script, first, second, logs, nested, other]


@pytest_asyncio.fixture
async def robot_archive(tmp_path, robot_output):
    path = tmp_path / "robot.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("output.xml", robot_output)
    archive = Archive(path)
    await archive.extract_archive()
    parsed_reader(archive, robot_records(), result_format="robot")
    yield archive
    archive.__exit__(None, None, None)


def texts(page):
    return [item[2] for item in page["file_content"]]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "section, count, messages",
    [
        ("1", 6, ["one", "two", "deep", "three", None, "four"]),
        ("2", 3, ["one", "two", "deep"]),  # a user keyword's messages too
        ("3", 3, ["three", None, "four"]),
        ("4", 1, ["one"]),  # the first "Log" of the test, not the second
        ("5", 0, []),  # an undocumented keyword is no section of the reader's
        ("6", 0, []),
    ],
)
async def test_robot_messages_of_each_kind_of_section(robot_archive, section, count, messages):
    page = await robot_archive.results.get_section(section).get_robot_log_content(0, -1)
    assert list(page) == ["count", "file_content"]
    assert page["count"] == count
    assert texts(page) == messages
    for item in page["file_content"]:
        assert isinstance(item, tuple) and len(item) == 3
        assert item[1] in ("INFO", "WARN") and item[0][:2] == "20"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "offset, limit, messages",
    [
        (0, -1, ["one", "two", "deep", "three", None, "four"]),
        (0, 0, []),
        (1, 2, ["two", "deep"]),
        (5, 3, ["four"]),
        (7, 1, []),
        (-2, -1, [None, "four"]),
    ],
)
async def test_robot_pages(robot_archive, offset, limit, messages):
    view = robot_archive.results.get_section("1")
    page = await view.get_robot_log_content(offset, limit)
    assert page["count"] == 6
    assert texts(page) == messages


@pytest.mark.asyncio
async def test_robot_runs_answer_read_logs_from_output_xml(robot_archive):
    view = robot_archive.results.get_section("2")
    assert view.logfile == ""
    assert await view.read_logs() == {"count": 3, "file_content": []}
    assert texts(await view.read_logs(offset=0, limit=-1)) == ["one", "two", "deep"]
    with pytest.raises(Exception, match="Section 2 doesn't have a logfile."):
        await view.read_log_lines()


@pytest.mark.asyncio
async def test_robot_records_missing_what_they_are_selected_by(robot_archive):
    with pytest.raises(KeyError):
        await rb.LogSection(robot_archive, {"id": "9"}, "h").get_robot_log_content(0, -1)
    with pytest.raises(KeyError):
        await rb.LogSection(robot_archive, {"id": "9", "section_type": "testcase"}, "h").get_robot_log_content(0, -1)
    with pytest.raises(TypeError):
        await robot_archive.results.get_section("1").get_robot_log_content("0", 1)


@pytest.mark.asyncio
async def test_robot_output_missing_or_malformed(tmp_path):
    archive = Untouchable(tmp_path, "robot")
    view = rb.LogSection(archive, {"id": "1", "section_type": "subsection"}, "h")
    with pytest.raises(OSError):
        await view.get_robot_log_content(0, -1)
    (tmp_path / "output.xml").write_text("<robot><suite>")
    from lxml import etree

    with pytest.raises(etree.XMLSyntaxError):
        await view.get_robot_log_content(0, -1)


@pytest.mark.asyncio
async def test_robot_output_entities_are_not_resolved(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOP-SECRET")
    (tmp_path / "output.xml").write_text(
        f'<?xml version="1.0"?>\n<!DOCTYPE robot [<!ENTITY leak SYSTEM "file://{secret}">]>\n'
        '<robot><suite><test id="s1-t1"><kw name="Log">'
        '<msg timestamp="t" level="INFO">&leak;</msg></kw></test></suite></robot>'
    )
    view = rb.LogSection(Untouchable(tmp_path, "robot"), {"id": "1", "section_type": "testscript"}, "h")
    page = await view.get_robot_log_content(0, -1)
    assert page["count"] == 1
    assert "TOP-SECRET" not in repr(page)


@pytest.mark.asyncio
async def test_robot_without_lxml_logs_the_exact_error_and_fails(robot_archive, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "lxml", None)
    monkeypatch.setitem(sys.modules, "lxml.etree", None)
    view = robot_archive.results.get_section("1")
    with pytest.raises(ImportError):
        await view.read_logs()
    errors = [r for r in caplog.records if r.name == "zerith.log.commands.parser._results_base"]
    assert [(r.levelname, r.getMessage()) for r in errors] == [
        ("ERROR", "Optional package 'lxml' is not found. \nTo view robot result, please run 'pip install lxml'.")
    ]


# --- Device command executions ----------------------------------------------

import itertools
import logging
import uuid as uuid_module
from xml.sax.saxutils import escape


class TaskLog:
    """Writes task-log text: record lines as the house task-log formatter
    writes them, and raw lines (device output) that are no header lines."""

    def __init__(self):
        try:
            from zerith.log.norvane import TaskLogFormatter
        except ImportError:  # the logging side is not built: its line shape by hand
            self.formatter = None
            self.host = "lab1"
        else:
            self.formatter = TaskLogFormatter()
            self.logger = logging.getLogger("zerith.device")
            self.host = self.logger.makeRecord("x", logging.INFO, "x.py", 1, "x", None, None).hostname
        self.seq = itertools.count(1)
        self.lines = []

    def record(self, message):
        if self.formatter:
            rec = self.logger.makeRecord(self.logger.name, logging.INFO, "device.py", 1, message, None, None)
            self.lines.extend(line + "\n" for line in self.formatter.format(rec).split("\n"))
        else:
            n = next(self.seq)
            self.lines.append(f"{n}: {self.host}: 2024-05-01T10:20:{n % 60:02d}: %DEVICE-6-INFO: "
                              f"%[pid=1][pname=MainProcess]: {message}\n")
        return len(self.lines) - 1

    def untagged(self, message):
        self.lines.append(f"{next(self.seq)}: {self.host}: 2024-05-01T10:21:00: %DEVICE-6-INFO: {message}\n")
        return len(self.lines) - 1

    def raw(self, *texts):
        self.lines.extend(text + "\n" for text in texts)

    @property
    def text(self):
        return "".join(self.lines)


def time_of(line):
    return line.split(": ")[2].split("T")[1]


async def scan_archive(tmp_path, log, name="run.zip", **section):
    path = tmp_path / name
    if not path.exists():
        with zipfile.ZipFile(path, "w") as zf:
            zf.writestr("TaskLog.main", log.text)
    archive = Archive(path)
    rec = {"id": "1", "section_id": "sec-1", "log_file": "TaskLog.main", **section}
    reader = rb.BaseResultsParser(archive)
    reader.results.update({"meta": {"exec_host": log.host, "result_format": "yaml"},
                           "scripts": [{"meta": {"task_id": "t"}, "sections": [rec]}], "summary": {}})
    reader.parse()
    archive.results = reader
    return archive, reader.get_section("1")


@pytest.fixture
def log():
    return TaskLog()


@pytest.fixture
def cleanup():
    archives = []
    yield archives.append
    for archive in archives:
        archive.__exit__(None, None, None)


async def executions_of(tmp_path, log, cleanup, **section):
    archive, view = await scan_archive(tmp_path, log, **section)
    cleanup(archive)
    return list((await view.child_execute).values())


def test_patterns_are_the_house_expressions():
    assert rb.Pattern.pattern_command.pattern == (
        r"^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command "
        r"\'(?P<title>[\s\S]+?)\' \+\+\+$"
    )
    assert rb.Pattern.pattern_config_ping.pattern == (
        r"^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$"
    )
    assert rb.Pattern.pattern_ping_ip.pattern == r"^Target IP address: (?P<ip>[\d\.]+)$"
    assert [len(p.pattern) for p in (rb.Pattern.pattern_command, rb.Pattern.pattern_config_ping,
                                      rb.Pattern.pattern_ping_ip)] == [115, 68, 36]


@pytest.mark.parametrize(
    "kwargs, execute_type, json",
    [
        ({"execute_type": "executing"}, "execute", {"execute_type": "execute"}),
        ({"execute_type": "configure", "title": "t"}, "config", {"title": "t", "execute_type": "config"}),
        ({"execute_type": "ping", "device": "R1"}, "ping", {"execute_type": "ping", "device": "R1"}),
        ({}, None, {}),
    ],
)
def test_log_execute_normalises_its_type_and_serialises_what_it_has(kwargs, execute_type, json):
    execution = rb.LogExecute("archive", **kwargs)
    assert execution.archive == "archive"
    assert getattr(execution, "execute_type", None) == execute_type
    assert execution.to_json() == json
    assert list(execution.to_json()) == [k for k in ("execute_id", "title", "execute_type", "device") if k in json]


@pytest.mark.asyncio
async def test_a_slice_without_executions(tmp_path, log, cleanup):
    log.record("starting")
    log.record("no device work here")
    archive, view = await scan_archive(tmp_path, log)
    cleanup(archive)
    assert await view.child_execute == {}
    assert await view.all_executions() == []


@pytest.mark.asyncio
async def test_command_execution(tmp_path, log, cleanup):
    log.record("before")
    start = log.record("+++ R1: executing command 'show clock' +++")
    log.raw("show clock", "10:20:30.123 UTC Wed May 1 2024", "R1#")
    end = log.record("next record")
    archive, view = await scan_archive(tmp_path, log)
    cleanup(archive)
    (execution,) = (await view.child_execute).values()
    assert (execution.device, execution.execute_type, execution.title) == ("R1", "execute", "show clock")
    assert (execution.start_line, execution.end_line) == (start, end) and end - start == 4
    assert execution.start_time == time_of(log.lines[start])
    assert execution.stop_time == time_of(log.lines[end])
    assert not hasattr(execution, "logs")
    assert execution.parent_id == "sec-1"
    assert execution.logfile == view.logfile
    assert (execution.section_log_start, execution.section_log_size) == (0, -1)
    assert list(execution.to_json()) == ["execute_id", "title", "execute_type", "device", "start_time"]
    page = await execution.read_logs()
    assert page["file_content"] == log.lines[start:end]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "message, execute_type, title",
    [
        ("+++ R1: configure command 'hostname R1' +++", "config", "hostname R1"),
        ("+++ R1: execute command 'x' +++", "execute", "x"),
        ("+++ R1: config +++", "config", None),
        ("+++ R1 (vty 2): ping +++", "ping", None),
        ("+++ R1: configure +++", None, None),
        ("+++ R1: executing command '' +++", None, None),
    ],
)
async def test_header_messages(tmp_path, log, cleanup, message, execute_type, title):
    log.record(message)
    log.raw("output")
    log.record("closing")
    found = await executions_of(tmp_path, log, cleanup)
    if execute_type is None:
        assert found == []
        return
    (execution,) = found
    assert (execution.device, execution.execute_type, getattr(execution, "title", None)) == ("R1", execute_type, title)
    assert hasattr(execution, "logs") is (title is None)


@pytest.mark.asyncio
@pytest.mark.parametrize("after, truncated", [(9, False), (10, True)])
async def test_config_excerpt(tmp_path, log, cleanup, after, truncated):
    start = log.record("+++ R1: config +++")
    log.raw(*[f"  config line {n}   " for n in range(after)])
    log.record("closing")
    (execution,) = await executions_of(tmp_path, log, cleanup)
    if truncated:
        assert execution.logs == "".join(log.lines[start:start + 10]) + "(truncate)"
        assert execution.logs.endswith("config line 8   \n(truncate)")
    else:
        assert execution.logs == "".join(log.lines[start:start + 10]).rstrip()
        assert execution.logs.endswith("config line 8")
    assert list(execution.to_json()) == ["execute_id", "execute_type", "device", "start_time", "logs"]


@pytest.mark.asyncio
async def test_ping_takes_its_first_target_line_as_title(tmp_path, log, cleanup):
    log.record("+++ R1: ping +++")
    log.raw("Type escape sequence to abort.", "   Target IP address: 192.0.2.1  ", "Target IP address: 192.0.2.9")
    log.record("+++ R2: ping +++")
    log.raw("Target IP address: none")
    log.record("closing")
    first, second = await executions_of(tmp_path, log, cleanup)
    assert first.title == "192.0.2.1" and not hasattr(first, "logs")
    assert not hasattr(second, "title") and "Target IP address: none" in second.logs


@pytest.mark.asyncio
async def test_consecutive_executions_and_the_last_one_running_to_the_end(tmp_path, log, cleanup):
    a = log.record("+++ R1: executing command 'a' +++")
    b = log.record("+++ R2: executing command 'b' +++")
    log.raw("+++ R3: executing command 'raw' +++")  # no header: opens and closes nothing
    c = log.record("+++ R1: config +++")
    log.raw("never closed")
    first, second, last = await executions_of(tmp_path, log, cleanup)
    assert (first.title, first.start_line, first.end_line) == ("a", a, b)
    assert (second.title, second.start_line, second.end_line) == ("b", b, c)
    # No record closes the last one: it ends with the slice, and no time says when.
    assert (last.execute_type, last.start_line, last.end_line, last.stop_time) == ("config", c, len(log.lines), None)
    assert last.logs == "".join(log.lines[c:]).rstrip()


@pytest.mark.asyncio
async def test_untagged_header_lines_close_but_never_open(tmp_path, log, cleanup):
    a = log.record("+++ R1: executing command 'a' +++")
    closing = log.untagged("+++ R1: config +++")
    log.raw("x")
    log.record("end")
    (execution,) = await executions_of(tmp_path, log, cleanup)
    assert (execution.title, execution.start_line, execution.end_line) == ("a", a, closing)


@pytest.mark.asyncio
async def test_ids_are_stable_across_scans_and_change_with_the_directory(tmp_path, log, cleanup):
    log.record("+++ R1: executing command 'a' +++")
    start = log.record("+++ R1: config +++")
    log.record("end")
    archive, view = await scan_archive(tmp_path, log)
    cleanup(archive)
    first = await view.all_executions()
    assert [e["execute_id"] for e in first] == [e["execute_id"] for e in await view.all_executions()]
    assert first[1]["execute_id"] == str(uuid_module.uuid3(uuid_module.NAMESPACE_X500, view.logfile + str(start)))
    other, other_view = await scan_archive(tmp_path, log)
    cleanup(other)
    assert other.dir != archive.dir
    assert {e["execute_id"] for e in await other_view.all_executions()}.isdisjoint(e["execute_id"] for e in first)

    found = await view.get_execution(first[1]["execute_id"])
    again = await view.get_execution(first[1]["execute_id"])
    assert found is not again and isinstance(found, rb.LogExecute)
    assert {k: v for k, v in vars(found).items()} == {k: v for k, v in vars(again).items()}
    assert await view.get_execution("no-such-id") is None


@pytest.mark.asyncio
@pytest.mark.parametrize("log_size, titles", [
    (-1, ["in the slice"]),  # to the end of the file
    (-7, ["in the slice"]),
    (0, []),  # an empty slice, as the section's log pages read it
])
async def test_slice_bounds(tmp_path, log, cleanup, log_size, titles):
    log.record("+++ R0: executing command 'before the slice' +++")
    log.record("x")
    offset = len(log.text.encode())
    log.record("+++ R1: executing command 'in the slice' +++")
    log.record("end")
    found = await executions_of(tmp_path, log, cleanup, log_start=offset, log_size=log_size)
    assert [e.title for e in found] == titles
    assert [e.start_line for e in found] == [0] * len(titles)


@pytest.mark.asyncio
@pytest.mark.parametrize("where", ["start", "middle", "end", "past the end"])
async def test_an_empty_slice_has_no_lines_and_no_executions(tmp_path, log, cleanup, where):
    log.record("+++ R1: executing command 'a' +++")
    log.raw("output")
    log.record("+++ R1: config +++")
    log.record("end")
    size = len(log.text.encode())
    log_start = {"start": 0, "middle": len(log.lines[0].encode()), "end": size, "past the end": size + 10}[where]
    archive, view = await scan_archive(tmp_path, log, log_start=log_start, log_size=0)
    cleanup(archive)
    assert await view.child_execute == {}
    assert await view.all_executions() == []
    # Not even an execution that a scan from there to the end of the file finds.
    whole, whole_view = await scan_archive(tmp_path, log, log_start=log_start, log_size=-1)
    cleanup(whole)
    for found in await whole_view.all_executions():
        assert await view.get_execution(found["execute_id"]) is None
    assert (await view.read_log_lines())["file_content"] == []
    assert (await view.read_logs())["file_content"] == ""


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", ["killed after a line", "killed inside a line", "slice ends", "robot"])
async def test_an_execution_that_runs_to_the_end_of_its_slice_ends_there(tmp_path, log, cleanup, ending):
    log.record("starting")
    start = log.record("+++ R1: executing command 'show tech' +++")
    log.raw("show tech", "----- show version -----")
    if ending == "robot":
        # The section's messages end in the execution's output.
        messages = "".join(f'<msg timestamp="t" level="INFO">{escape(line.rstrip())}</msg>' for line in log.lines)
        path = tmp_path / "robot.zip"
        with zipfile.ZipFile(path, "w") as zf:
            zf.writestr("output.xml", f'<?xml version="1.0"?><robot><suite><test id="s1-t1"><kw name="Run">'
                                      f"{messages}</kw></test></suite></robot>")
        archive = Archive(path)
        cleanup(archive)
        reader = rb.BaseResultsParser(archive)
        reader.results.update({"meta": {"exec_host": log.host, "result_format": "robot"}, "summary": {},
                               "scripts": [{"meta": {"task_id": "t"}, "sections": [
                                   record(1, section_type="testcase", section_id="s1-t1", log_file="")]}]})
        reader.parse()
        archive.results = reader
        (execution,) = (await reader.get_section("1").child_execute).values()
        assert (execution.start_line, execution.end_line, execution.stop_time) == (start, len(log.lines), None)
        return
    log_size = -1
    if ending == "killed inside a line":
        log.lines[-1] = log.lines[-1].rstrip("\n")  # the job died while the device answered
    if ending == "slice ends":
        # The next section's first record follows the slice: it is no line of this one.
        log_size = len(log.text.encode())
        log.record("+++ R2: executing command 'next section' +++")
        log.record("end")
    section_lines = log.lines[:start + 3]
    archive, view = await scan_archive(tmp_path, log, log_size=log_size)
    cleanup(archive)
    (execution,) = (await view.child_execute).values()
    assert execution.title == "show tech"
    assert (execution.start_line, execution.end_line, execution.stop_time) == (start, len(section_lines), None)
    assert [e["execute_id"] for e in await view.all_executions()] == [execution.execute_id]
    found = await view.get_execution(execution.execute_id)
    assert (found.start_line, found.end_line) == (start, len(section_lines))
    # Its lines are the rest of the slice.
    assert (await execution.read_logs())["file_content"] == section_lines[start:]


@pytest.mark.asyncio
@pytest.mark.parametrize("word", ["ascii", "größe ✓"], ids=["ascii", "multi-byte"])
@pytest.mark.parametrize("into_closing_line, closed", [(0, False), (1, True)])
async def test_a_line_belongs_to_the_slice_when_it_starts_inside_it(tmp_path, log, cleanup, word,
                                                                     into_closing_line, closed):
    log.record(f"before the slice {word}")
    first = log.record(f"+++ R1: executing command 'a {word}' +++")
    log.raw(f"output {word}")
    second = log.record(f"+++ R1: executing command 'b {word}' +++")
    log.raw(f"output {word}")
    closing = log.record(f"closes b {word}")
    log.record("end")
    log_start = len("".join(log.lines[:first]).encode())
    # The slice ends where the closing line begins, or one byte into it.
    log_size = len("".join(log.lines[first:closing]).encode()) + into_closing_line
    found = await executions_of(tmp_path, log, cleanup, log_start=log_start, log_size=log_size)
    assert [e.title.split()[0] for e in found] == ["a", "b"]
    # Lines are numbered from the slice's start, and an execution reads its own lines back.
    assert (found[0].start_line, found[0].end_line) == (0, second - first)
    page = await found[0].read_logs()
    assert page["file_content"] == log.lines[first:second]
    # The closing line closes b when it starts inside the slice; else b runs to the slice's end,
    # which is where that line begins.
    assert (found[1].start_line, found[1].end_line) == (second - first, closing - first)
    assert found[1].stop_time == (time_of(log.lines[closing]) if closed else None)
    assert (await found[1].read_logs())["file_content"] == log.lines[second:closing]


@pytest.mark.asyncio
async def test_bytes_that_do_not_decode_are_replaced_not_fatal(tmp_path, log, cleanup):
    log.record("+++ R1: executing command 'show <ff>' +++")
    log.record("+++ R1: config +++")
    log.raw("bad <ff> byte")
    log.record("end")
    with zipfile.ZipFile(tmp_path / "run.zip", "w") as zf:
        zf.writestr("TaskLog.main", log.text.encode().replace(b"<ff>", b"\xff"))
    command, config = await executions_of(tmp_path, log, cleanup)
    assert command.title == "show \ufffd"
    assert config.logs.endswith("bad \ufffd byte")


@pytest.mark.asyncio
async def test_a_section_without_execution_host_finds_no_executions(tmp_path, log, cleanup):
    log.record("+++ R1: executing command 'a' +++")
    log.record("end")
    archive, view = await scan_archive(tmp_path, log)
    cleanup(archive)
    view.host = None  # what a results document without exec_host gives
    assert await view.child_execute == {}
    assert await view.all_executions() == []


@pytest.mark.asyncio
async def test_scan_refuses_bad_log_paths(tmp_path, log, cleanup):
    log.record("x")
    with pytest.raises(FileNotFoundError):
        await executions_of(tmp_path, log, cleanup, log_file="")
    with pytest.raises(ValueError, match="outside the archive directory"):
        await executions_of(tmp_path, log, cleanup, log_file="../../../../etc/passwd")


@pytest.mark.asyncio
@pytest.mark.parametrize("where", ["subclass", "class"])
async def test_a_replaced_line_test_is_honoured(tmp_path, log, cleanup, monkeypatch, where):
    own_prefix, own_time = rb.LogSection._has_line_prefix, rb.LogSection._get_time

    def strict_prefix(self, line):
        return own_prefix(self, line) and "R9" not in line

    def marked_time(self, line):
        return f"at {own_time(self, line)}"

    log.record("+++ R1: executing command 'a' +++")
    log.record("+++ R9: executing command 'b' +++")
    log.record("end")
    archive, view = await scan_archive(tmp_path, log)
    cleanup(archive)
    if where == "subclass":
        cls = type("StrictSection", (rb.LogSection,), {"_has_line_prefix": strict_prefix, "_get_time": marked_time})
    else:  # the module's own class, changed in place by a host
        monkeypatch.setattr(rb.LogSection, "_has_line_prefix", strict_prefix)
        monkeypatch.setattr(rb.LogSection, "_get_time", marked_time)
        cls = rb.LogSection
    strict = cls(archive, view.data, view.host)
    assert [e["title"] for e in await strict.all_executions()] == ["a"]
    found = await strict.get_execution((await strict.all_executions())[0]["execute_id"])
    assert found.end_line == 2  # the R9 line is no header for it
    assert found.start_time == f"at {time_of(log.lines[0])}"
    assert found.stop_time == f"at {time_of(log.lines[2])}"


@pytest.mark.asyncio
async def test_robot_run_scans_message_lines(tmp_path):
    output = (
        '<?xml version="1.0"?><robot><suite>'
        '<test id="s1-t1"><kw name="Run">'
        '<msg timestamp="t1" level="INFO">1: lab1: 2024-05-01T10:20:01: %D-6-I: %[pid=1]: +++ R1: config +++</msg>'
        '<msg timestamp="t2" level="INFO">hostname R1\ninterface Gi0/1</msg>'
        '<msg timestamp="t3" level="INFO"/>'
        '<msg timestamp="t4" level="INFO">2: lab1: 2024-05-01T10:20:02: %D-6-I: %[pid=1]: done</msg>'
        '</kw></test>'
        '<test id="s1-t2"><kw name="Run">'
        '<msg timestamp="t5" level="INFO">3: lab1: 2024-05-01T10:20:03: %D-6-I: %[pid=1]: +++ R2: config +++</msg>'
        '<msg timestamp="t6" level="INFO">4: lab1: 2024-05-01T10:20:04: %D-6-I: %[pid=1]: done</msg>'
        '</kw></test></suite></robot>'
    )
    path = tmp_path / "robot.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("output.xml", output)
    archive = Archive(path)
    try:
        reader = rb.BaseResultsParser(archive)
        reader.results.update({"meta": {"exec_host": "lab1", "result_format": "robot"}, "summary": {},
                               "scripts": [{"meta": {"task_id": "t"}, "sections": [
                                   record(1, section_type="testcase", section_id="s1-t1", log_file=""),
                                   record(2, section_type="testcase", section_id="s1-t2", log_file="")]}]})
        reader.parse()
        archive.results = reader
        (first,) = await reader.get_section("1").all_executions()
        (second,) = await reader.get_section("2").all_executions()
        assert first["execute_id"] == second["execute_id"] == str(uuid_module.uuid3(uuid_module.NAMESPACE_X500, "0"))
        assert first["logs"] == (
            "1: lab1: 2024-05-01T10:20:01: %D-6-I: %[pid=1]: +++ R1: config +++\nhostname R1\ninterface Gi0/1"
        )
        found = await reader.get_section("1").get_execution(first["execute_id"])
        assert (found.start_line, found.end_line, found.stop_time) == (0, 4, "10:20:02")
    finally:
        archive.__exit__(None, None, None)


class Engine:
    """A pattern that only the expression engine can apply (no known text)."""

    def __init__(self, compiled):
        self.match = compiled.match


TRICKY_MESSAGES = [
    "+++ R1: executing command 'show clock' +++",
    "+++ R1:: executing command 'a' +++",
    "+++ R1:x: execute command 'a' +++",
    "+++ R1: executing command 'a' then: configure command 'b' +++",
    "+++ R1: executing command 'x: executing command '' +++",
    "+++ R1: executing command 'it's' +++",
    "+++ R1 (vty 2): configure command 'int Gi0/1\tdesc x' +++",
    "+++ R1: executing command '' +++",
    "+++ : executing command 'a' +++",
    "+++  R1: executing command 'a' +++",
    "+++ R1: executing command ' ' +++",
    "+++ R1: config +++",
    "+++ R1:: config +++",
    "+++ R1: x: ping +++",
    "+++ R1: configure +++",
    "+++ : ping +++",
    "+++ R1\x1fx: ping +++",
    "+++ R1: ping  +++",
    "+++ R1: executing command 'a' +++ trailing",
    "+++ Ré1: executing command 'ça va' +++",
    "+++ R1\u00a0x: config +++",
    # Characters that share their first UTF-8 bytes with whitespace but are none.
    "+++ R\u3001x: config +++",
    "+++ R\u2030x: executing command '\u200b' +++",
    "+++ \u200bR1: ping +++",
    "+++ R\u180e1 x: ping +++",
]
# Every whitespace character of the expression engine's \s (str.isspace), but
# the line end, where the native matcher must cut a device or keep a title.
WHITESPACE = [chr(c) for c in range(0x110000) if chr(c).isspace() and chr(c) != "\n"]
TRICKY_MESSAGES += [
    message
    for space in WHITESPACE
    for message in (
        f"+++ R1{space}x: config +++",
        f"+++ {space}R1: ping +++",
        f"+++ Ré{space}1: executing command 'a{space}b' +++",
        f"+++ Rö1:{space}x: executing command 'ü' +++",
    )
]


@pytest.mark.asyncio
async def test_opening_matches_agree_with_the_expression_engine(tmp_path, log, cleanup, monkeypatch):
    for message in TRICKY_MESSAGES:
        log.record(message)
    log.record("end")
    archive, view = await scan_archive(tmp_path, log)
    cleanup(archive)

    def summary(executions):
        return [(e.start_line, e.device, e.execute_type, getattr(e, "title", None), getattr(e, "logs", None))
                for e in executions.values()]

    direct = summary(await view.child_execute)

    class EnginePattern:
        pattern_command = Engine(rb.Pattern.pattern_command)
        pattern_config_ping = Engine(rb.Pattern.pattern_config_ping)
        pattern_ping_ip = rb.Pattern.pattern_ping_ip

    monkeypatch.setattr(rb, "Pattern", EnginePattern)
    assert summary(await view.child_execute) == direct
    assert len(direct) > 10


class Counted:
    """The module's own expression, each call of its match kept."""

    def __init__(self, compiled, calls):
        self.pattern, self.flags = compiled.pattern, compiled.flags
        self._compiled, self._calls = compiled, calls

    def match(self, text):
        self._calls.append(text)
        return self._compiled.match(text)


@pytest.mark.asyncio
async def test_non_ascii_headers_are_matched_without_the_expression_engine(tmp_path, log, cleanup, monkeypatch):
    # The engine's backtracking is quadratic in a line's length: a long
    # non-ASCII header line would hold the event loop for seconds.
    calls = []

    class CountedPattern:
        pattern_command = Counted(rb.Pattern.pattern_command, calls)
        pattern_config_ping = Counted(rb.Pattern.pattern_config_ping, calls)
        pattern_ping_ip = rb.Pattern.pattern_ping_ip

    monkeypatch.setattr(rb, "Pattern", CountedPattern)
    log.record("+++ Ré1: executing command '" + "é" * 2000 + "' +++")
    log.record("+++ R1 (vty ✓): config +++")
    log.record("+++ Ré1: " + "é: " * 2000 + "nothing here +++")
    log.record("end")
    found = await executions_of(tmp_path, log, cleanup)
    assert [(e.device, e.execute_type, getattr(e, "title", None)) for e in found] == [
        ("Ré1", "execute", "é" * 2000), ("R1", "config", None)]
    assert calls == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "prefix, opens",
    [("éx", True), ("…x", True), ("x…", True), ("éé", True), ("é", False), ("…", False)],
)
async def test_untagged_message_text_starts_at_the_third_character(tmp_path, log, cleanup, prefix, opens):
    # A header line without "]: " is read from its third character, counted
    # as characters, not as bytes of its encoding.
    log.raw(f"{prefix}+++ R1 {log.host}: a: b: c: config +++")
    log.record("end")
    found = await executions_of(tmp_path, log, cleanup)
    assert [(e.start_line, e.device, e.execute_type) for e in found] == ([(0, "R1", "config")] if opens else [])


@pytest.mark.asyncio
async def test_the_scan_calls_what_the_module_holds_when_it_runs(tmp_path, log, cleanup, monkeypatch):
    log.record("+++ R1: executing command 'a' +++")
    log.record("end")
    archive, view = await scan_archive(tmp_path, log)
    cleanup(archive)
    made = []

    class Recorded(rb.LogExecute):
        def __init__(self, archive, **kwargs):
            made.append(list(kwargs))
            super().__init__(archive, **kwargs)

    monkeypatch.setattr(rb, "LogExecute", Recorded)
    monkeypatch.setattr(rb, "uuid", types.SimpleNamespace(NAMESPACE_X500="ns", uuid3=lambda ns, name: f"{ns}/{name}"))
    (execution,) = (await view.child_execute).values()
    assert isinstance(execution, Recorded)
    assert made == [["start_line", "start_time", "logfile", "parent_id", "execute_id", "section_log_start",
                     "section_log_size", "device", "execute_type", "title"]]
    assert execution.execute_id == f"ns/{view.logfile}0"
    assert execution.execute_type == "execute"


@pytest.mark.asyncio
async def test_the_scan_calls_a_uuid3_replaced_in_the_uuid_module(tmp_path, log, cleanup, monkeypatch):
    log.record("+++ R1: executing command 'a' +++")
    log.record("end")
    archive, view = await scan_archive(tmp_path, log)
    cleanup(archive)
    monkeypatch.setattr(uuid_module, "uuid3", lambda ns, name: f"replaced/{name}")
    (execution,) = (await view.child_execute).values()
    assert execution.execute_id == f"replaced/{view.logfile}0"


@pytest.mark.asyncio
async def test_execution_ids_are_the_interpreters_uuid3_for_every_name_length(tmp_path, log, cleanup):
    log.record("+++ R1: config +++")
    log.record("end")
    path = tmp_path / "names.zip"
    names = ["n" * n + ".log" for n in range(1, 80)]
    with zipfile.ZipFile(path, "w") as zf:
        for name in names:
            zf.writestr(name, log.text)
    archive = Archive(path)
    cleanup(archive)
    await archive.extract_archive()
    for name in names:
        view = rb.LogSection(archive, {"id": "1", "log_file": name}, log.host)
        archive.results = types.SimpleNamespace(results={"meta": {}})
        (execution,) = (await view.child_execute).values()
        assert execution.execute_id == str(uuid_module.uuid3(uuid_module.NAMESPACE_X500, view.logfile + "0"))


# --- The scan reads its slice in pieces ----------------------------------------

import tracemalloc

READ_PIECE = 1 << 20  # what the scan reads at a time


async def stored_archive(tmp_path, cleanup, data, host):
    path = tmp_path / "stored.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("TaskLog.main", data)
    archive = Archive(path)
    cleanup(archive)
    await archive.extract_archive()
    archive.results = types.SimpleNamespace(results={"meta": {}})
    return archive, lambda **rec: rb.LogSection(archive, {"id": "1", "log_file": "TaskLog.main", **rec}, host)


def summary_of(executions):
    return [(e.start_line, e.end_line, e.start_time, e.stop_time, e.device, e.execute_type,
             getattr(e, "title", None), getattr(e, "logs", None)) for e in executions.values()]


@pytest.mark.asyncio
@pytest.mark.parametrize("word, eol", [("ascii", "\n"), ("größe✓𝄞", "\n"), ("größe✓𝄞", "\r\n")],
                         ids=["ascii", "multi-byte", "crlf"])
@pytest.mark.parametrize("bounded", [False, True], ids=["to-the-end", "bounded"])
async def test_a_piece_boundary_anywhere_in_a_line_changes_nothing(tmp_path, log, cleanup, word, eol, bounded):
    # A first line of exactly one piece; a slice starting k bytes into it puts
    # the boundary k bytes into what follows, a config execution, a command
    # execution and a last line without a newline.
    log.raw("p" * (READ_PIECE - 1))
    config = log.record(f"+++ R-{word}: config +++")
    log.raw(*(f"output {word} {n}{eol[:-1]}" for n in range(3)))
    command = log.record(f"+++ R1: executing command 'show {word}' +++")
    log.raw(f"{word}{eol[:-1]}")
    closing = log.record(f"done {word}")
    text = log.text[:-1]
    tail = len(text.encode()) - READ_PIECE
    archive, section = await stored_archive(tmp_path, cleanup, text.encode(), log.host)
    lines = log.lines[:-1] + [log.lines[-1][:-1]]
    expected = [(config, command, time_of(lines[config]), time_of(lines[command]), f"R-{word}", "config", None,
                 "".join(lines[config:command]).rstrip()),
                (command, closing, time_of(lines[command]), time_of(lines[closing]), "R1", "execute",
                 f"show {word}", None)]
    for k in range(1, tail + 1):
        size = READ_PIECE - k + tail - 2 if bounded else -1  # bounded: ends inside the last line
        found = await section(log_start=k, log_size=size).child_execute
        assert summary_of(found) == expected, k


@pytest.mark.asyncio
async def test_the_scan_keeps_no_copy_of_the_log(tmp_path, log, cleanup):
    log.record("+++ R1: config +++")
    block = "".join(f"output line {n} of a long device answer, größe ✓\n" for n in range(10000))
    for n in range(60):  # about 35 MB with 60 executions
        log.raw(block[:-1])
        log.record(f"+++ R{n}: executing command 'show {n}' +++")
    log.record("end")
    data = log.text.encode()
    assert len(data) > 30 * READ_PIECE
    archive, section = await stored_archive(tmp_path, cleanup, data, log.host)
    del data, block
    view = section()
    await view.child_execute  # anything made once per process is made now
    tracemalloc.start()
    try:
        found = await view.child_execute
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(found) == 61
    # Two pieces in flight and the executions: nothing that grows with the log.
    assert peak < 4 * READ_PIECE, peak


@pytest.mark.asyncio
@pytest.mark.parametrize("line, title", [
    ("Target IP address: 192.0.2.1", "192.0.2.1"),
    ("Target IP address: ١٩٢.٠.٢.١", "١٩٢.٠.٢.١"),  # the expression's \d takes every decimal digit
    ("Target IP address: 192.0.2.1 x", None),
    ("Target IP address: 192.0.2.1✓", None),
    ("Target IP address: ", None),
    ("target IP address: 192.0.2.1", None),
])
async def test_ping_targets_are_read_as_the_expression_reads_them(tmp_path, log, cleanup, line, title):
    log.record("+++ R1: ping +++")
    log.raw(line)
    log.record("end")
    (execution,) = await executions_of(tmp_path, log, cleanup)
    assert getattr(execution, "title", None) == title
    found = rb.Pattern.pattern_ping_ip.match(line.strip())  # the engine agrees
    assert (found.group("ip") if found else None) == title


@pytest.mark.asyncio
@pytest.mark.parametrize("log_file, error", [("TaskLog.main", None), ("missing.log", FileNotFoundError)])
@pytest.mark.parametrize("enabled", [True, False])
async def test_the_scan_leaves_the_collector_as_it_found_it(tmp_path, log, cleanup, log_file, error, enabled):
    log.record("+++ R1: config +++")
    log.record("end")
    archive, view = await scan_archive(tmp_path, log, log_file=log_file)
    cleanup(archive)
    if not enabled:
        gc.disable()
    try:
        if error:
            with pytest.raises(error):
                await view.child_execute
        else:
            assert len(await view.child_execute) == 1
        assert gc.isenabled() is enabled
    finally:
        gc.enable()
