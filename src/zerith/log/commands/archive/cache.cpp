// The process-wide account of unpacked archives: a page of the archive index
// unpacks and parses its archives, and an index of thousands would keep
// every copy and reader for ever; the least recently used are dropped
// beyond the bounds (the settings CACHE_SIZE, CACHE_MEMORY, CACHE_DISK and
// CACHE_GRACE, read per use). What a reader holds in memory is estimated
// from its results document (archive.cpp); what a copy holds on disk is
// what its members declare.
// Copies kept beyond the bounds only for their grace time are dropped when it
// ends, by a timer on the running event loop: a viewer that stops paging
// must not keep a page's worth of copies beyond the bound until the next one.
#include "archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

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

// Removes a dropped copy off the event loop, on the loop's executor: a copy
// of 200,000 files takes seconds to remove. Outside a loop it goes now.
void remove_later(const pyhost::Globals& g, const std::string& trash) {
  py::object loop = running_loop(g);
  py::cpp_function work([trash]() {
    py::gil_scoped_release unlocked;
    remove_tree(trash);
  });
  if (!loop.is_none()) {
    try {
      loop.attr("run_in_executor")(py::none(), work);
      return;
    } catch (py::error_already_set& e) {
      // A loop whose executor is shut down (it is closing): removed here.
      if (!e.matches(PyExc_RuntimeError)) throw;
    }
  }
  work();
}

// Drops one archive's unpacked copy and its reader. An archive whose lock
// is held is being unpacked: it stays.
void drop(const pyhost::Globals& g, const py::object& archive) {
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
      // One being parsed is evicted again when its parse ends.
      if (!archive.attr("_parsing").is_none()) continue;
      victim = archive;
      break;
    }
    if (!victim) return;
    recent.attr("pop")(victim);
    memory -= victim.attr("_memory").cast<long long>();
    disk -= victim.attr("_disk").cast<long long>();
    drop(g, victim);
  }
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
