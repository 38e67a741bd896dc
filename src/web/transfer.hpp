#pragma once
// Pieces of the backup and restore endpoints that need no server: the
// temporary file's writer, the download name and the backup request body.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "ostrel/transfer.hpp"
#include "web/clock.hpp"

namespace web {

inline constexpr std::int64_t kBackupBodyLimit = 1 << 20;
inline constexpr std::int64_t kRestoreLimit = std::int64_t{512} << 20;

// "write": every failed write of an archive to its temporary file wraps it.
extern const base::Error errWrite;

// Writes an archive into its temporary file; a failure reads "write: " and
// the file system's error, and wraps errWrite.
class fileWriter final : public ostrel::ByteSink {
 public:
  explicit fileWriter(int fd) : fd_(fd) {}
  base::Status Write(std::span<const std::uint8_t> data) override;
  std::int64_t written() const { return written_; }

 private:
  int fd_;
  std::int64_t written_ = 0;
};

// ostrel-backup-20250314-091502.ostbackup, in the gateway's local time.
std::string downloadName(SysTime now);

// The parts list of a backup request: absent or null means all parts.
bool backupParts(const base::json::Object& body, std::vector<std::string>& parts);

}  // namespace web
