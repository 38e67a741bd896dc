#include "base/text.hpp"

namespace base {

namespace {

// Maps a code point to one representative of its simple case-folding orbit.
char32_t fold(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
  switch (r) {
    case 0x212A:
      return 'k';  // Kelvin sign
    case 0x017F:
      return 's';  // long s
    case 0x212B:
      return 0xE5;  // Angstrom sign
    case 0x0178:
      return 0xFF;  // Y with diaeresis
    case 0x03C2:
      return 0x03C3;  // final sigma
    case 0x00B5:
      return 0x03BC;  // micro sign
  }
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r >= 0x0100 && r <= 0x017E) {
    // Latin Extended-A pairs upper and lower case side by side; the pairs
    // start on even code points except in 0139-0148 and 0179-017E.
    bool odd_start = (r >= 0x0139 && r <= 0x0148) || r >= 0x0179;
    if (r == 0x0130 || r == 0x0131 || r == 0x0138 || r == 0x0149) return r;  // no pair
    return (r % 2 == 1) == odd_start ? r + 1 : r;
  }
  if (r >= 0x0391 && r <= 0x03AB && r != 0x03A2) return r + 0x20;
  if (r >= 0x0410 && r <= 0x042F) return r + 0x20;
  if (r >= 0x0400 && r <= 0x040F) return r + 0x50;
  return r;
}

}  // namespace

bool equal_fold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && fold(ca) != fold(cb)) return false;
      ++i, ++j;
      continue;
    }
    Rune ra = decode_rune(a, i), rb = decode_rune(b, j);
    bool bad_a = ra.rune == kReplacementChar && ra.size == 1;
    bool bad_b = rb.rune == kReplacementChar && rb.size == 1;
    if (bad_a || bad_b) {
      if (!(bad_a && bad_b && ca == cb)) return false;
    } else if (ra.rune != rb.rune && fold(ra.rune) != fold(rb.rune)) {
      return false;
    }
    i += ra.size, j += rb.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace base
