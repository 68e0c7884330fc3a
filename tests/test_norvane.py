"""House log records, formatters, screen and task-log handlers of zerith.log.norvane."""

import datetime
import io
import itertools
import json
import logging
import multiprocessing
import multiprocessing.util
import os
import re
import subprocess
import sys
import textwrap
import threading
import types
from collections import defaultdict

import pytest

import zerith.runwell
from zerith.datastructures import AttrDict
from zerith.log import colour, norvane
from zerith.log.norvane import (
    ColouredScreenFormatter,
    ColouredTaskLogFormatter,
    NorvaneLogFormatter,
    NorvaneLogRecord,
    NorvaneLogRecordPart,
    NorvaneLogTags,
    ScreenFormatter,
    ScreenHandler,
    TaskLogFormatter,
    TaskLogHandler,
)

ESC = "\x1b["
RESET = ESC + "0m" + ESC + "39m"
PID = os.getpid()
TAGS = f"%[pid={PID}][pname=MainProcess]: "
STAMP = "2024-05-06T07:08:09"


@pytest.fixture
def fixed(monkeypatch):
    """Host lab3, every record made at 2024-05-06T07:08:09, numbering from 0."""
    # A worker thread that a test just before this one let go of (a closed tail's) ends a moment
    # later: it is waited for, as is any other, for a bounded time.
    for thread in threading.enumerate():
        if thread is not threading.current_thread():
            thread.join(60)
    assert threading.active_count() == 1, "a thread left over by another test changes the tags"
    monkeypatch.setattr(norvane, "socket", types.SimpleNamespace(gethostname=lambda: "lab3"))
    monkeypatch.setattr(norvane, "get_time", lambda seconds: datetime.datetime(2024, 5, 6, 7, 8, 9))
    counters = defaultdict(itertools.count)
    monkeypatch.setattr(norvane, "LOG_SEQUENCE_COUNTER", counters)
    return counters


def make_record(msg="starting run", name="__main__", level=logging.INFO, args=(), exc_info=None,
                sinfo=None):
    return NorvaneLogRecord(name, level, __file__, 10, msg, args, exc_info, None, sinfo)


def advance(counters, to):
    """Lets this process's next record take number `to`."""
    counter = counters[PID]
    for _ in range(to):
        next(counter)


@pytest.fixture
def logger(request):
    log = logging.getLogger(f"zerith.tests.{request.node.name}")
    log.propagate = False
    log.setLevel(logging.DEBUG)
    yield log
    for handler in list(log.handlers):
        log.removeHandler(handler)
        handler.close()


def lines_of(path):
    with open(path) as f:
        return f.read().splitlines()


class TestRecord:
    def test_severity_map_and_module_surface(self):
        assert list(norvane.NORVANE_MSG_SEV_MAP.items()) == [
            ("EMERGENCY", 0), ("ALERT", 1), ("CRITICAL", 2), ("ERROR", 3),
            ("WARNING", 4), ("NOTICE", 5), ("INFO", 6), ("DEBUG", 7),
        ]
        assert norvane.__all__ == [
            "ScreenFormatter", "ColouredScreenFormatter", "ScreenHandler", "TaskLogFormatter",
            "TaskLogHandler", "managed_handlers",
        ]
        assert isinstance(norvane.LOG_SEQUENCE_COUNTER, defaultdict)
        assert next(norvane.LOG_SEQUENCE_COUNTER.default_factory()) == 0
        assert norvane.logger is logging.getLogger("zerith.log.norvane")
        for cls in (NorvaneLogTags, NorvaneLogRecordPart, NorvaneLogRecord, NorvaneLogFormatter,
                    ScreenFormatter, ColouredScreenFormatter, TaskLogFormatter,
                    ColouredTaskLogFormatter, ScreenHandler, TaskLogHandler):
            assert cls.__module__ == "zerith.log.norvane"
        assert NorvaneLogRecord.__bases__ == (logging.LogRecord,)
        assert NorvaneLogRecordPart.__bases__ == (logging.LogRecord,)
        assert NorvaneLogTags.__bases__ == (dict,)

    def test_a_record_class_may_have_built_in_types_in_its_bases(self):
        class IntRecord(int, logging.LogRecord):
            def __new__(cls, *args, **kwargs):
                return int.__new__(cls, 7)

        # The next initialiser is looked for in IntRecord, int, then LogRecord.
        class Mixed(NorvaneLogRecord, IntRecord):
            pass

        record = Mixed("x", logging.INFO, __file__, 1, "m", (), None)
        assert int(record) == 7
        assert record.getMessage() == "m" and record.name == "x" and record.seqnum >= 0

    def test_house_factory_is_installed_by_the_import(self):
        assert isinstance(logging.getLogger("anything").makeRecord(
            "anything", logging.INFO, __file__, 1, "m", (), None), NorvaneLogRecord)

    def test_make_log_record_works_under_the_house_factory(self, fixed):
        # logging.makeLogRecord builds its record with no logger name.
        record = logging.makeLogRecord({"msg": "from a socket", "name": "zerith.remote"})
        assert isinstance(record, NorvaneLogRecord) and record.msg == "from a socket"
        # The names were derived at construction, from the empty name.
        assert record.norvane_appname == ""
        assert TaskLogFormatter().format(record).endswith(": from a socket")

    def test_numbers_per_process_and_host_asked_per_record(self, fixed, monkeypatch):
        hosts = iter(["lab3", "lab4"])
        monkeypatch.setattr(norvane, "socket", types.SimpleNamespace(gethostname=lambda: next(hosts)))
        first, second = make_record(), make_record()
        assert (first.seqnum, second.seqnum) == (0, 1)
        assert (first.hostname, second.hostname) == ("lab3", "lab4")
        assert list(fixed) == [PID]

    def test_records_without_process_ids_share_one_counter(self, fixed, monkeypatch):
        monkeypatch.setattr(logging, "logProcesses", False)
        first, second = make_record(), make_record()
        assert (first.process, first.seqnum, second.seqnum) == (None, 0, 1)
        assert str(first.tags).startswith("%[pid=None][pname=")
        assert list(fixed) == [None]

    def test_threads_are_tagged_only_while_another_thread_lives(self, fixed):
        alone = make_record()
        assert list(alone.tags.items()) == [("pid", PID), ("pname", "MainProcess")]
        release = threading.Event()
        worker = threading.Thread(target=release.wait, name="worker")
        worker.start()
        try:
            together = make_record()
        finally:
            release.set()
            worker.join()
        assert type(together.tags) is NorvaneLogTags
        assert list(together.tags.items()) == [
            ("pid", PID), ("pname", "MainProcess"),
            ("tid", threading.get_ident()), ("tname", "MainThread"),
        ]

    @pytest.mark.parametrize(
        "name, appname, msgname",
        [
            ("__main__", "SCRIPT", "INFO"),
            ("__main__.helper", "__MAIN__", "INFO"),
            ("zerith.log.norvane", "LOG", "INFO"),
            ("zerith.log.tcl.dev1.exec", "TCL", "DEV1"),
            ("zerith.log.tcl.dev1", "TCL", "DEV1"),
            ("zerith.log.tcl", "LOG", "INFO"),
            ("zerith.probata.testscript.demo", "SCRIPT", "INFO"),
            ("zerith.probata.case", "PROBATA", "INFO"),
            ("norvane_shared.lib.util", "LIB", "INFO"),
            ("regression.suite1", "SUITE1", "INFO"),
            ("mrd_shared.tools.x", "TOOLS", "INFO"),
            ("root", "ROOT", "INFO"),
            ("mytests.case", "MYTESTS", "INFO"),
            ("zerith.", "", "INFO"),
            ("straße.fall", "STRASSE", "INFO"),
            ("zerith.log.tcl.gerät", "TCL", "GERÄT"),
        ],
    )
    def test_application_and_message_names(self, name, appname, msgname):
        record = make_record(name=name)
        assert (record.norvane_appname, record.norvane_msgname) == (appname, msgname)

    @pytest.mark.parametrize(
        "level, severity, msgname",
        [
            (logging.DEBUG, 7, "DEBUG"), (logging.INFO, 6, "INFO"), (logging.WARNING, 4, "WARNING"),
            (logging.ERROR, 3, "ERROR"), (logging.CRITICAL, 2, "CRITICAL"),
            (logging.NOTSET, 6, "NOTSET"), (25, 6, "Level 25"),
        ],
    )
    def test_severity_from_level_name(self, level, severity, msgname):
        record = make_record(level=level)
        assert (record.norvane_sev, record.norvane_msgname) == (severity, msgname)

    def test_host_level_names_and_a_replaced_map(self, monkeypatch):
        monkeypatch.setitem(logging._levelToName, 23, "NOTICE")
        assert make_record(level=23).norvane_sev == 5
        monkeypatch.setattr(norvane, "NORVANE_MSG_SEV_MAP", {"INFO": 9})
        assert make_record(level=logging.ERROR).norvane_sev == 9

    def test_a_logger_name_that_is_not_text(self):
        # None (what logging.makeLogRecord passes) derives from the empty name;
        # any other non-text name fails at the first prefix test.
        assert make_record(name=None).norvane_appname == ""
        with pytest.raises(AttributeError):
            make_record(name=42)

    @pytest.mark.parametrize("message", ["", "one line", "one line\n"])
    def test_at_most_one_line_yields_the_record_itself(self, message):
        record = make_record()
        record.message = message
        assert list(record) == [record]
        assert record.message == message
        assert not hasattr(record, "parts")

    @pytest.mark.parametrize(
        "message, lines",
        [
            ("a\n\nb", ["a", "", "b"]),
            ("a\r\nb", ["a", "b"]),
            ("a\rb\x0bc\x1cd\u2028e", ["a", "b", "c", "d", "e"]),
            ("a\nb\n", ["a", "b"]),
        ],
    )
    def test_parts_per_line(self, message, lines):
        record = make_record()
        record.message = message
        parts = list(record)
        assert [type(p) for p in parts] == [NorvaneLogRecordPart] * len(lines)
        assert [p.message for p in parts] == lines
        assert record.parts == tuple(parts)

    def test_part_numbers_tags_and_caching(self, fixed):
        advance(fixed, 41)
        record = make_record()
        record.message = "x\ny\nz"
        parts = list(record)
        assert record.seqnum == 41
        assert [p.seqnum for p in parts] == [41, 42, 43]
        assert [p.tags["part"] for p in parts] == ["41.1/3", "41.2/3", "41.3/3"]
        assert "part" not in record.tags
        assert all(p.tags is not record.tags for p in parts)
        assert str(parts[1].tags) == f"%[part=41.2/3][pid={PID}][pname=MainProcess]: "
        record.message = "other\nlines"
        assert list(record) == parts, "parts are built once and kept"
        assert make_record().seqnum == 44
        assert all(value is not record for p in parts for value in vars(p).values())
        assert parts[0].args is record.args and parts[0].msg is record.msg

    def test_part_construction_by_position(self, fixed):
        record = make_record()
        part = NorvaneLogRecordPart(record, "line", 1, 2)
        assert (part.seqnum, part.message, part.tags["part"]) == (0, "line", "0.1/2")
        with pytest.raises(TypeError):
            NorvaneLogRecordPart(record, "line", 1)

    def test_iterating_without_message(self):
        with pytest.raises(AttributeError):
            list(make_record())

    def test_tags_text_and_copy(self):
        assert str(NorvaneLogTags()) == ""
        assert str(NorvaneLogTags(pname="M", pid=7, part="3.1/2")) == "%[part=3.1/2][pid=7][pname=M]: "

        class Tags(NorvaneLogTags):
            pass

        copy = Tags(b=1, a=2).copy()
        assert type(copy) is Tags and list(copy.items()) == [("b", 1), ("a", 2)]
        assert type(NorvaneLogTags(a=1).copy()) is NorvaneLogTags

    def test_late_bound_tags_class(self, monkeypatch):
        class Tags(NorvaneLogTags):
            pass

        monkeypatch.setattr(norvane, "NorvaneLogTags", Tags)
        assert type(make_record().tags) is Tags


