/*
 * Reads whole files and replaces files atomically. write_file_atomic creates a TempFile beside the
 * target, writes the data and, if asked, gives the file to its folder's owner; commit then syncs,
 * closes and renames it over the target and syncs the directory. TempFile owns both a descriptor
 * and a path, and discard releases whichever is still set. The destructor and each failing step of
 * commit call discard, so a write that is abandoned removes its temporary file. Failures carry a
 * PathError built by path_error.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace base {

namespace {

// The parent directory that rename and fsync need: "a/b" gives "a", "/b" gives "/", and a bare "b"
// gives ".".
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int code = errno;
  ::close(fd);
  if (rc != 0) return fail(path_error("sync", dir, code));
  return {};
}

}  // namespace

Error path_error(std::string_view op, const std::string& path, int code) {
  Error sys = sys_error(code);
  return Error::with(PathError{std::string(op), path, code},
                     fmt::format("{} {}: {}", op, path, sys.text()), &sys);
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint for reserve; the loop reads until read returns 0, so the result does
  // not depend on fstat being right.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built while errno still holds the read's code, before close can change it.
      Error err = path_error("read", path, errno);
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string_view file_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

Result<TempFile> TempFile::create(const std::string& dir, std::string_view prefix, mode_t mode) {
  std::string path = dir + "/" + std::string(prefix) + "XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    int code = errno;
    // No file was created, so the message shows the name pattern with * in place of the random
    // part.
    return fail(path_error("open", dir + "/" + std::string(prefix) + "*", code));
  }
  // From here the object owns the file, so a failing fchmod returns and the destructor removes it.
  TempFile file(fd, std::move(path));
  // mkostemp creates 0600; the umask must not change the mode asked for.
  if (::fchmod(fd, mode) != 0) return fail(path_error("chmod", file.path_, errno));
  return file;
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  // The source no longer names a file, so its destructor neither closes nor unlinks anything.
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // Releases the file this object held before it takes the other's.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  discard();
}

void TempFile::discard() {
  // A descriptor of -1 and an empty path make a second call do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Status TempFile::write(std::string_view data) {
  while (!data.empty()) {
    // write may take only part of data; the loop resumes after the bytes it took.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path_error("write", path_, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status TempFile::sync() {
  if (::fsync(fd_) != 0) return fail(path_error("sync", path_, errno));
  return {};
}

Status TempFile::commit(const std::string& target) {
  auto failed = [&](Error err) {
    discard();
    return fail(std::move(err));
  };
  if (auto st = sync(); !st) return failed(st.error());
  // fd_ is reset before close's result is checked, so discard never closes this descriptor a
  // second time.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return failed(path_error("close", path_, errno));
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    int code = errno;
    return failed(errorf("rename {} {}: {}", path_, target, sys_error(code)));
  }
  // After rename the temporary name is gone; clearing path_ keeps discard from unlinking that
  // name.
  path_.clear();
  // A failure here is returned after the target has already been replaced.
  return sync_dir(dir_of(target));
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode,
                         const WriteOptions& options) {
  std::string prefix;
  // For "/etc/app.conf" the temporary file is "/etc/.app.conf.tmp-" followed by six random
  // characters.
  if (options.temp_prefix.empty()) {
    // Appended rather than "." + name: g++ 12 at -O3 takes that for an
    // overlapping copy (-Wrestrict).
    prefix = ".";
    prefix.append(base_of(path)).append(".tmp-");
  } else {
    prefix = options.temp_prefix;
  }
  auto file = TempFile::create(dir_of(path), prefix, mode);
  // Each early return below lets the TempFile destructor remove the temporary file.
  if (!file) return fail(file.error());
  if (auto st = file->write(data); !st) return st;
  if (options.folder_owner)
    if (auto st = adopt_folder_owner(file->path()); !st) return st;
  return file->commit(path);
}

Status adopt_folder_owner(const std::string& path) {
  // When not running as root, nothing is changed and success is returned.
  if (::geteuid() != 0) return {};
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string folder = dir_of(trimmed);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(path_error("stat", folder, errno));
  if (st.st_uid == 0) return {};
  int rc;
  do {
    // lchown changes a symbolic link itself rather than the file it points to.
    rc = ::lchown(path.c_str(), st.st_uid, st.st_gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(path_error("lchown", path, errno));
  return {};
}

}  // namespace base
