// The xUnit test objects: to_timedelta, and TestResult, TestCase and
// TestSuite on the unittest classes. A case is seeded with the outcome the
// document gives and replays it into a result object, so that the counting
// is unittest's own.
//
// Everything here runs once or a few times per test case of documents that
// hold many thousands, so the methods are vectorcall functions rather than
// pybind11 ones.
#include "xunit_results.h"

#include <datetime.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace zerith::xunit_results {

namespace {

using pyhost::borrow;
using pyhost::call;
using pyhost::call_method;
using pyhost::fast_context;
using pyhost::fast_getter;
using pyhost::fast_method;
using pyhost::getattr;
using pyhost::global;
using pyhost::own;
using pyhost::setattr;
using pyhost::truthy;

// Returns a new reference to Python's True or False, so the getters can hand it straight back.
py::object bool_object(bool value) { return borrow(value ? Py_True : Py_False); }

// separator.join(v for v in values if v), or a null object when none is left.
py::object join_present(PyObject* separator, std::initializer_list<py::handle> values) {
  // Only truthy values are joined, so None and empty strings drop out. For example,
  // ("AssertionError", None) joined with ": " gives "AssertionError". When nothing is left, a null
  // object comes back and each caller picks its own fallback (None or the empty string).
  py::list present;
  for (py::handle value : values) {
    if (truthy(value)) present.append(value);
  }
  if (PyList_GET_SIZE(present.ptr()) == 0) return py::object();
  return own(PyUnicode_Join(separator, present.ptr()));
}

// Wraps the getter in the builtin property, so the class attribute is computed on every access
// instead of being called as a method.
py::object property_of(py::object getter) { return pyhost::builtin("property")(getter); }

// ---------------------------------------------------------------------------
// to_timedelta

py::object to_timedelta(PyObject* globals, py::handle val) {
  // None passes through unchanged. Any other value goes through float(), so an attribute's text
  // such as "1.5" is accepted. A NaN also gives None.
  if (val.is_none()) return py::none();
  double seconds = PyFloat_AsDouble(own(PyNumber_Float(val.ptr())).ptr());
  if (std::isnan(seconds)) return py::none();
  // int(): toward zero; OverflowError for an infinite value.
  py::object whole = own(PyLong_FromDouble(seconds));
  const Names& n = names();
  py::object delta_class = global(globals, n.timedelta);
  // The datetime C API is loaded the first time it is needed, and a failed load raises.
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
  // The direct PyDelta_FromDSU path is taken only when the module's timedelta global is exactly
  // the C timedelta type and the truncated seconds fit in an int. For example, "2.9" gives 2
  // seconds and "-2.9" gives -2. Otherwise timedelta(seconds=whole) is called, so a replaced
  // global is still used.
  double truncated = std::trunc(seconds);
  if (delta_class.ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType) &&
      std::fabs(truncated) < static_cast<double>(std::numeric_limits<int>::max())) {
    return own(PyDelta_FromDSU(0, static_cast<int>(truncated), 0));
  }
  // The spare first slot goes with PY_VECTORCALL_ARGUMENTS_OFFSET. There are no positional
  // arguments: the one value is passed as the "seconds" keyword.
  PyObject* args[] = {nullptr, whole.ptr()};
  return own(PyObject_Vectorcall(delta_class.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                 n.kw_seconds));
}

py::object to_timedelta_function(const Call& c) {
  auto [val] = c.bind("to_timedelta", {"val"});
  // Gives the module's dict as the globals, so timedelta is looked up in the module as it stands
  // at call time.
  return to_timedelta(PyModule_GetDict(c.context), val);
}

// ---------------------------------------------------------------------------
// TestResult

// What addError and addFailure store: the type name and the detail text,
// each left out when missing.
py::object exc_info_to_string(const Call& c) {
  // err is the (typename, detail) pair that run() builds. Its truthy parts are joined with ": ",
  // giving for example "ValueError: boom", or "" when neither part is present.
  auto [self, err, test] = c.bind("_exc_info_to_string", {"self", "err", "test"});
  (void)self;
  (void)test;
  py::list present;
  for (auto part : py::iter(py::handle(err))) {
    if (truthy(part)) present.append(part);
  }
  return own(PyUnicode_Join(names().colon_blank, present.ptr()));
}

