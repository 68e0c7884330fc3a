"""Live sections from reporter events and the test-suite tree: zerith.log.commands.parser.live."""

import asyncio
import collections.abc
import concurrent.futures
import datetime
import logging
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from zerith.log.commands.parser import live
from zerith.log.commands.parser.live import SectionHandler

LOGGER = "zerith.log.commands.parser.live"
START = datetime.datetime(2020, 3, 19, 10, 9, 18, 519381)
STOP = datetime.datetime(2020, 3, 19, 10, 9, 48, 535426)
ABSENT = object()  # marks an event key to leave out
LOG_KEYS = ("log_file", "log_start", "log_size")
PLUS_FIVE = datetime.timezone(datetime.timedelta(hours=5))


class Result:
    """A reporter result: `value` is what the clients see as text."""

    def __init__(self, value, reason=None, data=None):
        self.value, self.reason, self.data = value, reason, data


class Verdict:
    """A result value that is not text itself (the reporter's enumerations)."""

    def __init__(self, word):
        self.word = word

    def __str__(self):
        return self.word


class Node:
    """A test-suite tree node: attributes are exactly the keywords given."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def node(seq, type="section", name=None, **attrs):
    defaults = dict(seq_num=seq, fullid=f"f{seq}", name=name or f"n{seq}", type=type,
                    starttime=START, stoptime=STOP, runtime=30.0, result=Result("passed"))
    defaults.update(attrs)
    return Node(**defaults)


def event(**overrides):
    base = {"event": "start_section", "seq_num": 4, "parent_seq_num": 3, "type": "Section",
            "name": "setup", "fullid": "1.2.4"}
    base.update(overrides)
    return {k: v for k, v in base.items() if v is not ABSENT}


@pytest.fixture
def handler():
    return SectionHandler()


class TestModule:
    def test_module_contents(self):
        assert live.logger is logging.getLogger(LOGGER)
        assert live.logging is logging
        assert live.traceback is sys.modules["traceback"]
        assert SectionHandler.__bases__ == (object,)
        assert SectionHandler.__module__ == LOGGER

    def test_new_handler_has_empty_table(self, handler):
        assert handler.tasks == {}
        assert SectionHandler().tasks is not handler.tasks

    def test_arguments_by_position_or_name(self, handler):
        ev = event(stoptime=STOP, runtime=1.0)
        assert handler.parse_section(section=ev) == SectionHandler.parse_section(handler, ev)
        assert SectionHandler._process_datetime(dt=START) == "2020-03-19T10:09:18"
        assert handler.parse_testsuite(testsuite=None) == []
        assert handler.parse_testsuite_section(section=node(2), parent={"id": "1"})[0]["id"] == "2"
        with pytest.raises(TypeError):
            handler.parse_section()
        with pytest.raises(TypeError):
            handler.parse_section(ev, ev)
        with pytest.raises(TypeError):
            handler.parse_testsuite_section(node(2))


class TestProcessDatetime:
    @pytest.mark.parametrize("falsy", [None, "", 0, False])
    def test_falsy_gives_none(self, falsy):
        assert SectionHandler._process_datetime(falsy) is None

    @pytest.mark.parametrize(
        "value, text",
        [
            (START, "2020-03-19T10:09:18"),
            (datetime.date(2021, 1, 2), "2021-01-02T00:00:00"),
            (datetime.datetime(2021, 1, 2, 3, 4, 5, tzinfo=PLUS_FIVE), "2021-01-02T03:04:05"),
        ],
    )
    def test_formats_fields_as_carried(self, handler, value, text):
        assert handler._process_datetime(value) == text

    def test_truthy_non_date_fails(self):
        with pytest.raises(AttributeError):
            SectionHandler._process_datetime("yesterday")


class TestEventSections:
    def test_finished_section_with_every_key(self, handler):
        handler.tasks["/run/task.log"] = "7"
        ev = event(starttime=START, stoptime=STOP, runtime=30.016045,
                   result=Result(Verdict("passed"), "all good", {"k": 1}),
                   xref={"file": "/src/t.py", "line": 12}, logfile="/run/sec.log",
                   logs={"file": "/run/task.log", "begin": 120, "size": 300})
        section = handler.parse_section(ev)
        assert list(section.items()) == [
            ("event", "start_section"), ("id", "4"), ("parent_id", "3"),
            ("section_type", "section"), ("section_name", "setup"), ("fullid", "1.2.4"),
            ("start_time", "2020-03-19T10:09:18"), ("result", "passed"),
            ("result_reason", "all good"), ("result_data", {"k": 1}),
            ("stop_time", "2020-03-19T10:09:48"), ("run_time", 30.016045),
            ("source_file", "/src/t.py"), ("source_line", 12), ("logfile", "/run/sec.log"),
            ("log_file", "/run/task.log"), ("log_start", 120), ("log_size", 300), ("task_id", "7"),
        ]
        assert section["result_data"] is ev["result"].data

    def test_minimal_running_section(self, handler):
        section = handler.parse_section(event(parent_seq_num=ABSENT, fullid=ABSENT))
        assert list(section.items()) == [
            ("event", "start_section"), ("id", "4"), ("parent_id", None),
            ("section_type", "section"), ("section_name", "setup"), ("fullid", None),
            ("result", "running"),
        ]

    def test_running_section_keeps_its_reported_result_details(self, handler):
        section = handler.parse_section(event(result=Result("passed", "why", [1])))
        assert section["result"] == "running"
        assert (section["result_reason"], section["result_data"]) == ("why", [1])
        assert "stop_time" not in section and "run_time" not in section

    @pytest.mark.parametrize("stopped, text", [(True, ""), (False, "running")])
    def test_result_none(self, handler, stopped, text):
        ev = event(result=None, **({"stoptime": STOP, "runtime": 2} if stopped else {}))
        section = handler.parse_section(ev)
        assert section["result"] == text
        assert "result_reason" not in section and "result_data" not in section

    @pytest.mark.parametrize(
        "value, parent_id", [(9, "9"), ("9", "9"), (None, None), (ABSENT, None), (2.5, 2.5)]
    )
    def test_parent_id(self, handler, value, parent_id):
        section = handler.parse_section(event(parent_seq_num=value))
        assert list(section)[2] == "parent_id"
        assert section["parent_id"] == parent_id
        assert type(section["parent_id"]) is type(parent_id)

    @pytest.mark.parametrize("type_, name", [("step", "17 open port"), ("STEP", "17 open port"),
                                             ("Step", "17 open port"), ("Testcase", "open port")])
    def test_step_names(self, handler, type_, name):
        section = handler.parse_section(event(type=type_, id=17, name="open port"))
        assert section["section_type"] == type_.lower()
        assert section["section_name"] == name

    @pytest.mark.parametrize("starttime", [ABSENT, None, ""])
    def test_no_start_time(self, handler, starttime):
        section = handler.parse_section(event(starttime=starttime, stoptime=STOP, runtime=1,
                                              result=Result("passed")))
        assert list(section) == [
            "event", "id", "parent_id", "section_type", "section_name", "fullid",
            "result", "result_reason", "result_data", "stop_time", "run_time",
        ]

    def test_falsy_stop_time_means_running(self, handler):
        section = handler.parse_section(event(stoptime="", result=Result("failed")))
        assert section["result"] == "running" and "run_time" not in section

    @pytest.mark.parametrize("xref, expected", [
        ({}, None), (None, None), ({"file": "a.py"}, ("a.py", 0)), ({"line": 3}, ("", 3)),
    ])
    def test_source_reference(self, handler, xref, expected):
        section = handler.parse_section(event(xref=xref))
        found = None
        if "source_file" in section:
            found = (section["source_file"], section["source_line"])
        assert found == expected
        assert ("source_line" in section) == (expected is not None)

    @pytest.mark.parametrize("kind", ["start_task", "stop_task"])
    def test_task_event_stores_its_id_and_whole_log(self, handler, kind):
        ev = event(event=kind, type="task", seq_num=12, logfile="/r/t.log")
        section = handler.parse_section(ev)
        assert handler.tasks == {"/r/t.log": "12"}
        assert list(section)[-4:] == ["logfile", "log_file", "log_start", "log_size"]
        assert [section[k] for k in LOG_KEYS] == ["/r/t.log", 0, -1]
        assert "task_id" not in section

    def test_task_event_with_logs_takes_the_slice_and_its_own_id(self, handler):
        section = handler.parse_section(event(event="stop_task", seq_num=12, logfile="/r/t.log",
                                              logs={"file": "/r/t.log", "begin": 5}))
        assert list(section)[-5:] == ["logfile", "log_file", "log_start", "log_size", "task_id"]
        assert [section[k] for k in ("log_file", "log_start", "log_size", "task_id")] == \
            ["/r/t.log", 5, -1, "12"]

    def test_task_event_with_falsy_logfile_still_stored(self, handler):
        section = handler.parse_section(event(event="start_task", seq_num=1, logfile=""))
        assert handler.tasks == {"": "1"}
        assert "logfile" not in section and section["log_file"] == ""

    def test_later_task_event_wins(self, handler):
        handler.parse_section(event(event="start_task", seq_num=1, logfile="/t.log"))
        handler.parse_section(event(event="start_task", seq_num=2, logfile="/t.log"))
        assert handler.tasks == {"/t.log": "2"}

    def test_task_id_from_events_and_walks(self, handler):
        slice_ = {"logs": {"file": "/r/t.log"}}
        assert "task_id" not in handler.parse_section(event(**slice_))
        handler.parse_section(event(event="start_task", seq_num=8, logfile="/r/t.log"))
        assert handler.parse_section(event(**slice_))["task_id"] == "8"
        handler.parse_testsuite(node(1, "testsuite", tasks=[node(5, "task", logfile="/r/t.log")]))
        assert handler.parse_section(event(**slice_))["task_id"] == 5

    def test_unhashable_log_file_gives_no_task_id(self, handler):
        section = handler.parse_section(event(logs={"file": ["not", "hashable"]}))
        assert section["log_file"] == ["not", "hashable"] and "task_id" not in section

    def test_other_event_names_take_no_task_branch(self, handler):
        section = handler.parse_section(event(event="start_section", logfile="/s.log"))
        assert handler.tasks == {} and "log_file" not in section

    def test_event_is_left_alone(self, handler):
        ev = event(event="start_task", logfile="/t.log", logs={"file": "/t.log"},
                   xref={"file": "x"})
        before = {k: (dict(v) if isinstance(v, dict) else v) for k, v in ev.items()}
        handler.parse_section(ev)
        assert ev == before

    def test_ids_and_results_take_their_text_form(self, handler):
        class Shown(str):
            """Text whose text form differs from itself (as str-based enumerations' may)."""

            def __str__(self):
                return f"shown-{str.__str__(self)}"

        ev = event(seq_num=Shown("4"), stoptime=STOP, runtime=1, result=Result(Shown("passed")))
        section = handler.parse_section(ev)
        assert (section["id"], section["result"]) == ("shown-4", "shown-passed")
        assert type(section["id"]) is str and type(section["result"]) is str
        root = node(Shown("1"), "testsuite", result=Result(Shown("failed")),
                    tasks=[node(Shown("2"), "task", logfile="/t", result=Result(Shown("ok")))])
        records = handler.parse_testsuite(root)
        assert [(r["id"], r["parent_id"], r["result"]) for r in records] == [
            ("shown-1", None, "shown-failed"), ("shown-2", "shown-1", "shown-ok")]

    def test_any_mapping_type(self, handler):
        class Event(collections.abc.Mapping):
            def __init__(self, data):
                self.data = data

            def __getitem__(self, key):
                return self.data[key]

            def __iter__(self):
                return iter(self.data)

            def __len__(self):
                return len(self.data)

        plain = handler.parse_section(event(stoptime=STOP, runtime=3))
        assert handler.parse_section(Event(event(stoptime=STOP, runtime=3))) == plain


class TestEventErrors:
    @pytest.mark.parametrize(
        "ev, error",
        [
            (event(seq_num=ABSENT), "'seq_num'"),
            (event(event=ABSENT), "'event'"),
            (event(type=ABSENT), "'type'"),
            (event(name=ABSENT), "'name'"),
            (event(type="step"), "'id'"),
            (event(stoptime=STOP), "'runtime'"),
            (event(event="stop_task"), "'logfile'"),
            (event(logs={"begin": 0}), "'file'"),
            (event(type=3), "'int' object has no attribute 'lower'"),
            (event(result=Result.__new__(Result)), "'Result' object has no attribute 'value'"),
            (event(starttime="yesterday"), "'str' object has no attribute 'strftime'"),
            (event(xref=["a.py"]), "'list' object has no attribute 'get'"),
            (None, "'NoneType' object is not subscriptable"),
        ],
    )
    def test_error_result(self, handler, caplog, ev, error):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        result = handler.parse_section(ev)
        assert list(result.items()) == [("error", error), ("section", str(ev))]
        records = [r for r in caplog.records if r.name == LOGGER]
        assert [r.levelno for r in records] == [logging.DEBUG]
        assert error in records[0].getMessage()
        assert handler.tasks == {}

    def test_error_keeps_task_entry_already_stored(self, handler):
        ev = event(event="start_task", seq_num=6, logfile="/t.log", logs={"size": 1})
        assert handler.parse_section(ev) == {"error": "'file'", "section": str(ev)}
        assert handler.tasks == {"/t.log": "6"}

    def test_traceback_names_frames_of_failing_python_code(self, handler, caplog):
        class Exploding:
            @property
            def value(self):
                raise ValueError("no verdict yet")

        caplog.set_level(logging.DEBUG, logger=LOGGER)
        assert handler.parse_section(event(result=Exploding()))["error"] == "no verdict yet"
        text = caplog.records[-1].getMessage()
        assert text.startswith("Traceback (most recent call last):")
        assert "in value" in text and text.rstrip().endswith("ValueError: no verdict yet")

    def test_unprintable_event_and_error_still_give_a_result(self, handler):
        class Grumpy(dict):
            def __str__(self):
                raise RuntimeError("no text")

        class BadError(Exception):
            def __str__(self):
                raise RuntimeError("no text either")

        class Raising:
            @property
            def value(self):
                raise BadError()

        result = handler.parse_section(Grumpy(event(result=Raising())))
        assert result == {"error": "<unprintable BadError object>",
                          "section": "<unprintable Grumpy object>"}

    def test_errors_outside_the_ordinary_family_pass(self, handler):
        class Halt(BaseException):
            pass

        class Halting:
            @property
            def value(self):
                raise Halt()

        with pytest.raises(Halt):
            handler.parse_section(event(result=Halting()))


def task_tree():
    """Root, one task (seq 5) whose section has processors, plugins and sections."""
    proc_a = node(20, "processor", sections=[node(21)])
    proc_b = node(22, "Processor")
    plugin = node(30, "plugin", logfile="/r/plugin.log", logs={"file": "/old", "begin": 9},
                  sections=[node(31, logs={"file": "/r/plugin.log", "begin": 4, "size": 8})])
    step = node(12, "Step", name="press", id="s-1")
    in_task_log = node(13, logs={"file": "/r/task.log", "begin": 100})
    unknown_log = node(14, logs={"file": "/r/other.log"})
    section = node(11, processors={"pre": [proc_a], "post": [proc_b]}, plugins={"p": [plugin]},
                   sections=[step, in_task_log, unknown_log])
    task = node(5, "task", logfile="/r/task.log", logs={"file": "/stale", "begin": 1, "size": 2},
                sections=[section])
    return node(1, "TestSuite", tasks=[task]), task, plugin


class TestTreeWalk:
    @pytest.mark.parametrize("root", [None, 0, ""])
    def test_falsy_root(self, handler, root):
        handler.tasks["/keep"] = 1
        assert handler.parse_testsuite(root) == []
        assert handler.tasks == {"/keep": 1}

    def test_root_only(self, handler):
        root = node(1, "TestSuite", tasks=[], result=Result("passed", "r", "d"),
                    xref={"file": "x"}, logfile="/l", logs={"file": "/l"}, id=4)
        assert [list(r.items()) for r in handler.parse_testsuite(root)] == [[
            ("id", "1"), ("fullid", "f1"), ("section_name", "n1"), ("parent_id", None),
            ("section_type", "testsuite"), ("result", "passed"), ("result_reason", "r"),
            ("result_data", "d"), ("start_time", "2020-03-19T10:09:18"),
            ("stop_time", "2020-03-19T10:09:48"), ("run_time", 30.0),
        ]]
        assert handler.tasks == {}

    def test_running_root(self, handler):
        root = node(1, "testsuite", tasks=[], stoptime=None, starttime=None, fullid="",
                    result=Result(Verdict("failed"), "x", None))
        [record] = handler.parse_testsuite(root)
        assert list(record.items()) == [
            ("id", "1"), ("section_name", "n1"), ("parent_id", None), ("section_type", "testsuite"),
            ("result", "running"), ("result_reason", "x"), ("result_data", None),
        ]

    def test_root_without_result_attribute(self, handler):
        root = node(1, "testsuite", tasks=[])
        del root.result
        assert handler.parse_testsuite(root)[0]["result"] == ""

    def test_walk_order_parents_and_task_ids(self, handler):
        root, _, _ = task_tree()
        records = handler.parse_testsuite(root)
        assert [(r["id"], r["parent_id"]) for r in records] == [
            ("1", None), ("5", "1"), ("11", "5"), ("20", "11"), ("21", "20"), ("22", "11"),
            ("30", "11"), ("31", "30"), ("12", "11"), ("13", "11"), ("14", "11"),
        ]
        assert handler.tasks == {"/r/task.log": 5}
        by_id = {r["id"]: r for r in records}
        assert by_id["5"]["task_id"] == 5 and type(by_id["5"]["task_id"]) is int
        assert by_id["13"]["task_id"] == 5
        assert "task_id" not in by_id["14"] and "task_id" not in by_id["11"]
        assert by_id["12"]["section_name"] == "s-1 press"
        assert by_id["22"]["section_type"] == "processor"
        assert all("event" not in r for r in records)

    def test_task_and_plugin_logs_are_reset(self, handler):
        root, task, plugin = task_tree()
        records = {r["id"]: r for r in handler.parse_testsuite(root)}
        assert list(task.logs.items()) == [("file", "/r/task.log"), ("begin", 0), ("size", -1)]
        assert list(plugin.logs.items()) == [("file", "/r/plugin.log"), ("begin", 0), ("size", -1)]
        assert [records["5"][k] for k in LOG_KEYS] == ["/r/task.log", 0, -1]
        assert [records["30"][k] for k in LOG_KEYS] == ["/r/plugin.log", 0, -1]
        assert [records["31"][k] for k in LOG_KEYS] == ["/r/plugin.log", 4, 8]

    def test_full_node_record(self, handler):
        step = node(7, "STEP", name="send", id=3, fullid=None,
                    result=Result("failed", "timeout", [2]), xref={"line": 40},
                    logfile="/r/t.log", logs={"file": "/r/t.log", "size": 10})
        handler.tasks["/r/t.log"] = "2"
        assert [list(r.items()) for r in handler.parse_testsuite_section(step, {"id": "6"})] == [[
            ("id", "7"), ("parent_id", "6"), ("section_type", "step"), ("section_name", "3 send"),
            ("start_time", "2020-03-19T10:09:18"), ("result", "failed"),
            ("result_reason", "timeout"), ("result_data", [2]),
            ("stop_time", "2020-03-19T10:09:48"), ("run_time", 30.0),
            ("source_file", ""), ("source_line", 40), ("logfile", "/r/t.log"),
            ("log_file", "/r/t.log"), ("log_start", 0), ("log_size", 10), ("task_id", "2"),
        ]]

    def test_falsy_times_are_present_but_none(self, handler):
        [record] = handler.parse_testsuite_section(node(3, starttime="", stoptime="", runtime=None),
                                                   {"id": "1"})
        assert (record["start_time"], record["stop_time"], record["run_time"]) == (None, None, None)
        assert record["result"] == "passed"

    def test_bare_node(self, handler):
        bare = Node(seq_num="x", fullid=None, name="n", type="Section", starttime=None,
                    stoptime=None)
        assert handler.parse_testsuite_section(bare, {"id": "p"}) == [
            {"id": "x", "parent_id": "p", "section_type": "section", "section_name": "n",
             "result": "running"}]

    def test_walk_goes_through_the_method(self):
        class Pruning(SectionHandler):
            def parse_testsuite_section(self, section, parent):
                if section.name == "skip me":
                    return []
                return super().parse_testsuite_section(section, parent)

        root = node(1, "testsuite", tasks=[node(2, "task", logfile="/t", sections=[
            node(3, name="skip me", sections=[node(4)]), node(5)])])
        assert [r["id"] for r in Pruning().parse_testsuite(root)] == ["1", "2", "5"]

    @pytest.mark.parametrize(
        "break_tree, error",
        [
            (lambda t, p: delattr(t.sections[0], "fullid"), AttributeError),
            (lambda t, p: setattr(t.sections[0], "sections", None), TypeError),
            (lambda t, p: delattr(p, "logfile"), AttributeError),
            (lambda t, p: setattr(t.sections[0].sections[1], "logs", {"begin": 0}), KeyError),
            (lambda t, p: setattr(t.sections[0], "type", None), AttributeError),
            (lambda t, p: delattr(t.sections[0].sections[0], "id"), AttributeError),
            (lambda t, p: setattr(t.sections[0], "starttime", "noon"), AttributeError),
            (lambda t, p: delattr(t.sections[0], "runtime"), AttributeError),
        ],
    )
    def test_failure_ends_the_walk_but_keeps_side_effects(self, handler, break_tree, error):
        root, task, plugin = task_tree()
        break_tree(task, plugin)
        with pytest.raises(error):
            handler.parse_testsuite(root)
        assert handler.tasks == {"/r/task.log": 5}
        assert task.logs == {"file": "/r/task.log", "begin": 0, "size": -1}

    def test_task_without_logfile_fails_before_storing(self, handler):
        with pytest.raises(AttributeError):
            handler.parse_testsuite(node(1, "testsuite", tasks=[node(2, "task")]))
        assert handler.tasks == {}

    @pytest.mark.parametrize("tasks", [None, 3])
    def test_root_tasks_must_be_iterable(self, handler, tasks):
        with pytest.raises(TypeError):
            handler.parse_testsuite(node(1, "testsuite", tasks=tasks))

    # A raised limit lets more levels through than the C stack holds: the walk
    # still ends in RecursionError.
    @pytest.mark.parametrize("limit", [None, 10**6], ids=["default limit", "raised limit"])
    def test_deep_tree_raises_recursion_error(self, handler, limit):
        top = leaf = node(2, "task", logfile="/t")
        for seq in range(3, 200_000):
            child = node(seq)
            leaf.sections = [child]
            leaf = child
        previous = sys.getrecursionlimit()
        sys.setrecursionlimit(limit or previous)
        try:
            with pytest.raises(RecursionError):
                handler.parse_testsuite(node(1, "testsuite", tasks=[top]))
        finally:
            sys.setrecursionlimit(previous)
        # The depth count is balanced again: ordinary walks still work.
        assert len(handler.parse_testsuite(task_tree()[0])) == 11

    def test_cyclic_tree_raises_recursion_error(self, handler):
        loop = node(2)
        loop.sections = [loop]
        with pytest.raises(RecursionError):
            handler.parse_testsuite_section(loop, {"id": "1"})


def big_tree(tag, tasks=3, sections=400):
    """A suite whose tasks log to /<tag>/task<i>.log, each with a chain of sections."""
    task_nodes = []
    for t in range(tasks):
        logfile = f"/{tag}/task{t}.log"
        children = [node(f"{tag}.{t}.{s}", logs={"file": logfile, "begin": s})
                    for s in range(sections)]
        task_nodes.append(node(f"{tag}.{t}", "task", logfile=logfile, sections=children))
    return node(tag, "testsuite", tasks=task_nodes)


@pytest.mark.asyncio
async def test_walks_on_a_thread_pool_beside_events_on_the_loop():
    loop = asyncio.get_running_loop()
    tags = [f"w{i}" for i in range(8)]
    expected = {tag: SectionHandler().parse_testsuite(big_tree(tag)) for tag in tags}
    handler = SectionHandler()

    async def events():
        sections = []
        for i in range(600):
            logfile = f"/ev/task{i % 5}.log"
            task = event(event="start_task", seq_num=i, logfile=logfile)
            sections.append(handler.parse_section(task))
            sections.append(handler.parse_section(event(seq_num=f"{i}.1", logs={"file": logfile})))
            await asyncio.sleep(0)
        return sections

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        walks = [loop.run_in_executor(pool, handler.parse_testsuite, big_tree(tag)) for tag in tags]
        *walked, sections = await asyncio.gather(*walks, events())

    assert dict(zip(tags, walked)) == expected
    # Each event slice sees the id that its own task event stored just before it.
    assert [s["task_id"] for s in sections[1::2]] == [str(i) for i in range(600)]
    assert handler.tasks == {
        **{f"/{tag}/task{t}.log": f"{tag}.{t}" for tag in tags for t in range(3)},
        **{f"/ev/task{k}.log": str(595 + k) for k in range(5)},
    }


LOCK_SCRIPT = textwrap.dedent(
    """
    import threading
    from zerith.log.commands.parser.live import SectionHandler

    def round(lookup):
        handler = SectionHandler()
        inside, release, reached = threading.Event(), threading.Event(), threading.Event()
        seen = []

        class BlockingKey:
            # Holds the table's lock (it is hashed inside the insertion) until released.
            def __hash__(self):
                inside.set()
                release.wait()
                return 1

        class WatchingKey:
            def __hash__(self):
                seen.append(release.is_set())
                reached.set()
                return 2

        holder = {"event": "start_task", "seq_num": 1, "type": "task", "name": "a",
                  "logfile": BlockingKey()}
        other = {"event": "start_section", "seq_num": 2, "type": "section", "name": "b"}
        if lookup:
            other["logs"] = {"file": WatchingKey()}
        else:
            other.update(event="start_task", logfile=WatchingKey())
        a = threading.Thread(target=handler.parse_section, args=(holder,))
        b = threading.Thread(target=handler.parse_section, args=(other,))
        a.start()
        inside.wait()
        b.start()
        # Gives an unguarded table the chance to show itself; a guarded one
        # keeps the second thread out until the first is released.
        reached.wait(0.3)
        release.set()
        a.join()
        b.join()
        return seen, len(handler.tasks)

    print(round(lookup=False), round(lookup=True))
    """
)


def test_table_lock_serialises_threads_without_deadlock():
    # Run apart: a lock that kept the interpreter lock while waiting would
    # freeze the whole process, which only a timeout from outside can report.
    src = str(pathlib.Path(live.__file__).resolve().parents[4])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, os.environ.get("PYTHONPATH", "")]))
    try:
        done = subprocess.run([sys.executable, "-c", LOCK_SCRIPT], env=env, capture_output=True,
                              text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("threads waiting for the task table's lock froze the interpreter")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "([True], 2) ([True], 1)"
