"""ANSI palette and the colourizing formatters of zerith.log.colour."""

import logging

import pytest

from zerith.log import colour
from zerith.log.colour import (
    BgColour,
    ColouredLogLevelFormatter,
    ColourizingFormatter,
    FgColour,
    Palette,
    Style,
)

ESC = "\x1b["
RESET = ESC + "0m" + ESC + "39m"
NAMES = [
    "BLACK", "RED", "GREEN", "YELLOW", "BLUE", "MAGENTA", "CYAN", "WHITE",
    "BRIGHT_BLACK", "BRIGHT_RED", "BRIGHT_GREEN", "BRIGHT_YELLOW",
    "BRIGHT_BLUE", "BRIGHT_MAGENTA", "BRIGHT_CYAN", "BRIGHT_WHITE",
]


def codes(*parameters):
    return "".join(f"{ESC}{p}m" for p in parameters)


class TestPalette:
    def test_members_values_and_order(self):
        assert [m.name for m in Style] == ["BOLD", "LIGHT", "RESET"]
        assert [m.value for m in Style] == [codes(1), codes(2), RESET]
        assert [m.name for m in FgColour] == NAMES == [m.name for m in BgColour]
        assert [m.value for m in FgColour] == [codes(p) for p in [*range(30, 38), *range(90, 98)]]
        assert [m.value for m in BgColour] == [codes(p) for p in [*range(40, 48), *range(100, 108)]]
        assert FgColour(codes(31)) is FgColour.RED
        assert FgColour.RED is not BgColour.RED

    def test_members_are_enum_members_not_text(self):
        assert str(FgColour.RED) == "FgColour.RED"
        assert f"{Style.BOLD}" != codes(1)
        assert all(bool(m) for m in [*Style, *FgColour, *BgColour])
        for cls in (Palette, Style, FgColour, BgColour, ColourizingFormatter, ColouredLogLevelFormatter):
            assert cls.__module__ == "zerith.log.colour"
        assert Style.__mro__[1:3] == (Palette, colour.enum.Enum)

    @pytest.mark.parametrize(
        "call, expected",
        [
            (lambda: FgColour.RED.apply("x"), codes(31) + "x" + RESET),
            (lambda: Style.RESET.apply("x"), RESET + "x" + RESET),
            (lambda: Palette.mix(), ""),
            (lambda: Palette.mix(FgColour.RED, None, Style.BOLD), codes(31, 1)),
            (lambda: Palette.paint("x", Style.BOLD, FgColour.RED), codes(1, 31) + "x" + RESET),
            (lambda: FgColour.paint("x", FgColour.RED, BgColour.BLUE, Style.BOLD), codes(31, 44, 1) + "x" + RESET),
            (lambda: Palette.paint("", BgColour.WHITE), codes(47) + RESET),
        ],
    )
    def test_escape_sequences(self, call, expected):
        assert call() == expected

    def test_paint_without_colours_returns_the_message_itself(self):
        msg = object()
        assert Palette.paint(msg) is msg
        assert Palette.paint(msg, None, None) is msg

    def test_paint_goes_through_the_callers_mix_and_current_style(self, monkeypatch):
        class Loud(Palette):
            @classmethod
            def mix(cls, *colours):
                return "<mix>"

        assert Loud.paint("x", FgColour.RED) == "<mix>x" + RESET
        # A host replacing the module's Style changes what later calls use.
        fake = type("FakeStyle", (), {"RESET": type("R", (), {"value": "<reset>"})})
        monkeypatch.setattr(colour, "Style", fake)
        assert FgColour.RED.apply("x") == codes(31) + "x<reset>"

    @pytest.mark.parametrize(
        "call, expected",
        [
            (lambda: FgColour.RED.apply(msg="x"), codes(31) + "x" + RESET),
            (lambda: Palette.paint(msg="x"), "x"),
            (lambda: Style.paint(msg=""), ""),
            (lambda: ColouredLogLevelFormatter.LEVEL_MAP[logging.DEBUG](msg="x"), codes(36) + "x" + RESET),
            (lambda: ColouredLogLevelFormatter.LEVEL_MAP[logging.CRITICAL](msg="x"), codes(1, 31) + "x" + RESET),
        ],
    )
    def test_message_by_keyword(self, call, expected):
        assert call() == expected

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda: Palette.paint(5, FgColour.RED), TypeError),
            (lambda: Palette.paint("x", msg="y"), TypeError),
            (lambda: Palette.paint("x", "red"), AttributeError),
            (lambda: Palette.paint(), TypeError),
        ],
    )
    def test_errors(self, call, error):
        with pytest.raises(error):
            call()


def make_record(level, msg="hello", **hints):
    record = logging.LogRecord("t", level, __file__, 1, msg, None, None)
    record.__dict__.update(hints)
    return record


def fmt(formatter_cls, record):
    return formatter_cls("%(levelname)s|%(message)s|%(coloured_message)s").format(record)