// ---------------------------------------------------------------------------
// TestCase

py::object case_init(const Call& c) {
  auto [self, classname, methodname] = c.bind("__init__", {"self", "classname", "methodname"});
  const Names& n = names();
  // The base's own test method is runTest, which this class defines.
  call(getattr(pyhost::super(c.cls(), self), n.dunder_init));
  // The base gives each case a table of its own of the six type-specific
  // checks of assertEqual (method names, the same for every case), which
  // is most of what a case costs. The reader's cases never add to it: they
  // share one.
  static PyObject* equality_checks = nullptr;
  // The shared table is taken from the first case's table. A case swaps its own table for it only
  // when the two compare equal, so a case whose table differs keeps its own. A missing attribute
  // is simply passed over.
  PyObject* table = PyObject_GetAttrString(self, "_type_equality_funcs");
  if (table == nullptr) {
    PyErr_Clear();
  } else if (PyDict_CheckExact(table)) {
    if (equality_checks == nullptr) {
      equality_checks = PyDict_Copy(table);  // kept for the life of the process
      if (equality_checks == nullptr) {
        Py_DECREF(table);
        throw py::error_already_set();
      }
    }
    int same = PyObject_RichCompareBool(table, equality_checks, Py_EQ);
    if (same < 0) {
      Py_DECREF(table);
      throw py::error_already_set();
    }
    if (same && PyObject_SetAttrString(self, "_type_equality_funcs", equality_checks) < 0) {
      Py_DECREF(table);
      throw py::error_already_set();
    }
  }
  Py_XDECREF(table);
  // The names live in their own attributes, because every case's unittest method name is runTest.
  setattr(self, n.classname, classname);
  setattr(self, n.methodname, methodname);
  return py::none();
}

// Formats as "methodname (classname)", for example "test_x (pkg.Mod)".
py::object case_str(const Call& c) {
  auto [self] = c.bind("__str__", {"self"});
  const Names& n = names();
  return own(PyUnicode_FromFormat("%S (%S)", getattr(self, n.methodname).ptr(),
                                  getattr(self, n.classname).ptr()));
}

py::object case_repr(const Call& c) {
  auto [self] = c.bind("__repr__", {"self"});
  const Names& n = names();
  return own(PyUnicode_FromFormat("<%S testMethod=%S>", getattr(self, n.classname).ptr(),
                                  getattr(self, n.methodname).ptr()));
}

// The hash is taken from (type, classname, methodname), so cases of one class with the same two
// names hash alike.
py::object case_hash(const Call& c) {
  auto [self] = c.bind("__hash__", {"self"});
  const Names& n = names();
  py::tuple key = py::make_tuple(py::type::of(self), getattr(self, n.classname),
                                 getattr(self, n.methodname));
  Py_hash_t hash = PyObject_Hash(key.ptr());
  if (hash == -1) throw py::error_already_set();
  return own(PyLong_FromSsize_t(hash));
}

// Formats as "classname.methodname", the form used to identify the case.
py::object case_id(const Call& c) {
  auto [self] = c.bind("id", {"self"});
  const Names& n = names();
  return own(PyUnicode_FromFormat("%S.%S", getattr(self, n.classname).ptr(),
                                  getattr(self, n.methodname).ptr()));
}

// self and result are required, and typename, message and trace default to None. For example,
// seed(success, trace=t) stores success, None, None and t.
py::object case_seed(const Call& c) {
  static const char* const params[] = {"self", "result", "typename", "message", "trace"};
  PyObject* args[5] = {};
  bind_optional(c, "seed", params, 5, 2, args);
  const Names& n = names();
  setattr(args[0], n.result, args[1]);
  setattr(args[0], n.typename_, args[2]);
  setattr(args[0], n.message, args[3]);
  setattr(args[0], n.trace, args[4]);
  return py::none();
}

