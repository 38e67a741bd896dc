/*
 * Writes JSON text. append_string quotes and escapes a string, copying unchanged stretches in
 * single appends, and Writer appends tokens to a caller's string. Writer inserts commas through
 * need_comma_, which separate() reads and sets before every value and key; begin_*, key() and
 * end_* reset it. A Value tree is written recursively, with object members in stored order or
 * sorted by name at every level. write() and write_sorted_keys() return a fresh string.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/json.hpp"
#include "base/json_error.hpp"
#include "base/text.hpp"

namespace base::json {

namespace {

// ASCII bytes written as they are; everything else below 0x80 is escaped.
constexpr std::array<bool, 128> kSafe = [] {
  // Only indexes 0x20..0x7F are set, so every control byte stays false and gets escaped; 0x7F
  // (DEL) is written as it is.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x7F + 1; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Whether any of the eight bytes of `w` may need a look of its own: below
// 0x20, one of the escaped characters or above 0x7f. No such byte goes
// unseen; a word may be flagged needlessly, which only costs the byte loop.
// Strings of several MiB (base64 chunks) pass through here.
bool maybe_special(std::uint64_t w) {
  // A zero byte minus one borrows into 0xFF, so its high bit is set: for '"', 0x22 ^ 0x22 = 0, and
  // 0 - 1 sets bit 7 of that byte. Subtracting 0x20 flags bytes below 0x20 the same way, and
  // OR-ing w itself flags bytes above 0x7f. Borrows can spill into the next byte, which only
  // causes false flags.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto zero_where = [w](unsigned char c) { return (w ^ (kOnes * c)) - kOnes; };
  std::uint64_t control = w - kOnes * 0x20;
  return ((control | zero_where('"') | zero_where('\\') | zero_where('<') | zero_where('>') |
           zero_where('&') | w) &
          kHigh) != 0;
}

// Where the run of bytes at `i` that need no look of their own ends, at
// least: sixteen bytes at a step where it can.
std::size_t skip_safe(std::string_view s, std::size_t i) {
#ifdef __SSE2__
  // Signed, bytes above 0x7f compare below 0x20 too: both end the run.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i stops[] = {_mm_set1_epi8('"'), _mm_set1_epi8('\\'), _mm_set1_epi8('<'), _mm_set1_epi8('>'),
                           _mm_set1_epi8('&')};
  // i never exceeds s.size(), so the unsigned difference cannot wrap.
  while (s.size() - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i stop = _mm_cmplt_epi8(v, space);
    for (const auto& c : stops) stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, c));
    // The lowest set mask bit is the first byte that ends the run.
    if (int mask = _mm_movemask_epi8(stop)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  std::uint64_t w;
  while (s.size() - i >= 8 && (std::memcpy(&w, s.data() + i, 8), !maybe_special(w))) i += 8;
  return i;
}

void append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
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
  }
  char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, 6);
}

}  // namespace

// `run` marks the first byte not yet copied to out. Plain bytes and valid multibyte runes only
// advance i, and an escape first flushes s[run, i). An input with nothing to escape is therefore
// copied in one append at the end.
void append_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0, i = 0;
  while (i < s.size()) {
    if (std::size_t next = skip_safe(s, i); next != i) {
      i = next;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      out.append(s, run, i - run);
      append_ascii_escape(out, c);
      run = ++i;
      continue;
    }
    Rune r = decode_rune(s, i);
    bool invalid = r.rune == kReplacementChar && r.size == 1;
    // U+2028 and U+2029 are line terminators in JavaScript source, so they are escaped even though
    // they are valid UTF-8.
    if (!invalid && r.rune != 0x2028 && r.rune != 0x2029) {
      i += r.size;
      continue;
    }
    out.append(s, run, i - run);
    out += invalid ? "\\ufffd" : r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    i += r.size;
    run = i;
  }
  out.append(s, run, i - run);
  out += '"';
}

// need_comma_ is true after any complete value. For example, begin_array, value_int(1),
// value_int(2), end_array gives "[1,2]".
void Writer::separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void Writer::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
}

void Writer::end_object() {
  out_ += '}';
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
}

void Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
}

// Clearing need_comma_ keeps the following value from being preceded by a comma after the colon.
void Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_ += ':';
  need_comma_ = false;
}

void Writer::value(std::string_view s) {
  separate();
  append_string(out_, s);
}

void Writer::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::value_int(std::int64_t n) {
  separate();
  // 24 bytes holds the longest 64-bit integer, "-9223372036854775808", which is 20 characters.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

void Writer::value_uint(std::uint64_t n) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

// Plain notation from 1e-6 up to 1e21, exponent notation outside, both
// with the fewest digits that read back exactly; "e-07" shortened to "e-7".
void Writer::value(double d) {
  // NaN and the infinities have no JSON form and are written as null.
  if (!std::isfinite(d)) return null();
  separate();
  double a = std::fabs(d);
  // Zero is always written in fixed notation, as "0".
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[400];
  auto end = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed)
                 .ptr;
  std::size_t n = static_cast<std::size_t>(end - buf);
  // Only a single-digit negative exponent has a leading zero, since values of 1e21 and up have
  // two-digit exponents. For example, 1.5e-7 comes out as "1.5e-07" (n = 7); the '7' moves over
  // the '0', and n = 6 gives "1.5e-7".
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::number(std::string_view text) {
  separate();
  out_ += text;
}

void Writer::raw(std::string_view json) {
  separate();
  out_ += json;
}

void Writer::value(const Value& v) {
  write_value(v, false);
}

void Writer::value_sorted_keys(const Value& v) {
  write_value(v, true);
}

// `sorted` is passed down so that nested objects are sorted too. Numbers are written from their
// stored text unchanged.
void Writer::write_value(const Value& v, bool sorted) {
  switch (v.kind()) {
    case Kind::Null:
      return null();
    case Kind::Bool:
      return value(*v.as_bool());
    case Kind::Number:
      return number(*v.as_number_text());
    case Kind::String:
      return value(std::string_view(*v.as_string()));
    case Kind::Array:
      begin_array();
      for (const Value& e : *v.as_array()) write_value(e, sorted);
      return end_array();
    case Kind::Object:
      return write_object(*v.as_object(), sorted);
  }
}

void Writer::write_object(const Object& o, bool sorted) {
  begin_object();
  if (!sorted) {
    for (const auto& [name, member] : o) {
      key(name);
      write_value(member, false);
    }
    return end_object();
  }
  std::vector<const Object::Member*> members;
  members.reserve(o.size());
  for (const auto& m : o) members.push_back(&m);
  // Names are compared bytewise. The stable sort keeps duplicate names in their stored order, and
  // pointers avoid copying the members.
  std::stable_sort(members.begin(), members.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* m : members) {
    key(m->first);
    write_value(m->second, true);
  }
  end_object();
}

void write_error_object(Writer& w, std::string_view code, std::string_view message) {
  w.begin_object();
  w.key("code");
  w.value(code);
  w.key("message");
  w.value(message);
  w.end_object();
}

// Writes a key, so it must be called while an object is open.
void write_error_member(Writer& w, std::string_view code, std::string_view message) {
  w.key("error");
  write_error_object(w, code, message);
}

std::string write(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

std::string write_sorted_keys(const Value& v) {
  std::string out;
  Writer(out).value_sorted_keys(v);
  return out;
}

}  // namespace base::json
