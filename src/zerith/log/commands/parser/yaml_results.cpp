// zerith.log.commands.parser.yaml_results: the reader of a finished run's job
// report (results.json, else results.yaml). It turns the report into the
// common results document: the job's facts, its counters, and one script
// entry per job plugin and task whose section and processor trees are
// flattened into records numbered across the whole job.
//
// The record builders run once per section of possibly very large reports, so
// they read plain dicts through the C API and call each other directly; any
// mapping that is not exactly a dict is read through its own methods, as a
// Python caller would.
#include "zerith/log/commands/parser/_yaml_load/fast_json.h"
#include "zerith/log/commands/parser/_yaml_load/fast_load.h"
#include "zerith/log/commands/parser/reader_errors.h"
#include "pyhost/collector.h"
#include "pyhost/imports.h"
#include "pyhost/pyhost.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

namespace zerith::yaml_results {
namespace {

namespace py = pybind11;
using py::handle;
using py::object;
using pyhost::append;
using pyhost::borrow;
using pyhost::call_method;
using pyhost::ClassBuilder;
using pyhost::extend;
using pyhost::for_each;
using pyhost::get;
using pyhost::Globals;
using pyhost::has;
using pyhost::ignoring_errors;
using pyhost::item;
using pyhost::own;
using pyhost::pop;
using pyhost::put;
using pyhost::RecursionGuard;
using pyhost::truthy;

// Every text the reader uses as a key, an attribute or a fixed value, interned
// once per module so that the per-record work does no string building.
#define ZERITH_REPORT_NAMES(X)                                                                   \
  X(aborted) X(abort) X(applicable_tasks) X(archive) X(archive_location) X(backend) X(begin)     \
  X(block) X(blocked) X(branch) X(component) X(created_by) X(data) X(description) X(details)     \
  X(error) X(errored) X(exec_host) X(extra) X(fail) X(failed) X(file) X(fullid) X(git)           \
  X(git_info) X(host) X(id) X(image) X(isoformat) X(items) X(job) X(job_type) X(jobfile)         \
  X(jobfile_hash) X(label) X(line) X(log_file) X(log_size) X(log_start) X(logfile) X(logs)       \
  X(lower) X(meta) X(meta_info) X(name) X(never_run) X(params) X(parent_id) X(parents) X(pass)   \
  X(passed) X(passx) X(path) X(plugins) X(pluginsummary) X(post) X(pre) X(processors) X(reason)  \
  X(related_id) X(release) X(request_id) X(result) X(result_data) X(result_format) X(result_id)  \
  X(result_reason) X(results) X(run_time) X(runtime) X(script_type) X(scripts) X(section_id)     \
  X(section_name) X(section_type) X(sections) X(sequence_number) X(size) X(skip) X(skipped)      \
  X(source_file) X(source_hash) X(source_line) X(start_time) X(starttime) X(steps) X(stop_time)  \
  X(stoptime) X(submitter) X(success_rate) X(suite_name) X(summary) X(task_id) X(tasks)          \
  X(testbed) X(testcase_type) X(testscript) X(testscript_hash) X(testscript_type) X(total)       \
  X(total_tasks) X(totaltasks) X(type) X(unknown) X(user) X(value) X(xref) X(zerithpath)         \
  X(zet_tree)

struct Names {
#define ZERITH_DECLARE(n) py::str n = pyhost::interned(#n);
  ZERITH_REPORT_NAMES(ZERITH_DECLARE)
#undef ZERITH_DECLARE
#undef ZERITH_REPORT_NAMES
  py::str sequence_counter = pyhost::interned("_sequence_number");
  py::str empty = pyhost::interned("");
  py::str yaml_word = pyhost::interned("yaml");
  py::str testscript_word = pyhost::interned("testscript");
  py::str testcase_word = pyhost::interned("testcase");
  py::str task_word = pyhost::interned("Task");
  py::str plugin_word = pyhost::interned("plugin");
  py::str standalone_word = pyhost::interned("standalone");
  py::str prejobplugin_word = pyhost::interned("prejobplugin");
  py::str postjobplugin_word = pyhost::interned("postjobplugin");
  py::str endswith = pyhost::interned("endswith");
  py::str blank = pyhost::interned(" ");
  py::str iso_separator = pyhost::interned("T");
  py::str py_suffix = pyhost::interned(".py");
  // Stand-ins for absent containers that are only read, never stored or
  // changed: the reader makes no throw-away container per lookup.
  py::dict no_mapping;
  py::tuple no_items;
  py::int_ zero = py::int_(0);
  py::int_ minus_one = py::int_(-1);
};
using NamesPtr = std::shared_ptr<const Names>;

// ---------------------------------------------------------------------------
// Reading the report's values the way Python code reads them (the operations
// themselves are pyhost's).

// "Is a mapping" for the report's values: YAML and JSON give dicts.
bool is_mapping(handle value) { return PyDict_Check(value.ptr()); }

// str(number) for the record counter: ints in a machine word are written
// here, anything else as str() writes it.
object decimal_text(handle number) {
  if (PyLong_CheckExact(number.ptr())) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (!overflow && !(value == -1 && PyErr_Occurred())) {
      char digits[24];
      auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
      if (error == std::errc()) {
        Py_ssize_t size = end - digits;
        object text = own(PyUnicode_New(size, 127));
        std::memcpy(PyUnicode_DATA(text.ptr()), digits, static_cast<size_t>(size));
        return text;
      }
    }
    PyErr_Clear();
  }
  return own(PyObject_Str(number.ptr()));
}

// head + "." + tail for two exact str values, in one allocation.
object dotted(handle head, handle tail) {
  Py_ssize_t head_size = PyUnicode_GET_LENGTH(head.ptr());
  Py_ssize_t tail_size = PyUnicode_GET_LENGTH(tail.ptr());
  Py_UCS4 widest = std::max<Py_UCS4>({PyUnicode_MAX_CHAR_VALUE(head.ptr()),
                                      PyUnicode_MAX_CHAR_VALUE(tail.ptr()), '.'});
  object out = own(PyUnicode_New(head_size + 1 + tail_size, widest));
  if (PyUnicode_CopyCharacters(out.ptr(), 0, head.ptr(), 0, head_size) < 0 ||
      PyUnicode_WriteChar(out.ptr(), head_size, '.') < 0 ||
      PyUnicode_CopyCharacters(out.ptr(), head_size + 1, tail.ptr(), 0, tail_size) < 0) {
    throw py::error_already_set();
  }
  return out;
}

// A new dict with room for `keys` entries: records are built key by key, and
// growing a dict step by step costs more than the keys themselves.
py::dict new_record(Py_ssize_t keys) {
#if PY_VERSION_HEX < 0x030D0000
  return py::reinterpret_steal<py::dict>(own(_PyDict_NewPresized(keys)).release());
#else
  (void)keys;
  return py::dict();
#endif
}

// ---------------------------------------------------------------------------
// Time values.

// Whether `datetime_class` (the module's name, which a host may replace) can
// never claim an exact str as its instance: a plain class that str does not
// derive from.
bool text_is_never(handle datetime_class) {
  return Py_IS_TYPE(datetime_class.ptr(), &PyType_Type) &&
         !PyType_IsSubtype(&PyUnicode_Type, reinterpret_cast<PyTypeObject*>(datetime_class.ptr()));
}

// A time stamp written with a blank between date and time of day gets the ISO
// separator (in place of the first blank); other text stays as it is.
object iso_text(const Names& k, handle dt) {
  Py_ssize_t size = PyUnicode_GET_LENGTH(dt.ptr());
  if (size <= 10 || PyUnicode_READ_CHAR(dt.ptr(), 10) != ' ') return borrow(dt.ptr());
  if (!PyUnicode_CheckExact(dt.ptr())) {
    return own(PyUnicode_Replace(dt.ptr(), k.blank.ptr(), k.iso_separator.ptr(), 1));
  }
  Py_ssize_t blank = PyUnicode_FindChar(dt.ptr(), ' ', 0, 11, 1);
  if (blank < 0) throw py::error_already_set();
  object out = own(PyUnicode_New(size, PyUnicode_MAX_CHAR_VALUE(dt.ptr())));
  if (PyUnicode_CopyCharacters(out.ptr(), 0, dt.ptr(), 0, size) < 0 ||
      PyUnicode_WriteChar(out.ptr(), blank, 'T') < 0) {
    throw py::error_already_set();
  }
  return out;
}

// `text_never_datetime`: text_is_never(datetime_class), when the caller knows.
object process_datetime(handle datetime_class, const Names& k, handle dt,
                        bool text_never_datetime = false) {
  if (!(text_never_datetime && PyUnicode_CheckExact(dt.ptr()))) {
    int is_datetime = PyObject_IsInstance(dt.ptr(), datetime_class.ptr());
    if (is_datetime < 0) throw py::error_already_set();
    if (is_datetime) return call_method(k.isoformat.ptr(), dt);
    if (!PyUnicode_Check(dt.ptr())) return py::none();
  }
  return iso_text(k, dt);
}

object process_runtime(handle runtime) { return borrow(runtime.ptr()); }

object parse_result_id(const Globals& g, handle text) {
  object found = g["re"].attr("search")(R"(\d{6,})", text);
  if (found.is_none()) return borrow(text.ptr());
  return found.attr("group")(0);
}

// ---------------------------------------------------------------------------
// The report reader's work on one call of one reader.

class Report {
 public:
  // Module names are read once per call of a reader method.
  Report(object self, const Globals& g, const Names& k)
      : self_(std::move(self)), g_(g), k_(k), datetime_(g["datetime"]),
        text_never_datetime_(text_is_never(datetime_)) {}

