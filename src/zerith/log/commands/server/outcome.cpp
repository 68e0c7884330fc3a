// A test case's outcome as the archive's xUnit document records it: the
// failure, error or skipped element (type, message and text, the traceback)
// and the case's captured system-out and system-err, which the results
// records do not keep. The xUnit reader's module reads them, by the rules it
// reads the records with, and keeps them on its reader; the route cuts the
// texts to what an answer carries.
#include "content.h"

#include <string>
#include <string_view>
#include <utility>

namespace zerith::server::content {

namespace {

using pyhost::get;
using pyhost::truthy;

bool equals(py::handle a, py::handle b) {
  int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same != 0;
}

// `text` cut to kMaxOutcomeText bytes of UTF-8, at a character boundary;
// `truncated` set when cut. None and empty texts are None.
py::object bounded(const py::object& text, bool& truncated) {
  if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  if (size <= kMaxOutcomeText) return text;
  size_t cut = pyhost::utf8_cut(std::string_view(utf8, static_cast<size_t>(size)), kMaxOutcomeText);
  truncated = true;
  return pyhost::own(PyUnicode_DecodeUTF8(utf8, static_cast<Py_ssize_t>(cut), "strict"));
}

py::object xunit_module() { return py::module_::import("zerith.log.commands.parser.xunit_results"); }

bool xunit_reader(const py::object& reader) {
  if (!truthy(reader)) return false;
  py::object meta = pyhost::optional_attr(reader, "meta");
  return meta && PyDict_Check(meta.ptr()) && get(meta, "result_format").equal(py::str("xunit"));
}

}  // namespace

pyhost::Coro section_outcome(py::object section) {
  py::dict answer;
  answer["outcome"] = py::none();
  py::object reader = section.attr("archive").attr("results");
  if (!xunit_reader(reader)) co_return answer;
  py::object finding = xunit_module().attr("case_outcome")(reader, section.attr("data"));
  py::object found = co_await pyhost::await(std::move(finding));
  if (found.is_none()) co_return answer;
  bool truncated = false;
  py::dict outcome;
  for (const char* key : {"kind", "type", "message", "trace", "system_out", "system_err"}) {
    py::object value = get(found, key);
    outcome[key] = std::string(key) == "kind" ? value : bounded(value, truncated);
  }
  outcome["classname"] = get(found, "classname");
  outcome["truncated"] = py::bool_(truncated);
  answer["outcome"] = outcome;
  co_return answer;
}

pyhost::Coro classed_scripts(py::object reader) {
  py::object scripts = reader.attr("scripts");
  if (!xunit_reader(reader) || scripts.is_none()) co_return scripts.is_none() ? py::list() : scripts;
  py::object reading = xunit_module().attr("case_outcomes")(reader);
  py::object kept = co_await pyhost::await(std::move(reading));
  scripts = reader.attr("scripts");
  py::list classed;
  size_t script = 0;
  for (auto item : scripts) {
    py::object entry = py::reinterpret_borrow<py::object>(item);
    py::list cases = script < py::len(kept) ? py::list(kept[py::int_(script)]) : py::list();
    ++script;
    py::object records = PyDict_Check(entry.ptr()) ? get(entry, "sections") : py::none();
    if (records.is_none()) {
      classed.append(entry);
      continue;
    }
    // The records stay as read: the class goes on copies of the cases that
    // have one, found as an outcome is (by suite and place, the name only
    // confirming).
    py::list sections;
    size_t place = 0;
    for (auto held : records) {
      py::object record = py::reinterpret_borrow<py::object>(held);
      if (place > 0 && place - 1 < py::len(cases) && PyDict_Check(record.ptr())) {
        py::tuple found = cases[place - 1];
        if (truthy(found[2]) && equals(found[0], get(record, "section_name"))) {
          py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(record.ptr()));
          if (!copy) throw py::error_already_set();
          copy["classname"] = found[2];
          record = copy;
        }
      }
      sections.append(record);
      ++place;
    }
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(entry.ptr()));
    if (!copy) throw py::error_already_set();
    copy["sections"] = sections;
    classed.append(copy);
  }
  co_return classed;
}

}  // namespace zerith::server::content
