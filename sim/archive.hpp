#pragma once
// Backup archives of the simulated Ostrel. The bytes are "OSRL", a format
// version, the length of a JSON description and the description, then
// pseudo-random filler up to the wanted size. Every byte is a function of
// its offset, so archives of any size are served chunk by chunk without
// ever being held whole. The filler is a 64 KiB pseudo-random block that
// each repetition varies with its index: as cheap to make as a copy, and no
// two blocks of an archive alike.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace sim {

inline constexpr std::string_view kArchiveMagic = "OSRL";

// What an archive's header says about it.
struct ArchiveInfo {
  std::string created_at;
  std::string platform;
  std::vector<std::string> parts;
  std::uint64_t seed = 0;  // sample data the archive restores
};

class Archive {
 public:
  // The archive is at least as long as its header, whatever `size` says.
  Archive(const ArchiveInfo& info, std::uint64_t size);

  std::uint64_t size() const { return size_; }
  // Bytes [offset, offset + length) clipped to the size.
  std::string read(std::uint64_t offset, std::uint64_t length) const;
  // Bytes [offset, offset + out.size()), which must lie within the size.
  void read(std::uint64_t offset, std::span<char> out) const;
  // Lower-case hexadecimal SHA-256, computed by streaming every byte once;
  // stops early (returning nothing) when `stop` turns true.
  std::optional<std::string> sha256(const std::atomic<bool>* stop = nullptr) const;

 private:
  static constexpr std::size_t kBlockWords = 8192;
  void fill(std::uint64_t offset, char* out, std::uint64_t n) const;
  std::uint64_t word(std::uint64_t index) const;
  std::string header_;
  std::vector<std::uint64_t> block_;  // kBlockWords words of filler
  std::uint64_t size_;
  std::uint64_t seed_;
};

// Reads the header from the first bytes of an archive; the error says why
// the bytes are no Ostrel backup.
base::Result<ArchiveInfo> inspectArchive(std::string_view head);

// How many leading bytes inspection needs at most.
inline constexpr std::size_t kArchiveHeadLimit = 64 * 1024;

}  // namespace sim