  object results() const { return self_.attr(k_.results); }

  // Counters ---------------------------------------------------------------

  // `what` names the summary in a reason ("the 'summary' of the job report").
  object parse_summary(handle element) const {
    return parse_summary(element, [] { return py::str("a summary"); });
  }
  template <typename What>
  object parse_summary(handle element, What&& what) const {
    py::dict summary = new_record(12);
    const std::pair<const py::str*, const py::str*> counters[] = {
        {&k_.pass, &k_.passed},       {&k_.passx, &k_.passx},
        {&k_.fail, &k_.failed},       {&k_.skip, &k_.skipped},
        {&k_.unknown, &k_.unknown},   {&k_.block, &k_.blocked},
        {&k_.abort, &k_.aborted},     {&k_.error, &k_.errored},
        {&k_.success_rate, &k_.success_rate}, {&k_.never_run, &k_.never_run}};
    for (const auto& [out, in] : counters) put(summary, *out, get_in(element, *in, k_.zero, what));
    if (!has(element, k_.total)) put(element, k_.total, computed_total(element, what));
    object total = item(element, k_.total);
    put(summary, k_.total_tasks, total);
    object skip = summary[k_.skip];
    PyObject* applicable = PyNumber_Subtract(total.ptr(), skip.ptr());
    if (!applicable) {
      py::error_already_set failed;
      // Said of the total when it is no number, else of what was skipped.
      bool total_counts = reader_errors::counts_as_number(total, PyNumber_Subtract);
      not_a_number(failed, what, total_counts ? k_.skipped : k_.total, total_counts ? skip : total);
    }
    put(summary, k_.applicable_tasks, own(applicable));
    return summary;
  }

  // The sum of every value but the success rate, in the input's key order.
  template <typename What>
  object computed_total(handle element, What&& what) const {
    object total = k_.zero;
    for (auto pair : py::iter(element.attr(k_.items)())) {
      object key = own(PySequence_GetItem(pair.ptr(), 0));
      if (key.equal(k_.success_rate)) continue;
      object value = own(PySequence_GetItem(pair.ptr(), 1));
      PyObject* sum = PyNumber_Add(total.ptr(), value.ptr());
      if (!sum) {
        py::error_already_set failed;
        not_a_number(failed, what, key, value);
      }
      total = own(sum);
    }
    return total;
  }

  void parse_job_summary(handle element) const {
    object results = this->results();
    put(results, k_.summary,
        parse_summary(need(element, k_.summary, job_report),
                      [] { return py::str("the 'summary' of the job report"); }));
    ignoring_errors([&] {
      if (item(item(results, k_.summary), k_.total_tasks).equal(k_.zero)) {
        put(results, k_.summary, parse_summary(item(element, k_.pluginsummary)));
      }
    });
  }

  // Job information ---------------------------------------------------------

