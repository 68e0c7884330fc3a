// A section's device command executions: the list, scanned once and shared,
// a page at a time, and one execution with a page of its lines.
#include "routes.h"

#include "json.h"
#include "paging.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zerith::server {

using pyhost::Globals;

namespace {

// The byte offset (from the slice's start) at which each asked line of a
// section's slice begins, counted as the execution scan counts lines (one per
// "\n"; a line belongs to the slice when it starts inside it, and the file's
// last bytes without "\n" are a line too). The line after the slice's last
// begins where that one ends: an execution that runs to the end of the slice
// ends there. A negative size runs to the end of the file, 0 holds no line.
// Runs in a worker thread, without the interpreter lock.
std::vector<long long> line_offsets(const std::string& path, long long start, long long size,
                                    std::vector<long long> wanted) {
  std::vector<long long> found(wanted.size(), -1);
  std::vector<size_t> order(wanted.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return wanted[a] < wanted[b]; });
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       [](std::FILE* f) { return f ? std::fclose(f) : 0; });
  if (!file || fseeko(file.get(), static_cast<off_t>(start), SEEK_SET) != 0) return found;
  std::vector<char> buffer(1 << 20);
  long long line = 0, position = 0;
  bool in_line = false;  // bytes of a line not yet ended were read
  size_t next = 0;
  while (next < order.size() && wanted[order[next]] == 0) found[order[next++]] = size == 0 ? -1 : 0;
  while (next < order.size()) {
    size_t want = buffer.size();
    // Past the slice's end only the line that started inside it is read on.
    bool past = size >= 0 && position >= size;
    if (past && !in_line) break;
    if (size >= 0 && !past) want = static_cast<size_t>(std::min<long long>(want, size - position));
    size_t got = std::fread(buffer.data(), 1, want, file.get());
    if (got == 0) break;
    const char* p = buffer.data();
    const char* end = p + got;
    while (next < order.size()) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) break;
      ++line;
      long long at = position + (nl - buffer.data()) + 1;
      while (next < order.size() && wanted[order[next]] == line) found[order[next++]] = at;
      p = nl + 1;
      if (past) break;
    }
    if (past && p > buffer.data()) {
      in_line = false;
      break;
    }
    in_line = buffer[got - 1] != '\n';
    position += static_cast<long long>(got);
  }
  // The last line, ended by the end of the file.
  if (in_line) {
    ++line;
    while (next < order.size() && wanted[order[next]] == line) found[order[next++]] = position;
  }
  return found;
}

// An execution as the page lists it: its record and the lines it spans.
py::object execution_entry(const py::object& execution) {
  py::object entry = execution.attr("to_json")();
  pyhost::put(entry, py::str("start_line"), execution.attr("start_line"));
  pyhost::put(entry, py::str("end_line"), execution.attr("end_line"));
  return entry;
}

// A long list is made in turns of this many entries, the other requests
// answered in between.
constexpr size_t kEntriesBetweenTurns = 1000;

