#include "base/json_members.hpp"

#include <cstring>

#include "base/json.hpp"
#include "base/text.hpp"

namespace base::json {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) i++;
  return i;
}

// Past the closing quote of the string whose opening quote is at i, or
// kNone. memchr finds the quotes (a string may be MiB long); a quote is
// escaped when an odd run of backslashes precedes it.
std::size_t string_end(std::string_view s, std::size_t i) {
  const char* open = s.data() + i;
  const char* end = s.data() + s.size();
  for (const char* p = open + 1; p < end;) {
    const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!q) return kNone;
    const char* run = q;
    while (run - 1 > open && run[-1] == '\\') run--;
    if ((q - run) % 2 == 0) return static_cast<std::size_t>(q - s.data()) + 1;
    p = q + 1;
  }
  return kNone;
}

// Past the array or object that opens at i, or kNone; only the nesting is
// followed.
std::size_t container_end(std::string_view s, std::size_t i) {
  std::size_t depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = string_end(s, i);
      if (i == kNone) return kNone;
      continue;
    }
    if (c == '{' || c == '[') depth++;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    i++;
  }
  return kNone;
}

// Past the value that starts at i, or kNone.
std::size_t value_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return kNone;
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') return container_end(s, i);
  std::size_t start = i;
  while (i < s.size() && !is_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
  return i == start ? kNone : i;
}

// One member at i (its name's quote); advances i past the value.
std::optional<RawMember> member_at(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::size_t name_end = string_end(s, i);
  if (name_end == kNone) return std::nullopt;
  // Names are only compared, so one that is not UTF-8 does no harm.
  auto name = parse(s.substr(i, name_end - i), Utf8::Replace);
  if (!name || !name->as_string()) return std::nullopt;
  i = skip_space(s, name_end);
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  i = skip_space(s, i + 1);
  std::size_t end = value_end(s, i);
  if (end == kNone) return std::nullopt;
  RawMember m{*name->as_string(), s.substr(i, end - i)};
  i = end;
  return m;
}

}  // namespace

std::optional<std::vector<RawMember>> raw_members(std::string_view text) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::vector<RawMember> members;
  i = skip_space(text, i + 1);
  bool more = i < text.size() && text[i] != '}';
  while (more) {
    auto m = member_at(text, i);
    if (!m) return std::nullopt;
    members.push_back(std::move(*m));
    i = skip_space(text, i);
    if (i >= text.size() || (text[i] != ',' && text[i] != '}')) return std::nullopt;
    more = text[i] == ',';
    if (more) i = skip_space(text, i + 1);
  }
  if (i >= text.size()) return std::nullopt;  // no closing brace
  if (skip_space(text, i + 1) != text.size()) return std::nullopt;
  return members;
}

bool each_element(std::string_view text, const std::function<bool(std::string_view)>& each) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '[') return false;
  i = skip_space(text, i + 1);
  bool more = i < text.size() && text[i] != ']';
  while (more) {
    std::size_t end = value_end(text, i);
    if (end == kNone || !each(text.substr(i, end - i))) return false;
    i = skip_space(text, end);
    if (i >= text.size() || (text[i] != ',' && text[i] != ']')) return false;
    more = text[i] == ',';
    if (more) i = skip_space(text, i + 1);
  }
  return i < text.size() && skip_space(text, i + 1) == text.size();
}

const RawMember* find_member(const std::vector<RawMember>& members, std::string_view name) {
  const RawMember* folded = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return &*it;
    if (!folded && equal_fold(it->name, name)) folded = &*it;
  }
  return folded;
}

namespace {
bool quoted(std::string_view value) { return value.size() >= 2 && value.front() == '"' && value.back() == '"'; }
}  // namespace

std::optional<SplitObject> split_string_member(std::string_view text, std::string_view name) {
  auto raw = raw_members(text);
  if (!raw) return std::nullopt;
  SplitObject out;
  // Every string of that name stands in by an empty one, so that none of
  // them is parsed; only the picked one is kept.
  for (const auto& [member, value] : *raw) {
    if (quoted(value) && equal_fold(member, name)) {
      out.rest.add(member, Value(std::string()));
      continue;
    }
    auto v = parse(value);
    if (!v) return std::nullopt;
    out.rest.add(member, std::move(*v));
  }
  if (const RawMember* picked = find_member(*raw, name); picked && quoted(picked->value))
    out.raw = picked->value.substr(1, picked->value.size() - 2);
  return out;
}

}  // namespace base::json
