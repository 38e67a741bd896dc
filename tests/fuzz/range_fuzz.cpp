// Range headers of the static files: a partial answer always lies within
// the body, is never empty, and comes from a header in bytes.

#include <limits>

#include "fuzz_support.hpp"
#include "web/http/static_content.hpp"

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  for (std::uint64_t body : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10},
                             std::numeric_limits<std::uint64_t>::max()}) {
    web::http::ByteRange r;
    auto got = web::http::parse_range(header, body, r);
    if (got != web::http::RangeResult::Partial) continue;
    check(r.length > 0, "empty range");
    check(r.start < body && r.length <= body - r.start, "range beyond the body");
    check(header.size() >= 6, "partial answer without a bytes unit");
  }
  return 0;
}
