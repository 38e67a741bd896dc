#pragma once
// Where a downloaded backup goes and where an uploaded archive comes from.
// Archives pass through these in chunks and are never held whole.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace ostrel {

// Takes the bytes of a backup, in order. Writes come one at a time, but
// not necessarily on the thread that called Backup: a chunk is written
// while the next one is fetched.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data`.
  virtual base::Status Write(std::span<const std::uint8_t> data) = 0;
};

// A readable, seekable archive. Calls come one at a time, but not
// necessarily on the thread that called UploadRestore: the next chunk is
// read while the current one is sent.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes; 0 at the end.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> out) = 0;
  virtual base::Result<std::int64_t> Tell() = 0;
  virtual base::Status Seek(std::int64_t offset) = 0;  // from the start
};

// A file descriptor the caller owns and closes.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Status Write(std::span<const std::uint8_t> data) override;

 private:
  int fd_;
};

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> out) override;
  base::Result<std::int64_t> Tell() override;
  base::Status Seek(std::int64_t offset) override;

 private:
  int fd_;
};

inline constexpr std::int64_t kDownloadChunk = 4194304;  // 4 MiB
inline constexpr std::int64_t kUploadChunk = 524288;     // 512 KiB

// The upload chunk size for the server's limit: the limit when it is
// between 1 and 512 KiB, else 512 KiB.
std::int64_t ChunkSize(std::int64_t limit);

}  // namespace ostrel
