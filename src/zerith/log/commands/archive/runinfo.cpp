// RunInfoFileHandler: the run-information directory of a running job as the
// live view serves it to browser clients: where a tail starts, the lines of
// a growing file as they are written, the directory's listing, and pages of
// log slices. Every file a client names is opened beneath the directory
// (pyhost::Beneath): what is read is what was judged, whatever a job links
// or swaps at a name meanwhile.
#include "archive.h"
#include "identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zerith::archive {
namespace {

using pyhost::ClassBuilder;
using pyhost::Globals;

constexpr const char* kSocketName = "reporter.sock";
// A tail that finds nothing new sleeps, first briefly, then longer up to a
// bound that keeps a line's delay well under a tenth of a second.
constexpr double kPollFirst = 0.005;
constexpr double kPollMost = 0.05;
// The look at an idle tail's name takes the system some microseconds; a job
// can make it take milliseconds (its name through dozens of links, each
// thousands of "a/../" long, or on a file system that answers slowly). A
// look from the loop that takes longer than kSlowLook moves the tail's looks
// to its own worker thread, where they hold up no other client, and there
// the tail looks no more often than spending a kLookShare-th of a core on
// them allows. A look on the loop held up by the scheduler seems slow as
// well: the worker's next look judges again, and a quick one brings the tail
// back to the loop, as long as the loop's time on its slow looks stays within
// kLoopBudget plus a kLoopShare-th of the time since (a name made slow and
// quick by turns costs the loop no more).
constexpr double kSlowLook = 0.0001;
constexpr double kLookShare = 200;
constexpr double kLoopBudget = 0.01;
constexpr double kLoopShare = 0.001;
constexpr const char* kTailState = "zerith.log.commands.archive.tail";

double clock_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The processor time of the calling thread, system time included.
double thread_seconds() {
  struct timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr const char* kPlace = "run directory";

// The file a client names: the run directory as given, and the name made
// absolute in it (an absolute name stays as it is). Where it leads is
// judged when it is opened, beneath the directory.
struct ClientPath {
  std::string dir;
  std::string path;
};

ClientPath client_path(const py::object& self, py::handle name) {
  std::string dir = path_text(self.attr("runinfo_dir"));
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(dir, ec).lexically_normal();
  return {dir, (base / path_text(name)).string()};
}

// A file identity as a caller gives it (a tail's file_id): a text with a
// UTF-8 form.
std::string identity_text(const py::object& file_id) {
  if (!PyUnicode_Check(file_id.ptr())) throw py::type_error("file_id must be a string");
  return pyhost::utf8_of(file_id, "file_id");
}

// The run directory as the files held open for it are known by: one
// spelling for every view of the same directory.
std::string run_scope(const py::object& self) {
  std::string dir = path_text(self.attr("runinfo_dir"));
  std::error_code ec;
  std::filesystem::path canonical = pyhost::settled_canonical(std::filesystem::absolute(dir, ec), ec);
  return ec ? dir : canonical.string();
}

[[noreturn]] void stop_async_iteration() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw py::error_already_set();
}

// Reads a file from `pos` to its end in 1 MiB steps, calling on_break(after)
// with the offset just past each line break, until it returns false. Runs
// without the interpreter lock; gives the offset read up to.
template <typename OnBreak>
long long scan_line_breaks(int fd, long long pos, OnBreak on_break) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t got;
    do {
      got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(pos));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return pos;
    const char* data = buffer.data();
    const char* end = data + got;
    for (const char* at = data; (at = static_cast<const char*>(std::memchr(at, '\n', end - at)));
         ++at) {
      if (!on_break(pos + (at - data) + 1)) return pos + (at - data) + 1;
    }
    pos += got;
  }
}

