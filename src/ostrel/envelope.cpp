/*
 * Parses a response envelope from its raw JSON text. The whole text is validated first, then
 * walked member by member, with names matched case-insensitively. "status" and "error" are parsed
 * into fields, while "body" is kept only as a view of its raw text. A missing, null or zero status
 * fails the whole envelope.
 */
#include "ostrel/envelope.hpp"

#include <cstdint>

#include "base/json.hpp"
#include "base/json_members.hpp"
#include "base/text.hpp"

namespace ostrel {

namespace {

bool readInt(const base::json::Value& v, int& out) {
  if (v.is_null()) return true;
  auto n = v.as_int64();
  // A status outside the int range is refused rather than truncated: for example, 4294967296
  // fails.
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

bool readError(const base::json::Value& v, Envelope& env) {
  if (v.is_null()) return true;
  const auto* obj = v.as_object();
  if (!obj) return false;
  return readText(obj->find("code"), env.Code) && readText(obj->find("message"), env.Message);
}

}  // namespace

base::Result<Envelope> ParseEnvelope(std::string_view text) {
  static const base::Error kBad("malformed envelope");
  if (!base::json::valid(text, base::json::Utf8::Replace)) return base::fail(kBad);
  auto members = base::json::raw_members(text);
  if (!members) return base::fail(kBad);
  Envelope env;
  // In turn, so a later member of the same name wins.
  for (const auto& [name, raw] : *members) {
    if (base::equal_fold(name, "status")) {
      auto v = base::json::parse(raw, base::json::Utf8::Replace);
      if (!readInt(*v, env.Status)) return base::fail(kBad);
    } else if (base::equal_fold(name, "body")) {
      env.Body = raw;
    } else if (base::equal_fold(name, "error")) {
      auto v = base::json::parse(raw, base::json::Utf8::Replace);
      // Cleared first, so that a later "error" member, even a null one, replaces the code and
      // message of an earlier one instead of mixing with them.
      env.Code.clear();
      env.Message.clear();
      if (!readError(*v, env)) return base::fail(kBad);
    }
  }
  if (env.Status == 0) return base::fail(kBad);
  return env;
}

}  // namespace ostrel
