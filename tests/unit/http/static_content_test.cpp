/*
 * Table tests for two parsers: parse_range, which reads a Range header against a 10-byte resource,
 * and parse_target, which splits a request target into a decoded path and a raw query.
 */
#include <gtest/gtest.h>

#include "web/http/static_content.hpp"
#include "web/http/target.hpp"

namespace web::http {
namespace {

TEST(ParseRange, Cases) {
  struct Case {
    const char* header;
    RangeResult result;
    std::uint64_t start, length;
  };
  // A suffix range -3 gives start 7 and length 3, and -30 clamps to the whole resource. An end
  // past the size is cut to it, so 5-100 gives 5 bytes. The unit name matches regardless of case,
  // and an unknown unit falls back to Full. Two satisfiable ranges also give Full, while 0-1,20-30
  // keeps only its satisfiable part.
  const Case cases[] = {
      {"", RangeResult::Full, 0, 0},
      {"bytes=0-3", RangeResult::Partial, 0, 4},
      {"bytes=2-", RangeResult::Partial, 2, 8},
      {"bytes=-3", RangeResult::Partial, 7, 3},
      {"bytes=-30", RangeResult::Partial, 0, 10},
      {"bytes=5-100", RangeResult::Partial, 5, 5},
      {"bytes= 1-2 ", RangeResult::Partial, 1, 2},
      {"bytes=10-", RangeResult::Unsatisfiable, 0, 0},
      {"bytes=-0", RangeResult::Unsatisfiable, 0, 0},
      {"bytes=4-2", RangeResult::Unsatisfiable, 0, 0},
      {"bytes=x-2", RangeResult::Unsatisfiable, 0, 0},
      {"items=0-1", RangeResult::Full, 0, 0},
      {"Bytes=0-1", RangeResult::Partial, 0, 2},
      {"byte", RangeResult::Full, 0, 0},
      {"bytes=0-1,4-5", RangeResult::Full, 0, 0},
      {"bytes=0-1,20-30", RangeResult::Partial, 0, 2},
      {"bytes=0-,0-", RangeResult::Full, 0, 0},
  };
  for (const auto& c : cases) {
    ByteRange r;
    // The second argument is the resource size of 10 bytes. r is checked only for Partial results.
    EXPECT_EQ(parse_range(c.header, 10, r), c.result) << c.header;
    if (c.result == RangeResult::Partial) {
      EXPECT_EQ(r.start, c.start) << c.header;
      EXPECT_EQ(r.length, c.length) << c.header;
    }
  }
}

TEST(ParseTarget, Cases) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  };
  // %2F is decoded into a slash within the path. The absolute form drops the scheme and authority,
  // and a missing path becomes "/". "*" is kept. Escapes that are incomplete or not hex, relative
  // targets and empty targets are all rejected.
  const Case cases[] = {
      {"/", true, "/", ""},           {"/a%20b/c?x=%20&y", true, "/a b/c", "x=%20&y"},
      {"/a%2Fb", true, "/a/b", ""},   {"http://host:8/p?q", true, "/p", "q"},
      {"http://host", true, "/", ""}, {"*", true, "*", ""},
      {"/a%2", false, "", ""},        {"/a%zz", false, "", ""},
      {"a/b", false, "", ""},         {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto t = parse_target(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->raw_query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace web::http
