// Re-indenting and compacting work on tokens: strings and numbers are
// copied byte for byte and never decoded.

#include "base/json.hpp"

namespace base::json {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The end of the string token that starts at `i` (its opening quote).
std::size_t string_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return s.size();
}

// The end of a number or literal token.
std::size_t word_end(std::string_view s, std::size_t i) {
  while (i < s.size() && !is_space(s[i]) && s[i] != ',' && s[i] != ':' && s[i] != ']' &&
         s[i] != '}')
    ++i;
  return i;
}

void newline(std::string& out, std::string_view prefix, std::string_view step, int depth) {
  out += '\n';
  out += prefix;
  for (int i = 0; i < depth; ++i) out += step;
}

}  // namespace

std::string indent(std::string_view raw, std::string_view prefix, std::string_view step) {
  if (!valid(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  bool open = false;  // a container just opened: indent unless it closes at once
  int depth = 0;
  for (std::size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    bool closing = c == '}' || c == ']';
    if (open && !closing) newline(out, prefix, step, ++depth);
    if (closing && !open) newline(out, prefix, step, --depth);
    open = false;
    if (c == '"' || (c != '{' && c != '[' && c != ',' && c != ':' && !closing)) {
      std::size_t end = c == '"' ? string_end(raw, i) : word_end(raw, i);
      out.append(raw, i, end - i);
      i = end;
      continue;
    }
    out += c;
    if (c == '{' || c == '[') open = true;
    if (c == ',') newline(out, prefix, step, depth);
    if (c == ':') out += ' ';
    ++i;
  }
  return out;
}

std::string compact(std::string_view raw) {
  if (!valid(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (is_space(raw[i])) {
      ++i;
      continue;
    }
    std::size_t end = raw[i] == '"' ? string_end(raw, i) : i + 1;
    out.append(raw, i, end - i);
    i = end;
  }
  return out;
}

}  // namespace base::json
