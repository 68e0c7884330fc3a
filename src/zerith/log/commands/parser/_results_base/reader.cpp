// BaseResultsParser: what every results reader shares: the archive, the
// results document and its record counter, the section index, the overview
// and the task list.
#include "results_base.h"

#include "pyhost/breathing.h"

namespace zerith::results_base {

namespace {

using pyhost::builtin;

void init(py::object self, py::object archive, py::object result_id, py::object uuid,
          py::object store_results, py::object related_id, py::object component, py::object branch,
          py::object created_by, py::object meta_info) {
  self.attr("archive") = archive;
  self.attr("results") = py::dict();
  self.attr("_sequence_number") = py::int_(0);
  self.attr("uuid") = py::bool_(uuid) ? uuid : result_id;
  self.attr("result_id") = result_id;
  self.attr("related_id") = related_id;
  self.attr("component") = component;
  self.attr("branch") = branch;
  self.attr("store_results") = store_results;
  self.attr("created_by") = created_by;
  self.attr("meta_info") = meta_info;
  self.attr("BLANK") = py::str("");
}

py::object parse(py::object self) {
  py::object results = self.attr("results");
  self.attr("meta") = results.attr("get")("meta");
  self.attr("scripts") = results.attr("get")("scripts");
  self.attr("summary") = results.attr("get")("summary");
  self.attr("prepare_sections")();
  return self;
}

// The texts the index reads records with, made once with the class.
struct IndexNames {
  py::str sections = pyhost::interned("sections"), meta = pyhost::interned("meta"),
          exec_host = pyhost::interned("exec_host"), id = pyhost::interned("id");
};

void prepare_sections(const Globals& g, const NativeSectionPtr& native, const IndexNames& k,
                      py::object self) {
  py::dict index;
  self.attr("sections_dict") = index;
  py::object archive = self.attr("archive");
  py::object uuid = self.attr("uuid");
  // A snapshot: a reader may append to its scripts while we walk them.
  py::object scripts = pyhost::own(PySequence_List(py::object(self.attr("scripts")).ptr()));
  SectionViews views(g, native);
  pyhost::for_each(scripts, [&](const py::object& script) {
    pyhost::for_each(pyhost::get(script, k.sections, py::list()), [&](const py::object& section) {
      // A reader may build its index off the loop's thread (xunit, xml).
      pyhost::breathe();
      py::object meta = pyhost::getattr(self, k.meta.ptr());
      py::object view = views.make(archive, section, pyhost::get(meta, k.exec_host), uuid);
      pyhost::put(index, pyhost::item(section, k.id), view);
    });
  });
}

py::object get_section(py::object self, py::object section_uuid) {
  if (!py::hasattr(self, "sections_dict")) {
    py::object parsed = self.attr("parse")();
    // A reader's parse is a coroutine: calling it builds nothing, and the
    // caller has to await it first.
    if (py::bool_(py::module_::import("asyncio").attr("iscoroutine")(parsed))) {
      parsed.attr("close")();
      throw py::value_error(
          "the reader has no section index yet: await its parse() before get_section()");
    }
  }
  return self.attr("sections_dict").attr("get")(section_uuid);
}

py::list get_task_names(py::object self) {
  py::list names;
  size_t position = 0;
  for (auto script : py::iter(self.attr("scripts"))) {
    py::dict entry;
    entry["task_id"] = script[py::str("meta")][py::str("task_id")];
    entry["sequence_number"] = py::int_(position++);
    names.append(entry);
  }
  return names;
}

py::dict get_overview(py::object self) {
  py::object meta = self.attr("meta");
  // dict(None) raises the TypeError that an overview of no meta should.
  py::dict overview = builtin("dict")(meta);
  overview["summary"] = self.attr("summary");
  return overview;
}

}  // namespace

void define_reader(py::module_& m, const Globals& g, const NativeSectionPtr& section) {
  ClassBuilder cls(m, "BaseResultsParser", py::make_tuple(builtin("object")));
  // One mapping shared by every reader built without meta_info.
  py::dict shared_meta_info;
  cls.def("__init__", &init, py::arg("archive"), py::arg("result_id") = "", py::arg("uuid") = "",
          py::arg("store_results") = false, py::arg("related_id") = "N/A",
          py::arg("component") = "N/A", py::arg("branch") = "N/A", py::arg("created_by") = "",
          py::arg("meta_info") = shared_meta_info);
  cls.def("parse", &parse);
  auto names = std::make_shared<const IndexNames>();
  cls.def("prepare_sections", [g, section, names](py::object self) {
    prepare_sections(g, section, *names, std::move(self));
  });
  cls.def("get_section", &get_section, py::arg("section_uuid"));
  cls.def("get_task_names", &get_task_names);
  cls.def("get_overview", &get_overview);
  cls.finish();
}

}  // namespace zerith::results_base