// Whether no change made to a file from now on can give it the change time
// `at` again: the clock files are stamped by (a coarse one, read here without
// a system call) has left the grain `at` lies in. Of a file system that keeps
// whole seconds (nanoseconds 0), two are waited for: some keep even ones.
bool change_time_passed(const struct timespec& at) {
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  long long grain = at.tv_nsec == 0 ? 2'000'000'000LL : 1;
  long long stamped = static_cast<long long>(at.tv_sec) * 1'000'000'000LL + at.tv_nsec;
  return stamped + grain <= static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One followed file: its open descriptor and the reader going through it.
// Every read runs on a worker thread, one at a time (`busy`), so that a
// line of any size written while the file is followed never holds up the
// loop; a line is kept to the bound asked for, whatever its size.
struct TailState {
  std::shared_ptr<HeldFile> file;  // the file read now
  int fd = -1;                     // its descriptor
  std::string path;  // the name followed
  std::string scope;  // the run directory it is followed in (see hold())
  // The directory every file of the tail is opened beneath, as given.
  std::string root_dir;
  std::shared_ptr<const pyhost::Beneath> root;
  std::string id;  // its identity
  long long start = 0;  // where the reading began
  std::unique_ptr<pyhost::LineReader> reader;
  double delay = kPollFirst;
  // A file whose name leads to no file is still read while no file of its
  // name is there (a job that reopens its log late writes on into it); else
  // such a file ends at once.
  bool wait_away = false;
  // The file went away (removed, replaced under its name, cut below what
  // was read, or written anew over what was given): its lines were all
  // given. Its descriptor stays open until a file of its name is followed
  // instead, so that the new one cannot take its place on the disk
  // unnoticed.
  bool ended = false;
  bool gone = false;   // seen gone; its last lines are still being read
  bool cut = false;    // it ended cut below what was read, or written anew
  bool lost = false;   // the file asked for by its identity was not found
  // A file that had the name between the one that went away and the one
  // there now, read before that one; and whether files that had it in
  // between could not be read (compressed, or gone before they were).
  bool between = false;
  bool skipped = false;
  // Of those: whether any was only taken for one (see Rotated::guessed).
  bool skipped_guessed = false;
  // What a client had of the file it asked for (`known_id`): the token of
  // its bytes before `known_at`, which tells a compressed copy of that file
  // among its rotations once it is gone.
  std::string known_id;
  long long known_at = -1;
  std::string known_digest;
  // The token of the bytes before where the last batch ended (mark()).
  long long marked_at = -1;
  std::string marked;
  // What the lines given so far were read from: the token of the file's
  // bytes before `given_at` as they were read, and the file's change time
  // at the last look that found them still there (none: nanoseconds -1).
  // A file opened with truncation and written anew keeps its inode, and
  // may keep its size and modification time too: only its bytes tell.
  long long given_at = 0;
  std::string given_token;
  struct timespec checked_ctime {0, -1};
  // With wait_away: its name led to no file at an end of it (`away`), and
  // the reader was told so once (`away_told`).
  bool away = false;
  bool away_told = false;
  bool closed = false;  // aclose(): nothing more, ever
  // A worker thread reads the file: the descriptor stays open until it is
  // done, whoever ends the tail meanwhile.
  bool busy = false;
  // Where its idle looks are made (see kSlowLook).
  struct Looks {
    bool slow = false;    // on the worker
    double due = 0;       // when the next look there is, on the steady clock
    double spent = 0;     // the loop's time on slow looks, as of `spent_at`
    double spent_at = 0;  // (less a kLoopShare-th of the time since)
    double spent_now(double now) const { return std::max(0.0, spent - (now - spent_at) * kLoopShare); }
    void seen_on_loop(double seconds) {
      if (seconds <= kSlowLook) return;
      double now = clock_seconds();
      spent = spent_now(now) + seconds;
      spent_at = now;
      slow = true;
      due = 0;
    }
    // A look's time there, and the processor time it took (what paces it).
    void seen_on_worker(double seconds, double used) {
      if (!slow) return;
      double now = clock_seconds();
      due = now + used * kLookShare;
      if (seconds <= kSlowLook && spent_now(now) <= kLoopBudget) slow = false;
    }
    // How long until the next look is due (0 or less: now).
    double wait() const { return slow ? due - clock_seconds() : 0; }
  } looks;

  ~TailState() { close(); }
  void close() {
    let_go(file);
    fd = -1;
  }

  void follow(int opened, long long pos) {
    close();
    file = hold(opened, scope);
    fd = opened;
    id = file->id;
    start = pos;
    reader = std::make_unique<pyhost::LineReader>(fd, pos, -1, true);
    ended = gone = cut = lost = away = away_told = between = skipped = skipped_guessed = false;
    marked_at = -1;
    delay = kPollFirst;
    give_from(pos);
  }

  // The reader goes on from `pos`: the bytes before it are those given.
  void give_from(long long pos) {
    given_at = pos;
    given_token = pyhost::digest_before(fd, pos);
    checked_ctime = {0, -1};
  }

  // Whether the file, looked at as `st`, no longer holds the bytes given
  // before `given_at`: written anew in place, to whatever size. They are
  // read again (4 KiB) only where its change time moved since the last look
  // that found them (an append moves it too, and finds them as they were).
  // The clock is read before the bytes: a change after that read gets a
  // later change time, unless the clock is still in the grain of this one,
  // which is then looked at again next time.
  bool written_anew(const struct stat& st) {
    // Nothing given yet to tell by (the reader begins past the file's end).
    if (given_token.empty() || same_time(st.st_ctim, checked_ctime)) return false;
    bool passed = change_time_passed(st.st_ctim);
    std::string now = pyhost::digest_before(fd, given_at);
    if (now.empty() || now != given_token) return true;
    if (passed) checked_ctime = st.st_ctim;
    return false;
  }

  // The file read now, its name leading to it, as a look found it (`st`):
  // cut below what was read, written anew before where the reader is, or
  // as it was.
  enum class Where { here, nowhere, elsewhere, cut, rewritten };
  Where judged(const struct stat& st) {
    if (st.st_size < reader->read_to()) return Where::cut;
    return written_anew(st) ? Where::rewritten : Where::here;
  }

  // No file to read: waiting for one of its name (`lost`: the one asked
  // for, of identity `wanted`, is nowhere to be found).
  void without_file(bool was_lost, const std::string& wanted = {}) {
    close();
    reader.reset();
    ended = true;
    lost = was_lost;
    id = wanted;
  }

  std::string file_id() const { return fd < 0 ? std::string() : id; }

  // Whether, looked at from the loop after takes that found nothing, the
  // file can hold nothing new: its size is what was read, its change time
  // is the one a look found the bytes given still there at, and its name
  // leads where it did (to it, or, while it is read on away from its name,
  // still to no file). Two looks at file metadata, no read and no walk of
  // the name, at any depth: an idle tail spares itself the trip to its
  // worker thread, which is most of what it costs.
  bool unchanged() const {
    if (busy || closed || ended || gone || fd < 0 || !reader) return false;
    struct stat st;
    pyhost::Beneath::Seen seen = root->glance(path, fd, &st);
    if (seen == pyhost::Beneath::Seen::other || st.st_size != reader->read_to()) return false;
    if (away) return seen == pyhost::Beneath::Seen::none;
    return seen == pyhost::Beneath::Seen::held && same_time(st.st_ctim, checked_ctime);
  }

  // Where the file stands: still the one its name leads to, its name leading
  // to no file, to another file, cut below what was read, or written anew.
  // A name that leads out of the run directory, or to a FIFO or a directory,
  // leads to no file. The name is walked only where a look at it finds
  // another file than the one read (see Beneath::glance).
  Where where() {
    struct stat st;
    switch (root->glance(path, fd, &st)) {
      case pyhost::Beneath::Seen::held:
        return judged(st);
      case pyhost::Beneath::Seen::none:
        return Where::nowhere;
      case pyhost::Beneath::Seen::other:
        break;
    }
    std::string named = identity(*root, path);
    if (named.empty()) return Where::nowhere;
    if (named != id) return Where::elsewhere;
    return held();
  }

  // Where the file read stands by itself, its name not looked at.
  Where held() {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Where::cut;
    return judged(st);
  }

  // A look after reads (at the file and its name, or, `by_name` false, at
  // the file alone): where it stands and, the file still as it was, the
  // bytes before where the lines read end taken as given. Their token is
  // made before the look, so that a file written anew between the reads and
  // the look is told by the look (the bytes given before them differ), never
  // taken for the one the lines came from.
  Where look(bool by_name = true) {
    long long at = reader->pos();
    std::string token = at == given_at ? std::string() : pyhost::digest_before(fd, at);
    Where now = by_name ? where() : held();
    if (now == Where::here && !token.empty()) {
      given_at = at;
      given_token = std::move(token);
    }
    return now;
  }

  // Whether the file read now is the one its name leads to.
  bool at_name() const {
    if (fd < 0) return false;
    pyhost::Beneath::Seen seen = root->glance(path, fd);
    return seen == pyhost::Beneath::Seen::held ||
           (seen == pyhost::Beneath::Seen::other && identity(*root, path) == id);
  }

  // Up to `limit` lines, no more once they hold about `max_bytes` bytes,
  // each kept to `keep` bytes. A file seen gone is read to its end first;
  // its last bytes without a line break are then its last line. Runs
  // without the interpreter lock.
  void take(std::vector<pyhost::LineReader::Line>& out, size_t limit, size_t max_bytes, size_t keep) {
    size_t bytes = 0;
    while (!ended && out.size() < limit && (out.empty() || bytes < max_bytes)) {
      pyhost::LineReader::Line line;
      if (reader->next(&line, keep)) {
        bytes += line.text.size() + 1;
        out.push_back(std::move(line));
        continue;
      }
      if (!gone) {
        Where now = look();
        if (now == Where::here) return;
        // Its name leads nowhere: what the job still appends is read until
        // a file of the name is there.
        if (now == Where::nowhere && wait_away) {
          away = true;
          return;
        }
        if (now == Where::cut || now == Where::rewritten) {
          end_cut(out, now);
          return;
        }
        // Gone between the read and the look: what it got meanwhile is read.
        gone = true;
        continue;
      }
      if (reader->last(&line, keep)) out.push_back(std::move(line));
      ended = true;
    }
    // Stopped by the bound: the lines read are judged by the file, as at the
    // end (its name is looked at once the reader reaches the end).
    if (ended || gone) return;
    if (Where now = look(false); now != Where::here) end_cut(out, now);
  }

  // The file was cut below what was read, or written anew: what lies past
  // the reader's place is none of the lines it followed (the file is
  // followed again from its first line), and of a file written anew, no
  // line read since the bytes given can be told to be the file's.
  void end_cut(std::vector<pyhost::LineReader::Line>& out, Where now) {
    if (now == Where::rewritten) out.clear();
    gone = cut = ended = true;
  }

  // Passes over every whole line written so far; what follows the last
  // line break stays for the next line. Gives the number passed over.
  long long skip_to_end() {
    long long skipped_lines = 0;
    while (reader->next(nullptr, 0)) ++skipped_lines;
    return skipped_lines;
  }

  // After the file went away: whether its name leads to a file again. The
  // files that had the name in between, where they can be found, are
  // followed first, each from its start and to its end, oldest first (a
  // compressed one passed over, and said so with the next); then the file
  // at the name, from its start.
  bool renew() {
    // Still no file at the name: told by a look, not a walk.
    if (root->glance(path, -1) == pyhost::Beneath::Seen::none) return false;
    FileTimes before;
    if (fd >= 0) {
      identity(fd, &before);
    } else {
      before.born_known = born_of(id, before.born);  // lost: its identity is all that is known
    }
    std::string before_id = id;
    // Only a regular file of the run directory at the name is one: a link
    // that leads out, a FIFO, a directory there are none.
    int opened = root->open_file(path).fd;
    if (opened < 0) return false;
    std::string now_id = identity(opened);
    bool unreadable = false, guessed = false;
    if (!before_id.empty() && now_id != before_id) {
      KnownBytes known;
      known.fd = fd;
      if (before_id == known_id) {
        known.at = known_at;
        known.digest = known_digest;
      }
      for (const Rotated& rotated : files_between(*root, path, before_id, before, now_id, known)) {
        int older = root->open_file(rotated.path).fd;
        if (older >= 0 && identity(older) == rotated.id && !compressed(older)) {
          ::close(opened);
          follow(older, 0);
          between = true;
          skipped = unreadable;
          skipped_guessed = guessed;
          return true;
        }
        if (older >= 0) ::close(older);
        unreadable = true;
        guessed = guessed || rotated.guessed;
      }
    }
    follow(opened, 0);
    skipped = unreadable;
    skipped_guessed = guessed;
    return true;
  }

  // Of the file asked for by its identity, nowhere to be found (`lost`):
  // what its compressed copy tells of the bytes the client had of it.
  CopyEnd copied() const {
    if (!lost || id.empty() || id != known_id || known_at <= 0) return CopyEnd::untold;
    FileTimes before;
    before.born_known = born_of(id, before.born);
    KnownBytes known;
    known.at = known_at;
    known.digest = known_digest;
    return copy_end(*root, path, before, known);
  }
};

// The state of a tail, and the capsule that owns it (keep it while the
// state is used without the interpreter lock).
std::pair<py::object, TailState*> tail_state(const py::object& self) {
  py::object capsule = self.attr("_state");
  auto* state = static_cast<TailState*>(PyCapsule_GetPointer(capsule.ptr(), kTailState));
  if (!state) throw py::error_already_set();
  return {std::move(capsule), state};
}

void open_tail(py::object self, py::object path, py::object start_bytes, py::object file_id,
               bool wait, py::object scope, py::object root, bool beside) {
  auto state = std::make_unique<TailState>();
  state->path = path_text(path);
  if (!scope.is_none()) state->scope = path_text(scope);
  // Without a run directory, a tail stays in its file's own directory.
  state->root_dir = !root.is_none() ? path_text(root)
                    : !scope.is_none() ? state->scope
                                       : std::filesystem::path(state->path).parent_path().string();
  if (state->root_dir.empty()) state->root_dir = ".";
  state->wait_away = wait;
  long long pos = index_arg(start_bytes, "start_bytes", 0);
  if (pos < 0) throw py::value_error("negative start_bytes " + std::to_string(pos));
  std::string wanted = file_id.is_none() ? std::string() : identity_text(file_id);
  pyhost::Reached opened;
  {
    py::gil_scoped_release unlocked;
    state->root = pyhost::beneath(state->root_dir);
    if (!state->root->ok()) {
      opened.error = state->root->error();
    } else if (!wanted.empty()) {
      // A file asked for by its identity: its name may lead elsewhere now,
      // the file itself lie beside it under another name, or have none.
      opened.fd = beside ? open_by_identity(*state->root, state->path, wanted, state->scope)
                         : open_named_or_held(*state->root, state->path, wanted, state->scope);
    } else {
      opened = state->root->open_file(state->path);
    }
  }
  if (opened) {
    state->follow(opened.fd, pos);
  } else if (!wanted.empty() && state->root->ok()) {
    state->without_file(true, wanted);
  } else if (wait && !opened.outside && !opened.not_regular && opened.error == ENOENT) {
    state->without_file(false);
  } else {
    raise_open_error(state->path, opened, state->root_dir, kPlace);
  }
  state->start = pos;
  PyObject* capsule = PyCapsule_New(state.get(), kTailState, [](PyObject* obj) {
    delete static_cast<TailState*>(PyCapsule_GetPointer(obj, kTailState));
  });
  if (!capsule) throw py::error_already_set();
  state.release();
  self.attr("_state") = pyhost::own(capsule);
  self.attr("path") = path;
  // Its own worker: the reads of one tail go one after the other.
  self.attr("_worker") = py::module_::import("concurrent.futures")
                             .attr("ThreadPoolExecutor")(py::arg("max_workers") = 1,
                                                         py::arg("thread_name_prefix") = "zerith-tail");
}

// Runs `work(state)` without the interpreter lock on a worker thread, the
// tail marked busy meanwhile; a tail closed meanwhile is closed once it is
// done. Gives what `done(state, result)` makes of its result, with the lock.
template <typename Work, typename Done>
pyhost::Coro on_worker(py::object self, const char* what, Work work, Done done) {
  auto [capsule, state] = tail_state(self);
  if (state->busy) throw py::value_error(std::string("the tail is already ") + what + ": wait for it");
  state->busy = true;
  py::cpp_function job([keep = capsule, state = state, work, done]() -> py::object {
    struct Idle {
      TailState* state;
      ~Idle() {
        state->busy = false;
        if (state->closed) state->close();
      }
    } idle{state};
    decltype(work(state)) result;
    {
      py::gil_scoped_release unlocked;
      result = work(state);
    }
    return done(state, std::move(result));
  });
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object running;
  try {
    running = loop.attr("run_in_executor")(self.attr("_worker"), job);
  } catch (...) {
    state->busy = false;
    throw;
  }
  py::object result = co_await pyhost::await(std::move(running));
  co_return result;
}

using Lines = std::vector<pyhost::LineReader::Line>;

// A batch of lines: a list of texts, or with `sizes`, (the bytes of each
// line as kept, [the whole size of each line cut, else -1], [each line's
// size in bytes]): the bytes, since only they tell how many of the file's
// bytes a text cut shorter still shows.
py::object batch_of(const Lines& lines, bool sizes) {
  py::list texts;
  for (const auto& line : lines) {
    std::string text = line.text;
    if (line.newline) text.push_back('\n');
    texts.append(sizes ? py::object(py::bytes(text)) : utf8_text(text));
  }
  if (!sizes) return std::move(texts);
  py::list whole, size;
  for (const auto& line : lines) {
    whole.append(line.cut() ? line.size : -1);
    size.append(line.size);
  }
  return py::make_tuple(texts, whole, size);
}

pyhost::Coro next_lines(Globals g, py::object self, size_t limit, size_t max_bytes, size_t keep,
                        bool single, double patience = -1) {
  limit = std::max<size_t>(limit, 1);
  double waited = 0;
  for (;;) {
    bool quiet = false, paced = false;
    {
      auto [capsule, state] = tail_state(self);
      if (state->closed || state->ended) {
        if (single) stop_async_iteration();
        co_return py::none();
      }
      if (state->away && !state->away_told && !single) {
        // Told once, with no line, after the lines read before: its name
        // leads to no file now.
        state->away_told = true;
        if (keep == std::string::npos) co_return py::list();
        co_return py::make_tuple(py::list(), py::list(), py::list());
      }
      if (state->delay >= kPollMost && !state->looks.slow) {
        double began = clock_seconds();
        quiet = state->unchanged();
        state->looks.seen_on_loop(clock_seconds() - began);
      } else if (state->delay >= kPollMost) {
        quiet = state->looks.wait() > 0;  // a slow name's next look is not due yet
      }
      paced = state->looks.slow;
    }
    py::object got = py::none();
    if (!quiet) {
      py::object taking = pyhost::to_python(on_worker(
          self, "reading its file",
          [limit, max_bytes, keep, paced](TailState* state) {
            Lines lines;
            double began = clock_seconds(), ran = paced ? thread_seconds() : 0;
            if (!state->closed && state->fd >= 0) state->take(lines, limit, max_bytes, keep);
            std::pair<double, double> took{clock_seconds() - began, paced ? thread_seconds() - ran : 0};
            // A batch most often goes out whole: its end's token is made here,
            // with the read, rather than asked for after.
            if (!lines.empty() && keep != std::string::npos && state->fd >= 0) {
              state->marked_at = state->reader->pos();
              state->marked = state->given_at == state->marked_at
                                  ? state->given_token
                                  : pyhost::digest_before(state->fd, state->marked_at);
            }
            return std::make_pair(std::move(lines), took);
          },
          [single, keep](TailState* state, std::pair<Lines, std::pair<double, double>> got) -> py::object {
            Lines& lines = got.first;
            if (lines.empty()) {
              // Nothing new: the take was a look at the name.
              state->looks.seen_on_worker(got.second.first, got.second.second);
              return py::none();
            }
            if (single) return utf8_text(lines[0].text + (lines[0].newline ? "\n" : ""));
            return batch_of(lines, keep != std::string::npos);
          }));
      got = co_await pyhost::await(std::move(taking));
    }
    auto [capsule, state] = tail_state(self);
    if (!got.is_none()) {
      state->delay = kPollFirst;
      co_return got;
    }
    if (state->closed || state->ended) continue;
    // Nothing written for `patience` seconds: the caller hears so (False)
    // and may ask again.
    if (patience >= 0 && waited >= patience) co_return py::bool_(false);
    double delay = std::max(state->delay, state->looks.wait());
    // (A slow name's wait, which may be long, is cut to the caller's patience.)
    if (patience >= 0) delay = std::min(delay, std::max(patience - waited, state->delay));
    waited += delay;
    state->delay = std::min(state->delay * 2, kPollMost);
    py::object sleeping = g["asyncio"].attr("sleep")(delay);
    co_await pyhost::await(std::move(sleeping));
  }
}

// Passing over what was written may mean reading much of a large file: a
// worker thread does it while the loop serves.
pyhost::Coro skip_tail(py::object self) {
  {
    auto [capsule, state] = tail_state(self);
    if (state->ended || state->closed) co_return py::int_(0);
  }
  py::object skipping = pyhost::to_python(on_worker(
      self, "passing over its file",
      [](TailState* state) { return state->closed ? 0LL : state->skip_to_end(); },
      [](TailState*, long long skipped) -> py::object { return py::int_(skipped); }));
  py::object skipped = co_await pyhost::await(std::move(skipping));
  co_return skipped;
}

pyhost::Coro renew_tail(py::object self) {
  {
    auto [capsule, state] = tail_state(self);
    if (state->closed) co_return py::bool_(false);
    if (!state->ended) throw py::value_error("the tail's file has not gone away");
  }
  py::object looking = pyhost::to_python(on_worker(
      self, "looking for its file",
      [](TailState* state) { return !state->closed && state->renew(); },
      [](TailState*, bool renewed) -> py::object { return py::bool_(renewed); }));
  py::object renewed = co_await pyhost::await(std::move(looking));
  co_return renewed;
}

// Inflating a copy may mean reading much of a large file: on a worker
// thread.
pyhost::Coro copy_tail(py::object self) {
  {
    auto [capsule, state] = tail_state(self);
    if (state->closed || !state->lost) co_return py::none();
  }
  py::object looking = pyhost::to_python(on_worker(
      self, "looking for its copy",
      [](TailState* state) { return state->closed ? CopyEnd::untold : state->copied(); },
      [](TailState*, CopyEnd end) -> py::object {
        if (end == CopyEnd::untold) return py::none();
        return py::bool_(end == CopyEnd::goes_on);
      }));
  py::object more = co_await pyhost::await(std::move(looking));
  co_return more;
}

// The token of what the file read now holds before byte `pos`
// (pyhost::digest_before), for a client to hand back when it comes again.
pyhost::Coro mark_tail(py::object self, py::object pos) {
  long long end = index_arg(pos, "pos", -1);
  if (end < 0) throw py::value_error("negative pos " + std::to_string(end));
  {
    auto [capsule, state] = tail_state(self);
    if (!state->busy && state->fd >= 0 && state->marked_at == end) co_return py::str(state->marked);
  }
  py::object marking = pyhost::to_python(on_worker(
      self, "reading its file",
      [end](TailState* state) { return state->closed || state->fd < 0 ? std::string() : pyhost::digest_before(state->fd, end); },
      [](TailState*, std::string token) -> py::object { return py::str(token); }));
  py::object token = co_await pyhost::await(std::move(marking));
  co_return token;
}

// Whether the file read now still holds what a client was sent up to byte
// `pos`, the token of which it gave back.
pyhost::Coro tail_holds(py::object self, py::object pos, py::object digest) {
  long long end = index_arg(pos, "pos", -1);
  if (end < 0) throw py::value_error("negative pos " + std::to_string(end));
  if (!PyUnicode_Check(digest.ptr())) throw py::type_error("digest must be a string");
  // A token without a UTF-8 form was never made here: nothing holds it.
  std::optional<std::string> utf8 = pyhost::utf8_if_any(digest);
  if (!utf8) co_return py::bool_(false);
  std::string token = std::move(*utf8);
  py::object looking = pyhost::to_python(on_worker(
      self, "reading its file",
      [end, token](TailState* state) {
        if (state->closed || state->fd < 0) return false;
        std::string now = pyhost::digest_before(state->fd, end);
        return !now.empty() && now == token;
      },
      [](TailState*, bool same) -> py::object { return py::bool_(same); }));
  py::object same = co_await pyhost::await(std::move(looking));
  co_return same;
}

// Where a tail that starts at a given line begins: `from_line` whole lines
// after `start` (or after the last whole line when fewer were written), or,
// without it, the `last` whole lines before the end. Gives the byte offset
// and the number of its line counted from `start`. Lines are counted by
// their line breaks; a last line without one is not counted yet.
struct LineStart {
  long long pos = 0;
  long long line = 0;
};

LineStart find_line_start(int fd, long long start, long long from_line, long long last) {
  LineStart found{start, 0};
  if (from_line == 0) return found;
  std::deque<long long> recent;  // the offsets just past the latest line breaks
  scan_line_breaks(fd, start, [&](long long after) {
    ++found.line;
    if (from_line >= 0) {
      found.pos = after;
      return found.line < from_line;
    }
    recent.push_back(after);
    if (static_cast<long long>(recent.size()) > last + 1) recent.pop_front();
    return true;
  });
  if (from_line >= 0) return found;
  // `found.line` whole lines in all, `recent` the ends of the last `last` + 1
  // of them: the first line kept starts where the oldest of those ends.
  if (found.line <= last) return {start, 0};
  return {recent.front(), found.line - last};
}

// Where the tail begins, counted on the file it holds open (see
// get_tail_start): its reader then starts there.
pyhost::Coro start_tail(py::object self, py::object tail, py::object from_line) {
  long long from = index_arg(from_line, "from_line", -1);
  long long last = index_arg(tail, "tail", -1);
  if (!from_line.is_none() && from < 0) throw py::value_error("negative from_line " + std::to_string(from));
  if (!tail.is_none() && last < 0) throw py::value_error("negative tail " + std::to_string(last));
  py::dict answer;
  {
    auto [capsule, state] = tail_state(self);
    answer["start_bytes"] = state->start;
    if (from < 0 && last < 0) co_return answer;
    if (state->fd < 0 || state->closed) {
      answer["first_line"] = 0;
      co_return answer;
    }
  }
  py::object seeking = pyhost::to_python(on_worker(
      self, "looking for its start",
      [from, last](TailState* state) {
        LineStart found = find_line_start(state->fd, state->start, from, last);
        state->reader = std::make_unique<pyhost::LineReader>(state->fd, found.pos, -1, true);
        state->give_from(found.pos);
        return std::make_pair(found.pos, found.line);
      },
      [](TailState*, std::pair<long long, long long> found) -> py::object {
        return py::make_tuple(found.first, found.second);
      }));
  py::object found = co_await pyhost::await(std::move(seeking));
  answer["start_bytes"] = found[py::int_(0)];
  answer["first_line"] = found[py::int_(1)];
  co_return answer;
}

pyhost::Coro close_tail(py::object self) {
  auto [capsule, state] = tail_state(self);
  state->closed = true;
  if (!state->busy) state->close();
  self.attr("_worker").attr("shutdown")(py::arg("wait") = false);
  co_return py::none();
}

// A client's token of the bytes of the file it asked for by its identity
// (before `next_bytes`, as mark() gave it): kept to tell that file's
// compressed copy among its rotations should it be gone.
void know_bytes(const py::object& self, const py::object& file_id, const py::object& next_bytes,
                const py::object& digest) {
  if (next_bytes.is_none() && digest.is_none()) return;
  long long at = index_arg(next_bytes, "next_bytes", -1);
  if (at < 0) throw py::value_error("next_bytes must be given with digest, and not negative");
  if (!PyUnicode_Check(digest.ptr())) throw py::type_error("digest must be a string");
  if (file_id.is_none()) return;  // of no file in particular
  // A token with no UTF-8 form is none this viewer made: it tells nothing.
  std::optional<std::string> token = pyhost::utf8_if_any(digest);
  if (!token) return;
  auto [capsule, state] = tail_state(self);
  state->known_id = identity_text(file_id);
  state->known_at = at;
  state->known_digest = std::move(*token);
}

void define_tail(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "_FileTail", py::make_tuple(pyhost::builtin("object")),
                   "The lines of a growing file from a byte offset on, each once and in "
                   "order, as an asynchronous iterator. A line is given once its line break "
                   "is written; while the file does not grow the iterator sleeps (5 ms, "
                   "doubling up to 50 ms). The file is read on worker threads. It ends "
                   "when the file goes away: removed or replaced under its name (what it held "
                   "until then is given first, a last line without a line break as it "
                   "stands), cut below what was read, or written anew in place over bytes "
                   "already given, whatever its size and times (no line past those is given "
                   "then; `truncated` says so). renewed() then follows a file of the "
                   "same name once there is one again. With wait=True a file whose name leads "
                   "to no file is read on (a job may write on into it) until a file of its "
                   "name is there; next_batch() then gives one empty batch to say so. With "
                   "file_id=ID (its file_id) the tail reads that file, wherever it lies in the "
                   "name's directory or while the viewer still holds it open; when it is nowhere "
                   "the tail starts ended, `lost` set (with beside=False it is looked for at the "
                   "name and among the files held open only: no directory is read). Files that "
                   "had the name between the one "
                   "that went away and the one there now are read by renewed() first (`between`); with "
                   "next_bytes=N, digest=TOKEN (mark(N) of the file_id's file, as a client was given it) "
                   "a compressed copy of that file among them is told for what it is.");
  cls.def("__init__", [](py::object self, py::object path, py::object start_bytes, py::object file_id,
                         bool wait, py::object scope, py::object next_bytes, py::object digest,
                         py::object root, bool beside) {
    py::object tail = self, asked = file_id;
    open_tail(std::move(self), std::move(path), std::move(start_bytes), std::move(file_id), wait,
              std::move(scope), std::move(root), beside);
    know_bytes(tail, asked, next_bytes, digest);
  }, py::arg("path"), py::arg("start_bytes") = 0, py::kw_only(), py::arg("file_id") = py::none(),
     py::arg("wait") = false, py::arg("scope") = py::none(), py::arg("next_bytes") = py::none(),
     py::arg("digest") = py::none(), py::arg("root") = py::none(), py::arg("beside") = true);
  cls.def_property("file_id", [](py::object self) -> py::object {
    auto [capsule, state] = tail_state(self);
    std::string id = state->file_id();
    if (id.empty()) return py::none();
    return py::str(id);
  }, py::none(),
     "The identity of the file read now (\"DEV:INO\", with \":SEC.NSEC\" of its birth time "
     "where the file system keeps one); None while there is none.");
  // What the tail knows of the file it reads, each a flag of its state.
  auto flag = [&cls](const char* name, bool TailState::*member, const char* doc) {
    cls.def_property(name, [member](py::object self) {
      auto [capsule, state] = tail_state(self);
      return state->*member;
    }, py::none(), doc);
  };
  flag("truncated", &TailState::cut,
       "Whether the file ended cut below what was read, or written anew over bytes already given "
       "(then renewed() follows it again).");
  cls.def_property("next_bytes", [](py::object self) -> py::object {
    auto [capsule, state] = tail_state(self);
    if (state->fd < 0 || !state->reader || state->busy) return py::none();
    return py::int_(state->reader->pos());
  }, py::none(), "Where the next line to be given starts in the file read now; None while there is none.");
  flag("between", &TailState::between,
       "Whether the file read now had the name between the one that went away and the one there "
       "now (it is read to its end, then renewed() goes on).");
  flag("skipped", &TailState::skipped,
       "Whether, before the file read now, files that had the name in between could not be read "
       "(compressed, or gone before they were).");
  flag("skipped_guessed", &TailState::skipped_guessed,
       "Whether, of the files passed over (`skipped`), any was only taken for one that had the name in "
       "between: its times may be a copy's own, and it may have had the name before.");
  flag("lost", &TailState::lost, "Whether the file asked for by file_id was nowhere to be found.");
  cls.def_property("at_name", [](py::object self) {
    auto [capsule, state] = tail_state(self);
    return state->at_name();
  }, py::none(), "Whether the file read now is the one its name leads to.");
  cls.def("lose", [](py::object self) {
    auto [capsule, state] = tail_state(self);
    if (state->busy) throw py::value_error("the tail is reading its file: wait for it");
    state->without_file(true, state->id);
  }, py::doc("Lets go of the file read now as not the one asked for (it holds other lines than "
             "the client had): the tail is then as one whose file was nowhere (`lost`), and "
             "renewed() follows the file its name leads to."));
  pyhost::def_coroutine(
      cls, "start_at",
      [](py::object self, py::object tail, py::object from_line) {
        return start_tail(std::move(self), std::move(tail), std::move(from_line));
      },
      py::arg("self"), py::kw_only(), py::arg("tail") = py::none(), py::arg("from_line") = py::none());
  cls.def("__aiter__", [](py::object self) { return self; });
  pyhost::def_coroutine(cls, "__anext__", [g](py::object self) {
    return next_lines(g, std::move(self), 1, 0, std::string::npos, true);
  });
  pyhost::def_coroutine(cls, "aclose", [](py::object self) { return close_tail(std::move(self)); });
  pyhost::def_coroutine(
      cls, "next_batch",
      [g](py::object self, size_t limit, size_t max_bytes, py::object line_bytes, py::object patience) {
        size_t keep = std::string::npos;
        if (!line_bytes.is_none()) {
          keep = static_cast<size_t>(std::max(index_arg(line_bytes, "line_bytes", 0), 1LL));
        }
        double wait = -1;
        if (!patience.is_none()) {
          wait = patience.cast<double>();
          if (!(wait >= 0) || !std::isfinite(wait)) throw py::value_error("patience must be a finite number of 0 or more");
        }
        return next_lines(g, std::move(self), limit, max_bytes, keep, false, wait);
      },
      py::arg("self"), py::arg("limit") = 1000, py::arg("max_bytes") = 1 << 17, py::kw_only(),
      py::arg("line_bytes") = py::none(), py::arg("patience") = py::none());
  pyhost::def_coroutine(cls, "skip_to_end", [](py::object self) { return skip_tail(std::move(self)); });
  pyhost::def_coroutine(cls, "renewed", [](py::object self) { return renew_tail(std::move(self)); });
  pyhost::def_coroutine(cls, "copy_holds_more", [](py::object self) { return copy_tail(std::move(self)); });
  pyhost::def_coroutine(
      cls, "mark", [](py::object self, py::object pos) { return mark_tail(std::move(self), std::move(pos)); },
      py::arg("self"), py::arg("pos"));
  pyhost::def_coroutine(
      cls, "holds",
      [](py::object self, py::object pos, py::object digest) {
        return tail_holds(std::move(self), std::move(pos), std::move(digest));
      },
      py::arg("self"), py::arg("pos"), py::arg("digest"));
  py::object tail = cls.finish();
  tail.attr("skip_to_end").attr("__doc__") = py::str(
      "Passes over every whole line written so far (reading on a worker thread), so that the "
      "next line given is the next one written; gives the number of lines passed over.");
  tail.attr("next_batch").attr("__doc__") = py::str(
      "The next whole lines, as a list: at least one (waiting as __anext__ does), at most "
      "`limit`, and no more once they hold `max_bytes` bytes; None once the file went away "
      "and its last line was given. With line_bytes=N no more than N bytes of a line are read "
      "into memory (cut at a character boundary) and the answer is (lines, whole, sizes): "
      "each line's bytes as read (bytes, not text), per line its whole size in bytes when it "
      "was cut (else -1), and its size in bytes, both without the line break. With "
      "patience=S it gives False once nothing was written for about S seconds.");
  tail.attr("start_at").attr("__doc__") = py::str(
      "Before the first line is taken: where the tail begins in the file it holds open, as "
      "RunInfoFileHandler.get_tail_start answers (tail=N, from_line=K counted from "
      "start_bytes); the tail then begins there.");
  tail.attr("mark").attr("__doc__") = py::str(
      "A token of what the file read now holds just before byte `pos` (read on a worker "
      "thread): given to a client with the lines up to there, so that holds() can tell later "
      "whether the file still holds them. Empty when the file holds fewer bytes.");
  tail.attr("holds").attr("__doc__") = py::str(
      "Whether the file read now still holds, just before byte `pos`, what mark(pos) gave "
      "`digest` for (read on a worker thread).");
  tail.attr("copy_holds_more").attr("__doc__") = py::str(
      "Of a file asked for by file_id that is nowhere (`lost`), with next_bytes and digest: whether a "
      "gzip copy of it among the name's rotations holds more than the client had (True: lines it did "
      "not get, out of reach in the copy) or no more (False: the client had all of the file); None "
      "where none is found (looked for on a worker thread).");
  tail.attr("renewed").attr("__doc__") = py::str(
      "Once the file went away: whether its name leads to a regular file again (looked at on "
      "a worker thread); that file is then followed from its first byte.");
}

