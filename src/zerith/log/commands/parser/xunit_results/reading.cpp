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
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <string>
#include <vector>

#include "pyhost/breathing.h"
#include "pyhost/collector.h"
#include "../reader_draft.h"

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

// The document's checks fail with AssertionError, as assertions would, but
// say what they found: the archive is listed with this text as its reason.
[[noreturn]] void refuse(py::object message) {
  PyErr_SetObject(PyExc_AssertionError, message.ptr());
  throw py::error_already_set();
}

// An element read as a suite whose tag is not testsuite. A tag in a namespace
// ("{uri}name", as ElementTree writes it) is named with its namespace: tags
// are compared as written, so a whole document in a default namespace stops
// at its root.
[[noreturn]] void refuse_suite(py::handle tag) {
  std::string text = py::str(tag);
  size_t close = text.find('}');
  if (text.rfind('{', 0) == 0 && close != std::string::npos) {
    refuse(py::str("xunit.xml holds <" + text.substr(close + 1) + "> in the XML namespace " +
                   text.substr(1, close - 1) +
                   " where a testsuite (or a testsuites root) belongs: its elements are read without "
                   "namespaces"));
  }
  refuse(py::str("xunit.xml holds <" + text + "> where a testsuite (or a testsuites root) belongs"));
}

// The text of archive.dir / "xunit.xml".
py::object document_path(py::handle self) {
  const Names& n = names();
  return pyhost::joined_path(getattr(getattr(self, n.archive), n.dir), "xunit.xml");
}

// Whether a forkserver's socket fits in a Unix socket address. The
// forkserver listens on a socket in multiprocessing's temporary directory
// (made under TMPDIR), named "listener-" and eight random characters; a
// socket path has room for 108 bytes, so a TMPDIR of some 75 characters or
// more leaves no room for it, and the forkserver cannot start. Room is kept
// for a longer name than today's.
bool forkserver_socket_fits() {
  constexpr Py_ssize_t socket_path_room = 108;
  constexpr Py_ssize_t listener_name = 32;  // "/listener-XXXXXXXX" is 18
  py::object dir = py::module_::import("multiprocessing.util").attr("get_temp_dir")();
  py::object encoded = py::module_::import("os").attr("fsencode")(dir);
  return PyBytes_GET_SIZE(encoded.ptr()) + listener_name <= socket_path_room;
}

// One worker, started so that a process running threads (the viewer's
// server) is never forked: the host's own choice when it made one other than
// fork, else forkserver, else spawn. Forkserver gives way to spawn, which
// needs no socket, where its socket's path would be too long. The worker ends
// when this process ends, however it ends (document.cpp).
py::object process_pool(const Globals& g) {
  py::object mp = py::module_::import("multiprocessing");
  py::object method = mp.attr("get_start_method")(py::arg("allow_none") = true);
  if (method.is_none() || method.equal(py::str("fork"))) {
    bool forkserver = pyhost::has(mp.attr("get_all_start_methods")(), py::str("forkserver"));
    method = py::str(forkserver ? "forkserver" : "spawn");
  }
  if (method.equal(py::str("forkserver")) && !forkserver_socket_fits()) method = py::str("spawn");
  return g["concurrent"].attr("futures").attr("ProcessPoolExecutor")(
      py::arg("max_workers") = 1, py::arg("mp_context") = mp.attr("get_context")(method),
      py::arg("initializer") = g["_watch_viewer"], py::arg("initargs") = py::make_tuple(getpid()));
}

extern thread_local PyObject* own_tree;
void drop_children(py::handle element);

