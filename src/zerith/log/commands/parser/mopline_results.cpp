// zerith.log.commands.parser.mopline_results: the reader of a testbed-cleaning
// run (CleanResultsDetails.yaml). Each cleaning task becomes a script whose
// records are the task itself, then each device it cleaned followed by the
// device's steps, numbered across the whole job.
#include "pyhost/imports.h"
#include "pyhost/pyhost.h"
#include "reader_errors.h"
#include "reader_records.h"
#include "zerith/log/commands/parser/_yaml_load/fast_load.h"

namespace zerith::mopline_results {
namespace {

namespace py = pybind11;
using py::object;
using pyhost::ClassBuilder;
using pyhost::Globals;
using pyhost::ignoring_errors;
using pyhost::item;
using pyhost::truthy;

const char kDocument[] = "CleanResultsDetails.yaml";
const char kSingleTask[] = "__dummy_testbed";

using reader_records::lineage;
using reader_records::take_section_number;
using reader_errors::reason;

// mapping[key]; a missing key raises KeyError saying which of the
// document's mappings (`where`) lacks it, and a value that is no mapping
// what the lookup raises on it, saying so.
object need(const object& mapping, const char* key, const py::str& where) {
  auto named = [&where] { return reason("{}: {}", kDocument, where); };
  return reader_errors::as_mapping(mapping, named, [&] {
    return reader_errors::required(mapping, py::str(key), kDocument, [&where] { return where; });
  });
}
object need(const object& mapping, const char* key, const char* where) {
  return need(mapping, key, py::str(where));
}

object get_yaml_data(const Globals& g, const object& self) {
  object path = pyhost::joined_path(self.attr("archive").attr("dir"), kDocument);
  // The document is UTF-8 whatever the viewer's locale, and only ever plain
  // data. It is built straight from libyaml's events, as the job report is:
  // the safe loader composes a node for every value first, and a large
  // document's nodes, dropped once it is built, leave the memory of the
  // values kept from it full of holes for as long as the reader lives.
  // What that load leaves alone goes to libyaml's safe loader, else PyYAML's
  // own safe one.
  object stream = pyhost::global_or_builtin(g, "open")(path, "r", py::arg("encoding") = "utf-8");
  object loaded;
  try {
    object yaml = g["yaml"];
    object text = stream.attr("read")();
    if (PyUnicode_Check(text.ptr())) {
      object data = pyhost::own(PyUnicode_AsUTF8String(text.ptr()));
      text = object();
      loaded = yaml_load::load_bytes(yaml, data);
    }
    if (!loaded) {
      stream.attr("seek")(0);
      if (py::hasattr(yaml, "CSafeLoader")) {
        loaded = yaml.attr("load")(stream, py::arg("Loader") = yaml.attr("CSafeLoader"));
      } else {
        loaded = yaml.attr("safe_load")(stream);
      }
    }
  } catch (...) {
    pyhost::ignoring_errors([&] { stream.attr("close")(); });
    throw;
  }
  stream.attr("close")();
  return loaded;
}

void parse_job_info(const object& self, const object& data, const object& format) {
  const char* run = "the document";
  const char* info = "the document's initinfo";
  object initinfo = need(data, "initinfo", run);
  py::dict meta;
  meta["suite_name"] = "";
  object result_id = self.attr("result_id");
  meta["result_id"] = truthy(result_id) ? result_id : need(initinfo, "resultid", info);
  meta["result_format"] = format;
  meta["submitter"] = truthy(need(initinfo, "submitter", info)) ? item(initinfo, "submitter")
                                                                : object(py::str(""));
  meta["user"] = pyhost::has(initinfo, py::str("user")) ? item(initinfo, "user")
                                                        : object(py::str(""));
  meta["cli"] = need(initinfo, "cli", info);
  meta["start_time"] = need(data, "starttime", run);
  meta["stop_time"] = need(data, "stoptime", run);
  meta["run_time"] = need(data, "runtime", run);
  meta["testbed"] = pyhost::has(initinfo, py::str("testbed_name")) ? item(initinfo, "testbed_name")
                                                                   : object(py::str(""));
  meta["zet_tree"] = "";
  meta["exec_host"] = need(initinfo, "host", info);
  meta["archive_location"] = pyhost::as_str(self.attr("archive").attr("file"));
  reader_records::put_origin(meta, self);
  meta["job"] = meta["suite_name"];
  meta["meta_info"] = self.attr("meta_info");
  self.attr("results")["meta"] = meta;
}

py::dict zero_summary() {
  return reader_records::zero_counters({"abort", "applicable_tasks", "block", "error", "fail",
                                        "never_ran", "pass", "passx", "skip", "total_tasks",
                                        "unknown"});
}

py::dict parse_summary(const object& counters) {
  const char* where = "the job's summary";
  py::dict summary = zero_summary();
  summary["pass"] = need(counters, "pass", where);
  summary["fail"] = need(counters, "fail", where);
  summary["total_tasks"] = need(counters, "total", where);
  summary["applicable_tasks"] = summary["total_tasks"];
  return summary;
}

// The task's own name is not in its mapping: the job names it (below).
py::dict parse_script_summary(const object& task) {
  const char* where = "a task's summary";
  object counters = need(task, "summary", "a task");
  py::dict summary = zero_summary();
  summary["pass"] = need(counters, "pass", where);
  summary["fail"] = need(counters, "fail", where);
  object passed = summary["pass"], failed = summary["fail"];
  PyObject* total = PyNumber_Add(passed.ptr(), failed.ptr());
  if (total == nullptr) {
    py::error_already_set error;
    if (reader_errors::plain_failure(error) != PyExc_TypeError) throw error;
    // Said of the passed count when it adds to no number, else of the failed.
    bool passed_counts = reader_errors::counts_as_number(passed, PyNumber_Add);
    reader_errors::wrong_value(
        PyExc_TypeError, reason("{}: {} has a {!r} that is not a number: {}", kDocument, where,
                                passed_counts ? "fail" : "pass",
                                reader_errors::quoted(passed_counts ? failed : passed)));
  }
  summary["total_tasks"] = pyhost::own(total);
  summary["applicable_tasks"] = summary["total_tasks"];
  return summary;
}

void parse_job(const object& self, const object& data) {
  object tasks;
  bool single = false;
  try {
    tasks = item(data, "tasks");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    single = true;
  }
  if (single) {
    // A document without tasks is its own and only task, named after its
    // testbed when it has one.
    object key = py::str(kSingleTask);
    ignoring_errors([&] {
      object testbed = item(item(data, "initinfo"), "testbed_name");
      if (truthy(testbed)) key = testbed;
    });
    py::dict only;
    only[key] = data;
    tasks = only;
  }
  self.attr("results")["scripts"] = py::list();
  auto of_tasks = [] { return reason("{}: the 'tasks' of the document", kDocument); };
  reader_errors::each_item(tasks, "a mapping", of_tasks, [&](const object& key) {
    object task = single ? data : item(tasks, key);
    py::dict script;
    script["meta"] = self.attr("_parse_script_info")(key);
    script["sections"] = self.attr("_parse_script")(key, task);
    try {
      script["summary"] = self.attr("_parse_script_summary")(task);
    } catch (py::error_already_set& e) {
      reader_errors::reword(e, [&key](const object& text) {
        return reason("{} (the task {!r})", text, key);
      });
      throw;
    }
    pyhost::append(item(self.attr("results"), "scripts"), script);
  });
}

// A record's log slice from a `logfile` mapping, key by key (a step that
// lacks one keeps the keys before it). Steps name the two line keys the other
// way round from tasks and devices.
void put_log_slice(const py::dict& record, const object& log, const char* line_start,
                   const char* line_size, const py::str& where) {
  record["log_file"] = need(log, "name", where);
  record["log_start"] = need(log, "begin", where);
  record["log_size"] = need(log, "size", where);
  record[line_start] = need(log, "begin_lines", where);
  record[line_size] = need(log, "size_lines", where);
}

py::list parse_script(const object& self, const object& task_id, const object& task) {
  py::list records;
  py::str where = reason("the task {!r}", task_id);
  object log = need(task, "logfile", where);
  py::dict record;
  record["start_time"] = need(task, "starttime", where);
  record["stop_time"] = need(task, "stoptime", where);
  record["run_time"] = need(task, "runtime", where);
  record["section_name"] = task_id;
  record["section_id"] = task_id;
  record["section_type"] = "testscript";
  put_log_slice(record, log, "log_start_line", "log_size_line",
                reason("the logfile of the task {!r}", task_id));
  record["result"] = need(task, "result", where);
  record["description"] = "";
  record["parent_id"] = py::none();
  record["parents"] = py::list();
  record["source_file"] = "";
  record["source_line"] = 0;
  take_section_number(self, record);
  records.append(record);
  object devices = need(task, "devices", where);
  auto of_devices = [&] { return reason("{}: the 'devices' of {}", kDocument, where); };
  reader_errors::each_item(devices, "a mapping", of_devices, [&](const object& device_id) {
    object device = item(devices, device_id);
    pyhost::extend(records, self.attr("_parse_testcase")(device_id, device, record["id"],
                                                         lineage(record)));
  });
  return records;
}

py::dict parse_init_info(const object& device_id, const object& device,
                         const object& section_type) {
  object log = need(device, "logfile", reason("the device {!r}", device_id));
  py::dict info;
  info["section_id"] = device_id;
  info["section_name"] = device_id;
  info["section_type"] = section_type;
  info["description"] = "";
  put_log_slice(info, log, "log_start_line", "log_size_line",
                reason("the logfile of the device {!r}", device_id));
  info["source_file"] = "";
  info["source_line"] = 0;
  return info;
}

py::list parse_section(const object& self, const object& device_id, const object& device,
                       const object& parent, const object& section_type, const object& parents) {
  py::list records;
  py::dict record;
  py::str where = reason("the device {!r}", device_id);
  record["parent_id"] = parent;
  record["start_time"] = need(device, "starttime", where);
  record["stop_time"] = need(device, "stoptime", where);
  record["run_time"] = need(device, "runtime", where);
  record["result"] = need(device, "result", where);
  record["parents"] = parents;
  take_section_number(self, record);
  if (PyDict_Update(record.ptr(),
                    self.attr("_parse_init_info")(device_id, device, section_type).ptr()) < 0) {
    throw py::error_already_set();
  }
  records.append(record);
  // A device's steps are read as far as they can be: a malformed step ends
  // them and the device keeps what was read before it.
  ignoring_errors([&] {
    object steps = pyhost::get(device, "steps", py::dict());
    for (auto entry : py::iter(steps)) {
      object step = item(steps, py::reinterpret_borrow<object>(entry));
      object parsed = self.attr("_parse_step_info")(step, record);
      if (truthy(parsed)) records.append(parsed);
    }
  });
  return records;
}

// A step is filled as far as it can be read. A step of a run cut short has no
// stop time, run time or result yet: those read as None and the step is still
// numbered, so that it can be indexed and shown.
py::dict parse_step_info(const object& self, const object& step, const object& parent) {
  py::dict record;
  ignoring_errors([&] {
    object name = item(step, "name");
    record["start_time"] = item(step, "starttime");
    record["stop_time"] = pyhost::get(step, "stoptime");
    record["run_time"] = pyhost::get(step, "runtime");
    record["result"] = pyhost::get(step, "result");
    take_section_number(self, record);
    record["section_name"] = name;
    record["section_id"] = name;
    record["parent_id"] = pyhost::get(parent, "id");
    record["parents"] = lineage(parent);
    object log = item(step, "logfile");
    put_log_slice(record, log, "log_line_start", "log_line_size", py::str("a step's logfile"));
    record["source_file"] = "";
    record["source_line"] = "";
    record["section_type"] = "step";
  });
  return record;
}

// "<document>: the logfile of the device 'rtr1'", for a record's log slice.
py::str log_owner(const object& record) {
  object type = pyhost::get(record, "section_type");
  const char* kind = "section";
  if (type.equal(py::str("testscript"))) kind = "task";
  if (type.equal(py::str("testcase"))) kind = "device";
  if (type.equal(py::str("step"))) kind = "step";
  return reason("{}: the logfile of the {} {!r}", kDocument, kind,
                pyhost::get(record, "section_name"));
}

pyhost::Coro parse(object self, Globals g, pyhost::ClassCell cell) {
  object data;
  {
    pyhost::ExecutorScope pool(g["concurrent"].attr("futures").attr("ThreadPoolExecutor")());
    object load = g["partial"](self.attr("get_yaml_data"));
    pyhost::Await loading = pool.run(std::move(load));
    data = co_await loading;
  }
  self.attr("_parse_job_info")(data, "mopline");
  self.attr("_parse_job")(data);
  self.attr("_parse_job_summary")(data);
  // The records keep their log slices as the document gives them; what of
  // them the reader base would refuse as it indexes the records, in its
  // order, is refused here in the document's words.
  reader_errors::refuse_log_slices(self.attr("results"), "begin", "size", "name",
                                   [](const object& record) { return log_owner(record); });
  co_return pyhost::super(cell, self).attr("parse")();
}

void define_reader(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "MoplineParser", py::make_tuple(g["BaseResultsParser"]),
                   "Reads a testbed-cleaning run (CleanResultsDetails.yaml) into the results "
                   "document.");
  pyhost::ClassCell cell = cls.cell();
  cls.def("get_yaml_data", [g](object self) { return get_yaml_data(g, self); });
  pyhost::def_coroutine(cls, "parse",
                        [g, cell](object self) { return parse(std::move(self), g, cell); });
  cls.def("_parse_job_info",
          [](object self, object data, object format) { parse_job_info(self, data, format); },
          py::arg("dataMap"), py::arg("_format"));
  cls.def("_parse_job", [](object self, object data) { parse_job(self, data); },
          py::arg("dataMap"));
  cls.def("_parse_job_summary",
          [](object self, object element) {
            self.attr("results")["summary"] =
                self.attr("_parse_summary")(need(element, "summary", "the document"));
          },
          py::arg("element"));
  cls.def("_parse_summary", [](object, object counters) { return parse_summary(counters); },
          py::arg("summary_element"));
  cls.def("_parse_script_summary", [](object, object task) { return parse_script_summary(task); },
          py::arg("element"));
  cls.def("_parse_script_info",
          [](object, object script) {
            py::dict meta;
            meta["task_id"] = script;
            meta["name"] = script;
            meta["path"] = "";
            return meta;
          },
          py::arg("script"));
  cls.def("_parse_script",
          [](object self, object task_id, object task) { return parse_script(self, task_id, task); },
          py::arg("task_id"), py::arg("task"));
  cls.def("_parse_testcase",
          [](object self, object device_id, object device, object parent, object parents) {
            py::list records;
            pyhost::extend(records, self.attr("_parse_section")(device_id, device, parent,
                                                                "testcase", parents));
            return records;
          },
          py::arg("device_id"), py::arg("device"), py::arg("parent"), py::arg("parents"));
  cls.def("_parse_section",
          [](object self, object device_id, object element, object parent, object section_type,
             object parents) {
            return parse_section(self, device_id, element, parent, section_type, parents);
          },
          py::arg("device_id"), py::arg("element"), py::arg("parent"), py::arg("section_type"),
          py::arg("parents"));
  cls.def("_parse_init_info",
          [](object, object device_id, object element, object section_type) {
            return parse_init_info(device_id, element, section_type);
          },
          py::arg("device_id"), py::arg("element"), py::arg("section_type"));
  cls.def("_parse_step_info",
          [](object self, object element, object parent) {
            return parse_step_info(self, element, parent);
          },
          py::arg("element"), py::arg("parent_dict"));
  cls.finish();
}

}  // namespace
}  // namespace zerith::mopline_results

PYBIND11_MODULE(mopline_results, m) {
  using namespace zerith::mopline_results;
  pyhost::PlainDocstrings docstrings;
  m.attr("yaml") = py::module_::import("yaml");
  m.attr("asyncio") = py::module_::import("asyncio");
  py::module_::import("concurrent.futures");
  m.attr("concurrent") = py::module_::import("concurrent");
  m.attr("partial") = pyhost::import_from("functools", "partial");
  m.attr("BaseResultsParser") =
      pyhost::import_from("zerith.log.commands.parser.base_parser", "BaseResultsParser");
  zerith::reader_errors::import_types();
  Globals g(m);
  define_reader(m, g);
}
