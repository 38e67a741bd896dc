// Every operation against an exact request envelope and answer.

#include "ostrel/api.hpp"

#include <fmt/format.h>

#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using ostreltest::SimTest;

// One row of the operation table. run calls a single Requester operation and reduces its result to
// a string compared with result. route, when set, gets a canned reply before run. envelope is the
// exact request text the simulated server must have received. A row whose route and envelope are
// both null covers an argument error, which must fail before anything is sent.
struct Case {
  const char* name;
  std::function<std::string(ostrel::Requester&, const base::Context&)> run;  // result summary
  const char* route;     // "METHOD /path" answered with `answer`
  // Reply body the simulated server returns for route; a null answer with a non-null route makes
  // the test install a 403 forbidden error reply instead, so the API error path can be checked.
  const char* answer;
  const char* envelope;  // the request as sent
  // Expected output of run: either a short summary of the decoded value or "error: " followed by
  // the error's text.
  const char* result;
};

// On success applies f to the decoded value so a row can check a few fields; on failure yields
// "error: " plus the error text, so either outcome compares as a plain string.
template <class T>
std::string summary(const base::Result<T>& r, std::function<std::string(const T&)> f) {
  return r ? f(*r) : "error: " + r.error().text();
}
// Overload for operations that return only a status: "ok" on success, otherwise the error text.
std::string summary(const base::Status& st) { return st ? "ok" : "error: " + st.error().text(); }
// Ignores the decoded value and reports only success or the error, for rows whose canned answer is
// just "{}".
template <class T>
std::string ok(const base::Result<T>& r) {
  return r ? "ok" : "error: " + r.error().text();
}
// Re-encodes the decoded value with ToJSONText, so the expected result lists every field the type
// writes, with defaults for fields the answer lacked, as in the Status row where missing numbers
// become 0, strings "" and absent objects null.
template <class T>
std::string json(const base::Result<T>& r) {
  return r ? ostrel::ToJSONText(*r) : "error: " + r.error().text();
}

