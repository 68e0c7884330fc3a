// The process-wide account of unpacked archives: a page of the archive index
// unpacks and parses its archives, and an index of thousands would keep
// every copy and reader for ever; the least recently used are dropped
// beyond the bounds (the settings CACHE_SIZE, CACHE_MEMORY, CACHE_DISK and
// CACHE_GRACE, read per use). What a reader holds in memory is estimated
// from its results document (archive.cpp), and what is built for it later
// (an index, a section's execution list) is added when it is built
// (count_built); what a copy holds on disk is what its members declare.
// Copies kept beyond the bounds only for their grace time are dropped when it
// ends, by a timer on the running event loop: a viewer that stops paging
// must not keep a page's worth of copies beyond the bound until the next one.
// An archive that a request is using is pinned (a use count): what the
// request reads, its copy and its reader, must not go from under it, so it
// is passed over until its last user lets go, and the bounds are then met
// again.
#include "archive.h"

#include "pyhost/breathing.h"

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zerith::archive {
namespace {

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The running event loop, or None outside one.
py::object running_loop(const pyhost::Globals& g) {
  try {
    return g["asyncio"].attr("get_running_loop")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    return py::none();
  }
}

// Runs `work` off the event loop, on the loop's executor; outside a loop, or
// once its executor is shut down (the loop is closing), here and now.
void off_loop(const pyhost::Globals& g, const py::cpp_function& work) {
  py::object loop = running_loop(g);
  if (!loop.is_none()) {
    try {
      loop.attr("run_in_executor")(py::none(), work);
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
    }
  }
  work();
}

// Removes a dropped copy off the event loop: a copy of 200,000 files takes
// seconds to remove.
void remove_later(const pyhost::Globals& g, const std::string& trash) {
  off_loop(g, py::cpp_function([trash]() {
    py::gil_scoped_release unlocked;
    remove_tree(trash);
  }));
}

long long pins_of(const py::object& archive) {
  py::object pins = pyhost::optional_attr(archive, "_pins");
  return pins ? pins.cast<long long>() : 0;
}

// Hands the memory that dropped readers freed back to the system, off the
// event loop (trimming a large heap takes a while): the allocator keeps
// freed memory for reuse otherwise, and a viewer that browsed large archives
// would stay at its peak. One trim is asked for at a time.
void trim_later(const pyhost::Globals& g) {
#if defined(__GLIBC__)
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  off_loop(g, py::cpp_function([]() {
    pending = false;
    // The small objects' emptied pools first (where the viewer installed
    // them), then what the C allocator holds free.
    pyhost::release_empty_pools();
    py::gil_scoped_release unlocked;
    ::malloc_trim(0);
  }));
#else
  (void)g;
#endif
}

// Drops one archive's unpacked copy and its reader. An archive whose lock
// is held is being unpacked, and one that is pinned is being read: it stays.
void drop(const pyhost::Globals& g, const py::object& archive) {
  if (pins_of(archive) > 0) return;
  py::object lock = archive.attr("_lock");
  if (!pyhost::truthy(lock.attr("acquire")(false))) return;
  try {
    py::object dir = archive.attr("_dir");
    // A child of fork leaves its parent's copy alone (it unpacks anew).
    if (!dir.is_none() && owns_dir_here(archive)) {
      std::string trash = set_aside(path_text(dir));
      if (!trash.empty()) remove_later(g, trash);
    }
    archive.attr("_memory") = 0;
    archive.attr("_disk") = 0;
    archive.attr("_extracted") = false;
    archive.attr("_stamp") = py::none();
    archive.attr("_parsed_stamp") = py::none();
    archive.attr("results") = py::none();
  } catch (...) {
    pyhost::ignoring_errors([&] { lock.attr("release")(); });
    throw;
  }
  lock.attr("release")();
}

// A timer fires a little after the grace time it waits for has ended, so that
// archives whose grace ends together are dropped in one pass.
constexpr double kSweepSlack = 0.05;

// Has evict() run again in `delay` seconds on the running loop. One timer is
// kept (in the module's _sweep, with its loop): an earlier one on the same
// loop stays; one on a loop that is gone, or due later, is replaced. Outside
// an event loop nothing is scheduled: the next use evicts.
void sweep_later(const pyhost::Globals& g, double delay) {
  py::object loop = running_loop(g);
  if (loop.is_none()) return;
  double due = loop.attr("time")().cast<double>() + delay;
  py::object sweep = g["_sweep"];
  if (!sweep.is_none()) {
    py::object earlier_loop = sweep[py::int_(0)];
    py::object timer = sweep[py::int_(1)];
    if (earlier_loop.is(loop) && !pyhost::truthy(timer.attr("cancelled")()) &&
        timer.attr("when")().cast<double>() <= due) {
      return;
    }
    pyhost::ignoring_errors([&] { timer.attr("cancel")(); });
  }
  pyhost::Globals module = g;
  py::cpp_function fire([module]() {
    module.dict()["_sweep"] = py::none();
    evict(module);
  });
  g.dict()["_sweep"] = py::make_tuple(loop, loop.attr("call_later")(delay, fire));
}

// What the kept archives hold: their number, the estimate of their readers'
// memory and the bytes of their copies.
struct Usage {
  long long archives = 0, memory = 0, disk = 0;
};
Usage usage(const pyhost::Globals& g) {
  Usage total;
  for (auto archive : g["_recent"]) {
    ++total.archives;
    total.memory += archive.attr("_memory").cast<long long>();
    total.disk += archive.attr("_disk").cast<long long>();
  }
  return total;
}

}  // namespace

void recently_used(const pyhost::Globals& g, const py::object& archive) {
  // Run directories are read where they lie: nothing to drop.
  if (!pyhost::truthy(archive.attr("_owns_dir"))) return;
  archive.attr("_used") = seconds_now();
  py::object recent = g["_recent"];
  pyhost::put(recent, archive, py::none());
  recent.attr("move_to_end")(archive);
}

void forget(const pyhost::Globals& g, const py::object& archive) {
  g["_recent"].attr("pop")(archive, py::none());
}

void evict(const pyhost::Globals& g) {
  constexpr long long kNone = std::numeric_limits<long long>::max();
  long long size = index_arg(g.get("CACHE_SIZE", py::none()), "CACHE_SIZE", kNone);
  long long memory_bound = index_arg(g.get("CACHE_MEMORY", py::none()), "CACHE_MEMORY", kNone);
  long long disk_bound = index_arg(g.get("CACHE_DISK", py::none()), "CACHE_DISK", kNone);
  py::object grace_setting = g.get("CACHE_GRACE", py::none());
  double grace = grace_setting.is_none() ? 0.0 : py::float_(grace_setting).cast<double>();
  py::object recent = g["_recent"];
  Usage held = usage(g);
  long long memory = held.memory, disk = held.disk;
  double now = seconds_now();
  bool dropped = false;
  while (static_cast<long long>(py::len(recent)) > std::max(size, 1LL) || memory > memory_bound ||
         disk > disk_bound) {
    // Oldest first; the most recent one is never taken (its user is about
    // to read it), nor one in use or used within the grace time.
    py::list candidates(recent);
    py::object victim;
    for (size_t i = 0; i + 1 < py::len(candidates); ++i) {
      py::object archive = candidates[i];
      double age = now - archive.attr("_used").cast<double>();
      if (age < grace) {
        // The others are newer still: come back when this one's grace ends.
        sweep_later(g, grace - age + kSweepSlack);
        break;
      }
      // One being parsed is evicted again when its parse ends, one in use
      // when its last user lets go.
      if (!archive.attr("_parsing").is_none() || pins_of(archive) > 0) continue;
      victim = archive;
      break;
    }
    if (!victim) break;
    recent.attr("pop")(victim);
    memory -= victim.attr("_memory").cast<long long>();
    disk -= victim.attr("_disk").cast<long long>();
    drop(g, victim);
    dropped = true;
  }
  if (dropped) trim_later(g);
}

py::object parse_gate(const pyhost::Globals& g) {
  py::object loop = g["asyncio"].attr("get_running_loop")();
  py::object held = g["_parse_gate"];
  if (!held.is_none() && py::object(held[py::int_(0)]).is(loop)) return held[py::int_(1)];
  // A lock belongs to the loop it was first used on: each loop has its own.
  py::object gate = g["asyncio"].attr("Lock")();
  g.dict()["_parse_gate"] = py::make_tuple(loop, gate);
  return gate;
}

void pin(const pyhost::Globals& g, const py::object& archive) {
  archive.attr("_pins") = pins_of(archive) + 1;
  recently_used(g, archive);
}

void unpin(const pyhost::Globals& g, const py::object& archive) {
  long long pins = pins_of(archive);
  if (pins <= 0) throw py::value_error("the archive is not pinned");
  archive.attr("_pins") = pins - 1;
  if (pins > 1) return;
  // Its use ends now: its grace time counts from here.
  recently_used(g, archive);
  evict(g);
}

// --- what a reader keeps ------------------------------------------------------

// The reader's memory is what it built, counted object by object: a document
// of many small records keeps many times its size, one of few large texts
// little more than it, and no factor per format fits both.
namespace {

// Deeper than this the walk counts an object but not what it holds: records
// nest a few levels, and a chain built to be deep costs no more than its
// first links.
constexpr int kWalkDepth = 256;
// What the allocator takes for `size` bytes: the interpreter's small-object
// allocator hands out 16-byte steps up to 512 bytes; larger blocks come from
// malloc, with its header.
size_t allocated(size_t size) {
  if (size <= 512) return (size + 15) & ~size_t(15);
  return (size + 8 + 15) & ~size_t(15);
}
// The collector's header before every object it tracks.
constexpr size_t kGcHead = 2 * sizeof(void*);

struct Walk {
  PyObject* archive;  // the archive object: the reader's owner, not its own
  PyObject* owner;    // for what is built for a reader: the reader, counted already
  std::vector<std::pair<PyObject*, int>> stack;  // strong references
  std::unordered_set<PyObject*> seen;
  std::unordered_map<PyTypeObject*, bool> opened;  // by type: whether to look inside
  int depth = 0;
  size_t children = 0;
  ReaderMemory total;
};

// Whether what an object holds is the reader's: containers, and the objects
// of the readers' own classes (section views, records). Anything else (a
// task, a lock, an event loop) is counted by its own size only: looking into
// it would count the whole process.
bool opens(Walk& w, PyObject* o) {
  if (PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o)) return true;
  PyTypeObject* type = Py_TYPE(o);
  auto known = w.opened.find(type);
  if (known != w.opened.end()) return known->second;
  bool open = false;
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    PyObject* module = PyDict_GetItemString(type->tp_dict, "__module__");  // borrowed
    open = module && PyUnicode_Check(module) &&
           PyUnicode_Tailmatch(module, pyhost::interned("zerith.").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
  }
  w.opened.emplace(type, open);
  return open;
}

// What a reader shares with the rest of the process: it is not freed with
// the reader.
bool shared(PyObject* o, const Walk& w) {
  if (o == Py_None || o == Py_True || o == Py_False || o == Py_Ellipsis || o == Py_NotImplemented ||
      o == w.archive || o == w.owner) {
    return true;
  }
  if (PyUnicode_CheckExact(o)) return PyUnicode_CHECK_INTERNED(o) != 0;
  return PyType_Check(o) || PyModule_Check(o) || PyFunction_Check(o) || PyCFunction_Check(o) ||
         PyMethod_Check(o) || PyCode_Check(o);
}

int visit(PyObject* child, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  ++w->children;
  if (shared(child, *w)) return 0;
  Py_INCREF(child);
  w->stack.emplace_back(child, w->depth + 1);
  return 0;
}

size_t size_of(PyObject* o) {
  // The common kinds of records directly, as sys.getsizeof counts them.
  if (PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT_ASCII(o)) {
    return sizeof(PyASCIIObject) + static_cast<size_t>(PyUnicode_GET_LENGTH(o)) + 1;
  }
  if (PyFloat_CheckExact(o)) return sizeof(PyFloatObject);
  if (PyTuple_CheckExact(o)) {
    return kGcHead + static_cast<size_t>(PyTuple_Type.tp_basicsize) +
           static_cast<size_t>(PyTuple_GET_SIZE(o)) * sizeof(PyObject*);
  }
#if PY_VERSION_HEX < 0x030D0000
  size_t size = _PySys_GetSizeOf(o);
#else
  static PyObject* getsizeof = PySys_GetObject("getsizeof");
  PyObject* answer = getsizeof ? PyObject_CallOneArg(getsizeof, o) : nullptr;
  size_t size = answer ? PyLong_AsSize_t(answer) : static_cast<size_t>(-1);
  Py_XDECREF(answer);
#endif
  if (size == static_cast<size_t>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    size = static_cast<size_t>(Py_TYPE(o)->tp_basicsize);
  }
  return size;
}

// One object: its size as allocated, and what it holds pushed on the stack.
void count(Walk& w, PyObject* o, int depth) {
  if (Py_REFCNT(o) > 2) {
    // Reached from more than one place (the walk holds one reference):
    // counted once.
    if (!w.seen.insert(o).second) return;
  }
  size_t size = size_of(o);
  size_t items = 0;
  if (PyList_CheckExact(o)) {
    // The item array is a block of its own.
    items = static_cast<size_t>(reinterpret_cast<PyListObject*>(o)->allocated) * sizeof(PyObject*);
    size -= items;
  }
  for (size_t block : {size, items}) {
    if (block == 0) continue;
    if (block <= 512) {
      w.total.small += static_cast<long long>(allocated(block));
    } else {
      w.total.large += static_cast<long long>(allocated(block));
    }
  }
  traverseproc traverse = Py_TYPE(o)->tp_traverse;
  if (!PyObject_IS_GC(o) || traverse == nullptr || depth >= kWalkDepth) return;
  if (depth > 0 && !opens(w, o)) return;
  w.depth = depth;
  w.children = 0;
  traverse(o, visit, &w);
#if PY_VERSION_HEX >= 0x030B0000
  if (PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_MANAGED_DICT) && !PyDict_CheckExact(o)) {
    // An instance's attributes kept without a dict of its own: their values
    // lie in an array beside it, sized for the attributes of its class.
    w.total.small += static_cast<long long>(allocated((w.children + 1) * 2 * sizeof(PyObject*)));
  }
#endif
}

}  // namespace

