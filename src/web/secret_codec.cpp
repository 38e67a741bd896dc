/*
 * Wraps libsodium. randomBytes and randomBelow draw from its random source after ensureSodium has
 * initialised the library once per process. The base64 functions encode unpadded text in the
 * standard or URL-safe alphabet and decode the standard one, and sha256 hashes a byte string.
 */
#include "web/secret_codec.hpp"

#include <sodium.h>

#include <cstdlib>

namespace web {
namespace {

void ensureSodium() {
  // sodium_init is thread-safe and cheap after the first call.
  static const bool kReady = [] {
    if (sodium_init() < 0) std::abort();  // no random source: nothing secret can be made
    return true;
  }();
  (void)kReady;
}

std::string encode(const std::uint8_t* data, std::size_t n, int variant) {
  // sodium_base64_encoded_len counts the terminating NUL, so the string is sized to hold it and
  // then shortened by one.
  std::string out(sodium_base64_encoded_len(n, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

void randomBytes(std::uint8_t* out, std::size_t n) {
  ensureSodium();
  randombytes_buf(out, n);
}

std::uint32_t randomBelow(std::uint32_t bound) {
  ensureSodium();
  return randombytes_uniform(bound);
}

std::string base64Std(const std::uint8_t* data, std::size_t n) {
  return encode(data, n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

std::string base64URL(const std::uint8_t* data, std::size_t n) {
  return encode(data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<Bytes> decodeBase64Std(std::string_view text) {
  Bytes out(text.size() * 3 / 4 + 1);
  std::size_t len = 0;
  const char* end = nullptr;
  // The end check rejects input with anything after the last decoded base64 character, so only a
  // fully consumed text decodes.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  // The buffer was sized from an upper bound; len is the number of bytes actually decoded.
  out.resize(len);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

}  // namespace web
