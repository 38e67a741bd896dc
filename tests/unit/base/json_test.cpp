/*
 * Unit tests for the base::json parser, value type, raw member splitters, writer and indenter, run
 * under gtest. Parsing is checked against an external test-suite directory, exact error texts,
 * depth limits and UTF-8 handling in strict and Replace modes. Most parse cases also ask
 * json::valid, so that the validating and the building entry points keep the same verdict. Writer
 * tests pin exact output bytes, and indent/compact tests check round trips, the cap on indentation
 * levels and output spilled in parts through a callback. Each test builds its own inputs; none
 * shares state with another.
 */
#include "base/json.hpp"
#include "base/json_members.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace json = base::json;

std::string read_all(const std::filesystem::path& p) {
  // Binary mode keeps every byte as stored, since many suite files test line endings and bytes
  // that are no UTF-8.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(JsonParse, TestSuite) {
  // The suite location comes from the JSON_TEST_SUITE_DIR macro; without that directory the test
  // is skipped rather than failed.
  std::filesystem::path dir = JSON_TEST_SUITE_DIR "/test_parsing";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no JSON test suite at " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string text = read_all(entry.path());
    auto parsed = json::parse(text);
    bool ok = parsed.has_value();
    // This holds for every file whatever its prefix: files outside y_ and n_ may go either way,
    // but parse and valid must still agree.
    EXPECT_EQ(json::valid(text), ok) << name << ": parse and valid disagree";
    if (name.starts_with("y_")) {
      EXPECT_TRUE(ok) << name << ": " << parsed.error().text();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(ok) << name << " accepted";
    }
    // Any accepted input must survive write then parse with an equal value, so the writer's output
    // is itself parseable and loses nothing the parser keeps.
    if (ok) {
      EXPECT_EQ(json::parse(json::write(*parsed)), parsed) << name;
    }
    ++files;
  }
  // Keeps a wrong or near-empty directory from passing vacuously: at least 301 files must have
  // been checked.
  EXPECT_GT(files, 300);
}

TEST(JsonParse, ErrorTexts) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
      {"\"\xff\"", "invalid UTF-8 in string literal"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string literal"},
  };
  // Each case must fail, the message must match byte for byte, and the error must carry a
  // json::SyntaxError that as<> can find.
  for (const auto& c : cases) {
    auto r = json::parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
    EXPECT_NE(r.error().as<json::SyntaxError>(), nullptr);
  }
}

TEST(JsonParse, DepthIsLimitedWithoutCrashing) {
  // nested(n) gives n opening brackets then n closing ones, e.g. nested(2) is "[[]]".
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Exactly kMaxDepth levels is accepted and one more is refused with its own message, by valid as
  // well as parse.
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth)));
  auto deep = json::parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "exceeded max depth");
  EXPECT_FALSE(json::valid(nested(json::kMaxDepth + 1)));
  // A million unclosed brackets or braces must be refused without exhausting the stack, so neither
  // path may recurse per level.
  EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
  EXPECT_FALSE(json::valid(std::string(1'000'000, '{')));
}

// A value nested far deeper than any stack could follow goes without
// recursion, in arrays and objects alike.
TEST(JsonValue, DeepValuesGoWithoutRecursion) {
  json::Value v;
  // Even steps put the previous value under "inner" in an object, odd steps put it first in a
  // two-element array; the last step, i = 999999, is odd, so the outermost value is an array.
  for (int i = 0; i < 1'000'000; ++i) {
    if (i % 2) {
      json::Array a;
      a.push_back(std::move(v));
      a.push_back("beside");
      v = json::Value(std::move(a));
    } else {
      json::Object o;
      o.add("inner", std::move(v));
      v = json::Value(std::move(o));
    }
  }
  ASSERT_NE(v.as_array(), nullptr);
  // Dropping the million-deep tree here is what the test really checks: the test only finishes if
  // destruction does not take one stack frame per level.
  v = json::Value();  // the old value goes here
  EXPECT_EQ(v.as_array(), nullptr);
}

