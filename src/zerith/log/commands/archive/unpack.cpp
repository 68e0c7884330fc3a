// Unpacking a result archive: every member must land inside the target
// directory and the whole must stay under the size bound; whatever goes
// wrong, the archive is refused with one error type (BadArchive) and the
// target is left empty.
#include "archive.h"

#include <cctype>
#include <filesystem>
#include <limits>
#include <string>

namespace zerith::archive {
namespace {

constexpr long long kNoBound = std::numeric_limits<long long>::max();
constexpr Py_ssize_t kChunk = 1 << 20;

// A name that would leave the target: absolute (also as a Windows drive
// path), or climbing with "..". A colon elsewhere ("a:b") is harmless.
bool hostile_name(const std::string& name, const std::string& target) {
  bool drive = name.size() > 1 && std::isalpha(static_cast<unsigned char>(name[0])) &&
               name[1] == ':' && (name.size() == 2 || name[2] == '/' || name[2] == '\\');
  bool absolute = !name.empty() && (name[0] == '/' || name[0] == '\\' || drive);
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (end - start == 2 && name.compare(start, 2, "..") == 0) return true;
    start = end + 1;
  }
  return absolute || !pyhost::path_inside(target, target + "/" + name);
}

// The bound on what one archive may unpack to, read from the module's
// settings now: the smaller of UNPACK_RATIO times the archive's size and
// UNPACK_LIMIT; a setting of None sets no bound of its own.
long long unpack_bound(const pyhost::Globals& g, long long archive_size) {
  long long ratio = index_arg(g.get("UNPACK_RATIO", py::none()), "UNPACK_RATIO", kNoBound);
  long long limit = index_arg(g.get("UNPACK_LIMIT", py::none()), "UNPACK_LIMIT", kNoBound);
  long long by_ratio;
  if (ratio == kNoBound || __builtin_mul_overflow(ratio, archive_size, &by_ratio)) by_ratio = kNoBound;
  return std::min(by_ratio, limit);
}

[[noreturn]] void refuse(const pyhost::Globals& g, const std::string& message) {
  PyErr_SetObject(g["BadArchive"].ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

[[noreturn]] void too_large(const pyhost::Globals& g, const std::string& archive, long long bound) {
  refuse(g, "refusing to unpack '" + archive + "': it unpacks to more than " +
                std::to_string(bound) +
                " bytes (the bound is UNPACK_RATIO times its size, at most UNPACK_LIMIT)");
}

// Copies one member, counting what it really holds against the bound.
void write_member(const pyhost::Globals& g, const py::object& zf, const py::object& info, const std::string& path,
                  long long& total, long long bound, const std::string& archive) {
  py::object source = zf.attr("open")(info);
  py::object sink = pyhost::builtin("open")(path, "wb");
  auto close_both = [&] {
    pyhost::ignoring_errors([&] { sink.attr("close")(); });
    pyhost::ignoring_errors([&] { source.attr("close")(); });
  };
  try {
    for (;;) {
      py::bytes chunk = source.attr("read")(kChunk);
      Py_ssize_t size = PyBytes_GET_SIZE(chunk.ptr());
      if (size == 0) break;
      total += size;
      if (total > bound) too_large(g, archive, bound);
      sink.attr("write")(chunk);
    }
  } catch (...) {
    close_both();
    throw;
  }
  sink.attr("close")();
  source.attr("close")();
}

void unpack_into(const pyhost::Globals& g, const py::object& file, const std::string& target) {
  std::string archive = path_text(file);
  long long size = g["os"].attr("stat")(file).attr("st_size").cast<long long>();
  long long bound = unpack_bound(g, size);
  py::object zf = g["zipfile"].attr("ZipFile")(file);
  try {
    py::list members = zf.attr("infolist")();
    // Names and declared sizes are checked before anything is written.
    long long declared = 0;
    for (auto info : members) {
      std::string name = py::str(info.attr("filename"));
      if (hostile_name(name, target)) {
        refuse(g, "refusing to unpack '" + archive + "': member '" + name +
                      "' would land outside '" + target + "'");
      }
      long long member_size = index_arg(info.attr("file_size"), "file_size", 0);
      if (member_size < 0 || __builtin_add_overflow(declared, member_size, &declared) ||
          declared > bound) {
        too_large(g, archive, bound);
      }
    }
    namespace fs = std::filesystem;
    long long total = 0;
    for (auto item : members) {
      py::object info = py::reinterpret_borrow<py::object>(item);
      fs::path path = fs::path(target) / py::str(info.attr("filename")).cast<std::string>();
      if (py::bool_(info.attr("is_dir")())) {
        fs::create_directories(path);
        continue;
      }
      fs::create_directories(path.parent_path());
      write_member(g, zf, info, path.string(), total, bound, archive);
    }
  } catch (...) {
    pyhost::ignoring_errors([&] { zf.attr("close")(); });
    throw;
  }
  zf.attr("close")();
}

}  // namespace

void clear_dir(const std::string& dir) {
  namespace fs = std::filesystem;
  py::gil_scoped_release unlocked;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

void unpack(const pyhost::Globals& g, const py::object& file, const std::string& target) {
  clear_dir(target);
  try {
    unpack_into(g, file, target);
  } catch (...) {
    py::error_already_set error = pyhost::as_python_error(std::current_exception());
    clear_dir(target);
    // Interrupts and exits are not the archive's fault: they go on as they are.
    if (!error.matches(PyExc_Exception)) throw error;
    py::object bad = g["BadArchive"];
    if (error.matches(bad)) throw error;
    std::string reason = py::str(error.value());
    std::string kind = py::str(error.type().attr("__name__"));
    py::object refused = bad("cannot unpack '" + path_text(file) + "': " + kind +
                             (reason.empty() ? "" : ": " + reason));
    PyException_SetCause(refused.ptr(), error.value().inc_ref().ptr());
    PyErr_SetObject(bad.ptr(), refused.ptr());
    throw py::error_already_set();
  }
}

}  // namespace zerith::archive