  void parse_job_info(handle report) const {
    py::dict meta = new_record(32);
    object name = need(report, k_.name, job_report);
    put(meta, k_.suite_name, has(report, k_.suite_name) ? item(report, k_.suite_name) : name);
    object own_id = self_.attr(k_.result_id);
    if (truthy(own_id)) {
      put(meta, k_.result_id, own_id);
    } else {
      object id = need(report, k_.id, job_report);
      put(meta, k_.result_id, reader_errors::as_text(id, [] {
        return py::str("the 'id' of the job report");
      }, [&] { return parse_result_id(g_, id); }));
    }
    put(meta, k_.result_format, k_.yaml_word);
    put(meta, k_.submitter, need(report, k_.submitter, job_report));
    put(meta, k_.user, get(report, k_.user, k_.empty));
    put(meta, k_.testbed, from_extra(report, k_.testbed));
    put(meta, k_.run_time, process_runtime(need(report, k_.runtime, job_report)));
    put(meta, k_.start_time, time_of(need(report, k_.starttime, job_report)));
    put(meta, k_.stop_time, time_of(need(report, k_.stoptime, job_report)));
    put(meta, k_.zet_tree, get(report, k_.zerithpath, k_.empty));
    put(meta, k_.exec_host, get(report, k_.host, k_.empty));
    put(meta, k_.extra, get(report, k_.extra));
    put(meta, k_.job, need(report, k_.name, job_report));
    put(meta, k_.result, k_.empty);
    object result = get(report, k_.result);
    if (is_mapping(result)) {
      put(meta, k_.result, own(PyObject_Str(get(result, k_.value, k_.empty).ptr())));
      put(meta, k_.result_reason, get(result, k_.reason));
      put(meta, k_.result_data, get(result, k_.data));
    }
    put(meta, k_.jobfile, get(report, k_.jobfile, k_.empty));
    put_when_truthy(meta, k_.jobfile_hash, get(report, k_.jobfile_hash));
    put_when_truthy(meta, k_.job_type, get(report, k_.job_type));
    put(meta, k_.archive_location,
        own(PyObject_Str(self_.attr(k_.archive).attr(k_.file).ptr())));
    put(meta, k_.totaltasks, get(report, k_.totaltasks));
    put(meta, k_.related_id, self_.attr(k_.related_id));
    for (const py::str* key : {&k_.component, &k_.branch, &k_.image, &k_.release, &k_.label,
                               &k_.request_id, &k_.backend}) {
      put(meta, *key, from_extra(report, *key));
    }
    put(meta, k_.created_by, self_.attr(k_.created_by));
    put(meta, k_.meta_info, self_.attr(k_.meta_info));
    put_git_info(meta, report, [] { return py::str("the job report"); });
    put(results(), k_.meta, meta);
  }

  // Scripts and job plugins -------------------------------------------------

  void parse_job(handle report) const {
    py::list scripts;
    put(results(), k_.scripts, scripts);
    auto of_report = [] { return py::str("the job report"); };
    each_plugin(report, k_.pre, of_report, [&](handle plugin) {
      append(scripts, parse_job_plugins(plugin));
    });
    object tasks = get_in(report, k_.tasks, k_.no_items, of_report);
    auto of_tasks = [] { return py::str("the 'tasks' of the job report"); };
    reader_errors::each_item(tasks, "a list", of_tasks, [&](handle task) {
      auto of_task = [&] { return label(task, "task"); };
      object meta = parse_script_info(task);
      object sections = parse_script(task);
      object summary = parse_summary(need(task, k_.summary, of_task), [&] {
        return reader_errors::reason("the 'summary' of {}", of_task());
      });
      ignoring_errors([&] {
        if (item(summary, k_.total_tasks).equal(k_.zero)) {
          summary = parse_summary(item(task, k_.pluginsummary));
        }
      });
      py::dict entry;
      put(entry, k_.meta, meta);
      put(entry, k_.sections, sections);
      put(entry, k_.summary, summary);
      append(scripts, entry);
    });
    each_plugin(report, k_.post, of_report, [&](handle plugin) {
      append(scripts, parse_job_plugins(plugin));
    });
    // A log slice the reader base cannot read fails where its index is
    // built, once every record is made: what the document lacks or holds
    // wrongly in its records is met before it.
    if (log_fault_) log_fault_.raise();
  }

  object parse_job_plugins(handle element) const {
    auto of_plugin = [&] { return label(element, "plugin"); };
    py::dict meta;
    put(meta, k_.task_id, get_in(element, k_.name, k_.empty, of_plugin));
    put(meta, k_.name, get(element, k_.logfile, k_.empty));
    put(meta, k_.path, k_.empty);
    py::dict entry;
    put(entry, k_.meta, meta);
    if (truthy(get(element, k_.sections))) {
      put(entry, k_.sections, parse_top_level_plugin(element, py::none()));
    }
    object summary = get(element, k_.summary);
    if (truthy(summary)) {
      put(entry, k_.summary, parse_summary(summary, [&] {
        return reader_errors::reason("the 'summary' of {}", of_plugin());
      }));
    }
    return entry;
  }

  object parse_script_info(handle task) const {
    py::dict meta;
    auto where = [&] { return label(task, "task"); };
    put(meta, k_.task_id, need(task, k_.id, where));
    object name = need(task, k_.name, where);
    reader_errors::as_text(name, [&] { return of(k_.name, where); }, [&] {
      if (!truthy(name.attr(k_.endswith)(k_.py_suffix))) {
        name = own(PyNumber_Add(name.ptr(), k_.py_suffix.ptr()));
      }
    });
    put(meta, k_.name, name);
    object testscript = get(task, k_.testscript, k_.empty);
    put(meta, k_.path, reader_errors::as_text(testscript, [&] { return of(k_.testscript, where); },
                                              [&] {
                                                return object(g_["os"].attr("path").attr("dirname")(
                                                    testscript));
                                              }));
    return meta;
  }

  object parse_script(handle task) const {
    auto where = [&] { return label(task, "task"); };
    py::dict record = new_record(26);
    put(record, k_.start_time, time_of(get_in(task, k_.starttime, k_.empty, where)));
    put(record, k_.stop_time, time_of(get(task, k_.stoptime, k_.empty)));
    put(record, k_.run_time, process_runtime(get(task, k_.runtime, k_.empty)));
    put(record, k_.section_name, need(task, k_.name, where));
    put(record, k_.section_id, has(task, k_.id) ? item(task, k_.id) : need(task, k_.name, where));
    put(record, k_.section_type, k_.testscript_word);
    put_when_truthy(record, k_.testscript_type, get(task, k_.script_type));
    put(record, k_.log_file, get(task, k_.logfile, k_.empty));
    put(record, k_.log_start, k_.zero);
    put(record, k_.log_size, k_.minus_one);
    put_result_text(record, task);
    put(record, k_.description, get(task, k_.description, k_.empty));
    put(record, k_.parent_id, py::none());
    put(record, k_.parents, py::list());
    object fullid = get(task, k_.fullid);
    put(record, k_.fullid, truthy(fullid) ? fullid : object(record[k_.section_id]));
    put(record, k_.source_file, get(task, k_.testscript, k_.empty));
    put(record, k_.source_line, k_.zero);
    put_when_truthy(record, k_.source_hash, get(task, k_.testscript_hash));
    put_number(record);
    note_log_fault(record, nullptr, nullptr, "logfile", where);
    put(record, k_.params, get(task, k_.params));
    put(record, k_.extra, get(task, k_.extra));
    put_git_info(record, task, where);