class TestFormatters:
    def test_classes_formats_and_method_order(self):
        assert ScreenFormatter.TIMESTAMP_FORMAT == "%Y-%m-%dT%H:%M:%S"
        assert "TIMESTAMP_FORMAT" not in vars(TaskLogFormatter)
        assert ColouredScreenFormatter.__mro__ == (
            ColouredScreenFormatter, colour.ColouredLogLevelFormatter, colour.ColourizingFormatter,
            ScreenFormatter, NorvaneLogFormatter, logging.Formatter, object)
        assert ColouredTaskLogFormatter.__mro__[:5] == (
            ColouredTaskLogFormatter, colour.ColouredLogLevelFormatter,
            colour.ColourizingFormatter, TaskLogFormatter, ScreenFormatter)
        for plain, coloured in ((ScreenFormatter, ColouredScreenFormatter),
                                (TaskLogFormatter, ColouredTaskLogFormatter)):
            assert coloured.MESSAGE_FORMAT == plain.MESSAGE_FORMAT.replace(
                "%(message)s", "%(coloured_message)s")

    def test_exact_lines(self, fixed):
        advance(fixed, 17)
        record = make_record()
        assert TaskLogFormatter().format(record) == (
            f"17: lab3: {STAMP}: %SCRIPT-6-INFO: %[pid={PID}][pname=MainProcess]: starting run")
        assert ScreenFormatter().format(record) == f"{STAMP}: %SCRIPT-INFO: starting run"
        assert ColouredScreenFormatter().format(record) == f"{STAMP}: %SCRIPT-INFO: starting run"

    def test_message_arguments_and_coloured_levels(self, fixed):
        record = make_record("%d of %s", name="zerith.log.tcl.dev1.exec", level=logging.ERROR,
                             args=(3, "x"))
        assert ColouredTaskLogFormatter().format(record) == (
            f"0: lab3: {STAMP}: %TCL-3-DEV1: {TAGS}{ESC}31m3 of x{RESET}")

    def test_lines_of_a_multi_line_message(self, fixed):
        advance(fixed, 5)
        record = make_record("first\nsecond", level=logging.WARNING)
        assert ColouredTaskLogFormatter().format(record).split("\n") == [
            f"5: lab3: {STAMP}: %SCRIPT-4-WARNING: %[part=5.1/2][pid={PID}][pname=MainProcess]: "
            f"{ESC}33mfirst{RESET}",
            f"6: lab3: {STAMP}: %SCRIPT-4-WARNING: %[part=5.2/2][pid={PID}][pname=MainProcess]: "
            f"{ESC}33msecond{RESET}",
        ]
        assert ScreenFormatter().format(record) == (
            f"{STAMP}: %SCRIPT-WARNING: first\n{STAMP}: %SCRIPT-WARNING: second")

    def test_screen_and_task_log_share_the_numbers(self, fixed, logger, tmp_path):
        advance(fixed, 41)
        first = TaskLogHandler(str(tmp_path / "a.log"))
        second = TaskLogHandler(str(tmp_path / "b.log"))
        screen = ScreenHandler(io.StringIO(), coloured=False)
        for handler in (screen, first, second):
            logger.addHandler(handler)
        logger.info("x\ny\nz")
        logger.info("next")
        first.flush()
        second.flush()
        numbers = [(line.split(": ")[0], line.split("[")[1]) for line in lines_of(first.logfile)]
        assert numbers == [("41", "part=41.1/3]"), ("42", "part=41.2/3]"), ("43", "part=41.3/3]"),
                           ("44", f"pid={PID}]")]
        assert lines_of(second.logfile) == lines_of(first.logfile)
        assert screen.stream.getvalue().count("\n") == 4

    def test_empty_message_and_trailing_line_end(self, fixed):
        assert TaskLogFormatter().format(make_record("")) == (
            f"0: lab3: {STAMP}: %SCRIPT-6-INFO: {TAGS}")
        assert ScreenFormatter().format(make_record("end\n")) == f"{STAMP}: %SCRIPT-INFO: end\n"

    @staticmethod
    def exc_info():
        try:
            raise ValueError("bad value")
        except ValueError:
            return sys.exc_info()

    @pytest.mark.parametrize("message, first", [("failed", "failed"), ("failed\n", "failed"), ("", "")])
    def test_exception_lines_follow_the_message(self, fixed, message, first):
        record = make_record(message, level=logging.ERROR, exc_info=self.exc_info())
        lines = ScreenFormatter().format(record).split("\n")
        head = f"{STAMP}: %SCRIPT-ERROR: "
        assert all(line.startswith(head) for line in lines)
        texts = [line[len(head):] for line in lines]
        assert texts[0] == first
        assert texts[1] == "Traceback (most recent call last):"
        assert texts[-1] == "ValueError: bad value"
        assert "" not in texts[1:]
        assert record.exc_text.startswith("Traceback")

    def test_stack_lines_come_after_the_traceback(self, fixed):
        record = make_record("m", exc_info=self.exc_info(), sinfo="Stack (most recent call last):\n  here")
        texts = [line.split("]: ", 1)[1] for line in TaskLogFormatter().format(record).split("\n")]
        assert texts[0] == "m"
        assert texts.index("ValueError: bad value") < texts.index("Stack (most recent call last):")
        assert texts[-1] == "  here"

    def test_exception_text_present_is_reused(self, fixed):
        record = make_record("m", exc_info=self.exc_info())
        record.exc_text = "Kept text"
        assert ScreenFormatter().format(record).split("\n")[1] == f"{STAMP}: %SCRIPT-INFO: Kept text"

    def test_coloured_and_plain_agree_up_to_the_message(self, fixed):
        record = make_record("m", level=logging.CRITICAL)
        for plain, coloured in ((ScreenFormatter(), ColouredScreenFormatter()),
                                (TaskLogFormatter(), ColouredTaskLogFormatter())):
            plain_line, coloured_line = plain.format(record), coloured.format(record)
            assert plain_line.endswith(": m")
            assert coloured_line == plain_line[:-1] + f"{ESC}1m{ESC}31mm{RESET}"

    def test_time_stamp_in_whole_seconds_through_get_time(self, monkeypatch):
        seen = []

        def get_time(seconds):
            seen.append(seconds)
            return datetime.datetime(2024, 1, 2, 3, 4, 5, 999999)

        monkeypatch.setattr(norvane, "get_time", get_time)
        record = make_record()
        record.created = 1714979289.75
        assert ScreenFormatter().format(record).startswith("2024-01-02T03:04:05: ")
        assert seen == [1714979289.75]

    def test_real_time_stamp(self):
        record = make_record()
        expected = datetime.datetime.fromtimestamp(record.created).strftime("%Y-%m-%dT%H:%M:%S")
        assert ScreenFormatter().format(record).startswith(expected + ": %SCRIPT-INFO")

    @pytest.mark.parametrize("cls", [NorvaneLogFormatter, ScreenFormatter, ColouredScreenFormatter,
                                     TaskLogFormatter, ColouredTaskLogFormatter])
    def test_every_construction_installs_the_house_factory(self, cls, monkeypatch):
        monkeypatch.setattr(logging, "_logRecordFactory", logging.LogRecord)
        cls()
        assert logging.getLogRecordFactory() is NorvaneLogRecord

    def test_construction_failures(self, monkeypatch):
        monkeypatch.setattr(logging, "_logRecordFactory", logging.LogRecord)
        with pytest.raises(ValueError):
            NorvaneLogFormatter("%(message)s", style="$")
        assert logging.getLogRecordFactory() is logging.LogRecord
        for cls in (ScreenFormatter, ColouredScreenFormatter, TaskLogFormatter, ColouredTaskLogFormatter):
            with pytest.raises(TypeError):
                cls("%(message)s")
        formatter = NorvaneLogFormatter("<%(message)s>")
        assert formatter._fmt == "<%(message)s>"
        assert logging.getLogRecordFactory() is NorvaneLogRecord

    def test_a_plain_record_cannot_be_formatted(self):
        record = logging.LogRecord("x", logging.INFO, __file__, 1, "plain", (), None)
        with pytest.raises(TypeError):
            TaskLogFormatter().format(record)
        assert record.message == "plain" and hasattr(record, "asctime")


