// XunitParser's organising half: the suite pairs become the results
// document. The job is the whole document, each suite a script, each test
// case a testcase section under its suite's testscript section.
#include "xunit_results.h"

#include "../reader_errors.h"
#include "pyhost/breathing.h"

namespace zerith::xunit_results {

namespace {

using py::handle;
using py::object;
using pyhost::append;
using pyhost::borrow;
using pyhost::call_method;
using pyhost::get;
using pyhost::getattr;
using pyhost::has;
using pyhost::item;
using pyhost::own;
using pyhost::put;
using pyhost::setattr;
using pyhost::truthy;

// The keys of every summary, in this order, each starting at 0. The summary builders below
// overwrite them.
const char* const kCounters[] = {"error", "fail",    "skip",        "pass",
                                 "never_ran", "block", "passx", "unknown",
                                 "total_tasks", "applicable_tasks"};

// Builds a fresh dict on each call, so no two summaries share one. The builders reach it through
// the reader's method (call_method), not by calling it directly.
object init_summary() {
  py::dict summary;
  for (const char* counter : kCounters) summary[counter] = 0;
  return summary;
}

// Turns a root attribute's text into an integer: "12" gives 12. Text such as "1.5" fails with
// ValueError.
object as_int(handle text) { return own(PyNumber_Long(text.ptr())); }
// PyObject_Length returns -1 with a Python error set for an object that has no length, and that
// pending error is what gets thrown.
object length_of(handle sized) {
  Py_ssize_t size = PyObject_Length(sized.ptr());
  if (size < 0) throw py::error_already_set();
  return py::int_(size);
}
object plus(handle a, handle b) { return own(PyNumber_Add(a.ptr(), b.ptr())); }
object minus(handle a, handle b) { return own(PyNumber_Subtract(a.ptr(), b.ptr())); }

// A script is a (suite, result) pair: item 0 is the suite with its cases and properties, and item
// 1 the result with testsRun, errors, failures and skipped.
object suite_of(handle script) { return own(PySequence_GetItem(script.ptr(), 0)); }
object result_of(handle script) { return own(PySequence_GetItem(script.ptr(), 1)); }

// total - error - fail - skip
object passes(handle summary) {
  const Names& n = names();
  object left = item(summary, n.total_tasks);
  for (PyObject* counter : {n.error, n.fail, n.skip}) left = minus(left, item(summary, counter));
  return left;
}

// The duration text of a truthy duration, else "00:00:00".
object run_time_of(handle duration) {
  // A falsy duration, such as None or a zero timedelta, reads as the shared zero text.
  return truthy(duration) ? text_of(duration) : borrow(names().zero_time);
}

// The same, one text per distinct duration in `texts`: the cases of a suite
// mostly share a few durations of whole seconds.
object run_time_of(handle duration, py::dict& texts) {
  // Falsy durations never reach the cache, so the cache holds only durations that have a text of
  // their own.
  if (!truthy(duration)) return borrow(names().zero_time);
  // A null result means either a missing key or an error, and PyErr_Occurred tells the two apart.
  PyObject* known = PyDict_GetItemWithError(texts.ptr(), duration.ptr());
  if (known) return borrow(known);
  if (PyErr_Occurred()) throw py::error_already_set();
  object text = text_of(duration);
  if (PyDict_SetItem(texts.ptr(), duration.ptr(), text.ptr()) < 0) throw py::error_already_set();
  return text;
}

// The value of a suite property when the suite has properties and that one.
object property_of(handle properties, PyObject* key) {
  // Returns an empty (null) object rather than None when the property is absent, so callers test
  // it with `if (value)`.
  if (truthy(properties) && has(properties, key)) return item(properties, key);
  return object();
}

// The first word of a suite's "script" property: IndexError, as for the
// first of no words, when it has none.
object first_script_word(handle script, handle suite) {
  // Splits on whitespace: "tests/run.sh --fast" gives "tests/run.sh". A value made only of blanks
  // splits to [], which raises the IndexError above instead of indexing.
  object words = call_method(names().split, script);
  if (PyList_Check(words.ptr()) && PyList_GET_SIZE(words.ptr()) == 0) {
    py::str property("the <property> 'script'");
    if (truthy(suite)) {
      property = reader_errors::reason("{} of the testsuite {!r}", property, suite);
    }
    reader_errors::wrong_value(PyExc_IndexError,
                               reader_errors::reason("xunit.xml: {} has a blank value", property));
  }
  return own(PySequence_GetItem(words.ptr(), 0));
}

// posixpath always splits on "/": "tests/run.sh" has the basename "run.sh" and the dirname
// "tests".
object posix(const char* function, handle path) {
  return py::module_::import("posixpath").attr(function)(path);
}

// One record's keys in their order, with what each holds at first; the
// numbers are filled in place by number().
struct Field {
  // Borrowed pointers: the objects they point at must stay alive until record_of has copied them
  // into the dict.
  PyObject* key;
  PyObject* value;
};
// Inserts the fields in array order, which fixes each record's key order.
template <size_t N>
object record_of(const Field (&fields)[N]) {
  py::dict record;
  for (const Field& field : fields) put(record, field.key, field.value);
  return record;
}

// Adds 1 to the reader's record counter and writes the number into `record`.
void number(handle self, handle record) {
  // Example: a counter at 4 becomes 5, so sequence_number is 5 and id is the text of 5. The suite
  // record and its cases are numbered one after another, which is what locate's search by each
  // script's first number relies on.
  const Names& n = names();
  object next = plus(getattr(self, n.sequence_counter), py::int_(1));
  setattr(self, n.sequence_counter, next);
  put(record, n.sequence_number, next);
  put(record, n.id, text_of(next));
}

// The cases read as skips because their producer never ran them: a root's
// own skip figure leaves them out (CTest counts them as "disabled").
object not_run_count(handle suites) {
  // A case counts only when both not_run and skipped are truthy on it.
  const Names& n = names();
  Py_ssize_t count = 0;
  for (auto script : py::iter(suites)) {
    for (auto tc : py::iter(suite_of(script))) {
      if (truthy(getattr(tc, n.not_run)) && truthy(getattr(tc, n.skipped))) ++count;
    }
  }
  return py::int_(count);
}

// When the root has a "tests" attribute, its own counts are taken. Otherwise each suite's result
// is summed. Example: skip="2" plus 3 not-run cases gives a skip count of 5.
object organize_summary(handle self, handle root, handle suites) {
  const Names& n = names();
  object summary = call_method(n.init_summary, self);
  object attrib = getattr(root, n.attrib);
  if (has(attrib, n.tests)) {
    put(summary, n.total_tasks, as_int(item(attrib, n.tests)));
    if (has(attrib, n.errors)) put(summary, n.error, as_int(item(attrib, n.errors)));
    if (has(attrib, n.failures)) put(summary, n.fail, as_int(item(attrib, n.failures)));
    if (has(attrib, n.skip)) {
      put(summary, n.skip, plus(as_int(item(attrib, n.skip)), not_run_count(suites)));
    } else if (has(attrib, n.skipped)) {
      // Most producers (pytest, Surefire, CTest) name the count "skipped".
      put(summary, n.skip, plus(as_int(item(attrib, n.skipped)), not_run_count(suites)));
    } else {
      // No skip count under either name (GoogleTest's root has none): the
      // suites' results know, so skipped tests are not counted as passes.
      object skip = py::int_(0);
      // Adds up len(result.skipped) across all suites.
      for (auto script : py::iter(suites)) {
        skip = plus(skip, length_of(getattr(result_of(script), n.skipped)));
      }
      put(summary, n.skip, skip);
    }
  } else {
    // With no root totals, each suite adds its testsRun and the lengths of its errors, failures
    // and skipped.
    for (auto script : py::iter(suites)) {
      object tr = result_of(script);
      put(summary, n.total_tasks, plus(item(summary, n.total_tasks), getattr(tr, n.testsRun)));
      put(summary, n.error, plus(item(summary, n.error), length_of(getattr(tr, n.errors))));
      put(summary, n.fail, plus(item(summary, n.fail), length_of(getattr(tr, n.failures))));
      put(summary, n.skip, plus(item(summary, n.skip), length_of(getattr(tr, n.skipped))));
    }
  }
  // Every task counts as applicable: applicable_tasks copies the total.
  put(summary, n.applicable_tasks, item(summary, n.total_tasks));
  put(summary, n.pass, passes(summary));
  return summary;
}

// Fills in defaults first, then overrides them from the root's time and from the suites.
// start_time comes from the first truthy timestamp in suite order, submitter from the first suite
// that has one, and stop_time from the last suite that has one.
object organize_meta(const Globals& g, handle self, handle root, handle suites, handle format) {
  const Names& n = names();
  object blank = getattr(self, n.blank_attr);
  py::dict meta;
  put(meta, n.suite_name, blank);
  put(meta, n.result_id, getattr(self, n.result_id));
  put(meta, n.result_format, format);
  put(meta, n.submitter, blank);
  put(meta, n.testbed, blank);
  put(meta, n.run_time, n.zero_time);
  put(meta, n.start_time, Py_None);
  put(meta, n.stop_time, Py_None);
  put(meta, n.zet_tree, blank);
  put(meta, n.exec_host, blank);
  object file = getattr(getattr(self, n.archive), n.file);
  // The archive's file is kept as is when it is already a str, and otherwise converted to text.
  put(meta, n.archive_location, PyUnicode_Check(file.ptr()) ? file : text_of(file));
  // The job reads the suite_name already put, which at this point is the blank value.
  put(meta, n.job, item(meta, n.suite_name));
  for (PyObject* key : {n.related_id, n.component, n.branch, n.created_by, n.meta_info}) {
    put(meta, key, getattr(self, key));
  }
  object attrib = getattr(root, n.attrib);
  if (has(attrib, n.time)) {
    // to_timedelta is the module-level function; its duration replaces the zero run time.
    object duration = pyhost::call(g["to_timedelta"], item(attrib, n.time));
    put(meta, n.run_time, text_of(duration));
  }
  for (auto script : py::iter(suites)) {
    object ts = suite_of(script);
    object timestamp = getattr(ts, n.timestamp);
    if (!truthy(item(meta, n.start_time)) && truthy(timestamp)) {
      put(meta, n.start_time, timestamp);
    }
    object properties = getattr(ts, n.properties);
    if (!truthy(item(meta, n.submitter))) {
      object submitter = property_of(properties, n.submitter);
      if (submitter) put(meta, n.submitter, submitter);
    }
    object stop_time = property_of(properties, n.stop_time);
    if (stop_time) put(meta, n.stop_time, stop_time);
  }
  return meta;
}

// Example: a script property of "tests/run.sh -v" gives name "run.sh" and path "tests". With no
// script property, both are blank.
object parse_script_meta(handle self, handle script) {
  const Names& n = names();
  object ts = suite_of(script);
  py::dict meta;
  put(meta, n.task_id, getattr(ts, n.name));
  object script_property = property_of(getattr(ts, n.properties), n.script);
  if (script_property) {
    object word = first_script_word(script_property, getattr(ts, n.name));
    put(meta, n.name, posix("basename", word));
    put(meta, n.path, posix("dirname", word));
  } else {
    object blank = getattr(self, n.blank_attr);
    put(meta, n.path, blank);
    put(meta, n.name, blank);
  }
  return meta;
}

// Builds the suite's testscript record first, then one testcase record per case in the suite's
// iteration order.
object parse_script_sections(handle self, handle script) {
  const Names& n = names();
  object ts = suite_of(script);
  object tr = result_of(script);
  object blank = getattr(self, n.blank_attr);
  object properties = getattr(ts, n.properties);
  object script_property = property_of(properties, n.script);
  // The script word is read again here, so a blank script property raises from this method too,
  // not only from the meta.
  object word =
      script_property ? first_script_word(script_property, getattr(ts, n.name)) : object();
  object stop_time = property_of(properties, n.stop_time);
  object log_file = property_of(properties, n.log);
  if (!log_file) log_file = blank;
  object source_file = word ? word : blank;