    py::list records;
    append(records, record);
    each_plugin(task, k_.pre, where, [&](handle plugin) {
      extend(records, parse_top_level_plugin(plugin, record));
    });
    flat_sections_into(records, task, record, "task");
    each_plugin(task, k_.post, where, [&](handle plugin) {
      extend(records, parse_top_level_plugin(plugin, record));
    });
    return records;
  }

  object parse_top_level_plugin(handle element, handle parent) const {
    py::dict record = new_record(23);
    auto where = [&] { return label(element, "plugin", parent); };
    put(record, k_.start_time, time_of(need(element, k_.starttime, where)));
    put(record, k_.stop_time, time_of(need(element, k_.stoptime, where)));
    put(record, k_.run_time, process_runtime(need(element, k_.runtime, where)));
    put(record, k_.section_name, need(element, k_.name, where));
    put(record, k_.section_id,
        has(element, k_.id) ? item(element, k_.id) : need(element, k_.name, where));
    put(record, k_.section_type, lower_text(need(element, k_.type, where), [&] {
      return of(k_.type, where);
    }));
    put(record, k_.log_file, get(element, k_.logfile, k_.empty));
    put(record, k_.log_start, k_.zero);
    put(record, k_.log_size, k_.minus_one);
    put_result_text(record, element);
    put(record, k_.description, get(element, k_.description, k_.empty));
    bool has_parent = truthy(parent);
    put(record, k_.parents, has_parent && truthy(item(parent, k_.sequence_number)) ? lineage(parent)
                                                                                  : py::list());
    put(record, k_.parent_id, has_parent ? get(parent, k_.id) : py::none());
    object fullid = get(element, k_.fullid);
    put(record, k_.fullid, truthy(fullid) ? fullid : object(record[k_.section_id]));
    put(record, k_.source_file, get(element, k_.testscript, k_.empty));
    put(record, k_.source_line, k_.zero);
    object number = advance_counter();
    put(record, k_.sequence_number, number);
    put(record, k_.steps, py::list());
    put(record, k_.params, get(element, k_.params));
    put(record, k_.extra, get(element, k_.extra));
    put(record, k_.id, decimal_text(number));
    note_log_fault(record, nullptr, nullptr, "logfile", where);

    py::list records;
    append(records, record);
    if (truthy(get(element, k_.sections))) {
      flat_plugin_sections_into(records, element, record, "plugin");
    }
    return records;
  }

  // Sections and processors -------------------------------------------------

  object flat_sections(handle element, handle parent) const {
    py::list records;
    flat_sections_into(records, element, parent);
    return records;
  }

  object flat_plugin_sections(handle element, handle parent) const {
    py::list records;
    flat_plugin_sections_into(records, element, parent, "plugin");
    return records;
  }

  object parse_section(handle element, handle parent) const {
    py::dict record = new_record(26);
    auto where = [&] { return label(element, "section", parent); };
    object result = get_in(element, k_.result, Py_None, where);
    if (truthy(result) && is_mapping(result)) {
      put(record, k_.result, get(result, k_.value, k_.empty));
      put(record, k_.result_reason, get(result, k_.reason));
      put(record, k_.result_data, get(result, k_.data));
    } else {
      put(record, k_.result, k_.empty);
    }
    object logs = get(element, k_.logs);
    if (truthy(logs) && is_mapping(logs)) put_log_slice(record, logs, element, "section", parent);
    bool plain = PyDict_CheckExact(element.ptr());
    // A plain dict is read once for both uses of its xref; another mapping is
    // asked twice, as written.
    PyObject* own_xref = plain ? PyDict_GetItemWithError(element.ptr(), k_.xref.ptr()) : nullptr;
    if (plain && !own_xref && PyErr_Occurred()) throw py::error_already_set();
    object xref = plain ? borrow(own_xref ? own_xref : Py_None) : get(element, k_.xref);
    if (truthy(xref) && is_mapping(xref)) {
      put(record, k_.source_file, get(xref, k_.file, k_.empty));
      put(record, k_.source_line, get(xref, k_.line, k_.zero));
    }
    object links = !plain ? get(element, k_.xref, k_.no_mapping)
                          : (own_xref ? xref : object(k_.no_mapping));
    auto of_xref = [&] { return of(k_.xref, where); };
    put_when_truthy(record, k_.source_hash, get_in(links, k_.source_hash, Py_None, of_xref));
    put_when_truthy(record, k_.git_info, get(links, k_.git));
    put(record, k_.start_time, time_of(need(element, k_.starttime, where)));
    put(record, k_.stop_time, time_of(need(element, k_.stoptime, where)));
    put(record, k_.run_time, process_runtime(need(element, k_.runtime, where)));
    put(record, k_.description, get(element, k_.description, k_.empty));
    bool has_parent = truthy(parent);
    object parent_number = has_parent ? item(parent, k_.sequence_number) : object();
    put(record, k_.parents, has_parent && truthy(parent_number) ? lineage(parent, parent_number)
                                                                : object(py::list()));
    put(record, k_.details, get(element, k_.details));
    put(record, k_.extra, get(element, k_.extra));
    object section_type =
        lower_text(need(element, k_.type, where), [&] { return of(k_.type, where); });
    put(record, k_.section_type, section_type);
    object section_id, section_name;
    if (plain) {
      // Held before the next lookup: comparing keys there may run code that
      // changes the section mapping.
      PyObject* id = PyDict_GetItemWithError(element.ptr(), k_.id.ptr());
      if (!id && PyErr_Occurred()) throw py::error_already_set();
      object own_id = id ? borrow(id) : object();
      section_name = need(element, k_.name, where);
      section_id = own_id ? own_id : section_name;
    } else {
      section_id = has(element, k_.id) ? item(element, k_.id) : need(element, k_.name, where);
      section_name = need(element, k_.name, where);
    }
    put(record, k_.section_id, section_id);
    put(record, k_.section_name, section_name);
    if (section_type.equal(k_.testcase_word)) {
      put_when_truthy(record, k_.testcase_type, get(element, k_.testcase_type));
    }
    object fullid = get(element, k_.fullid, k_.empty);
    put(record, k_.fullid, fullid);
    if (has_parent) put(record, k_.parent_id, get(parent, k_.id));
    if (has_parent && !truthy(fullid)) put(record, k_.fullid, joined_fullid(parent, section_id));
    object number = advance_counter();
    put(record, k_.sequence_number, number);
    put(record, k_.id, decimal_text(number));
    return record;
  }

