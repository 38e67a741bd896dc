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

// Refuses characters outside the alphabet (white space included), set bits
// that the last character carries beyond the data, padding in unpadded mode,
// and anything but exactly the right padding in padded mode.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet, bool padded);

}  // namespace base::base64
