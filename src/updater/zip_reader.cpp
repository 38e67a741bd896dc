/*
 * Reads a zip archive held in memory through libzip. open builds a buffer source and an archive
 * over the caller's bytes, which must outlive the reader. The reader owns the zip_t handle, hands
 * it over when moved, and releases it with zip_discard in the destructor or with zip_close in end.
 * Entries are addressed by index: is_directory, is_supported and name read their metadata, and
 * extract streams the decompressed data to a callback in 64 KiB pieces.
 */
#include "updater/zip_reader.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace updater {
namespace {

// MS-DOS attribute bit that marks a directory; archivers of every system set it.
constexpr zip_uint32_t kDosDirectory = 0x10;

// Lets extract close the entry on every return path.
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

std::optional<ZipReader> ZipReader::open(std::span<const std::byte> data) {
  // libzip takes empty data for an empty archive; a zip file has at least its end record.
  if (data.empty()) return std::nullopt;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  // Only the null result is checked, so the error details are released at once.
  zip_error_fini(&error);
  if (source == nullptr) return std::nullopt;
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);  // still ours when the open fails
    return std::nullopt;
  }
  // From here the archive owns the source and frees it when closed or discarded.
  return ZipReader(archive);
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)) {}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

std::size_t ZipReader::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  // A negative count becomes 0, so a caller's loop over the entries simply runs no times.
  return count < 0 ? 0 : static_cast<std::size_t>(count);
}

bool ZipReader::is_directory(std::size_t index) const {
  const char* entry = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (entry == nullptr) return false;
  // A name ending in '/' is taken as a directory without reading its attributes.
  if (std::string_view(entry).ends_with('/')) return true;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0) {
    return false;
  }
  // Only the DOS directory bit is tested, whatever system the archive reports.
  return (attributes & kDosDirectory) != 0;
}

bool ZipReader::is_supported(std::size_t index) const {
  zip_stat_t st;
  if (zip_stat_index(archive_, index, 0, &st) != 0) return false;
  // An entry whose encryption or compression method is not reported is treated as unsupported.
  const bool known = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && (st.valid & ZIP_STAT_COMP_METHOD);
  return known && st.encryption_method == ZIP_EM_NONE &&
         zip_compression_method_supported(st.comp_method, 0) != 0;
}

// The name "a/b.txt" with a 4-byte buffer is copied as "a/b" plus a zero, and the call returns 8;
// a result larger than the buffer tells the caller the name was cut.
std::size_t ZipReader::name(std::size_t index, std::span<char> buffer) const {
  const char* entry = zip_get_name(archive_, index, 0);
  if (entry == nullptr) return 0;
  const std::size_t needed = std::strlen(entry) + 1;
  if (!buffer.empty()) {
    const std::size_t copied = std::min(needed - 1, buffer.size() - 1);
    std::memcpy(buffer.data(), entry, copied);
    buffer[copied] = '\0';
  }
  return needed;
}

bool ZipReader::extract(std::size_t index, const WriteFn& write) const {
  if (!is_supported(index)) return false;
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_, index, 0));
  if (!file) return false;
  std::array<std::byte, 64 * 1024> piece;
  for (;;) {
    // The checksum is verified when the last piece has been read.
    const zip_int64_t got = zip_fread(file.get(), piece.data(), piece.size());
    if (got < 0) return false;
    // A read of 0 bytes means the entry's data are complete.
    if (got == 0) return true;
    if (!write(std::span(piece.data(), static_cast<std::size_t>(got)))) return false;
  }
}

bool ZipReader::end() {
  if (archive_ == nullptr) return false;
  // Nothing was changed, so closing only releases the archive.
  const bool closed = zip_close(archive_) == 0;
  // A failed close still has to free the handle; clearing archive_ keeps the destructor from
  // freeing it again and makes a second end return false.
  if (!closed) zip_discard(archive_);
  archive_ = nullptr;
  return closed;
}

}  // namespace updater