ReaderMemory reader_memory(const py::object& reader, const py::object& archive, py::handle owner) {
  Walk w;
  w.archive = archive.ptr();
  w.owner = owner.ptr();
  struct Release {
    Walk& w;
    ~Release() {
      for (auto& entry : w.stack) Py_DECREF(entry.first);
    }
  } release{w};
  if (!shared(reader.ptr(), w)) {
    Py_INCREF(reader.ptr());
    w.stack.emplace_back(reader.ptr(), 0);
  }
  while (!w.stack.empty()) {
    auto [o, depth] = w.stack.back();
    w.stack.pop_back();
    py::object held = py::reinterpret_steal<py::object>(o);
    count(w, o, depth);
    // Off the loop, the loop gets its turns meanwhile; what is on the stack
    // is held, so nothing it reaches goes away.
    pyhost::breathe();
  }
  return w.total;
}

// --- what is built for a reader after its parse ----------------------------

// A reader's count is made once, at its parse; what it builds later (the
// messages index of a Robot run that the first log page reads, a section's
// execution list) is counted when it is built: the archive's memory is the
// sum, and a drop frees it all, since the reader holds it. To use it, keep
// what is built on the reader (or on what the reader holds), then
//     counted = await archive.count_built(reader, built[, layout])
// and, should the reader let go of it before it goes itself,
//     archive.uncount_built(reader, counted)
// A reader that is no longer the archive's is not counted: its own drop
// frees what it holds. `layout` (the allocator's share per byte of small
// objects, as archive.cpp gives each reader's) defaults to the reader's; a
// builder whose objects lie otherwise in the allocator passes its own,
// measured as the readers' are.
namespace {

bool counts_for(const py::object& archive, const py::object& owner) {
  return !owner.is_none() && py::object(archive.attr("results")).is(owner);
}

void add_memory(const py::object& archive, long long bytes) {
  long long memory = archive.attr("_memory").cast<long long>() + bytes;
  archive.attr("_memory") = std::max(0LL, memory);
}

}  // namespace