TEST(JsonParse, BytesThatAreNotUtf8ReadAsReplacementWhenAsked) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},           // never in UTF-8
      {"\"\x80\"", "\xef\xbf\xbd"},                      // a lone continuation byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},     // cut short, then the quote
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},     // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xe2\x82\xac\xf0\x9f\x98\x80"},  // valid, unchanged
  };
  for (const auto& c : cases) {
    // Each string serves both as an object key and as an array element, so names and string values
    // must take the same replacement path.
    std::string doc = "{" + std::string(c.in) + ":[" + std::string(c.in) + "]}";
    auto v = json::parse(doc, json::Utf8::Replace);
    ASSERT_TRUE(v) << c.in;
    // The parsed object has one member, so begin() is the only one.
    const auto& [name, list] = *v->as_object()->begin();
    EXPECT_EQ(name, c.want) << c.in;
    EXPECT_EQ(*(*list.as_array())[0].as_string(), c.want) << c.in;
    EXPECT_TRUE(json::valid(doc, json::Utf8::Replace)) << c.in;
    // Stripping the quotes from c.in gives c.want only when nothing was replaced, that is when the
    // input was valid UTF-8; strict mode must accept exactly those documents.
    bool valid_utf8 = c.in.substr(1, c.in.size() - 2) == c.want;
    EXPECT_EQ(json::valid(doc), valid_utf8) << c.in;
    if (!valid_utf8) {
      EXPECT_EQ(json::parse(doc).error().text(), "invalid UTF-8 in string literal") << c.in;
    }
  }
  // Leniency is about text only: what is no JSON stays refused.
  EXPECT_FALSE(json::valid("[\xff]", json::Utf8::Replace));
  // An unterminated string stays an error even in Replace mode.
  EXPECT_FALSE(json::valid("\"\xff", json::Utf8::Replace));
}

TEST(JsonParse, StringsAndSurrogates) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\udc00\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    ASSERT_NE(v->as_string(), nullptr);
    EXPECT_EQ(*v->as_string(), c.want) << c.in;
  }
}

// Strings are scanned eight bytes at a step: a byte that needs a look of its
// own (a control character, a quote, a backslash, UTF-8) must be seen at
// every position in a word and across word boundaries.
TEST(JsonParse, SpecialBytesAtEveryPositionOfLongStrings) {
  struct Case {
    std::string_view special;  // as it stands in the text
    // An empty decoded field marks text that must be refused.
    std::string_view decoded;  // empty: the text is invalid
  } cases[] = {
      {"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"},
      {"\x1f", ""},   {"\n", ""},     {"\xff", ""},  {"\xc3", ""},
  };
  for (const auto& c : cases)
    for (std::size_t at = 0; at < 20; at++) {
      std::string before(at, 'a'), after(19, 'b');
      std::string text = "\"" + before + std::string(c.special) + after + "\"";
      auto v = json::parse(text);
      // Strict valid must agree with the expected verdict at every offset, not only parse.
      EXPECT_EQ(json::valid(text), !c.decoded.empty()) << at << " " << text;
      if (c.decoded.empty()) {
        EXPECT_FALSE(v) << at << " " << text;
        continue;
      }
      ASSERT_TRUE(v) << at << " " << text << ": " << v.error().text();
      EXPECT_EQ(*v->as_string(), before + std::string(c.decoded) + after) << at;
    }
}