const Case kCases[] = {
    {"Status", [](auto& c, auto& x) { return json(c.Status(x)); }, "GET /v1/status",
     R"({"state":"running","profile":{"id":3,"name":"jp"},"route":{"id":1},"version":"2.1"})",
     R"({"method":"GET","path":"/v1/status"})",
     R"({"state":"running","profile":{"id":3,"group":0,"name":"jp","type":"","address":"","latency_ms":0,"latency_at":0,"download_bps":0,"upload_bps":0,"country":"","ip_out":"","traffic_up":0,"traffic_down":0,"running":false},"last_profile_id":0,"tun":false,"system_proxy":false,"tun_conflict":null,"route":{"id":1,"name":"","active":false,"in_use":false,"source_group_id":-1},"kill_switch":"","kill_switch_error":null,"core":false,"inbound":{"enabled":false,"address":"","port":0},"version":"2.1","capabilities":{"tun":null,"kill_switch":false,"headless":false},"restart_needed":false,"degraded":""})"},
    {"Groups", [](auto& c, auto& x) { return summary<std::vector<ostrel::Group>>(c.Groups(x), [](const auto& g) { return fmt::format("{} {} {}", g.size(), g[0].Name, g[0].RouteID); }); },
     "GET /v1/groups", R"({"groups":[{"id":1,"name":"Sub"}]})", R"({"method":"GET","path":"/v1/groups"})", "1 Sub -1"},
    {"ProfilesByGroup", [](auto& c, auto& x) { return summary<std::vector<ostrel::Profile>>(c.Profiles(x, ostrel::SelectGroup(2, "^jp")), [](const auto& p) { return std::to_string(p.size()); }); },
     "GET /v1/profiles", R"({"profiles":[{"id":1},{"id":2}]})",
     R"({"method":"GET","path":"/v1/profiles","query":{"group":"2","name":"^jp"}})", "2"},
    {"ProfilesByIDs", [](auto& c, auto& x) { return summary<std::vector<ostrel::Profile>>(c.Profiles(x, ostrel::SelectProfiles({4, 5})), [](const auto& p) { return std::to_string(p.size()); }); },
     "GET /v1/profiles", R"({"profiles":null})", R"({"method":"GET","path":"/v1/profiles","query":{"ids":"4,5"}})", "0"},
    {"ConnectRestart", [](auto& c, auto& x) { return summary<ostrel::Status>(c.Connect(x, 5, {ostrel::Restart()}), [](const auto& s) { return s.State; }); },
     "PUT /v1/connection", R"({"state":"connecting"})",
     R"({"method":"PUT","path":"/v1/connection","body":{"profile":5,"restart":true}})", "connecting"},
    {"ConnectLastNoWait", [](auto& c, auto& x) { return ok(c.ConnectLast(x, {ostrel::NoWait()})); },
     "PUT /v1/connection", "{}", R"({"method":"PUT","path":"/v1/connection","body":{"select":"last","wait":false}})", "ok"},
    {"ConnectLowestLatency", [](auto& c, auto& x) { return ok(c.ConnectLowestLatency(x, ostrel::SelectGroup(3, "us"), {ostrel::MaxAge(90500ms), ostrel::Restart()})); },
     "PUT /v1/connection", "{}",
     R"({"method":"PUT","path":"/v1/connection","body":{"group":3,"max_age":90,"name":"us","restart":true,"select":"lowest_latency"}})", "ok"},
    {"ConnectLowestLatencyByIDs", [](auto& c, auto& x) { return ok(c.ConnectLowestLatency(x, ostrel::SelectProfiles({}))); },
     nullptr, nullptr, nullptr, "error: ostrel: ConnectLowestLatency selects by group and name, not by IDs"},
    {"ProfilesEmptyIDs", [](auto& c, auto& x) { return summary<std::vector<ostrel::Profile>>(c.Profiles(x, ostrel::SelectProfiles({})), [](const auto& p) { return std::to_string(p.size()); }); },
     nullptr, nullptr, nullptr, "0"},
    {"Disconnect", [](auto& c, auto& x) { return ok(c.Disconnect(x)); },
     "DELETE /v1/connection", "{}", R"({"method":"DELETE","path":"/v1/connection"})", "ok"},
    {"SetModes", [](auto& c, auto& x) { return ok(c.SetModes(x, ostrel::Modes{true, std::nullopt})); },
     "PUT /v1/modes", "{}", R"({"method":"PUT","path":"/v1/modes","body":{"tun":true}})", "ok"},
    {"Routes", [](auto& c, auto& x) { return summary<std::vector<ostrel::Route>>(c.Routes(x), [](const auto& r) { return fmt::format("{} {}", r[0].Name, r[0].SourceGroupID); }); },
     "GET /v1/routes", R"({"routes":[{"ID":2,"NAME":"Default","source_group_id":7}]})", R"({"method":"GET","path":"/v1/routes"})", "Default 7"},
    {"SetRoute", [](auto& c, auto& x) { return ok(c.SetRoute(x, 4)); },
     "PUT /v1/routes/active", "{}", R"({"method":"PUT","path":"/v1/routes/active","body":{"id":4}})", "ok"},
    {"StartTest", [](auto& c, auto& x) { return json(c.StartTest(x, "latency", ostrel::SelectProfiles({}))); },
     "POST /v1/tests", R"({"id":9,"kind":"latency","state":"running","profile_ids":[]})",
     R"({"method":"POST","path":"/v1/tests","body":{"kind":"latency","profiles":[]}})",
     R"({"id":9,"kind":"latency","state":"running","profile_ids":null,"started_at":0,"finished_at":0})"},
    {"Jobs", [](auto& c, auto& x) { return summary<std::vector<ostrel::Job>>(c.Jobs(x), [](const auto& j) { return std::to_string(j.size()); }); },
     "GET /v1/tests", R"({"jobs":[{"id":1},{"id":2}]})", R"({"method":"GET","path":"/v1/tests"})", "2"},
    {"Job", [](auto& c, auto& x) { return summary<ostrel::Job>(c.Job(x, 12), [](const auto& j) { return j.State; }); },
     "GET /v1/tests/12", R"({"id":12,"state":"done"})", R"({"method":"GET","path":"/v1/tests/12"})", "done"},
    {"CancelJob", [](auto& c, auto& x) { return summary<ostrel::Job>(c.CancelJob(x, 12), [](const auto& j) { return j.State; }); },
     "DELETE /v1/tests/12", R"({"id":12,"state":"cancelled"})", R"({"method":"DELETE","path":"/v1/tests/12"})", "cancelled"},
    {"ClearResultsEmpty", [](auto& c, auto& x) { return summary<std::int64_t>(c.ClearResults(x, {}), [](auto n) { return std::to_string(n); }); },
     "DELETE /v1/results", R"({"cleared":3})", R"({"method":"DELETE","path":"/v1/results","body":{}})", "3"},
    {"LiveStats", [](auto& c, auto& x) { return json(c.LiveStats(x)); },
     "GET /v1/stats/live", R"({"proxy":{"up":1,"down":2}})", R"({"method":"GET","path":"/v1/stats/live"})",
     R"({"proxy":{"up":1,"down":2},"direct":{"up":0,"down":0}})"},
    {"Traffic", [](auto& c, auto& x) { return json(c.Traffic(x, "app", 100, 0)); },
     "GET /v1/stats/traffic", R"({"by":"app","items":[{"name":"curl","up":5}]})",
     R"({"method":"GET","path":"/v1/stats/traffic","query":{"by":"app","from":"100"}})",
     R"({"by":"app","from":0,"to":0,"items":[{"name":"curl","up":5,"down":0}]})"},
    {"EventsShortWait", [](auto& c, auto& x) { return json(c.Events(x, {"i1", 5, 500ms})); },
     "GET /v1/events", R"({"instance":"i1","cursor":6,"changes":["status"]})",
     R"({"method":"GET","path":"/v1/events","query":{"after":"5","instance":"i1"}})",
     R"({"instance":"i1","cursor":6,"changes":["status"]})"},
    {"EventsWait", [](auto& c, auto& x) { return ok(c.Events(x, {"", 0, 400s})); },
     "GET /v1/events", "{}", R"({"method":"GET","path":"/v1/events","query":{"timeout":"300"}})", "ok"},
    {"ImportText", [](auto& c, auto& x) { return json(c.Import(x, "vless://x", "", 2)); },
     "POST /v1/import", R"({"group":2,"imported":1,"profile_ids":[7]})",
     R"({"method":"POST","path":"/v1/import","body":{"as":"profiles","group":2,"text":"vless://x"}})",
     R"({"group":2,"imported":1,"profile_ids":[7],"failed":0,"warned":0,"issues":null,"errors":null})"},
    {"ImportURL", [](auto& c, auto& x) { return ok(c.Import(x, "", "https://s/x", std::nullopt)); },
     "POST /v1/import", "{}", R"({"method":"POST","path":"/v1/import","body":{"as":"url","url":"https://s/x"}})", "ok"},
    {"ImportBoth", [](auto& c, auto& x) { return ok(c.Import(x, "a", "b", std::nullopt)); },
     nullptr, nullptr, nullptr, "error: ostrel: Import takes Text or URL, not both"},
    {"AddGroup", [](auto& c, auto& x) { return json(c.AddGroup(x, {"n", "https://x", true, false, 0, false})); },
     "POST /v1/groups", R"({"group":{"id":4,"name":"n"},"update":null})",
     R"({"method":"POST","path":"/v1/groups","body":{"auto_update":true,"name":"n","route_id":0,"url":"https://x"}})",
     R"({"group":{"id":4,"name":"n","subscription":false,"archived":false,"profile_count":0,"updated_at":0,"route_id":-1,"import_route":false},"update":null})"},
    {"UpdateGroup", [](auto& c, auto& x) { return ok(c.UpdateGroup(x, 3)); },
     "POST /v1/groups/3/update", "{}", R"({"method":"POST","path":"/v1/groups/3/update"})", "ok"},
    {"UpdateGroupsNoWait", [](auto& c, auto& x) { return json(c.UpdateGroups(x, {ostrel::NoWait()})); },
     "POST /v1/groups/update", R"({"results":[{"id":2,"ok":true,"added":1}],"queued":[5]})",
     R"({"method":"POST","path":"/v1/groups/update","body":{"wait":false}})",
     R"({"results":[{"id":2,"ok":true,"added":1,"updated":0,"removed":0,"kept":0}],"queued":[5]})"},
    {"UpdateGroups", [](auto& c, auto& x) { return ok(c.UpdateGroups(x)); },
     "POST /v1/groups/update", "{}", R"({"method":"POST","path":"/v1/groups/update"})", "ok"},
    {"DeleteGroup", [](auto& c, auto& x) { return json(c.DeleteGroup(x, 8)); },
     "DELETE /v1/groups/8", R"({"deleted":3,"state":"stopping"})", R"({"method":"DELETE","path":"/v1/groups/8"})",
     R"({"deleted":3,"state":"stopping"})"},
    {"DeleteProfiles", [](auto& c, auto& x) { return json(c.DeleteProfiles(x, ostrel::SelectGroup(std::nullopt, "x"))); },
     "DELETE /v1/profiles", R"({"deleted":1})", R"({"method":"DELETE","path":"/v1/profiles","body":{"name":"x"}})",
     R"({"deleted":1})"},
    {"Settings", [](auto& c, auto& x) { return summary<base::json::Object>(c.Settings(x), [](const auto& o) { return base::json::write(o); }); },
     "GET /v1/settings", R"({"settings":{"mtu":1e3,"b":[1]}})", R"({"method":"GET","path":"/v1/settings"})",
     R"({"mtu":1e3,"b":[1]})"},
    {"SetSettings", [](auto& c, auto& x) { return json(c.SetSettings(x, base::json::Object{{"mtu", base::json::Value::number("1e3")}, {"dns", "<x>"}})); },
     "PUT /v1/settings", R"({"settings":{"mtu":1500,"a":1},"changed":["mtu"],"restart_needed":true})",
     R"({"method":"PUT","path":"/v1/settings","body":{"settings":{"dns":"\u003cx\u003e","mtu":1e3}}})",
     R"({"settings":{"a":1,"mtu":1500},"changed":["mtu"],"restart_needed":true})"},
    {"LogsFirstPage", [](auto& c, auto& x) { return json(c.Logs(x, {"", 0, 5000, 30s})); },
     "GET /v1/logs", R"({"instance":"i","cursor":2,"lines":[{"seq":2,"time":5,"text":"hi"}]})",
     R"({"method":"GET","path":"/v1/logs","query":{"limit":"1000"}})",
     R"({"instance":"i","cursor":2,"more":false,"dropped":0,"lines":[{"seq":2,"time":5,"text":"hi"}]})"},
    {"LogsFollow", [](auto& c, auto& x) { return ok(c.Logs(x, {"i", 2, 0, 10s})); },
     "GET /v1/logs", "{}", R"({"method":"GET","path":"/v1/logs","query":{"after":"2","instance":"i","timeout":"10"}})", "ok"},
    {"UpdateRuleSets", [](auto& c, auto& x) { return json(c.UpdateRuleSets(x)); },
     "POST /v1/rule-sets/update", R"({"updated":2,"failures":[{"tag":"ads","error":"404"}]})",
     R"({"method":"POST","path":"/v1/rule-sets/update"})", R"({"updated":2,"failures":[{"tag":"ads","error":"404"}]})"},
    {"GeoAssets", [](auto& c, auto& x) { return summary<std::vector<ostrel::GeoAsset>>(c.GeoAssets(x), [](const auto& g) { return g[0].URL; }); },
     "GET /v1/geo-assets", R"({"files":[{"name":"geoip.dat","url":"https://g"}]})", R"({"method":"GET","path":"/v1/geo-assets"})", "https://g"},
    {"UpdateGeoAssets", [](auto& c, auto& x) { return json(c.UpdateGeoAssets(x, {"geoip.dat"}, {ostrel::OnlyMissing()})); },
     "POST /v1/geo-assets/update", R"({"files":[{"name":"geoip.dat","ok":true,"skipped":true}]})",
     R"({"method":"POST","path":"/v1/geo-assets/update","body":{"files":["geoip.dat"],"only_missing":true}})",
     R"({"files":[{"name":"geoip.dat","ok":true,"skipped":true}]})"},
    {"Restart", [](auto& c, auto& x) { return summary<bool>(c.Restart(x), [](bool b) { return b ? "resume" : "no"; }); },
     "POST /v1/restart", R"({"resume":true})", R"({"method":"POST","path":"/v1/restart"})", "resume"},
    {"Shutdown", [](auto& c, auto& x) { return summary(c.Shutdown(x)); },
     "POST /v1/shutdown", "{}", R"({"method":"POST","path":"/v1/shutdown"})", "ok"},
    {"ApplyRestore", [](auto& c, auto& x) { return json(c.ApplyRestore(x, 5, {"settings", "routes"})); },
     "POST /v1/restores/5/apply", R"({"restored":["settings"],"restarting":true})",
     R"({"method":"POST","path":"/v1/restores/5/apply","body":{"parts":["settings","routes"]}})",
     R"({"restored":["settings"],"skipped_rules":0,"restarting":true})"},
    {"RestoreStatus", [](auto& c, auto& x) { return json(c.RestoreStatus(x, 5)); },
     "GET /v1/restores/5", R"({"id":5,"size":10,"received":10,"state":"complete","archive":{"platform":"linux","parts":["otp"]}})",
     R"({"method":"GET","path":"/v1/restores/5"})",
     R"({"id":5,"size":10,"received":10,"state":"complete","archive":{"created_at":"","platform":"linux","parts":["otp"]}})"},
    {"CancelRestore", [](auto& c, auto& x) { return summary(c.CancelRestore(x, 5)); },
     "DELETE /v1/restores/5", "{}", R"({"method":"DELETE","path":"/v1/restores/5"})", "ok"},
    {"APIErrorPassesThrough", [](auto& c, auto& x) { return summary(c.Shutdown(x)); },
     "POST /v1/shutdown", nullptr, R"({"method":"POST","path":"/v1/shutdown"})", "error: ostrel: forbidden: admin rights needed"},
    {"DecodeError", [](auto& c, auto& x) { return ok(c.Status(x)); },
     "GET /v1/status", R"({"state":5})", R"({"method":"GET","path":"/v1/status"})",
     "error: ostrel: decode response: json: cannot unmarshal number into field \"state\" of type text"},
};

// gtest prints a parameter through this on failure; printing only the name avoids dumping the
// std::function and the long JSON strings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Relies on the SimTest fixture's client_, answer, on, requests and bg helpers; each row runs as
// its own test against a fresh fixture.
class OperationTest : public SimTest, public ::testing::WithParamInterface<Case> {};

// Installs the row's reply, runs the operation, checks the summarised result, and then checks the
// one request the server recorded.
TEST_P(OperationTest, SendsEnvelopeAndReadsAnswer) {
  const Case& c = GetParam();
  // With no route nothing is installed, because the operation is expected to fail on its arguments
  // before any request is made.
  if (c.route) {
    // A null answer means the route returns a 403 error with code "forbidden", which the
    // APIErrorPassesThrough row expects to surface as "ostrel: forbidden: admin rights needed".
    if (c.answer)
      answer(c.route, c.answer);
    else
      on(c.route, [](const sim::Request&) { return sim::Reply::error(403, "forbidden", "admin rights needed"); });
  }
  // The result is compared before the request is inspected, so a wrong summary still shows even
  // when the envelope also differs.
  EXPECT_EQ(c.run(*client_, bg()), c.result);
  auto reqs = requests();
  // Rows without an envelope are argument errors; they must leave the request log empty and have
  // nothing further to check.
  if (!c.envelope) {
    EXPECT_TRUE(reqs.empty()) << "argument errors make no request";
    return;
  }
  // ASSERT rather than EXPECT so that reqs[0] is only read when exactly one request was made;
  // every operation in the table must map to a single request.
  ASSERT_EQ(reqs.size(), 1u);
  // Compared as exact text, so key order, escaping and omitted keys all matter.
  EXPECT_EQ(reqs[0].envelope, c.envelope);
}

// Names each instance after its row, e.g. All/OperationTest.SendsEnvelopeAndReadsAnswer/Status;
// the row names must therefore stay unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(All, OperationTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

class WaitingTest : public SimTest {};

// The server is told to answer two seconds before the client gives up.
TEST_F(WaitingTest, TimeoutFollowsTheDeadline) {
  // left is the time remaining on the context; body is the request body that deadline must
  // produce.
  struct Row {
    std::chrono::milliseconds left;
    const char* body;
  };
  // The sent timeout is the remaining time minus two seconds, rounded down, at least 1 and at most
  // 300. 10500ms leaves just under 10.5s, so 8.49 becomes 8. 2500ms gives about 0.49, which is
  // raised to 1. One hour is held at 300.
  for (auto [left, body] : {Row{10500ms, R"({"timeout":8})"}, Row{2500ms, R"({"timeout":1})"},
                            Row{1h, R"({"timeout":300})"}}) {
    // Clears the log so that requests()[0] is this row's request rather than one from an earlier
    // row.
    server_->clearRequests();
    auto [ctx, cancel] = base::with_timeout(bg(), left);
    // Disconnect sends no body without a deadline, as the table row shows, so the body here
    // carries only the timeout derived from ctx.
    ASSERT_TRUE(client_->Disconnect(ctx));
    // Releases the timeout's resources once the call has returned; each row builds a new deadline.
    cancel();
    ASSERT_EQ(requests().size(), 1u);
    // Streams the row's millisecond count so a failure names the row.
    EXPECT_EQ(requests()[0].body, body) << left.count();
  }
}

// A 10s deadline would normally add a timeout, but with NoWait the body carries only "wait":false.
TEST_F(WaitingTest, NoWaitWinsOverTheDeadline) {
  auto [ctx, cancel] = base::with_timeout(bg(), 10s);
  ASSERT_TRUE(client_->UpdateGroups(ctx, {ostrel::NoWait()}));
  cancel();
  EXPECT_EQ(requests()[0].body, R"({"wait":false})");
}

// Dial opens one connection that serves several operations through the same Requester interface;
// connections() staying at 1 shows that Status and Events both used it.
TEST_F(WaitingTest, SessionOffersTheSameOperations) {
  answer("GET /v1/status", R"({"state":"idle"})");
  auto session = client_->Dial(bg());
  ASSERT_TRUE(session);
  // The dial result wraps a pointer to the session, hence the double dereference to reach the
  // Requester.
  ostrel::Requester& r = **session;
  auto st = r.Status(bg());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->State, "idle");
  ASSERT_TRUE(r.Events(bg(), {}));
  EXPECT_EQ(server_->connections(), 1);
}

class RunTestTest : public SimTest {};

// A job answered as done on the POST needs no polling. The 30500ms deadline leaves just under
// 30.5s, which after the two-second margin becomes timeout 28, sent with wait true.
TEST_F(RunTestTest, DoneAtOnceMakesOneRequest) {
  answer("POST /v1/tests", R"({"id":3,"state":"done"})");
  ostrel::Job job;
  auto [ctx, cancel] = base::with_timeout(bg(), 30500ms);
  ASSERT_TRUE(client_->RunTest(ctx, "ip", ostrel::SelectGroup(1, ""), job));
  cancel();
  EXPECT_EQ(job.State, "done");
  ASSERT_EQ(requests().size(), 1u);
  // SelectGroup(1, "") sends group 1 and no name key, since the name is empty.
  EXPECT_EQ(requests()[0].body, R"({"group":1,"kind":"ip","timeout":28,"wait":true})");
}

// The POST leaves the job running, so RunTest polls GET /v1/tests/3 until the state is not
// "running"; "cancelled" ends it just as "done" would.
TEST_F(RunTestTest, PollsUntilTheJobNoLongerRuns) {
  answer("POST /v1/tests", R"({"id":3,"state":"running"})");
  // Atomic because the handler runs on the simulated server's thread while the test thread reads
  // it.
  std::atomic<int> polls = 0;
  on("GET /v1/tests/3", [&](const sim::Request&) {
    // The first poll sets polls to 1 and still answers running; the second sets it to 2 and
    // answers cancelled. That makes one POST and two GETs, three requests in all.
    return sim::Reply::ok(++polls < 2 ? R"({"id":3,"state":"running"})" : R"({"id":3,"state":"cancelled"})");
  });
  ostrel::Job job;
  ASSERT_TRUE(client_->RunTest(bg(), "speed", {}, job));
  EXPECT_EQ(job.State, "cancelled");
  EXPECT_EQ(requests().size(), 3u);
  // With no deadline and an empty selection, the body holds only kind and wait.
  EXPECT_EQ(requests()[0].body, R"({"kind":"speed","wait":true})");
}

// The POST leaves the job running and the context is cancelled 200ms later, during the pause
// between polls. The call must return early with a cancellation error while keeping the job from
// the last answer.
TEST_F(RunTestTest, ContextEndingDuringThePauseKeepsTheLastJob) {
  answer("POST /v1/tests", R"({"id":3,"state":"running","profile_ids":[1]})");
  auto [ctx, cancel] = base::with_cancel(bg());
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  ostrel::Job job;
  auto t0 = base::Clock::now();
  auto st = client_->RunTest(ctx, "latency", {}, job);
  stopper.join();
  ASSERT_FALSE(st);
  // The error text gains the "ostrel: " prefix, while is(base::kCanceled) shows the cancellation
  // kind survives the wrapping.
  EXPECT_EQ(st.error().text(), "ostrel: context canceled");
  EXPECT_TRUE(st.error().is(base::kCanceled));
  // Well under 900ms shows the pause ends when the context is cancelled instead of running to its
  // full length.
  EXPECT_LT(base::Clock::now() - t0, 900ms);
  // profile_ids came only from the POST answer, so this shows job holds that answer after the
  // failure.
  EXPECT_EQ(job.ProfileIDs, std::vector<std::int64_t>{1});
}

// A poll that returns a 404 ends RunTest with that APIError, and job keeps the "running" state
// from the POST instead of being cleared.
TEST_F(RunTestTest, FailedPollEndsWithTheError) {
  answer("POST /v1/tests", R"({"id":3,"state":"running"})");
  on("GET /v1/tests/3", [](const sim::Request&) { return sim::Reply::error(404, "not_found", "no job 3"); });
  ostrel::Job job;
  auto st = client_->RunTest(bg(), "latency", {}, job);
  ASSERT_FALSE(st);
  ASSERT_TRUE(st.error().as<ostrel::APIError>());
  EXPECT_EQ(job.State, "running");
}

}  // namespace