pyhost::Coro count_built(pyhost::Globals g, py::object archive, py::object owner, py::object built,
                         py::object layout_setting) {
  if (!counts_for(archive, owner)) co_return py::int_(0);
  // The allocator's share of the small objects: as for the reader's own,
  // unless the builder knows better.
  if (layout_setting.is_none()) layout_setting = pyhost::optional_attr(archive, "_layout");
  double layout = layout_setting ? py::float_(layout_setting).cast<double>() : 1.0;
  if (!(layout >= 1.0 && layout <= 16.0)) {
    throw py::value_error("a layout is a factor from 1 to 16");
  }
  // Off the loop: an index of 500,000 messages is millions of objects.
  pyhost::OffLoop counting(
      [built, archive, owner, layout]() -> py::object {
        ReaderMemory kept = reader_memory(built, archive, owner);
        double small = layout * static_cast<double>(kept.small);
        return py::int_(static_cast<long long>(small) + kept.large);
      },
      {});
  py::object measured = co_await counting.job();
  counting.finished();
  if (!counts_for(archive, owner)) co_return py::int_(0);
  long long bytes = measured.cast<long long>();
  add_memory(archive, bytes);
  // Its user has just used it; what is beyond the bounds now goes (pinned
  // archives stay until their last user lets go).
  recently_used(g, archive);
  evict(g);
  co_return py::int_(bytes);
}

