// zerith.log.commands.parser.xunit_results: the xUnit reader. This header
// joins the module's files (the test objects, the document reading, the
// organising into the results document); nothing else uses it.
#pragma once

#include "pyhost/pyhost.h"

#include <vector>

namespace zerith::xunit_results {

namespace py = pybind11;
using pyhost::Call;
using pyhost::ClassBuilder;
using pyhost::Globals;

// The texts the reader uses as names, keys and fixed values, interned once
// for the life of the process (raw pointers on purpose: nothing of ours runs
// for them at exit).
#define ZERITH_XUNIT_NAMES(X)                                                                      \
  X(TC_CLASS) X(TS_CLASS) X(TR_CLASS) X(addError) X(addFailure) X(addSkip) X(addSuccess)           \
  X(addTest) X(applicable_tasks) X(archive) X(archive_location) X(attrib) X(block) X(branch)       \
  X(classname) X(component) X(created_by) X(description) X(disabled) X(error) X(errors)            \
  X(exec_host) X(fail) X(failure) X(failures) X(get_tr) X(getroot) X(id) X(job) X(log)             \
  X(log_file) X(log_size) X(log_start) X(message) X(meta) X(meta_info) X(methodname) X(name)       \
  X(never_ran) X(not_run) X(notrun) X(package) X(parent_id) X(parents) X(pass) X(passx) X(path)    \
  X(parse_properties) X(parse_testcase) X(parse_testsuite) X(properties) X(property)               \
  X(related_id) X(result) X(result_format) X(result_id) X(results) X(run) X(run_time) X(script)    \
  X(scripts) X(section_id) X(section_name) X(section_type) X(sections) X(seed)                     \
  X(sequence_number) X(skip) X(skipped) X(source_file) X(source_line) X(status) X(split)           \
  X(start_time) X(startTest) X(steps) X(stop_time) X(stopTest) X(strip) X(submitter) X(success)    \
  X(suite_name) X(summary) X(tag) X(tail) X(task_id) X(testbed) X(testcase) X(tests) X(testsRun)   \
  X(testscript) X(testsuite) X(testsuites) X(text) X(time) X(timestamp) X(to_timedelta)            \
  X(total_tasks) X(trace) X(type) X(unknown) X(value) X(zet_tree)

struct Names {
#define ZERITH_DECLARE(n) PyObject* n = pyhost::intern(#n);
  ZERITH_XUNIT_NAMES(ZERITH_DECLARE)
#undef ZERITH_DECLARE
  // Names that C++ or <cstdio> keeps for itself.
  PyObject* typename_ = pyhost::intern("typename");
  PyObject* stdout_ = pyhost::intern("stdout");
  PyObject* stderr_ = pyhost::intern("stderr");
  PyObject* timedelta = pyhost::intern("timedelta");
  PyObject* rpartition = pyhost::intern("rpartition");
  PyObject* element_tree = pyhost::intern("ElementTree");
  PyObject* parse = pyhost::intern("parse");
  PyObject* dir = pyhost::intern("dir");
  PyObject* file = pyhost::intern("file");
  PyObject* init_summary = pyhost::intern("_init_summary");
  PyObject* organize_summary = pyhost::intern("_organize_summary");
  PyObject* organize_meta = pyhost::intern("_organize_meta");
  PyObject* organize_scripts = pyhost::intern("_organize_scripts");
  PyObject* parse_script_meta = pyhost::intern("_parse_script_meta");
  PyObject* parse_script_sections = pyhost::intern("_parse_script_sections");
  PyObject* parse_script_summary = pyhost::intern("_parse_script_summary");
  PyObject* dunder_init = pyhost::intern("__init__");
  PyObject* sequence_counter = pyhost::intern("_sequence_number");
  PyObject* text_message = pyhost::intern("_textMessage");
  PyObject* blank_attr = pyhost::intern("BLANK");
  PyObject* system_out = pyhost::intern("system-out");
  PyObject* system_err = pyhost::intern("system-err");
  PyObject* empty = pyhost::intern("");
  PyObject* colon_blank = pyhost::intern(": ");
  PyObject* blank_line = pyhost::intern("\n\n");
  PyObject* line_feed = pyhost::intern("\n");
  PyObject* zero_time = pyhost::intern("00:00:00");
  PyObject* passed = pyhost::intern("passed");
  PyObject* xunit = pyhost::intern("xunit");
  PyObject* suite_section = pyhost::intern("Test Suite Section");
  PyObject* case_section = pyhost::intern("Test Case Section");
  PyObject* kw_trace;  // the keyword names tuple ("trace",)
  PyObject* kw_seconds;  // ("seconds",)
  PyObject* zero;
  PyObject* minus_one;

