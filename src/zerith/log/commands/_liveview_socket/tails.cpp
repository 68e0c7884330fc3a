// Tails: the table of tail records through which a running tail is told to
// stop, the tails of task logs and run files, and section logs (followed
// while the section runs, else sent whole or page by page).
#include "liveview.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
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
  py::object file_id = py::none();    // of the file those lines came from
  // Where the client's next line starts in that file, and the token of the
  // bytes before it it was sent (it goes on there only while they are the same).
  py::object next_bytes = py::none();
  py::object digest = py::none();
  bool batch = false;
  bool given = false;  // any opts: the tail start then says its first line
};

struct Tail {
  py::object record_name;  // level-2 key of the tail record
  py::object event_name;   // level-1 key
  py::object file;         // the name the run-information handler knows
  py::object start;        // where its lines begin in the file (None: at 0)
  LineReply line;
  TailOptions options;
  struct Reading {
    std::string path;  // the file itself, opened beneath `root`
    std::string root;  // the run directory
    std::string refusal;  // what a path that leads out of it is told
    // A finished stretch of the file (a section that has ended) instead of
    // a growing one: its end (-1: the file's), and the line to begin at
    // (-1: as the options say).
    bool finished = false;
    long long end = -1;
    long long begin_line = -1;
    bool announce = true;  // a tail start goes first
    bool whole = false;    // a client without opts: lines joined, no line numbers
    // A file that goes away is waited for and followed again once its name
    // leads to a file; a section's slice ends with its file.
    bool renewable = true;
  } reading;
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
// again replaces the earlier one (and goes on from the line that one had
// reached, so that no line is sent twice), a client runs at most
// kMaxTails, all clients together kMaxServerTails, and a stopped tail
// (which ends at its next line, or within kRenewPoll where none comes)
// no longer counts; of those, a client keeps at most kMaxTails, the oldest
// ending first.
class TailSlot {
 public:
  TailSlot(const Globals& g, const py::object& self, const py::object& sid, const py::object& event,
           const py::object& name)
      : self_(self), sid_(sid), key_(py::make_tuple(event, name)) {
    task_ = g["asyncio"].attr("current_task")();
    py::object live = self.attr("_tails").attr("setdefault")(sid, py::dict());
    py::object stopping = get(self.attr("_stopping"), sid, py::dict());
    py::object progress = get(get(self.attr("_progress"), sid, py::dict()), key_);
    for (py::handle table : {live.ptr(), stopping.ptr()}) {
      py::object earlier = pyhost::pop(table, key_, py::none());
      if (earlier.is_none() || earlier.is(task_)) continue;
      earlier.attr("cancel")();
      if (table.is(live) && !progress.is_none() && py::object(progress[py::int_(0)]).is(earlier)) {
        resumed_ = progress[py::int_(1)].cast<long long>();
      }
    }
    long long most = limit(g, kMaxTails);
    if (py::len(live) >= most) {
      throw py::value_error("A client follows at most " + std::to_string(most) +
                            " files or sections at once: stop one first.");
    }
    long long all = 0;
    for (auto [client, tails] : py::dict(self.attr("_tails"))) all += static_cast<long long>(py::len(tails));
    long long server_most = limit(g, kMaxServerTails);
    if (all >= server_most) {
      throw py::value_error("The viewer follows at most " + std::to_string(server_most) +
                            " files or sections at once for all its clients: stop one first.");
    }
    pyhost::put(live, key_, task_);
    // Replaced again before it sends a line, it still hands its start on.
    if (resumed_ >= 0) reached(resumed_);
  }
  TailSlot(const TailSlot&) = delete;
  TailSlot& operator=(const TailSlot&) = delete;
  ~TailSlot() {
    pyhost::cleanup_step("dropping a live-view tail", [&] {
      for (const char* table : {"_tails", "_stopping", "_progress"}) {
        py::object tables = self_.attr(table);
        py::object mine = get(tables, sid_);
        if (mine.is_none()) continue;
        py::object entry = get(mine, key_);
        if (PyTuple_Check(entry.ptr())) entry = entry[py::int_(0)];
        if (entry.is(task_)) mine.attr("pop")(key_);
        if (!truthy(mine)) tables.attr("pop")(sid_, py::none());
      }
    });
  }
  // The line the replaced tail had reached, -1 when it replaced none.
  long long resumed() const { return resumed_; }
  // Notes the line this tail has reached.
  void reached(long long line) {
    py::object table = self_.attr("_progress").attr("setdefault")(sid_, py::dict());
    pyhost::put(table, key_, py::make_tuple(task_, line));
  }

 private:
  py::object self_, sid_, key_, task_;
  long long resumed_ = -1;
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

// The tail record a tail registered, dropped when the tail ends unless
// something replaced it meanwhile.
class OwnRecord {
 public:
  OwnRecord(const py::object& self, const py::object& sid, const py::object& event, const py::object& name)
      : clients_(item(item(self.attr("tailing_records"), event), name)), sid_(sid) {
    record_ = get(clients_, sid);
  }
  OwnRecord(const OwnRecord&) = delete;
  OwnRecord& operator=(const OwnRecord&) = delete;
  ~OwnRecord() {
    pyhost::cleanup_step("dropping a live-view tail record", [&] {
      if (get(clients_, sid_).is(record_)) clients_.attr("pop")(sid_, py::none());
    });
  }

 private:
  py::object clients_, sid_, record_;
};

// How the lines of a tail go out: one message per line, in batches, or
// (a client without opts, a finished section) joined into one text.
enum class Form { line, batch, whole };

// Lines read and waiting to be sent, and the messages made of them: no
// message larger than kMessageBytes as JSON, a line cut to fit.
class Outgoing {
 public:
  Outgoing(const Globals& g, const LineReply& reply, Form form, long long line_no)
      : line_no(line_no), reply_(reply), form_(form) {
    // What a message holds besides its lines, with room for engine.io's
    // framing and the list of cut lines.
    py::dict frame;
    frame["cmd"] = reply.cmd;
    for (auto pair : reply.extra) frame[pair[py::int_(0)]] = pair[py::int_(1)];
    frame["first_line"] = py::int_(1LL << 53);
    frame["batch"] = true;
    frame["done"] = true;
    room_ = kMessageBytes - json_size(g, frame) - 128;
    if (room_ < kMessageBytes / 2) {
      throw py::value_error("The names of this tail are too long to send its lines.");
    }
  }