  py::list records;
  object timestamp = getattr(ts, n.timestamp);
  object suite_run_time = run_time_of(getattr(tr, n.time));
  object section_name = word ? posix("basename", word) : blank;
  object section_id = getattr(ts, n.name);
  py::list no_parents;
  const Field suite_fields[] = {
      {n.start_time, timestamp.ptr()},       {n.stop_time, stop_time ? stop_time.ptr() : Py_None},
      {n.run_time, suite_run_time.ptr()},    {n.section_name, section_name.ptr()},
      {n.log_file, log_file.ptr()},          {n.section_id, section_id.ptr()},
      {n.section_type, n.testscript},        {n.log_start, n.zero},
      {n.log_size, n.minus_one},             {n.result, blank.ptr()},
      {n.description, n.suite_section},      {n.parent_id, Py_None},
      {n.parents, no_parents.ptr()},         {n.source_file, source_file.ptr()},
      {n.source_line, n.zero},               {n.sequence_number, Py_None},
      {n.id, Py_None},                       {n.steps, n.empty}};
  object suite = record_of(suite_fields);
  // The suite must be numbered before the case template is built, because each case's parent_id
  // copies the suite's id.
  number(self, suite);
  append(records, suite);

  // Every testcase record of the suite starts as a copy of this one, keys in
  // their order and the values all its cases share already in place: a copy
  // of a dict is one allocation, building it key by key grows it twice.
  object parent_id = item(suite, n.id);
  const Field case_fields[] = {
      {n.start_time, Py_None},               {n.stop_time, Py_None},
      {n.run_time, n.zero_time},             {n.section_name, Py_None},
      {n.section_id, Py_None},               {n.section_type, n.testcase},
      {n.log_file, log_file.ptr()},          {n.log_start, n.zero},
      {n.log_size, n.minus_one},             {n.result, Py_None},
      {n.description, n.case_section},       {n.parent_id, parent_id.ptr()},
      {n.parents, Py_None},                  {n.source_file, source_file.ptr()},
      {n.source_line, n.zero},               {n.sequence_number, Py_None},
      {n.id, Py_None},                       {n.steps, n.empty}};
  object shared = record_of(case_fields);
  // A case's parents list holds the suite's sequence number, while its parent_id holds the suite's
  // id.
  object parent_number = item(suite, n.sequence_number);
  py::dict run_times;
  for (auto tc : py::iter(ts)) {
    pyhost::breathe();
    // Each record is a shallow copy of the template, so per-case values never leak into the
    // template.
    object record = own(PyDict_Copy(shared.ptr()));
    put(record, n.run_time, run_time_of(getattr(tc, n.time), run_times));
    object methodname = getattr(tc, n.methodname);
    put(record, n.section_name, methodname);
    put(record, n.section_id, methodname);
    // A truthy success gives the word "passed"; otherwise the case's own result is kept.
    put(record, n.result, truthy(getattr(tc, n.success)) ? borrow(n.passed) : getattr(tc, n.result));
    // A new list for each record, so no two records share a parents list.
    py::list parents;
    append(parents, parent_number);
    put(record, n.parents, parents);
    number(self, record);
    append(records, record);
  }
  return records;
}

// Counts come from this suite's result alone, never from the root. Example: testsRun 5, errors 1,
// failures 0, skipped 1 gives 3 passes.
object parse_script_summary(handle self, handle script) {
  const Names& n = names();
  object tr = result_of(script);
  object summary = call_method(n.init_summary, self);
  put(summary, n.error, length_of(getattr(tr, n.errors)));
  put(summary, n.fail, length_of(getattr(tr, n.failures)));
  put(summary, n.skip, length_of(getattr(tr, n.skipped)));
  object run = getattr(tr, n.testsRun);
  put(summary, n.total_tasks, run);
  put(summary, n.applicable_tasks, run);
  put(summary, n.pass, passes(summary));
  return summary;
}

// Replaces results["scripts"] with an empty list before filling it. The meta, sections and summary
// each go through the reader's methods, so overrides of those methods are used.
void organize_scripts(handle self, handle suites) {
  const Names& n = names();
  object results = getattr(self, n.results);
  put(results, n.scripts, py::list());
  for (auto script : py::iter(suites)) {
    object meta = call_method(n.parse_script_meta, self, script);
    object sections = call_method(n.parse_script_sections, self, script);
    object summary = call_method(n.parse_script_summary, self, script);
    py::dict entry;
    put(entry, n.meta, meta);
    put(entry, n.sections, sections);
    put(entry, n.summary, summary);
    append(item(getattr(self, n.results), n.scripts), entry);
  }
}

// The order matters: the summary and meta are built before the scripts, and the scripts continue
// the record numbering from wherever sequence_counter stands.
void organize_result(handle self, handle root, handle suites, handle format) {
  const Names& n = names();
  object results = getattr(self, n.results);
  object summary = call_method(n.organize_summary, self, root, suites);
  put(results, n.summary, summary);
  object meta = call_method(n.organize_meta, self, root, suites, format);
  put(results, n.meta, meta);
  call_method(n.organize_scripts, self, suites);
}

}  // namespace

// Exposes the organising functions as reader methods with these Python argument names. g is
// captured by value for the meta builder's to_timedelta.
void define_organizing(ClassBuilder& cls, const Globals& g) {
  cls.def("organize_result", [](object self, object root, object suites, object format) {
    organize_result(self, root, suites, format);
  }, py::arg("root"), py::arg("test_suites_obj"), py::arg("_format"));
  cls.def("_organize_summary", [](object self, object root, object suites) {
    return organize_summary(self, root, suites);
  }, py::arg("root"), py::arg("test_suites_obj"));
  cls.def("_organize_meta", [g](object self, object root, object suites, object format) {
    return organize_meta(g, self, root, suites, format);
  }, py::arg("root"), py::arg("test_suites_obj"), py::arg("_format"));
  cls.def("_organize_scripts", [](object self, object suites) { organize_scripts(self, suites); },
          py::arg("test_suites_obj"));
  cls.def("_parse_script_meta", [](object self, object script) {
    return parse_script_meta(self, script);
  }, py::arg("script"));
  cls.def("_parse_script_sections", [](object self, object script) {
    return parse_script_sections(self, script);
  }, py::arg("script"));
  cls.def("_parse_script_summary", [](object self, object script) {
    return parse_script_summary(self, script);
  }, py::arg("script"));
  // Ignores self and returns a new zeroed summary.
  cls.def("_init_summary", [](object) { return init_summary(); });
}

}  // namespace zerith::xunit_results
