#pragma once
// Text helpers: quoting for messages (the %q of the system's texts) and the
// UTF-8 primitives the encoders share.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The text in double quotes: '"' and '\' escaped, \a \b \f \n \r \t \v,
// other control and non-printable characters as \xNN (single bytes and
// invalid UTF-8), \uNNNN or \UNNNNNNNN; printable Unicode kept as it is.
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// Printable: letters, marks, numbers, punctuation, symbols and U+0020; not
// other spaces, control, format, private-use, surrogate or unassigned code
// points (a close approximation for the ranges in use).
bool is_print(char32_t r);

struct Rune {
  char32_t rune;
  std::size_t size;  // bytes taken; 0 only at the end of the text
};

// The code point starting at `pos`. An invalid or truncated sequence,
// an overlong form or a surrogate gives U+FFFD with size 1.
Rune decode_rune(std::string_view s, std::size_t pos);

// Appends the UTF-8 form; surrogates and values beyond U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t r);

bool valid_utf8(std::string_view s);

// Equality under simple Unicode case folding ("Name" == "NAME", and the
// Kelvin sign folds with "k"), for the Latin, Greek and Cyrillic letters;
// other code points compare as they are. Invalid bytes match only
// themselves.
bool equal_fold(std::string_view a, std::string_view b);

// `s` without leading and trailing ASCII white space (space, \t to \r).
std::string_view trim_space(std::string_view s);

}  // namespace base