  // Turns each entry of a processor list into its record in place. `what`
  // names the list in a reason.
  object parse_processor(handle entries, handle parent) const {
    return parse_processor(entries, parent, [] { return py::str("a processor list"); });
  }
  template <typename What>
  object parse_processor(handle entries, handle parent, What&& what) const {
    if (!truthy(entries)) return py::dict();
    bool has_parent = truthy(parent);
    reader_errors::each_item(entries, "a list", what, [&](handle entry) {
      auto of_entry = [&] { return label(entry, "processor", parent); };
      object start = reader_errors::as_mapping(entry, of_entry, [&] {
        return pop(entry, k_.starttime, k_.empty);
      });
      put(entry, k_.start_time, time_of(start));
      object stop = pop(entry, k_.stoptime, k_.empty);
      put(entry, k_.stop_time, time_of(stop));
      put(entry, k_.run_time, process_runtime(pop(entry, k_.runtime, k_.empty)));
      object logs = get(entry, k_.logs);
      if (truthy(logs) && is_mapping(logs)) {
        put_log_slice(entry, logs, entry, "processor", parent);
        pop(entry, k_.logs, py::none());
      } else {
        // Log keys of its own go to the reader base as they stand.
        note_log_fault(entry, "log_start", "log_size", "log_file", of_entry);
      }
      if (has_parent && truthy(item(parent, k_.sequence_number))) {
        put(entry, k_.parent_id, get(parent, k_.id));
        put(entry, k_.parents, lineage(parent));
      } else {
        put(entry, k_.parents, py::list());
      }
      object result = get(entry, k_.result);
      if (truthy(result) && is_mapping(result)) {
        put(entry, k_.result_reason, get(result, k_.reason));
        put(entry, k_.result_data, get(result, k_.data));
        put(entry, k_.result, get(result, k_.value, k_.empty));
      } else {
        put(entry, k_.result, k_.empty);
      }
      put(entry, k_.section_type,
          lower_text(pop(entry, k_.type, k_.empty), [&] { return of(k_.type, of_entry); }));
      object section_name = pop(entry, k_.name, k_.empty);
      put(entry, k_.section_name, section_name);
      object section_id = has(entry, k_.id) ? item(entry, k_.id) : section_name;
      put(entry, k_.section_id, section_id);
      object number = advance_counter();
      put(entry, k_.sequence_number, number);
      put(entry, k_.id, decimal_text(number));
      object fullid = get(entry, k_.fullid, k_.empty);
      put(entry, k_.fullid, fullid);
      if (has_parent && !truthy(fullid)) put(entry, k_.fullid, joined_fullid(parent, section_id));
    });
    return borrow(entries.ptr());
  }

 private:
  static constexpr const char* job_report = "the job report";

  // The report's `extra` value under `key`.
  object from_extra(handle report, const py::str& key) const {
    return get_in(get(report, k_.extra, k_.no_mapping), key, Py_None,
                  [] { return py::str("the 'extra' of the job report"); });
  }

  // mapping.get(key, fallback) on a value of the report that should be a
  // mapping; what() names it in a reason.
  template <typename What>
  object get_in(handle mapping, const py::str& key, handle fallback, What&& what) const {
    return reader_errors::as_mapping(mapping, std::forward<What>(what),
                                     [&] { return get(mapping, key, fallback); });
  }

  // "the '<key>' of <owner()>"
  template <typename Owner>
  py::str of(const py::str& key, Owner&& owner) const {
    return reader_errors::reason("the {!r} of {}", key, owner());
  }

  // "<what()> has a '<key>' that is not a number: <value>", the TypeError an
  // addition or subtraction of the counters raised; any other failure as it
  // came.
  template <typename What>
  [[noreturn]] void not_a_number(py::error_already_set& failed, What&& what, handle key,
                                 handle value) const {
    if (reader_errors::plain_failure(failed) != PyExc_TypeError) throw failed;
    reader_errors::wrong_value(PyExc_TypeError,
                               reader_errors::reason("{} has a {!r} that is not a number: {}",
                                                     what(), key, reader_errors::quoted(value)));
  }

  // Keeps the first fault of a record's log slice (the keys as the document
  // names them) for the end of the job's reading.
  template <typename What>
  void note_log_fault(handle record, const char* begin, const char* size, const char* file,
                      What&& what) const {
    if (log_fault_ || !PyDict_Check(record.ptr())) return;
    log_fault_ = reader_errors::log_slice_fault(record, begin, size, file, what);
  }

  // mapping[key]; a missing key raises KeyError saying what lacks it (the
  // text of where(), or `where` itself), and a value that is no mapping what
  // the lookup raises on it, saying so. The reader's parse() names the
  // document before it.
  object need(handle mapping, const py::str& key, const char* where) const {
    return need(mapping, key, [where] { return py::str(where); });
  }
  template <typename Where>
  object need(handle mapping, const py::str& key, Where&& where) const {
    return reader_errors::as_mapping(mapping, where, [&] {
      return reader_errors::required(mapping, key, nullptr, where);
    });
  }

  // How a reason names a task, section, plugin or processor: by its name
  // (when that is text), else its id, else (and when it is no mapping) by
  // what holds it: the record it belongs to, or the job report.
  py::str label(handle element, const char* kind, handle parent = handle()) const {
    py::str text = reader_errors::reason("a {}", kind);
    ignoring_errors([&] {
      auto by_holder = [&] {
        if (!parent || !truthy(parent)) return reader_errors::reason("a {} of the job report", kind);
        return reader_errors::reason("a {} of the {} {!r}", kind, get(parent, k_.section_type),
                                     get(parent, k_.section_name));
      };
      if (!reader_errors::is_mapping(element)) {
        text = by_holder();
        return;
      }
      object name = get(element, k_.name);
      object id = get(element, k_.id);
      if (PyUnicode_Check(name.ptr()) || (!name.is_none() && id.is_none())) {
        text = reader_errors::reason("the {} {!r}", kind, name);
      } else if (!id.is_none()) {
        text = reader_errors::reason("the {} of id {!r}", kind, id);
      } else {
        text = by_holder();
      }
    });
    return text;
  }

  // fn(plugin) for each plugin of the job's or task's `plugins` list of one
  // kind (pre or post); owner() names the job or task.
  template <typename Owner, typename F>
  void each_plugin(handle owner, const py::str& kind, Owner&& owner_name, F&& fn) const {
    auto of_plugins = [&] { return of(k_.plugins, owner_name); };
    object plugins = get_in(owner, k_.plugins, k_.no_mapping, owner_name);
    object list = get_in(plugins, kind, k_.no_items, of_plugins);
    reader_errors::each_item(list, "a list", [&] { return of(kind, of_plugins); },
                             std::forward<F>(fn));
  }

  void put_when_truthy(handle record, const py::str& key, const object& value) const {
    if (truthy(value)) put(record, key, value);
  }

  template <typename Owner>
  void put_git_info(handle record, handle element, Owner&& owner) const {
    object xref = get(element, k_.xref, k_.no_mapping);
    put_when_truthy(record, k_.git_info,
                    get_in(xref, k_.git, Py_None, [&] { return of(k_.xref, owner); }));
  }