// A falsy tr is replaced by a fresh TR_CLASS. The seeded result word picks one add call between
// startTest and stopTest. A word that is none of success, skip, error or fail records no outcome.
py::object case_run(const Call& c) {
  static const char* const params[] = {"self", "tr"};
  PyObject* args[2] = {};
  bind_optional(c, "run", params, 2, 1, args);
  const Names& n = names();
  py::handle self(args[0]);
  py::object tr = borrow(args[1]);
  if (!truthy(tr)) tr = call(getattr(self, n.TR_CLASS));
  call_method(n.startTest, tr, self);
  py::object result = getattr(self, n.result);
  if (equals(result, n.success)) {
    call_method(n.addSuccess, tr, self);
  } else if (equals(result, n.skip)) {
    // The skip reason is "typename: detail", where detail is _textMessage() and may be None.
    py::object detail = call_method(n.text_message, self);
    py::object reason = own(
        PyUnicode_FromFormat("%S: %S", getattr(self, n.typename_).ptr(), detail.ptr()));
    call_method(n.addSkip, tr, self, reason);
  } else if (equals(result, n.error) || equals(result, n.fail)) {
    // Errors and failures share this path and differ only in the add method. The pair goes on to
    // this module's _exc_info_to_string.
    PyObject* add = equals(result, n.error) ? n.addError : n.addFailure;
    py::object detail = call_method(n.text_message, self);
    py::tuple err = py::make_tuple(getattr(self, n.typename_), detail);
    call_method(add, tr, self, err);
  }
  call_method(n.stopTest, tr, self);
  return tr;
}

// Joins message and trace with a blank line, or returns None when both are empty.
py::object case_text_message(const Call& c) {
  auto [self] = c.bind("_textMessage", {"self"});
  const Names& n = names();
  py::object text = join_present(n.blank_line, {getattr(self, n.message), getattr(self, n.trace)});
  return text ? text : py::none();
}

// Builds "typename: message", then a blank line, then the trace, leaving out whatever is empty.
// For example, typename "ValueError", no message and trace "tb" give "ValueError" then a blank
// line and "tb".
py::object case_alltext(const Call& c) {
  auto [self] = c.bind("alltext", {"self"});
  const Names& n = names();
  py::object head =
      join_present(n.colon_blank, {getattr(self, n.typename_), getattr(self, n.message)});
  py::object trace = getattr(self, n.trace);
  py::object text = join_present(n.blank_line, {head ? head : py::none(), trace});
  return text ? text : py::none();
}

// Nothing is set up or torn down: a case only replays its seeded outcome.
py::object case_set_up(const Call&) { return py::none(); }
py::object case_tear_down(const Call&) { return py::none(); }

// Calls run() with no result, so the outcome is replayed into a fresh TR_CLASS object that is then
// discarded.
py::object case_run_test(const Call& c) {
  auto [self] = c.bind("runTest", {"self"});
  call_method(names().run, self);
  return py::none();
}

// rpartition puts the text after the last "." at index 2, or the whole name when there is no dot.
// For example, "a.b.C" gives "C".
py::object case_basename(const Call& c) {
  auto [self] = c.bind("basename", {"self"});
  py::object parts = call_method(names().rpartition, getattr(self, names().classname),
                                 py::str("."));
  return own(PySequence_GetItem(parts.ptr(), 2));
}

// Each instantiation compares the case's result with one word of Names, selected by the member
// pointer.
template <PyObject* Names::*Word>
py::object case_result_is(const Call& c) {
  auto [self] = c.bind("result", {"self"});
  const Names& n = names();
  return bool_object(equals(getattr(self, n.result), n.*Word));
}

// skipped when that is true, else success (each through its property).
py::object case_good_value(py::handle self) {
  const Names& n = names();
  py::object skipped = getattr(self, n.skipped);
  return truthy(skipped) ? skipped : getattr(self, n.success);
}

