// zerith.log.commands.archive_catalog: the log viewer's archive index. Finds
// the archives of finished runs (and the run directories of live ones) in the
// known locations, gives each archive an index id, and answers pages of
// archive overviews, newest first.
#include "pyhost/pyhost.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zerith::archive_catalog {
namespace {

namespace py = pybind11;
using pyhost::builtin;
using pyhost::ClassBuilder;
using pyhost::Globals;

// `from <module> import <name>`, as the statement does it (the ImportError
// included); a level of 1 makes the import relative to this module's package.
py::object import_from(const py::module_& m, const char* module, int level, const char* name) {
  py::tuple fromlist = py::make_tuple(py::str(name));
  py::dict context;
  context["__name__"] = m.attr("__name__");
  context["__package__"] = py::str(m.attr("__name__")).attr("rpartition")(".")[py::int_(0)];
  py::object source = pyhost::own(PyImport_ImportModuleLevelObject(
      py::str(module).ptr(), context.ptr(), nullptr, fromlist.ptr(), level));
  py::object value = pyhost::optional_attr(source, name);
  if (!value) {
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", name,
                 py::str(source.attr("__name__")).ptr());
    throw py::error_already_set();
  }
  return value;
}

// path / part
py::object join(const py::object& path, const py::object& part) {
  return pyhost::own(PyNumber_TrueDivide(path.ptr(), part.ptr()));
}

// find_all_archives: the zip files (static mode) or run directories (live
// mode) of the three locations, sorted by modification time.
py::list find_all_archives(const Globals& g, const py::object& liveview, const py::object& reverse) {
  bool live = pyhost::truthy(liveview);
  py::str folder(live ? "runinfo" : "archive");
  py::str key(live ? "runinfo.directory" : "runinfo.archive");
  py::str pattern(live ? "**/reporter.sock" : "**/*.zip");

  py::object user = g["getpass"].attr("getuser")();
  py::object shared = join(join(join(g["VENV_PATH"], py::str("users")), user), folder);
  py::object own = join(g["USER_ARCHIVES_DIRECTORY"], folder);

  py::list found;
  for (const py::object& location : {shared, own}) {
    if (pyhost::truthy(location.attr("exists")())) {
      pyhost::extend(found, location.attr("glob")(pattern));
    }
  }
  py::object cfg = g["cfg"];
  if (pyhost::truthy(cfg.attr("get")("runwell", py::dict()).attr("get")(key))) {
    py::object configured = g["pathlib"].attr("Path")(cfg.attr("get")("runwell").attr("get")(key));
    pyhost::extend(found, configured.attr("glob")(pattern));
  }

  if (py::len(found) == 0) {
    py::object message = py::str("No {} file was found under the following directories:\n{}\n{}")
                             .attr("format")(folder, shared, own);
    g["logger"].attr("info")(message);
    return found;
  }

  // Each time is read once, and equal times keep the order of gathering in
  // both directions, as a stable sort by key does.
  struct Entry {
    double mtime;
    py::object path;
  };
  std::vector<Entry> entries;
  entries.reserve(py::len(found));
  pyhost::for_each(found, [&](const py::object& match) {
    py::object path = live ? py::object(match.attr("parent")) : match;
    double mtime = path.attr("stat")().attr("st_mtime").cast<double>();
    entries.push_back({mtime, std::move(path)});
  });
  if (pyhost::truthy(reverse)) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  } else {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  }
  py::list sorted(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) sorted[i] = std::move(entries[i].path);
  return sorted;
}

py::object add_archive(const Globals& g, const py::object& self, const py::object& archive) {
  py::object lookup = self.attr("rev_archive_lookup");
  if (pyhost::has(lookup, archive)) return pyhost::item(lookup, archive);
  py::object number = self.attr("cur_index");
  py::object id = py::str("LOG") + pyhost::as_str(number).attr("zfill")(7);
  py::object created = g["Archive"](archive);
  pyhost::put(self.attr("archive_index"), id, created);
  pyhost::put(self.attr("rev_archive_lookup"), archive, id);
  py::int_ one(1);
  self.attr("cur_index") =
      pyhost::own(PyNumber_InPlaceAdd(self.attr("cur_index").ptr(), one.ptr()));
  return id;
}

pyhost::Coro archive_exists(py::object self, py::object archive_uuid) {
  co_return py::bool_(pyhost::has(self.attr("archive_index"), archive_uuid));
}

pyhost::Coro get_archive(py::object self, py::object archive_uuid) {
  co_return pyhost::item(self.attr("archive_index"), archive_uuid);
}

