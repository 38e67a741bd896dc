// Arbitrary bytes through the JSON parser, writer and re-indenter: nothing
// may crash, and every accepted text must survive the round trips.


#include "fuzz_support.hpp"
#include "base/json.hpp"

namespace json = base::json;

namespace {

using fuzz::check;

// Reading bytes that are not UTF-8 as U+FFFD accepts a superset, agrees
// wherever the text is UTF-8, and yields values that are strict JSON.
void checkLenient(std::string_view in, const base::Result<json::Value>& strict) {
  auto value = json::parse(in, json::Utf8::Replace);
  check(json::valid(in, json::Utf8::Replace) == value.has_value(), "lenient parse and valid disagree");
  if (strict) check(value && *value == *strict, "lenient reading differs on UTF-8 text");
  if (!value) return;
  check(json::parse(json::write(*value)).has_value(), "lenient value is no strict JSON");
  std::string out, parts;
  json::indent_into(out, in, "", "  ", json::Utf8::Replace, [&](std::string& part) {
    parts += part;
    part.clear();
    return true;
  });
  check(json::valid(parts + out, json::Utf8::Replace), "lenient indent made invalid JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(in);
  checkLenient(in, value);
  check(json::valid(in) == value.has_value(), "parse and valid disagree");
  std::string compact = json::compact(in);
  if (!value) {
    check(compact == in, "compact changed invalid input");
    check(json::indent(in, "", "  ") == in, "indent changed invalid input");
    return 0;
  }
  std::string written = json::write(*value);
  auto again = json::parse(written);
  check(again.has_value(), "written text does not parse");
  check(*again == *value, "written text parses to another value");
  check(json::write(*again) == written, "writing is not stable");
  check(json::parse(json::write_sorted_keys(*value)).has_value(), "sorted text does not parse");
  check(json::compact(json::indent(in, "", "  ")) == compact, "indent lost content");
  check(json::compact(json::indent(in, "\t", " ")) == compact, "indent with prefix lost content");
  check(json::valid(json::indent(in, "", "  ")), "indent made invalid JSON");
  return 0;
}