py::object case_good(const Call& c) {
  auto [self] = c.bind("good", {"self"});
  return case_good_value(self);
}

py::object case_bad(const Call& c) {
  auto [self] = c.bind("bad", {"self"});
  return bool_object(!truthy(case_good_value(self)));
}

// Joins stdout and stderr with a line feed, giving "" rather than None when neither is present.
py::object case_stdall(const Call& c) {
  auto [self] = c.bind("stdall", {"self"});
  const Names& n = names();
  py::object text = join_present(n.line_feed, {getattr(self, n.stdout_), getattr(self, n.stderr_)});
  return text ? text : borrow(n.empty);
}

// ---------------------------------------------------------------------------
// TestSuite

py::object suite_init(const Call& c) {
  // Every argument after self, keywords included, goes unchanged to unittest.TestSuite.__init__,
  // so a tests iterable passes through. Each suite then gets its own properties dict and no
  // output.
  if (c.nargs < 1) throw py::type_error("__init__() needs the suite");
  py::handle self(c.args[0]);
  const Names& n = names();
  py::object base_init = getattr(pyhost::super(c.cls(), self), n.dunder_init);
  own(PyObject_Vectorcall(base_init.ptr(), c.args + 1, c.nargs - 1, c.kwnames));
  setattr(self, n.properties, py::dict());
  setattr(self, n.stdout_, py::none());
  setattr(self, n.stderr_, py::none());
  return py::none();
}

// Every test in the suite runs into the one tr, so a single result counts the whole suite's
// outcomes.
py::object suite_get_tr(const Call& c) {
  auto [self, tr] = c.bind("get_tr", {"self", "tr"});
  const Names& n = names();
  for (auto test : py::iter(py::handle(self))) call_method(n.run, test, py::handle(tr));
  return py::none();
}

}  // namespace

// The keyword tuples are released from pybind11 ownership and kept for the life of the process,
// ready to serve as vectorcall keyword names.
Names::Names() {
  kw_trace = py::make_tuple(py::str("trace")).release().ptr();
  kw_seconds = py::make_tuple(py::str("seconds")).release().ptr();
  zero = PyLong_FromLong(0);
  minus_one = PyLong_FromLong(-1);
}

const Names& names() {
  // The Names object is built on the first call and never deleted, so it has no destruction to
  // order at exit.
  static const Names* n = new Names();
  return *n;
}

// Binds arguments the way Python does. Positionals fill the first slots, and keywords fill the
// slots matching their names. Too many positionals, an unknown or repeated keyword, or a missing
// required argument raises TypeError. Omitted optional arguments get Py_None. For example,
// seed(tc, "success", trace=t) gives [tc, "success", None, None, t].
void bind_optional(const Call& c, const char* function, const char* const* params, size_t count,
                   size_t required, PyObject** out) {
  auto fail = [&](const std::string& message) {
    PyErr_Format(PyExc_TypeError, "%s() %s", function, message.c_str());
    throw py::error_already_set();
  };
  if (static_cast<size_t>(c.nargs) > count) {
    fail("takes from " + std::to_string(required) + " to " + std::to_string(count) +
         " positional arguments but " + std::to_string(c.nargs) + " were given");
  }
  for (size_t i = 0; i < count; ++i) out[i] = nullptr;
  for (Py_ssize_t i = 0; i < c.nargs; ++i) out[i] = c.args[i];
  Py_ssize_t keywords = c.kwnames ? PyTuple_GET_SIZE(c.kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    // Keyword names are compared as UTF-8 text against params, and a name that cannot be encoded
    // raises.
    const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(c.kwnames, k));
    if (key == nullptr) throw py::error_already_set();
    size_t slot = 0;
    while (slot < count && std::strcmp(params[slot], key) != 0) ++slot;
    if (slot == count) fail(std::string("got an unexpected keyword argument '") + key + "'");
    if (out[slot] != nullptr) fail(std::string("got multiple values for argument '") + key + "'");
    // In a vectorcall, the keyword values follow the positional ones in the same array.
    out[slot] = c.args[c.nargs + k];
  }
  for (size_t i = 0; i < count; ++i) {
    if (out[i] != nullptr) continue;
    if (i < required) fail(std::string("missing required argument: '") + params[i] + "'");
    out[i] = Py_None;
  }
}

