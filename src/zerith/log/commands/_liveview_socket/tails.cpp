// Tails: the table of tail records through which a running tail is told to
// stop, the tails of task logs and run files, and section logs (followed
// while the section runs, else sent whole or page by page).
#include "liveview.h"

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

struct Tail {
  py::object record_name;  // level-2 key of the tail record
  py::object event_name;   // level-1 key
  py::object file;         // the name the run-information handler knows
  bool pass_start;         // get_tail_start(file, start_bytes=start)?
  py::object start;
  LineReply line;
};

// Sends the tail start and then each new line until the tail finds its record
// stopped (the stop record is the result) or the line stream ends (None).
pyhost::Coro follow(Globals g, py::object self, py::object sid, Tail tail) {
  self.attr("_start_tailing")(sid, tail.record_name, tail.event_name);
  py::object handler = self.attr("runinfo_handler");

  py::object tail_start;
  try {
    py::object asking = tail.pass_start
                            ? handler.attr("get_tail_start")(tail.file, py::arg("start_bytes") = tail.start)
                            : handler.attr("get_tail_start")(tail.file);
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
  py::object lines = pyhost::aiter(
      handler.attr("tailing_file")(tail.file, py::arg("start_bytes") = start));

  py::object stopped = py::none();
  bool ended = false;
  std::exception_ptr failed;
  try {
    py::object check = self.attr("_check_stop");
    while (true) {
      auto next = pyhost::anext(lines);
      auto line = co_await next;
      if (!line) {
        ended = true;
        break;
      }
      py::object record = check(sid, tail.record_name, tail.event_name);
      if (truthy(record)) {
        stopped = record;
        break;
      }
      py::dict reply;
      reply["cmd"] = tail.line.cmd;
      reply["data"] = *line;
      for (auto pair : tail.line.extra) reply[pair[py::int_(0)]] = pair[py::int_(1)];
      py::object sending = emit(self, reply, sid);
      co_await pyhost::await(std::move(sending));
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

pyhost::Coro tail_file(Globals g, py::object self, py::object sid, py::object message,
                       const char* event, const char* name_key) {
  py::object name = has(message, py::str("data")) ? item(message, "data") : py::str(kDefaultName);
  py::str event_name(event);
  Tail tail{name, event_name, name, false, py::none(),
            LineReply{event_name, pairs({{name_key, name}})}};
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

pyhost::Coro liveview_stop_tailing(py::object self, py::object sid, py::object message) {
  pyhost::ignoring_errors([&] {
    py::object data = message.attr("get")("data");
    if (!truthy(data)) return;
    py::object records = self.attr("tailing_records");
    py::object record = item(item(item(records, item(data, "event_name")), item(data, "name")), sid);
    pyhost::put(record, py::str("stop_tailing"), py::bool_(true));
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
                                                {"status", py::str("running")}})}};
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
    py::object limit = has(section, py::str("limit")) ? item(section, "limit") : py::int_(20);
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
