// zerith.log.commands.parser.raw_results: the reader of an archive that
// carries no structured results. It opens nothing: the archive is listed with
// placeholder job facts, the viewer user's login name, no scripts and zero
// counters.
#include "pyhost/imports.h"
#include "pyhost/pyhost.h"
#include "reader_records.h"

namespace zerith::raw_results {
namespace {

namespace py = pybind11;
using py::object;
using pyhost::ClassBuilder;
using pyhost::Globals;

void parse_job_info(const Globals& g, const object& self, const object& format) {
  object blank = self.attr("BLANK");
  py::dict meta;
  meta["suite_name"] = blank;
  meta["result_id"] = self.attr("result_id");
  meta["result_format"] = format;
  meta["submitter"] = blank;
  meta["user"] = g["getpass"].attr("getuser")();
  meta["testbed"] = blank;
  meta["run_time"] = blank;
  meta["start_time"] = py::none();
  meta["stop_time"] = py::none();
  meta["zet_tree"] = blank;
  meta["exec_host"] = blank;
  meta["archive_location"] = pyhost::as_str(self.attr("archive").attr("file"));
  reader_records::put_origin(meta, self);
  meta["job"] = meta["suite_name"];
  meta["meta_info"] = self.attr("meta_info");
  self.attr("results")["meta"] = meta;
}

// Nothing is awaited: once started, the parse runs to its end in one step.
pyhost::Coro parse(object self, pyhost::ClassCell cell) {
  self.attr("_parse_job_info")("raw");
  self.attr("_parse_job")();
  self.attr("_parse_job_summary")();
  co_return pyhost::super(cell, self).attr("parse")();
}

void define_reader(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "RawParser", py::make_tuple(g["BaseResultsParser"]),
                   "Lists an archive that carries no structured results.");
  pyhost::ClassCell cell = cls.cell();
  pyhost::def_coroutine(cls, "parse", [cell](object self) { return parse(std::move(self), cell); });
  cls.def("_parse_job_info",
          [g](object self, object format) { parse_job_info(g, self, format); },
          py::arg("_format"));
  cls.def("_parse_job", [](object self) { self.attr("results")["scripts"] = py::list(); });
  cls.def("_parse_job_summary", [](object self) {
    py::dict summary = reader_records::zero_counters(
        {"pass", "passx", "fail", "abort", "block", "skip", "error", "total_tasks",
         "applicable_tasks"});
    self.attr("results")["summary"] = summary;
  });
  cls.finish();
}

}  // namespace
}  // namespace zerith::raw_results

PYBIND11_MODULE(raw_results, m) {
  using namespace zerith::raw_results;
  pyhost::PlainDocstrings docstrings;
  m.attr("BaseResultsParser") =
      pyhost::import_from("zerith.log.commands.parser.base_parser", "BaseResultsParser");
  m.attr("getpass") = py::module_::import("getpass");
  Globals g(m);
  define_reader(m, g);
}
