// XunitParser's reading half: parse() loads xunit.xml in a worker process
// and turns the tree into suite pairs (a TestSuite of seeded TestCases, and a
// TestResult they have been replayed into).
//
// The worker gets only what it needs: the document's path, and the module's
// _flat_document to run on it, sent by reference (document.cpp). The reader
// itself stays here: it holds its archive object (a lock, an unpacked
// directory it may own, the reader of an earlier parse), the host's
// meta_info and, after a first parse, its whole results document, none of
// which the worker needs or could always take.
#include "xunit_results.h"

#include <unistd.h>

#include "pyhost/breathing.h"
#include "pyhost/collector.h"

namespace zerith::xunit_results {

namespace {

using pyhost::append;
using pyhost::borrow;
using pyhost::call;
using pyhost::call_method;
using pyhost::fast_context;
using pyhost::fast_method;
using pyhost::get;
using pyhost::getattr;
using pyhost::global;
using pyhost::has;
using pyhost::item;
using pyhost::own;
using pyhost::put;
using pyhost::setattr;
using pyhost::truthy;

void require(bool holds) {
  if (!holds) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
}

// The text of archive.dir / "xunit.xml".
py::object document_path(py::handle self) {
  const Names& n = names();
  return pyhost::joined_path(getattr(getattr(self, n.archive), n.dir), "xunit.xml");
}

// One worker, started so that a process running threads (the viewer's
// server) is never forked: the host's own choice when it made one other than
// fork, else forkserver, else spawn. The worker ends when this process ends,
// however it ends (document.cpp).
py::object process_pool(const Globals& g) {
  py::object mp = py::module_::import("multiprocessing");
  py::object method = mp.attr("get_start_method")(py::arg("allow_none") = true);
  if (method.is_none() || method.equal(py::str("fork"))) {
    bool forkserver = pyhost::has(mp.attr("get_all_start_methods")(), py::str("forkserver"));
    method = py::str(forkserver ? "forkserver" : "spawn");
  }
  return g["concurrent"].attr("futures").attr("ProcessPoolExecutor")(
      py::arg("max_workers") = 1, py::arg("mp_context") = mp.attr("get_context")(method),
      py::arg("initializer") = g["_watch_viewer"], py::arg("initargs") = py::make_tuple(getpid()));
}

// The tree, the test objects, the results document and its index, built
// from what the worker sent. Runs on a thread of its own (parse()).
py::object build(const Globals& g, const pyhost::ClassCell& cell, py::handle self, py::object flat) {
  py::object parsed;
  {
    // Everything made here survives the build: the collector would only walk
    // it over and over.
    pyhost::CollectorPause pause;
    py::object root = rebuild_document(g, flat);
    flat = py::object();
    py::object suites = self.attr("parse_root")(root);
    self.attr("organize_result")(root, suites, py::handle(names().xunit));
    // The records hold what they need; the tree and the test objects go
    // before the index is built.
    root = py::object();
    suites = py::object();
    parsed = pyhost::super(cell, self).attr("parse")();
  }
  // Nor should the first collection after it walk all that was kept.
  pyhost::settle_as_old();
  return parsed;
}

pyhost::Coro parse(Globals g, pyhost::ClassCell cell, py::object self) {
  py::object flat;
  {
    // Shut down however the coroutine leaves; a cancelled load ends in the
    // background, without holding up the loop.
    pyhost::ExecutorScope pool(process_pool(g));
    py::object load = g["partial"](g["_flat_document"], document_path(self));
    pyhost::Await loading = pool.run(std::move(load));
    flat = co_await loading;
  }
  // A document of a hundred thousand cases takes a second or more to build:
  // off the loop, which keeps serving meanwhile. Nobody holds the reader
  // until its parse has returned, so nothing sees the results half-built; a
  // cancelled parse leaves them as they were.
  pyhost::OffLoop building(
      [g, cell, self, flat]() mutable { return build(g, cell, self, std::move(flat)); },
      pyhost::keeping(self, {"results", "_sequence_number"}));
  flat = py::object();
  py::object built = co_await building.job();
  building.finished();
  co_return built;
}

py::object parse_root(const Call& c) {
  auto [self, root] = c.bind("parse_root", {"self", "root"});
  const Names& n = names();
  py::list suites;
  if (equals(getattr(root, n.tag), n.testsuites)) {
    for_each_child(root, [&](py::handle child) {
      append(suites, call_method(n.parse_testsuite, self, child));
    });
  } else {
    append(suites, call_method(n.parse_testsuite, self, root));
  }
  return suites;
}

// Text output of a system-out / system-err child, stripped; a null object
// when the child has no text.
py::object output_of(py::handle child) {
  py::object text = getattr(child, names().text);
  if (!truthy(text)) return py::object();
  return call_method(names().strip, text);
}

py::object parse_testsuite(const Call& c) {
  auto [self, root] = c.bind("parse_testsuite", {"self", "root"});
  const Names& n = names();
  if (assertions_enabled()) require(equals(getattr(root, n.tag), n.testsuite));
  py::object attrib = getattr(root, n.attrib);
  py::object ts = call(getattr(self, n.TS_CLASS));
  setattr(ts, n.name, get(attrib, n.name));
  setattr(ts, n.package, get(attrib, n.package));
  py::object timestamp = get(attrib, n.timestamp);
  setattr(ts, n.timestamp, truthy(timestamp) ? timestamp : py::none());
  for_each_child(root, [&](py::handle child) {
    py::object tag = getattr(child, n.tag);
    if (equals(tag, n.testcase)) {
      call_method(n.parse_testcase, self, child, ts);
    } else if (equals(tag, n.properties)) {
      call_method(n.parse_properties, self, child, ts);
    } else if (equals(tag, n.system_out) || equals(tag, n.system_err)) {
      py::object output = output_of(child);
      if (output) setattr(ts, equals(tag, n.system_out) ? n.stdout_ : n.stderr_, output);
    }
  });
  py::object tr = call(getattr(self, n.TR_CLASS));
  call_method(n.get_tr, ts, tr);
  setattr(tr, n.time, call(global(c.globals(), n.to_timedelta), get(attrib, n.time)));
  return py::make_tuple(ts, tr);
}

// A case of `tc_class` seeded with `word` and the outcome's details.
py::object seeded(py::handle tc_class, py::handle classname, py::handle name, PyObject* word,
                  py::handle type, py::handle message, py::handle text) {
  py::object tc = call(tc_class, classname, name);
  call_method(names().seed, tc, py::handle(word), type, message, text);
  return tc;
}

py::object parse_testcase(const Call& c) {
  auto [self, el, ts] = c.bind("parse_testcase", {"self", "el", "ts"});
  pyhost::breathe();
  const Names& n = names();
  py::object attrib = getattr(el, n.attrib);
  py::object classname = get(attrib, n.classname);
  if (!truthy(classname)) classname = getattr(ts, n.name);
  py::object name = item(attrib, n.name);
  py::object tc = call(getattr(self, n.TC_CLASS), classname, name);
  py::object own_text = getattr(el, n.text);
  PyObject* seed_args[] = {tc.ptr(), n.success, truthy(own_text) ? own_text.ptr() : Py_None};
  own(PyObject_VectorcallMethod(n.seed, seed_args, 2, n.kw_trace));
  py::object time = call(global(c.globals(), n.to_timedelta), get(attrib, n.time));
  setattr(tc, n.time, time);

  py::object message = py::none(), text = py::none();
  bool outcome = false;
  for_each_child(el, [&](py::handle child) {
    py::object tag = getattr(child, n.tag);
    PyObject* word = equals(tag, n.failure)   ? n.fail
                     : equals(tag, n.error)   ? n.error
                     : equals(tag, n.skipped) ? n.skip
                                              : nullptr;
    if (word) {
      outcome = true;
      py::object child_attrib = getattr(child, n.attrib);
      py::object type = get(child_attrib, n.type);
      py::object child_message = get(child_attrib, n.message);
      if (truthy(child_message)) message = child_message;
      py::object child_text = getattr(child, n.text);
      if (truthy(child_text)) text = child_text;
      tc = seeded(getattr(self, n.TC_CLASS), classname, name, word, type, message, text);
      setattr(tc, n.time, time);
    }
    if (equals(tag, n.system_out) || equals(tag, n.system_err)) {
      py::object output = output_of(child);
      if (output) setattr(tc, equals(tag, n.system_out) ? n.stdout_ : n.stderr_, output);
    }
  });
  // A case its producer never ran has no outcome child (GoogleTest's disabled
  // tests say status="notrun", CTest's say "disabled"): it is no pass. It is
  // read as a skip whose type is the producer's word, and marked not run so
  // that a count taken from the root's own skip figure can add it.
  py::object status = get(attrib, n.status);
  if (!outcome && !status.is_none() && (equals(status, n.notrun) || equals(status, n.disabled))) {
    call_method(n.seed, tc, py::handle(n.skip), status, get(attrib, n.result),
                truthy(own_text) ? own_text : py::none());
    setattr(tc, n.not_run, status);
  }
  call_method(n.addTest, ts, tc);
  return py::none();
}

py::object parse_properties(const Call& c) {
  auto [self, el, ts] = c.bind("parse_properties", {"self", "el", "ts"});
  (void)self;
  const Names& n = names();
  py::object properties = getattr(ts, n.properties);
  for_each_child(el, [&](py::handle child) {
    if (!equals(getattr(child, n.tag), n.property)) return;
    py::object attrib = getattr(child, n.attrib);
    if (assertions_enabled()) require(!has(properties, item(attrib, n.name)));
    py::object value = item(attrib, n.value);
    put(properties, item(attrib, n.name), value);
  });
  return py::none();
}

}  // namespace

void define_reader(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "XunitParser", py::make_tuple(g["BaseResultsParser"]),
                   "Reads an archive's xunit.xml into the results document.");
  pyhost::ClassCell cell = cls.cell();
  py::list context = fast_context(g);
  cls.attr("TC_CLASS", g["TestCase"]);
  cls.attr("TS_CLASS", g["TestSuite"]);
  cls.attr("TR_CLASS", g["TestResult"]);
  cls.def("get_root", [g](py::object self) {
    return g["ElementTree"].attr("parse")(document_path(self));
  });
  pyhost::def_coroutine(cls, "parse", [g, cell](py::object self) {
    return parse(g, cell, std::move(self));
  });
  cls.attr("parse_root", fast_method<parse_root>("parse_root", context, m));
  cls.attr("parse_testsuite", fast_method<parse_testsuite>("parse_testsuite", context, m));
  cls.attr("parse_testcase", fast_method<parse_testcase>("parse_testcase", context, m));
  cls.attr("parse_properties", fast_method<parse_properties>("parse_properties", context, m));
  define_organizing(cls, g);
  context[1] = cls.finish();
}

}  // namespace zerith::xunit_results
