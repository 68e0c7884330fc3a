// Tails: the table of tail records through which a running tail is told to
// stop, the tails of task logs and run files, and section logs (followed
// while the section runs, else sent whole or page by page).
#include "liveview.h"

#include <chrono>
#include <exception>
#include <string>

namespace zerith::liveview {

using pyhost::get;
using pyhost::has;
using pyhost::item;
using pyhost::truthy;

namespace {

const char kDefaultName[] = "TaskLog.Task-1";

// What one tail sends besides the line: the reply's `cmd` and its keys after
// `data`, in order.
struct LineReply {
  py::object cmd;
  py::list extra;  // (key, value) pairs
};

// How a client asked to follow: from where, and whether in batches.
struct TailOptions {
  py::object tail = py::none();       // the last N lines first
  py::object from_line = py::none();  // or from line K on
  bool batch = false;
  bool given = false;  // any opts: the tail start then says its first line
};

struct Tail {
  py::object record_name;  // level-2 key of the tail record
  py::object event_name;   // level-1 key
  py::object file;         // the name the run-information handler knows
  bool pass_start;         // get_tail_start(file, start_bytes=start)?
  py::object start;
  LineReply line;
  TailOptions options;
};

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

pyhost::Coro pause(const Globals& g, double seconds) {
  py::object sleeping = g["asyncio"].attr("sleep")(seconds);
  co_await pyhost::await(std::move(sleeping));
  co_return py::none();
}

// The tails a client runs, by event name and tailed name: a tail started
// again replaces the earlier one, a client runs at most kMaxTails, and a
// stopped tail (which ends at its next line, where it finds its stop) no
// longer counts; of those, a client keeps at most kMaxTails, the oldest
// ending first.
class TailSlot {
 public:
  TailSlot(const Globals& g, const py::object& self, const py::object& sid, const py::object& event,
           const py::object& name)
      : self_(self), sid_(sid), key_(py::make_tuple(event, name)) {
    task_ = g["asyncio"].attr("current_task")();
    py::object live = self.attr("_tails").attr("setdefault")(sid, py::dict());
    py::object stopping = get(self.attr("_stopping"), sid, py::dict());
    for (py::handle table : {live.ptr(), stopping.ptr()}) {
      py::object earlier = pyhost::pop(table, key_, py::none());
      if (!earlier.is_none() && !earlier.is(task_)) earlier.attr("cancel")();
    }
    long long most = limit(g, kMaxTails);
    if (py::len(live) >= most) {
      throw py::value_error("A client follows at most " + std::to_string(most) +
                            " files or sections at once: stop one first.");
    }
    pyhost::put(live, key_, task_);
  }
  TailSlot(const TailSlot&) = delete;
  TailSlot& operator=(const TailSlot&) = delete;
  ~TailSlot() {
    pyhost::cleanup_step("dropping a live-view tail", [&] {
      for (const char* table : {"_tails", "_stopping"}) {
        py::object tables = self_.attr(table);
        py::object mine = get(tables, sid_);
        if (mine.is_none()) continue;
        if (get(mine, key_).is(task_)) mine.attr("pop")(key_);
        if (!truthy(mine)) tables.attr("pop")(sid_, py::none());
      }
    });
  }

 private:
  py::object self_, sid_, key_, task_;
};

// The messages waiting to go to one client: engine.io keeps them in a queue
// per connection that grows without bound when the client reads slower
// than tails produce. A tail therefore adds nothing while kMaxUnsent
// messages wait.
class Outbox {
 public:
  Outbox(const py::object& self, const py::object& sid) {
    pyhost::ignoring_errors([&] {
      py::object sio = self.attr("sio");
      py::object eio_sid = sio.attr("manager").attr("eio_sid_from_sid")(sid, kNamespace);
      py::object socket = get(sio.attr("eio").attr("sockets"), eio_sid);
      if (!socket.is_none()) queue_ = socket.attr("queue");
    });
  }
  bool full(long long most) const {
    if (!queue_) return false;
    return queue_.attr("qsize")().cast<long long>() >= most;
  }

