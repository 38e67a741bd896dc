/*
 * Writes a file by creating a uniquely named temporary in the target's folder, filling and
 * fsyncing it, then renaming it over the target, so a reader sees either the old bytes or the new
 * ones. createTemp picks the name, fill writes, syncs and closes it in one step, and
 * writeFileAtomic chains these with chmod, adoptOwner and rename, unlinking the temporary on any
 * failure. readFile loads a whole file into a string.
 */
#include "web/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "web/path_error.hpp"
#include "web/secret_codec.hpp"
#include "web/statedir.hpp"

namespace web {
namespace {

// A temporary that createTemp opened; fd is -1 once fill has closed it.
struct tempFile {
  std::string path;
  int fd = -1;
};

base::Result<tempFile> createTemp(const std::string& folder, std::string_view prefix) {
  // O_EXCL makes open fail with EEXIST when the random name is taken, so a collision just tries
  // another name; any other error ends at once, and 100 collisions end with EEXIST reported
  // against the "prefix*" pattern.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = fmt::format("{}/{}{}", folder, prefix, randomBelow(1000000000));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return tempFile{std::move(path), fd};
    if (errno != EEXIST) return base::fail(pathError("open", path, errno));
  }
  return base::fail(pathError("open", fmt::format("{}/{}*", folder, prefix), EEXIST));
}

base::Status writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(pathError("write", path, errno));
    // A short write removes only the n bytes written and loops for the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Write, flush, close: the first error of the three counts.
base::Status fill(tempFile& tmp, std::string_view bytes) {
  base::Status st = writeAll(tmp.fd, tmp.path, bytes);
  if (st && ::fsync(tmp.fd) != 0) st = base::fail(pathError("sync", tmp.path, errno));
  if (::close(tmp.fd) != 0 && st) st = base::fail(pathError("close", tmp.path, errno));
  // Marked closed even when close failed, so nothing closes the descriptor a second time.
  tmp.fd = -1;
  return st;
}

// Makes the rename itself durable; a failure here loses nothing already written.
void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

base::Status writeFileAtomic(const std::string& path, std::string_view prefix,
                             std::string_view bytes) {
  auto parent = std::filesystem::path(path).parent_path();
  // A bare name such as "state.json" has an empty parent, so the temporary goes in ".".
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  auto tmp = createTemp(folder, prefix);
  if (!tmp) return base::fail(tmp.error());
  base::Status st = fill(*tmp, bytes);
  if (st) {
    ::chmod(tmp->path.c_str(), 0600);  // O_CREAT's mode already; only a safeguard
    st = adoptOwner(tmp->path);
  }
  // The temporary sits in the same folder as path, so rename replaces path in one step.
  if (st && ::rename(tmp->path.c_str(), path.c_str()) != 0)
    st = base::fail(pathError("rename", tmp->path, errno));
  // Any failure from fill onward removes the temporary, leaving no partial file.
  if (!st) {
    ::unlink(tmp->path.c_str());
    return st;
  }
  syncFolder(folder);
  return {};
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(pathError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read returned nothing; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::fail(pathError("read", path, err));
    }
    // A read of 0 bytes is end of file.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace web
