#include "web/quote.hpp"

#include <fmt/format.h>

namespace web {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte fixes the length: 0xC0–0xDF gives 2, 0xE0–0xEF gives 3 and 0xF0–0xF7 gives 4. A
  // continuation byte 0x80–0xBF in lead position gives 0 and is rejected.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || b >= 0xF8 || i + n > s.size()) return 0;
  // For "é", the bytes are C3 A9. n is 2, so the mask 0x1F keeps 0x03, and the loop makes (0x03 <<
  // 6) | 0x29 = 0xE9.
  cp = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms are rejected (C0 80 decodes to 0, which is below kMin[2] = 0x80), as are values
  // past U+10FFFF and UTF-16 surrogates.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void appendEscaped(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b == 0x7F) {
    out += fmt::format("\\x{:02x}", b);
  } else {
    out += c;
  }
}

bool printable(char32_t cp) {
  return !(cp >= 0x80 && cp < 0xA0) && cp != 0xAD && cp != 0x2028 && cp != 0x2029 &&
         cp != 0xFEFF && !(cp >= 0x200B && cp <= 0x200F);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      appendEscaped(out, text[i++]);
      continue;
    }
    char32_t cp = 0;
    std::size_t n = decodeUTF8(text, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i++]));
    } else if (!printable(cp)) {
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(cp))
                         : fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace web