TEST(JsonRawMembers, SplitsAnObjectWithoutDecodingValues) {
  std::string_view text =
      " {\"a\":1, \"b\\u0041\" : \"x\\\"y\\\\\" ,\"c\":{\"d\":[1,\"]}\"]},\"e\":\"\\\\\\\"\",\"f\":null}\n";
  auto m = json::raw_members(text);
  ASSERT_TRUE(m);
  std::vector<std::pair<std::string, std::string_view>> got;
  for (const auto& [name, value] : *m) got.emplace_back(name, value);
  std::vector<std::pair<std::string, std::string_view>> want{{"a", "1"},
                                                             {"bA", R"("x\"y\\")"},
                                                             {"c", R"({"d":[1,"]}"]})"},
                                                             {"e", R"("\\\"")"},
                                                             {"f", "null"}};
  EXPECT_EQ(got, want);
  // Whitespace inside braces still counts as an empty object, giving no members rather than an
  // error.
  auto empty = json::raw_members("{ }");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(JsonRawMembers, EachElementOfAnArray) {
  std::vector<std::string> got;
  auto collect = [&](std::string_view e) {
    got.emplace_back(e);
    return true;
  };
  // The callback sees each element's raw text, nested brackets and escaped quotes inside strings
  // included, with surrounding whitespace trimmed.
  EXPECT_TRUE(json::each_element(R"( [1, {"a":[2,"]"]} ,"x\"]", null,[]] )", collect));
  EXPECT_EQ(got, (std::vector<std::string>{"1", R"({"a":[2,"]"]})", R"("x\"]")", "null", "[]"}));
  got.clear();
  EXPECT_TRUE(json::each_element("[ ]", collect));
  EXPECT_TRUE(got.empty());
  // Non-arrays, a missing comma, an unclosed array, trailing text and empty input are all refused.
  for (std::string_view bad : {"{}", "[1 2]", "[1,", "[1] x", ""}) EXPECT_FALSE(json::each_element(bad, collect)) << bad;
  // A callback that returns false, here at "2", makes the whole call return false.
  EXPECT_FALSE(json::each_element("[1,2,3]", [](std::string_view e) { return e != "2"; }));
}

TEST(JsonRawMembers, RefusesWhatIsNoObject) {
  // Covers truncation, missing separators, a trailing comma, non-string keys, missing values,
  // unclosed strings and arrays, trailing data, a bad escape in a name and two objects in a row.
  for (std::string_view text : {"", "[]", "\"a\"", "{", "{\"a\":1", "{\"a\" 1}", "{\"a\":1,}", "{\"a\":1 \"b\":2}",
                                "{1:2}", "{\"a\":}", "{\"a\":\"open}", "{\"a\":[1}", "{\"a\":1}x", "{\"a\\x\":1}",
                                "{}{}"})
    EXPECT_FALSE(json::raw_members(text)) << text;
}

// The member left in place is the one find() would pick; others parse.
TEST(JsonRawMembers, SplitsOffTheStringMemberFindPicks) {
  struct Case {
    std::string_view text;
    // raw is the still-escaped text of the member find() picks, present only when that member is a
    // string; rest is the object with every string member of that folded name emptied.
    std::optional<std::string_view> raw;
    std::string rest;
  };
  for (const auto& c : {Case{R"({"n":1,"data":"QUJD"})", "QUJD", R"({"n":1,"data":""})"},
                        Case{R"({"Data":"a\/b","DATA":"x","data":"y"})", "y", R"({"Data":"","DATA":"","data":""})"},
                        Case{R"({"Data":"a\/b"})", R"(a\/b)", R"({"Data":""})"},
                        Case{R"({"data":"x","DATA":"y"})", "x", R"({"data":"","DATA":""})"},
                        Case{R"({"data":12})", std::nullopt, R"({"data":12})"},
                        Case{R"({"data":"x","data":null})", std::nullopt, R"({"data":"","data":null})"},
                        Case{R"({"n":1})", std::nullopt, R"({"n":1})"}}) {
    // For {"data":"x","DATA":"y"} the exact name wins, so raw is "x", yet both string members are
    // emptied in rest; for {"data":"x","data":null} the pick is the null, so raw is absent while
    // the string is still emptied.
    auto split = json::split_string_member(c.text, "data");
    ASSERT_TRUE(split) << c.text;
    EXPECT_EQ(split->raw, c.raw) << c.text;
    // rest is a parsed value, so writing it back gives compact text in source order.
    EXPECT_EQ(json::write(json::Value(split->rest)), c.rest) << c.text;
  }
  // A malformed value anywhere in the object, even outside the named member, makes the split fail.
  EXPECT_FALSE(json::split_string_member(R"({"n":tru,"data":"x"})", "data"));
  EXPECT_FALSE(json::split_string_member("[]", "data"));
}

