/*
 * Creates and secures the gateway's private state directory. prepareStateDir runs makeDirs, then
 * securePrivateDir, which first checks that each symbolic link at the path belongs to root or to
 * the effective user, then resolves the real path, requires a directory owned by this user unless
 * running as root, and clears the group and other permission bits. makeDir creates folders inside
 * it and hands them on through adoptOwner.
 */
#include "web/statedir.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/files.hpp"
#include "web/config_error.hpp"

namespace web {
namespace {

// Bounds the walk through chained links, so a loop of links still ends.
constexpr int kMaxLinks = 40;

// Trailing slashes are dropped first, so "a/b/" gives "a"; a bare name such as "link" gives ".".
std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

base::Result<std::string> readLink(const std::string& link) {
  // readlink writes no terminator, so the buffer is cut to the length it returns. A relative
  // target is joined to the link's folder: "/x/y" pointing to "z" gives "/x/z".
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return base::fail(base::path_error("readlink", link, errno));
  target.resize(static_cast<std::size_t>(n));
  if (!target.empty() && target.front() != '/') target = parentOf(link) + "/" + target;
  return target;
}

// Walks the links at the directory path itself; each must belong to root or
// to us, or anyone able to change it could redirect our secrets.
base::Status checkLinkChain(const std::string& dir) {
  // Each hop is examined with lstat, so the link itself and not its target is checked; the walk
  // stops at the first path that is not a link.
  std::string path = dir;
  for (int step = 0; step < kMaxLinks; ++step) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return base::fail(
          base::errorf("state directory: {}", base::path_error("lstat", path, errno)));
    if (!S_ISLNK(st.st_mode)) return {};
    uid_t me = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != me)
      return base::fail(configError(fmt::format(
          "the state directory {} goes through the symbolic link {} of user {}, neither root "
          "nor this user ({})",
          dir, path, st.st_uid, me)));
    auto target = readLink(path);
    if (!target) return base::fail(base::errorf("state directory: {}", target.error()));
    path = *target;
  }
  return {};
}

base::Result<std::string> resolve(const std::string& dir) {
  // realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real)
    return base::fail(
        base::errorf("state directory: {}", base::path_error("realpath", dir, errno)));
  return std::string(real.get());
}

base::Status makePrivate(const std::string& real, const struct stat& st, const LogFunc& log) {
  // Nothing changes when group and others have no bits. The owner gets 0700; when root secures
  // another user's directory, only the group and other bits are cleared, so 01775 becomes 01700.
  // The log shows the permission bits only.
  mode_t old = st.st_mode & 07777;
  if ((old & 077) == 0) return {};
  mode_t mode = st.st_uid == ::geteuid() ? 0700 : (old & ~mode_t{077});
  if (::chmod(real.c_str(), mode) != 0)
    return base::fail(base::errorf("make the state directory private: {}",
                                   base::path_error("chmod", real, errno)));
  if (log)
    log(fmt::format("made the state directory {} private: mode {:04o}, was {:04o}", real, mode,
                    old & 0777));
  return {};
}

}  // namespace

base::Status makeDirs(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path cur = p.root_path();
  // Walks the components from the root, creating each in turn. An existing directory is accepted;
  // an existing non-directory is reported as ENOTDIR, so with /a a file, "/a/b" fails on "/a".
  for (const auto& part : p.relative_path()) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::fail(base::path_error("mkdir", cur.string(), err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

base::Status prepareStateDir(const std::string& dir, const LogFunc& log) {
  if (auto ok = makeDirs(dir); !ok)
    return base::fail(base::errorf("create the state directory: {}", ok.error()));
  return securePrivateDir(dir, log);
}

base::Status securePrivateDir(const std::string& dir, const LogFunc& log) {
  // Runs before realpath, which would follow the links and hide who owns them.
  if (auto ok = checkLinkChain(dir); !ok) return ok;
  auto real = resolve(dir);
  TRY(real);
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0)
    return base::fail(base::errorf("state directory: {}", base::path_error("stat", *real, errno)));
  if (!S_ISDIR(st.st_mode))
    return base::fail(configError(fmt::format("the state directory {} is not a directory", dir)));
  uid_t me = ::geteuid();
  // Root may secure a directory owned by anyone; any other user must own it.
  if (st.st_uid == me || me == 0) return makePrivate(*real, st, log);
  return base::fail(configError(fmt::format(
      "the state directory {} belongs to user {}, not to this user ({})", *real, st.st_uid, me)));
}

base::Status makeDir(const std::string& dir) {
  if (auto ok = makeDirs(dir); !ok) return ok;
  return adoptOwner(dir);
}

base::Status adoptOwner(const std::string& path) { return base::adopt_folder_owner(path); }

}  // namespace web