  bool empty() const { return waiting_.empty(); }
  long long waiting() const { return static_cast<long long>(waiting_.size()); }
  void drop() { waiting_.clear(); }

  // Lines as read: bytes of a file as its reader kept them, or texts
  // (`whole`: the whole size of each, -1 unless its reader cut it; `sizes`:
  // the size of each in the file's bytes; None when not known).
  void add(const py::list& lines, const py::object& whole, long long line_bytes,
           const py::object& sizes) {
    // A cut line needs room for its [index, whole, shown] in the message as well.
    long long json_most = room_ - 48;
    for (size_t i = 0; i < py::len(lines); ++i) {
      long long known = whole.is_none() ? -1 : py::cast<long long>(whole[py::int_(i)]);
      long long size = sizes.is_none() ? -1 : py::cast<long long>(sizes[py::int_(i)]);
      py::handle line = lines[i];
      OutLine out = fit_line(line, line_bytes, json_most, known, size);
      // Its bytes in the file, its line break included (a file's last line
      // may have none).
      if (size >= 0 && PyBytes_Check(line.ptr())) {
        Py_ssize_t n = PyBytes_GET_SIZE(line.ptr());
        out.file_bytes = size + (n > 0 && PyBytes_AS_STRING(line.ptr())[n - 1] == '\n' ? 1 : 0);
      }
      waiting_.push_back(std::move(out));
    }
  }

  // The next message: at most `most_lines` lines, and (past its first
  // line) about `most_bytes` bytes of text.
  py::dict next(long long most_lines, long long most_bytes) {
    py::list data, cut;
    long long used = 0, text = 0;
    py::ssize_t count = 0;
    if (form_ == Form::line) most_lines = 1;
    while (!waiting_.empty() && count < most_lines) {
      const OutLine& line = waiting_.front();
      long long cost = static_cast<long long>(line.json) + 1 + (line.whole >= 0 ? 48 : 0);
      if (count > 0 && (used + cost > room_ || text >= most_bytes)) break;
      if (line.whole >= 0) cut.append(py::make_tuple(count, line.whole, line.shown));
      data.append(line.text);
      used += cost;
      text += static_cast<long long>(line.raw);
      pos = pos >= 0 && line.file_bytes >= 0 ? pos + line.file_bytes : -1;
      ++count;
      waiting_.pop_front();
    }
    py::dict message;
    message["cmd"] = reply_.cmd;
    if (form_ == Form::line) {
      message["data"] = data[py::int_(0)];
      for (auto pair : reply_.extra) message[pair[py::int_(0)]] = pair[py::int_(1)];
    } else {
      for (auto pair : reply_.extra) message[pair[py::int_(0)]] = pair[py::int_(1)];
      if (form_ == Form::whole) {
        message["data"] = py::str("").attr("join")(data);
      } else {
        message["data"] = data;
        message["first_line"] = line_no;
        message["batch"] = true;
      }
    }
    if (py::len(cut) > 0) message["truncated"] = cut;
    line_no += count;
    return message;
  }

  // The end of a finished stretch, for a client with opts.
  py::dict done() const {
    py::dict message;
    message["cmd"] = reply_.cmd;
    for (auto pair : reply_.extra) message[pair[py::int_(0)]] = pair[py::int_(1)];
    if (form_ == Form::batch) {
      message["data"] = py::list();
      message["first_line"] = line_no;
      message["batch"] = true;
    } else {
      message["data"] = py::str("");
    }
    message["done"] = true;
    return message;
  }

  long long line_no;
  // Where the first line waiting starts in the file (-1: not known).
  long long pos = -1;