TEST(JsonValue, NumbersKeepTheirText) {
  std::string text = R"([1e3,-0,0.10,1E+2,12345678901234567890123,-1.5e-07,{"n":2.50}])";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  // Writing reproduces each number's spelling, such as 0.10, -0, 1E+2 and an integer too large for
  // 64 bits.
  EXPECT_EQ(json::write(*v), text);

  auto n = [](std::string_view t) { return *json::parse(t); };
  // as_int64 takes only plain integer text: 1e3 gives nothing although its value is whole, while
  // as_double reads it.
  EXPECT_EQ(n("1e3").as_int64(), std::nullopt);
  EXPECT_EQ(n("1e3").as_double(), 1000.0);
  EXPECT_EQ(n("-42").as_int64(), -42);
  EXPECT_EQ(n("-42").as_uint64(), std::nullopt);
  // 2^63 overflows int64 but fits uint64; a negative number fits no unsigned type.
  EXPECT_EQ(n("9223372036854775808").as_int64(), std::nullopt);
  EXPECT_EQ(n("9223372036854775808").as_uint64(), 9223372036854775808ull);
  // A double overflow gives nothing rather than infinity, and a string holding digits is no
  // number.
  EXPECT_EQ(n("1e400").as_double(), std::nullopt);
  EXPECT_EQ(n("\"1\"").as_int64(), std::nullopt);
  EXPECT_EQ(*json::Value::number("1e3").as_number_text(), "1e3");
  // Value::number checks its text as a JSON number and throws std::invalid_argument otherwise,
  // leading whitespace included.
  EXPECT_THROW(json::Value::number("1e"), std::invalid_argument);
  EXPECT_THROW(json::Value::number(" 1"), std::invalid_argument);
}

TEST(JsonValue, FindIgnoresLetterCase) {
  auto v = json::parse(R"({"Name":"a","profile_ids":[1],"name":"b","ID":1,"id":2,"Kelvin":3})");
  ASSERT_TRUE(v);
  const json::Object& o = *v->as_object();
  EXPECT_EQ(*o.find("name")->as_string(), "b");  // exact match wins
  EXPECT_EQ(*o.find("Name")->as_string(), "a");
  EXPECT_EQ(*o.find("NAME")->as_string(), "b");  // the last of the folded matches
  EXPECT_EQ(o.find("Profile_IDs")->as_array()->size(), 1u);
  // "Id" has no exact match; it folds to both "ID" and "id", and the last of them, "id" with value
  // 2, wins.
  EXPECT_EQ(o.find("Id")->as_int64(), 2);
  EXPECT_EQ(o.find("\xe2\x84\xaa"
                   "elvin")
                ->as_int64(),
            3);  // Kelvin sign folds to k
  // Folding changes letter case only: a hyphen never matches an underscore and a prefix never
  // matches.
  EXPECT_EQ(o.find("profile-ids"), nullptr);
  EXPECT_EQ(o.find("nam"), nullptr);
  // find_exact does no folding.
  EXPECT_EQ(o.find_exact("NAME"), nullptr);
  EXPECT_EQ(*o.find_exact("Name")->as_string(), "a");
}

TEST(JsonWrite, EscapesLikeTheApi) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string_view("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b\xe2\x82",
       R"("a\ufffdb\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Long plain runs are skipped many bytes at a step, when written and when
// read: a character that needs a look of its own must be caught at any
// position within a step.
TEST(JsonWrite, EscapesAtEveryPositionOfALongString) {
  for (std::string_view special : {"\"", "\\", "<", ">", "&", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xff",
                                   "\xe2\x80\xa8"}) {
    std::string alone;
    json::append_string(alone, special);
    // The escaped form of the special sequence alone, quotes stripped, is what must appear at
    // every position of the longer string.
    std::string_view escaped = std::string_view(alone).substr(1, alone.size() - 2);
    for (std::size_t at = 0; at <= 40; ++at) {
      // Filler always totals 40 bytes, so the special sequence takes each offset 0 to 40 with the
      // rest of the string unchanged.
      std::string in = std::string(at, 'a') + std::string(special) + std::string(40 - at, 'b');
      std::string out;
      json::append_string(out, in);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + std::string(escaped) + std::string(40 - at, 'b') + "\"")
          << "at " << at;
      if (special == "\xff") continue;  // written as U+FFFD
      // Parsing the output must give back the input exactly, so writer and reader agree on every
      // escape at every position.
      auto back = json::parse(out);
      ASSERT_TRUE(back) << "at " << at;
      EXPECT_EQ(*back->as_string(), in) << "at " << at;
    }
  }
}