class TestScreenHandler:
    def test_follows_standard_output(self, logger, monkeypatch, fixed):
        handler = ScreenHandler(coloured=False)
        logger.addHandler(handler)
        first, second = io.StringIO(), io.StringIO()
        monkeypatch.setattr(sys, "stdout", first)
        assert handler.stream is first
        logger.info("one")
        monkeypatch.setattr(sys, "stdout", second)
        logger.info("two")
        assert first.getvalue() == f"{STAMP}: %TESTS-INFO: one\n"
        assert second.getvalue() == f"{STAMP}: %TESTS-INFO: two\n"

    def test_own_stream_and_back(self, logger, tmp_path, monkeypatch, fixed):
        out = io.StringIO()
        monkeypatch.setattr(sys, "stdout", out)
        with open(tmp_path / "screen.txt", "w") as f:
            handler = ScreenHandler(f)
            logger.addHandler(handler)
            logger.warning("to file")
            handler.stream = None
            logger.warning("to stdout")
        assert (tmp_path / "screen.txt").read_text() == f"{STAMP}: %TESTS-WARNING: {ESC}33mto file{RESET}\n"
        assert out.getvalue() == f"{STAMP}: %TESTS-WARNING: {ESC}33mto stdout{RESET}\n"
        assert f.closed is True

    def test_coloured_property(self):
        handler = ScreenHandler(coloured=False)
        assert type(handler.formatter) is ScreenFormatter and handler.coloured is False
        before = handler.formatter
        handler.coloured = True
        assert type(handler.formatter) is ColouredScreenFormatter and handler.formatter is not before
        again = handler.formatter
        handler.coloured = True
        assert handler.formatter is not again
        assert ScreenHandler(coloured=0).coloured == 0
        assert type(ScreenHandler().formatter) is ColouredScreenFormatter
        assert ScreenHandler().level == logging.NOTSET

    def test_formatter_classes_are_late_bound(self, monkeypatch):
        class Plain(ScreenFormatter):
            pass

        monkeypatch.setattr(norvane, "ScreenFormatter", Plain)
        assert type(ScreenHandler(coloured=False).formatter) is Plain

    def test_str(self, monkeypatch, tmp_path):
        # The interpreter's own standard output, not the one a test runner's worker puts there.
        monkeypatch.setattr(sys, "stdout", sys.__stdout__)
        assert str(ScreenHandler()) == "< ScreenHandler - <stdout> >"

        class Mine(ScreenHandler):
            pass

        with open(tmp_path / "s.txt", "w") as f:
            assert str(Mine(f)) == f"< Mine - {f.name} >"
        with pytest.raises(AttributeError):
            str(ScreenHandler(object()))

    def test_arguments(self):
        with pytest.raises(TypeError):
            ScreenHandler(None, True, 3)
        with pytest.raises(TypeError):
            ScreenHandler(colour=True)
        assert ScreenHandler(stream=io.StringIO(), coloured=False).coloured is False


