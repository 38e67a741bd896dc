#pragma once
// JSON as the control API speaks it: numbers kept as their exact text,
// objects with their members in order, member names matched without regard
// to letter case, a strict RFC 8259 parser, a compact writer that escapes
// "<", ">" and "&", and a re-indenter that never decodes numbers or strings.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace base::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value;
namespace detail {
struct NumberAccess;
}
using Array = std::vector<Value>;

// Members in insertion order. Duplicate names are kept as parsed; lookups
// find the last one, as a decoder that assigns members in turn would.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // The member with this name: the last exact match, else the last whose
  // name is equal under simple Unicode case folding.
  const Value* find(std::string_view name) const;
  const Value* find_exact(std::string_view name) const;
  Value* find_exact(std::string_view name);

  // Appends a member, even if one of that name exists.
  Value& add(std::string name, Value value);
  // Replaces the value of the member with exactly this name, else appends.
  Value& set(std::string name, Value value);

  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;
  // Defined after Value, which they need complete.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested arrays and objects apart without recursion: the parser
  // admits kMaxDepth levels, and a destructor a frame or more per level
  // deep would run out of stack on a small thread (or any, unoptimised).
  ~Value();
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n) : v_(Number{integer_text(n)}) {}
  Value(double d);  // non-finite values, which JSON cannot hold, become null
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  template <class T>
  Value(T*) = delete;  // no pointer turns into a bool by accident

  // A number given as its JSON text, kept byte for byte ("1e3" stays
  // "1e3"). Text that is no JSON number is a programming error and throws
  // std::invalid_argument.
  static Value number(std::string text);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  std::optional<bool> as_bool() const;
  // Integers only: a fraction, an exponent or overflow gives nothing.
  std::optional<std::int64_t> as_int64() const;
  std::optional<std::uint64_t> as_uint64() const;
  // Nothing for numbers out of range of a double.
  std::optional<double> as_double() const;
  // The number's text.
  const std::string* as_number_text() const;
  const std::string* as_string() const;
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  bool operator==(const Value& other) const;

 private:
  friend struct detail::NumberAccess;
  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
  };
  static std::string integer_text(std::int64_t n);
  static std::string integer_text(std::uint64_t n);
  template <std::integral T>
  static std::string integer_text(T n) {
    if constexpr (std::is_signed_v<T>)
      return integer_text(static_cast<std::int64_t>(n));
    else
      return integer_text(static_cast<std::uint64_t>(n));
  }

  // Moves the elements that are non-empty arrays or objects to `out`.
  void detach_nested(std::vector<Value>& out);

  // Order matches Kind.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline Object::const_iterator Object::begin() const {
  return members_.begin();
}
inline Object::const_iterator Object::end() const {
  return members_.end();
}
inline Object::iterator Object::begin() {
  return members_.begin();
}
inline Object::iterator Object::end() {
  return members_.end();
}

// --- Parsing ---

inline constexpr std::size_t kMaxDepth = 10000;

// Payload of parse errors: the byte offset where the input went wrong.
struct SyntaxError {
  std::size_t offset;
};

// What the parser makes of a byte inside a string that is not part of
// valid UTF-8.
enum class Utf8 {
  Strict,   // the text is refused
  Replace,  // read as U+FFFD: answers from Ostrel, whose text is shown cleaned anyway
};

// Strict RFC 8259: one value with optional white space around it; invalid
// UTF-8 refused unless `utf8` says otherwise; an escaped surrogate without
// its pair becomes U+FFFD. Error texts are those of the usual Go decoder,
// e.g. "unexpected end of JSON input" or "invalid character 'x' looking for
// beginning of value".
Result<Value> parse(std::string_view text, Utf8 utf8 = Utf8::Strict);

// Whether parse would accept the text, without building anything.
bool valid(std::string_view text, Utf8 utf8 = Utf8::Strict);

// Whether the text is exactly one JSON number.
bool valid_number(std::string_view text);

// --- Writing ---

// Appends `s` as a JSON string: '"' and '\' escaped, control characters as
// \n, \r, \t or \u00XX, "<", ">", "&", U+2028 and U+2029 as \u escapes,
// invalid UTF-8 bytes as \ufffd, everything else as it is.
void append_string(std::string& out, std::string_view s);

// Writes values into one string, adding the commas and colons. Callers
// keep begin/end and key/value pairs balanced.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(bool b);
  template <std::integral T>
  requires(!std::same_as<T, bool>) void value(T n) {
    if constexpr (std::is_signed_v<T>)
      value_int(static_cast<std::int64_t>(n));
    else
      value_uint(static_cast<std::uint64_t>(n));
  }
  // Shortest text that reads back as the same double; non-finite values,
  // which JSON cannot hold, are written as null.
  void value(double d);
  void value(const Value& v);
  // Object members sorted by name at every level (for maps).
  void value_sorted_keys(const Value& v);
  void null();
  // A number given as its text, written unchanged.
  void number(std::string_view text);
  // An already-encoded JSON value, spliced in unchanged.
  void raw(std::string_view json);

 private:
  void separate();
  void value_int(std::int64_t n);
  void value_uint(std::uint64_t n);
  void write_value(const Value& v, bool sorted);
  void write_object(const Object& o, bool sorted);

  std::string& out_;
  bool need_comma_ = false;
};

// Compact text, object members in their order.
std::string write(const Value& v);
// Compact text with object members sorted by name, as maps are written.
std::string write_sorted_keys(const Value& v);

// Re-indents JSON text token by token: each element and member on its own
// line starting with `prefix` and one `indent` per level, ": " after names,
// empty arrays and objects as [] and {}, strings and numbers copied byte
// for byte, no white space before or after. Text that is not valid JSON is
// returned unchanged. What nests deeper than kIndentLevels is written
// compact on its container's line: fully indented, the output would grow
// with the square of the depth, and no reader follows such depths by their
// margins anyway.
std::string indent(std::string_view raw, std::string_view prefix, std::string_view indent);

inline constexpr std::size_t kIndentLevels = 32;
inline constexpr std::size_t kIndentPart = std::size_t{1} << 20;

// indent, appending to `out` and reading strings as `utf8` says (their bytes
// are copied either way). Whenever `out` holds kIndentPart bytes or more,
// `spill` (if any) is given it to write away and empty, so that output many
// times the input's size is never held whole; false from `spill` stops the
// work and is returned.
bool indent_into(std::string& out, std::string_view raw, std::string_view prefix, std::string_view indent,
                 Utf8 utf8, const std::function<bool(std::string&)>& spill);

// Removes insignificant white space; invalid JSON is returned unchanged.
std::string compact(std::string_view raw);

}  // namespace base::json

namespace base::json::detail {
// The parser's way to a number it has already checked.
struct NumberAccess {
  static Value make(std::string text);
};
}  // namespace base::json::detail
