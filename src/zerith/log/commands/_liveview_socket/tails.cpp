// Tails: the table of tail records through which a running tail is told to
// stop, the tails of task logs and run files, and section logs (followed
// while the section runs, else sent whole or page by page).
#include "liveview.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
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
    std::string path;  // the file itself, inside the run directory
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
// kMaxTails, and a stopped tail (which ends at its next line, where it
// finds its stop) no longer counts; of those, a client keeps at most
// kMaxTails, the oldest ending first.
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
      waiting_.push_back(fit_line(lines[i], line_bytes, json_most, known, size));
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

 private:
  LineReply reply_;
  Form form_;
  long long room_;
  std::deque<OutLine> waiting_;
};

// The file a client names, inside the run directory (links followed).
std::string inside_run_dir(const py::object& self, const py::object& name) {
  py::object runinfo_dir = self.attr("runinfo_dir");
  std::string dir = pyhost::as_str(runinfo_dir).cast<std::string>();
  std::string path = pyhost::as_str(runinfo_dir.attr("__truediv__")(name)).cast<std::string>();
  if (!pyhost::path_inside(dir, path)) {
    throw py::value_error("refusing to read '" + path + "': it lies outside the run directory '" +
                          dir + "'");
  }
  return path;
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
// "truncated": the file was cut below what was read and is followed again).
py::dict file_state(const Tail& tail, const char* state, long long next_line, bool flag = false,
                    py::object file_id = py::none()) {
  py::dict data;
  data["state"] = state;
  if (next_line >= 0) data["next_line"] = next_line;
  if (!file_id.is_none()) data["file_id"] = file_id;
  if (flag) data[next_line >= 0 ? "lost" : "truncated"] = true;
  py::dict reply;
  reply["cmd"] = "tail_file";
  reply["event_name"] = tail.event_name;
  reply["name"] = tail.record_name;
  reply["data"] = data;
  return reply;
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
  py::object handler = self.attr("runinfo_handler");
  const TailOptions& opts = tail.options;
  long long resumed = slot.resumed();
  Form form = tail.reading.whole ? Form::whole : opts.batch ? Form::batch : Form::line;

  std::unique_ptr<SliceLines> slice;
  py::object lines = py::none();  // a growing file's lines
  long long line_no = 0;
  bool gone_told = false;       // "gone" said of the file now read
  bool ended_at_start = false;  // nothing to send at all
  if (tail.reading.finished) {
    long long start = tail.start.is_none() ? 0 : tail.start.cast<long long>();
    long long from = tail.reading.begin_line;
    long long last = opts.tail.is_none() ? 0 : opts.tail.cast<long long>();
    if (from < 0) {
      from = !opts.from_line.is_none() ? opts.from_line.cast<long long>() : opts.tail.is_none() ? 0 : -1;
    }
    if (from >= 0 && resumed > from) from = resumed;
    slice = std::make_unique<SliceLines>(tail.reading.path, start, tail.reading.end, false);
    py::object seeking = slice->seek(from, last);
    line_no = (co_await pyhost::await(std::move(seeking))).cast<long long>();
    if (line_no < resumed) {
      slice = std::make_unique<SliceLines>(tail.reading.path, start, tail.reading.end, false);
      py::object again = slice->seek(resumed, 0);
      line_no = (co_await pyhost::await(std::move(again))).cast<long long>();
    }
    if (tail.reading.announce) {
      py::dict started;
      started["start_bytes"] = slice->position();
      started["first_line"] = line_no;
      py::object sending = announce_start(self, sid, tail.file, started);
      co_await pyhost::await(std::move(sending));
    }
  } else {
    py::object tail_start;
    // No file to follow yet: the name leads to none, or the file the client
    // had (opts.file_id) is nowhere to be found; its lines from line
    // `line_no` on are then `lost`. A file cut below what the client had
    // read is followed again from its first line (`cut`).
    bool missing = false, lost = false, cut = false;
    try {
      py::object from_line = opts.tail.is_none() && opts.from_line.is_none()
                                 ? py::object(py::int_(0))
                                 : opts.from_line;
      if (resumed >= 0 && opts.tail.is_none() &&
          (from_line.is_none() || from_line.cast<long long>() < resumed)) {
        from_line = py::int_(resumed);
      }
      // A file the client had lines of is followed on, under whatever name
      // it lies in the same directory now: the lines of a rotated file are
      // not taken from the file that took its name.
      lines = handler.attr("tailing_file")(tail.file, py::arg("start_bytes") = tail.start,
                                           py::arg("file_id") = opts.file_id,
                                           py::arg("wait") = tail.reading.renewable);
      long long asked = from_line.is_none() ? 0 : from_line.cast<long long>();
      if (lines.attr("file_id").is_none()) {
        missing = true;
        lost = truthy(lines.attr("lost")) || (opts.file_id.is_none() && asked > 0);
        line_no = asked;
      } else {
        py::object asking;
        if (opts.given || resumed >= 0) {
          asking = lines.attr("start_at")(py::arg("tail") = opts.tail, py::arg("from_line") = from_line);
        } else {
          asking = lines.attr("start_at")();
        }
        tail_start = co_await pyhost::await(std::move(asking));
        // The last N lines, but none the replaced tail had sent.
        if (resumed >= 0 && get(tail_start, "first_line", py::int_(0)).cast<long long>() < resumed) {
          py::object again = lines.attr("start_at")(py::arg("from_line") = resumed);
          tail_start = co_await pyhost::await(std::move(again));
        }
        long long first = get(tail_start, "first_line", py::int_(0)).cast<long long>();
        if (!opts.file_id.is_none() && !from_line.is_none() && first < asked) {
          // Fewer lines than the client had: cut meanwhile.
          cut = true;
          lost = true;
          missing = true;
          line_no = asked;
          py::object restart = lines.attr("start_at")(py::arg("from_line") = 0);
          co_await pyhost::await(std::move(restart));
        } else {
          tail_start["file_id"] = lines.attr("file_id");
          py::object sending = announce_start(self, sid, tail.file, tail_start);
          co_await pyhost::await(std::move(sending));
        }
      }
    } catch (...) {
      py::error_already_set error = pyhost::as_python_error(std::current_exception());
      if (!error.matches(PyExc_Exception)) throw error;
      debug(g, format_error(g, error));
      missing = false;
    }
    if (!tail_start && !missing) {
      if (!lines.is_none()) {
        py::object closing = lines.attr("aclose")();
        co_await pyhost::await(std::move(closing));
      }
      throw py::value_error("Cannot tail " + pyhost::as_str(tail.file).cast<std::string>() +
                            ": no start offset is available.");
    }
    if (missing) {
      // Said at once; a file of the name is then waited for as one gone
      // while followed.
      co_await pyhost::await(emit(self, file_state(tail, "gone", line_no, lost), sid));
      gone_told = true;
      if (cut && tail.reading.renewable) {
        co_await pyhost::await(
            emit(self, file_state(tail, "new", -1, true, lines.attr("file_id")), sid));
        line_no = 0;
        gone_told = false;
      } else if (cut) {
        ended_at_start = true;
      }
    } else {
      line_no = get(tail_start, "first_line", py::int_(0)).cast<long long>();
    }
  }

  slot.reached(line_no);
  Outgoing out(g, tail.line, form, line_no);
  py::object stopped = py::none();
  bool ended = ended_at_start;
  std::exception_ptr failed;
  try {
    py::object check = self.attr("_check_stop");
    Outbox outbox(self, sid);
    double last_sent = 0;
    bool sent_any = false;
    while (true) {
      if (form == Form::batch) {
        // At most one batch every kBatchEvery: what is written meanwhile
        // goes together.
        double wait = last_sent + limit(g, kBatchEvery) - now();
        if (wait > 0) co_await pyhost::await(pyhost::to_python(pause(g, wait)));
      }
      if (out.empty()) {
        if (ended) break;
        long long count = limit(g, kBatchLines);
        long long bytes = std::min(limit(g, kBatchBytes), kMessageBytes);
        long long line_bytes = limit(g, kLineBytes);
        if (slice) {
          py::object taking = slice->take(count, bytes, line_bytes);
          SliceTake got = SliceLines::taken(co_await pyhost::await(std::move(taking)));
          out.add(got.lines, got.whole, line_bytes, got.sizes);
          if (got.ended) {
            ended = true;
            slice.reset();
          }
          if (out.empty()) continue;
        } else {
          py::object taking = lines.attr("next_batch")(count, bytes, py::arg("line_bytes") = line_bytes);
          py::object got = co_await pyhost::await(std::move(taking));
          if (!got.is_none() && py::len(got[py::int_(0)]) > 0) {
            out.add(got[py::int_(0)], got[py::int_(1)], line_bytes, got[py::int_(2)]);
          } else if (!got.is_none()) {
            // Its name leads to no file now: the client is told, and what
            // the job still writes into it is sent on, numbered on.
            if (!gone_told) {
              co_await pyhost::await(emit(self, file_state(tail, "gone", out.line_no), sid));
              gone_told = true;
            }
            continue;
          } else {
            // The file went away, every line of it sent: the client is told,
            // and a file of the same name is followed from its first line
            // once there is one, as `tail -F` does.
            if (!gone_told) {
              co_await pyhost::await(emit(self, file_state(tail, "gone", out.line_no), sid));
              gone_told = true;
            }
            if (!tail.reading.renewable) {
              ended = true;
              break;
            }
            bool was_cut = truthy(lines.attr("truncated"));
            bool renewed = false;
            while (!renewed) {
              py::object record = check(sid, tail.record_name, tail.event_name);
              if (truthy(record)) {
                stopped = record;
                break;
              }
              co_await pyhost::await(pyhost::to_python(pause(g, kRenewPoll)));
              py::object looking = lines.attr("renewed")();
              renewed = truthy(co_await pyhost::await(std::move(looking)));
            }
            if (!renewed) break;
            co_await pyhost::await(
                emit(self, file_state(tail, "new", -1, was_cut, lines.attr("file_id")), sid));
            out.line_no = 0;
            gone_told = false;
            slot.reached(0);
            continue;
          }
        }
      }

      // A client that reads slower than the file grows: the tail waits; held
      // back for kLagAfter it is told it lags and goes on from the end of the
      // file; reading nothing for kDropAfter, it is disconnected.
      double held_since = 0;
      bool lagged = false;
      while (outbox.full(limit(g, kMaxUnsent))) {
        double t = now();
        if (held_since == 0) held_since = t;
        if (!lagged && !tail.reading.finished && t - held_since >= limit(g, kLagAfter)) {
          // It goes on from the end first, and says so after: what is
          // written once the client (or the log) has been told is sent.
          long long resume_line = out.line_no;
          long long passed = out.waiting();
          out.drop();
          py::object skipping = lines.attr("skip_to_end")();
          long long skipped = (co_await pyhost::await(std::move(skipping))).cast<long long>();
          out.line_no += passed + skipped;
          slot.reached(out.line_no);
          lagged = true;
          py::dict data;
          data["resume_line"] = resume_line;
          py::dict reply;
          reply["cmd"] = "lagging";
          reply["event_name"] = tail.event_name;
          reply["name"] = tail.record_name;
          reply["data"] = data;
          debug(g, py::str("Live-view client {} lags on {} {}: went on from the end, line {}.")
                       .attr("format")(sid, tail.event_name, tail.record_name, out.line_no));
          py::object sending = emit(self, reply, sid);
          co_await pyhost::await(std::move(sending));
        }
        if (t - held_since >= limit(g, kDropAfter)) {
          co_await pyhost::await(pyhost::to_python(drop_client(g, self, sid)));
          co_return py::make_tuple(py::none(), out.line_no);
        }
        co_await pyhost::await(pyhost::to_python(pause(g, kRoomPoll)));
      }
      if (out.empty()) continue;  // dropped while lagging

      py::object record = check(sid, tail.record_name, tail.event_name);
      if (truthy(record)) {
        stopped = record;
        break;
      }
      py::dict reply = out.next(limit(g, kBatchLines), limit(g, kBatchBytes));
      // Counted as sent from here: a replacing tail goes on after it.
      slot.reached(out.line_no);
      py::object sending = emit(self, reply, sid);
      co_await pyhost::await(std::move(sending));
      last_sent = now();
      sent_any = true;
    }
    // The end of a finished stretch: said to a client with opts, and an
    // empty log is still one message to a client without.
    if (ended && tail.reading.finished && (form != Form::whole || !sent_any)) {
      py::dict last = form == Form::whole ? out.next(1, 0) : out.done();
      py::object sending = emit(self, last, sid);
      co_await pyhost::await(std::move(sending));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // A stream left before its end (stopped, failed, cancelled) is closed now,
  // not whenever the collector finds it: it holds an open file.
  if (!lines.is_none()) {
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
  co_return py::make_tuple(stopped, out.line_no);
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
  options.file_id = get(opts, "file_id");
  if (!options.file_id.is_none() && !PyUnicode_Check(options.file_id.ptr())) {
    throw py::type_error("file_id must be a string");
  }
  options.batch = truthy(get(opts, "batch"));
  return options;
}

pyhost::Coro tail_file(Globals g, py::object self, py::object sid, py::object message,
                       const char* event, const char* name_key) {
  py::object name = has(message, py::str("data")) ? item(message, "data") : py::str(kDefaultName);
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
pyhost::Coro page_of_lines(Globals g, std::string path, long long start, long long end, bool growing,
                           long long from, long long count, long long room) {
  SliceLines slice(path, start, end, growing);
  py::object seeking = slice.seek(from, 0);
  co_await pyhost::await(std::move(seeking));
  py::list lines, cut;
  // No count: as many as a message holds.
  if (count <= 0) count = limit(g, kMaxLines);
  long long line_bytes = limit(g, kLineBytes);
  py::object taking = slice.take(count, kMessageBytes, line_bytes);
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
    py::object reading = pyhost::to_python(
        page_of_lines(g, path_text, start, end, false, from, limit.cast<long long>(), room));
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
  finished.reading.path = path_text;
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
  std::string file = inside_run_dir(self, pyhost::as_str(path));
  long long start = log_start.is_none() ? 0 : log_start.cast<long long>();
  if (start < 0) throw py::value_error("negative seek position " + std::to_string(start));
  long long end = slice_end(log_start, log_size);
  py::dict reply;
  reply["cmd"] = "read_lines";
  reply["kind"] = kind;
  reply["name"] = name;
  reply["first_line"] = from_line;
  long long room = kMessageBytes - json_size(g, reply) - 256;
  // A line still being written is not one yet: the tail gives it once its
  // line break is there.
  py::object reading = pyhost::to_python(page_of_lines(g, file, start, end, end < 0,
                                                       from_line.cast<long long>(),
                                                       most.cast<long long>(), room));
  py::object page = co_await pyhost::await(std::move(reading));
  reply["data"] = page[py::int_(0)];
  if (py::len(page[py::int_(1)]) > 0) reply["truncated"] = page[py::int_(1)];
  py::object sending = emit(self, reply, sid);
  co_await pyhost::await(std::move(sending));
  co_return py::none();
}

}  // namespace zerith::liveview
