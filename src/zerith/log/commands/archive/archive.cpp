// Archive: one result archive (a zip file) and its unpacked copy:
// extraction, byte and line pages of its log files, and the results reader
// that fits the results document it carries.
#include "archive.h"

#include "pyhost/breathing.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <utility>

namespace zerith::archive {
namespace {

using pyhost::builtin;
using pyhost::ClassBuilder;
using pyhost::Globals;

// The results document an archive may carry, and the reader made for it, in
// the order they are looked for. An archive with none of them is raw.
//
// What a reader keeps is counted from the objects it built (cache.cpp);
// `layout` is what the process holds per byte of its small objects: a parse
// that makes many short-lived objects among the kept ones leaves the
// interpreter's allocator with partly used blocks that it cannot hand back
// while the reader lives. Measured by benchmarks/bench_archive_memory.py
// (resident growth beyond the large blocks, per byte of small objects, on
// dense documents, where the reader's own objects dominate), per reader
// while several are kept, in a process that has parsed as many before: the
// cache keeps many, and a parse reuses what earlier ones left free, so the
// first parse's own growth is no measure of what the next one keeps. They
// lean a little above the measure: a count that is low lets the process
// past its bound. Adjust them when a reader changes how it builds.
struct ReaderChoice {
  const char* document;
  const char* module;
  const char* cls;
  double layout;
};
const ReaderChoice kReaders[] = {
    {"results.json", "zerith.log.commands.parser.yaml_results", "YamlResultParser", 1.25},
    {"results.yaml", "zerith.log.commands.parser.yaml_results", "YamlResultParser", 1.25},
    {"ResultsDetails.xml", "zerith.log.commands.parser.xml_results", "VardaXMLResultParser", 1.05},
    {"xunit.xml", "zerith.log.commands.parser.xunit_results", "XunitParser", 1.15},
    {"output.xml", "zerith.log.commands.parser.robot_results", "RobotParser", 1.1},
    {"CleanResultsDetails.yaml", "zerith.log.commands.parser.mopline_results", "MoplineParser", 1.7},
};
const ReaderChoice kRawReader = {nullptr, "zerith.log.commands.parser.raw_results", "RawParser", 1.0};
// A results document up to this size makes a reader that is counted on the
// loop's thread at once; a larger one is counted off it (a document of
// 200,000 records makes millions of objects).
constexpr long long kCountHere = 256 * 1024;
// A results document beyond this size makes a reader whose parse takes its
// turn with the others (parse_gate): its peak is megabytes.
constexpr long long kTakeTurns = 64 * 1024;

// A new private directory, as tempfile.mkdtemp makes it, in this process's
// directory of the temporary directory. The first one a process makes has
// the copies that killed viewers left behind removed.
std::string make_temp_dir(const Globals& g) {
  return make_unpack_dir(path_text(g["tempfile"].attr("gettempdir")()));
}

// The unpacked directory, made on first use: building an archive object
// touches nothing on disk. A child of fork makes its own: the one it
// inherited is its parent's, which reads and removes it.
py::object unpacked_dir(const Globals& g, const py::object& self) {
  py::object dir = self.attr("_dir");
  if (pyhost::truthy(self.attr("_owns_dir")) && !owns_dir_here(self)) {
    dir = py::none();
    self.attr("_extracted") = false;
    self.attr("_stamp") = py::none();
    self.attr("_parsed_stamp") = py::none();
  }
  if (dir.is_none()) {
    dir = g["pathlib"].attr("Path")(make_temp_dir(g));
    self.attr("_dir") = dir;
    self.attr("_owns_dir") = true;
    self.attr("_owner") = static_cast<long long>(::getpid());
  }
  return dir;
}

// Refuses a log path of the archive that leads out of its directory.
std::string inside(const py::object& self, const py::object& path) {
  return checked_inside(py::str(self.attr("dir")), path_text(path), "archive directory");
}

// The zip file's size and modification time (ns), or None when it cannot be
// seen (its unpacking fails anyway).
py::object zip_stamp(const py::object& self) {
  struct stat st;
  if (::stat(path_text(self.attr("file")).c_str(), &st) != 0) return py::none();
  long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return py::make_tuple(static_cast<long long>(st.st_size), mtime);
}

// Runs in a worker thread: unpacks once, whoever asks first; the others wait
// on the lock and find the work done. A lock that fails to release raises
// like any error (the first error of the two wins).
void extract_now(const Globals& g, py::object self, py::object target) {
  py::object lock = self.attr("_lock");
  lock.attr("acquire")();
  try {
    if (!py::bool_(self.attr("_extracted"))) {
      py::object stamp = zip_stamp(self);
      self.attr("_disk") = 0;  // what a failed unpack leaves: nothing
      self.attr("_disk") = unpack(g, self.attr("file"), path_text(target));
      self.attr("_stamp") = stamp;
      self.attr("_extracted") = true;
    }
  } catch (...) {
    pyhost::ignoring_errors([&] { lock.attr("release")(); });
    throw;
  }
  lock.attr("release")();
}

pyhost::Coro extract_archive(Globals g, py::object self) {
  py::object dir = unpacked_dir(g, self);
  if (!py::bool_(self.attr("_extracted"))) {
    // On the loop's own executor: its threads serve every archive of a page.
    py::cpp_function work([g, self, dir]() { extract_now(g, self, dir); });
    py::object loop = g["asyncio"].attr("get_running_loop")();
    co_await pyhost::await(loop.attr("run_in_executor")(py::none(), work));
    recently_used(g, self);
    evict(g);
  }
  co_return dir;
}

// Reads go to the unpacked copy, made again first when the cache dropped
// it: a section view keeps its paths into the same directory.
pyhost::Coro ensure_unpacked(Globals g, py::object self) {
  if (!py::bool_(self.attr("_extracted"))) {
    py::object extracting = self.attr("extract_archive")();
    co_await pyhost::await(std::move(extracting));
  }
  recently_used(g, self);
  co_return py::none();
}

pyhost::Coro read_page(Globals g, py::object self, py::object logfile, py::object log_start,
                       py::object log_size, py::object offset, py::object limit, bool lines,
                       py::object max_bytes = py::none(), py::object before = py::none()) {
  std::string path = inside(self, logfile);
  SliceRequest request = slice_request(log_start, log_size, offset, limit, lines);
  request.max_bytes = index_arg(max_bytes, "max_bytes", 0);
  request.before = std::max(index_arg(before, "before", -1), -1LL);
  // Held while it reads: a copy dropped between its unpacking and the read
  // would answer "No such file or directory".
  pin(g, self);
  py::object page;
  try {
    py::object unpacking = pyhost::to_python(ensure_unpacked(g, self));
    co_await pyhost::await(std::move(unpacking));
    py::object reading = pyhost::to_python(
        archive::read_page(py::str(self.attr("dir")), std::move(path), request, lines, "archive directory"));
    page = co_await pyhost::await(std::move(reading));
  } catch (...) {
    pyhost::ignoring_errors([&] { unpin(g, self); });
    throw;
  }
  unpin(g, self);
  co_return page;
}

// The reader class for this archive's results document, the document's
// size (0 for a raw archive) and its reader's layout; readers whose module
// does not import are passed over.
py::object reader_class(const Globals& g, const py::object& dir, long long& document_size, double& layout) {
  auto load = [&g](const ReaderChoice& choice) -> py::object {
    try {
      return g["importlib"].attr("import_module")(choice.module).attr(choice.cls);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      g["logger"].attr("debug")("No reader %s.%s: %s", choice.module, choice.cls, e.value());
      return py::none();
    }
  };
  std::string base = path_text(dir) + "/";
  for (const auto& choice : kReaders) {
    // Path.exists(): absent on these errors, any other is raised.
    std::string document = base + choice.document;
    struct stat st;
    if (::stat(document.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == EBADF || errno == ELOOP) continue;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, document.c_str());
      throw py::error_already_set();
    }
    py::object cls = load(choice);
    if (!cls.is_none()) {
      document_size = static_cast<long long>(st.st_size);
      layout = choice.layout;
      return cls;
    }
  }
  document_size = 0;
  layout = kRawReader.layout;
  py::object cls = load(kRawReader);
  if (cls.is_none()) throw py::type_error("no results reader can be imported for this archive");
  return cls;
}

// Leaves the shared parse `entry` when it is still the archive's.
void end_parse(const py::object& self, const py::object& entry) {
  py::object current = self.attr("_parsing");
  if (current.is(entry)) self.attr("_parsing") = py::none();
}

// What the parsed reader keeps, counted from what it built; off the loop
// when its document is large.
pyhost::Coro counted_memory(py::object reader, py::object self, long long document_size, double layout) {
  auto count = [reader, self, layout]() -> py::object {
    ReaderMemory kept = reader_memory(reader, self);
    return py::int_(static_cast<long long>(layout * static_cast<double>(kept.small)) + kept.large);
  };
  if (document_size <= kCountHere) co_return count();
  pyhost::OffLoop counting(count, {});
  py::object memory = co_await counting.job();
  counting.finished();
  co_return memory;
}

// The one parse that concurrent awaits share, run as a task of its own. A
// zip that changed since it was unpacked is unpacked afresh.
pyhost::Coro parse_now(Globals g, py::object self, py::object entry) {
  try {
    bool in_place = pyhost::truthy(self.attr("_in_place"));
    if (!in_place && pyhost::truthy(self.attr("_extracted")) &&
        !zip_stamp(self).equal(self.attr("_stamp"))) {
      self.attr("_extracted") = false;
    }
    py::object extracting = self.attr("extract_archive")();
    py::object dir = co_await pyhost::await(std::move(extracting));
    long long document_size = 0;
    double layout = 1.0;
    py::object cls = reader_class(g, dir, document_size, layout);
    // Only parses that can be large take turns: small ones cost little at
    // once, and a page of them is read together.
    py::object gate = document_size > kTakeTurns ? parse_gate(g) : py::object(py::none());
    pyhost::Acquire entering(gate);
    co_await entering;
    pyhost::LockHeld leave(gate);
    py::object reader = cls(self);
    py::object parsing = reader.attr("parse")();
    co_await pyhost::await(std::move(parsing));
    py::object counting = pyhost::to_python(counted_memory(reader, self, document_size, layout));
    py::object memory = co_await pyhost::await(std::move(counting));
    self.attr("results") = reader;
    self.attr("_memory") = memory;
    self.attr("_layout") = layout;
    self.attr("_takes_turns") = !gate.is_none();
    self.attr("_parsed_stamp") = in_place ? py::object(py::none()) : py::object(self.attr("_stamp"));
    end_parse(self, entry);
    recently_used(g, self);
    evict(g);
    co_return reader;
  } catch (py::error_already_set& e) {
    // A failed parse leaves no reader behind: the archive index shows it
    // as errored. A cancelled one failed nothing: a reader that an earlier
    // parse left stays.
    if (e.matches(PyExc_Exception)) {
      self.attr("results") = py::none();
      self.attr("_memory") = 0;
      self.attr("_parsed_stamp") = py::none();
    }
    end_parse(self, entry);
    throw;
  } catch (...) {
    self.attr("results") = py::none();
    self.attr("_memory") = 0;
    self.attr("_parsed_stamp") = py::none();
    end_parse(self, entry);
    throw;
  }
}

// An unchanged zip keeps its reader; otherwise every await joins the one
// parse in flight, or starts it. A waiter that is cancelled leaves the
// parse to the others; the last one to leave cancels it.
pyhost::Coro parse_archive(Globals g, py::object self) {
  if (!pyhost::truthy(self.attr("_in_place")) && pyhost::truthy(self.attr("results")) &&
      pyhost::truthy(self.attr("_extracted"))) {
    py::object stamp = zip_stamp(self);
    if (!stamp.is_none() && stamp.equal(self.attr("_parsed_stamp"))) {
      recently_used(g, self);
      co_return self.attr("results");
    }
  }
  py::object entry = self.attr("_parsing");
  if (entry.is_none()) {
    entry = py::list(py::make_tuple(py::none(), 0));
    py::object loop = g["asyncio"].attr("get_running_loop")();
    entry[py::int_(0)] = loop.attr("create_task")(pyhost::to_python(parse_now(g, self, entry)));
    self.attr("_parsing") = entry;
  }
  py::object task = entry[py::int_(0)];
  auto waiters = [&entry](long long change) {
    long long count = py::object(entry[py::int_(1)]).cast<long long>() + change;
    entry[py::int_(1)] = count;
    return count;
  };
  waiters(+1);
  try {
    py::object waiting = g["asyncio"].attr("shield")(task);
    py::object reader = co_await pyhost::await(std::move(waiting));
    waiters(-1);
    co_return reader;
  } catch (...) {
    if (waiters(-1) == 0 && !pyhost::truthy(task.attr("done")())) {
      task.attr("cancel")();
      end_parse(self, entry);
    }
    throw;
  }
}

}  // namespace

