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

// Decoding a group of four digits ORs one entry of each table: the digit's
// bits already in their place among the three bytes, stored in memory order,
// or kBad for a byte outside the alphabet. One test per group then finds any
// invalid digit.
constexpr std::uint32_t kBad = 0x01000000;
struct Quads {
  std::array<std::array<std::uint32_t, 256>, 4> t;
};

constexpr Quads quads(const std::array<std::uint8_t, 256>& rev) {
  Quads q{};
  for (std::size_t c = 0; c < 256; ++c) {
    std::uint32_t v = rev[c];
    if (v == kInvalid) {
      for (auto& t : q.t) t[c] = kBad;
      continue;
    }
    std::uint32_t bits[4] = {v << 18, v << 12, v << 6, v};
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint32_t b = bits[k];  // of the 24-bit group, first byte highest
      q.t[k][c] = (b >> 16 & 0xff) | (b >> 8 & 0xff) << 8 | (b & 0xff) << 16;
    }
  }
  return q;
}

constexpr Quads kStandardQuads = quads(kStandardReverse);
constexpr Quads kUrlQuads = quads(kUrlReverse);

// The three bytes of a group in memory order (byte 0 lowest).
std::uint32_t group(const Quads& q, const unsigned char* p) {
  return q.t[0][p[0]] | q.t[1][p[1]] | q.t[2][p[2]] | q.t[3][p[3]];
}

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
  const auto& q = alphabet == Alphabet::Url ? kUrlQuads : kStandardQuads;
  auto* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  // While another whole group follows, a group may store four bytes: the
  // fourth is overwritten by the next one.
  for (; i + 8 <= n; i += 4, o += 3) {
    std::uint32_t v = group(q, p + i);
    if (v & kBad) return std::nullopt;
    std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                         static_cast<std::uint8_t>(v >> 16), 0};
    std::memcpy(o, b, 4);
  }
  for (; i + 4 <= n; i += 4, o += 3) {
    std::uint32_t v = group(q, p + i);
    if (v & kBad) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(v);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v >> 16);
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
