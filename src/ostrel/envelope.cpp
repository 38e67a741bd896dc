#include "ostrel/envelope.hpp"

#include <cstdint>

#include "base/json.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace {

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  return i;
}

std::size_t skipString(std::string_view s, std::size_t i) {  // at the opening quote
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\')
      i++;
    else if (s[i] == '"')
      return i + 1;
  }
  return s.size();
}

// The end of the value that starts at i; the text is known to be valid JSON.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r')
    i++;
  return i;
}

bool readInt(const base::json::Value& v, int& out) {
  if (v.is_null()) return true;
  auto n = v.as_int64();
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return false;
  out = static_cast<int>(*n);
  return true;
}

bool readText(const base::json::Value* v, std::string& out) {
  if (!v || v->is_null()) return true;
  if (!v->as_string()) return false;
  out = *v->as_string();
  return true;
}

bool readError(const base::json::Value& v, envelope& env) {
  if (v.is_null()) return true;
  const auto* obj = v.as_object();
  if (!obj) return false;
  return readText(obj->find("code"), env.code) && readText(obj->find("message"), env.message);
}

}  // namespace

base::Result<envelope> parseEnvelope(std::string_view text) {
  static const base::Error kBad("malformed envelope");
  if (!base::json::valid(text)) return base::fail(kBad);
  std::size_t i = skipSpace(text, 0);
  if (text[i] != '{') return base::fail(kBad);
  envelope env;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    std::size_t kend = skipString(text, i);
    auto key = base::json::parse(text.substr(i, kend - i));
    i = skipSpace(text, kend) + 1;  // past ':'
    i = skipSpace(text, i);
    std::size_t vend = skipValue(text, i);
    std::string_view raw = text.substr(i, vend - i);
    const std::string& name = *key->as_string();
    if (base::equal_fold(name, "status")) {
      auto v = base::json::parse(raw);
      if (!readInt(*v, env.status)) return base::fail(kBad);
    } else if (base::equal_fold(name, "body")) {
      env.body.assign(raw);
    } else if (base::equal_fold(name, "error")) {
      auto v = base::json::parse(raw);
      env.code.clear();
      env.message.clear();
      if (!readError(*v, env)) return base::fail(kBad);
    }
    i = skipSpace(text, vend);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  if (env.status == 0) return base::fail(kBad);
  return env;
}

}  // namespace ostrel