// The listing of a directory, below it at any depth, links not followed:
// regular files and directories, by name. Every directory is opened from
// its parent's descriptor, none through a link (one swapped in for a
// directory while it is walked is passed over).
struct Listed {
  std::string name;
  long long size;
  double mtime;
  bool is_dir;
};

// Gives errno where the directory itself cannot be opened; a part that
// vanishes or cannot be read while it is walked is left out.
int walk(const std::string& dir, std::vector<Listed>& listed) {
  std::shared_ptr<const pyhost::Beneath> root = pyhost::beneath(dir);
  if (!root->ok()) return root->error();
  pyhost::Reached top = root->open_dir("");
  if (!top) return top.error;
  // Depth first; a directory waiting to be walked is opened only then, from
  // its parent (kept open meanwhile): at most one descriptor per depth.
  struct Dir {
    std::shared_ptr<DIR> parent;  // none: `top`
    std::string name;             // in the parent
    std::string rel;              // from the run directory
  };
  auto opened = [](int fd) -> std::shared_ptr<DIR> {
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      ::close(fd);
      return nullptr;
    }
    return std::shared_ptr<DIR>(listing, ::closedir);
  };
  std::shared_ptr<DIR> first = opened(top.fd);
  if (!first) return errno;
  std::vector<Dir> pending;
  std::shared_ptr<DIR> here = first;
  std::string prefix;
  for (;;) {
    int at = ::dirfd(here.get());
    while (struct dirent* entry = ::readdir(here.get())) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      struct stat st;
      if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      bool is_dir = S_ISDIR(st.st_mode);
      if (!is_dir && !S_ISREG(st.st_mode)) continue;
      std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + name;
      listed.push_back({rel, is_dir ? 0 : static_cast<long long>(st.st_size),
                        static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9, is_dir});
      if (is_dir) pending.push_back({here, name, std::move(rel)});
    }
    for (here = nullptr; !here && !pending.empty();) {
      Dir next = std::move(pending.back());
      pending.pop_back();
      int fd = ::openat(::dirfd(next.parent.get()), next.name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      here = opened(fd);
      prefix = std::move(next.rel);
    }
    if (!here) break;
  }
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return 0;
}

