/*
 * Table-driven checks of two request helpers. validRest accepts only non-empty, slash-separated
 * segments: no empty, "." or ".." segment, no percent sign, plus, space, question mark or
 * non-ASCII byte. parseQuery decodes plus signs and percent escapes, keeps the first value of a
 * repeated key, and fails on semicolons or broken escapes.
 */
#include "web/proxy.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Proxy, ValidRest) {
  for (const char* ok : {"status", "profiles/12", "a-b.c_d~e/X9", "..a", "a..", ".x/y"})
    EXPECT_TRUE(web::validRest(ok)) << ok;
  for (const char* bad : {"", "profiles/", "/status", "a//b", "..", "a/../x", "./a", "a/.", "a%2Fb",
                          "a b", "a?b", "caf\xc3\xa9", "a+b"})
    EXPECT_FALSE(web::validRest(bad)) << bad;
}

TEST(Proxy, ParseQuery) {
  using Map = std::map<std::string, std::string>;
  const std::pair<const char*, Map> ok[] = {
      {"", {}},
      {"timeout=60&x=1&x=2", {{"timeout", "60"}, {"x", "1"}}},
      {"a+b=c+d%2B%26&&flag", {{"a b", "c d+&"}, {"flag", ""}}},
      {"k=v=w&=empty", {{"k", "v=w"}, {"", "empty"}}},
      {"name=%E2%9C%93", {{"name", "\xe2\x9c\x93"}}},
  };
  for (const auto& [raw, want] : ok) {
    auto got = web::parseQuery(raw);
    ASSERT_TRUE(got) << raw;
    EXPECT_EQ(*got, want) << raw;
  }
  for (const char* bad : {"a=1;b=2", "a;", "a=%zz", "a=%2", "%=x", "x=1&b=%"})
    EXPECT_FALSE(web::parseQuery(bad)) << bad;
}

}  // namespace
