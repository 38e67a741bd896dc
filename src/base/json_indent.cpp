// Re-indenting and compacting work on tokens: strings and numbers are
// copied byte for byte and never decoded.

#include <algorithm>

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

// Writes the tokens of valid JSON with their line breaks. Levels deeper than
// kIndentLevels get no line breaks: their text is compact.
class Indenter {
 public:
  Indenter(std::string& out, std::string_view prefix, std::string_view step) : out_(out) {
    margin_.assign(prefix);
    step_ = step.size();
    for (std::size_t i = 0; i < kIndentLevels; ++i) margin_.append(step);
  }

  void token(std::string_view raw, std::size_t& i) {
    char c = raw[i];
    bool closing = c == '}' || c == ']';
    if (open_ && !closing) {
      ++depth_;
      if (lined()) newline(depth_);
    }
    if (closing && !open_) {
      if (lined()) newline(depth_ - 1);
      --depth_;
    }
    open_ = false;
    if (c == '"' || (c != '{' && c != '[' && c != ',' && c != ':' && !closing)) {
      std::size_t end = c == '"' ? string_end(raw, i) : word_end(raw, i);
      out_.append(raw, i, end - i);
      i = end;
      return;
    }
    out_ += c;
    if (c == '{' || c == '[') open_ = true;
    if (c == ',' && lined()) newline(depth_);
    if (c == ':' && lined()) out_ += ' ';
    ++i;
  }

 private:
  // Whether the members and elements of the current level go on lines of their own.
  bool lined() const { return depth_ <= kIndentLevels; }
  void newline(std::size_t depth) {
    out_ += '\n';
    out_.append(margin_, 0, margin_.size() - (kIndentLevels - depth) * step_);
  }

  std::string& out_;
  std::string margin_;  // the prefix and kIndentLevels steps
  std::size_t step_;
  bool open_ = false;  // a container just opened: indent unless it closes at once
  std::size_t depth_ = 0;
};

}  // namespace

bool indent_into(std::string& out, std::string_view raw, std::string_view prefix, std::string_view step,
                 Utf8 utf8, const std::function<bool(std::string&)>& spill) {
  if (!valid(raw, utf8)) {
    out.append(raw);
    return true;
  }
  out.reserve(out.size() + std::min(raw.size() * 2, kIndentPart * 2));
  Indenter ind(out, prefix, step);
  for (std::size_t i = 0; i < raw.size();) {
    if (is_space(raw[i])) {
      ++i;
      continue;
    }
    ind.token(raw, i);
    if (spill && out.size() >= kIndentPart && !spill(out)) return false;
  }
  return true;
}

std::string indent(std::string_view raw, std::string_view prefix, std::string_view step) {
  std::string out;
  indent_into(out, raw, prefix, step, Utf8::Strict, nullptr);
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