class TestFormatters:
    @pytest.mark.parametrize(
        "level, hints, expected",
        [
            (logging.INFO, {}, "hello"),
            (logging.DEBUG, {}, codes(36) + "hello" + RESET),
            (logging.WARNING, {}, codes(33) + "hello" + RESET),
            (logging.ERROR, {}, codes(31) + "hello" + RESET),
            (logging.CRITICAL, {}, codes(1, 31) + "hello" + RESET),
            (25, {}, "hello"),
            (logging.DEBUG, {"colour": "red"}, codes(31) + "hello" + RESET),
            (logging.ERROR, {"colour": "purple"}, codes(31) + "hello" + RESET),
            (logging.WARNING, {"style": "bold"}, codes(1) + "hello" + RESET),
            (logging.INFO, {"colour": "bold"}, "hello"),
            (logging.INFO, {"colour": "bright_red"}, codes(91) + "hello" + RESET),
            (logging.DEBUG, {"colour": "Red", "bg_colour": "white", "style": "bold"}, codes(31, 47, 1) + "hello" + RESET),
        ],
    )
    def test_level_formatter_paints_by_hint_then_level(self, level, hints, expected):
        record = make_record(level, **hints)
        assert fmt(ColouredLogLevelFormatter, record) == f"{logging.getLevelName(level)}|hello|{expected}"
        assert record.coloured_message == expected

    @pytest.mark.parametrize(
        "level, hints, painted, result",
        [
            (logging.INFO, {}, "hello", False),
            (logging.DEBUG, {}, codes(36) + "hello" + RESET, True),
            (logging.DEBUG, {"colour": "red"}, codes(31) + "hello" + RESET, False),
            (logging.ERROR, {"colour": "purple"}, codes(31) + "hello" + RESET, True),
        ],
    )
    def test_level_apply_colour_result(self, level, hints, painted, result):
        record = make_record(level, **hints)
        record.message = record.getMessage()
        assert ColouredLogLevelFormatter()._apply_colour(record) is result
        assert record.coloured_message == painted

    def test_hint_formatter_alone_never_paints_by_level(self):
        record = make_record(logging.ERROR)
        record.message = "hello"
        assert ColourizingFormatter()._apply_colour(record) is False
        assert record.coloured_message is record.message
        record.colour = "green"
        assert ColourizingFormatter()._apply_colour(record) is True
        assert record.coloured_message == codes(32) + "hello" + RESET

    def test_multi_line_message_is_painted_whole(self):
        record = make_record(logging.ERROR, "a\nb")
        assert fmt(ColouredLogLevelFormatter, record).endswith(codes(31) + "a\nb" + RESET)

    def test_level_map(self):
        level_map = ColouredLogLevelFormatter.LEVEL_MAP
        assert list(level_map) == [logging.DEBUG, logging.WARNING, logging.ERROR, logging.CRITICAL]
        assert all(p.__qualname__ == "ColouredLogLevelFormatter.<lambda>" for p in level_map.values())

    def test_instance_level_map_overrides(self):
        formatter = ColouredLogLevelFormatter("%(coloured_message)s")
        formatter.LEVEL_MAP = {logging.INFO: lambda m: f"<{m}>"}
        assert formatter.format(make_record(logging.INFO)) == "<hello>"
        assert formatter.format(make_record(logging.ERROR)) == "hello"

    def test_non_text_hint_fails_formatting(self):
        with pytest.raises(AttributeError):
            fmt(ColouredLogLevelFormatter, make_record(logging.INFO, colour=3))


class TestFormatterLateBindingAndCalls:
    def test_hints_resolve_in_the_module_enumeration_current_at_call_time(self, monkeypatch):
        import enum

        class Fg(Palette, enum.Enum):
            RED = "<red>"

        monkeypatch.setattr(colour, "FgColour", Fg)
        record = make_record(logging.INFO, colour="red")
        assert fmt(ColouredLogLevelFormatter, record).endswith("<red>hello" + RESET)

    def test_hint_from_a_class_attribute_counts(self):
        class Hinted(logging.LogRecord):
            colour = "green"

        record = Hinted("t", logging.INFO, __file__, 1, "hello", None, None)
        assert fmt(ColouredLogLevelFormatter, record).endswith(codes(32) + "hello" + RESET)

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda f: f.formatMessage(), "missing required argument: 'record'"),
            (lambda f: f._apply_colour(make_record(20), 1), "takes 2 positional arguments"),
            (lambda f: f._apply_colour(rec=make_record(20)), "unexpected keyword argument 'rec'"),
        ],
    )
    def test_wrong_arguments_raise_type_error(self, call, message):
        with pytest.raises(TypeError, match=message):
            call(ColouredLogLevelFormatter())

    def test_methods_bind_like_functions(self):
        formatter = ColouredLogLevelFormatter("%(coloured_message)s")
        record = make_record(logging.DEBUG)
        record.message = "hello"
        assert ColouredLogLevelFormatter._apply_colour(formatter, record=record) is True
