// The model's state through the API: connecting, groups and profiles,
// imports, tests and settings stay consistent with each other.

#include <chrono>
#include <thread>

#include "tests/unit/sim/fixture.hpp"

namespace {

using namespace simtest;
using namespace std::chrono_literals;

// Counts profiles marked running across all groups; one connection should make exactly one.
std::int64_t runningCount(Sim& s) {
  std::int64_t n = 0;
  auto all = s.send("GET", "/v1/profiles");
  for (const auto& p : list(all["profiles"]))
    if (member(p, "running").as_bool().value_or(false)) n++;
  return n;
}

TEST(SimState, ConnectingChangesStatusProfilesEventsAndLog) {
  Sim s;
  auto first = s.send("GET", "/v1/events");
  auto status = s.send("GET", "/v1/status");
  EXPECT_EQ(text(status["state"]), "idle");
  EXPECT_TRUE(status["profile"].is_null());
  // The id of the third profile listed in group 2.
  auto id = num(member(list(s.send("GET", "/v1/profiles", {{"group", "2"}})["profiles"]).at(2), "id"));

  // Doubled braces are literal in fmt, so with id 7 the body is {"profile":7}.
  auto on = s.send("PUT", "/v1/connection", {}, fmt::format(R"({{"profile":{}}})", id));
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(text(on["state"]), "running");
  EXPECT_EQ(num(member(on["profile"], "id")), id);
  EXPECT_EQ(num(on["last_profile_id"]), id);
  EXPECT_TRUE(on["core"].as_bool().value_or(false));
  EXPECT_EQ(runningCount(s), 1);

  // Asking with the first instance and cursor returns only what changed since; status and profiles
  // both appear.
  auto ev = s.send("GET", "/v1/events",
                   {{"instance", text(first["instance"])}, {"after", std::to_string(num(first["cursor"]))}});
  EXPECT_GT(num(ev["cursor"]), num(first["cursor"]));
  auto changes = base::json::write(ev["changes"]);
  EXPECT_NE(changes.find("status"), std::string::npos) << changes;
  EXPECT_NE(changes.find("profiles"), std::string::npos) << changes;

  auto logs = s.send("GET", "/v1/logs", {{"limit", "20"}});
  EXPECT_NE(base::json::write(logs["lines"]).find("starting profile"), std::string::npos);

  // "wait": false answers while the profile is still stopping.
  auto off = s.send("DELETE", "/v1/connection", {}, R"({"wait":false})");
  EXPECT_EQ(text(off["state"]), "stopping");
  // Without wait:false the second DELETE returns once the profile has stopped.
  auto idle = s.send("DELETE", "/v1/connection");
  EXPECT_EQ(text(idle["state"]), "idle");
  EXPECT_EQ(runningCount(s), 0);
  // select last reconnects without naming a profile.
  EXPECT_EQ(text(s.send("PUT", "/v1/connection", {}, R"({"select":"last"})")["state"]), "running");
}

TEST(SimState, TimeoutAnswersWithTheWorkStillGoing) {
  auto slow = Sim::fast();
  slow.speed = 0.05;  // starting a profile takes six seconds
  Sim s(slow);
  auto t0 = std::chrono::steady_clock::now();
  // With timeout 1 the answer comes after about a second while the state is still connecting; 900
  // ms to 3 s allows for scheduling.
  auto on = s.send("PUT", "/v1/connection", {}, R"({"select":"last","timeout":1})");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(text(on["state"]), "connecting");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

TEST(SimState, ConnectErrors) {
  Sim s;
  struct Case {
    const char* body;
    int status;
    const char* code;
  } cases[] = {
      {R"({"profile":99999})", 404, "not_found"},
      {R"({})", 400, "bad_request"},
      {R"({"select":"lowest_latency","name":"("})", 400, "bad_request"},
      {R"({"select":"lowest_latency","group":4,"name":"nothing matches this"})", 409, "no_profile"},
      {R"({"profile":"7"})", 400, "bad_request"},
      {R"([1,2])", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    // In order: an unknown id, no choice at all, a name that is not a valid regular expression, a
    // valid one matching nothing, an id given as a string, and a body that is not an object.
    auto a = s.send("PUT", "/v1/connection", {}, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.code, c.code) << c.body;
  }
  // lowest_latency picks the profile with the smallest latency within group 2.
  auto best = s.send("PUT", "/v1/connection", {}, R"({"select":"lowest_latency","group":2,"max_age":0})");
  EXPECT_EQ(text(best["state"]), "running");
  auto group2 = s.send("GET", "/v1/profiles", {{"group", "2"}});
  // 1 << 30 starts the minimum high; latencies of 0 or below, including a missing one read as
  // -999, are left out.
  std::int64_t lowest = 1 << 30;
  for (const auto& p : list(group2["profiles"]))
    if (num(member(p, "latency_ms")) > 0) lowest = std::min(lowest, num(member(p, "latency_ms")));
  EXPECT_EQ(num(member(best["profile"], "latency_ms")), lowest);
}

TEST(SimState, GroupsAndProfilesStayConsistent) {
  Sim s;
  auto added = s.send("POST", "/v1/groups", {},
                      R"({"name":"Fresh","url":"https://fresh.example/sub","update":true,"import_route":true})");
  ASSERT_EQ(added.status, 200);
  auto gid = num(member(added["group"], "id"));
  auto count = num(member(added["group"], "profile_count"));
  EXPECT_GT(count, 0);
  EXPECT_EQ(num(member(added["update"], "added")), count);
  EXPECT_EQ(list(s.send("GET", "/v1/profiles", {{"group", std::to_string(gid)}})["profiles"]).size(),
            static_cast<std::size_t>(count));
  auto routes = base::json::write(s.send("GET", "/v1/routes")["routes"]);
  EXPECT_NE(routes.find(fmt::format(R"("source_group_id":{})", gid)), std::string::npos) << routes;

  // Each update must account for every profile: added + updated + kept is the new count, and so is
  // old count + added - removed; with 10 before, 2 added and 1 removed, the group holds 11.
  for (int i = 0; i < 3; i++) {
    auto up = s.send("POST", fmt::format("/v1/groups/{}/update", gid));
    const auto& u = up["update"];
    EXPECT_TRUE(member(u, "ok").as_bool().value_or(false));
    auto now = num(member(up["group"], "profile_count"));
    EXPECT_EQ(num(member(u, "added")) + num(member(u, "updated")) + num(member(u, "kept")), now);
    EXPECT_EQ(count + num(member(u, "added")) - num(member(u, "removed")), now);
    count = now;
  }

  // Deleting the group of the running profile stops it first.
  auto pid = num(member(list(s.send("GET", "/v1/profiles", {{"group", std::to_string(gid)}})["profiles"]).at(0), "id"));
  s.send("PUT", "/v1/connection", {}, fmt::format(R"({{"profile":{}}})", pid));
  // The group holds the running profile, so deleting it first stops the profile, and wait:false
  // answers while stopping.
  auto del = s.send("DELETE", fmt::format("/v1/groups/{}", gid), {}, R"({"wait":false})");
  EXPECT_EQ(text(del["state"]), "stopping");
  // 100 ms lets the stop and the deletion finish before the checks.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.send("GET", fmt::format("/v1/profiles/{}", pid)).status, 404);
  EXPECT_EQ(s.send("GET", "/v1/profiles", {{"group", std::to_string(gid)}}).code, "not_found");
  EXPECT_EQ(text(s.send("GET", "/v1/status")["state"]), "idle");
}

TEST(SimState, ImportReadsShareLinksLoosely) {
  Sim s;
  // The blank line is not counted, the ftp line fails, and the other four are imported into group
  // 5; issues holds the one failure and the one warning.
  std::string links =
      "vless://uuid@de1.example.com:443?security=reality#Frankfurt%20Reality\n"
      "\n"
      "vmess://eyJwcyI6IlRva3lvIiwiYWRkIjoianAuZXhhbXBsZS5jb20iLCJwb3J0Ijo0NDN9\n"
      "trojan://secret@tr.example.com:8443\n"
      "ftp://not-a-proxy\n"
      "hysteria2://pw@hy.example.com:443/?sni=x#Hy\n";
  std::string body;
  base::json::Writer w(body);
  w.begin_object();
  w.key("as"), w.value("profiles");
  w.key("text"), w.value(links);
  w.key("group"), w.value(5);
  w.end_object();
  auto r = s.send("POST", "/v1/import", {}, body);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(num(r["imported"]), 4);
  EXPECT_EQ(num(r["failed"]), 1);
  EXPECT_EQ(num(r["warned"]), 1);
  EXPECT_EQ(list(r["issues"]).size(), 2u);
  std::vector<std::string> names;
  for (const auto& id : list(r["profile_ids"])) {
    auto p = s.send("GET", fmt::format("/v1/profiles/{}", num(id)));
    EXPECT_EQ(num(p["group"]), 5);
    names.push_back(text(p["name"]));
  }
  // A link with a #fragment is named by it, percent-decoded; the trojan link, which has none, is
  // named host:port.
  EXPECT_EQ(names, (std::vector<std::string>{"Frankfurt Reality", "Tokyo", "tr.example.com:8443", "Hy"}));

  // wait:false returns a queued import instead of its result.
  auto queued = s.send("POST", "/v1/import", {}, R"({"as":"url","url":"https://x.example/s","wait":false})");
  EXPECT_EQ(text(queued["state"]), "queued");
}

// Name patterns and names are bounded as Ostrel bounds its fields: a long
// pattern would take the regular expression's recursion past the stack.
TEST(SimState, OverLongNamesAreRefused) {
  Sim s;
  const std::string huge(131000, 'a');
  auto listed = s.send("GET", "/v1/profiles", {{"name", huge}});
  EXPECT_EQ(listed.status, 400);
  EXPECT_EQ(listed.code, "bad_request");
  // A 1024-character pattern is accepted and simply matches nothing.
  listed = s.send("GET", "/v1/profiles", {{"name", std::string(1024, 'x')}});
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(list(listed["profiles"]).empty());

  std::string body;
  base::json::Writer w(body);
  w.begin_object();
  w.key("select"), w.value("lowest_latency");
  w.key("group"), w.value(2);
  w.key("name"), w.value(huge);
  w.end_object();
  // The same bound holds for the name of a lowest_latency selection.
  auto best = s.send("PUT", "/v1/connection", {}, body);
  EXPECT_EQ(best.status, 400);
  EXPECT_EQ(best.code, "bad_request");

  body.clear();
  base::json::Writer links(body);
  links.begin_object();
  links.key("as"), links.value("profiles");
  links.key("text"), links.value("trojan://secret@tr.example.com:8443#" + std::string(2000, 'n'));
  links.key("group"), links.value(5);
  links.end_object();
  // An over-long link name fails only that link; the request itself succeeds.
  auto imported = s.send("POST", "/v1/import", {}, body);
  ASSERT_EQ(imported.status, 200);
  EXPECT_EQ(num(imported["imported"]), 0);
  EXPECT_EQ(num(imported["failed"]), 1);
}

TEST(SimState, TestsRunForAWhileAndFinishWithResults) {
  Sim s;
  s.send("DELETE", "/v1/results", {}, "{}");
  // wait:true holds the answer until the test is done, with one result per tested profile and none
  // at latency 0.
  auto done = s.send("POST", "/v1/tests", {}, R"({"kind":"latency","group":1,"wait":true})");
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(text(done["state"]), "done");
  EXPECT_GT(num(done["finished_at"]), 0);
  EXPECT_EQ(list(done["results"]).size(), list(done["profile_ids"]).size());
  for (const auto& p : list(done["results"])) EXPECT_NE(num(member(p, "latency_ms")), 0);

  // Without wait the speed test answers while running, with null results, and can then be
  // cancelled by id.
  auto started = s.send("POST", "/v1/tests", {}, R"({"kind":"speed","profiles":[1,2,3]})");
  EXPECT_EQ(text(started["state"]), "running");
  EXPECT_TRUE(started["results"].is_null());
  auto id = num(started["id"]);
  auto cancelled = s.send("DELETE", fmt::format("/v1/tests/{}", id));
  EXPECT_EQ(text(cancelled["state"]), "cancelled");
  EXPECT_EQ(list(s.send("GET", "/v1/tests")["jobs"]).size(), 3u);  // with one from the sample history

  // Both are refused: kind ping, and kind ip with no group or profiles.
  EXPECT_EQ(s.send("POST", "/v1/tests", {}, R"({"kind":"ping","group":1})").code, "bad_request");
  EXPECT_EQ(s.send("POST", "/v1/tests", {}, R"({"kind":"ip"})").code, "bad_request");
  EXPECT_EQ(s.send("GET", "/v1/tests/999").code, "not_found");
}

TEST(SimState, SettingsReportChangesAndRestarts) {
  Sim s;
  auto settings = s.send("GET", "/v1/settings")["settings"];
  for (const char* key : {"remember_enable", "log_level", "tun_mtu", "kill_switch", "ntp_interval", "remote_dns"})
    EXPECT_NE(settings.as_object()->find(key), nullptr) << key;

  // log_level is not listed, so info was already its value; only real changes count, and while
  // idle none needs a restart.
  auto idle = s.send("PUT", "/v1/settings", {}, R"({"settings":{"tun_mtu":1500,"log_level":"info"}})");
  EXPECT_EQ(base::json::write(idle["changed"]), R"(["tun_mtu"])");
  EXPECT_FALSE(idle["restart_needed"].as_bool().value_or(true));

  s.send("PUT", "/v1/connection", {}, R"({"select":"last"})");
  // With a profile running the change needs a restart, and the status reports it too.
  auto running = s.send("PUT", "/v1/settings", {}, R"({"settings":{"log_level":"debug","test_url":"http://x.example/"}})");
  EXPECT_EQ(base::json::write(running["changed"]), R"(["log_level","test_url"])");
  EXPECT_TRUE(running["restart_needed"].as_bool().value_or(false));
  EXPECT_TRUE(s.send("GET", "/v1/status")["restart_needed"].as_bool().value_or(false));
  auto again = s.send("PUT", "/v1/settings", {}, R"({"settings":{"log_level":"debug"}})");
  EXPECT_EQ(base::json::write(again["changed"]), "[]");

  // Refused: an unknown key, a wrong type, a port above 65535, an unknown level, a body without
  // settings, port 6450, and two API ports set alike.
  for (const char* bad : {R"({"settings":{"no_such_key":1}})", R"({"settings":{"tun_mtu":"big"}})",
                          R"({"settings":{"inbound_port":70000}})", R"({"settings":{"log_level":"loud"}})",
                          R"({"other":1})", R"({"settings":{"inbound_port":6450}})",
                          R"({"settings":{"clash_api_port":9090,"singbox_api_port":9090}})"}) {
    auto a = s.send("PUT", "/v1/settings", {}, bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.code, "bad_request") << bad;
  }
  // The refused loud value was not applied.
  EXPECT_EQ(text(member(s.send("GET", "/v1/settings")["settings"], "log_level")), "debug");
  // Ports differ from each other, but any number of them may be off.
  auto taken = s.send("PUT", "/v1/settings", {}, R"({"settings":{"dns_in_port":2080}})");
  // The message names the setting and the port it collides with.
  EXPECT_EQ(taken.message, "dns_in_port: port 2080 is the mixed inbound's port");
  EXPECT_EQ(s.send("PUT", "/v1/settings", {}, R"({"settings":{"clash_api_port":0,"singbox_api_port":0}})").status, 200);
}

}  // namespace
