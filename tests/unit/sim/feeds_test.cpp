// Long polls (events and the log), restarts, the switches and the
// answers to requests that go wrong.

#include <chrono>
#include <thread>

#include "tests/unit/sim/fixture.hpp"

namespace {

using namespace simtest;
using namespace std::chrono_literals;

TEST(SimFeeds, LogPagesAndFollowsWithCursors) {
  Sim s;
  // Without instance or after, the answer holds the latest lines up to the limit and the instance
  // id that later cursors belong to.
  auto first = s.send("GET", "/v1/logs", {{"limit", "2"}});
  auto inst = text(first["instance"]);
  auto lines = list(first["lines"]);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(num(first["cursor"]), num(member(lines.back(), "seq")));
  // Line text keeps its terminal colour escape sequences.
  EXPECT_NE(text(member(lines.front(), "text")).find("\x1b["), std::string::npos);

  // From the start of the instance, one page at a time.
  auto page = s.send("GET", "/v1/logs", {{"instance", inst}, {"after", "0"}, {"limit", "1"}});
  EXPECT_EQ(num(member(list(page["lines"]).at(0), "seq")), 1);
  EXPECT_TRUE(page["more"].as_bool().value_or(false));
  EXPECT_EQ(num(page["dropped"]), 0);

  // Following waits for the next line, which the log gets every second or so.
  auto cursor = num(first["cursor"]);
  auto t0 = std::chrono::steady_clock::now();
  // The timeout of 5 is only an upper bound; staying under 2 s shows the wait ended when a line
  // arrived.
  auto next = s.send("GET", "/v1/logs", {{"instance", inst}, {"after", std::to_string(cursor)}, {"timeout", "5"}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(list(next["lines"]).empty());
  EXPECT_EQ(num(member(list(next["lines"]).at(0), "seq")), cursor + 1);

  // While logs are unavailable a log request answers 503; switching them back on brings 200 again.
  s.model().setLogsAvailable(false);
  EXPECT_EQ(s.send("GET", "/v1/logs").status, 503);
  s.model().setLogsAvailable(true);
  EXPECT_EQ(s.send("GET", "/v1/logs").status, 200);
}

TEST(SimFeeds, EventsCursorAdvancesAndWaits) {
  auto slow = Sim::fast();
  // Speed 1 runs the model more slowly than fast(); the quiet wait below needs a full second with
  // no change.
  slow.speed = 1;
  Sim s(slow);
  auto first = s.send("GET", "/v1/events");
  auto inst = text(first["instance"]);
  auto cursor = std::to_string(num(first["cursor"]));
  EXPECT_EQ(list(first["changes"]).size(), 0u);

  // Nothing changes: the request is held until its timeout.
  auto t0 = std::chrono::steady_clock::now();
  auto quiet = s.send("GET", "/v1/events", {{"instance", inst}, {"after", cursor}, {"timeout", "1"}});
  // 900 ms instead of 1 s leaves room for timer granularity while still proving the request was
  // held.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(list(quiet["changes"]).size(), 0u);

  // A change ends the wait at once.
  std::thread change([&] {
    std::this_thread::sleep_for(200ms);
    Sim* sp = &s;
    sp->send("PUT", "/v1/settings", {}, R"({"settings":{"tun_mtu":1400}})");
  });
  auto woke = s.send("GET", "/v1/events", {{"instance", inst}, {"after", cursor}, {"timeout", "10"}});
  change.join();
  // A settings change is reported as two kinds, status and then settings.
  EXPECT_EQ(base::json::write(woke["changes"]), R"(["status","settings"])");
  EXPECT_GT(num(woke["cursor"]), num(first["cursor"]));

  // An instance of an earlier run gets everything.
  auto stale = s.send("GET", "/v1/events", {{"instance", "old"}, {"after", "3"}});
  EXPECT_EQ(list(stale["changes"]).size(), 5u);

  s.model().setEvents(false);
  EXPECT_EQ(s.send("GET", "/v1/events").code, "not_found");
}

TEST(SimFeeds, RestartStartsANewInstance) {
  Sim s;
  // Connecting first gives the restart a running profile to resume.
  s.send("PUT", "/v1/connection", {}, R"({"select":"last"})");
  auto before = s.send("GET", "/v1/logs");
  auto restart = s.send("POST", "/v1/restart");
  EXPECT_TRUE(restart["resume"].as_bool().value_or(false));
  std::this_thread::sleep_for(100ms);
  Answer after;
  // Up to 50 polls 10 ms apart; each 503 on the way must carry the code restarting.
  for (int i = 0; i < 50 && (after = s.send("GET", "/v1/logs")).status == 503; i++) {
    EXPECT_EQ(after.code, "restarting");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(text(after["instance"]), text(before["instance"]));
  // A new instance numbers its log from 1 again.
  EXPECT_EQ(num(member(list(after["lines"]).at(0), "seq")), 1);
  EXPECT_NE(text(s.send("GET", "/v1/status")["state"]), "idle");  // resumed
}

TEST(SimFeeds, ShutdownAnswersThenEnds) {
  Sim s;
  EXPECT_EQ(s.send("POST", "/v1/shutdown").status, 200);
  EXPECT_EQ(s.send("GET", "/v1/status").code, "exiting");
  // Exiting happens after the answer: poll the model's exit context for up to 2 s.
  auto end = std::chrono::steady_clock::now() + 2s;
  while (!s.model().exitContext().done() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(s.model().exitContext().done());
}

TEST(SimFeeds, AdminRequestsCanBeForbidden) {
  Sim s;
  // Refusal depends on method as well as path: POST /v1/groups is refused while GET /v1/groups
  // below still answers 200.
  s.model().setAdmin(false);
  struct Case {
    const char* method;
    const char* path;
  } admin[] = {{"POST", "/v1/import"},   {"POST", "/v1/groups"},         {"POST", "/v1/groups/2/update"},
               {"POST", "/v1/groups/update"}, {"DELETE", "/v1/groups/1"}, {"DELETE", "/v1/profiles"},
               {"GET", "/v1/settings"}, {"PUT", "/v1/settings"},        {"GET", "/v1/logs"},
               {"POST", "/v1/rule-sets/update"}, {"GET", "/v1/geo-assets"}, {"POST", "/v1/geo-assets/update"},
               {"POST", "/v1/restart"}, {"POST", "/v1/shutdown"},       {"POST", "/v1/backups"},
               {"GET", "/v1/backups/1"}, {"POST", "/v1/restores"},      {"PUT", "/v1/restores/1"},
               {"GET", "/v1/connections"}};
  for (const auto& c : admin) {
    auto a = s.send(c.method, c.path);
    EXPECT_EQ(a.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(a.code, "forbidden") << c.method << " " << c.path;
  }
  for (const char* path : {"/v1/status", "/v1/groups", "/v1/profiles", "/v1/routes", "/v1/tests", "/v1/stats/live",
                           "/v1/stats/traffic", "/v1/routes/schema", "/v1/warp"})
    EXPECT_EQ(s.send("GET", path).status, 200) << path;
}

TEST(SimFeeds, RequestsThatGoWrong) {
  Sim s;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/v1/nothing", nullptr, 404, "not_found"},
      {"GET", "/v2/status", nullptr, 404, "not_found"},
      {"GET", "/v1/profiles/999999", nullptr, 404, "not_found"},
      {"GET", "/v1/profiles/x1", nullptr, 404, "not_found"},
      {"DELETE", "/v1/groups/77", nullptr, 404, "not_found"},
      {"GET", "/v1/routes/42", nullptr, 404, "not_found"},
      {"POST", "/v1/status", nullptr, 405, "method_not_allowed"},
      {"POST", "/v1/groups", R"({"name":""})", 400, "bad_request"},
      {"POST", "/v1/groups", R"({"name":"x","url":"ftp://x"})", 400, "bad_request"},
      {"POST", "/v1/groups/1/update", nullptr, 400, "bad_request"},
      {"PUT", "/v1/modes", R"({"tun":"yes"})", 400, "bad_request"},
      {"DELETE", "/v1/profiles", "{}", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    // A null body in the table means sending no body at all, not an empty string.
    auto a = s.send(c.method, c.path, {}, c.body ? std::optional<std::string>(c.body) : std::nullopt);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.path;
  }
  // day is not an accepted grouping.
  EXPECT_EQ(s.send("GET", "/v1/stats/traffic", {{"by", "day"}}).code, "bad_request");
  auto apps = s.send("GET", "/v1/stats/traffic", {{"by", "app"}});
  EXPECT_FALSE(list(apps["items"]).empty());
  // Traffic grouped by app has items whose id is null.
  EXPECT_TRUE(member(list(apps["items"]).at(0), "id").is_null());
  // One switch turns the statistics off: the totals and the connection list.
  EXPECT_EQ(s.send("PUT", "/v1/settings", {}, R"({"settings":{"connection_stats":false}})").status, 200);
  EXPECT_EQ(s.send("GET", "/v1/stats/traffic").code, "stats_disabled");
  EXPECT_EQ(s.send("GET", "/v1/connections").code, "stats_disabled");
}

}  // namespace
