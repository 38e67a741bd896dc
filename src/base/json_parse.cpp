// The strict parser. It is iterative, with an explicit stack of open
// containers, so that deep input meets the depth limit and never the end of
// the machine stack; the same code validates without building values.

#include <array>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <type_traits>

#include "base/json.hpp"
#include "base/text.hpp"

namespace base::json {

namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Bytes that stand for themselves inside a string.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Whether any of the eight bytes of `w` needs a look of its own: below 0x20,
// a quote, a backslash or above 0x7f. ASCII words are judged exactly; a word
// with other bytes may be flagged needlessly, which only costs the byte loop.
bool special_in(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  std::uint64_t control = w - kOnes * 0x20;
  std::uint64_t quote = (w ^ (kOnes * '"')) - kOnes;
  std::uint64_t backslash = (w ^ (kOnes * '\\')) - kOnes;
  return ((control | quote | backslash | w) & kHigh) != 0;
}

// The end of the run of plain bytes at p, sixteen or eight bytes at a step
// where it can: strings of several MiB (base64 chunks) are common on the wire.
const char* skip_plain(const char* p, const char* end) {
#ifdef __SSE2__
  // Signed, bytes above 0x7f compare below 0x20 too: both end the run.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (int mask = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    std::uint64_t w;
    if (end - p >= 8 && (std::memcpy(&w, p, 8), !special_in(w))) {
      p += 8;
      continue;
    }
    if (!kPlain[static_cast<unsigned char>(*p)]) break;
    ++p;
  }
  return p;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as the decoder's messages show it: in single quotes, with the
// escapes of quoted text; bytes above 0x7F read as Latin-1.
std::string quote_char(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  append_utf8(rune, c);
  std::string q = quote(rune);
  q.front() = q.back() = '\'';
  return q;
}

struct Empty {};
struct Slot {
  Value container;
  std::string key;
};

template <bool Build>
class Parser {
 public:
  Parser(std::string_view text, Utf8 utf8)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), utf8_(utf8) {}

  bool run();
  Value& result() { return result_; }
  Error error() const {
    return Error::with(SyntaxError{offset_}, error_.empty() ? "exceeded max depth" : error_);
  }

 private:
  using Out = std::conditional_t<Build, std::string, Empty>;
  struct Frame {
    bool object;
    [[no_unique_address]] std::conditional_t<Build, Slot, Empty> slot;
  };

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool fail(std::string text) {
    error_ = std::move(text);
    offset_ = static_cast<std::size_t>(p_ - text_.data());
    return false;
  }
  bool unexpected_end() {
    p_ = end_;
    return fail(std::string(kUnexpectedEnd));
  }
  bool invalid(std::string_view where) {
    return fail("invalid character " + quote_char(static_cast<unsigned char>(*p_)) + " " +
                std::string(where));
  }

  bool open_container(std::vector<Frame>& stack, bool& done, Value& v);
  bool read_key(Frame& f);
  bool scalar(Value& v);
  bool literal(std::string_view word);
  bool number();
  bool string(Out& out);
  bool escape(Out& out);
  bool hex4(char32_t& r);
  char32_t low_surrogate_after() const;
  bool continue_after(std::vector<Frame>& stack, Value& v, bool& more);

  std::string_view text_;
  const char* p_;
  const char* end_;
  Utf8 utf8_;
  Value result_;
  std::string error_;
  std::size_t offset_ = 0;
};

template <bool Build>
bool Parser<Build>::run() {
  std::vector<Frame> stack;
  for (;;) {
    skip_space();
    if (p_ == end_) return unexpected_end();
    Value v;
    if (*p_ == '{' || *p_ == '[') {
      bool complete = false;
      if (!open_container(stack, complete, v)) return false;
      if (!complete) continue;
    } else if (!scalar(v)) {
      return false;
    }
    bool more = false;
    if (!continue_after(stack, v, more)) return false;
    if (!more) break;
  }
  skip_space();
  if (p_ != end_) return invalid("after top-level value");
  return true;
}

// Opens an array or object; an empty one is complete at once.
template <bool Build>
bool Parser<Build>::open_container(std::vector<Frame>& stack, bool& complete, Value& v) {
  bool object = *p_ == '{';
  if (stack.size() >= kMaxDepth) return fail("");
  ++p_;
  skip_space();
  if (p_ == end_) return unexpected_end();
  if (*p_ == (object ? '}' : ']')) {
    ++p_;
    if constexpr (Build) v = object ? Value(Object{}) : Value(Array{});
    complete = true;
    return true;
  }
  Frame& f = stack.emplace_back();
  f.object = object;
  if constexpr (Build) f.slot.container = object ? Value(Object{}) : Value(Array{});
  return !object || read_key(f);
}

template <bool Build>
bool Parser<Build>::read_key(Frame& f) {
  skip_space();
  if (p_ == end_) return unexpected_end();
  if (*p_ != '"') return invalid("looking for beginning of object key string");
  Out key{};
  if (!string(key)) return false;
  if constexpr (Build) f.slot.key = std::move(key);
  skip_space();
  if (p_ == end_) return unexpected_end();
  if (*p_ != ':') return invalid("after object key");
  ++p_;
  return true;
}

