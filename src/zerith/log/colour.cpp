// zerith.log.colour: ANSI colour and style codes as enumerations, and the log
// formatters that paint a record's message by its colour hints or its level.
#include "pyhost/logging_fast.h"
#include "pyhost/pyhost.h"

namespace zerith::colour {
namespace {

namespace py = pybind11;
using pyhost::ClassBuilder;
using pyhost::Globals;
using pyhost::truthy;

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
    if (truthy(colour)) out = out + py::object(colour.attr("value"));
  }
  return out;
}

void define_palette(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "Palette", py::make_tuple(pyhost::builtin("object")));
  cls.def(
      "apply",
      [g](py::object self, py::object msg) {
        return py::object(self.attr("value")) + msg + reset_code(g);
      },
      py::arg("msg"));
  cls.def_classmethod(
      "mix", [](py::object /*cls*/, py::args colours) { return mix_values(colours); },
      py::doc("mixes multiple colors together and return one color code"));
  cls.def_classmethod(
      "paint",
      [g](py::object cls, py::object msg, py::args colours) -> py::object {
        bool any = false;
        for (auto colour : colours) {
          if (truthy(colour)) {
            any = true;
            break;
          }
        }
        if (!any) return msg;
        return cls.attr("mix")(*colours) + msg + reset_code(g);
      },
      py::arg("cls"), py::arg("msg"));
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

// The formatters run once per record: their names are interned once and
// their methods called without pybind11's argument dispatch.
struct Names {
  PyObject *apply_colour = pyhost::intern("_apply_colour");
  PyObject *formatMessage = pyhost::intern("formatMessage");
  PyObject *colour = pyhost::intern("colour");
  PyObject *bg_colour = pyhost::intern("bg_colour");
  PyObject *style = pyhost::intern("style");
  PyObject *upper = pyhost::intern("upper");
  PyObject *null_name = pyhost::intern("NULL");
  PyObject *member_map = pyhost::intern("_member_map_");
  PyObject *members = pyhost::intern("__members__");
  PyObject *get = pyhost::intern("get");
  PyObject *paint = pyhost::intern("paint");
  PyObject *message = pyhost::intern("message");
  PyObject *coloured_message = pyhost::intern("coloured_message");
  PyObject *levelno = pyhost::intern("levelno");
  PyObject *LEVEL_MAP = pyhost::intern("LEVEL_MAP");
  PyObject *Palette = pyhost::intern("Palette");
  PyObject *FgColour = pyhost::intern("FgColour");
  PyObject *BgColour = pyhost::intern("BgColour");
  PyObject *Style = pyhost::intern("Style");
  PyObject *logging = pyhost::intern("logging");
  PyObject *Formatter = pyhost::intern("Formatter");
  PyObject *PercentStyle = pyhost::intern("PercentStyle");
  PyObject *style_ = pyhost::intern("_style");
  PyObject *format = pyhost::intern("format");
  PyObject *format_ = pyhost::intern("_format");
};
const Names& names() {
  static const Names* const names = new Names();
  return *names;
}

// The member a hint names, or None: the record's attribute (else "null"),
// upper-cased, looked up by exact member name.
py::object hinted_member(py::handle record, PyObject* attr, PyObject* enumeration_name,
                         PyObject* globals) {
  const Names& n = names();
  py::object enumeration = pyhost::global(globals, enumeration_name);
  py::object hint = pyhost::optional_attr(record, attr);
  py::object name = hint ? pyhost::call_method(n.upper, hint) : pyhost::borrow(n.null_name);
  // An enumeration's __members__ is a fresh read-only view of _member_map_
  // on every access; read the map itself where there is one (the view's get
  // is the map's get).
  py::object members = pyhost::optional_attr(enumeration, n.member_map);
  if (!members || !PyDict_Check(members.ptr())) {
    return pyhost::call_method(n.get, pyhost::getattr(enumeration, n.members), name);
  }
  return pyhost::get(members, name);
}

