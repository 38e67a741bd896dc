/*
 * Reads and parses API keys. Text from a file or an argument loses any byte order mark (UTF-16 and
 * UTF-32 are converted to UTF-8) and is trimmed of Unicode white space. It must then be 43
 * characters of unpadded URL-safe base64 that decode to exactly 32 bytes. Buffers that held key
 * material are zeroed before they are released, the key wipes its own bytes when destroyed, and
 * error messages quote neither the text nor the bytes read.
 */
#include "ostrel/key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace {
constexpr std::string_view kWantKey = "want the 43-character base64url text that Ostrel shows";

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::decode_rune(s, 0);
    if (!isUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune.
    std::size_t start = s.size() - 1;
    // Continuation bytes have the form 10xxxxxx, so stepping back over at most three of them finds
    // the lead byte of a UTF-8 sequence of up to four bytes.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      start--;
    auto [r, n] = base::decode_rune(s, start);
    // If the decoded rune does not end exactly at the end of the text, the tail is not one whole
    // sequence, so trimming stops there.
    if (start + n != s.size() || !isUnicodeSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The key in UTF-32 with its mark takes 176 bytes; the rest leaves room for
// blank lines and spaces around it. A larger file holds no key, and is not
// read whole into memory to find that out.
constexpr std::size_t kMaxKeyFile = 4096;

base::Result<std::string> readKeyBytes(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return base::fail(base::errorf("stat {}: {}", path, base::sys_error(errno)));
  if (!S_ISREG(st.st_mode))
    return base::fail(base::Error(
        fmt::format("{} is {}, not a regular file", path, base::file_kind(st.st_mode))));
  // One byte more than the limit is read, so that a file of exactly 4096 bytes can be told apart
  // from a larger one, for which got reaches 4097.
  std::string data(kMaxKeyFile + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errorf("read {}: {}", path, base::sys_error(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxKeyFile) {
    // Zeroed before the error return, since the bytes read may still hold a key.
    std::fill(data.begin(), data.end(), '\0');
    return base::fail(base::Error(
        fmt::format("{} holds more than {} bytes, too many for a key file", path, kMaxKeyFile)));
  }
  data.resize(got);
  return data;
}

// Reads a small regular file. Opening does not wait: a FIFO is refused
// rather than waited on for a writer.
base::Result<std::string> readKeyFileBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::fail(base::errorf("open {}: {}", path, base::sys_error(errno)));
  auto data = readKeyBytes(fd, path);
  ::close(fd);
  return data;
}

}  // namespace

Key::~Key() {
  // Written through a volatile pointer, so the stores are not dropped as writes to memory that is
  // about to go away.
  volatile std::uint8_t* p = bytes_.data();
  for (std::size_t i = 0; i < bytes_.size(); i++) p[i] = 0;
}

std::string Key::Text() const { return base::base64::encode(bytes_, base::base64::Alphabet::Url, false); }

std::ostream& operator<<(std::ostream& os, const Key&) { return os << kKeyRedacted; }

std::optional<Key> KeyFromText(std::string_view text) {
  text = trimSpace(text);
  // 43 base64 characters carry 258 bits, enough for 32 bytes with two bits to spare; any other
  // length is refused before decoding.
  if (text.size() != 43) return std::nullopt;
  auto raw = base::base64::decode(text, base::base64::Alphabet::Url, false);
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> bytes;
  std::memcpy(bytes.data(), raw->data(), 32);
  // The decoded copy is wiped once its bytes are in the array.
  std::fill(raw->begin(), raw->end(), '\0');
  return Key(bytes);
}

base::Result<Key> ParseKey(std::string_view text) {
  if (auto k = KeyFromText(text)) return *k;
  return base::fail(base::Error(fmt::format("ostrel: invalid key: {}", kWantKey)));
}

base::Result<Key> ReadKeyFile(const std::string& path) {
  auto data = readKeyFileBytes(path);
  if (!data) return base::fail(base::errorf("ostrel: read key: {}", data.error()));
  auto key = KeyFromText(decodeKeyText(*data));
  std::fill(data->begin(), data->end(), '\0');
  if (!key) return base::fail(base::Error(fmt::format("ostrel: invalid key in {}: {}", path, kWantKey)));
  return *key;
}

std::string decodeKeyText(std::string_view b) {
  using namespace std::string_view_literals;
  // UTF-32 marks are tested before UTF-16 ones, because the little-endian UTF-32 mark begins with
  // the little-endian UTF-16 mark. Text without a mark passes through unchanged and is taken as
  // UTF-8.
  if (hasPrefix(b, "\x00\x00\xFE\xFF"sv)) return decodeUTF32(b.substr(4), true);
  if (hasPrefix(b, "\xFF\xFE\x00\x00"sv)) return decodeUTF32(b.substr(4), false);
  if (hasPrefix(b, "\xEF\xBB\xBF"sv)) return std::string(b.substr(3));
  if (hasPrefix(b, "\xFE\xFF"sv)) return decodeUTF16(b.substr(2), true);
  if (hasPrefix(b, "\xFF\xFE"sv)) return decodeUTF16(b.substr(2), false);
  return std::string(b);
}

std::string decodeUTF16(std::string_view b, bool big_endian) {
  auto unit = [&](std::size_t i) -> char32_t {
    auto hi = static_cast<unsigned char>(b[i]), lo = static_cast<unsigned char>(b[i + 1]);
    return big_endian ? (hi << 8 | lo) : (lo << 8 | hi);
  };
  std::string out;
  std::size_t n = b.size() / 2 * 2;
  for (std::size_t i = 0; i < n; i += 2) {
    char32_t u = unit(i);
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600. A lone surrogate of either kind becomes U+FFFD.
    if (u >= 0xD800 && u < 0xDC00 && i + 2 < n) {
      char32_t v = unit(i + 2);
      if (v >= 0xDC00 && v < 0xE000) {
        base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    base::append_utf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

std::string decodeUTF32(std::string_view b, bool big_endian) {
  std::string out;
  // Only whole four-byte units are read, so a shorter tail is dropped.
  for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
    auto byte = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(b[i + k]); };
    char32_t r = big_endian ? (byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3))
                            : (byte(3) << 24 | byte(2) << 16 | byte(1) << 8 | byte(0));
    // Surrogates and values above U+10FFFF are not code points, so they become U+FFFD.
    if ((r >= 0xD800 && r < 0xE000) || r > 0x10FFFF) r = 0xFFFD;
    base::append_utf8(out, r);
  }
  return out;
}

}  // namespace ostrel