// The tree, the test objects, the results document and its index, built
// from what the worker sent, into the draft. Runs on a thread of its own
// (parse()).
py::object build(const Globals& g, const pyhost::ClassCell& cell, py::handle draft, py::object flat) {
  py::object parsed;
  {
    // Everything made here survives the build: the collector would only walk
    // it over and over.
    pyhost::CollectorPause pause;
    py::object root = rebuild_document(g, flat);
    flat = py::object();
    py::object suites;
    {
      struct Owned {
        explicit Owned(PyObject* tree) { own_tree = tree; }
        ~Owned() { own_tree = nullptr; }
      } owned(root.ptr());
      suites = draft.attr("parse_root")(root);
    }
    // The test objects hold what the records need of the tree, and the
    // organising reads only the root's attributes: the rest of the tree goes
    // now, and the records take its place in memory instead of adding to it.
    drop_children(root);
    draft.attr("organize_result")(root, suites, py::handle(names().xunit));
    // The records hold what they need; the tree and the test objects go
    // before the index is built.
    root = py::object();
    suites = py::object();
    parsed = pyhost::super(cell, draft).attr("parse")();
  }
  // Nor should the first collection after it walk all that was kept.
  pyhost::settle_as_old();
#ifdef __GLIBC__
  // What the tree and the test objects took from the C heap goes back to the
  // system rather than staying with the viewer for good (the loop runs on
  // meanwhile).
  Py_BEGIN_ALLOW_THREADS
  malloc_trim(0);
  Py_END_ALLOW_THREADS
#endif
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
  // off the loop, which keeps serving meanwhile, into a draft that only this
  // coroutine holds. A cancelled parse drops the draft and leaves the reader
  // as it was; a failed build keeps what it had stored, as one made in place
  // would.
  reader_draft::DraftBuild building(self, [g, cell, flat](const py::object& draft) mutable {
    return build(g, cell, draft, std::move(flat));
  });
  flat = py::object();
  py::object built = co_await building.job();
  // Outcomes read for the records of an earlier parse.
  forget_outcomes(self);
  co_return building.finish(built);
}

// The tree a parse() rebuilt, which nobody else holds, while its build runs
// on this thread: once a suite has been read into its test objects, its
// elements go, so that the whole tree and all the test objects never take
// memory at the same time. Any other tree is left as it was given.
thread_local PyObject* own_tree = nullptr;

void drop_children(py::handle element) {
  if (PySequence_DelSlice(element.ptr(), 0, PY_SSIZE_T_MAX) < 0) throw py::error_already_set();
}

// What a suite element holds directly: test cases, and suites nested in it.
struct Holds {
  bool cases = false;
  bool suites = false;
};
Holds holdings(py::handle element) {
  const Names& n = names();
  Holds holds;
  for_each_child(element, [&](py::handle child) {
    py::object tag = getattr(child, n.tag);
    if (equals(tag, n.testcase)) holds.cases = true;
    else if (equals(tag, n.testsuite)) holds.suites = true;
  });
  return holds;
}

// A nested suite's name: the names of the suites around it and its own, those
// that are not empty, outermost first. A suite without any keeps its own.
py::object suite_path(py::handle outer, py::handle own_name) {
  if (!truthy(outer)) return borrow(own_name.ptr());
  if (!truthy(own_name)) return borrow(outer.ptr());
  return own(PyUnicode_FromFormat("%S > %S", outer.ptr(), own_name.ptr()));
}