// ColouredLogLevelFormatter._apply_colour(self, record) for the common
// record that carries no colour hint, done in place while the formatter's
// colouring, the palette and the three enumerations are this module's own
// (none of those has a member that the absent hint's "null" names), so the
// hints paint nothing and the level alone decides. False, having done
// nothing, when any of that does not hold.
bool colour_by_level_in_place(const pyhost::Call& c, py::handle self, py::handle record) {
  const Names& n = names();
  PyObject* context = c.context;
  if (PyList_GET_SIZE(context) < 9) return false;
  if (!pyhost::runs_own_method(self, n.apply_colour, PyList_GET_ITEM(context, 4))) return false;
  PyObject* globals = c.globals();
  PyObject* originals[] = {n.Palette, n.FgColour, n.BgColour, n.Style};
  for (int i = 0; i < 4; ++i) {
    PyObject* value = PyDict_GetItemWithError(globals, originals[i]);  // borrowed
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (value != PyList_GET_ITEM(context, i == 0 ? 2 : 5 + i)) return false;
  }
  if (_PyType_Lookup(reinterpret_cast<PyTypeObject*>(PyList_GET_ITEM(context, 2)), n.paint) !=
      PyList_GET_ITEM(context, 3)) {
    return false;
  }
  if (pyhost::next_in_mro(self, PyList_GET_ITEM(context, 4), n.apply_colour) !=
      PyList_GET_ITEM(context, 5)) {
    return false;
  }
  for (PyObject* hint : {n.colour, n.bg_colour, n.style}) {
    if (pyhost::optional_attr(record, hint)) return false;
  }
  py::object message = pyhost::getattr(record, n.message);
  pyhost::setattr(record, n.coloured_message, message);
  py::object painter = pyhost::call_method(n.get, pyhost::getattr(self, n.LEVEL_MAP),
                                           pyhost::getattr(record, n.levelno));
  if (truthy(painter)) {
    pyhost::setattr(record, n.coloured_message,
                    pyhost::call(painter, pyhost::getattr(record, n.message)));
  }
  return true;
}

// ColourizingFormatter.formatMessage(self, record). The next formatMessage
// is, in every house formatter, the logging package's own, which only asks
// the formatter's style to fill the line: that is done in place while the
// style's methods are the package's percent style's.
py::object format_message(const pyhost::Call& c) {
  auto [self, record] = c.bind("formatMessage", {"self", "record"});
  const Names& n = names();
  if (!colour_by_level_in_place(c, self, record)) pyhost::call_method(n.apply_colour, self, record);
  py::object logging = pyhost::global(c.globals(), n.logging);
  PyObject* next = pyhost::next_in_mro(self, c.cls(), n.formatMessage);
  PyObject* plain = _PyType_Lookup(
      reinterpret_cast<PyTypeObject*>(pyhost::getattr(logging, n.Formatter).ptr()),
      n.formatMessage);
  if (next != nullptr && next == plain) {
    py::object style = pyhost::getattr(self, n.style_);
    py::object percent = pyhost::getattr(logging, n.PercentStyle);
    if (pyhost::runs_own_method(style, n.format, percent) &&
        pyhost::runs_own_method(style, n.format_, percent)) {
      return pyhost::percent_style_format(style, record);
    }
    return pyhost::call_method(n.format, style, record);
  }
  return pyhost::call_method(n.formatMessage, pyhost::super(c.cls(), self), record);
}

// ColourizingFormatter._apply_colour(self, record): paints by hints.
py::object apply_hints(const pyhost::Call& c) {
  auto [self, record] = c.bind("_apply_colour", {"self", "record"});
  (void)self;
  const Names& n = names();
  PyObject* globals = c.globals();
  py::object fg = hinted_member(record, n.colour, n.FgColour, globals);
  py::object bg = hinted_member(record, n.bg_colour, n.BgColour, globals);
  py::object style = hinted_member(record, n.style, n.Style, globals);
  py::object palette = pyhost::global(globals, n.Palette);
  py::object message = pyhost::getattr(record, n.message);
  bool any = !fg.is_none() || !bg.is_none() || !style.is_none();
  // The module's own paint hands back the message itself when nothing
  // paints it; any other Palette or paint is asked.
  bool own_paint = palette.ptr() == PyList_GET_ITEM(c.context, 2) &&
                   _PyType_Lookup(reinterpret_cast<PyTypeObject*>(palette.ptr()), n.paint) ==
                       PyList_GET_ITEM(c.context, 3);
  py::object painted = !any && own_paint
                           ? message
                           : pyhost::call_method(n.paint, palette, message, fg, bg, style);
  pyhost::setattr(record, n.coloured_message, painted);
  return py::bool_(any);
}

