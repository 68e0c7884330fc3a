// The module body of zerith.log.commands.archive: its imports, its logger,
// then the archive object with where it unpacks and its cache, and the
// run-information file handler.
#include "archive.h"

PYBIND11_MODULE(archive, m) {
  using namespace zerith::archive;
  pyhost::PlainDocstrings docstrings;
  for (const char* name : {"asyncio", "importlib", "logging", "os", "pathlib", "shutil", "tempfile",
                           "threading", "zipfile"})
    m.attr(name) = py::module_::import(name);
  py::module_::import("concurrent.futures");
  m.attr("concurrent") = py::module_::import("concurrent");
  m.attr("logger") = m.attr("logging").attr("getLogger")("zerith.log.commands.archive");
  pyhost::Globals g(m);
  // The run-information handler holds its run directory for the live view's
  // walks too (see pyhost::hold).
  pyhost::share_held_directories();
  define_archive(m, g);
  // Before the cache: its at-exit handler closes the archives, then this
  // one removes the directory that held them.
  define_tempdirs(m, g);
  define_cache(m, g);
  define_runinfo(m, g);
}
