// zerith.log.commands._liveview_socket: the live view of a running job, a web
// application carrying a Socket.IO server on "/liveview". This header joins
// the module's files (set-up, commands, tails, broadcast); nothing else uses it.
#pragma once

#include "pyhost/pyhost.h"

#include <memory>
#include <string>

namespace zerith::liveview {

namespace py = pybind11;
using pyhost::ClassBuilder;
using pyhost::Globals;

inline constexpr const char* kNamespace = "/liveview";

// What one client may hold of the server. The values here are the defaults
// of the module's LIMITS mapping (by key), which a host may change: each
// command and each tail step reads it, and an entry that is not sound (a
// count below 1, a time below 0 or not finite, not a number) counts as absent.
struct Count {
  const char* key;
  long long fallback;
};
struct Seconds {
  const char* key;
  double fallback;
};
// Concurrent tails and "files" loops, lines a tail starts with or one
// read_lines answer holds.
inline constexpr Count kMaxTails{"tails", 16};
// Concurrent tails of all clients together: each idle tail looks at its
// file some twenty times a second (a name slow to look at, from a worker
// thread of its own), and each reads on a thread of its own, so their number
// bounds the threads and the processor time the server spends on them.
inline constexpr Count kMaxServerTails{"server_tails", 64};
inline constexpr Count kMaxFilesLoops{"files_loops", 4};
inline constexpr Count kMaxLines{"lines", 5000};
// Batched tails: at most one batch per tail every kBatchEvery seconds, of at
// most kBatchLines lines and (past its first line) about kBatchBytes bytes.
inline constexpr Seconds kBatchEvery{"batch_every", 0.05};
inline constexpr Count kBatchLines{"batch_lines", 1000};
inline constexpr Count kBatchBytes{"batch_bytes", 128 * 1024};
// A tail adds nothing to a client's output while kMaxUnsent messages wait to
// be sent to it (at most about 8 MiB of batches); held back for kLagAfter
// seconds it is lagging, for kDropAfter the client is disconnected.
inline constexpr Count kMaxUnsent{"unsent_messages", 64};
inline constexpr Seconds kLagAfter{"lag_after", 10};
inline constexpr Seconds kDropAfter{"drop_after", 30};
// The most bytes of one line a message carries: a longer line goes cut
// (at a character boundary), and the message says how long it was.
inline constexpr Count kLineBytes{"line_bytes", 256 * 1024};
inline constexpr Count kCounts[] = {kMaxTails, kMaxServerTails, kMaxFilesLoops, kMaxLines, kBatchLines, kBatchBytes,
                                    kMaxUnsent, kLineBytes};
// No message that carries lines is larger than this, as JSON, whatever the
// limits above say: a browser holds every message whole while it parses it.
inline constexpr long long kMessageBytes = 1 << 20;
inline constexpr Seconds kTimes[] = {kBatchEvery, kLagAfter, kDropAfter};

// The limit as the module's LIMITS mapping has it now, else its default.
long long limit(const Globals& g, Count count);
double limit(const Globals& g, Seconds seconds);

// A held-back tail looks again every kRoomPoll seconds.
inline constexpr double kRoomPoll = 0.02;
// A tail whose file went away looks for a file of its name every
// kRenewPoll seconds.
inline constexpr double kRenewPoll = 0.25;
// Reads of the run's directories for clients (lookups of files by
// identity, on a pool of the server's own, and a tail's look for the files
// that had its name) go at most this many at once, each client's one at a
// time: a directory of 20,000 entries takes about 5 ms of the system's
// time to read, and on two cores two such reads at once slowed the loop
// (another client's read_lines 2.4 to 3 times as long, 1.0 to 1.7 with
// one).
inline constexpr int kLookupWorkers = 1;

// sio.emit("liveview", message, namespace="/liveview"[, room=sid]): the
// awaitable of one send; a null sid sends to every client.
py::object emit(const py::object& self, py::handle message, py::handle sid = py::handle());

// logger.debug(text) on the module's logger.
void debug(const Globals& g, py::handle text);
// The formatted traceback of an error, as traceback.format_exc() gives it
// while the error is being handled.
py::object format_error(const Globals& g, const py::error_already_set& error);

// The Socket.IO packet class of the server: its JSON sends NaN and
// infinities as null.
py::object make_packet_class(const Globals& g);

// Set-up and lifecycle.
void define_init(ClassBuilder& cls, const Globals& g);
pyhost::Coro unsubscribe_and_disconnect(Globals g, py::object self, py::object app);
pyhost::Coro connect_and_subscribe(Globals g, py::object self, py::object app);
pyhost::Coro disconnect_request(py::object self, py::object sid);
pyhost::Coro connect(py::object self, py::object sid, py::object environ);
void disconnect(py::object self, py::object sid);

// The dispatcher and what keeps a client's commands: the tasks that run
// them, ended when the client goes away.
pyhost::Coro dispatch(Globals g, py::object self, py::object sid, py::object message);

// Tails of run files and task logs, tail records, section logs.
pyhost::Coro liveview_tasklog(Globals g, py::object self, py::object sid, py::object message);
pyhost::Coro liveview_readfile(Globals g, py::object self, py::object sid, py::object message);
pyhost::Coro liveview_section_log(Globals g, py::object self, py::object sid, py::object message);
void start_tailing(py::object self, py::object sid, py::object name, py::object event_name);
py::object check_stop(py::object self, py::object sid, py::object name, py::object event_name);
pyhost::Coro liveview_stop_tailing(Globals g, py::object self, py::object sid, py::object message);
// Earlier lines of a followed file or section, on demand.
pyhost::Coro liveview_read_lines(Globals g, py::object self, py::object sid, py::object message);
// Drops every tail record of a client.
void drop_tail_records(const py::object& self, const py::object& sid);

// Lines as they go out (lines.cpp). A line's text is cut to `line_bytes`
// bytes and `json_most` bytes of JSON; a cut line keeps its line break and
// tells its whole size in bytes and how many of them its text shows (both
// without the line break): a message lists it in `truncated` as
// [index, whole, shown].
struct OutLine {
  py::object text;
  long long whole = -1;  // the whole line's size when it was cut, else -1
  long long shown = 0;   // how many of its bytes the text shows
  size_t json = 0;       // its length as a JSON string, quotes included
  size_t raw = 0;        // its length in bytes, line break included
  long long file_bytes = -1;  // its bytes in the file, line break included (-1: not known)
};
// A line as a reader gave it. Bytes are a line read from a file, kept to
// `line_bytes` of its bytes by its reader (with "\n" when it has one): the
// text is what they decode to, cut only to fit JSON, and both sizes count
// the file's bytes; `file_size` (or `known_whole`) is the line's size in the
// file. A text (str) is counted in its UTF-8: `known_whole` is the whole
// size of a text its reader already cut, `file_size` that of a text decoded
// from a file (it is then cut only to fit JSON).
OutLine fit_line(py::handle text, long long line_bytes, long long json_most, long long known_whole = -1,
                 long long file_size = -1);
// The length of a value as the server's JSON writes it.
long long json_size(const Globals& g, py::handle value);

// A finished stretch of a file read line by line on worker threads, each
// line kept to at most `line_bytes` bytes: the lines that start in
// [start, end) (the end of the file when `end` is negative). A `growing`
// file's last line counts once its line break is written.
struct SliceCursor;
struct SliceTake {
  py::list lines;  // per line: its bytes as kept, "\n" after them when it has one
  py::list whole;  // per line: its whole size when cut, else -1
  bool ended;      // nothing of the slice is left
  py::list sizes;  // per line: its size in the file's bytes
};
class SliceLines {
 public:
  // Of the file `path` (absolute, or relative to `root`), opened beneath the
  // directory `root` (pyhost::Beneath); a path that leads out of it is
  // refused with ValueError(`refusal`).
  SliceLines(std::string root, std::string path, std::string refusal, long long start, long long end,
             bool growing);
  // Of a file open already: the slice owns `fd` (`path` names it in errors).
  SliceLines(int fd, std::string path, long long start, long long end, bool growing);
  ~SliceLines();
  SliceLines(const SliceLines&) = delete;
  SliceLines& operator=(const SliceLines&) = delete;
  // Awaitables of work on the slice's own worker thread, one at a time.
  // Opens the file and goes to line `from_line` of the slice (or to its
  // last `last` lines, when from_line is negative); gives the line number
  // reached, counted from the slice's start.
  py::object seek(long long from_line, long long last);
  // The next lines (what `taken` reads from the result): at most `count`,
  // no more once they hold `bytes` bytes; a line always.
  py::object take(long long count, long long bytes, long long line_bytes);
  static SliceTake taken(const py::object& result);
  // The byte offset of the next line.
  long long position() const;
  // Whether the file still holds, just before byte `pos`, the bytes of
  // `digest` (pyhost::digest_before); once seek() opened it.
  py::object holds(long long pos, std::string digest);

 private:
  std::shared_ptr<SliceCursor> cursor_;
  pyhost::ExecutorScope pool_;
};

// The reporter's events and the end of the run.
pyhost::Coro print_section(Globals g, py::object self, py::object section);
// Remembers where a live section's log lies, for read_lines.
void note_section(const py::object& self, const py::object& section);

// File listing and the whole test suite.
pyhost::Coro liveview_files(Globals g, py::object self, py::object sid, py::object message);
pyhost::Coro get_testsuite_impl(Globals g, py::object self);
pyhost::Coro liveview_get_testsuite(Globals g, py::object self, py::object sid, py::object message);

}  // namespace zerith::liveview