// A section's device command executions, listed: each with the lines it
// spans (start_line, end_line) and the byte offsets where those lines begin,
// so that the page can mark them in its byte pages. Gives the executions
// by id and each entry's JSON text, in order (a page of the list is then
// put together from texts, not written out again for every request).
pyhost::Coro list_executions(Globals g, py::object section) {
  py::object scanning = section.attr("child_execute");
  py::object executions = co_await pyhost::await(std::move(scanning));
  py::list listed;
  std::vector<long long> wanted;
  py::list all(executions.attr("values")());
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && i % kEntriesBetweenTurns == 0) {
      py::object turn = g["asyncio"].attr("sleep")(0);
      co_await pyhost::await(std::move(turn));
    }
    py::object entry = execution_entry(all[i]);
    wanted.push_back(record_int(pyhost::get(entry, "start_line"), "start_line"));
    wanted.push_back(record_int(pyhost::get(entry, "end_line"), "end_line"));
    listed.append(entry);
  }
  std::string logfile = py::str(section.attr("logfile"));
  std::string dir = py::str(section.attr("archive").attr("dir"));
  if (!wanted.empty() && !logfile.empty() && pyhost::path_inside(dir, logfile)) {
    long long start = record_int(section.attr("log_start"), "log_start");
    long long size = record_int(section.attr("log_size"), "log_size");
    pyhost::ExecutorScope pool = pyhost::thread_pool();
    // Named, not temporary: GCC 12 mishandles temporaries in a co_await operand.
    py::cpp_function work([logfile, start, size, wanted]() {
      std::vector<long long> found;
      {
        py::gil_scoped_release unlocked;
        found = line_offsets(logfile, start, size, wanted);
      }
      py::list out;
      for (long long at : found) out.append(at < 0 ? py::object(py::none()) : py::object(py::int_(at)));
      return out;
    });
    py::object offsets = co_await pool.run(work);
    for (size_t i = 0; i < py::len(listed); ++i) {
      pyhost::put(listed[i], py::str("start_offset"), offsets[py::int_(2 * i)]);
      pyhost::put(listed[i], py::str("end_offset"), offsets[py::int_(2 * i + 1)]);
    }
  }
  py::list encoded;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i > 0 && i % kEntriesBetweenTurns == 0) {
      py::object turn = g["asyncio"].attr("sleep")(0);
      co_await pyhost::await(std::move(turn));
    }
    encoded.append(json_dumps(g, listed[i]).attr("encode")("utf-8"));
  }
  // The entries themselves are not kept: a page is put together from their
  // texts, one execution is answered from its record.
  co_return py::make_tuple(executions, encoded);
}

// How many sections' execution lists a reader keeps at hand.
constexpr size_t kKeptExecutionLists = 16;

// Where a reader keeps its sections' execution lists: section -> [the task
// that lists them, the bytes its archive counts for the list]. On the
// reader, so that the lists go with it when the cache drops it.
const char kListsAttribute[] = "_execution_lists";

// What a kept list holds in the process per byte of its small objects (the
// archive cache's layout, see the archive's readers): the list is built
// among the many short-lived objects of its entries and their JSON, whose
// space stays with the list. Measured as resident growth beyond the large
// blocks per byte of small objects, on lists of 200,000 and 500,000
// executions: 1.6 to 1.9 for the first list a process keeps, 1.4 per list
// while several are kept (later lists fill what earlier ones left free);
// whatever the reader, a list is built alike.
constexpr double kListLayout = 1.5;

// The bytes of the section's log that its executions are listed from: its
// slice, or from the slice's start to the end of the file (a size of -1);
// 0 for a section without a log, or one whose slice cannot be told. A Robot
// run's executions are read from its messages, whose index takes its own
// turn (the turn is no lock to take twice): 0 too.
long long slice_size(const py::object& section) {
  long long size = 0;
  pyhost::ignoring_errors([&] {
    if (robot_section(section) || !pyhost::truthy(section.attr("logfile"))) return;
    size = record_int(section.attr("log_size"), "log_size");
    if (size >= 0) return;
    size = 0;
    std::string logfile = py::str(section.attr("logfile"));
    struct stat file;
    if (::stat(logfile.c_str(), &file) != 0) return;
    long long start = record_int(section.attr("log_start"), "log_start");
    size = std::max(0LL, static_cast<long long>(file.st_size) - start);
  });
  return size;
}