  // A script's or plugin's result: the text form of the result's value.
  void put_result_text(handle record, handle element) const {
    put(record, k_.result, k_.empty);
    object result = get(element, k_.result);
    if (!is_mapping(result)) return;
    put(record, k_.result, own(PyObject_Str(get(result, k_.value, k_.empty).ptr())));
    put(record, k_.result_reason, get(result, k_.reason));
    put(record, k_.result_data, get(result, k_.data));
  }

  // `owner`, `kind` and `parent` name what the logs belong to in a reason.
  // The values are kept as given. The section view reads them (int() of
  // the begin and size, the archive's directory joined with the file) only
  // when the reader's index is built, where neither the document's words
  // nor the section are known any more: what it would refuse is noted here.
  void put_log_slice(handle record, handle logs, handle owner, const char* kind,
                     handle parent) const {
    auto where = [&] {
      return reader_errors::reason("the 'logs' of {}", label(owner, kind, parent));
    };
    put(record, k_.log_file, need(logs, k_.file, where));
    put(record, k_.log_start, get(logs, k_.begin, k_.zero));
    put(record, k_.log_size, get(logs, k_.size, k_.minus_one));
    note_log_fault(record, "begin", "size", "file", where);
  }

  // The flattenings append to the caller's list as they go: the same records
  // in the same order as one list per level joined together, without the
  // intermediate lists.
  // `kind`: what a reason calls the element ("task" for a task's own).
  void flat_sections_into(handle records, handle element, handle parent,
                          const char* kind = "section") const {
    RecursionGuard depth(" while flattening a task's sections");
    auto where = [&] { return label(element, kind, parent); };
    object type = need(element, k_.type, where);
    object current;
    if (type.equal(k_.task_word) ||
        is_one_of(lower_text(type, [&] { return of(k_.type, where); }),
                  {&k_.prejobplugin_word, &k_.postjobplugin_word, &k_.standalone_word})) {
      current = borrow(parent.ptr());
    } else {
      current = parse_section(element, parent);
      append(records, current);
    }
    put(current, k_.processors, py::dict());
    add_processors(records, element, k_.pre, current, where);
    object children = get(element, k_.sections);
    if (truthy(children)) {
      reader_errors::each_item(children, "a list", [&] { return of(k_.sections, where); },
                               [&](handle child) { flat_sections_into(records, child, current); });
    }
    add_processors(records, element, k_.post, current, where);
  }

  // `kind`: what a reason calls the element ("plugin" for a plugin's own).
  void flat_plugin_sections_into(handle records, handle element, handle parent,
                                 const char* kind = "section") const {
    RecursionGuard depth(" while flattening a plugin's sections");
    auto where = [&] { return label(element, kind, parent); };
    auto of_type = [&] { return of(k_.type, where); };
    object lowered = lower_text(need(element, k_.type, where), of_type);
    object current;
    bool passes = reader_errors::as_text(lowered, of_type, [&] {
      return ends_with(lowered, k_.plugin_word) || lowered.equal(k_.standalone_word);
    });
    if (passes) {
      current = borrow(parent.ptr());
    } else {
      current = parse_section(element, parent);
      append(records, current);
      put(current, k_.processors, py::dict());
      add_processors(records, element, k_.pre, current, where);
    }
    object children = get(element, k_.sections);
    if (truthy(children)) {
      reader_errors::each_item(children, "a list", [&] { return of(k_.sections, where); },
                               [&](handle child) { flat_plugin_sections_into(records, child, current); });
    }
    if (truthy(current)) add_processors(records, element, k_.post, current, where);
  }

  // text.endswith(suffix)
  bool ends_with(const object& text, const py::str& suffix) const {
    if (PyUnicode_Check(text.ptr())) {
      Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
      if (r < 0) throw py::error_already_set();
      return r != 0;
    }
    return truthy(text.attr(k_.endswith)(suffix));
  }

  // The parent's ancestors followed by the parent itself, as a new list.
  // `number`: parent["sequence_number"] as just read from a plain dict.
  object lineage(handle parent, object number = object()) const {
    if (!number || !PyDict_CheckExact(parent.ptr())) number = item(parent, k_.sequence_number);
    object ancestors = item(parent, k_.parents);
    if (PyList_CheckExact(ancestors.ptr())) {
      Py_ssize_t size = PyList_GET_SIZE(ancestors.ptr());
      object copy = own(PyList_New(size + 1));
      for (Py_ssize_t i = 0; i < size; ++i) {
        PyList_SET_ITEM(copy.ptr(), i, Py_NewRef(PyList_GET_ITEM(ancestors.ptr(), i)));
      }
      PyList_SET_ITEM(copy.ptr(), size, number.release().ptr());
      return copy;
    }
    py::list tail;
    append(tail, number);
    return own(PyNumber_Add(ancestors.ptr(), tail.ptr()));
  }

  // "{}.{}".format(parent's fullid, section id)
  object joined_fullid(handle parent, handle section_id) const {
    object head = own(PyObject_Format(item(parent, k_.fullid).ptr(), k_.empty.ptr()));
    object tail = own(PyObject_Format(section_id.ptr(), k_.empty.ptr()));
    if (PyUnicode_CheckExact(head.ptr()) && PyUnicode_CheckExact(tail.ptr())) {
      return dotted(head, tail);
    }
    return own(PyUnicode_FromFormat("%U.%U", head.ptr(), tail.ptr()));
  }

  // owner() names the element in a reason.
  template <typename Owner>
  void add_processors(handle records, handle element, const py::str& kind, handle parent,
                      Owner&& owner) const {
    auto of_processors = [&] { return of(k_.processors, owner); };
    object processors =
        get_in(get(element, k_.processors, k_.no_mapping), kind, Py_None, of_processors);
    // Most sections have none: no empty result to make and drop.
    if (!truthy(processors)) return;
    object made = parse_processor(processors, parent, [&] { return of(kind, of_processors); });
    if (truthy(made)) extend(records, made);
  }

  bool is_one_of(const object& text, std::initializer_list<const py::str*> words) const {
    for (const py::str* word : words) {
      if (text.equal(*word)) return true;
    }
    return false;
  }

  // Adds 1 to the reader's record counter and gives the new value.
  object advance_counter() const {
    object number = own(PyNumber_Add(self_.attr(k_.sequence_counter).ptr(), py::int_(1).ptr()));
    self_.attr(k_.sequence_counter) = number;
    return number;
  }

  // The script record keeps its number between `source_hash` and `params`.
  void put_number(handle record) const {
    object number = advance_counter();
    put(record, k_.sequence_number, number);
    put(record, k_.id, decimal_text(number));
  }

