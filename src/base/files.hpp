#pragma once
// Files written so that readers see the old content or the new, never a
// part: a temporary file beside the target, flushed, renamed over it.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// A failed file-system call on a path: "op path: reason", with the call,
// the path and errno kept testable (the reason is a SysError).
struct PathError {
  std::string op;
  std::string path;
  int code = 0;
};
Error path_error(std::string_view op, const std::string& path, int code);

// The whole file; errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> read_file(const std::string& path);

// "a directory", "a FIFO", "a socket", "a device" or "a regular file", for
// messages that refuse a file of the wrong kind.
std::string_view file_kind(mode_t mode);

struct WriteOptions {
  // The temporary file's name before its random part; empty: ".NAME.tmp-".
  std::string_view temp_prefix;
  // When running as root, the file goes to the owner of its folder (see
  // adopt_folder_owner) before it takes the target's place.
  bool folder_owner = false;
};

// Replaces `path` with `data`, created with exactly `mode`. On failure the
// target is unchanged and no temporary file is left behind.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode,
                         const WriteOptions& options = {});

// As root: gives `path` the owner and group of its folder unless that folder
// belongs to root, so that a service run as root keeps a user's directory
// the user's own. Otherwise nothing.
Status adopt_folder_owner(const std::string& path);

// A file created exclusively under a fresh name in a directory, removed when
// the object goes away unless commit renamed it onto its target.
class TempFile {
 public:
  // Creates <dir>/<prefix><random characters> with exactly `mode`.
  static Result<TempFile> create(const std::string& dir, std::string_view prefix, mode_t mode);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of `data` at the current offset.
  Status write(std::string_view data);
  // Flushes the content to stable storage.
  Status sync();
  // Flushes, closes and renames the file onto `target`, then flushes the
  // target's directory so that the rename survives a crash. On failure
  // before the rename, the file is removed.
  Status commit(const std::string& target);
  // Closes and removes the file now.
  void discard();

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;  // empty once committed or discarded
};

}  // namespace base
