// pyhost paths: whether a path named by untrusted content (an archive's
// records, a client's message) stays inside the directory it belongs to.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace pyhost {

// std::filesystem::weakly_canonical, looked at again where a name it saw
// went away before it resolved it (a log renamed as it is read, say): the
// answer is then that of the directory as it stands a moment later, not
// an error.
inline std::filesystem::path settled_canonical(const std::filesystem::path& path, std::error_code& ec) {
  std::filesystem::path resolved;
  for (int look = 0; look < 8; ++look) {
    ec.clear();
    resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec || (ec.value() != ENOENT && ec.value() != ENOTDIR)) break;
  }
  return resolved;
}

// True when `path` lies strictly inside `dir` after both are made absolute,
// normalised and their symbolic links followed (as far as they exist): an
// absolute path elsewhere, a climb out with "..", or a link that leads out
// all answer false. A path that cannot be resolved answers false.
inline bool path_inside(const std::string& dir, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = settled_canonical(fs::absolute(fs::path(dir), ec), ec);
  if (ec) return false;
  fs::path target = settled_canonical(fs::absolute(fs::path(path), ec), ec);
  if (ec) return false;
  fs::path rel = target.lexically_relative(root);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace pyhost