bool owns_dir_here(const py::object& archive) {
  if (!pyhost::truthy(archive.attr("_owns_dir"))) return false;
  py::object owner = archive.attr("_owner");
  return !owner.is_none() && owner.cast<long long>() == static_cast<long long>(::getpid());
}

void define_archive(py::module_& m, const Globals& g) {
  // The unpack bounds; a host may change any at any time (read per unpack).
  m.attr("UNPACK_RATIO") = 200;
  m.attr("UNPACK_LIMIT") = 20LL * 1000 * 1000 * 1000;
  // Each member is a file to write and later remove: 20,000 take about a
  // second to unpack, and are many times the files of the largest genuine
  // archives.
  m.attr("UNPACK_MEMBERS") = 20000;
  // Also a zipfile.BadZipFile, so that callers that caught zipfile's own
  // error still catch every unreadable archive.
  ClassBuilder bad(m, "BadArchive",
                   py::make_tuple(builtin("ValueError"), g["zipfile"].attr("BadZipFile")),
                   "A result archive that cannot be unpacked: missing or unreadable, "
                   "damaged, encrypted, with a member that would land outside its "
                   "directory, with more than UNPACK_MEMBERS members, or unpacking to "
                   "more than the bound (the smaller of UNPACK_RATIO times its size and "
                   "UNPACK_LIMIT bytes). The error that caused it is its __cause__.");
  bad.finish();
  ClassBuilder cls(m, "Archive", py::make_tuple(builtin("object")),
                   "One result archive (a zip file) and its unpacked copy.");
  std::string init_qualname = "Archive.__init__";
  py::cpp_function init(
      [g](py::object self, py::object path) {
        py::object file = g["pathlib"].attr("Path")(path);
        self.attr("file") = file;
        self.attr("results") = py::none();
        self.attr("_lock") = g["threading"].attr("Lock")();
        // A run directory that is already unpacked is read where it lies.
        struct stat st;
        bool is_dir = ::stat(path_text(file).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        self.attr("_in_place") = is_dir;
        self.attr("_dir") = is_dir ? file : py::object(py::none());
        self.attr("_owns_dir") = false;
        self.attr("_owner") = py::none();
        self.attr("_extracted") = is_dir;
        // The zip as it was unpacked and parsed, the parse in flight as
        // [task, waiters], and the last use (cache.cpp).
        self.attr("_stamp") = py::none();
        self.attr("_parsed_stamp") = py::none();
        self.attr("_parsing") = py::none();
        self.attr("_used") = 0.0;
        // What its reader keeps in memory and its copy on disk, in bytes.
        self.attr("_memory") = 0;
        self.attr("_disk") = 0;
        // Its reader's share of the allocator per byte of small objects
        // (count_built counts what is built later with it).
        self.attr("_layout") = 1.0;
        // Whether its parse took its turn with the others (a large results
        // document): what is built for its reader later takes turns too.
        self.attr("_takes_turns") = false;
        // The users that hold its copy and reader now (pin / unpin).
        self.attr("_pins") = 0;
      },
      py::name(init_qualname.c_str()), py::is_method(py::none()), py::arg("path"));
  cls.attr("__init__", pyhost::function(init, "__init__", init_qualname.c_str(), m.attr("__name__")));
  cls.def_property("dir", [g](py::object self) { return unpacked_dir(g, self); });
  pyhost::def_coroutine(cls, "extract_archive", [g](py::object self) {
    return extract_archive(g, std::move(self));
  });
  pyhost::def_coroutine(
      cls, "read_bytes",
      [g](py::object self, py::object logfile, py::object log_start, py::object log_size,
          py::object offset, py::object limit) {
        return read_page(g, std::move(self), std::move(logfile), std::move(log_start),
                         std::move(log_size), std::move(offset), std::move(limit), false);
      },
      py::arg("self"), py::arg("logfile"), py::arg("log_start") = 0, py::arg("log_size") = -1,
      py::arg("offset") = 0, py::arg("limit") = 0);
  pyhost::def_coroutine(
      cls, "read_lines",
      [g](py::object self, py::object logfile, py::object log_start, py::object log_size,
          py::object offset, py::object limit, py::object max_bytes, py::object before) {
        return read_page(g, std::move(self), std::move(logfile), std::move(log_start),
                         std::move(log_size), std::move(offset), std::move(limit), true,
                         std::move(max_bytes), std::move(before));
      },
      py::arg("self"), py::arg("logfile"), py::arg("log_start") = 0, py::arg("log_size") = -1,
      py::arg("offset") = py::none(), py::arg("limit") = py::none(), py::kw_only(),
      py::arg("max_bytes") = py::none(), py::arg("before") = py::none());
  pyhost::def_coroutine(cls, "parse_archive", [g](py::object self) {
    return parse_archive(g, std::move(self));
  });
  cls.def(
      "pin", [g](py::object self) { pin(g, self); },
      "Keeps the unpacked copy and the reader until the matching unpin(), whatever the cache's "
      "bounds: a request pins the archive it reads for as long as it reads it.");
  cls.def(
      "unpin", [g](py::object self) { unpin(g, self); },
      "Ends one pin(); after the last, the cache's bounds are met again. ValueError when the "
      "archive is not pinned.");
  pyhost::def_coroutine(
      cls, "count_built",
      [g](py::object self, py::object owner, py::object built, py::object layout) {
        return count_built(g, std::move(self), std::move(owner), std::move(built),
                           std::move(layout));
      },
      py::arg("self"), py::arg("owner"), py::arg("built"), py::arg("layout") = py::none());
  cls.def(
      "build_turn",
      [g](py::object self, py::object size) {
        bool large = size.is_none() ? pyhost::truthy(self.attr("_takes_turns"))
                                    : size.cast<long long>() > kTakeTurns;
        return large ? parse_gate(g) : py::object(py::none());
      },
      py::arg("size") = py::none(),
      "The lock by which the parses of large results documents take turns (one at a time per "
      "event loop), for what is built for the archive's reader after its parse and kept with it "
      "(count_built): built together with a parse, each would hold its peak at once. Built from "
      "the results document (size None), it takes turns where the document's parse did; built "
      "from `size` bytes of another file, where they are as many as a document's that takes "
      "turns. None where no turn is needed.");
  cls.def(
      "uncount_built",
      [](py::object self, py::object owner, long long bytes) { uncount_built(self, owner, bytes); },
      py::arg("owner"), py::arg("bytes"),
      "Takes back `bytes` that count_built added for `owner`, once the reader has let go of what "
      "they counted; nothing when `owner` is no longer the archive's reader.");
  cls.def("__enter__", [](py::object self) { return self; });
  cls.def("__exit__", [g](py::object self, py::object, py::object, py::object) {
    if (py::bool_(self.attr("_owns_dir"))) {
      py::object dir = self.attr("_dir");
      if (!dir.is_none() && owns_dir_here(self)) {
        std::string path = path_text(dir);
        py::gil_scoped_release unlocked;
        remove_tree(path);
      }
      self.attr("_dir") = py::none();
      self.attr("_owns_dir") = false;
      self.attr("_owner") = py::none();
      self.attr("_extracted") = false;
      self.attr("_stamp") = py::none();
      self.attr("_parsed_stamp") = py::none();
      self.attr("_disk") = 0;
    }
    forget(g, self);
    return py::none();
  });
  py::object archive_cls = cls.finish();
  archive_cls.attr("count_built").attr("__doc__") = py::str(
      "Counts what was built for the archive's reader `owner` after its parse and is kept with it "
      "(`built`, measured as the reader is) in the archive's memory, then meets the cache's bounds "
      "again. `layout`: the allocator's share per byte of its small objects (default: the "
      "reader's). The bytes added; 0 when `owner` is no longer the archive's reader.");
}

}  // namespace zerith::archive