 private:
  LineReply reply_;
  Form form_;
  long long room_;
  std::deque<OutLine> waiting_;
};

// A name a client gives (or a section's log) in the run directory: the
// directory as given, and the name made absolute in it (an absolute name
// stays as it is). Where it leads is judged when it is opened, beneath the
// directory (SliceLines, the run-information handler).
struct RunPath {
  std::string dir;
  std::string path;
};

RunPath run_path(const py::object& self, const py::object& name) {
  py::object runinfo_dir = self.attr("runinfo_dir");
  std::string dir = pyhost::as_str(runinfo_dir).cast<std::string>();
  std::string joined = pyhost::as_str(runinfo_dir.attr("__truediv__")(name)).cast<std::string>();
  std::error_code ec;
  return {dir, std::filesystem::absolute(joined, ec).string()};
}

std::string outside_refusal(const RunPath& at) {
  return "refusing to read '" + at.path + "': it lies outside the run directory '" + at.dir + "'";
}

// What reads a directory of the run for a client (a lookup of a file by
// its file_id that is neither at its name nor held open, a tail looking
// for the files that had its name) takes the client's turn: a client's
// reads go one at a time, and at most kLookupWorkers of all clients' at
// once, each client waiting in line for its next. A directory of many
// entries costs milliseconds of the system's time to read; ids that match
// nothing (forged, or of files long gone) so cost their sender's time,
// never the loop's nor the other clients'. The turn ends when the read
// does, also where its asker went away meanwhile. `start()` gives what to
// await in the turn (a coroutine, a future).
pyhost::Coro in_turn(Globals g, py::object self, py::object sid, py::object start) {
  py::object asyncio = g["asyncio"];
  py::object locks = self.attr("_lookups");
  py::object lock = get(locks, sid);
  if (lock.is_none()) {
    lock = asyncio.attr("Lock")();
    pyhost::put(locks, sid, lock);
  }
  py::object all = self.attr("_lookups_at_once");
  if (all.is_none()) {
    all = asyncio.attr("Semaphore")(kLookupWorkers);
    self.attr("_lookups_at_once") = all;
  }
  py::object mine = lock.attr("acquire")();
  co_await pyhost::await(std::move(mine));
  py::object running;
  try {
    py::object waiting = all.attr("acquire")();
    co_await pyhost::await(std::move(waiting));
    try {
      running = asyncio.attr("ensure_future")(start());
    } catch (...) {
      all.attr("release")();
      throw;
    }
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  running.attr("add_done_callback")(py::cpp_function([lock, all](py::object finished) {
    all.attr("release")();
    lock.attr("release")();
    // Nobody may be left to read its outcome.
    if (!truthy(finished.attr("cancelled")())) finished.attr("exception")();
  }));
  py::object shielded = asyncio.attr("shield")(running);
  py::object result = co_await pyhost::await(std::move(shielded));
  co_return result;
}

// `call()` on a worker thread of the loop's default executor: an open by
// name, which a client can ask for again and again, never runs on the loop.
py::object off_loop(const Globals& g, const py::object& call) {
  return g["asyncio"].attr("get_running_loop")().attr("run_in_executor")(py::none(), call);
}

// A lookup by identity in the client's turn, on a worker thread of the
// server's own pool (never on the loop): `call()`'s result. A lookup goes
// there only once the file was not found where no directory is read (at
// its name, or held open here: as an open by name, off_loop, in no turn),
// so that one whose file is there waits for no other client's lookups.
pyhost::Coro look_up(Globals g, py::object self, py::object sid, py::object call) {
  py::cpp_function start([g, self, call]() {
    py::object pool = self.attr("_lookup_pool");
    if (pool.is_none()) {
      pool = py::module_::import("concurrent.futures")
                 .attr("ThreadPoolExecutor")(py::arg("max_workers") = kLookupWorkers,
                                             py::arg("thread_name_prefix") = "zerith-lookup");
      self.attr("_lookup_pool") = pool;
    }
    return g["asyncio"].attr("get_running_loop")().attr("run_in_executor")(pool, call);
  });
  py::object turn = pyhost::to_python(in_turn(g, self, sid, start), "in_turn");
  py::object result = co_await pyhost::await(std::move(turn));
  co_return result;
}

// Tells the client where a tail starts: {"cmd": "tail_start", "data", "filename"}.
py::object announce_start(const py::object& self, const py::object& sid, const py::object& file,
                          py::handle start) {
  py::dict reply;
  reply["cmd"] = "tail_start";
  reply["data"] = start;
  reply["filename"] = file;
  return emit(self, reply, sid);
}

// {"cmd": "tail_file", "event_name", "name", "data": {"state", "next_line"}}:
// the followed file went away ("gone", the number of its first line not
// sent; "lost": the lines from there on cannot be read), or a file of its
// name is followed from its first line ("new", with its "file_id";
// "truncated": the file was cut below what was read, or no longer holds
// what the client had, and is followed again; "skipped": files that had
// the name in between could not be read). "maybe", with "lost" or
// "skipped": whether there are such lines at all cannot be told (the old
// file is gone and nothing says how far it went; a file passed over may
// have had the name before the client's, its times being a copy's own).
struct FileState {
  const char* state;
  long long next_line = -1;
  bool lost = false;
  bool truncated = false;
  bool skipped = false;
  bool maybe = false;
  py::object file_id = py::none();
};

py::dict file_state(const Tail& tail, const FileState& said) {
  py::dict data;
  data["state"] = said.state;
  if (said.next_line >= 0) data["next_line"] = said.next_line;
  if (!said.file_id.is_none()) data["file_id"] = said.file_id;
  if (said.lost) data["lost"] = true;
  if (said.truncated) data["truncated"] = true;
  if (said.skipped) data["skipped"] = true;
  if (said.maybe) data["maybe"] = true;
  py::dict reply;
  reply["cmd"] = "tail_file";
  reply["event_name"] = tail.event_name;
  reply["name"] = tail.record_name;
  reply["data"] = data;
  return reply;
}

// Where a growing file's tail stands: the next byte to read, None while it
// reads no file.
long long next_bytes_of(const py::object& lines) {
  py::object at = lines.attr("next_bytes");
  return at.is_none() ? -1 : at.cast<long long>();
}

// One running tail: what it reads, the lines waiting to go out, and what
// its client has been told of the file.
struct Following {
  Following(Globals globals, py::object server, py::object client, Tail followed, TailSlot* its_slot,
            Form its_form)
      : g(std::move(globals)), self(std::move(server)), sid(std::move(client)), tail(std::move(followed)),
        slot(its_slot), form(its_form), resumed(its_slot->resumed()) {}

  Globals g;
  py::object self, sid;
  Tail tail;
  TailSlot* slot;
  Form form;
  long long resumed;                  // the line a replaced tail had reached, -1
  std::unique_ptr<SliceLines> slice;  // a finished stretch's lines
  py::object lines = py::none();      // a growing file's (the handler's tail)
  std::optional<Outgoing> out;
  bool gone_told = false;           // "gone" said of the file now read
  bool ended = false;               // nothing more to send
  py::object stopped = py::none();  // the stop record that ended it

  py::object check() const {
    return self.attr("_check_stop")(sid, tail.record_name, tail.event_name);
  }
  py::object say(const FileState& said) const { return emit(self, file_state(tail, said), sid); }
};

// A finished stretch: its lines from where the client asks, told first
// where they start.
pyhost::Coro open_stretch(Following* f) {
  const TailOptions& opts = f->tail.options;
  long long start = f->tail.start.is_none() ? 0 : f->tail.start.cast<long long>();
  long long from = f->tail.reading.begin_line;
  long long last = opts.tail.is_none() ? 0 : opts.tail.cast<long long>();
  if (from < 0) {
    from = !opts.from_line.is_none() ? opts.from_line.cast<long long>() : opts.tail.is_none() ? 0 : -1;
  }
  if (from >= 0 && f->resumed > from) from = f->resumed;
  auto slice = [f, start]() {
    const Tail::Reading& r = f->tail.reading;
    return std::make_unique<SliceLines>(r.root, r.path, r.refusal, start, r.end, false);
  };
  f->slice = slice();
  py::object seeking = f->slice->seek(from, last);
  long long line_no = (co_await pyhost::await(std::move(seeking))).cast<long long>();
  if (line_no < f->resumed) {
    f->slice = slice();
    py::object again = f->slice->seek(f->resumed, 0);
    line_no = (co_await pyhost::await(std::move(again))).cast<long long>();
  }
  if (f->tail.reading.announce) {
    py::dict started;
    started["start_bytes"] = f->slice->position();
    started["first_line"] = line_no;
    py::object sending = announce_start(f->self, f->sid, f->tail.file, started);
    co_await pyhost::await(std::move(sending));
  }
  f->out.emplace(f->g, f->tail.line, f->form, line_no);
  co_return py::none();
}

// A growing file: the file to go on in, and where. A client that had lines
// of a file (opts.file_id) goes on in that file, under whatever name it
// lies in the directory now (or while the viewer still holds it open), and
// only where it still holds the lines the client had (fewer lines than
// that, or other bytes before the client's next line, opts.next_bytes and
// opts.digest: cut or refilled meanwhile, it is followed again from its
// first line); the lines of a rotated file are never taken from the file
// that took its name. No file to follow yet (the name leads to none, or the
// client's file is nowhere): the client is told at once ("gone"; its lines
// from its next one on "lost" when it had lines of a file), and a file of
// the name is then waited for as one gone while followed.
pyhost::Coro find_file(Following* f) {
  const TailOptions& opts = f->tail.options;
  py::object handler = f->self.attr("runinfo_handler");
  py::object tail_start;
  long long line_no = 0;
  bool missing = false, lost = false, cut = false;
  bool told = false;  // whether the client's file is known to have held more than it had
  try {
    py::object from_line = opts.tail.is_none() && opts.from_line.is_none() ? py::object(py::int_(0))
                                                                           : opts.from_line;
    if (f->resumed >= 0 && opts.tail.is_none() &&
        (from_line.is_none() || from_line.cast<long long>() < f->resumed)) {
      from_line = py::int_(f->resumed);
    }
    py::object opening = f->g["partial"](
        handler.attr("tailing_file"), f->tail.file, py::arg("start_bytes") = f->tail.start,
        py::arg("file_id") = opts.file_id, py::arg("wait") = f->tail.reading.renewable,
        py::arg("next_bytes") = opts.next_bytes, py::arg("digest") = opts.digest);
    // The name's walk, as every open a client can ask for again and again,
    // runs off the loop (no directory is read: no turn to wait); so does
    // the look for the file of an id at its name or among those held open.
    py::object walk = opts.file_id.is_none() ? opening
                                             : f->g["partial"](opening, py::arg("beside") = false);
    py::object building = off_loop(f->g, walk);
    f->lines = co_await pyhost::await(std::move(building));
    if (!opts.file_id.is_none() && f->lines.attr("file_id").is_none()) {
      py::object closing = f->lines.attr("aclose")();
      f->lines = py::none();
      co_await pyhost::await(std::move(closing));
      py::object looking = pyhost::to_python(look_up(f->g, f->self, f->sid, opening), "look_up");
      f->lines = co_await pyhost::await(std::move(looking));
    }
    long long asked = from_line.is_none() ? 0 : from_line.cast<long long>();
    if (f->lines.attr("file_id").is_none()) {
      missing = true;
      lost = truthy(f->lines.attr("lost")) || (opts.file_id.is_none() && asked > 0);
      line_no = asked;
      if (truthy(f->lines.attr("lost"))) {
        // Its compressed copy tells how far it went: no further than the
        // client had (nothing is missing), or further.
        // (It reads the name's directory: in the client's turn.)
        py::object looking = pyhost::to_python(
            in_turn(f->g, f->self, f->sid, f->lines.attr("copy_holds_more")), "in_turn");
        py::object more = co_await pyhost::await(std::move(looking));
        if (!more.is_none()) lost = told = truthy(more);
      }
    } else {
      py::object asking;
      if (opts.given || f->resumed >= 0) {
        asking = f->lines.attr("start_at")(py::arg("tail") = opts.tail, py::arg("from_line") = from_line);
      } else {
        asking = f->lines.attr("start_at")();
      }
      tail_start = co_await pyhost::await(std::move(asking));
      // The last N lines, but none the replaced tail had sent.
      if (f->resumed >= 0 && get(tail_start, "first_line", py::int_(0)).cast<long long>() < f->resumed) {
        py::object again = f->lines.attr("start_at")(py::arg("from_line") = f->resumed);
        tail_start = co_await pyhost::await(std::move(again));
      }
      long long first = get(tail_start, "first_line", py::int_(0)).cast<long long>();
      bool holds = true;
      if (!opts.file_id.is_none() && !from_line.is_none()) {
        if (first < asked) {
          holds = false;  // fewer lines than the client had
        } else if (!opts.next_bytes.is_none()) {
          long long at = opts.next_bytes.cast<long long>();
          bool same_line = asked == opts.from_line.cast<long long>();
          if (same_line && item(tail_start, "start_bytes").cast<long long>() != at) {
            holds = false;
          } else {
            holds = false;  // a check that cannot be made: the file is not taken for the client's
            try {
              py::object looking = f->lines.attr("holds")(at, opts.digest);
              holds = truthy(co_await pyhost::await(std::move(looking)));
            } catch (...) {
              py::error_already_set error = pyhost::as_python_error(std::current_exception());
              if (!error.matches(PyExc_Exception)) throw error;
              debug(f->g, format_error(f->g, error));
            }
          }
        }
      }
      if (!holds && !truthy(f->lines.attr("at_name"))) {
        // Found beside the name by its identity, it holds other lines than
        // the client had: another file on the old one's inode (where no
        // birth time tells them apart), none of the client's.
        f->lines.attr("lose")();
        lost = missing = true;
        line_no = asked;
      } else if (!holds) {
        cut = lost = missing = true;
        line_no = asked;
        py::object restart = f->lines.attr("start_at")(py::arg("from_line") = 0);
        co_await pyhost::await(std::move(restart));
      } else {
        tail_start["file_id"] = f->lines.attr("file_id");
        py::object sending = announce_start(f->self, f->sid, f->tail.file, tail_start);
        co_await pyhost::await(std::move(sending));
      }
    }
  } catch (...) {
    py::error_already_set error = pyhost::as_python_error(std::current_exception());
    if (!error.matches(PyExc_Exception)) throw error;
    // A name refused (it leads out of the run directory, or to no regular
    // file) or that could not be opened (too many links on its way, no
    // permission, ...) is told why, as a read of it would be.
    if (f->lines.is_none() && (error.matches(PyExc_ValueError) || error.matches(PyExc_OSError))) throw error;
    debug(f->g, format_error(f->g, error));
    missing = false;
  }
  if (!tail_start && !missing) {
    if (!f->lines.is_none()) {
      py::object closing = f->lines.attr("aclose")();
      co_await pyhost::await(std::move(closing));
    }
    throw py::value_error("Cannot tail " + pyhost::as_str(f->tail.file).cast<std::string>() +
                          ": no start offset is available.");
  }
  if (missing) {
    py::object telling =
        f->say({.state = "gone", .next_line = line_no, .lost = lost, .maybe = lost && !told});
    co_await pyhost::await(std::move(telling));
    f->gone_told = true;
    if (cut && f->tail.reading.renewable) {
      py::object renewing = f->say({.state = "new", .truncated = true, .file_id = f->lines.attr("file_id")});
      co_await pyhost::await(std::move(renewing));
      line_no = 0;
      f->gone_told = false;
    } else if (cut) {
      f->ended = true;
    }
  } else {
    line_no = get(tail_start, "first_line", py::int_(0)).cast<long long>();
  }
  f->out.emplace(f->g, f->tail.line, f->form, line_no);
  f->out->pos = next_bytes_of(f->lines);
  co_return py::none();
}

// The growing file went away, every line of it sent. The client is told
// (but not of a file that had the name in between, read to its end on the
// way to the file there now), and a file of the same name is followed from
// its first line once there is one, as `tail -F` does; files that had the
// name in between come first. Gives whether the tail goes on.
pyhost::Coro file_went_away(Following* f) {
  if (!f->gone_told && !truthy(f->lines.attr("between"))) {
    py::object telling = f->say({.state = "gone", .next_line = f->out->line_no});
    co_await pyhost::await(std::move(telling));
    f->gone_told = true;
  }
  if (!f->tail.reading.renewable) {
    f->ended = true;
    co_return py::bool_(false);
  }
  bool was_cut = truthy(f->lines.attr("truncated"));
  for (;;) {
    py::object record = f->check();
    if (truthy(record)) {
      f->stopped = record;
      co_return py::bool_(false);
    }
    // Looking for the files that had the name reads its directory.
    py::object looking = pyhost::to_python(in_turn(f->g, f->self, f->sid, f->lines.attr("renewed")), "in_turn");
    if (truthy(co_await pyhost::await(std::move(looking)))) break;
    py::object pausing = pyhost::to_python(pause(f->g, kRenewPoll));
    co_await pyhost::await(std::move(pausing));
  }
  bool skipped = truthy(f->lines.attr("skipped"));
  py::object telling = f->say({.state = "new", .truncated = was_cut, .skipped = skipped,
                               .maybe = skipped && truthy(f->lines.attr("skipped_guessed")),
                               .file_id = f->lines.attr("file_id")});
  co_await pyhost::await(std::move(telling));
  f->out->line_no = 0;
  f->out->pos = 0;
  f->gone_told = false;
  f->slot->reached(0);
  co_return py::bool_(true);
}

// The next lines into the outgoing queue. Gives false when there is nothing
// to send now (none written, or the tail ended or stopped).
pyhost::Coro take_lines(Following* f) {
  long long count = limit(f->g, kBatchLines);
  long long bytes = std::min(limit(f->g, kBatchBytes), kMessageBytes);
  long long line_bytes = limit(f->g, kLineBytes);
  if (f->slice) {
    py::object taking = f->slice->take(count, bytes, line_bytes);
    SliceTake got = SliceLines::taken(co_await pyhost::await(std::move(taking)));
    f->out->add(got.lines, got.whole, line_bytes, got.sizes);
    if (got.ended) {
      f->ended = true;
      f->slice.reset();
    }
    co_return py::bool_(!f->out->empty());
  }
  py::object taking = f->lines.attr("next_batch")(count, bytes, py::arg("line_bytes") = line_bytes,
                                                  py::arg("patience") = kRenewPoll);
  py::object got = co_await pyhost::await(std::move(taking));
  if (PyBool_Check(got.ptr())) {
    // Nothing written for a while: a tail stopped meanwhile ends now rather
    // than at a next line that may never come.
    py::object record = f->check();
    if (truthy(record)) f->stopped = record;
    co_return py::bool_(false);
  }
  if (!got.is_none() && py::len(got[py::int_(0)]) > 0) {
    f->out->add(got[py::int_(0)], got[py::int_(1)], line_bytes, got[py::int_(2)]);
    co_return py::bool_(true);
  }
  if (!got.is_none()) {
    // Its name leads to no file now: the client is told, and what the job
    // still writes into it is sent on, numbered on.
    if (!f->gone_told && !truthy(f->lines.attr("between"))) {
      py::object telling = f->say({.state = "gone", .next_line = f->out->line_no});
      co_await pyhost::await(std::move(telling));
      f->gone_told = true;
    }
    co_return py::bool_(false);
  }
  py::object renewing = pyhost::to_python(file_went_away(f), "file_went_away");
  co_await pyhost::await(std::move(renewing));
  co_return py::bool_(false);
}

// A client that reads slower than the file grows: the tail waits; held back
// for kLagAfter it is told it lags and goes on from the end of the file;
// reading nothing for kDropAfter, it is disconnected. Gives false when the
// client was dropped.
pyhost::Coro wait_for_room(Following* f, Outbox* outbox) {
  double held_since = 0;
  bool lagged = false;
  while (outbox->full(limit(f->g, kMaxUnsent))) {
    double t = now();
    if (held_since == 0) held_since = t;
    if (!lagged && !f->tail.reading.finished && t - held_since >= limit(f->g, kLagAfter)) {
      // It goes on from the end first, and says so after: what is written
      // once the client (or the log) has been told is sent.
      Outgoing& out = *f->out;
      long long resume_line = out.line_no;
      long long passed = out.waiting();
      out.drop();
      py::object skipping = f->lines.attr("skip_to_end")();
      long long skipped = (co_await pyhost::await(std::move(skipping))).cast<long long>();
      out.line_no += passed + skipped;
      out.pos = next_bytes_of(f->lines);
      f->slot->reached(out.line_no);
      lagged = true;
      py::dict data;
      data["resume_line"] = resume_line;
      py::dict reply;
      reply["cmd"] = "lagging";
      reply["event_name"] = f->tail.event_name;
      reply["name"] = f->tail.record_name;
      reply["data"] = data;
      debug(f->g, py::str("Live-view client {} lags on {} {}: went on from the end, line {}.")
                      .attr("format")(f->sid, f->tail.event_name, f->tail.record_name, out.line_no));
      py::object sending = emit(f->self, reply, f->sid);
      co_await pyhost::await(std::move(sending));
    }
    if (t - held_since >= limit(f->g, kDropAfter)) {
      py::object dropping = pyhost::to_python(drop_client(f->g, f->self, f->sid));
      co_await pyhost::await(std::move(dropping));
      co_return py::bool_(false);
    }
    py::object pausing = pyhost::to_python(pause(f->g, kRoomPoll));
    co_await pyhost::await(std::move(pausing));
  }
  co_return py::bool_(true);
}

// Sends the lines as they come, in the form the client asked for, until
// the tail finds its record stopped, the file goes away for good, or (a
// finished stretch) its last line is sent. A batch of a growing file says
// where the next line starts and the token of the bytes before it: what a
// client gives back when it comes again (find_file).
pyhost::Coro send_lines(Following* f) {
  Outgoing& out = *f->out;
  Outbox outbox(f->self, f->sid);
  bool marked = f->form == Form::batch && !f->slice && !f->lines.is_none();
  double last_sent = 0;
  bool sent_any = false;
  while (true) {
    if (f->form == Form::batch) {
      // At most one batch every kBatchEvery: what is written meanwhile
      // goes together.
      double wait = last_sent + limit(f->g, kBatchEvery) - now();
      if (wait > 0) {
        py::object pausing = pyhost::to_python(pause(f->g, wait));
        co_await pyhost::await(std::move(pausing));
      }
    }
    if (out.empty()) {
      if (f->ended || !f->stopped.is_none()) break;
      py::object taking = pyhost::to_python(take_lines(f), "take_lines");
      co_await pyhost::await(std::move(taking));
      if (!f->stopped.is_none()) break;
      if (out.empty()) continue;
    }
    py::object room = pyhost::to_python(wait_for_room(f, &outbox), "wait_for_room");
    if (!truthy(co_await pyhost::await(std::move(room)))) co_return py::none();  // dropped
    if (out.empty()) continue;  // dropped while lagging

    py::object record = f->check();
    if (truthy(record)) {
      f->stopped = record;
      break;
    }
    py::dict reply = out.next(limit(f->g, kBatchLines), limit(f->g, kBatchBytes));
    if (marked && out.pos >= 0) {
      py::object marking = f->lines.attr("mark")(out.pos);
      py::object token = co_await pyhost::await(std::move(marking));
      reply["next_bytes"] = out.pos;
      reply["digest"] = token;
    }
    // Counted as sent from here: a replacing tail goes on after it.
    f->slot->reached(out.line_no);
    py::object sending = emit(f->self, reply, f->sid);
    co_await pyhost::await(std::move(sending));
    last_sent = now();
    sent_any = true;
  }
  // The end of a finished stretch: said to a client with opts, and an
  // empty log is still one message to a client without.
  if (f->ended && f->tail.reading.finished && (f->form != Form::whole || !sent_any)) {
    py::dict last = f->form == Form::whole ? out.next(1, 0) : out.done();
    py::object sending = emit(f->self, last, f->sid);
    co_await pyhost::await(std::move(sending));
  }
  co_return py::none();
}

// Sends a tail's start and then its lines, in the form the client asked
// for, until the tail finds its record stopped, the file goes away, or (a
// finished stretch) its last line is sent. Gives (the stop record or None,
// the number of the next line not sent).
pyhost::Coro follow(Globals g, py::object self, py::object sid, Tail tail) {
  TailSlot slot(g, self, sid, tail.event_name, tail.record_name);
  self.attr("_start_tailing")(sid, tail.record_name, tail.event_name);
  // A finished stretch's record goes with it: nothing will stop it later.
  std::optional<OwnRecord> own;
  if (tail.reading.finished) own.emplace(self, sid, tail.event_name, tail.record_name);
  Form form = tail.reading.whole ? Form::whole : tail.options.batch ? Form::batch : Form::line;
  Following f(g, self, sid, std::move(tail), &slot, form);

  std::exception_ptr failed;
  try {
    py::object opening = f.tail.reading.finished ? pyhost::to_python(open_stretch(&f), "open_stretch")
                                                  : pyhost::to_python(find_file(&f), "find_file");
    co_await pyhost::await(std::move(opening));
    slot.reached(f.out->line_no);
    py::object sending = pyhost::to_python(send_lines(&f), "send_lines");
    co_await pyhost::await(std::move(sending));
  } catch (...) {
    failed = std::current_exception();
  }
  // A stream left before its end (stopped, failed, cancelled) is closed now,
  // not whenever the collector finds it: it holds an open file.
  if (!f.lines.is_none()) {
    py::object aclose = pyhost::optional_attr(f.lines, "aclose");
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
  co_return py::make_tuple(f.stopped, f.out ? f.out->line_no : 0);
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

// A file identity a client hands back: a text (None when absent) that has
// a UTF-8 form; an identity is never anything else.
py::object file_id_of(py::object value) {
  if (value.is_none()) return value;
  if (!PyUnicode_Check(value.ptr())) throw py::type_error("file_id must be a string");
  pyhost::utf8_of(value, "file_id");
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
  options.file_id = file_id_of(get(opts, "file_id"));
  options.next_bytes = line_count(get(opts, "next_bytes"), "next_bytes", -1);
  options.digest = get(opts, "digest");
  if (!options.digest.is_none() && !PyUnicode_Check(options.digest.ptr())) {
    throw py::type_error("digest must be a string");
  }
  // Both or neither, and only of a file named.
  if (options.next_bytes.is_none() != options.digest.is_none() ||
      (!options.next_bytes.is_none() && (options.file_id.is_none() || options.from_line.is_none()))) {
    options.next_bytes = options.digest = py::none();
  }
  options.batch = truthy(get(opts, "batch"));
  return options;
}

pyhost::Coro tail_file(Globals g, py::object self, py::object sid, py::object message,
                       const char* event, const char* name_key) {
  py::object name = has(message, py::str("data")) ? item(message, "data") : py::str(kDefaultName);
  if (PyUnicode_Check(name.ptr())) pyhost::utf8_of(name, "the file name");
  py::str event_name(event);
  Tail tail{name, event_name, name, py::none(),
            LineReply{event_name, pairs({{name_key, name}})}, tail_options(g, message), {}};
  py::object following = pyhost::to_python(follow(g, self, sid, std::move(tail)), "follow");
  co_await pyhost::await(std::move(following));
  co_return py::none();
}

// One page of lines of a file's stretch [start, end) (end -1: the file's
// end), from line `from` on, at most `count` lines and no more than one
// message holds (`room` bytes of JSON): (lines, [[index, whole size, bytes
// shown] of each cut line]). In a growing file a last line counts once its line
// break is written.
pyhost::Coro page_of_lines(Globals g, SliceLines* slice, long long from, long long count, long long room) {
  py::object seeking = slice->seek(from, 0);
  co_await pyhost::await(std::move(seeking));
  py::list lines, cut;
  // No count: as many as a message holds.
  if (count <= 0) count = limit(g, kMaxLines);
  long long line_bytes = limit(g, kLineBytes);
  py::object taking = slice->take(count, kMessageBytes, line_bytes);
  SliceTake got = SliceLines::taken(co_await pyhost::await(std::move(taking)));
  long long used = 0;
  for (size_t i = 0; i < py::len(got.lines); ++i) {
    long long known = py::cast<long long>(got.whole[py::int_(i)]);
    long long size = py::cast<long long>(got.sizes[py::int_(i)]);
    OutLine line = fit_line(got.lines[i], line_bytes, room - 48, known, size);
    long long cost = static_cast<long long>(line.json) + 1 + (line.whole >= 0 ? 48 : 0);
    if (i > 0 && used + cost > room) break;
    if (line.whole >= 0) cut.append(py::make_tuple(i, line.whole, line.shown));
    lines.append(line.text);
    used += cost;
  }
  co_return py::make_tuple(lines, cut);
}

// A slice's end from its start and size (a size of 0 or less, or none,
// runs to the end of the file).
long long slice_end(const py::object& start, const py::object& size) {
  if (size.is_none() || size.cast<long long>() <= 0) return -1;
  return (start.is_none() ? 0 : start.cast<long long>()) + size.cast<long long>();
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
    // The stopped tail sends nothing more and ends at its next line (or
    // within kRenewPoll where none is written); until then it no longer
    // takes one of the client's places.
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
  if (PyUnicode_Check(log_file.ptr())) pyhost::utf8_of(log_file, "the log file's name");
  TailOptions options = tail_options(g, message);

  // A section the server has seen end has ended, whatever the client holds:
  // a client that was cut off meanwhile missed its end.
  py::object seen_ended = get(self.attr("_ended_sections"), section_id);
  if (!seen_ended.is_none() && !paged(section)) {
    py::dict current(section);
    for (const char* key : {"result", "stop_time", "log_start", "log_size"}) {
      if (has(seen_ended, py::str(key))) current[key] = item(seen_ended, key);
    }
    section = current;
  }

  bool tail = !paged(section) &&
              (equals(get(section, "result"), "running") || get(section, "stop_time").is_none());
  long long handed_over = -1;
  if (tail) {
    py::str event_name("section_log");
    Tail following{section_id, event_name, log_file, get(section, "log_start"),
                   LineReply{event_name, pairs({{"section_id", section_id},
                                                {"status", py::str("running")}})},
                   options, {}};
    following.reading.renewable = false;
    py::object tailing = pyhost::to_python(follow(g, self, sid, std::move(following)), "follow");
    py::object ended = co_await pyhost::await(std::move(tailing));
    py::object record = ended[py::int_(0)];
    // The broadcast that stopped the tail hands over the finished section.
    if (PyDict_Check(record.ptr())) {
      py::object stopped = get(record, "data");
      if (truthy(stopped)) {
        section = stopped;
        handed_over = ended[py::int_(1)].cast<long long>();
      }
    }
  }
  if (equals(item(section, "result"), "running") && !paged(section)) co_return py::none();

  if (log_file.is_none()) {
    throw py::value_error(py::str("Logs file of section {} is not provided.")
                              .attr("format")(section_id)
                              .cast<std::string>());
  }
  // The name comes from a client: it is taken in the run directory, and
  // nothing outside it is read.
  RunPath at = run_path(self, log_file);
  std::string refusal = py::str("Logs file of section {} lies outside the run directory.")
                            .attr("format")(section_id)
                            .cast<std::string>();

  py::object log_start = get(section, "log_start");
  long long start = log_start.is_none() ? 0 : log_start.cast<long long>();
  if (start < 0) throw py::value_error("negative seek position " + std::to_string(start));
  long long end = slice_end(log_start, get(section, "log_size"));
  if (paged(section)) {
    // A page is one message: bounded as other line counts a client gives,
    // and by the size of a message.
    py::object limit = has(section, py::str("limit")) ? item(section, "limit") : py::int_(20);
    limit = line_count(limit, "limit", liveview::limit(g, kMaxLines));
    if (limit.is_none()) limit = py::int_(20);
    py::object offset = has(section, py::str("offset")) ? item(section, "offset") : py::int_(0);
    long long from = offset.is_none() ? 0 : std::max(offset.cast<long long>(), 0LL);
    py::dict reply;
    reply["cmd"] = "section_log";
    reply["section_id"] = section_id;
    reply["status"] = item(section, "result");
    long long room = kMessageBytes - json_size(g, reply) - 256;
    SliceLines slice(at.dir, at.path, refusal, start, end, false);
    py::object reading =
        pyhost::to_python(page_of_lines(g, &slice, from, limit.cast<long long>(), room));
    py::object page = co_await pyhost::await(std::move(reading));
    reply["data"] = page[py::int_(0)];
    reply["offset"] = offset;
    reply["limit"] = limit;
    if (py::len(page[py::int_(1)]) > 0) reply["truncated"] = page[py::int_(1)];
    py::object sending = emit(self, reply, sid);
    co_await pyhost::await(std::move(sending));
    co_return py::none();
  }

  // The finished section's lines go as a tail's do, in messages of bounded
  // size: to a client with opts from where it asks (after a hand-over, from
  // the first line its tail had not sent), and then a last message with
  // "done"; to a client without, the whole log, in as few messages as fit.
  py::str event_name("section_log");
  Tail finished{section_id, event_name, log_file, log_start,
                LineReply{event_name, pairs({{"section_id", section_id},
                                             {"status", item(section, "result")}})},
                options, {}};
  finished.reading.path = at.path;
  finished.reading.root = at.dir;
  finished.reading.refusal = refusal;
  finished.reading.finished = true;
  finished.reading.end = end;
  finished.reading.whole = !options.given;
  finished.reading.begin_line = !options.given ? 0 : handed_over;
  finished.reading.announce = options.given && handed_over < 0;
  py::object sending = pyhost::to_python(follow(g, self, sid, std::move(finished)), "follow");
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
  // Its end, for a client that asks to follow it after missing the end.
  if (!get(section, "stop_time").is_none() && !equals(get(section, "result"), "running")) {
    pyhost::put(self.attr("_ended_sections"), pyhost::as_str(id), section);
  }
}

pyhost::Coro liveview_read_lines(Globals g, py::object self, py::object sid, py::object message) {
  py::object data = item(message, "data");
  if (!PyDict_Check(data.ptr())) throw py::type_error("read_lines takes an object as data");
  py::object kind = item(data, "kind");
  py::object name = get(data, "name");
  py::object from_line = line_count(get(data, "from_line", py::int_(0)), "from_line", -1);
  py::object most = line_count(get(data, "limit", py::int_(500)), "limit", limit(g, kMaxLines));
  // The file the client shows (a tail's file_id): its lines only, wherever
  // it lies now, and only while it holds what the client was sent up to
  // next_bytes (the token `digest`).
  py::object file_id = file_id_of(get(data, "file_id"));
  if (PyUnicode_Check(name.ptr())) pyhost::utf8_of(name, "the name");
  py::object next_bytes = line_count(get(data, "next_bytes"), "next_bytes", -1);
  py::object digest = get(data, "digest");
  if (!digest.is_none() && !PyUnicode_Check(digest.ptr())) throw py::type_error("digest must be a string");
  if (next_bytes.is_none() || digest.is_none() || file_id.is_none()) next_bytes = digest = py::none();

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
  RunPath at = run_path(self, pyhost::as_str(path));
  long long start = log_start.is_none() ? 0 : log_start.cast<long long>();
  if (start < 0) throw py::value_error("negative seek position " + std::to_string(start));
  long long end = slice_end(log_start, log_size);
  py::dict reply;
  reply["cmd"] = "read_lines";
  reply["kind"] = kind;
  reply["name"] = name;
  reply["first_line"] = from_line;
  if (!file_id.is_none()) reply["file_id"] = file_id;
  long long room = kMessageBytes - json_size(g, reply) - 256;

  std::unique_ptr<SliceLines> slice;
  if (file_id.is_none()) {
    slice = std::make_unique<SliceLines>(at.dir, at.path, outside_refusal(at), start, end, end < 0);
  } else {
    py::object open_file = self.attr("runinfo_handler").attr("open_file");
    py::object opening = g["partial"](open_file, pyhost::as_str(path), file_id);
    py::object quick = off_loop(g, g["partial"](opening, py::arg("beside") = false));
    py::object opened = co_await pyhost::await(std::move(quick));
    if (opened.is_none()) {
      py::object looking = pyhost::to_python(look_up(g, self, sid, opening), "look_up");
      opened = co_await pyhost::await(std::move(looking));
    }
    if (!opened.is_none()) slice = std::make_unique<SliceLines>(opened.cast<int>(), at.path, start, end, end < 0);
  }
  bool lost = !slice;
  if (slice) {
    // A line still being written is not one yet: the tail gives it once its
    // line break is there.
    py::object reading = pyhost::to_python(
        page_of_lines(g, slice.get(), from_line.cast<long long>(), most.cast<long long>(), room));
    py::object page = co_await pyhost::await(std::move(reading));
    // Looked at after the read: bytes the client had still there then
    // mean the lines read were of the file it had.
    if (!next_bytes.is_none()) {
      // A token without a UTF-8 form is none the server made: the file
      // cannot be shown to hold what the client had.
      std::optional<std::string> token = pyhost::utf8_if_any(digest);
      lost = true;
      if (token) {
        py::object looking = slice->holds(next_bytes.cast<long long>(), *token);
        lost = !truthy(co_await pyhost::await(std::move(looking)));
      }
    }
    if (!lost) {
      reply["data"] = page[py::int_(0)];
      if (py::len(page[py::int_(1)]) > 0) reply["truncated"] = page[py::int_(1)];
    }
  }
  if (lost) {
    // Its lines cannot be read any more: none of another file's in their place.
    reply["data"] = py::list();
    reply["lost"] = true;
  }
  py::object sending = emit(self, reply, sid);
  co_await pyhost::await(std::move(sending));
  co_return py::none();
}

}  // namespace zerith::liveview
