#pragma once
// The API key: 32 bytes shared with Ostrel. Its text form is 43 characters
// of unpadded URL-safe base64. It never prints its bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace ostrel {

class Key {
 public:
  Key() = default;
  explicit Key(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes), set_(true) {}
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }
  bool Valid() const { return set_; }
  // The text form (43 characters); only keygen shows it.
  std::string Text() const;

 private:
  std::array<std::uint8_t, 32> bytes_{};
  bool set_ = false;
};

inline constexpr std::string_view kKeyRedacted = "ostrel.Key(redacted)";
std::ostream& operator<<(std::ostream& os, const Key&);

base::Result<Key> ParseKey(std::string_view text);
base::Result<Key> ReadKeyFile(const std::string& path);

std::string decodeKeyText(std::string_view bytes);
std::string decodeUTF16(std::string_view bytes, bool big_endian);
std::string decodeUTF32(std::string_view bytes, bool big_endian);
std::optional<Key> KeyFromText(std::string_view text);

}  // namespace ostrel

template <>
struct fmt::formatter<ostrel::Key> : fmt::formatter<std::string_view> {
  auto format(const ostrel::Key&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::kKeyRedacted, ctx);
  }
};
