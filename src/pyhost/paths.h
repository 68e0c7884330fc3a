// pyhost paths: whether a path named by untrusted content (an archive's
// records, a client's message) stays inside the directory it belongs to.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace pyhost {

// True when `path` lies strictly inside `dir` after both are made absolute,
// normalised and their symbolic links followed (as far as they exist): an
// absolute path elsewhere, a climb out with "..", or a link that leads out
// all answer false. A path that cannot be resolved answers false.
inline bool path_inside(const std::string& dir, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(fs::path(dir), ec), ec);
  if (ec) return false;
  fs::path target = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
  if (ec) return false;
  fs::path rel = target.lexically_relative(root);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace pyhost
