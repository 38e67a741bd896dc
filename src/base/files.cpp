#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace base {

namespace {
Error path_error(const char* op, const std::string& path, int code) {
  return errorf("{} {}: {}", op, path, sys_error(code));
}
}  // namespace

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(path_error("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(path_error("open", tmp, errno));
  auto bail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(path_error(op, tmp, e));
  };
  if (::fchmod(fd, mode) != 0) return bail("chmod", errno);
  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return bail("write", errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return bail("sync", errno);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(path_error("close", tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(path_error("rename", path, e));
  }
  return {};
}

}  // namespace base