py::list listing_now(const std::string& dir) {
  std::vector<Listed> listed;
  int error;
  {
    py::gil_scoped_release unlocked;
    error = walk(dir, listed);
  }
  if (error) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, dir.c_str());
    throw py::error_already_set();
  }
  py::list out;
  for (const auto& entry : listed) {
    py::dict item;
    item["name"] = entry.name;
    item["size"] = entry.size;
    item["mtime"] = entry.mtime;
    item["is_dir"] = entry.is_dir;
    out.append(item);
  }
  return out;
}

pyhost::Coro listdir(py::object self) {
  std::string dir = path_text(self.attr("runinfo_dir"));
  pyhost::ExecutorScope pool = pyhost::thread_pool();
  py::cpp_function work([dir]() { return listing_now(dir); });
  py::object listing = co_await pool.run(work);
  co_return listing;
}

pyhost::Coro get_tail_start(py::object self, py::object name, py::object start_bytes,
                            py::object tail, py::object from_line) {
  ClientPath named = client_path(self, name);
  long long start = index_arg(start_bytes, "start_bytes", 0);
  if (start < 0) throw py::value_error("negative start_bytes " + std::to_string(start));
  long long from = index_arg(from_line, "from_line", -1);
  long long last = index_arg(tail, "tail", -1);
  if (!from_line.is_none() && from < 0) throw py::value_error("negative from_line " + std::to_string(from));
  if (!tail.is_none() && last < 0) throw py::value_error("negative tail " + std::to_string(last));
  // The name is walked, and the whole file may be counted: on a worker
  // thread, the loop serves meanwhile.
  auto opened = std::make_shared<pyhost::Reached>();
  auto found = std::make_shared<LineStart>();
  pyhost::ExecutorScope pool = pyhost::thread_pool();
  py::cpp_function work([named, start, from, last, opened, found]() {
    py::gil_scoped_release unlocked;
    *opened = pyhost::beneath(named.dir)->open_file(named.path);
    if (!*opened) return;
    // The worker owns the descriptor: it may outlive a cancelled wait.
    if (from >= 0 || last >= 0) *found = find_line_start(opened->fd, start, from, last);
    ::close(opened->fd);
  });
  co_await pool.run(work);
  if (!*opened) raise_open_error(named.path, *opened, named.dir, kPlace);
  py::dict answer;
  if (from < 0 && last < 0) {
    answer["start_bytes"] = start;
    co_return answer;
  }
  answer["start_bytes"] = found->pos;
  answer["first_line"] = found->line;
  co_return answer;
}