 private:
  py::object queue_;
};

// Cuts off a client that has read nothing for long: its connection is
// aborted (engine.io would otherwise wait for ever to hand it what is
// queued), then it is disconnected from the namespace.
pyhost::Coro drop_client(Globals g, py::object self, py::object sid) {
  py::object sio = self.attr("sio");
  debug(g, py::str("Live-view client {} reads nothing: disconnecting it.").attr("format")(sid));
  pyhost::ignoring_errors([&] {
    py::object environ = sio.attr("get_environ")(sid, py::arg("namespace") = kNamespace);
    py::object request = get(environ, "aiohttp.request");
    py::object transport = request.is_none() ? py::none() : py::object(request.attr("transport"));
    if (!transport.is_none()) transport.attr("abort")();
  });
  py::object leaving = sio.attr("disconnect")(sid, py::arg("namespace") = kNamespace);
  co_await pyhost::await(std::move(leaving));
  co_return py::none();
}

py::ssize_t count_of(const py::object& lines, bool batch) { return batch ? py::len(lines) : 1; }

// Sends the tail start and then each new line (or batch of lines) until the
// tail finds its record stopped (the stop record is the result) or the line
// stream ends (None).
pyhost::Coro follow(Globals g, py::object self, py::object sid, Tail tail) {
  TailSlot slot(g, self, sid, tail.event_name, tail.record_name);
  self.attr("_start_tailing")(sid, tail.record_name, tail.event_name);
  py::object handler = self.attr("runinfo_handler");
  const TailOptions& opts = tail.options;
  py::object from_line = opts.tail.is_none() && opts.from_line.is_none() ? py::object(py::int_(0))
                                                                          : opts.from_line;

  py::object tail_start;
  try {
    py::object asking;
    if (opts.given) {
      asking = handler.attr("get_tail_start")(tail.file, py::arg("start_bytes") = tail.start,
                                              py::arg("tail") = opts.tail,
                                              py::arg("from_line") = from_line);
    } else if (tail.pass_start) {
      asking = handler.attr("get_tail_start")(tail.file, py::arg("start_bytes") = tail.start);
    } else {
      asking = handler.attr("get_tail_start")(tail.file);
    }
    tail_start = co_await pyhost::await(std::move(asking));
    py::dict reply;
    reply["cmd"] = "tail_start";
    reply["data"] = tail_start;
    reply["filename"] = tail.file;
    py::object sending = emit(self, reply, sid);
    co_await pyhost::await(std::move(sending));
  } catch (...) {
    py::error_already_set error = pyhost::as_python_error(std::current_exception());
    if (!error.matches(PyExc_Exception)) throw error;
    debug(g, format_error(g, error));
  }
  if (!tail_start) {
    throw py::value_error("Cannot tail " + pyhost::as_str(tail.file).cast<std::string>() +
                          ": no start offset is available.");
  }
  py::object start = item(tail_start, "start_bytes");
  long long line_no = get(tail_start, "first_line", py::int_(0)).cast<long long>();
  py::object lines = pyhost::aiter(
      handler.attr("tailing_file")(tail.file, py::arg("start_bytes") = start));

  py::object stopped = py::none();
  bool ended = false;
  std::exception_ptr failed;
  try {
    py::object check = self.attr("_check_stop");
    Outbox outbox(self, sid);
    double last_sent = 0;
    while (true) {
      py::object got;
      if (opts.batch) {
        // At most one batch every kBatchEvery: what is written meanwhile
        // goes together.
        double wait = last_sent + limit(g, kBatchEvery) - now();
        if (wait > 0) co_await pyhost::await(pyhost::to_python(pause(g, wait)));
        py::object taking = lines.attr("next_batch")(limit(g, kBatchLines), limit(g, kBatchBytes));
        got = co_await pyhost::await(std::move(taking));
        if (got.is_none()) {
          ended = true;
          break;
        }
      } else {
        auto next = pyhost::anext(lines);
        auto line = co_await next;
        if (!line) {
          ended = true;
          break;
        }
        got = *line;
      }

      // A client that reads slower than the file grows: the tail waits; held
      // back for kLagAfter it is told it lags and goes on from the end of the
      // file; reading nothing for kDropAfter, it is disconnected.
      double held_since = 0;
      bool lagged = false;
      while (outbox.full(limit(g, kMaxUnsent))) {
        double t = now();
        if (held_since == 0) held_since = t;
        if (!lagged && t - held_since >= limit(g, kLagAfter)) {
          py::dict data;
          data["resume_line"] = line_no;
          py::dict reply;
          reply["cmd"] = "lagging";
          reply["event_name"] = tail.event_name;
          reply["name"] = tail.record_name;
          reply["data"] = data;
          debug(g, py::str("Live-view client {} lags on {} {}: going on from the end.")
                       .attr("format")(sid, tail.event_name, tail.record_name));
          py::object sending = emit(self, reply, sid);
          co_await pyhost::await(std::move(sending));
          line_no += count_of(got, opts.batch) + lines.attr("skip_to_end")().cast<long long>();
          got = py::none();
          lagged = true;
        }
        if (t - held_since >= limit(g, kDropAfter)) {
          co_await pyhost::await(pyhost::to_python(drop_client(g, self, sid)));
          co_return py::none();
        }
        co_await pyhost::await(pyhost::to_python(pause(g, kRoomPoll)));
      }
      if (got.is_none()) continue;  // dropped while lagging

      py::object record = check(sid, tail.record_name, tail.event_name);
      if (truthy(record)) {
        stopped = record;
        break;
      }
      py::dict reply;
      reply["cmd"] = tail.line.cmd;
      if (opts.batch) {
        for (auto pair : tail.line.extra) reply[pair[py::int_(0)]] = pair[py::int_(1)];
        reply["data"] = got;
        reply["first_line"] = line_no;
        reply["batch"] = true;
      } else {
        reply["data"] = got;
        for (auto pair : tail.line.extra) reply[pair[py::int_(0)]] = pair[py::int_(1)];
      }
      line_no += count_of(got, opts.batch);
      py::object sending = emit(self, reply, sid);
      co_await pyhost::await(std::move(sending));
      last_sent = now();
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // A stream left before its end (stopped, failed, cancelled) is closed now,
  // not whenever the collector finds it: it holds an open file.
  if (!ended) {
    py::object aclose = pyhost::optional_attr(lines, "aclose");
    if (aclose) {
      py::object closing = aclose();
      try {
        co_await pyhost::await(std::move(closing));
      } catch (...) {
        if (!failed) failed = std::current_exception();
      }
    }
  }
  if (failed) std::rethrow_exception(failed);
  co_return stopped;
}

py::list pairs(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::list out;
  for (const auto& [key, value] : items) out.append(py::make_tuple(key, value));
  return out;
}

// A line count a client gives: an integer from 0 to `most` (None when absent).
py::object line_count(const py::object& value, const char* name, long long most) {
  if (value.is_none()) return value;
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be an integer");
  }
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || number < 0 || (most >= 0 && number > most)) {
    std::string range = most >= 0 ? " from 0 to " + std::to_string(most) : " of 0 or more";
    throw py::value_error(std::string(name) + " must be a whole number" + range);
  }
  return value;
}

TailOptions tail_options(const Globals& g, const py::object& message) {
  TailOptions options;
  py::object opts = message.attr("get")("opts");
  if (opts.is_none()) return options;
  if (!PyDict_Check(opts.ptr())) throw py::type_error("opts must be an object");
  options.given = true;
  options.tail = line_count(get(opts, "tail"), "tail", limit(g, kMaxLines));
  options.from_line = line_count(get(opts, "from_line"), "from_line", -1);
  options.batch = truthy(get(opts, "batch"));
  return options;
}

pyhost::Coro tail_file(Globals g, py::object self, py::object sid, py::object message,
                       const char* event, const char* name_key) {
  py::object name = has(message, py::str("data")) ? item(message, "data") : py::str(kDefaultName);
  py::str event_name(event);
  Tail tail{name, event_name, name, false, py::none(),
            LineReply{event_name, pairs({{name_key, name}})}, tail_options(g, message)};
  py::object following = pyhost::to_python(follow(g, self, sid, std::move(tail)), "follow");
  co_await pyhost::await(std::move(following));
  co_return py::none();
}

bool paged(const py::object& section) { return has(section, py::str("limit")) || has(section, py::str("offset")); }

bool equals(const py::object& value, const char* text) {
  int same = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same != 0;
}

}  // namespace

void start_tailing(py::object self, py::object sid, py::object name, py::object event_name) {
  py::dict record;
  record["stop_tailing"] = false;
  py::object records = self.attr("tailing_records");
  py::object names = records.attr("setdefault")(event_name, py::dict());
  py::object clients = names.attr("setdefault")(name, py::dict());
  pyhost::put(clients, sid, record);
}

py::object check_stop(py::object self, py::object sid, py::object name, py::object event_name) {
  py::dict empty;
  py::object names = get(self.attr("tailing_records"), event_name, empty);
  py::object clients = get(names, name, empty);
  if (truthy(clients) && has(clients, sid)) {
    py::object record = item(clients, sid);
    int stop = PyObject_RichCompareBool(item(record, "stop_tailing").ptr(), Py_True, Py_EQ);
    if (stop < 0) throw py::error_already_set();
    if (stop) return clients.attr("pop")(sid);
  }
  return py::bool_(false);
}

void drop_tail_records(const py::object& self, const py::object& sid) {
  for (auto names : py::list(self.attr("tailing_records").attr("values")())) {
    for (auto clients : py::list(names.attr("values")())) clients.attr("pop")(sid, py::none());
  }
}

pyhost::Coro liveview_stop_tailing(Globals g, py::object self, py::object sid, py::object message) {
  pyhost::ignoring_errors([&] {
    py::object data = message.attr("get")("data");
    if (!truthy(data)) return;
    py::object records = self.attr("tailing_records");
    py::object event_name = item(data, "event_name"), name = item(data, "name");
    py::object record = item(item(item(records, event_name), name), sid);
    pyhost::put(record, py::str("stop_tailing"), py::bool_(true));
    // The stopped tail sends nothing more and ends at its next line; until
    // then it no longer takes one of the client's places.
    py::object key = py::make_tuple(event_name, name);
    py::object task = pyhost::pop(get(self.attr("_tails"), sid, py::dict()), key, py::none());
    if (task.is_none()) return;
    py::object stopping = self.attr("_stopping").attr("setdefault")(sid, py::dict());
    pyhost::put(stopping, key, task);
    while (py::len(stopping) > limit(g, kMaxTails)) {
      py::object oldest = py::iter(stopping).attr("__next__")();
      pyhost::pop(stopping, oldest, py::none()).attr("cancel")();
    }
  });
  co_return py::none();
}

pyhost::Coro liveview_tasklog(Globals g, py::object self, py::object sid, py::object message) {
  return tail_file(std::move(g), std::move(self), std::move(sid), std::move(message), "tasklog",
                   "task_name");
}

pyhost::Coro liveview_readfile(Globals g, py::object self, py::object sid, py::object message) {
  return tail_file(std::move(g), std::move(self), std::move(sid), std::move(message), "readfile",
                   "filename");
}

pyhost::Coro liveview_section_log(Globals g, py::object self, py::object sid, py::object message) {
  py::object section = item(message, "data");
  py::object section_id = pyhost::as_str(get(section, "id"));
  py::object log_file = get(section, "log_file");

  bool tail = !paged(section) &&
              (equals(get(section, "result"), "running") || get(section, "stop_time").is_none());
  if (tail) {
    py::str event_name("section_log");
    Tail following{section_id, event_name, log_file, true, get(section, "log_start"),
                   LineReply{event_name, pairs({{"section_id", section_id},
                                                {"status", py::str("running")}})},
                   tail_options(g, message)};
    py::object tailing = pyhost::to_python(follow(g, self, sid, std::move(following)), "follow");
    py::object record = co_await pyhost::await(std::move(tailing));
    // The broadcast that stopped the tail hands over the finished section.
    if (PyDict_Check(record.ptr())) {
      py::object stopped = get(record, "data");
      if (truthy(stopped)) section = stopped;
    }
  }
  if (equals(item(section, "result"), "running") && !paged(section)) co_return py::none();

  if (log_file.is_none()) {
    throw py::value_error(py::str("Logs file of section {} is not provided.")
                              .attr("format")(section_id)
                              .cast<std::string>());
  }
  py::object runinfo_dir = self.attr("runinfo_dir");
  py::object joined = runinfo_dir.attr("__truediv__")(log_file);
  py::object path = truthy(joined.attr("exists")()) ? joined : log_file;
  // The name comes from a client: nothing outside the run directory is read.
  std::string path_text = pyhost::as_str(path).cast<std::string>();
  if (!pyhost::path_inside(pyhost::as_str(runinfo_dir).cast<std::string>(), path_text)) {
    throw py::value_error(py::str("Logs file of section {} lies outside the run directory.")
                              .attr("format")(section_id)
                              .cast<std::string>());
  }

  py::dict reply;
  reply["cmd"] = "section_log";
  reply["section_id"] = section_id;
  reply["status"] = item(section, "result");
  py::object handler = self.attr("runinfo_handler");
  if (paged(section)) {
    // A page is read whole into one message: bounded as other line counts
    // a client gives.
    py::object limit = has(section, py::str("limit")) ? item(section, "limit") : py::int_(20);
    limit = line_count(limit, "limit", liveview::limit(g, kMaxLines));
    if (limit.is_none()) limit = py::int_(20);
    py::object offset = has(section, py::str("offset")) ? item(section, "offset") : py::int_(0);
    py::object reading = handler.attr("read_lines")(
        py::str(path_text), py::arg("log_start") = get(section, "log_start"),
        py::arg("log_size") = get(section, "log_size"), py::arg("offset") = offset,
        py::arg("limit") = limit);
    py::object page = co_await pyhost::await(std::move(reading));
    reply["data"] = item(page, "file_content");
    reply["offset"] = offset;
    reply["limit"] = limit;
  } else {
    py::object reading = handler.attr("read_bytes")(py::str(path_text),
                                                    py::arg("log_start") = get(section, "log_start"),
                                                    py::arg("log_size") = get(section, "log_size"));
    py::object content = co_await pyhost::await(std::move(reading));
    reply["data"] = item(content, "file_content");
  }
  py::object sending = emit(self, reply, sid);
  co_await pyhost::await(std::move(sending));
  co_return py::none();
}

}  // namespace zerith::liveview