class TestManagedHandlers:
    def test_the_two_handlers(self):
        handlers = norvane.managed_handlers
        assert isinstance(handlers, AttrDict)
        assert list(handlers) == ["tasklog", "screen"]
        assert handlers.tasklog is handlers["tasklog"]
        assert type(handlers.tasklog) is TaskLogHandler and type(handlers.screen) is ScreenHandler
        assert handlers.tasklog.history[0] == ""
        assert type(handlers.tasklog.formatter) is TaskLogFormatter
        assert type(handlers.screen.formatter) is ColouredScreenFormatter
        assert handlers.screen._stream is None

    PROBE = textwrap.dedent(
        """
        import atexit, io, logging, sys
        closed = []

        def report():
            print("closed:" + ",".join(closed))

        atexit.register(report)  # runs after the module's own exit hook
        from zerith.log import norvane
        handlers = norvane.managed_handlers

        def tracking(key, close):
            def wrapper():
                closed.append(key)
                return close()
            return wrapper

        for key, handler in handlers.items():
            handler.close = tracking(key, handler.close)
        {setup}
        """
    )

    @pytest.mark.parametrize(
        "setup, closed",
        [
            ("", "tasklog"),
            ("handlers.screen.stream = open(sys.argv[1], 'w')", "tasklog,screen"),
            ("handlers.screen.stream = sys.stderr", "tasklog"),
            ("handlers.tasklog.stream = sys.stdout", ""),
            ("def boom():\n    closed.append('tasklog')\n    raise OSError('gone')\n"
             "handlers.tasklog.close = boom\nhandlers.screen.stream = open(sys.argv[1], 'w')",
             "tasklog,screen"),
        ],
    )
    def test_exit_hook_closes_what_is_not_the_terminal(self, tmp_path, setup, closed):
        script = self.PROBE.replace("{setup}", setup)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        result = subprocess.run([sys.executable, "-c", script, str(tmp_path / "screen.txt")],
                                capture_output=True, text=True, env=env, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines()[-1] == "closed:" + closed
        assert "Traceback" not in result.stderr

    def test_exit_hook_leaves_the_task_log_whole(self, tmp_path):
        log = tmp_path / "task.log"
        script = textwrap.dedent(
            f"""
            import logging
            from zerith.log import norvane
            norvane.managed_handlers.tasklog.changeFile({str(log)!r})
            log = logging.getLogger("__main__")
            log.addHandler(norvane.managed_handlers.tasklog)
            log.warning("last words")
            """
        )
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                env=env, timeout=60)
        assert result.returncode == 0 and result.stderr == ""
        assert re.fullmatch(r"0: .+: [-\dT:]{19}: %SCRIPT-4-WARNING: %\[pid=\d+\]\[pname=MainProcess\]: "
                            r"last words", lines_of(log)[0])


