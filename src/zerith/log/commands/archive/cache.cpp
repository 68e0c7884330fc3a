// The process-wide account of unpacked archives: a page of the archive index
// unpacks and parses its archives, and an index of thousands would keep
// every copy and reader for ever; the least recently used are dropped
// beyond a bound (the settings CACHE_SIZE and CACHE_GRACE, read per use).
// Copies kept beyond the bound only for their grace time are dropped when it
// ends, by a timer on the running event loop: a viewer that stops paging
// must not keep a page's worth of copies beyond the bound until the next one.
#include "archive.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace zerith::archive {
namespace {

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Drops one archive's unpacked copy (the directory itself stays, so that
// paths into it stay valid and a read unpacks it again) and its reader.
// An archive whose lock is held is being unpacked: it stays.
void drop(const py::object& archive) {
  py::object lock = archive.attr("_lock");
  if (!pyhost::truthy(lock.attr("acquire")(false))) return;
  try {
    py::object dir = archive.attr("_dir");
    // A child of fork leaves its parent's copy alone (it unpacks anew).
    if (!dir.is_none() && owns_dir_here(archive)) clear_dir(path_text(dir));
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

// The running event loop, or None outside one.
py::object running_loop(const pyhost::Globals& g) {
  try {
    return g["asyncio"].attr("get_running_loop")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    return py::none();
  }
}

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
  long long size = index_arg(g.get("CACHE_SIZE", py::none()), "CACHE_SIZE",
                             std::numeric_limits<long long>::max());
  py::object grace_setting = g.get("CACHE_GRACE", py::none());
  double grace = grace_setting.is_none() ? 0.0 : py::float_(grace_setting).cast<double>();
  py::object recent = g["_recent"];
  double now = seconds_now();
  while (static_cast<long long>(py::len(recent)) > std::max(size, 1LL)) {
    // Oldest first; the most recent one is never taken (its user is about
    // to read it), nor one in use or used within the grace time.
    py::list candidates(recent);
    py::object victim;
    for (Py_ssize_t i = 0; i + 1 < py::len(candidates); ++i) {
      py::object archive = candidates[i];
      double age = now - archive.attr("_used").cast<double>();
      if (age < grace) {
        // The others are newer still: come back when this one's grace ends.
        sweep_later(g, grace - age + kSweepSlack);
        break;
      }
      // One being parsed is evicted again when its parse ends.
      if (!archive.attr("_parsing").is_none()) continue;
      victim = archive;
      break;
    }
    if (!victim) return;
    recent.attr("pop")(victim);
    drop(victim);
  }
}

void define_cache(py::module_& m, const pyhost::Globals& g) {
  m.attr("CACHE_SIZE") = 32;
  m.attr("CACHE_GRACE") = 30.0;
  m.attr("_recent") = py::module_::import("collections").attr("OrderedDict")();
  m.attr("_sweep") = py::none();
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