TEST(JsonParse, RefusesRawBytesAtEveryPositionOfALongString) {
  for (std::string_view raw : {"\x01", "\x1f", "\xff", "\xc3"}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      // Raw control bytes, a byte never valid in UTF-8 and a lone lead byte are refused at any
      // offset of a long string.
      std::string text = "\"" + std::string(at, 'a') + std::string(raw) + std::string(40 - at, 'b') + "\"";
      EXPECT_FALSE(json::parse(text)) << int(raw[0]) << " at " << at;
    }
  }
}

TEST(JsonWrite, WriterKeepsDeclarationOrder) {
  std::string out = "prefix:";
  // The Writer appends to the given string, so the "prefix:" already in it is kept, and it places
  // commas and colons itself.
  json::Writer w(out);
  w.begin_object();
  w.key("zeta");
  w.value(1);
  w.key("alpha");
  w.begin_array();
  w.value("s");
  w.value(true);
  w.null();
  w.value(std::uint64_t{18446744073709551615ull});
  // The minimum int64 is spelled as -9223372036854775807 - 1 because the literal
  // 9223372036854775808 does not fit in int64.
  w.value(std::int64_t{-9223372036854775807 - 1});
  w.number("1e3");
  // raw() text is inserted verbatim as one value, and an Object value keeps its insertion order, b
  // before a.
  w.raw(R"({"x":[]})");
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("v");
  w.value(json::Value(json::Object{{"b", 1}, {"a", nullptr}}));
  w.end_object();
  EXPECT_EQ(out, R"(prefix:{"zeta":1,"alpha":["s",true,null,18446744073709551615,)"
                 R"(-9223372036854775808,1e3,{"x":[]},{}],"v":{"b":1,"a":null}})");
}

TEST(JsonWrite, DoublesAsShortestText) {
  struct Case {
    double d;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // Whole values up to 1e20 print as plain integers and 1e21 switches to exponent form; 1e-6 still
  // prints in decimal while 1e-7 does not. NaN and infinity, having no JSON spelling, are written
  // as null.
  for (const auto& c : cases) {
    std::string out;
    json::Writer(out).value(c.d);
    EXPECT_EQ(out, c.want) << c.d;
  }
}

TEST(JsonWrite, SortedKeysForMaps) {
  auto v = json::parse(R"({"b":{"z":1,"a":2},"a":[{"y":0,"x":0}],"B":null})");
  ASSERT_TRUE(v);
  // Sorting is by bytes and at every depth, so "B" precedes "a", while write() keeps parse order.
  EXPECT_EQ(json::write_sorted_keys(*v), R"({"B":null,"a":[{"x":0,"y":0}],"b":{"a":2,"z":1}})");
  EXPECT_EQ(json::write(*v), R"({"b":{"z":1,"a":2},"a":[{"y":0,"x":0}],"B":null})");
}

TEST(JsonIndent, MatchesGoIndent) {
  std::string_view in =
      " {\"a\" : [1, 2.50, {}, [ ]],\"b\":{\"c\":\"x, y: {\\\"[\"},\n\"d\":1e3}\n";
  // Whitespace is dropped, number spellings such as 2.50 and 1e3 are kept, empty containers stay
  // on one line, and the commas, colons and brackets inside the string are left alone.
  EXPECT_EQ(json::indent(in, "", "  "),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.50,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": \"x, y: {\\\"[\"\n"
            "  },\n"
            "  \"d\": 1e3\n"
            "}");
  // The prefix starts each line after the first, and the indent string repeats once per level.
  EXPECT_EQ(json::indent("[1,[2]]", "> ", "\t"), "[\n> \t1,\n> \t[\n> \t\t2\n> \t]\n> ]");
  // A lone string keeps its escapes and raw UTF-8 as written; only the surrounding whitespace
  // goes.
  EXPECT_EQ(json::indent(" \"\\u003c\xc3\xa9\" ", "", "  "), "\"\\u003c\xc3\xa9\"");
  EXPECT_EQ(json::indent("{}", "", "  "), "{}");
  EXPECT_EQ(json::indent("null", "", "  "), "null");
  // compact undoes indent, and compacting the input directly gives the same text.
  EXPECT_EQ(json::compact(json::indent(in, "", "  ")), json::compact(in));
  EXPECT_EQ(json::compact(in), R"({"a":[1,2.50,{},[]],"b":{"c":"x, y: {\"["},"d":1e3})");
}