// ColouredLogLevelFormatter._apply_colour(self, record): hints, else level.
py::object apply_level(const pyhost::Call& c) {
  auto [self, record] = c.bind("_apply_colour", {"self", "record"});
  const Names& n = names();
  // super()._apply_colour(record), calling the next class's method as super
  // would bind it, without building the super object on every record.
  PyObject* next = pyhost::next_in_mro(self, c.cls(), n.apply_colour);
  py::object hinted =
      next != nullptr && (PyInstanceMethod_Check(next) || PyFunction_Check(next))
          ? pyhost::call(pyhost::borrow(next), self, record)
          : pyhost::call_method(n.apply_colour, pyhost::super(c.cls(), self), record);
  if (truthy(hinted)) {
    return py::bool_(false);
  }
  py::object painter = pyhost::call_method(n.get, pyhost::getattr(self, n.LEVEL_MAP),
                                           pyhost::getattr(record, n.levelno));
  if (!truthy(painter)) return py::bool_(false);
  pyhost::setattr(record, n.coloured_message,
                  pyhost::call(painter, pyhost::getattr(record, n.message)));
  return py::bool_(true);
}

void define_formatters(py::module_& m, const Globals& g) {
  ClassBuilder base(m, "ColourizingFormatter", py::make_tuple(g["logging"].attr("Formatter")));
  py::list base_context = pyhost::fast_context(g);
  // The palette whose paint the hints' painting may skip (see apply_hints).
  base_context.append(g["Palette"]);
  base_context.append(g["Palette"].attr("__dict__")["paint"]);
  base.attr("formatMessage", pyhost::fast_method<format_message>("formatMessage", base_context, m));
  base.attr("_apply_colour", pyhost::fast_method<apply_hints>("_apply_colour", base_context, m));
  base_context[1] = base.finish();

  ClassBuilder level(m, "ColouredLogLevelFormatter", py::make_tuple(g["ColourizingFormatter"]));
  py::object logging = g["logging"];
  // The painters show as lambdas of the class, as they would in Python.
  py::object module_name = m.attr("__name__");
  auto painter = [&module_name](py::cpp_function impl) {
    return pyhost::function(impl, "<lambda>", "ColouredLogLevelFormatter.<lambda>", module_name);
  };
  auto apply = [g, &painter](const char* colour) {
    return painter(py::cpp_function(
        [g, colour](py::object msg) { return g["FgColour"].attr(colour).attr("apply")(msg); },
        py::arg("msg")));
  };
  py::dict level_map;
  level_map[logging.attr("DEBUG")] = apply("CYAN");
  level_map[logging.attr("WARNING")] = apply("YELLOW");
  level_map[logging.attr("ERROR")] = apply("RED");
  level_map[logging.attr("CRITICAL")] = painter(py::cpp_function(
      [g](py::object msg) {
        return g["Palette"].attr("paint")(msg, g["Style"].attr("BOLD"), g["FgColour"].attr("RED"));
      },
      py::arg("msg")));
  level.attr("LEVEL_MAP", level_map);
  py::list level_context = pyhost::fast_context(g);
  level.attr("_apply_colour", pyhost::fast_method<apply_level>("_apply_colour", level_context, m));
  level_context[1] = level.finish();
  // What formatMessage's in-place colouring by level stands for: the level
  // class and the two colourings, then the three enumerations.
  base_context.append(level_context[1]);
  base_context.append(g["ColourizingFormatter"].attr("__dict__")["_apply_colour"]);
  for (const char* name : {"FgColour", "BgColour", "Style"}) base_context.append(g[name]);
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
