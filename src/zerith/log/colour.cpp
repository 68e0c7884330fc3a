// zerith.log.colour: ANSI colour and style codes as enumerations, and the log
// formatters that paint a record's message by its colour hints or its level.
#include "pyhost/pyhost.h"

namespace zerith::colour {
namespace {

namespace py = pybind11;
using pyhost::ClassBuilder;
using pyhost::Globals;

const char kEsc[] = "\x1b[";

std::string sgr(int parameter) { return kEsc + std::to_string(parameter) + "m"; }

const char* const kColourNames[] = {
    "BLACK",        "RED",          "GREEN",         "YELLOW",       "BLUE",
    "MAGENTA",      "CYAN",         "WHITE",         "BRIGHT_BLACK", "BRIGHT_RED",
    "BRIGHT_GREEN", "BRIGHT_YELLOW", "BRIGHT_BLUE",  "BRIGHT_MAGENTA", "BRIGHT_CYAN",
    "BRIGHT_WHITE"};

// The reset that ends every painted text: all attributes off, default colour.
py::object reset_code(const Globals& g) { return g["Style"].attr("RESET").attr("value"); }

// Concatenates the `value` of every true colour, in order.
py::object mix_values(const py::args& colours) {
  py::object out = py::str("");
  for (auto colour : colours) {
    if (py::bool_(py::reinterpret_borrow<py::object>(colour))) out = out + py::object(colour.attr("value"));
  }
  return out;
}

void define_palette(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "Palette", py::make_tuple(py::object(py::module_::import("builtins").attr("object"))));
  cls.def("apply", [g](py::object self, py::object msg) {
    return py::object(self.attr("value")) + msg + reset_code(g);
  });
  cls.def_classmethod(
      "mix", [](py::object /*cls*/, py::args colours) { return mix_values(colours); },
      py::doc("mixes multiple colors together and return one color code"));
  cls.def_classmethod("paint", [g](py::object cls, py::object msg, py::args colours) -> py::object {
    bool any = false;
    for (auto colour : colours) {
      if (py::bool_(py::reinterpret_borrow<py::object>(colour))) {
        any = true;
        break;
      }
    }
    if (!any) return msg;
    return cls.attr("mix")(*colours) + msg + reset_code(g);
  });
  cls.finish();
}

void define_enum(py::module_& m, const Globals& g, const char* name,
                 const std::vector<std::pair<const char*, std::string>>& members) {
  ClassBuilder cls(m, name, py::make_tuple(g["Palette"], g["enum"].attr("Enum")));
  for (const auto& [member, code] : members) cls.attr(member, py::str(code));
  cls.finish();
}

void define_enums(py::module_& m, const Globals& g) {
  define_enum(m, g, "Style", {{"BOLD", sgr(1)}, {"LIGHT", sgr(2)}, {"RESET", sgr(0) + sgr(39)}});
  std::vector<std::pair<const char*, std::string>> fg, bg;
  for (int i = 0; i < 16; ++i) {
    int offset = i < 8 ? i : 60 + (i - 8);
    fg.emplace_back(kColourNames[i], sgr(30 + offset));
    bg.emplace_back(kColourNames[i], sgr(40 + offset));
  }
  define_enum(m, g, "FgColour", fg);
  define_enum(m, g, "BgColour", bg);
}

// The member a hint names, or None: the record's attribute (else "null"),
// upper-cased, looked up by exact member name.
py::object hinted_member(const py::object& record, const char* attr, const py::object& enumeration) {
  py::object hint = py::getattr(record, attr, py::str("null"));
  py::object name = hint.attr("upper")();
  py::object members = enumeration.attr("__members__");
  return members.attr("get")(name);
}

void define_formatters(py::module_& m, const Globals& g) {
  ClassBuilder base(m, "ColourizingFormatter", py::make_tuple(g["logging"].attr("Formatter")));
  const auto& base_cell = base.cell();
  base.def("formatMessage", [base_cell](py::object self, py::object record) {
    self.attr("_apply_colour")(record);
    return pyhost::super(base_cell, self).attr("formatMessage")(record);
  });
  base.def("_apply_colour", [g](py::object self, py::object record) {
    (void)self;
    py::object fg = hinted_member(record, "colour", g["FgColour"]);
    py::object bg = hinted_member(record, "bg_colour", g["BgColour"]);
    py::object style = hinted_member(record, "style", g["Style"]);
    record.attr("coloured_message") =
        g["Palette"].attr("paint")(record.attr("message"), fg, bg, style);
    return py::bool_(!fg.is_none() || !bg.is_none() || !style.is_none());
  });
  base.finish();

  ClassBuilder level(m, "ColouredLogLevelFormatter", py::make_tuple(g["ColourizingFormatter"]));
  const auto& level_cell = level.cell();
  py::object logging = g["logging"];
  // The painters show as lambdas of the class, as they would in Python.
  py::object module_name = m.attr("__name__");
  auto painter = [&module_name](py::cpp_function impl) {
    return pyhost::function(impl, "<lambda>", "ColouredLogLevelFormatter.<lambda>", module_name);
  };
  auto apply = [g, &painter](const char* colour) {
    return painter(py::cpp_function(
        [g, colour](py::object msg) { return g["FgColour"].attr(colour).attr("apply")(msg); }));
  };
  py::dict level_map;
  level_map[logging.attr("DEBUG")] = apply("CYAN");
  level_map[logging.attr("WARNING")] = apply("YELLOW");
  level_map[logging.attr("ERROR")] = apply("RED");
  level_map[logging.attr("CRITICAL")] = painter(py::cpp_function([g](py::object msg) {
    return g["Palette"].attr("paint")(msg, g["Style"].attr("BOLD"), g["FgColour"].attr("RED"));
  }));
  level.attr("LEVEL_MAP", level_map);
  level.def("_apply_colour", [level_cell](py::object self, py::object record) {
    if (py::bool_(pyhost::super(level_cell, self).attr("_apply_colour")(record))) return false;
    py::object painter = self.attr("LEVEL_MAP").attr("get")(record.attr("levelno"));
    if (!py::bool_(painter)) return false;
    record.attr("coloured_message") = painter(record.attr("message"));
    return true;
  });
  level.finish();
}

}  // namespace
}  // namespace zerith::colour

PYBIND11_MODULE(colour, m) {
  using namespace zerith::colour;
  pyhost::PlainDocstrings docstrings;
  m.attr("enum") = py::module_::import("enum");
  m.attr("logging") = py::module_::import("logging");
  Globals g(m);
  define_palette(m, g);
  define_enums(m, g);
  define_formatters(m, g);
}
