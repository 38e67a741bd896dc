#include "base/base64.hpp"

#include <array>
#include <cstring>

namespace base::base64 {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> reverse(std::string_view digits) {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::size_t i = 0; i < digits.size(); ++i)
    t[static_cast<unsigned char>(digits[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

// The two digits of every 12-bit value: encoding looks up two per three bytes.
using Pairs = std::array<std::array<char, 2>, 4096>;
constexpr Pairs pairs(std::string_view digits) {
  Pairs t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = {digits[i >> 6], digits[i & 63]};
  return t;
}

constexpr Pairs kStandardPairs = pairs(kStandard);
constexpr Pairs kUrlPairs = pairs(kUrl);

}  // namespace

void encode_to(std::span<const std::uint8_t> data, Alphabet alphabet, bool padded, char* o) {
  const auto& pairs = alphabet == Alphabet::Url ? kUrlPairs : kStandardPairs;
  const char* digits = (alphabet == Alphabet::Url ? kUrl : kStandard).data();
  std::size_t full = data.size() / 3, rest = data.size() % 3;
  const std::uint8_t* p = data.data();
  for (std::size_t i = 0; i < full; ++i, p += 3, o += 4) {
    std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xfff].data(), 2);
  }
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{p[0]} << 16 | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
  o[0] = digits[v >> 18];
  o[1] = digits[(v >> 12) & 63];
  if (rest == 2) o[2] = digits[(v >> 6) & 63];
  if (padded) {
    if (rest == 1) o[2] = '=';
    o[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> data, Alphabet alphabet, bool padded) {
  std::string out;
  std::size_t size = encoded_size(data.size(), padded);
  // Every byte is written, so the string needs no filling first. (The size
  // that g++ 12 hands the callback can exceed the one asked for.)
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    encode_to(data, alphabet, padded, o);
    return size;
  });
  return out;
}

std::string encode(std::string_view data, Alphabet alphabet, bool padded) {
  return encode({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, alphabet,
                padded);
}

std::optional<std::size_t> decode(std::string_view text, Alphabet alphabet, bool padded,
                                  std::span<std::uint8_t> out) {
  const auto& rev = alphabet == Alphabet::Url ? kUrlReverse : kStandardReverse;
  std::size_t n = text.size();
  if (padded) {
    if (n % 4 != 0) return std::nullopt;
    if (n > 0 && text[n - 1] == '=') --n;
    if (n > 0 && text[n - 1] == '=' && n % 4 == 3) --n;
  }
  if (n % 4 == 1) return std::nullopt;
  // Padded mode leaves only whole groups or groups with their exact padding;
  // any other "=" is outside the alphabet and refused below.

  std::size_t size = n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
  if (out.size() < size) return std::nullopt;
  auto* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4, o += 3) {
    std::uint32_t a = rev[p[i]], b = rev[p[i + 1]], c = rev[p[i + 2]], d = rev[p[i + 3]];
    if ((a | b | c | d) & 0xc0) return std::nullopt;  // kInvalid has these bits
    std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  std::size_t rest = n - i;
  if (rest == 0) return size;
  std::uint32_t a = rev[p[i]], b = rev[p[i + 1]], c = rest == 3 ? rev[p[i + 2]] : 0;
  if ((a | b | c) & 0xc0) return std::nullopt;
  std::uint32_t v = a << 18 | b << 12 | c << 6;
  // The bits below the last whole byte must be zero: one text per value.
  if (v & (rest == 2 ? 0xffffu : 0xffu)) return std::nullopt;
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
  return size;
}

std::optional<std::string> decode(std::string_view text, Alphabet alphabet, bool padded) {
  std::string out;
  bool ok = false;
  // Decoding writes every byte it keeps, so the string needs no filling first.
  std::size_t most = max_decoded_size(text.size());
  out.resize_and_overwrite(most, [&](char* o, std::size_t) {
    auto n = decode(text, alphabet, padded, {reinterpret_cast<std::uint8_t*>(o), most});
    ok = n.has_value();
    return n.value_or(0);
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace base::base64