TEST(JsonIndent, LevelsBeyondTheLimitAreCompact) {
  std::size_t n = json::kIndentLevels + 2;  // the two innermost arrays are compact
  std::string in = std::string(n, '[') + "1, 2" + std::string(n, ']');
  std::string want = "[";
  for (std::size_t i = 1; i < n - 1; i++) want += "\n" + std::string(2 * i, ' ') + "[";
  // The last indented line's bracket is swapped for "[[1,2]]", which opens the two innermost
  // arrays with no line breaks inside.
  want.pop_back();
  want += "[[1,2]]";
  // One closing bracket per indented level, innermost first, each on its own line at its level's
  // indent.
  for (std::size_t i = n - 2; i-- > 0;) want += "\n" + std::string(2 * i, ' ') + "]";
  EXPECT_EQ(json::indent(in, "", "  "), want);
  EXPECT_EQ(json::indent(R"([[{"a": [{"b": 1}]}]])", "", "  "),
            "[\n  [\n    {\n      \"a\": [\n        {\n          \"b\": 1\n        }\n      ]\n    }\n  ]\n]");

  // At the depth limit the output still grows with the input alone: full
  // indentation of this would take some 400 MB.
  std::string deep;
  // Each copy is kMaxDepth - 1 levels deep, so with the outer array the document reaches exactly
  // kMaxDepth and stays valid.
  for (int i = 0; i < 5; i++) deep += std::string(json::kMaxDepth - 2, '[') + "[]" + std::string(json::kMaxDepth - 2, ']') + ",";
  deep = "[" + deep.substr(0, deep.size() - 1) + "]";
  ASSERT_TRUE(json::valid(deep));
  std::string out = json::indent(deep, "", "  ");
  // Staying under twice the input's size shows that levels past the cap add no indentation.
  EXPECT_LT(out.size(), 2 * deep.size());
  EXPECT_EQ(json::compact(out), deep);
}

TEST(JsonIndent, SpillsInPartsAndStops) {
  std::string in = "[";
  for (int i = 0; i < 200000; i++) in += "{\"n\":" + std::to_string(i) + "},";
  in.back() = ']';
  std::string out, all;
  int parts = 0;
  // Each spill receives at least kIndentPart bytes, takes them by clearing the part, and asks to
  // continue until its 100th call.
  auto spill = [&](std::string& part) {
    EXPECT_GE(part.size(), json::kIndentPart);
    all += part;
    part.clear();
    return ++parts < 100;
  };
  // Text already spilled plus what remains in out must equal the unsplit result.
  ASSERT_TRUE(json::indent_into(out, in, "", "  ", json::Utf8::Strict, spill));
  EXPECT_GT(parts, 1);
  EXPECT_EQ(all + out, json::indent(in, "", "  "));

  // Starting at 99 makes the first spill return false, since ++parts gives 100, which stops
  // indenting and makes indent_into return false.
  parts = 99;
  out.clear();
  EXPECT_FALSE(json::indent_into(out, in, "", "  ", json::Utf8::Strict, spill));
  EXPECT_EQ(parts, 100);

  // Strings are copied as they are, bytes that are no UTF-8 included.
  out.clear();
  // A null spill means all output stays in out.
  ASSERT_TRUE(json::indent_into(out, "[\"a\xff\"]", "", "  ", json::Utf8::Replace, nullptr));
  EXPECT_EQ(out, "[\n  \"a\xff\"\n]");
}

TEST(JsonIndent, InvalidInputComesBackUnchanged) {
  std::string too_deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (std::string_view bad :
       std::vector<std::string_view>{too_deep, "", "{\"a\":", "[1,]", "not json", "\"\xff\"", "{} {}"}) {
    EXPECT_EQ(json::indent(bad, "", "  "), bad);
    EXPECT_EQ(json::compact(bad), bad);
  }
}

}  // namespace
