/*
 * Creates a file only when nothing exists at the path. The data is written and synced under a
 * temporary name in the target's own directory, then hard-linked to the target name, and the
 * directory is synced so the new entry lasts. fileError rewords failures from the temporary file
 * so they name the target.
 */
#include "ostrelctl/new_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"

namespace ostrelctl {

// The existence check before writing and an EEXIST from link both return this one object.
const base::Error kFileExists("file exists");

namespace {

// The failure named after the target rather than the temporary file.
base::Error fileError(std::string_view op, const std::string& path, const base::Error& cause) {
  // A system error is rebuilt from its code, so the message names the target and not the temporary
  // file.
  if (const auto* sys = cause.as<base::SysError>())
    return base::errorf("{} {}: {}", op, path, base::sys_error(sys->code));
  return base::errorf("{} {}: {}", op, path, cause);
}

base::Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sys_error(errno));
  int rc = ::fsync(fd);
  // errno is saved before close, which may change it.
  int code = errno;
  ::close(fd);
  if (rc != 0) return base::fail(base::sys_error(code));
  return {};
}

}  // namespace

base::Status writeNewFile(const std::string& path, std::string_view data) {
  struct stat st;
  // lstat counts a dangling symlink as existing too. The link below still catches a file that
  // appears after this check.
  if (::lstat(path.c_str(), &st) == 0) return base::fail(kFileExists);
  auto slash = path.rfind('/');
  // For "a/b" the directory is "a" and the name "b"; for "/x" they are "/" and "x"; for "x" they
  // are "." and "x".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits in the target's directory because a hard link cannot cross
  // filesystems; for "b" its name starts with ".b.tmp-".
  auto tmp = base::TempFile::create(dir, "." + name + ".tmp-", 0600);
  if (!tmp) return base::fail(fileError("open", path, tmp.error()));
  if (auto w = tmp->write(data); !w) return base::fail(fileError("write", path, w.error()));
  if (auto s = tmp->sync(); !s) return base::fail(fileError("sync", path, s.error()));
  // link, unlike rename, refuses to replace a file that appeared meanwhile.
  if (::link(tmp->path().c_str(), path.c_str()) != 0) {
    int code = errno;
    // A file that appeared during the write gives the same error as the early check.
    if (code == EEXIST) return base::fail(kFileExists);
    return base::fail(base::errorf("create {}: {}", path, base::sys_error(code)));
  }
  if (auto s = syncDir(dir); !s) {
    ::unlink(path.c_str());
    return base::fail(fileError("sync", dir, s.error()));
  }
  return {};  // the temporary name goes with `tmp`
}

}  // namespace ostrelctl
