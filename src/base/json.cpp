/*
 * Implements the JSON value and object model. Numbers are stored as their JSON text and converted
 * only when asked. Objects keep their members in an ordered vector that lookups search from the
 * end. The destructor takes nested containers apart iteratively. The double constructor goes
 * through the Writer, so a double gets the same text that writing it would give.
 */
#include "base/json.hpp"

#include <charconv>
#include <stdexcept>

#include "base/text.hpp"

namespace base::json {

Object::Object(std::initializer_list<Member> members) : members_(members) {}

// Searches from the end, returning the first exact match at once but keeping only the first
// case-folded one: with "Name":1 then "name":2, find("NAME") gives 2 and find("Name") gives 1.
const Value* Object::find(std::string_view name) const {
  const Value* folded = nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name) return &it->second;
    if (!folded && equal_fold(it->first, name)) folded = &it->second;
  }
  return folded;
}

const Value* Object::find_exact(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

Value* Object::find_exact(std::string_view name) {
  return const_cast<Value*>(std::as_const(*this).find_exact(name));
}

Value& Object::add(std::string name, Value value) {
  return members_.emplace_back(std::move(name), std::move(value)).second;
}

Value& Object::set(std::string name, Value value) {
  // Only the last exact match is replaced; earlier members of the same name remain.
  if (Value* v = find_exact(name)) return *v = std::move(value);
  return add(std::move(name), std::move(value));
}

bool Object::operator==(const Object& other) const {
  return members_ == other.members_;
}

Value::Value(double d) {
  std::string text;
  Writer(text).value(d);
  // The Writer writes non-finite doubles as null, and that text becomes the null kind here rather
  // than a number.
  if (text == "null")
    v_ = std::monostate{};
  else
    v_ = Number{std::move(text)};
}

Value Value::number(std::string text) {
  if (!valid_number(text)) throw std::invalid_argument("not a JSON number: " + quote(text));
  return detail::NumberAccess::make(std::move(text));
}

Value detail::NumberAccess::make(std::string text) {
  Value v;
  v.v_ = Value::Number{std::move(text)};
  return v;
}

std::string Value::integer_text(std::int64_t n) {
  // 24 bytes hold the longest 64-bit text, the 20 characters of INT64_MIN or UINT64_MAX.
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

std::string Value::integer_text(std::uint64_t n) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

namespace {

template <class T>
std::optional<T> convert(const std::string* text) {
  if (!text) return std::nullopt;
  T out{};
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, out);
  // The whole text must be consumed. For integers, from_chars stops "1.5" at '.' and "1e3" at 'e',
  // and an out-of-range value sets an error code, so each of these gives nothing.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::int64_t> Value::as_int64() const {
  return convert<std::int64_t>(as_number_text());
}

std::optional<std::uint64_t> Value::as_uint64() const {
  return convert<std::uint64_t>(as_number_text());
}

std::optional<double> Value::as_double() const {
  return convert<double>(as_number_text());
}

const std::string* Value::as_number_text() const {
  const Number* n = std::get_if<Number>(&v_);
  return n ? &n->text : nullptr;
}

const std::string* Value::as_string() const {
  return std::get_if<std::string>(&v_);
}

Value::~Value() {
  std::vector<Value> pending;
  detach_nested(pending);
  // Each popped value moves its nested children to pending before it is destroyed, so destruction
  // recurses at most one level at a time.
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.detach_nested(pending);
  }  // each `v` goes with only shallow elements left
}

void Value::detach_nested(std::vector<Value>& out) {
  // Scalars and empty containers stay in place, since destroying them needs no recursion.
  auto nested = [](const Value& v) {
    if (const auto* a = v.as_array()) return !a->empty();
    if (const auto* o = v.as_object()) return !o->empty();
    return false;
  };
  if (auto* a = as_array()) {
    for (Value& e : *a)
      if (nested(e)) out.push_back(std::move(e));  // a moved-from container is empty
  } else if (auto* o = as_object()) {
    for (auto& m : *o)
      if (nested(m.second)) out.push_back(std::move(m.second));
  }
}

bool Value::operator==(const Value& other) const {
  // Numbers compare by text, so 1 and 1.0 differ; objects compare by member order, duplicates
  // included.
  return v_ == other.v_;
}

}  // namespace base::json