// One top-level suite and the suites nested in it, at any depth, in document
// order (each before those inside it): each that holds test cases, or holds
// nothing at all, gives a suite pair, named by its path of suite names; one
// that holds only suites gives none. The walk keeps its own stack; the depth
// is bounded all the same (a path of names is as long as its depth, and a
// deep chain of them would take the square of the document's size).
void read_suites(py::handle self, py::handle top, py::list& suites) {
  const Names& n = names();
  if (assertions_enabled()) {
    py::object tag = getattr(top, n.tag);
    if (!equals(tag, n.testsuite)) refuse_suite(tag);
  }
  struct Level {
    py::object element;
    py::object path;
    Py_ssize_t next;
  };
  std::vector<Level> open;
  auto enter = [&](py::handle element, py::handle outer) {
    if (static_cast<long long>(open.size()) >= Py_GetRecursionLimit()) {
      PyErr_SetString(PyExc_RecursionError,
                      "maximum recursion depth exceeded while reading the nested suites of xunit.xml");
      throw py::error_already_set();
    }
    py::object own_name = get(getattr(element, n.attrib), n.name);
    py::object path = open.empty() ? own_name : suite_path(outer, own_name);
    Holds holds = holdings(element);
    if (holds.cases || !holds.suites) {
      py::object pair = call_method(n.parse_testsuite, self, element);
      // The cases have taken their suite's own name as their class name
      // when they have none; the suite is named by its path.
      if (!open.empty()) setattr(own(PySequence_GetItem(pair.ptr(), 0)), n.name, path);
      append(suites, pair);
    }
    open.push_back({borrow(element.ptr()), holds.suites ? path : py::object(), holds.suites ? 0 : -1});
  };
  enter(top, py::handle());
  while (!open.empty()) {
    Level& level = open.back();
    Py_ssize_t count = level.next < 0 ? 0 : PySequence_Size(level.element.ptr());
    if (count < 0) throw py::error_already_set();
    py::object child;
    while (level.next >= 0 && level.next < count) {
      py::object candidate = own(PySequence_GetItem(level.element.ptr(), level.next++));
      if (equals(getattr(candidate, n.tag), n.testsuite)) {
        child = std::move(candidate);
        break;
      }
    }
    if (!child) {
      open.pop_back();
      continue;
    }
    py::object outer = level.path;
    enter(child, outer);
  }
}

py::object parse_root(const Call& c) {
  auto [self, root] = c.bind("parse_root", {"self", "root"});
  const Names& n = names();
  bool disposable = root == own_tree;
  py::list suites;
  if (equals(getattr(root, n.tag), n.testsuites)) {
    for_each_child(root, [&](py::handle child) {
      read_suites(self, child, suites);
      if (disposable) drop_children(child);
    });
  } else {
    read_suites(self, root, suites);
  }
  return suites;
}

py::object parse_testsuite(const Call& c) {
  auto [self, root] = c.bind("parse_testsuite", {"self", "root"});
  const Names& n = names();
  if (assertions_enabled()) {
    py::object tag = getattr(root, n.tag);
    if (!equals(tag, n.testsuite)) refuse_suite(tag);
  }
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
  CaseReading r = read_case(el, getattr(ts, n.name));
  py::object tc = call(getattr(self, n.TC_CLASS), r.classname, r.name);
  PyObject* seed_args[] = {tc.ptr(), n.success, r.own_text.ptr()};
  own(PyObject_VectorcallMethod(n.seed, seed_args, 2, n.kw_trace));
  py::object time = call(global(c.globals(), n.to_timedelta), get(r.attrib, n.time));
  setattr(tc, n.time, time);
  // Each outcome element read (up to the one that decides) replaces the case
  // with one seeded from it.
  for (const CaseReading::Outcome& outcome : r.outcomes) {
    tc = seeded(getattr(self, n.TC_CLASS), r.classname, r.name, outcome.word, outcome.type,
                outcome.message, outcome.text);
    setattr(tc, n.time, time);
  }
  if (r.stdout_) setattr(tc, n.stdout_, r.stdout_);
  if (r.stderr_) setattr(tc, n.stderr_, r.stderr_);
  // A case its producer never ran is no pass. It is read as a skip whose
  // type is the producer's word, and marked not run so that a count taken
  // from the root's own skip figure can add it.
  if (r.not_run) {
    call_method(n.seed, tc, py::handle(n.skip), r.not_run, get(r.attrib, n.result), r.own_text);
    setattr(tc, n.not_run, r.not_run);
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
    py::object suite = getattr(ts, n.name);
    py::object name = required_attribute(attrib, n.name, "property", py::none(), suite);
    if (assertions_enabled() && has(properties, name)) {
      refuse(own(PyUnicode_FromFormat("suite %R of xunit.xml gives its property %R twice", suite.ptr(),
                                      name.ptr())));
    }
    put(properties, name, required_attribute(attrib, n.value, "property", name, suite));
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
