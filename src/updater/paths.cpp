/*
 * Handles paths by their text and creates directories for unpacking. clean normalises a path
 * without touching the file system, and join and entry_path build on it to place an archive entry
 * below a directory and reject names that escape it. dir_part gives the directory a file needs,
 * make_dirs creates it one level at a time, and describe turns failures into text.
 */
#include "updater/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace updater {

std::string clean(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> steps;
  std::size_t pos = 0;
  // The bound includes size so the element after the last slash is read; the pass after it sets
  // pos past the end.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view step = path.substr(pos, end - pos);
    pos = end + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      // A ".." removes the previous element unless that is itself "..": "a/../../b" becomes
      // "../b", while "/../x" becomes "/x".
      if (!steps.empty() && steps.back() != "..") {
        steps.pop_back();
      } else if (!rooted) {
        steps.push_back(step);  // a relative path may climb above its start
      }
      continue;
    }
    steps.push_back(step);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += '/';
    out += steps[i];
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view base, std::string_view name) {
  std::string joined(base);
  joined += '/';
  joined += name;
  return clean(joined);
}

bool is_inside(std::string_view path, std::string_view dir) {
  // A separator must follow dir and at least one character must follow that, so "/srv/appx" and
  // "/srv/app/" are not inside "/srv/app".
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

std::optional<std::string> entry_path(std::string_view dir, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path = join(dir, name);
  // "../etc/x" below "/srv/app" cleans to "/srv/etc/x", which fails the check.
  if (!is_inside(path, dir)) return std::nullopt;
  return path;
}

std::string dir_part(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

Status make_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  // Walk down from the top so that every missing step is made in order.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    // Each prefix that ends just before a slash is made, then the whole: "a/b" makes "a", then
    // "a/b".
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string step = dir.substr(0, pos);
    if (::mkdir(step.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return std::unexpected(describe("mkdir", step, errno));
  }
  struct stat st {};
  // EEXIST is also reported when a file holds the name, so the final path must be checked to be a
  // directory.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(describe("mkdir", dir, ENOTDIR));
}

std::string describe(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return text;
}

}  // namespace updater