// Pins an archive object that can be pinned (its cache keeps its copy and
// reader until the unpin); whether it was.
bool pin(const py::object& archive) {
  py::object pinning = pyhost::optional_attr(archive, "pin");
  if (!pinning) return false;
  pinning();
  return true;
}

// Ends a pin; may run while an error leaves the caller.
void unpin(const py::object& archive) {
  pyhost::cleanup_step("unpinning an archive", [&] { archive.attr("unpin")(); });
}

// The reader is the one the parse gave back: the archive object's `results`
// may already be another's doing (a cache that dropped it, a later parse).
// An archive object whose parse gives nothing back is read as it stands.
pyhost::Coro get_results(py::object self, py::object archive_uuid) {
  py::object getting = self.attr("get_archive")(archive_uuid);
  py::object archive = co_await pyhost::await(std::move(getting));
  bool pinned = pin(archive);
  py::object reader;
  try {
    py::object parsing = archive.attr("parse_archive")();
    reader = co_await pyhost::await(std::move(parsing));
    if (!pyhost::truthy(reader)) reader = archive.attr("results");
  } catch (...) {
    if (pinned) unpin(archive);
    throw;
  }
  if (pinned) unpin(archive);
  co_return reader;
}

// How many archives of one page are parsed at once: a page of hundreds must
// not unzip and load hundreds of archives together.
size_t parse_slots() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

pyhost::Coro parse_now(py::object archive) {
  py::object parsing = archive.attr("parse_archive")();
  py::object reader = co_await pyhost::await(std::move(parsing));
  co_return reader;
}