  Names();
};
const Names& names();

// Whether assertions were on (__debug__) when the module was imported.
bool assertions_enabled();

// Binds a call's arguments to `params` (self first): the first `required`
// ones must be given, the rest default to None. TypeError as Python words it.
void bind_optional(const Call& c, const char* function, const char* const* params, size_t count,
                   size_t required, PyObject** out);

// value == word
inline bool equals(py::handle value, py::handle word) {
  int same = PyObject_RichCompareBool(value.ptr(), word.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same != 0;
}

// A module-level function whose body is `Body`, bound to the module itself:
// its names are the module's and pickle sends it by module and name. The
// body finds the module as `c.context`.
template <pyhost::FastBody Body>
py::object module_function(py::module_& m, const char* name, const char* doc) {
  static PyMethodDef def = {
      name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pyhost::fast_trampoline<Body>)),
      METH_FASTCALL | METH_KEYWORDS, doc};
  return pyhost::own(PyCFunction_NewEx(&def, m.ptr(), m.attr("__name__").ptr()));
}

// for child in element: fn(child). An ElementTree element is walked by index:
// iterating it ends in an IndexError raised and dropped per element, which
// costs more than the children of most test cases.
template <typename F>
void for_each_child(py::handle element, F&& fn) {
  if (!PySequence_Check(element.ptr())) {
    for (auto child : py::iter(element)) fn(py::handle(child));
    return;
  }
  Py_ssize_t count = PySequence_Size(element.ptr());
  if (count < 0) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object child = pyhost::own(PySequence_GetItem(element.ptr(), i));
    fn(py::handle(child));
  }
}

// Text output of a system-out / system-err child, stripped; a null object
// when the child has no text.
inline py::object output_of(py::handle child) {
  py::object text = pyhost::getattr(child, names().text);
  if (!pyhost::truthy(text)) return py::object();
  return pyhost::call_method(names().strip, text);
}

// What a testcase element says of its case, by the reader's rules. A null
// object stands for what the element does not give.
struct CaseReading {
  py::object attrib;
  py::object classname;  // the classname attribute, else the suite's name (may be None)
  py::object name;       // required: KeyError without it
  py::object own_text;   // the element's own text, None when empty
  // One per failure, error or skipped child, in document order, up to the
  // first failure or error, which decides the case: the result word, the
  // type, and the message and text carried from earlier ones when this one
  // has none. The case is the last one's.
  struct Outcome {
    PyObject* word;
    py::object type, message, text;
  };
  std::vector<Outcome> outcomes;
  // The captured output that lands on the case the suite keeps (after its
  // last outcome element), stripped.
  py::object stdout_, stderr_;
  // The producer's word for a case it never ran (no outcome element).
  py::object not_run;
};
CaseReading read_case(py::handle el, py::handle suite_name);

// attrib[key] of an element of xunit.xml; a missing key raises the reader
// error "xunit.xml: the <tag> 'own' of the testsuite 'suite' lacks the
// attribute 'key'" ("a <tag>" for an element without a name, without the
// testsuite for a suite without one).
py::object required_attribute(py::handle attrib, PyObject* key, const char* tag, py::handle own,
                              py::handle suite);

// The module functions case_outcomes() and case_outcome(), and the undoing
// of what they keep on a reader, for a reader that has parsed again.
void define_outcomes(py::module_& m, const Globals& g);
void forget_outcomes(py::handle reader);

// str(value)
inline py::object text_of(py::handle value) { return pyhost::own(PyObject_Str(value.ptr())); }

// Module function to_timedelta and the classes, in the module's order.
void define_to_timedelta(py::module_& m);
void define_test_result(py::module_& m, const Globals& g);
void define_test_case(py::module_& m, const Globals& g);
void define_test_suite(py::module_& m, const Globals& g);
void define_reader(py::module_& m, const Globals& g);

// The worker's half of the document load, `_watch_viewer(pid)` (its
// initializer) and `_flat_document(path)`, and the reader's: the tree rebuilt
// from what the worker sent.
void define_worker(py::module_& m);
py::object rebuild_document(const Globals& g, py::handle flat);

// XunitParser's organising half, placed in the class after its reading half.
void define_organizing(ClassBuilder& cls, const Globals& g);

}  // namespace zerith::xunit_results