pyhost::Coro read_page(py::object self, py::object path, py::object log_start,
                       py::object log_size, py::object offset, py::object limit, bool lines) {
  ClientPath named = client_path(self, path);
  SliceRequest request = slice_request(log_start, log_size, offset, limit, lines);
  py::object reading = pyhost::to_python(archive::read_page(named.dir, named.path, request, lines, kPlace));
  py::object page = co_await pyhost::await(std::move(reading));
  co_return page;
}

}  // namespace

void define_runinfo(py::module_& m, const Globals& g) {
  define_tail(m, g);
  m.def("_keep_deleted", [](py::object seconds, py::object most) {
    double keep = -1;
    long long count = -1;
    if (!seconds.is_none()) {
      keep = seconds.cast<double>();
      if (!(keep >= 0) || !std::isfinite(keep)) throw py::value_error("seconds must be a finite number of 0 or more");
    }
    if (!most.is_none()) {
      count = index_arg(most, "most", -1);
      if (count < 0) throw py::value_error("most must be 0 or more");
    }
    auto [before_seconds, before_most] = keep_deleted(keep, count);
    return py::make_tuple(before_seconds, before_most);
  }, py::arg("seconds") = py::none(), py::arg("most") = py::none(),
     py::doc("How long (seconds) and how many followed files that lost their last name the viewer "
             "keeps open after their last tail ended: (seconds, most) as they were; given values "
             "apply from then on (a shorter time to the files kept after it is set)."));
  ClassBuilder cls(m, "RunInfoFileHandler", py::make_tuple(pyhost::builtin("object")),
                   "The run-information directory of a running job, as its live view "
                   "serves it. Names and paths from clients are taken inside the directory "
                   "and refused with ValueError when they lead out of it.");
  cls.def("__init__", [g](py::object self, py::object runinfo_dir) {
    py::object dir = g["pathlib"].attr("Path")(runinfo_dir);
    self.attr("runinfo_dir") = dir;
    // The run directory is held open from here on, for as long as the
    // handler lives: every file a client names is walked from the directory
    // the viewer was started on, not from whatever is put at its path later.
    auto* held = new std::shared_ptr<const pyhost::Beneath>(pyhost::hold(path_text(dir)));
    self.attr("_held_run_dir") = py::capsule(held, [](void* p) {
      delete static_cast<std::shared_ptr<const pyhost::Beneath>*>(p);
    });
    self.attr("socketpath") = py::str(dir.attr("__truediv__")(kSocketName));
  }, py::arg("runinfo_dir"));
  pyhost::def_coroutine(
      cls, "get_tail_start",
      [](py::object self, py::object name, py::object start_bytes, py::object tail,
         py::object from_line) {
        return get_tail_start(std::move(self), std::move(name), std::move(start_bytes),
                              std::move(tail), std::move(from_line));
      },
      py::arg("self"), py::arg("name"), py::arg("start_bytes") = py::none(), py::kw_only(),
      py::arg("tail") = py::none(), py::arg("from_line") = py::none());
  cls.def("tailing_file", [g](py::object self, py::object name, py::object start_bytes,
                              py::object file_id, bool wait, py::object next_bytes, py::object digest,
                              bool beside) {
    ClientPath named = client_path(self, name);
    return g["_FileTail"](py::str(named.path), start_bytes, py::arg("file_id") = file_id,
                          py::arg("wait") = wait, py::arg("scope") = run_scope(self),
                          py::arg("next_bytes") = next_bytes, py::arg("digest") = digest,
                          py::arg("root") = py::str(named.dir), py::arg("beside") = beside);
  }, py::arg("name"), py::arg("start_bytes") = 0, py::kw_only(), py::arg("file_id") = py::none(),
          py::arg("wait") = false, py::arg("next_bytes") = py::none(), py::arg("digest") = py::none(),
          py::arg("beside") = true,
          py::doc("The lines of the named file from start_bytes on, as an asynchronous iterator "
                  "that follows the file as it grows and ends when it goes away (see _FileTail)."));
  cls.def("open_file", [](py::object self, py::object name, py::object file_id, bool beside) -> py::object {
    ClientPath named = client_path(self, name);
    std::string wanted = identity_text(file_id);
    std::string scope = run_scope(self);
    int fd;
    {
      py::gil_scoped_release unlocked;
      std::shared_ptr<const pyhost::Beneath> root = pyhost::beneath(named.dir);
      fd = !root->ok() ? -1
           : beside    ? open_by_identity(*root, named.path, wanted, scope)
                       : open_named_or_held(*root, named.path, wanted, scope);
    }
    if (fd < 0) return py::none();
    return py::int_(fd);
  }, py::arg("name"), py::arg("file_id"), py::kw_only(), py::arg("beside") = true,
     py::doc("The file of identity file_id (a tail's file_id) that the named file of the run "
             "directory was: the one the name leads to, one beside it, or one the viewer still "
             "holds open. Its open descriptor, the caller's to close; None when it is nowhere. "
             "With beside=False no directory is read: None also for a file that lies beside "
             "the name only."));
  pyhost::def_coroutine(cls, "listdir", [](py::object self) { return listdir(std::move(self)); });
  pyhost::def_coroutine(
      cls, "read_lines",
      [](py::object self, py::object path, py::object log_start, py::object log_size,
         py::object offset, py::object limit) {
        return read_page(std::move(self), std::move(path), std::move(log_start),
                         std::move(log_size), std::move(offset), std::move(limit), true);
      },
      py::arg("self"), py::arg("path"), py::arg("log_start") = 0, py::arg("log_size") = -1,
      py::arg("offset") = py::none(), py::arg("limit") = py::none());
  pyhost::def_coroutine(
      cls, "read_bytes",
      [](py::object self, py::object path, py::object log_start, py::object log_size,
         py::object offset, py::object limit) {
        return read_page(std::move(self), std::move(path), std::move(log_start),
                         std::move(log_size), std::move(offset), std::move(limit), false);
      },
      py::arg("self"), py::arg("path"), py::arg("log_start") = 0, py::arg("log_size") = -1,
      py::arg("offset") = 0, py::arg("limit") = 0);
  py::object handler = cls.finish();
  handler.attr("get_tail_start").attr("__doc__") = py::str(
      "Where a tail of the named file begins: {'start_bytes': start_bytes}, the file's start "
      "when it is None. The file must be a regular file of the run directory. With "
      "from_line=K the tail begins K whole lines after start_bytes (after the last whole "
      "line when fewer are written), with tail=N at the last N whole lines; the answer then "
      "also carries 'first_line', the number of that line counted from start_bytes.");
  handler.attr("listdir").attr("__doc__") = py::str(
      "The listing of the run directory, at every depth, symbolic links not followed: a list, "
      "sorted by name, of one mapping per regular file or directory with `name` (its path "
      "relative to the run directory, '/' between parts, as tailing_file and read_lines take "
      "it), `size` (bytes; 0 for a directory), `mtime` (seconds since the epoch) and `is_dir`.");
}

}  // namespace zerith::archive