void define_to_timedelta(py::module_& m) {
  m.add_object("to_timedelta", module_function<to_timedelta_function>(
                                   m, "to_timedelta", "A time attribute's text as whole seconds."));
}

void define_test_result(py::module_& m, const Globals& g) {
  // unittest.TestResult does all the counting; only the formatting of error details is overridden.
  ClassBuilder cls(m, "TestResult", py::make_tuple(g["unittest"].attr("TestResult")),
                   "The outcomes of one suite's replayed test cases.");
  py::list context = fast_context(g);
  cls.attr("_exc_info_to_string",
           fast_method<exc_info_to_string>("_exc_info_to_string", context, m));
  // The methods are made before the class exists, so the finished class is stored into their
  // shared context afterwards.
  context[1] = cls.finish();
}

void define_test_case(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "TestCase", py::make_tuple(g["unittest"].attr("TestCase")),
                   "One xUnit test case, seeded with the outcome its document gives.");
  py::list context = fast_context(g);
  // run() makes a result of this class when it is given none.
  cls.attr("TR_CLASS", g["TestResult"]);
  // These class-level None values stand until the reader sets a case's own output.
  cls.attr("stdout", py::none());
  cls.attr("stderr", py::none());
  // The producer's word for a case it never ran (read as a skip), else None.
  cls.attr("not_run", py::none());
  cls.attr("__init__", fast_method<case_init>("__init__", context, m));
  cls.attr("__str__", fast_method<case_str>("__str__", context, m));
  cls.attr("__repr__", fast_method<case_repr>("__repr__", context, m));
  cls.attr("__hash__", fast_method<case_hash>("__hash__", context, m));
  cls.attr("id", fast_method<case_id>("id", context, m));
  cls.attr("seed", fast_method<case_seed>("seed", context, m));
  cls.attr("run", fast_method<case_run>("run", context, m));
  cls.attr("_textMessage", fast_method<case_text_message>("_textMessage", context, m));
  cls.attr("alltext", property_of(fast_getter<case_alltext>("alltext", context, m)));
  cls.attr("setUp", fast_method<case_set_up>("setUp", context, m));
  cls.attr("tearDown", fast_method<case_tear_down>("tearDown", context, m));
  cls.attr("runTest", fast_method<case_run_test>("runTest", context, m));
  cls.attr("basename", property_of(fast_getter<case_basename>("basename", context, m)));
  // Each of the four result properties compares the case's stored result word with one Names word.
  cls.attr("success",
           property_of(fast_getter<case_result_is<&Names::success>>("success", context, m)));
  cls.attr("skipped",
           property_of(fast_getter<case_result_is<&Names::skip>>("skipped", context, m)));
  cls.attr("failed",
           property_of(fast_getter<case_result_is<&Names::fail>>("failed", context, m)));
  cls.attr("errored",
           property_of(fast_getter<case_result_is<&Names::error>>("errored", context, m)));
  cls.attr("good", property_of(fast_getter<case_good>("good", context, m)));
  cls.attr("bad", property_of(fast_getter<case_bad>("bad", context, m)));
  cls.attr("stdall", property_of(fast_getter<case_stdall>("stdall", context, m)));
  context[1] = cls.finish();
}

void define_test_suite(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "TestSuite", py::make_tuple(g["unittest"].attr("TestSuite")),
                   "The test cases of one xUnit suite, with the suite's own facts.");
  py::list context = fast_context(g);
  cls.attr("__init__", fast_method<suite_init>("__init__", context, m));
  cls.attr("get_tr", fast_method<suite_get_tr>("get_tr", context, m));
  // Filling the context last lets suite_init's super() call reach the finished class.
  context[1] = cls.finish();
}

}  // namespace zerith::xunit_results