class TestTaskLogHandler:
    @pytest.mark.parametrize("logfile", [None, ""])
    def test_without_a_file(self, logfile, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        handler = TaskLogHandler(logfile)
        try:
            assert (handler.logfile, handler.logdir, handler.history) == ("", str(tmp_path), [""])
            assert handler.stream.name == os.devnull and handler.stream.mode == "a"
            assert handler.name == "TaskLog-"
            assert type(handler.formatter) is TaskLogFormatter and handler.coloured is False
            assert (handler.mode, handler.encoding) == ("a", None)
            assert (handler.forked_log_pattern, handler._on_fork_logfile,
                    handler._consolidate_forked_logs) == ("{parent}:pid-{pid}", None, False)
        finally:
            handler.close()

    def test_bare_name_and_relative_switches(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        handler = TaskLogHandler("task.log", mode="w", encoding="utf-8", coloured=True)
        try:
            assert (handler.logfile, handler.logdir) == (str(tmp_path / "task.log"), "")
            assert handler.history == [str(tmp_path / "task.log")]
            assert type(handler.formatter) is ColouredTaskLogFormatter
            assert handler.name == f"TaskLog-{tmp_path / 'task.log'}"
            (tmp_path / "sub").mkdir()
            monkeypatch.chdir(tmp_path / "sub")
            handler.changeFile("other.log")
            assert handler.logfile == "other.log"
            assert (tmp_path / "sub" / "other.log").exists()
            assert handler.stream.encoding == "utf-8"
        finally:
            handler.close()

    def test_absolute_then_relative_names(self, tmp_path):
        handler = TaskLogHandler(str(tmp_path / "t.log"))
        try:
            handler.changeFile("other.log")
            assert (handler.logfile, handler.logdir) == (str(tmp_path / "other.log"), str(tmp_path))
            (tmp_path / "a" / "b").mkdir(parents=True)
            handler.changeFile(str(tmp_path / "a" / "b" / "new.log"))
            assert handler.logdir == str(tmp_path / "a" / "b")
            handler.changeFile("more.log")
            assert handler.logfile == str(tmp_path / "a" / "b" / "more.log")
            handler.changeFile(None)
            assert (handler.logfile, handler.name) == ("", "TaskLog-")
            assert handler.stream.name == os.devnull
            assert handler.logdir == str(tmp_path / "a" / "b")
            assert handler.history == [str(tmp_path / "t.log"), "other.log",
                                       str(tmp_path / "a" / "b" / "new.log"), "more.log", None]
        finally:
            handler.close()

    def test_home_directory_is_expanded_only_at_construction(self, tmp_path, monkeypatch):
        monkeypatch.setenv("HOME", str(tmp_path / "home"))
        (tmp_path / "home" / "logs").mkdir(parents=True)
        monkeypatch.chdir(tmp_path)
        handler = TaskLogHandler("~/logs/t.log")
        try:
            assert (handler.logfile, handler.logdir) == (str(tmp_path / "home/logs/t.log"), "~/logs")
            with pytest.raises(FileNotFoundError):
                handler.changeFile("other.log")
            assert handler.logfile == "~/logs/other.log"
            assert handler.history[-1] == "other.log"
        finally:
            handler.close()

    def test_records_follow_the_switches(self, tmp_path, logger, fixed):
        handler = TaskLogHandler(str(tmp_path / "1.log"))
        logger.addHandler(handler)
        logger.info("one")
        handler.changeFile(str(tmp_path / "2.log"))
        logger.info("two")
        handler.changeFile(str(tmp_path / "1.log"))
        logger.info("three")
        handler.flush()
        assert [line.split("]: ")[1] for line in lines_of(tmp_path / "1.log")] == ["one", "three"]
        assert lines_of(tmp_path / "2.log") == [
            f"1: lab3: {STAMP}: %TESTS-6-INFO: {TAGS}two"]

    def test_mode_w_empties_the_file_at_every_switch(self, tmp_path, logger):
        handler = TaskLogHandler(str(tmp_path / "t.log"), mode="w")
        logger.addHandler(handler)
        logger.info("gone")
        handler.changeFile(str(tmp_path / "t.log"))
        logger.info("kept")
        handler.flush()
        assert [line.split("]: ")[1] for line in lines_of(tmp_path / "t.log")] == ["kept"]

    def test_close_twice_and_reopen(self, tmp_path, logger):
        handler = TaskLogHandler(str(tmp_path / "t.log"))
        logger.addHandler(handler)
        stream = handler.stream
        handler.close()
        assert handler.stream is None and stream.closed
        handler.close()
        handler.changeFile(str(tmp_path / "x.log"))
        logger.info("again")
        handler.flush()
        assert lines_of(tmp_path / "x.log")[0].endswith("]: again")

    def test_a_failed_switch_does_not_break_the_handler(self, tmp_path, logger):
        handler = TaskLogHandler(str(tmp_path / "t.log"))
        logger.addHandler(handler)
        errors = []
        handler.handleError = errors.append
        old = handler.stream
        missing = str(tmp_path / "missing" / "t.log")
        with pytest.raises(FileNotFoundError):
            handler.changeFile(missing)
        assert old.closed
        assert (handler.logfile, handler.history[-1]) == (missing, missing)
        logger.info("lost")
        assert len(errors) == 1, "the record reached the error reporting"
        handler.changeFile(str(tmp_path / "back.log"))
        logger.info("back")
        handler.close()
        assert lines_of(tmp_path / "back.log")[0].endswith("]: back")
        with pytest.raises(FileNotFoundError):
            handler.changeFile(missing)
        handler.close()
        assert handler.stream is None

    def test_concatenate_log(self, tmp_path, logger):
        handler = TaskLogHandler(str(tmp_path / "t.log"))
        logger.addHandler(handler)
        logger.info("own")
        other = tmp_path / "other.log"
        other.write_text("copied 1\ncopied 2\n")
        handler.concatenateLog(str(other))
        assert not other.exists()
        other.write_text("kept\n")
        handler.concatenateLog(logfile=str(other), delete=False)
        assert other.exists()
        empty = tmp_path / "empty.log"
        empty.write_text("")
        handler.concatenateLog(str(empty))
        assert not empty.exists()
        handler.flush()
        assert lines_of(tmp_path / "t.log")[1:] == ["copied 1", "copied 2", "kept"]
        with pytest.raises(FileNotFoundError):
            handler.concatenateLog(str(tmp_path / "none.log"))
        handler.close()
        with pytest.raises(AttributeError):
            handler.concatenateLog(str(other))
        assert other.exists()

    def test_coloured_property(self, tmp_path):
        handler = TaskLogHandler(None)
        try:
            handler.coloured = 1
            assert handler.coloured == 1 and type(handler.formatter) is ColouredTaskLogFormatter
            handler.coloured = 0
            assert type(handler.formatter) is TaskLogFormatter
        finally:
            handler.close()

    def test_arguments(self):
        with pytest.raises(TypeError):
            TaskLogHandler()
        with pytest.raises(TypeError):
            TaskLogHandler(None, "a", None, False, 5)
        handler = TaskLogHandler(logfile=None, mode="a", encoding=None, coloured=False)
        with pytest.raises(TypeError):
            handler.changeFile()
        handler.close()

    def test_switching_never_loses_or_splits_a_record(self, tmp_path, logger):
        handler = TaskLogHandler(str(tmp_path / "0.log"))
        logger.addHandler(handler)
        errors = []
        handler.handleError = errors.append
        stop = threading.Event()
        written = []

        def write():
            for i in itertools.count():
                if stop.is_set():
                    return
                logger.info("record %d\nsecond line %d", i, i)
                written.append(i)

        writer = threading.Thread(target=write)
        writer.start()
        try:
            for n in range(1, 300):
                handler.changeFile(str(tmp_path / f"{n % 3}.log"))
        finally:
            stop.set()
            writer.join()
        handler.close()
        assert errors == []
        numbers = []
        for n in range(3):
            texts = [line.split("]: ", 1)[1] for line in lines_of(tmp_path / f"{n}.log")]
            for first, second in zip(texts[::2], texts[1::2]):
                number = int(first.removeprefix("record "))
                assert second == f"second line {number}"
                numbers.append(number)
        assert sorted(numbers) == written and len(written) > 0


# Fork handling. Children are started by multiprocessing with the fork start
# method: a bare os.fork() runs no after-fork hooks.

WORK = "zerith.tests.fork"


@pytest.fixture
def fork():
    return multiprocessing.get_context("fork")


@pytest.fixture
def forking(tmp_path):
    """A task-log handler on tmp/task.log that the module's notes and the
    work logger both reach, as a host would set it up."""
    handler = TaskLogHandler(str(tmp_path / "task.log"))
    loggers = [logging.getLogger("zerith.log.norvane"), logging.getLogger(WORK)]
    levels = [log.level for log in loggers]
    for log in loggers:
        log.setLevel(logging.DEBUG)
        log.addHandler(handler)
    yield handler
    if handler.forkRegistered:
        handler.disableForked()
    for log, level in zip(loggers, levels):
        log.removeHandler(handler)
        log.setLevel(level)
    handler.close()


def run_child(fork, target, *args):
    child = fork.Process(target=target, args=args)
    child.start()
    child.join(60)
    assert child.exitcode == 0
    return child


def texts(lines):
    return [line.split("]: ", 1)[1] for line in lines]


def with_pid(lines, pid):
    return [line for line in lines if f"[pid={pid}]" in line]


class FileReporter:
    """A reporter client for a child: what it is told ends up in a file."""

    def __init__(self, path, fail=None):
        self.path, self.fail = path, fail

    def update_logfile_data(self, **data):
        if self.fail:
            raise RuntimeError(self.fail)
        with open(self.path, "w") as f:
            json.dump(data, f)


def child_work(*messages):
    for message in messages:
        logging.getLogger(WORK).info(message)


def child_reporting(report, *messages):
    zerith.runwell.runtime.reporter.client = FileReporter(report)
    child_work(*messages)


def child_with_grandchild():
    child_work("child")
    grandchild = multiprocessing.get_context("fork").Process(target=child_work, args=("grandchild",))
    grandchild.start()
    grandchild.join()


def child_burst(all_done, report, count):
    zerith.runwell.runtime.reporter.client = FileReporter(report)
    pid = os.getpid()
    for i in range(count):
        logging.getLogger(WORK).info("burst %d %d %s", pid, i, "x" * 1000)
    all_done.wait()  # the children end, and merge, at the same moment


def child_reports_handler(path, handler):
    with open(path, "w") as f:
        json.dump([handler.logfile, handler.stream.name], f)


class TestForkSwitches:
    def entries(self, handler):
        return [key for key, value in multiprocessing.util._afterfork_registry.items()
                if value is handler]

    def test_enable_and_disable(self, forking, caplog):
        caplog.set_level(logging.DEBUG, logger="zerith.log.norvane")
        assert forking.forkRegistered is False
        forking.enableForked()
        assert forking.forkRegistered is True
        [key] = self.entries(forking)
        assert key[2] is TaskLogHandler.forked
        forking.enableForked()
        assert len(self.entries(forking)) == 1 and forking._consolidate_forked_logs is False
        forking.enableForked(True)
        forking.enableForked()
        assert forking._consolidate_forked_logs is False
        forking.enableForked(consolidate="yes")
        assert forking._consolidate_forked_logs == "yes"
        other = TaskLogHandler(None)
        assert other.forkRegistered is False
        other.close()
        forking.disableForked()
        assert forking.forkRegistered is False and self.entries(forking) == []
        assert forking._consolidate_forked_logs == "yes"
        forking.disableForked()
        assert [r.getMessage() for r in caplog.records] == [
            "Enabled forked tasklog generation",
            "Forked tasklog generation is already enabled",
            "Forked tasklog generation is already enabled",
            "Forked tasklog generation is already enabled",
            "Forked tasklog generation is already enabled",
            "Disabled forked tasklog generation",
            "Forked tasklog generation was not enabled.",
        ]
        assert {r.levelno for r in caplog.records} == {logging.DEBUG}
        assert all(isinstance(r, NorvaneLogRecord) for r in caplog.records)
        with pytest.raises(AttributeError):
            forking.forkRegistered = True

    def test_a_subclass_registers_its_own_hook(self, tmp_path):
        class Mine(TaskLogHandler):
            @staticmethod
            def forked(instance):
                pass

        handler = Mine(str(tmp_path / "t.log"))
        try:
            handler.enableForked()
            assert [key[2] for key, value in multiprocessing.util._afterfork_registry.items()
                    if value is handler] == [Mine.forked]
        finally:
            handler.disableForked()
            handler.close()

    def test_next_fork_logfile_on_an_unregistered_handler(self, forking, caplog):
        caplog.set_level(logging.DEBUG, logger="zerith.log.norvane")
        forking._on_fork_logfile = "earlier.log"
        manager = forking.next_fork_logfile("child.log")
        assert forking._on_fork_logfile == "earlier.log" and not forking.forkRegistered
        with manager as bound:
            assert bound is None
            assert forking.forkRegistered
            assert (forking._on_fork_logfile, forking._consolidate_forked_logs) == ("child.log", False)
        assert not forking.forkRegistered
        assert (forking._on_fork_logfile, forking._consolidate_forked_logs) == (None, False)
        assert [r.getMessage() for r in caplog.records] == [
            "Enabled forked tasklog generation", "Disabled forked tasklog generation"]
        with pytest.raises(RuntimeError):
            manager.__enter__()

    def test_next_fork_logfile_on_a_registered_handler(self, forking, caplog):
        forking.enableForked(True)
        caplog.clear()
        with forking.next_fork_logfile("child.log", consolidate=False):
            assert forking._consolidate_forked_logs is True
            with forking.consolidate_next_forked_logfile():
                assert (forking._on_fork_logfile, forking._consolidate_forked_logs) == (None, True)
            assert forking._on_fork_logfile is None, "an inner block gives no name back"
        assert forking.forkRegistered and forking._consolidate_forked_logs is True
        assert caplog.records == [], "no notes on a registered handler"
        forking.enableForked(False)
        caplog.clear()
        with forking.consolidate_next_forked_logfile():
            assert forking._consolidate_forked_logs is True
        assert forking._consolidate_forked_logs is False
        assert caplog.records == []

    def test_a_failing_block_keeps_its_settings(self, forking):
        class Failure(Exception):
            pass

        with pytest.raises(Failure):
            with forking.next_fork_logfile("child.log", consolidate="on"):
                raise Failure
        assert forking.forkRegistered
        assert (forking._on_fork_logfile, forking._consolidate_forked_logs) == ("child.log", "on")


class TestForkedChildren:
    def test_child_log_without_consolidation(self, forking, fork):
        forking.enableForked()
        child_work("parent before")
        child = run_child(fork, child_work, "one", "two")
        child_work("parent after")
        forking.flush()
        child_log = f"{forking.logfile}:pid-{child.pid}"
        parent_lines = lines_of(forking.logfile)
        [note] = with_pid(parent_lines, child.pid)
        assert note == parent_lines[2]
        assert note.startswith("0: ") and note.endswith(
            f": %LOG-6-INFO: %[pid={child.pid}][pname={child.name}]: "
            f"Forked process {child.pid} started, log: {child_log}")
        assert texts(parent_lines) == [
            "Enabled forked tasklog generation", "parent before", texts([note])[0], "parent after"]
        child_lines = lines_of(child_log)
        assert texts(child_lines) == ["one", "two"]
        assert [line.split(": ")[0] for line in child_lines] == ["1", "2"]

    def test_child_log_merged_back(self, forking, fork, tmp_path):
        forking.enableForked(consolidate=True)
        child_work("parent before")
        forking.flush()
        size_before = os.path.getsize(forking.logfile)
        report = tmp_path / "report.json"
        child = run_child(fork, child_reporting, str(report), "one", "two\nthree")
        child_log = f"{forking.logfile}:pid-{child.pid}"
        assert not os.path.exists(child_log)
        parent_lines = lines_of(forking.logfile)
        block = with_pid(parent_lines, child.pid)
        assert parent_lines[-len(block):] == block, "the block is whole, at the end"
        assert texts(block) == [f">>>> Begin child log {child_log}", "one", "two", "three",
                                f"<<<< End child log {child_log}"]
        assert [line.split(": ")[0] for line in block] == ["0", "1", "2", "3", "4"]
        assert ": %LOG-6-INFO: " in block[0] and ": %LOG-6-INFO: " in block[-1]
        assert json.loads(report.read_text()) == {
            "logfile": child_log, "parent_logfile": forking.logfile,
            "parent_logfile_size": size_before}
        with open(forking.logfile, "rb") as f:
            f.seek(size_before)
            assert f.readline().decode().rstrip("\n") == block[0]

    def test_named_child_log_and_its_own_children(self, forking, fork, tmp_path):
        with forking.next_fork_logfile("named.log"):
            child = run_child(fork, child_with_grandchild)
        assert not forking.forkRegistered
        named = str(tmp_path / "named.log")
        [note] = with_pid(lines_of(forking.logfile), child.pid)
        assert texts([note]) == [f"Forked process {child.pid} started, log: named.log"]
        child_lines = lines_of(named)
        assert texts(child_lines)[0] == "child"
        [grandchild_note] = [text for text in texts(child_lines) if text.startswith("Forked")]
        grandchild_log = grandchild_note.split("log: ")[1]
        assert grandchild_log.startswith(named + ":pid-")
        assert texts(lines_of(grandchild_log)) == ["grandchild"]

    def test_every_child_of_one_block_takes_its_name(self, forking, fork, tmp_path):
        with forking.next_fork_logfile("shared.log"):
            first = run_child(fork, child_work, "first")
            assert forking._on_fork_logfile == "shared.log", "reset only in the child's copy"
            second = run_child(fork, child_work, "second")
        notes = texts(with_pid(lines_of(forking.logfile), first.pid)
                      + with_pid(lines_of(forking.logfile), second.pid))
        assert notes == [f"Forked process {first.pid} started, log: shared.log",
                         f"Forked process {second.pid} started, log: shared.log"]
        assert texts(lines_of(tmp_path / "shared.log")) == ["first", "second"]

    def test_relative_name_with_consolidation(self, forking, fork):
        with forking.next_fork_logfile("child.log", consolidate=True):
            child = run_child(fork, child_work, "inside")
        full = os.path.join(forking.logdir, "child.log")
        assert texts(with_pid(lines_of(forking.logfile), child.pid)) == [
            ">>>> Begin child log child.log", "inside", f"<<<< End child log {full}"]
        assert not os.path.exists(full)

    def test_a_handler_on_the_null_device_stays_there(self, fork, tmp_path):
        handler = TaskLogHandler(None)
        notes = logging.FileHandler(tmp_path / "notes.log")
        norvane.logger.addHandler(notes)
        level = norvane.logger.level
        norvane.logger.setLevel(logging.INFO)
        try:
            handler.enableForked(True)
            run_child(fork, child_reports_handler, str(tmp_path / "child.json"), handler)
        finally:
            handler.disableForked()
            handler.close()
            norvane.logger.removeHandler(notes)
            norvane.logger.setLevel(level)
            notes.close()
        assert json.loads((tmp_path / "child.json").read_text()) == ["", os.devnull]
        assert (tmp_path / "notes.log").read_text() == ""

    def test_eight_children_ending_together_leave_eight_whole_blocks(self, forking, fork, tmp_path):
        forking.enableForked(True)
        child_work("parent")
        all_done = fork.Barrier(8)
        children = [fork.Process(target=child_burst, args=(all_done, str(tmp_path / f"{i}.json"), 600))
                    for i in range(8)]
        for child in children:
            child.start()
        for child in children:
            child.join(120)
            assert child.exitcode == 0
        with open(forking.logfile, "rb") as f:
            raw = f.read()
        offsets, position = [], 0
        for line in raw.split(b"\n")[:-1]:
            offsets.append(position)
            position += len(line) + 1
        lines = raw.decode().split("\n")[:-1]
        assert texts(lines[:2]) == ["Enabled forked tasklog generation", "parent"]
        pids = {child.pid for child in children}
        reports = {child.pid: tmp_path / f"{i}.json" for i, child in enumerate(children)}
        index, seen = 2, set()
        while index < len(lines):
            pid = int(lines[index].split("[pid=")[1].split("]")[0])
            assert pid in pids and pid not in seen
            seen.add(pid)
            block = lines[index:index + 602]
            child_log = f"{forking.logfile}:pid-{pid}"
            assert texts(block) == (
                [f">>>> Begin child log {child_log}"]
                + [f"burst {pid} {i} {'x' * 1000}" for i in range(600)]
                + [f"<<<< End child log {child_log}"])
            assert with_pid(block, pid) == block
            report = json.loads(reports[pid].read_text())
            assert report["parent_logfile_size"] == offsets[index]
            index += 602
        assert seen == pids


class TestForkedFinalizer:
    @pytest.fixture
    def child(self, forking, tmp_path):
        """The handler as a child leaves it: on its own file, with records."""
        parent = tmp_path / "task.log"
        forking.changeFile(str(parent) + ":pid-1")
        child_work("from the child")
        parent.write_text("parent line\n")
        return forking

    def test_merge_without_deleting(self, child, monkeypatch):
        reporter = zerith.runwell.ReporterClient()
        monkeypatch.setattr(zerith.runwell.runtime.reporter, "client", reporter)
        child_log, parent = child.logfile, child.logfile.removesuffix(":pid-1")
        child.forked_finalizer(parent, delete=False)
        assert child.stream is None
        assert texts(lines_of(child_log)) == ["from the child", f"<<<< End child log {child_log}"]
        assert lines_of(parent) == ["parent line"] + lines_of(child_log)
        assert reporter.logfile_updates == []

    def test_a_failing_reporter_is_noted(self, child, monkeypatch, caplog):
        caplog.set_level(logging.DEBUG, logger="zerith.log.norvane")
        monkeypatch.setattr(zerith.runwell.runtime.reporter, "client", FileReporter(None, "boom"))
        child_log, parent = child.logfile, child.logfile.removesuffix(":pid-1")
        child.forked_finalizer(parent)
        assert not os.path.exists(child_log)
        assert texts(lines_of(parent)[1:]) == ["from the child", f"<<<< End child log {child_log}"]
        assert (caplog.records[-1].levelno, caplog.records[-1].getMessage()) == (
            logging.DEBUG, "Could not update the logs for task.log:pid-1 because of boom")

    def test_no_job_runner_no_report(self, child, monkeypatch):
        monkeypatch.delitem(sys.modules, "zerith.runwell")
        reporter = zerith.runwell.ReporterClient()
        monkeypatch.setattr(zerith.runwell.runtime.reporter, "client", reporter)
        child_log, parent = child.logfile, child.logfile.removesuffix(":pid-1")
        child.forked_finalizer(parent_logfile=parent)
        assert "zerith.runwell" not in sys.modules
        assert reporter.logfile_updates == []
        assert not os.path.exists(child_log)

    def test_the_stand_in_reporter_keeps_the_update(self, child, monkeypatch):
        reporter = zerith.runwell.ReporterClient()
        monkeypatch.setattr(zerith.runwell.runtime.reporter, "client", reporter)
        child_log, parent = child.logfile, child.logfile.removesuffix(":pid-1")
        child.forked_finalizer(parent)
        assert reporter.logfile_updates == [
            {"logfile": child_log, "parent_logfile": parent, "parent_logfile_size": 12}]

    def test_a_parent_log_that_is_gone(self, child):
        child_log = child.logfile
        os.remove(child_log.removesuffix(":pid-1"))
        with pytest.raises(FileNotFoundError):
            child.forked_finalizer(child_log.removesuffix(":pid-1"))
        assert os.path.exists(child_log)
        assert not os.path.exists(child_log.removesuffix(":pid-1"))


class PythonStyle(logging.PercentStyle):
    """A style whose own _format makes the formatters fill lines in Python."""

    def _format(self, record):
        return super()._format(record)


class PythonRecord(NorvaneLogRecord):
    def getMessage(self):
        return logging.LogRecord.getMessage(self)


def python_twin(formatter):
    """The formatter's class with every per-record step in the interpreter's
    own Python: what the native path must match byte for byte."""
    base = type(formatter)

    class Twin(base):
        def usesTime(self):
            return logging.Formatter.usesTime(self)

        def formatTime(self, record, datefmt=None):
            return logging.Formatter.formatTime(self, record, datefmt)

        def _apply_colour(self, record):
            return super()._apply_colour(record)

    twin = Twin()
    twin._style = PythonStyle(twin._fmt)
    return twin


class PythonPathHandler(TaskLogHandler):
    """The task-log handler with the logging package's own handle and emit."""

    handle = logging.Handler.handle
    emit = logging.StreamHandler.emit


class TestNativePath:
    MESSAGES = [
        ("starting run", (), {}),
        ("step %d of %s", (3, "the run"), {}),
        ("%(a)s and %(b)s", ({"a": 1, "b": "two"},), {}),
        ("two\nlines", (), {}),
        ("", (), {}),
        ("trailing\n", (), {}),
        ("hinted", (), {"colour": "green", "style": "bold"}),
        ("unknown hint", (), {"colour": "purple"}),
    ]

    @pytest.mark.parametrize("level", [logging.DEBUG, logging.INFO, 25, logging.ERROR,
                                       logging.CRITICAL])
    @pytest.mark.parametrize("msg,args,hints", MESSAGES)
    @pytest.mark.parametrize("cls", [ScreenFormatter, ColouredScreenFormatter, TaskLogFormatter,
                                     ColouredTaskLogFormatter])
    def test_lines_match_the_python_path(self, fixed, cls, level, msg, args, hints):
        native, python = cls(), python_twin(cls())
        for record_class in (NorvaneLogRecord, PythonRecord):
            record = record_class("zerith.tests.x", level, __file__, 1, msg, args, None)
            record.__dict__.update(hints)
            assert native.format(record) == python.format(record)

    def test_exception_and_stack_lines_match(self, fixed):
        try:
            raise KeyError("boom")
        except KeyError:
            exc_info = sys.exc_info()
        record = make_record("failed", exc_info=exc_info, sinfo="Stack (most recent call last):")
        for cls in (TaskLogFormatter, ColouredScreenFormatter):
            assert cls().format(record) == python_twin(cls()).format(record)

    def test_handler_writes_what_the_python_path_writes(self, fixed, tmp_path, logger):
        native = TaskLogHandler(tmp_path / "native.log", coloured=True)
        python = PythonPathHandler(tmp_path / "python.log", coloured=True)
        python.setFormatter(python_twin(python.formatter))
        logger.addHandler(native)
        logger.addHandler(python)
        for msg, args, hints in self.MESSAGES:
            logger.warning(msg, *args, extra=hints)
        logger.exception("no error")
        logger.removeHandler(python)
        python.close()
        assert lines_of(tmp_path / "native.log") == lines_of(tmp_path / "python.log")

    def test_a_missing_field_is_reported_as_the_logging_package_reports_it(self, fixed):
        record = make_record()
        errors = []
        for formatter in (NorvaneLogFormatter("%(nosuch)s"), python_twin(TaskLogFormatter())):
            formatter._style = (PythonStyle if errors else logging.PercentStyle)("%(nosuch)s")
            with pytest.raises(ValueError) as caught:
                formatter.format(record)
            errors.append(caught.value)
        assert [str(e) for e in errors] == ["Formatting field not found in record: 'nosuch'"] * 2
        assert all(isinstance(e.__context__, KeyError) for e in errors)

    def test_the_time_stamp_follows_a_new_get_time(self, fixed, monkeypatch):
        record = make_record()
        assert TaskLogFormatter().format(record).startswith(f"0: lab3: {STAMP}: ")
        monkeypatch.setattr(norvane, "get_time", lambda s: datetime.datetime(2030, 1, 2, 3, 4, 5))
        assert ScreenFormatter().format(record).startswith("2030-01-02T03:04:05: ")

    def test_the_time_stamp_follows_a_formatter_of_its_own(self, fixed):
        class Later(ScreenFormatter):
            def converter(self, seconds):
                return datetime.datetime(2031, 1, 1).timetuple()

        record = make_record()
        assert ScreenFormatter().format(record).startswith(STAMP)
        assert Later().format(record).startswith("2031-01-01T00:00:00: ")


class RecordingStream(io.StringIO):
    def __init__(self, fail=None):
        super().__init__()
        self.calls, self.fail = [], fail

    def write(self, text):
        self.calls.append("write")
        if self.fail:
            raise self.fail
        return super().write(text)

    def flush(self):
        self.calls.append("flush")


class TestHandlerContracts:
    @pytest.fixture(params=["screen", "tasklog"])
    def handler(self, request, fixed):
        stream = RecordingStream()
        if request.param == "screen":
            handler = ScreenHandler(stream, coloured=False)
        else:
            handler = TaskLogHandler(None)
            handler.stream.close()
            handler.stream = stream
        yield handler
        handler.stream = None if request.param == "screen" else io.StringIO()

    def test_writes_then_flushes_under_the_lock(self, handler, logger):
        held = []

        class Lock:
            def acquire(self):
                held.append("acquire")

            def release(self):
                held.append("release")

        handler.lock = Lock()
        logger.addHandler(handler)
        logger.info("one")
        # handle's lock, then flush's own, taken inside it
        assert held == ["acquire", "acquire", "release", "release"]
        assert handler.stream.calls == ["write", "flush"]
        assert handler.stream.getvalue().endswith(": one\n")

    def test_a_filter_stops_the_record(self, handler, logger):
        handler.addFilter(lambda record: record.msg != "secret")
        logger.addHandler(handler)
        logger.info("secret")
        logger.info("public")
        assert handler.stream.getvalue().count("\n") == 1
        assert "public" in handler.stream.getvalue()

    @pytest.mark.skipif(sys.version_info < (3, 12), reason="filters hand back records from 3.12")
    def test_a_filter_may_hand_back_another_record(self, handler, logger):
        def replace(record):
            return logging.makeLogRecord({**record.__dict__, "msg": "replaced", "args": ()})

        handler.addFilter(replace)
        logger.addHandler(handler)
        logger.info("original")
        assert "replaced" in handler.stream.getvalue()
        assert "original" not in handler.stream.getvalue()

    def test_a_failed_write_goes_to_handle_error_as_the_handled_exception(self, handler, logger):
        handler.stream.fail = OSError("disk full")
        seen = []
        handler.handleError = lambda record: seen.append((record.msg, sys.exc_info()[1]))
        logger.addHandler(handler)
        logger.info("lost")
        assert seen == [("lost", handler.stream.fail)]
        assert sys.exc_info() == (None, None, None)

    def test_handle_error_prints_the_call_stack(self, handler, logger, capsys, monkeypatch):
        handler.stream.fail = OSError("disk full")
        monkeypatch.setattr(logging, "raiseExceptions", True)
        logger.addHandler(handler)
        logger.info("lost")
        err = capsys.readouterr().err
        assert "--- Logging error ---" in err and "OSError: disk full" in err
        assert "test_handle_error_prints_the_call_stack" in err

    def test_recursion_error_is_not_swallowed(self, handler, logger):
        handler.stream.fail = RecursionError("deep")
        logger.addHandler(handler)
        with pytest.raises(RecursionError):
            logger.info("deep")

    def test_overridden_emit_is_called(self, handler, logger):
        emitted = []
        handler.emit = emitted.append
        logger.addHandler(handler)
        logger.info("one")
        assert [r.msg for r in emitted] == ["one"]
        assert handler.stream.calls == []


class InterpreterInit(logging.LogRecord):
    def __init__(self, *args, **kwargs):
        logging.LogRecord.__init__(self, *args, **kwargs)


class InterpreterPathRecord(NorvaneLogRecord, InterpreterInit):
    """A house record whose standard attributes the interpreter's own
    initialiser sets (the next initialiser after the house record's is not
    the interpreter's)."""


class TestStandardFields:
    @pytest.fixture
    def same_time(self, monkeypatch, fixed):
        # Half a microsecond before a whole second: the case where the
        # conversion to seconds rounds up.
        clock = types.SimpleNamespace(time=lambda: 1700000000.9999995,
                                      time_ns=lambda: 1700000000999999500,
                                      strftime=logging.time.strftime)
        monkeypatch.setattr(logging, "time", clock)

    @pytest.mark.parametrize("pathname", ["/a/b/test.py", "/a/b/name.tar.gz", "/a/b/.hidden",
                                          "/a/b/..x", "noext", "/a/b/", "", b"/a/b.py", None, 7])
    @pytest.mark.parametrize("level", [logging.INFO, 25, "WARNING", "NOSUCH"])
    @pytest.mark.parametrize("args", [(), (1, 2), ({"a": 1},), ({},)])
    def test_records_match_the_interpreters_initialiser(self, same_time, pathname, level, args):
        call = ("zerith.tests.x", level, pathname, 12, "m %s", args, None, "fn", "stack")
        native, interpreter = NorvaneLogRecord(*call), InterpreterPathRecord(*call)
        for record in (native, interpreter):
            del record.seqnum
        assert list(native.__dict__.items()) == list(interpreter.__dict__.items())

    def test_switched_off_recording_matches(self, same_time, monkeypatch):
        for switch in ("logThreads", "logMultiprocessing", "logProcesses", "logAsyncioTasks"):
            monkeypatch.setattr(logging, switch, False, raising=False)
        call = ("x", logging.INFO, __file__, 1, "m", (), None)
        native, interpreter = NorvaneLogRecord(*call), InterpreterPathRecord(*call)
        assert native.process is None and native.thread is None
        assert {k: v for k, v in native.__dict__.items() if k != "seqnum"} == {
            k: v for k, v in interpreter.__dict__.items() if k != "seqnum"}

    def test_a_replaced_helper_takes_effect(self, fixed, monkeypatch):
        monkeypatch.setattr(logging, "getLevelName", lambda level: "HOST")
        monkeypatch.setattr(os.path, "basename", lambda path: "host.py")
        record = make_record()
        assert (record.levelname, record.filename, record.module) == ("HOST", "host.py", "host")

    def test_a_record_made_in_a_task_names_it(self, fixed):
        import asyncio

        async def main():
            return make_record(), asyncio.current_task().get_name()

        record, task = asyncio.run(main())
        expected = None if sys.version_info < (3, 12) else task
        assert getattr(record, "taskName", None) == expected

    def test_a_replaced_initialiser_is_called(self, fixed, monkeypatch):
        calls = []
        original = logging.LogRecord.__init__

        def init(self, *args, **kwargs):
            calls.append(args[0])
            original(self, *args, **kwargs)

        monkeypatch.setattr(logging.LogRecord, "__init__", init)
        assert make_record(name="zerith.x.y").norvane_appname == "X"
        assert calls == ["zerith.x.y"]
