// The records' JSON: presets, decoding rules and the written form.

#include "ostrel/types.hpp"

#include <gtest/gtest.h>

namespace {

// Parses and decodes into out; a parse failure is flagged by EXPECT_TRUE, so a test only checks
// the decode status.
template <class T>
base::Status decode(std::string_view text, T& out) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return ostrel::from_json(*v, out);
}

TEST(Records, GroupAndRoutePresetTheirLinks) {
  ostrel::Group g;
  ASSERT_TRUE(decode(R"({"id":1,"name":"a"})", g));
  // An absent route_id reads as -1, so it differs from an explicit 0 as read back below.
  EXPECT_EQ(g.RouteID, -1);
  ASSERT_TRUE(decode(R"({"id":2,"route_id":0})", g));
  EXPECT_EQ(g.RouteID, 0);
  // Decoding starts from a fresh record: Name, set by the first decode, is empty after the second.
  EXPECT_EQ(g.Name, "") << "nothing of the earlier group survives";
  ostrel::Route r;
  r.Kind = "old";
  ASSERT_TRUE(decode(R"({"id":3})", r));
  EXPECT_EQ(r.SourceGroupID, -1);
  EXPECT_EQ(r.Kind, "");
  ostrel::Group kept;
  kept.Name = "keep";
  // A string where an int belongs fails the decode, and the destination keeps what it held before.
  EXPECT_FALSE(decode(R"({"id":"x"})", kept));
  EXPECT_EQ(kept.Name, "keep") << "a failed read leaves the destination alone";
}

TEST(Records, ReadingRules) {
  ostrel::Profile p;
  p.Country = "DE";
  // Member names match regardless of letter case, unknown members are skipped whatever they hold,
  // and null keeps the field's preset value.
  ASSERT_TRUE(decode(R"({"ID":4,"Latency_MS":-2,"unknown":{"a":[1]},"country":null,"running":true})", p));
  EXPECT_EQ(p.ID, 4);
  EXPECT_EQ(p.LatencyMS, -2);
  EXPECT_EQ(p.Country, "DE") << "null leaves a field unchanged";
  EXPECT_TRUE(p.Running);

  struct Bad {
    const char* json;
    const char* error;
  };
  for (auto [json, error] : {
           // Errors name the JSON kind found and the field with its type; a non-object names the
           // record type instead.
           Bad{R"({"id":1.5})", R"(json: cannot unmarshal number into field "id" of type int)"},
           Bad{R"({"running":"yes"})", R"(json: cannot unmarshal string into field "running" of type bool)"},
           Bad{R"([1])", "json: cannot unmarshal array into a value of type ostrel.Profile"},
       }) {
    ostrel::Profile q;
    auto st = decode(json, q);
    ASSERT_FALSE(st) << json;
    EXPECT_EQ(st.error().text(), error);
  }
  ostrel::Status s;
  ASSERT_TRUE(decode(R"({"profile":{"id":9},"capabilities":{"tun":false},"tun_conflict":"other"})", s));
  ASSERT_TRUE(s.Profile);
  EXPECT_EQ(s.Profile->ID, 9);
  EXPECT_EQ(s.Capabilities.Tun, false);
  EXPECT_EQ(s.TunConflict, "other");
  // Unlike country above, a null profile clears the optional field.
  ASSERT_TRUE(decode(R"({"profile":null})", s));
  EXPECT_FALSE(s.Profile);
}

TEST(Records, WrittenForm) {
  // Unset optional members are left out of the written form.
  EXPECT_EQ(ostrel::ToJSONText(ostrel::Modes{true, std::nullopt}), R"({"tun":true})");
  EXPECT_EQ(ostrel::ToJSONText(ostrel::Modes{std::nullopt, false}), R"({"system_proxy":false})");
  EXPECT_EQ(ostrel::ToJSONText(ostrel::TrafficItem{std::nullopt, "curl", 1, 2}),
            R"({"name":"curl","up":1,"down":2})");
  // An id that is set is written even when 0; an empty parts vector is written as null.
  EXPECT_EQ(ostrel::ToJSONText(ostrel::TrafficItem{0, "p", 1, 2}), R"({"id":0,"name":"p","up":1,"down":2})");
  EXPECT_EQ(ostrel::ToJSONText(ostrel::BackupInfo{7, 10, "ab", {}}),
            R"({"id":7,"size":10,"sha256":"ab","parts":null})");
  ostrel::UpdateGroupsResult u;
  ostrel::GroupUpdate g;
  g.ID = 2;
  g.OK = false;
  g.Error = "a<b";
  u.Results.push_back(g);
  EXPECT_EQ(ostrel::ToJSONText(u),
            R"({"results":[{"id":2,"ok":false,"error":"a\u003cb","added":0,"updated":0,"removed":0,"kept":0}]})");
  ostrel::RestoreUpload r;
  r.Archive = ostrel::Archive{"2024", "linux", {"otp"}};
  EXPECT_EQ(ostrel::ToJSONText(r),
            R"({"id":0,"size":0,"received":0,"state":"","archive":{"created_at":"2024","platform":"linux","parts":["otp"]}})");
  // Here the false flag and the empty text are left out, so only name and ok appear.
  EXPECT_EQ(ostrel::ToJSONText(ostrel::GeoFileResult{"a", true, false, ""}), R"({"name":"a","ok":true})");
}

// The results' members come straight from each entry, and queued is read as a list of IDs.
TEST(Records, FlattenedGroupUpdateReadsBack) {
  ostrel::UpdateGroupsResult u;
  ASSERT_TRUE(decode(R"({"results":[{"id":3,"ok":true,"added":2,"kept":1}],"queued":[4,5]})", u));
  ASSERT_EQ(u.Results.size(), 1u);
  EXPECT_EQ(u.Results[0].ID, 3);
  EXPECT_TRUE(u.Results[0].OK);
  EXPECT_EQ(u.Results[0].Added, 2);
  EXPECT_EQ(u.Queued, (std::vector<std::int64_t>{4, 5}));
}

}  // namespace
