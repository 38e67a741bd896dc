#pragma once
// Files written so that readers see the old content or the new, never a
// part: a temporary file beside the target, flushed, renamed over it.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

Result<std::string> read_file(const std::string& path);

// Replaces `path` with `data`, created with exactly `mode`. On failure the
// target is unchanged and no temporary file is left behind.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode);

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
