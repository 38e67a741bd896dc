/*
 * Moves installed files into place and removes files. mv tells directories from files with lstat
 * and sends directories to move_tree, which reads all entry names and calls mv again on each one.
 * Files go to move_file, which creates missing parent directories and then renames.
 */
#include "updater/install.hpp"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace updater {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// errno is reset before each readdir, because a null return with errno still 0 means the end of
// the directory and a nonzero errno means a read failure. DirCloser closes the stream on every
// return path.
Status read_names(const std::string& dir, std::vector<std::string>& names) {
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) return std::unexpected(describe("open", dir, errno));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::unexpected(describe("readdir", dir, errno));
  return {};
}

// All names are read before anything is moved, so the renames never run while the directory stream
// is open.
Status move_tree(const std::string& source, const std::string& destination) {
  std::vector<std::string> names;
  if (auto read = read_names(source, names); !read) return read;
  for (const std::string& name : names) {
    if (auto moved = mv(join(source, name), join(destination, name)); !moved) return moved;
  }
  return {};
}

// Any lstat failure on the destination leads to creating its parent directories. rename works only
// within one filesystem, and the chmod result is ignored.
Status move_file(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) {
    if (auto made = make_dirs(dir_part(destination)); !made) return made;
  }
  // rename replaces an existing file atomically: Ostrel never sees a half-written one.
  if (std::rename(source.c_str(), destination.c_str()) != 0) {
    return std::unexpected("rename " + source + " " + destination + ": " + std::strerror(errno));
  }
  ::chmod(destination.c_str(), 0755);
  return {};
}

}  // namespace

// lstat does not follow symlinks, so a link to a directory is renamed as a link and not walked.
Status mv(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return move_tree(source, destination);
  }
  return move_file(source, destination);
}

// If glob fails or finds no match, nothing is removed. globfree runs in every case.
void remove_all(const std::string& pattern) {
  glob_t matches{};
  if (::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &matches) == 0) {
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) ::unlink(matches.gl_pathv[i]);
  }
  ::globfree(&matches);
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace updater