void uncount_built(const py::object& archive, const py::object& owner, long long bytes) {
  if (bytes < 0) throw py::value_error("a count of bytes taken back cannot be negative");
  if (counts_for(archive, owner)) add_memory(archive, -bytes);
}

void define_cache(py::module_& m, const pyhost::Globals& g) {
  pyhost::def_function(
      m, "cache_usage",
      [g]() {
        Usage total = usage(g);
        py::dict answer;
        answer["archives"] = total.archives;
        answer["memory"] = total.memory;
        answer["disk"] = total.disk;
        return answer;
      },
      "What the kept archives hold, as the bounds count it: {\"archives\": their number, "
      "\"memory\": the estimate of what their readers keep, \"disk\": the bytes of their "
      "unpacked copies}.");
  m.attr("CACHE_SIZE") = 32;
  m.attr("CACHE_MEMORY") = 1LL << 30;
  m.attr("CACHE_DISK") = 4LL << 30;
  m.attr("CACHE_GRACE") = 30.0;
  m.attr("_recent") = py::module_::import("collections").attr("OrderedDict")();
  m.attr("_sweep") = py::none();
  m.attr("_parse_gate") = py::none();
  // The unpacked copies are temporary: none outlives the process.
  py::cpp_function at_exit([g]() {
    py::list archives(g["_recent"]);
    for (auto archive : archives) {
      pyhost::ignoring_errors([&] { archive.attr("__exit__")(py::none(), py::none(), py::none()); });
    }
  });
  py::module_::import("atexit").attr("register")(at_exit);
}

}  // namespace zerith::archive