// Hands a finished value to its container and reads on to the next value
// (more = true) or closes containers up to the top level (more = false).
template <bool Build>
bool Parser<Build>::continue_after(std::vector<Frame>& stack, Value& v, bool& more) {
  while (!stack.empty()) {
    Frame& f = stack.back();
    if constexpr (Build) {
      if (f.object)
        f.slot.container.as_object()->add(std::move(f.slot.key), std::move(v));
      else
        f.slot.container.as_array()->push_back(std::move(v));
    }
    skip_space();
    if (p_ == end_) return unexpected_end();
    char c = *p_;
    if (c == ',') {
      ++p_;
      more = true;
      return !f.object || read_key(f);
    }
    if (c != (f.object ? '}' : ']'))
      return invalid(f.object ? "after object key:value pair" : "after array element");
    ++p_;
    if constexpr (Build) v = std::move(f.slot.container);
    stack.pop_back();
  }
  if constexpr (Build) result_ = std::move(v);
  more = false;
  return true;
}

template <bool Build>
bool Parser<Build>::scalar(Value& v) {
  const char* start = p_;
  switch (*p_) {
    case '"': {
      Out s{};
      if (!string(s)) return false;
      if constexpr (Build) v = Value(std::move(s));
      return true;
    }
    case 't':
      if (!literal("true")) return false;
      if constexpr (Build) v = Value(true);
      return true;
    case 'f':
      if (!literal("false")) return false;
      if constexpr (Build) v = Value(false);
      return true;
    case 'n':
      return literal("null");
    default:
      if (*p_ != '-' && !is_digit(*p_)) return invalid("looking for beginning of value");
      if (!number()) return false;
      if constexpr (Build) v = detail::NumberAccess::make(std::string(start, p_));
      return true;
  }
}

template <bool Build>
bool Parser<Build>::literal(std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    ++p_;
    if (p_ == end_) return unexpected_end();
    if (*p_ != word[i])
      return invalid("in literal " + std::string(word) + " (expecting " +
                     quote_char(static_cast<unsigned char>(word[i])) + ")");
  }
  ++p_;
  return true;
}

template <bool Build>
bool Parser<Build>::number() {
  auto digits = [&](std::string_view where) {
    if (p_ == end_) return unexpected_end();
    if (!is_digit(*p_)) return invalid(where);
    while (p_ < end_ && is_digit(*p_)) ++p_;
    return true;
  };
  if (*p_ == '-') ++p_;
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (!digits("in numeric literal")) {
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!digits("after decimal point in numeric literal")) return false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits("in exponent of numeric literal")) return false;
  }
  return true;
}

template <bool Build>
bool Parser<Build>::string(Out& out) {
  ++p_;  // the opening quote
  for (;;) {
    const char* run = p_;
    p_ = skip_plain(p_, end_);
    if constexpr (Build) out.append(run, p_);
    if (p_ == end_) return unexpected_end();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!escape(out)) return false;
      continue;
    }
    if (c < 0x20) return invalid("in string literal");
    Rune r = decode_rune(text_, static_cast<std::size_t>(p_ - text_.data()));
    if (r.rune == kReplacementChar && r.size == 1) {
      if (utf8_ == Utf8::Strict) return fail("invalid UTF-8 in string literal");
      if constexpr (Build) append_utf8(out, kReplacementChar);
      ++p_;
      continue;
    }
    if constexpr (Build) out.append(p_, r.size);
    p_ += r.size;
  }
}

template <bool Build>
bool Parser<Build>::escape(Out& out) {
  ++p_;
  if (p_ == end_) return unexpected_end();
  char c = *p_;
  char simple = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      simple = c;
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return invalid("in string escape code");
  }
  ++p_;
  if (simple) {
    if constexpr (Build) out += simple;
    return true;
  }
  char32_t r = 0;
  if (!hex4(r)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) {
    // A high surrogate joins a low one escaped right after it; anything
    // else leaves U+FFFD and the next escape is read on its own.
    char32_t low = low_surrogate_after();
    if (r < 0xDC00 && low) {
      r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      p_ += 6;
    } else {
      r = kReplacementChar;
    }
  }
  if constexpr (Build) append_utf8(out, r);
  return true;
}

template <bool Build>
bool Parser<Build>::hex4(char32_t& r) {
  for (int i = 0; i < 4; ++i, ++p_) {
    if (p_ == end_) return unexpected_end();
    int h = hex_value(*p_);
    if (h < 0) return invalid("in \\u hexadecimal character escape");
    r = r << 4 | static_cast<char32_t>(h);
  }
  return true;
}

// The low surrogate escaped right at p_, or 0.
template <bool Build>
char32_t Parser<Build>::low_surrogate_after() const {
  if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return 0;
  char32_t r = 0;
  for (int i = 2; i < 6; ++i) {
    int h = hex_value(p_[i]);
    if (h < 0) return 0;
    r = r << 4 | static_cast<char32_t>(h);
  }
  return r >= 0xDC00 && r <= 0xDFFF ? r : 0;
}

}  // namespace

Result<Value> parse(std::string_view text, Utf8 utf8) {
  Parser<true> p(text, utf8);
  if (!p.run()) return fail(p.error());
  return std::move(p.result());
}

bool valid(std::string_view text, Utf8 utf8) {
  return Parser<false>(text, utf8).run();
}

bool valid_number(std::string_view text) {
  // A number starts with '-' or a digit and ends with a digit: no white space.
  if (text.empty() || (text[0] != '-' && !is_digit(text[0])) || !is_digit(text.back()))
    return false;
  Parser<false> p(text, Utf8::Strict);
  return p.run();
}

}  // namespace base::json
