#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

typedef struct zip zip_t;

namespace updater {

// Reads a zip archive held in memory: the few calls the installer needs,
// shaped after the classic small zip readers (entries by index, names into
// a caller's buffer, extraction through a write callback).
class ZipReader {
 public:
  // Receives the extracted bytes piece by piece, in order; false stops the
  // extraction as failed.
  using WriteFn = std::function<bool(std::span<const std::byte>)>;

  // A reader over data, which must outlive it; nullopt when data is not a
  // zip archive.
  static std::optional<ZipReader> open(std::span<const std::byte> data);

  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&&) = delete;
  ~ZipReader();

  std::size_t entry_count() const;
  bool is_directory(std::size_t index) const;
  // Not encrypted, and stored with a compression method that can be read.
  bool is_supported(std::size_t index) const;
  // Copies the entry's name with a terminating zero into buffer, cut to fit;
  // returns the size the whole name needs with its zero (0 for a bad index).
  std::size_t name(std::size_t index, std::span<char> buffer) const;
  // Decompresses the entry into write; false when the entry cannot be read,
  // its data do not match their checksum, or write refuses a piece.
  bool extract(std::size_t index, const WriteFn& write) const;
  // Closes the archive; false when that fails. The reader is unusable after.
  bool end();

 private:
  explicit ZipReader(zip_t* archive) : archive_(archive) {}

  zip_t* archive_;
};

}  // namespace updater