// One archive of a page, parsed once one of the page's slots is free. The
// parse is asked for only then, so that an archive object whose parse starts
// when asked (not when awaited) stays within the bound too. An archive object
// that can unpack ahead does so first, outside the slots: unpacking holds no
// interpreter lock, so the page's archives unpack beside the parses of
// others instead of waiting for a slot. A failed unpack is the parse's to
// report (it tries again and leaves no reader).
pyhost::Coro parse_in_slot(py::object slots, py::object archive) {
  py::object unpack = pyhost::optional_attr(archive, "extract_archive");
  if (unpack) {
    try {
      py::object unpacking = unpack();
      co_await pyhost::await(std::move(unpacking));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  py::object parsing = pyhost::to_python(
      pyhost::async_with(std::move(slots), [archive](py::object) { return parse_now(archive); }));
  py::object parsed = co_await pyhost::await(std::move(parsing));
  co_return parsed;
}

// min(offset + limit, len(self.archive_index))
py::object page_end(const py::object& self, const py::object& offset, const py::object& limit) {
  py::object end = pyhost::own(PyNumber_Add(offset.ptr(), limit.ptr()));
  py::int_ size(py::len(self.attr("archive_index")));
  return builtin("min")(end, size);
}

pyhost::Coro get_archives(Globals g, py::object self, py::object filters, py::object offset,
                          py::object limit) {
  (void)filters;  // accepted for the server's sake; pages are never filtered
  py::list entries;
  py::list pending;
  // The snapshot holds the page's archives only, newest first: they are all
  // a page ever reads of it, and copying the whole index would make every
  // page cost as much as the index is large.
  py::object newest_first = builtin("reversed")(self.attr("archive_index").attr("items")());
  // islice refuses a negative offset or end here, before anything is parsed.
  py::object page = g["islice"](newest_first, offset, page_end(self, offset, limit));
  py::list snapshot = builtin("list")(page);

  // The page's archives are kept, copy and reader, until the page is built:
  // a cache bound smaller than the page must not drop one archive's reader
  // while the others are parsed.
  py::list pinned;
  struct Unpin {
    py::list& pinned;
    ~Unpin() {
      for (auto archive : pinned) unpin(py::reinterpret_borrow<py::object>(archive));
    }
  } unpin_all{pinned};
  pyhost::for_each(snapshot, [&](const py::object& pair) {
    py::object archive = pair[py::int_(1)];
    if (pin(archive)) pinned.append(archive);
  });

  py::object slots = g["asyncio"].attr("Semaphore")(parse_slots());
  pyhost::for_each(snapshot, [&](const py::object& pair) {
    pending.append(pyhost::to_python(parse_in_slot(slots, pair[py::int_(1)]), "parse_in_slot"));
  });

  // The page's parses run together, a few at a time; a failing one neither
  // stops the others nor reaches the page: its archive shows as errored.
  py::object gathering = g["asyncio"].attr("gather")(*pending, py::arg("return_exceptions") = true);
  py::object parsed = co_await pyhost::await(std::move(gathering));

  // Archives added meanwhile are not in the snapshot: the entries are those
  // of the archives just parsed, each with the reader its parse gave back.
  size_t position = 0;
  for (auto pair : snapshot) {
    py::object id = pair[py::int_(0)];
    py::object archive = pair[py::int_(1)];
    py::object results = parsed[py::int_(position++)];
    if (PyExceptionInstance_Check(results.ptr()) || !pyhost::truthy(results)) results = archive.attr("results");
    if (pyhost::truthy(results)) {
      py::object overview = results.attr("get_overview")();
      pyhost::put(overview, py::str("result_id"), id);
      pyhost::put(overview, py::str("status"), py::str("completed"));
      entries.append(overview);
    } else {
      py::dict errored;
      errored["result_id"] = id;
      errored["archive_location"] = pyhost::as_str(archive.attr("file"));
      errored["status"] = "errored";
      entries.append(errored);
    }
  }
  py::dict answer;
  answer["count"] = py::int_(py::len(self.attr("archive_index")));
  answer["results"] = entries;
  co_return answer;
}

void define_archive_manager(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "ArchiveManager", py::make_tuple(builtin("object")),
                   "The log viewer's archive index: an id per archive, pages of overviews.");
  cls.def("__init__", [g](py::object self) {
    self.attr("archive_index") = g["OrderedDict"]();
    self.attr("rev_archive_lookup") = py::dict();
    self.attr("cur_index") = py::int_(1);
    self.attr("index_archives")();
  });
  cls.def("index_archives", [g](py::object self) {
    py::object found = g["find_all_archives"](py::arg("reverse") = false);
    pyhost::for_each(found, [&](const py::object& path) { self.attr("add_archive")(path); });
  });
  pyhost::def_coroutine(cls, "archive_exists", [](py::object self, py::object archive_uuid) {
    return archive_exists(std::move(self), std::move(archive_uuid));
  }, py::arg("self"), py::arg("archive_uuid"));
  cls.def("add_archive", [g](py::object self, py::object archive) {
    return add_archive(g, self, archive);
  }, py::arg("archive"));
  pyhost::def_coroutine(cls, "get_results", [](py::object self, py::object archive_uuid) {
    return get_results(std::move(self), std::move(archive_uuid));
  }, py::arg("self"), py::arg("archive_uuid"));
  pyhost::def_coroutine(cls, "get_archive", [](py::object self, py::object archive_uuid) {
    return get_archive(std::move(self), std::move(archive_uuid));
  }, py::arg("self"), py::arg("archive_uuid"));
  pyhost::def_coroutine(
      cls, "get_archives",
      [g](py::object self, py::object filters, py::object offset, py::object limit) {
        return get_archives(g, std::move(self), std::move(filters), std::move(offset),
                            std::move(limit));
      },
      py::arg("self"), py::arg("filters") = py::none(), py::arg("offset") = 0,
      py::arg("limit") = 10);
  cls.finish();
}

void define_find_all_archives(py::module_& m, const Globals& g) {
  pyhost::def_function(
      m, "find_all_archives",
      [g](py::object liveview, py::object reverse) { return find_all_archives(g, liveview, reverse); },
      py::arg("liveview") = false, py::arg("reverse") = true,
      "The archives (or, in live mode, run directories) of the known locations, newest first "
      "unless `reverse` is false.");
}

}  // namespace
}  // namespace zerith::archive_catalog

PYBIND11_MODULE(archive_catalog, m) {
  using namespace zerith::archive_catalog;
  pyhost::PlainDocstrings docstrings;
  for (const char* name : {"getpass", "logging", "asyncio", "pathlib"})
    m.attr(name) = py::module_::import(name);
  m.attr("islice") = import_from(m, "itertools", 0, "islice");
  m.attr("OrderedDict") = import_from(m, "collections", 0, "OrderedDict");
  m.attr("Archive") = import_from(m, "archive", 1, "Archive");
  m.attr("cfg") = import_from(m, "zerith.configuration", 0, "configuration");
  for (const char* name : {"VENV_PATH", "USER_ARCHIVES_DIRECTORY"})
    m.attr(name) = import_from(m, "settings", 1, name);
  m.attr("TEMP_DIR_PREFIX") = "zerith.logviewer.";
  m.attr("logger") = m.attr("logging").attr("getLogger")("zerith.log.commands.archive_catalog");
  Globals g(m);
  define_archive_manager(m, g);
  define_find_all_archives(m, g);
}