namespace zerith::liveview {

void note_section(const py::object& self, const py::object& section) {
  if (!PyDict_Check(section.ptr()) || !has(section, py::str("log_file"))) return;
  py::object id = get(section, "id");
  if (id.is_none()) return;
  py::object log_file = item(section, "log_file");
  if (log_file.is_none()) return;
  // A log's slice as the run gives it: offsets are integers (or absent).
  for (const char* key : {"log_start", "log_size"}) {
    py::object value = get(section, key);
    if (!value.is_none() && (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))) return;
  }
  pyhost::put(self.attr("_section_logs"), pyhost::as_str(id),
              py::make_tuple(log_file, get(section, "log_start"), get(section, "log_size")));
}

pyhost::Coro liveview_read_lines(Globals g, py::object self, py::object sid, py::object message) {
  py::object data = item(message, "data");
  if (!PyDict_Check(data.ptr())) throw py::type_error("read_lines takes an object as data");
  py::object kind = item(data, "kind");
  py::object name = get(data, "name");
  py::object from_line = line_count(get(data, "from_line", py::int_(0)), "from_line", -1);
  py::object most = line_count(get(data, "limit", py::int_(500)), "limit", limit(g, kMaxLines));

  py::object path, log_start = py::int_(0), log_size = py::int_(-1);
  if (equals(kind, "tasklog") || equals(kind, "readfile")) {
    path = name.is_none() && !has(data, py::str("name")) ? py::str(kDefaultName) : name;
  } else if (equals(kind, "section_log")) {
    py::object where = get(self.attr("_section_logs"), pyhost::as_str(name));
    if (where.is_none()) {
      throw py::value_error(py::str("No log is known for section {}.").attr("format")(name).cast<std::string>());
    }
    path = where[py::int_(0)];
    log_start = where[py::int_(1)];
    log_size = where[py::int_(2)];
  } else {
    throw py::value_error(py::str("kind {!r} is none of tasklog, readfile, section_log.")
                              .attr("format")(kind)
                              .cast<std::string>());
  }
  py::object reading = self.attr("runinfo_handler").attr("read_lines")(
      pyhost::as_str(path), py::arg("log_start") = log_start, py::arg("log_size") = log_size,
      py::arg("offset") = from_line, py::arg("limit") = most);
  py::object page = co_await pyhost::await(std::move(reading));
  py::list lines = item(page, "file_content");
  // A line still being written is not one yet: the tail gives it once its
  // line break is there.
  bool open_ended = log_size.is_none() || log_size.cast<long long>() < 0;
  if (open_ended && py::len(lines) > 0) {
    py::object last = lines[py::len(lines) - 1];
    if (!truthy(last.attr("endswith")("\n"))) lines.attr("pop")();
  }
  py::dict reply;
  reply["cmd"] = "read_lines";
  reply["kind"] = kind;
  reply["name"] = name;
  reply["first_line"] = from_line;
  reply["data"] = lines;
  py::object sending = emit(self, reply, sid);
  co_await pyhost::await(std::move(sending));
  co_return py::none();
}

}  // namespace zerith::liveview
