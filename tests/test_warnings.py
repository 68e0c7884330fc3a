"""Warnings routed into the log: zerith.log.warnings."""

import io
import logging
import warnings

import pytest

import zerith.log.warnings as zwarnings


@pytest.fixture
def restore_warnings():
    filters = list(warnings.filters)
    showwarning = warnings.showwarning
    yield
    warnings.filters[:] = filters
    warnings.showwarning = showwarning
    warnings._filters_mutated()
    if hasattr(warnings, "_oldshowwarning"):
        del warnings._oldshowwarning


class Records:
    """The records logged on the "warnings" logger during the test."""

    def __init__(self, caplog):
        self.caplog = caplog

    def __getitem__(self, index):
        return self.caplog.records[index]

    def __iter__(self):
        return iter(self.caplog.records)


@pytest.fixture
def warning_records(caplog):
    caplog.set_level(logging.WARNING, logger="warnings")
    return Records(caplog)


def test_module_shape():
    assert zwarnings.warnings is warnings
    assert zwarnings.__all__ == ["enable_deprecation_warnings", "enable_warnings_to_log"]
    assert zwarnings.logger is logging.getLogger("warnings")
    namespace = {}
    exec("from zerith.log.warnings import *", namespace)
    assert {"enable_deprecation_warnings", "enable_warnings_to_log"} <= namespace.keys()
    assert "log_warning" not in namespace and "logger" not in namespace
    assert zwarnings.enable_deprecation_warnings.__doc__.startswith(
        "enable_deprecation_warnings\n\nThis API enables the printing of DeprecationWarnings."
    )


@pytest.mark.parametrize(
    "line, expected_tail",
    [
        (None, "  foo()\n"),          # read from the file
        ("", ""),                     # passed empty: nothing appended, file not read
        ("   bar(1)  \n", "  bar(1)\n"),
    ],
)
def test_log_warning_text(tmp_path, warning_records, line, expected_tail):
    source = tmp_path / "mod.py"
    source.write_text("\n" * 11 + "    foo()\n")
    zwarnings.log_warning("M %s", DeprecationWarning, str(source), 12, line=line)
    expected = f"{source}:12:\nDeprecationWarning: M %s\n{expected_tail}"
    assert [r.getMessage() for r in warning_records] == [expected]
    record = warning_records[0]
    assert record.levelno == logging.WARNING and record.name == "warnings" and record.args == ()


def test_log_warning_unreadable_file_and_file_output(warning_records):
    out = io.StringIO()
    assert zwarnings.log_warning("m", UserWarning, "/no/such/file.py", 3, file=out) is None
    assert out.getvalue() == "/no/such/file.py:3:\nUserWarning: m\n"
    assert warning_records[0].getMessage() == out.getvalue()


def test_log_warning_text_is_made_with_str(warning_records):
    class Shown(UserWarning):
        def __str__(self):
            return "as str"

        def __format__(self, format_spec):
            return "as format"

    class Name(str):
        def __str__(self):
            return "file.py"

    zwarnings.log_warning(Shown("raw"), Shown, Name("raw.py"), 7, line="")
    assert warning_records[0].getMessage() == "file.py:7:\nShown: as str\n"


def test_log_warning_file_errors(warning_records):
    class Broken:
        def write(self, text):
            raise OSError("disk full")

    assert zwarnings.log_warning("a", UserWarning, "f", 1, file=Broken(), line="") is None
    closed = io.StringIO()
    closed.close()
    with pytest.raises(ValueError):
        zwarnings.log_warning("b", UserWarning, "f", 1, file=closed, line="")
    assert [r.getMessage() for r in warning_records] == ["f:1:\nUserWarning: a\n", "f:1:\nUserWarning: b\n"]


def test_enable_warnings_to_log_routes_issued_warnings(restore_warnings, warning_records, capsys):
    original = warnings.showwarning
    zwarnings.enable_warnings_to_log()
    assert warnings.showwarning is zwarnings.log_warning
    assert warnings._oldshowwarning is original
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = zwarnings.log_warning
        warnings.warn("routed", UserWarning)
    assert "UserWarning: routed" in warning_records[0].getMessage()
    assert capsys.readouterr().err == ""
    zwarnings.enable_warnings_to_log()
    assert warnings._oldshowwarning is zwarnings.log_warning


def test_host_replacing_logger_changes_destination(monkeypatch):
    seen = []
    monkeypatch.setattr(zwarnings, "logger", type("L", (), {"warning": lambda self, t: seen.append(t)})())
    zwarnings.log_warning("x", UserWarning, "f", 1, line="")
    assert seen == ["f:1:\nUserWarning: x\n"]


def test_enable_deprecation_warnings_installs_one_filter_in_front(restore_warnings):
    warnings.filters.append(warnings.filters[0] if warnings.filters else ("ignore", None, Warning, None, 0))
    zwarnings.enable_deprecation_warnings()
    zwarnings.enable_deprecation_warnings()
    front = warnings.filters[0]
    assert front[0] == "always" and front[2] is DeprecationWarning
    assert front[3].pattern == "zerith\\..*|__main__"
    assert len(warnings.filters) == len(set(warnings.filters))


def test_deprecation_warnings_of_matching_modules_always_show(restore_warnings, warning_records):
    zwarnings.enable_deprecation_warnings("zerith\\..*")
    zwarnings.enable_warnings_to_log()
    for _ in range(2):
        warnings.warn_explicit("old", DeprecationWarning, "x.py", 1, module="zerith.thing", registry={})
    warnings.warn_explicit("other", DeprecationWarning, "y.py", 1, module="elsewhere", registry={})
    messages = [r.getMessage() for r in warning_records]
    assert sum("DeprecationWarning: old" in m for m in messages) == 2


def test_empty_pattern_matches_every_module(restore_warnings):
    zwarnings.enable_deprecation_warnings("")
    assert warnings.filters[0][3] is None


def test_invalid_pattern_propagates(restore_warnings):
    import re

    with pytest.raises(re.error):
        zwarnings.enable_deprecation_warnings("(")
