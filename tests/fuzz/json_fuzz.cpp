// Arbitrary bytes through the JSON parser, writer and re-indenter: nothing
// may crash, and every accepted text must survive the round trips.

#include <cstdio>
#include <cstdlib>

#include "base/json.hpp"

namespace json = base::json;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(in);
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
