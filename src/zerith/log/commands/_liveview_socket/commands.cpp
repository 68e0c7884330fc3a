// The client command protocol of "/liveview": the dispatcher and its error
// replies, and the commands that give the job's overall state (the file
// listing every ten seconds, the whole test suite).
#include "liveview.h"

#include <optional>
#include <string>

namespace zerith::liveview {

using pyhost::get;
using pyhost::truthy;

namespace {

// The commands in the order they are tested, with their handlers.
struct Command {
  const char* cmd;
  const char* handler;
};
const Command kCommands[] = {
    {"tasklog", "liveview_tasklog"},   {"section_log", "liveview_section_log"},
    {"files", "liveview_files"},       {"readfile", "liveview_readfile"},
    {"get_testsuite", "liveview_get_testsuite"}, {"stop_tailing", "liveview_stop_tailing"},
    {"read_lines", "liveview_read_lines"},
};

// The task that runs one command of a client, listed under the client for as
// long as it runs, so that the client's going away can end it.
class ClientTask {
 public:
  ClientTask(const Globals& g, const py::object& self, const py::object& sid) {
    py::object task = g["asyncio"].attr("current_task")();
    if (task.is_none()) return;
    py::object tasks = self.attr("_client_tasks");
    tasks_ = tasks.attr("setdefault")(sid, py::set());
    tasks_.attr("add")(task);
    task_ = task;
  }
  ClientTask(const ClientTask&) = delete;
  ClientTask& operator=(const ClientTask&) = delete;
  ~ClientTask() {
    if (!task_) return;
    // Runs while an error may be leaving the coroutine: keep it aside.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* done = PyObject_CallMethod(tasks_.ptr(), "discard", "O", task_.ptr());
    if (done == nullptr) PyErr_WriteUnraisable(tasks_.ptr());
    Py_XDECREF(done);
    PyErr_Restore(type, value, tb);
  }

 private:
  py::object tasks_, task_;
};

py::dict error_reply(py::handle text) {
  py::dict reply;
  reply["cmd"] = "error";
  reply["data"] = text;
  return reply;
}

}  // namespace

pyhost::Coro dispatch(Globals g, py::object self, py::object sid, py::object message) {
  // A payload that is no object is answered here: python-socketio runs each
  // event in a task nobody awaits, whose error would only show as a
  // traceback on the server's console.
  if (!PyDict_Check(message.ptr())) {
    py::str text("A command must be an object with a cmd.");
    debug(g, text);
    py::object sending = emit(self, error_reply(text), sid);
    co_await pyhost::await(std::move(sending));
    co_return py::none();
  }
  py::object cmd = message.attr("get")("cmd");
  ClientTask running(g, self, sid);
  std::optional<py::error_already_set> failed;
  try {
    if (!truthy(cmd)) {
      py::str text("No cmd provided.");
      debug(g, text);
      py::object sending = emit(self, error_reply(text), sid);
      co_await pyhost::await(std::move(sending));
      co_return py::none();
    }
    for (const Command& command : kCommands) {
      int same = PyObject_RichCompareBool(cmd.ptr(), py::str(command.cmd).ptr(), Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (!same) continue;
      py::object handling = self.attr(command.handler)(sid, message);
      co_await pyhost::await(std::move(handling));
      co_return py::none();
    }
    py::object text = py::str("cmd {} is not supported.").attr("format")(cmd);
    debug(g, text);
    py::object sending = emit(self, error_reply(text), sid);
    co_await pyhost::await(std::move(sending));
    co_return py::none();
  } catch (...) {
    py::error_already_set error = pyhost::as_python_error(std::current_exception());
    // A cancellation (the client went away) is no failure to answer.
    if (!error.matches(PyExc_Exception)) throw error;
    failed = std::move(error);
  }
  py::object text = py::str("Encounter exception while handling cmd {}.").attr("format")(cmd);
  debug(g, text);
  debug(g, format_error(g, *failed));
  py::dict reply;
  reply["cmd"] = "error";
  reply["received_cmd"] = cmd;
  reply["data"] = text + py::str(" ") + pyhost::as_str(failed->value());
  py::object sending = emit(self, reply, sid);
  co_await pyhost::await(std::move(sending));
  co_return py::none();
}

// One of a client's "files" loops, counted while it runs.
class FilesLoop {
 public:
  FilesLoop(const py::object& self, const py::object& sid, long long most)
      : loops_(self.attr("_files_loops")), sid_(sid) {
    long long running = get(loops_, sid_, py::int_(0)).cast<long long>();
    if (running >= most) {
      throw py::value_error("A client runs at most " + std::to_string(most) + " file listings at once.");
    }
    pyhost::put(loops_, sid_, py::int_(running + 1));
  }
  FilesLoop(const FilesLoop&) = delete;
  FilesLoop& operator=(const FilesLoop&) = delete;
  ~FilesLoop() {
    pyhost::cleanup_step("counting a live-view file listing", [&] {
      long long running = get(loops_, sid_, py::int_(1)).cast<long long>() - 1;
      if (running > 0) {
        pyhost::put(loops_, sid_, py::int_(running));
      } else {
        loops_.attr("pop")(sid_, py::none());
      }
    });
  }

 private:
  py::object loops_, sid_;
};

pyhost::Coro liveview_files(Globals g, py::object self, py::object sid, py::object) {
  FilesLoop counted(self, sid, limit(g, kMaxFilesLoops));
  while (truthy(self.attr("reportclient").attr("_socket"))) {
    py::object listing_call = self.attr("runinfo_handler").attr("listdir")();
    py::object listing = co_await pyhost::await(std::move(listing_call));
    py::dict reply;
    reply["cmd"] = "files";
    reply["data"] = listing;
    py::object sending = emit(self, reply, sid);
    co_await pyhost::await(std::move(sending));
    py::object pause = g["asyncio"].attr("sleep")(10);
    co_await pyhost::await(std::move(pause));
  }
  co_return py::none();
}

pyhost::Coro get_testsuite_impl(Globals g, py::object self) {
  py::object loop = g["asyncio"].attr("get_running_loop")();
  // Both steps block (the fetch waits for the job, the walk may be long):
  // worker threads of the loop's default executor, the loop serves meanwhile.
  py::object fetching =
      loop.attr("run_in_executor")(py::none(), g["Explorer"], self.attr("reportclient"));
  py::object tree = co_await pyhost::await(std::move(fetching));
  py::object parsing = loop.attr("run_in_executor")(
      py::none(), self.attr("section_handler").attr("parse_testsuite"), tree);
  py::object sections = co_await pyhost::await(std::move(parsing));
  for (auto section : sections) note_section(self, py::reinterpret_borrow<py::object>(section));
  co_return sections;
}

pyhost::Coro liveview_get_testsuite(Globals, py::object self, py::object sid, py::object) {
  py::object fetching = self.attr("get_testsuite_impl")();
  py::object sections = co_await pyhost::await(std::move(fetching));
  py::dict data;
  data["event"] = "get_testsuite";
  data["sections"] = sections;
  py::dict reply;
  reply["cmd"] = "get_testsuite";
  reply["data"] = data;
  py::object sending = emit(self, reply, sid);
  co_await pyhost::await(std::move(sending));
  co_return py::none();
}

}  // namespace zerith::liveview