  object time_of(handle dt) const {
    return process_datetime(datetime_, k_, dt, text_never_datetime_);
  }

  // text.lower(). A report names a handful of section types thousands of
  // times: equal exact texts share one lowered text within a call.
  // what() names the text in a reason.
  template <typename What>
  object lower_text(handle text, What&& what) const {
    if (!PyUnicode_CheckExact(text.ptr())) {
      return reader_errors::as_text(text, what, [&] { return call_method(k_.lower.ptr(), text); });
    }
    for (const auto& [given, lower] : lowered_) {
      if (given.ptr() == text.ptr() || PyUnicode_Compare(given.ptr(), text.ptr()) == 0) {
        return lower;
      }
    }
    object lower = call_method(k_.lower.ptr(), text);
    if (lowered_.size() < 16) lowered_.emplace_back(borrow(text.ptr()), lower);
    return lower;
  }

  object self_;
  const Globals& g_;
  const Names& k_;
  object datetime_;
  bool text_never_datetime_;
  mutable std::vector<std::pair<object, object>> lowered_;
  // The first log slice the reader base would refuse (put_log_slice).
  mutable reader_errors::Fault log_fault_;
};

// ---------------------------------------------------------------------------
// Loading the report.

void close_quietly(const object& stream) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  try {
    stream.attr("close")();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(stream);
  }
  PyErr_Restore(type, value, tb);
}

// Opens `name` in the archive's directory, hands the stream to `load` and
// returns the document's `report`, or a new empty mapping without one.
template <typename Load>
object load_report(const object& self, const Globals& g, const char* name, py::object mode,
                   py::object encoding, Load&& load) {
  object path = py::str(g["os"].attr("path").attr("join")(self.attr("archive").attr("dir"), name));
  object stream = global_or_builtin(g, "open")(path, mode, py::arg("encoding") = encoding);
  object document;
  try {
    document = load(stream);
  } catch (...) {
    close_quietly(stream);
    throw;
  }
  stream.attr("close")();
  if (!PyDict_Check(document.ptr()) && !pyhost::optional_attr(document, "get")) {
    reader_errors::wrong_value(PyExc_AttributeError,
                               reader_errors::reason("{}: the document is {}, not a mapping", name,
                                                     reader_errors::kind_of(document)));
  }
  return get(document, py::str("report"), py::dict());
}

// YAML aliases let a small file stand for an enormous document: ten levels of
// four aliases each make a report of 1.3 KB expand into a million sections.
// The loader shares the aliased objects, so the load itself is cheap, but
// every walk over the report visits each use. A report whose values, counted
// with every use of an alias, pass this many per byte of its file (beyond a
// small allowance) is refused before any record is built.
constexpr unsigned long long kValuesPerByte = 16;
constexpr unsigned long long kValuesAllowed = 10000;

void refuse_alias_expansion(const object& document, unsigned long long file_size) {
  const unsigned long long limit = kValuesPerByte * file_size + kValuesAllowed;
  unsigned long long values = 0;
  // Borrowed: the document holds them, and nothing here runs Python code
  // that could change it. The walk stops at the limit, so it costs at most
  // a fixed amount per byte of the file, also for a document that contains
  // itself.
  std::vector<PyObject*> todo{document.ptr()};
  while (!todo.empty()) {
    PyObject* value = todo.back();
    todo.pop_back();
    if (++values > limit) {
      PyErr_Format(PyExc_ValueError,
                   "results.yaml expands through its aliases to more than %llu values, too "
                   "many for a file of %llu bytes: refused",
                   limit, file_size);
      throw py::error_already_set();
    }
    if (PyDict_Check(value)) {
      PyObject *key, *item;
      Py_ssize_t pos = 0;
      while (PyDict_Next(value, &pos, &key, &item)) {
        todo.push_back(key);
        todo.push_back(item);
      }
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
      PyObject** items = PySequence_Fast_ITEMS(value);
      todo.insert(todo.end(), items, items + PySequence_Fast_GET_SIZE(value));
    }
  }
}

bool exists_in_archive(const object& self, const Globals& g, const char* name) {
  object os_path = g["os"].attr("path");
  object path = os_path.attr("join")(self.attr("archive").attr("dir"), name);
  return truthy(os_path.attr("exists")(path));
}

// YamlResultParser.parse. Everything the body needs comes as a parameter: a
// host may delete or replace the method while a parse waits.
pyhost::Coro parse(Globals g, pyhost::ClassCell cell, object self) {
  object report;
  const char* document = nullptr;
  {
    // Shut down, waiting for its worker, however the coroutine leaves.
    pyhost::ExecutorScope pool(g["concurrent"].attr("futures").attr("ThreadPoolExecutor")());
    const char* loader = nullptr;
    if (exists_in_archive(self, g, "results.json")) {
      loader = "get_json_data";
      document = "results.json";
    } else if (exists_in_archive(self, g, "results.yaml")) {
      loader = "get_yaml_data";
      document = "results.yaml";
    } else {
      PyErr_SetString(PyExc_FileNotFoundError, "Cannot find results.json or reuslts.yaml");
      throw py::error_already_set();
    }
    // The worker hands the report over in a list that is emptied here: the
    // finished future stays referenced until this step of the task ends,
    // and would hold the whole document as its result until then.
    py::cpp_function work([load = object(self.attr(loader))]() {
      // A report is one large tree of new containers: the collector would
      // walk it again at every few hundred allocations of the load.
      pyhost::CollectorPause pause;
      py::list box;
      append(box, load());
      return box;
    });
    pyhost::Await loading = pool.run(std::move(work));
    object box = co_await loading;
    report = own(PySequence_GetItem(box.ptr(), 0));
    if (PySequence_DelItem(box.ptr(), 0) < 0) throw py::error_already_set();
  }
  // The records and the section index are built in one synchronous step,
  // without the collector walking the report and the new records again.
  pyhost::CollectorPause pause;
  try {
    self.attr("_parse_job_info")(report);
    self.attr("_parse_job_summary")(report);
    self.attr("_parse_job")(report);
  } catch (py::error_already_set& e) {
    // A report that is no mapping fails at the first key read from it.
    if (e.matches(PyExc_TypeError) && !PyDict_Check(report.ptr()) &&
        !py::isinstance(report, pyhost::import_from("collections.abc", "Mapping"))) {
      reader_errors::wrong_value(PyExc_TypeError,
                                 reader_errors::reason("{}: the job report is {}, not a mapping",
                                                       document, reader_errors::kind_of(report)));
    }
    // What the report lacks or holds wrongly, said of the document it came
    // from.
    reader_errors::name_document(e, document);
    throw;
  }
  report = object();
  object parsed = pyhost::super(cell, self).attr("parse")();
  pyhost::settle_as_old();
  co_return parsed;
}