// Lists the section's executions for `reader`, and counts the list with its
// archive while the reader keeps it (as `entry` of `kept`, its lists).
pyhost::Coro kept_list(Globals g, py::object section, py::object reader, py::dict kept,
                       py::object entry) {
  py::object archive = section.attr("archive");
  // Listed in turn with the parses of large documents (the archive's
  // build_turn) where its log slice is as large: a long list's peak is a
  // parse's.
  py::object turn = pyhost::turn_of(archive, "build_turn", slice_size(section));
  pyhost::Acquire entering(turn);
  co_await entering;
  pyhost::LockHeld held(turn);
  py::object listing = pyhost::to_python(list_executions(g, section));
  py::object listed = co_await pyhost::await(std::move(listing));
  py::object counting = pyhost::optional_attr(archive, "count_built");
  if (!counting || !pyhost::get(kept, section).is(entry)) co_return listed;
  py::object measuring = counting(reader, listed, py::arg("layout") = kListLayout);
  py::object counted = co_await pyhost::await(std::move(measuring));
  entry[py::int_(1)] = counted;
  // Let go of while it was counted: its count goes with it.
  if (!pyhost::get(kept, section).is(entry)) archive.attr("uncount_built")(reader, counted);
  co_return listed;
}

// Takes a list out of its reader's keeping, and its count with it.
void let_go(const py::object& reader, const py::dict& kept, const py::object& section) {
  py::object entry = kept.attr("pop")(section);
  py::object counted = entry[py::int_(1)];
  if (pyhost::truthy(counted)) section.attr("archive").attr("uncount_built")(reader, counted);
}

// The asked section's executions as list_executions gives them. The
// scan reads the whole log slice: it is made once per section and shared,
// by every request that comes while it runs and by those that come after
// (the reader keeps its last few sections' lists), so that a page of a long
// list costs its page. A section without a log has none.
pyhost::Coro executions_of(Globals g, py::object self, py::object request) {
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  if (!has_log(section)) co_return py::make_tuple(py::dict(), py::list());
  // The reader the section was found in: the request holds its archive.
  py::object reader = section.attr("archive").attr("results");
  py::object held = py::getattr(reader, kListsAttribute, py::none());
  if (held.is_none()) {
    held = py::dict();
    // A reader gone meanwhile keeps nothing: the list is this request's.
    if (!reader.is_none()) py::setattr(reader, kListsAttribute, held);
  }
  py::dict kept = held;
  py::object entry = pyhost::get(kept, section);
  if (entry.is_none()) {
    entry = py::list(py::make_tuple(py::none(), 0));
    py::object listing = pyhost::to_python(kept_list(g, section, reader, kept, entry));
    py::object task = g["asyncio"].attr("ensure_future")(listing);
    task.attr("add_done_callback")(g["_take_outcome"]);
    entry[py::int_(0)] = task;
  } else {
    kept.attr("pop")(section);
  }
  kept[section] = entry;  // the most recently used last
  while (py::len(kept) > kKeptExecutionLists) {
    let_go(reader, kept, py::reinterpret_borrow<py::object>(*py::iter(kept)));
  }
  py::object task = entry[py::int_(0)];
  py::object listed;
  try {
    // Shielded: a request that ends early does not end the others' scan.
    py::object waiting = g["asyncio"].attr("shield")(task);
    listed = co_await pyhost::await(std::move(waiting));
  } catch (py::error_already_set& e) {
    if (pyhost::truthy(task.attr("done")()) && pyhost::get(kept, section).is(entry)) {
      let_go(reader, kept, section);
    }
    unreadable(g, self, request, e);
  }
  co_return listed;
}

}  // namespace

