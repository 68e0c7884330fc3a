// zerith.log.commands.archive, shared inside the module: the one reader of
// log slices (byte and line pages) that result archives and run directories
// both serve, the checks of what clients ask for, and the define_* functions
// of the module's classes.
#pragma once

#include "pyhost/beneath.h"
#include "pyhost/pyhost.h"

#include <sys/stat.h>

#include <string>

namespace zerith::archive {

namespace py = pybind11;

// One page request on a file's slice: `size` bytes from byte `start` (a
// negative size runs to the end of the file), then `offset` and `limit` in
// the page's unit (bytes or lines; a limit of 0 or less takes the rest).
struct SliceRequest {
  long long start = 0;
  long long size = -1;
  long long offset = 0;
  long long limit = 0;
  // Line pages: at most this many bytes of text (0: no bound); a line
  // longer than that is cut.
  long long max_bytes = 0;
  // Line pages, when 0 or more: the page that ends just before this line
  // (from the slice's start), reaching back as far as `limit` and
  // `max_bytes` allow; `offset` is then not used. A line before it longer
  // than `max_bytes` is the page alone, cut.
  long long before = -1;
};

// A page argument as given by a caller: None gives `fallback`; an integer
// (or an object with __index__) must fit in 64 bits, else ValueError; any
// other type is TypeError. Both errors name the argument.
long long index_arg(py::handle value, const char* name, long long fallback);

// The checked request of read_bytes / read_lines. `lines` selects the line
// rules: a slice of size 0 or less then runs to the end of the file, as the
// execution scan counts it, and a negative offset reads as 0.
SliceRequest slice_request(py::handle log_start, py::handle log_size, py::handle offset,
                           py::handle limit, bool lines);

// Text decoded from UTF-8, a byte that is not UTF-8 read as a replacement
// character (log files are read as the execution scan reads them).
py::object utf8_text(const std::string& bytes);

// The text of a path argument (str or os.PathLike); anything else is
// TypeError.
std::string path_text(py::handle path);

// `path` when it lies inside `dir` (links followed), else ValueError saying
// that reading it is refused; `place` names the directory in the message.
std::string checked_inside(const std::string& dir, const std::string& path, const char* place);

// Raises the Python error for a name beneath `dir` that led to no file to
// read: ValueError for one that leads out of it (naming it as `place`) or
// to something other than a regular file, else OSError.
[[noreturn]] void raise_open_error(const std::string& path, const pyhost::Reached& reached, const std::string& dir,
                                   const char* place);

// One page of a slice (of lines when `lines`, else of bytes) of the file
// `path` (absolute, or relative to `dir`), opened beneath the directory
// `dir` (see pyhost::Beneath; `place` names it in a refusal), as a
// coroutine: the file is read on a worker thread of a pool of its own, shut
// down on every way out. Byte pages answer
// {file_content, offset, next_offset, count, more}; line pages answer
// {file_content (a list of lines), offset, next_offset, more}. A line
// belongs to the slice when it starts inside it, and is then given whole.
pyhost::Coro read_page(std::string dir, std::string path, SliceRequest request, bool lines, const char* place);

// Empties `target`, then unpacks the zip file `file` into it (in a worker
// thread, the interpreter lock held as Python code needs it); the bytes its
// members declare. An archive that cannot be unpacked raises the module's
// BadArchive, its cause attached, and leaves `target` empty.
long long unpack(const pyhost::Globals& g, const py::object& file, const std::string& target);
// Empties an unpacked copy that make_unpack_dir made, keeping the directory
// (links removed as links); anything else is left alone. Without the
// interpreter lock.
void clear_dir(const std::string& dir);

// Removing trees through descriptors (tempdirs.cpp), so that what is removed
// is what was opened, whatever is renamed meanwhile. None needs the
// interpreter lock.
// Removes everything inside the directory open as `fd` (links as links);
// false when something stayed.
bool empty_dir_at(int fd);
// Empties the directory open as `fd`, then removes its entry `name` in the
// directory open as `parent`, only while that entry is still it.
bool remove_checked(int parent, const std::string& name, int fd);
// Removes an unpacked copy that make_unpack_dir made (or set_aside moved),
// through the directory it was made in and only while its name still holds
// it; any other path is left alone. True when it was removed.
bool remove_tree(const std::string& path);
// Moves an unpacked copy aside, for remove_tree, and makes an empty one in
// its place (paths into it stay valid); the path it was moved to, or empty
// when it was emptied in place instead (or is not a copy of ours).
std::string set_aside(const std::string& dir);

// The process-wide bound on unpacked archives (cache.cpp). An archive that
// was used (unpacked, parsed, read) is the most recent; evict() drops the
// unpacked copy and the reader of the least recent ones beyond CACHE_SIZE,
// but none used within CACHE_GRACE seconds and none being unpacked or
// parsed; forget() takes an archive out of the account.
void recently_used(const pyhost::Globals& g, const py::object& archive);
void evict(const pyhost::Globals& g);
void forget(const pyhost::Globals& g, const py::object& archive);
// A user of the archive (a request, a read) pins it for as long as it uses
// its copy and reader: evict() passes over a pinned archive. The last
// unpin() marks it used and evicts what is beyond the bounds.
void pin(const pyhost::Globals& g, const py::object& archive);
void unpin(const pyhost::Globals& g, const py::object& archive);
// The gate that the parses of large results documents pass one at a time (on
// the running loop; small ones, cheap at once, do not wait for it):
// parses that run together each hold their peak at once, and the bounds can
// only be met for readers that are done; one parse at a time keeps the
// process within the memory bound plus one parse's peak, and keeps each
// reader's objects together in the allocator's blocks, so that its drop
// gives them back. Asked for inside a running loop only.
py::object parse_gate(const pyhost::Globals& g);
// What `reader` keeps in memory, in bytes as allocated: every object it
// reaches (records, texts, trees, section views), each once, leaving out
// `archive` and what the whole process shares (types, modules, functions,
// interned names); small blocks (the interpreter's own allocator) apart
// from large ones (malloc). Calls pyhost::breathe() as it goes, so that it
// may run off the event loop.
struct ReaderMemory {
  long long small = 0, large = 0;
};
// `owner`, when given, is left out as well (what is built for a reader is
// counted without the reader).
ReaderMemory reader_memory(const py::object& reader, const py::object& archive,
                           py::handle owner = {});
// What is built for an archive after its parse and kept with its reader (an
// index that the first page of a kind builds, a section's scan), counted
// with it (cache.cpp): count_built measures `built` as the reader was
// measured, off the event loop, adds it to the archive's memory, marks the
// archive used and meets the bounds again; its answer is the bytes added,
// 0 when `owner` is no longer the archive's reader (dropped or parsed
// afresh meanwhile: what was built goes with the reader it was built for).
// uncount_built takes back what count_built added, for what the owner lets
// go of before it goes itself.
// `layout` is the allocator's share per byte of small objects of what was
// built (see archive.cpp's readers); None takes the reader's.
pyhost::Coro count_built(pyhost::Globals g, py::object archive, py::object owner, py::object built,
                         py::object layout);
void uncount_built(const py::object& archive, const py::object& owner, long long bytes);
void define_cache(py::module_& m, const pyhost::Globals& g);

// A new private directory for an unpacked copy in this process's directory
// of the temporary directory `tmp` (tempdirs.cpp), that directory made on
// first use in each process (also in a child of fork), and the directories
// of viewers that are gone then removed; in `tmp` itself when no directory
// of its own can be made. Raises OSError when none can be made.
std::string make_unpack_dir(const std::string& tmp);
// Removes, in a thread of its own, the directories that viewers which are
// gone left in `tmp`.
void remove_stale_later(const std::string& tmp);
// Whether the archive's unpacked directory is this process's to clear and
// remove: it made it, and is not a child of fork of the one that did.
bool owns_dir_here(const py::object& archive);
void define_tempdirs(py::module_& m, const pyhost::Globals& g);

void define_archive(py::module_& m, const pyhost::Globals& g);
void define_runinfo(py::module_& m, const pyhost::Globals& g);

}  // namespace zerith::archive
