/*
 * Quotes text for messages, and decodes, encodes and validates UTF-8. decode_rune is the shared
 * decoder. It signals a bad byte as U+FFFD with size 1, so callers test both fields, because a
 * correctly encoded U+FFFD has size 3. append_quoted copies printable ASCII directly. For other
 * input it decodes a rune, keeps it if is_print allows, and otherwise passes it to append_escaped.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace base {

namespace {

// An inclusive range of code points; kNotPrintable relies on its ranges being sorted and disjoint.
struct Range {
  char32_t lo, hi;
};

// Code points that are not printable, sorted: controls, spaces other than
// U+0020, format characters, surrogates, private use, noncharacters and the
// large unassigned blocks.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},   {0x0378, 0x0379},
    {0x0380, 0x0383},   {0x038B, 0x038B},    {0x038D, 0x038D},   {0x03A2, 0x03A2},
    {0x0600, 0x0605},   {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},  {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
    {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

constexpr char kHex[] = "0123456789abcdef";

// Writes `digits` hex digits, most significant first, after `lead`: v 0x1B with 2 digits gives
// "\x1b".
void append_hex(std::string& out, std::string_view lead, std::uint32_t v, int digits) {
  out += lead;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

void append_escaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < 0x20 || r == 0x7F)
    append_hex(out, "\\x", r, 2);
  else if (r < 0x10000)
    append_hex(out, "\\u", r, 4);
  else
    append_hex(out, "\\U", r, 8);
}

// A UTF-8 continuation byte has the form 10xxxxxx.
bool cont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

bool is_print(char32_t r) {
  // ASCII is decided without the table; the table's entries below 0x80 are therefore never
  // reached.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  // upper_bound finds the first range starting above r, so its predecessor is the last range
  // starting at or below r. r is printable unless it falls inside that range: 0xAD lands on {0xAD,
  // 0xAD} and is refused.
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  return it == std::begin(kNotPrintable) || r > std::prev(it)->hi;
}

Rune decode_rune(std::string_view s, std::size_t pos) {
  constexpr Rune kBad{kReplacementChar, 1};
  // Size 0 only past the end, so a loop stepping by size stops there.
  if (pos >= s.size()) return {kReplacementChar, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  std::size_t left = s.size() - pos;
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  // Continuation bytes 0x80 to 0xBF and the overlong leads 0xC0 and 0xC1 cannot start a sequence.
  // Bytes above 0xF4 would exceed U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return kBad;
  std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (left < need) {
    // Still refuse with size 1 so that the caller resynchronises.
    return kBad;
  }
  // The second byte's range rules out overlong forms, surrogates and
  // values beyond U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (p[1] < lo || p[1] > hi) return kBad;
  // "é" as C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (need == 2) return {char32_t(c & 0x1F) << 6 | (p[1] & 0x3F), 2};
  if (!cont(p[2])) return kBad;
  if (need == 3) return {char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
  if (!cont(p[3])) return kBad;
  return {char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
              (p[3] & 0x3F),
          4};
}

void append_utf8(std::string& out, char32_t r) {
  // Such values have no valid UTF-8 form, so U+FFFD is written instead.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | r >> 6), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 2);
  } else if (r < 0x10000) {
    // U+20AC gives E2 82 AC.
    char b[3] = {static_cast<char>(0xE0 | r >> 12), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | r >> 18), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 4);
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: the common case.
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      // memcpy reads the eight bytes without an unaligned load. The mask is zero only if no byte
      // has its top bit set.
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decode_rune(s, i);
    // A truncated sequence at the end also comes back as size 1, so it makes the text invalid.
    if (r.rune == kReplacementChar && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view s) {
  // Enough room for text that needs no escapes, plus the two quotes.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    Rune r = decode_rune(s, i);
    if (r.rune == kReplacementChar && r.size == 1) {
      // An undecodable byte is shown as its raw value, so 0xFF gives "\xff", and the scan resumes
      // at the next byte.
      append_hex(out, "\\x", c, 2);
    } else if (r.rune == '"' || r.rune == '\\') {
      out += '\\';
      out += static_cast<char>(r.rune);
    } else if (is_print(r.rune)) {
      // Printable non-ASCII is copied as its original bytes, not re-encoded.
      out.append(s.substr(i, r.size));
    } else {
      append_escaped(out, r.rune);
    }
    i += r.size;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

std::string_view trim_space(std::string_view s) {
  // Only ASCII white space counts. The result is a view into `s` and lives no longer than it.
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace base