// A section's executions, one page of the list.
pyhost::Coro section_executions(Globals g, py::object self, py::object request) {
  long long offset = query_count(g, self, request, "offset", 0);
  long long limit = page_limit(g, self, request, kExecutionsPage);
  py::object listing = pyhost::to_python(executions_of(g, self, request));
  py::object listed = co_await pyhost::await(std::move(listing));
  py::object encoded = listed[py::int_(1)];
  Py_ssize_t total = py::len(encoded);
  Py_ssize_t first = static_cast<Py_ssize_t>(std::min<long long>(offset, total));
  Py_ssize_t last = static_cast<Py_ssize_t>(std::min<long long>(first + limit, total));
  py::object entries = pyhost::own(PyList_GetSlice(encoded.ptr(), first, last));
  py::object joined = py::bytes(", ").attr("join")(entries);
  std::string rest = "], \"total\": " + std::to_string(total) + ", \"offset\": " + std::to_string(offset) +
                     ", \"limit\": " + std::to_string(limit) + ", \"more\": " + (last < total ? "true" : "false") +
                     ", \"next_offset\": " + std::to_string(std::max<long long>(offset, last)) + "}";
  py::object body = py::bytes("{\"executions\": [") + joined + py::bytes(rest);
  co_return g["web"].attr("Response")(py::arg("body") = body, py::arg("content_type") = "application/json",
                                      py::arg("headers") = self.attr("_default_header"));
}

// One execution with a page of its own lines (offset and limit in lines
// from its first line); 404 for an id the section's scan does not give.
// With `before` (a line number as `offset` is), the page is the one that ends
// just before that line, reaching back as far as a page holds (lines and
// bytes): the page a step back from a page that starts there shows.
pyhost::Coro section_execution(Globals g, py::object self, py::object request) {
  std::string execution_id = match(request, "execution_id");
  long long offset = query_count(g, self, request, "offset", 0);
  long long before = query_count(g, self, request, "before", -1);
  long long limit = page_limit(g, self, request, kExecutionLinesPage);
  py::object listing = pyhost::to_python(executions_of(g, self, request));
  py::object listed = co_await pyhost::await(std::move(listing));
  py::object execution = pyhost::get(listed[py::int_(0)], py::str(execution_id));
  if (execution.is_none()) http_error(g, self, "HTTPNotFound", "No execution " + execution_id + ".");
  py::object entry = execution_entry(execution);
  long long start = record_int(pyhost::get(entry, "start_line"), "start_line");
  long long count = std::max(0LL, record_int(pyhost::get(entry, "end_line"), "end_line") - start);
  long long end = before >= 0 ? std::min(before, count) : count;
  long long first = before >= 0 ? end : std::min(offset, count);
  long long want = before >= 0 ? std::min(limit, end) : std::min(limit, count - first);
  py::object logfile = execution.attr("logfile");
  py::object content = py::list();
  py::object cut_size = py::none();
  if (want > 0 && pyhost::truthy(logfile)) {
    try {
      // Backward, the lines before the execution's first are out of reach:
      // `want` stops there.
      py::object reading = execution.attr("archive").attr("read_lines")(
          logfile, py::arg("offset") = start + first, py::arg("limit") = want,
          py::arg("log_start") = execution.attr("section_log_start"),
          py::arg("log_size") = execution.attr("section_log_size"), py::arg("max_bytes") = kLogBytesPage.maximum,
          py::arg("before") = before >= 0 ? py::object(py::int_(start + end)) : py::object(py::none()));
      py::object page = co_await pyhost::await(std::move(reading));
      content = pyhost::get(page, "file_content");
      if (before >= 0) first = record_int(pyhost::get(page, "offset"), "offset") - start;
      if (pyhost::truthy(pyhost::get(page, "truncated", Py_False))) cut_size = pyhost::get(page, "cut_size");
    } catch (py::error_already_set& e) {
      unreadable(g, self, request, e);
    }
  }
  long long shown = static_cast<long long>(py::len(content));
  py::dict log;
  log["file_content"] = content;
  log["offset"] = first;
  log["limit"] = limit;
  log["more"] = shown > 0 && first + shown < count;
  log["next_offset"] = first + shown;
  log["unit"] = "lines";
  log["total"] = count;
  if (!cut_size.is_none()) {
    log["truncated"] = true;
    log["cut_size"] = cut_size;  // the cut line's whole size in bytes
  }
  if (!pyhost::truthy(logfile)) log["no_log"] = true;
  pyhost::put(entry, py::str("log"), log);
  co_return json_response(g, self, entry);
}

}  // namespace zerith::server
