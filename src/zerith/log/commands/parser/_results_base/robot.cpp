// LogSection.get_robot_log_content: a Robot Framework run's messages of one
// section, read from the archive's output.xml, a page at a time.
#include "results_base.h"

namespace zerith::results_base {

namespace {

const char kLxmlMissing[] =
    "Optional package 'lxml' is not found. \nTo view robot result, please run 'pip install lxml'.";

// Whether `msg` (a kw/test/suite message) belongs to the section's record.
bool keep_message(const py::object& section, const py::object& type, const py::object& msg,
                  const py::object& parent_test_id) {
  if (type.equal(py::str("testscript"))) return true;
  if (type.equal(py::str("testcase"))) {
    py::object test = msg.attr("getparent")().attr("getparent")();
    return test.attr("attrib")[py::str("id")].equal(section[py::str("section_id")]);
  }
  if (type.equal(py::str("testsection"))) {
    if (parent_test_id.is_none()) return false;
    py::object kw = msg.attr("getparent")();
    py::object test = kw.attr("getparent")();
    return kw.attr("attrib").attr("get")("name").equal(section[py::str("section_name")]) &&
           test.attr("attrib").attr("get")("id").equal(parent_test_id);
  }
  return false;
}

// A testsection record names its keyword, not its test: the test is the one
// of its parent testcase record, found through the archive's reader.
py::object parent_test_id(const py::object& self, const py::object& section) {
  py::object parent_id = section.attr("get")("parent_id");
  if (parent_id.is_none()) return py::none();
  py::object reader = py::getattr(self.attr("archive"), "results", py::none());
  if (reader.is_none() || !py::hasattr(reader, "sections_dict")) return py::none();
  py::object parent = reader.attr("sections_dict").attr("get")(parent_id);
  if (parent.is_none()) return py::none();
  return parent.attr("get")("section_id");
}

pyhost::Coro get_robot_log_content(Globals g, py::object self, py::object offset,
                                   py::object limit) {
  py::object section = self.attr("data");
  py::object path = py::str(self.attr("archive").attr("dir").attr("__truediv__")("output.xml"));
  py::object etree;
  try {
    etree = py::module_::import("lxml.etree");
  } catch (py::error_already_set&) {
    g["logger"].attr("error")(kLxmlMissing);
    throw;
  }
  py::object document;
  {
    pyhost::ExecutorScope pool(g["concurrent"].attr("futures").attr("ThreadPoolExecutor")());
    // output.xml comes from the archive: no entities, no network.
    py::object parser = etree.attr("XMLParser")(py::arg("resolve_entities") = false,
                                                py::arg("no_network") = true);
    py::object load = g["partial"](etree.attr("parse"), path, py::arg("parser") = parser);
    pyhost::Await parsing = pool.run(std::move(load));
    document = co_await parsing;
  }
  py::list kept;
  py::object type = section[py::str("section_type")];
  py::object test_id = type.equal(py::str("testsection")) ? parent_test_id(self, section)
                                                          : py::object(py::none());
  py::object root = document.attr("getroot")();
  // Tests of suites nested in the top-level one count too: robot writes them
  // for a directory of test files.
  for (auto item : root.attr("xpath")("suite//test/kw/msg")) {
    py::object msg = py::reinterpret_borrow<py::object>(item);
    if (!keep_message(section, type, msg, test_id)) continue;
    py::object text = msg.attr("text");
    py::object attrib = msg.attr("attrib");
    // Robot Framework 7 writes `time` where older versions wrote `timestamp`.
    py::object timestamp = attrib.attr("get")("timestamp");
    if (timestamp.is_none()) timestamp = attrib[py::str("time")];
    py::object level = attrib[py::str("level")];
    kept.append(py::make_tuple(timestamp, level, text));
  }
  py::object count = py::int_(py::len(kept));
  py::object page;
  if (limit.equal(py::int_(-1)) || py::bool_(offset + limit >= count)) {
    page = kept[py::slice(offset, py::none(), py::none())];
  } else {
    page = kept[py::slice(offset, offset + limit, py::none())];
  }
  py::dict result;
  result["count"] = count;
  result["file_content"] = page;
  co_return result;
}

}  // namespace

void define_section_robot(ClassBuilder& cls, const Globals& g) {
  pyhost::def_coroutine(
      cls, "get_robot_log_content",
      [g](py::object self, py::object offset, py::object limit) {
        return get_robot_log_content(g, std::move(self), std::move(offset), std::move(limit));
      },
      py::arg("self"), py::arg("offset"), py::arg("limit"));
}

}  // namespace zerith::results_base
