#pragma once
// Base64 of RFC 4648, standard and URL-safe alphabets. Decoding is strict:
// one canonical text per byte string, so that keys and chunks cannot be
// smuggled in alternative spellings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base::base64 {

enum class Alphabet { Standard, Url };

std::string encode(std::span<const std::uint8_t> data, Alphabet alphabet, bool padded);
std::string encode(std::string_view data, Alphabet alphabet, bool padded);

// The length of the text for `n` bytes.
constexpr std::size_t encoded_size(std::size_t n, bool padded) {
  return n / 3 * 4 + (n % 3 == 0 ? 0 : padded ? 4 : n % 3 + 1);
}
// Writes the text straight into `out`, which holds encoded_size bytes, so
// large payloads go into their final buffer without a copy.
void encode_to(std::span<const std::uint8_t> data, Alphabet alphabet, bool padded, char* out);

// Refuses characters outside the alphabet (white space included), set bits
// that the last character carries beyond the data, padding in unpadded mode,
// and anything but exactly the right padding in padded mode.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet, bool padded);

// The most bytes that `n` characters decode to.
constexpr std::size_t max_decoded_size(std::size_t n) { return n / 4 * 3 + 2; }
// Decodes into `out`, which holds at least max_decoded_size(text.size())
// bytes, and returns how many it wrote; nothing when the text is refused (as
// above), with `out` partly overwritten.
std::optional<std::size_t> decode(std::string_view text, Alphabet alphabet, bool padded,
                                  std::span<std::uint8_t> out);

}  // namespace base::base64
