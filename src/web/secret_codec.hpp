#pragma once
// Random bytes, base64 and SHA-256 through libsodium, for the units of the
// gateway that make and check secrets.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

using Bytes = std::vector<std::uint8_t>;

// Fills `out` from the cryptographic random source.
void randomBytes(std::uint8_t* out, std::size_t n);
// Uniform in [0, bound).
std::uint32_t randomBelow(std::uint32_t bound);

// Unpadded base64: the standard alphabet and the URL-safe one.
std::string base64Std(const std::uint8_t* data, std::size_t n);
std::string base64URL(const std::uint8_t* data, std::size_t n);
std::optional<Bytes> decodeBase64Std(std::string_view text);

std::array<std::uint8_t, 32> sha256(std::string_view data);

}  // namespace web
