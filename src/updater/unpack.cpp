#include "updater/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "updater/paths.hpp"
#include "updater/zip_reader.hpp"

namespace updater {
namespace {

// Larger single reads and writes are cut short by the kernel anyway.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

// Entry names longer than this (with their terminating zero) are refused.
constexpr std::size_t kNameBuffer = 512;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

std::optional<std::vector<std::byte>> read_file(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return std::nullopt;
  std::vector<std::byte> data(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (filled < data.size()) {
    const ssize_t got =
        ::read(file.get(), data.data() + filled, std::min(kMaxIo, data.size() - filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;  // the file shrank while we read it
    filled += static_cast<std::size_t>(got);
  }
  data.resize(filled);
  return data;
}

bool write_all(int fd, std::span<const std::byte> piece) {
  while (!piece.empty()) {
    const ssize_t put = ::write(fd, piece.data(), std::min(kMaxIo, piece.size()));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    piece = piece.subspan(static_cast<std::size_t>(put));
  }
  return true;
}

// Writes the entry to its file below dir; false when it failed, in which
// case no file of it is left behind.
bool extract_entry(const ZipReader& reader, std::size_t index, const std::string& dir) {
  std::array<char, kNameBuffer> name{};
  // A cut name would put the file under a name the archive does not have.
  if (reader.name(index, name) > name.size()) return false;
  const std::optional<std::string> inside = entry_path(dir, name.data());
  if (!inside) return false;
  const std::string& path = *inside;
  (void)make_dirs(dir_part(path));  // a failure shows when the file is created
  if (!reader.is_supported(index)) return false;
  // No permission bits yet: the file gets them when it is moved into place.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0));
  if (file.get() < 0) return false;
  const bool extracted = reader.extract(
      index, [&](std::span<const std::byte> piece) { return write_all(file.get(), piece); });
  if (file.close() && extracted) return true;
  ::unlink(path.c_str());  // a partial file would replace a good one of the installation
  return false;
}

}  // namespace

bool unpack(const std::string& archive, const std::string& dir) {
  std::optional<std::vector<std::byte>> data = read_file(archive);
  if (!data) return false;
  std::optional<ZipReader> reader = ZipReader::open(*data);
  if (!reader) return false;
  for (std::size_t i = 0; i < reader->entry_count(); ++i) {
    if (reader->is_directory(i)) continue;
    if (!extract_entry(*reader, i, dir)) std::fputs("BAD ERROR\n", stdout);
  }
  return reader->end();
}

}  // namespace updater