// ---------------------------------------------------------------------------
// The class.

void define_reader(py::module_& m, const Globals& g, const NamesPtr& names) {
  ClassBuilder cls(m, "YamlResultParser", py::make_tuple(g["BaseResultsParser"]),
                   "Reads a run's job report (results.json, else results.yaml) into the results "
                   "document.");
  pyhost::ClassCell cell = cls.cell();

  cls.def("get_yaml_data", [g](object self) {
    // Read as bytes: PyYAML finds the document's own encoding (UTF-8, or
    // UTF-16 by its byte-order mark), whatever the process locale.
    auto load = [&g](const object& stream) {
      object yaml = g["yaml"];
      object data = stream.attr("read")();
      // The whole file has been read: where the stream stands is its size.
      auto size = py::int_(stream.attr("tell")()).cast<unsigned long long>();
      object document;
      if (PyBytes_Check(data.ptr())) document = yaml_load::load_bytes(yaml, data);
      data = object();
      if (!document) {
        // What the fast load leaves alone, the safe loader reads from the
        // file itself: its errors name the file as before.
        stream.attr("seek")(0);
        document = py::hasattr(yaml, "CSafeLoader")
                       ? yaml.attr("load")(stream, py::arg("Loader") = yaml.attr("CSafeLoader"))
                       : yaml.attr("safe_load")(stream);
      }
      refuse_alias_expansion(document, size);
      return document;
    };
    return load_report(self, g, "results.yaml", py::str("rb"), py::none(), load);
  });
  // json.load as the module had it when it was imported: a host that puts
  // its own json module or load function in place has that one used.
  object json_load = g["json"].attr("load");
  cls.def("get_json_data", [g, json_load](object self) {
    // JSON is UTF-8 by definition; the locale's encoding has no say.
    return load_report(self, g, "results.json", py::str("r"), py::str("utf-8"),
                       [&g, &json_load](const object& stream) {
                         object json = g["json"];
                         object load = json.attr("load");
                         if (!load.is(json_load)) return load(stream);
                         // json.load(stream) is json.loads(stream.read()); the common
                         // report is read here, the rest (and every error) by json.
                         object text = stream.attr("read")();
                         object document = yaml_load::load_json(text);
                         return document ? document : object(json.attr("loads")(text));
                       });
  });
  pyhost::def_coroutine(cls, "parse", [g, cell](object self) {
    return parse(g, cell, std::move(self));
  });

  auto method = [&](const char* name, auto body) {
    cls.def(name, [g, names, body](object self, object element) {
      return body(Report(std::move(self), g, *names), element);
    }, py::arg("element"));
  };
  auto method_with_parent = [&](const char* name, auto body) {
    cls.def(name, [g, names, body](object self, object element, object parent_dict) {
      return body(Report(std::move(self), g, *names), element, parent_dict);
    }, py::arg("element"), py::arg("parent_dict") = py::none());
  };

  method("_parse_job_summary", [](const Report& r, const object& e) { r.parse_job_summary(e); });
  cls.def("_parse_job_info", [g, names](object self, object root_element) {
    Report(std::move(self), g, *names).parse_job_info(root_element);
  }, py::arg("root_element"));
  cls.def("_parse_job", [g, names](object self, object root_element) {
    Report(std::move(self), g, *names).parse_job(root_element);
  }, py::arg("root_element"));
  method("_parse_job_plugins",
         [](const Report& r, const object& e) { return r.parse_job_plugins(e); });
  method_with_parent("_parse_top_level_plugin",
                     [](const Report& r, const object& e, const object& p) {
                       return r.parse_top_level_plugin(e, p);
                     });
  cls.def("_parse_script_info", [g, names](object self, object script_element) {
    return Report(std::move(self), g, *names).parse_script_info(script_element);
  }, py::arg("script_element"));
  method("_parse_script", [](const Report& r, const object& e) { return r.parse_script(e); });
  method_with_parent("_flat_plugin_sections",
                     [](const Report& r, const object& e, const object& p) {
                       return r.flat_plugin_sections(e, p);
                     });
  method_with_parent("_flat_sections", [](const Report& r, const object& e, const object& p) {
    return r.flat_sections(e, p);
  });
  method_with_parent("_parse_section", [](const Report& r, const object& e, const object& p) {
    return r.parse_section(e, p);
  });
  method_with_parent("_parse_processor", [](const Report& r, const object& e, const object& p) {
    return r.parse_processor(e, p);
  });
  method("_parse_summary", [](const Report& r, const object& e) { return r.parse_summary(e); });

  cls.def_staticmethod("_parse_result_id", [g](object text) { return parse_result_id(g, text); },
                       py::arg("str_"));
  cls.def_staticmethod("_process_runtime", [](object runtime) { return process_runtime(runtime); },
                       py::arg("runtime"));
  cls.def_staticmethod("_process_datetime",
                       [g, names](object dt) {
                         return process_datetime(g["datetime"], *names, dt);
                       },
                       py::arg("dt"));
  cls.finish();
}

}  // namespace
}  // namespace zerith::yaml_results

PYBIND11_MODULE(yaml_results, m) {
  using namespace zerith::yaml_results;
  pyhost::PlainDocstrings docstrings;
  m.attr("os") = py::module_::import("os");
  m.attr("re") = py::module_::import("re");
  m.attr("json") = py::module_::import("json");
  m.attr("asyncio") = py::module_::import("asyncio");
  py::module_::import("concurrent.futures");
  m.attr("concurrent") = py::module_::import("concurrent");
  m.attr("yaml") = py::module_::import("yaml");
  m.attr("partial") = pyhost::import_from("functools", "partial");
  m.attr("datetime") = pyhost::import_from("datetime", "datetime");
  m.attr("BaseResultsParser") =
      pyhost::import_from("zerith.log.commands.parser.base_parser", "BaseResultsParser");
  zerith::reader_errors::import_types();
  Globals g(m);
  define_reader(m, g, std::make_shared<const Names>());
  // For the tests that hold the fast YAML load against the safe loader:
  // (True, document), or (False, None) where the safe loader must read it.
  // For the tests that hold the fast JSON load against json.loads: (True,
  // document), or (False, None) where json.loads must read the text.
  m.def("_fast_json_load", [](py::str text) {
    object document = zerith::yaml_load::load_json(text);
    if (!document) return py::tuple(py::make_tuple(false, py::none()));
    return py::tuple(py::make_tuple(true, document));
  }, py::arg("text"));
  m.def("_fast_yaml_load", [g](py::bytes data) {
    object document = zerith::yaml_load::load_bytes(g["yaml"], data);
    if (!document) return py::tuple(py::make_tuple(false, py::none()));
    return py::tuple(py::make_tuple(true, document));
  }, py::arg("data"));
}
