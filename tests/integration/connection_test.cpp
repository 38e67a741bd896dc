// Connection commands against the simulator: the requests they send and
// what they print.

#include <gtest/gtest.h>

#include "proc.hpp"

namespace {

using testing_proc::Outcome;

// Canned status body shared by every test here; StatusVariants patches exact substrings of it, so
// each patch_from there must occur in this text verbatim. It carries a tab in the profile name, an
// IPv6 inbound address and a null tun capability, which the expected report below depends on.
const std::string kStatus =
    R"({"state":"running","profile":{"id":7,"group":2,"name":"Tokyo\t1","type":"vless","address":"a.example:443"},)"
    R"("last_profile_id":7,"tun":true,"system_proxy":false,"tun_conflict":null,)"
    R"("route":{"id":3,"name":"Global","active":true,"in_use":true,"source_group_id":-1},"kill_switch":"armed",)"
    R"("kill_switch_error":null,"core":true,"inbound":{"enabled":true,"address":"::1","port":2080},)"
    R"("version":"2.1.0","capabilities":{"tun":null,"kill_switch":true,"headless":false},)"
    R"("restart_needed":false,"degraded":""})";

// gtest constructs a new fixture object, and with it a new SimFixture, for each TEST_F.
class Connection : public ::testing::Test {
 protected:
  testing_proc::SimFixture sim;
};

TEST_F(Connection, StatusReport) {
  // Both ctl calls below read this canned body.
  sim.answer("/v1/status", kStatus);
  Outcome r = sim.ctl({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The report is derived from kStatus: the tab in "Tokyo\t1" prints as a space, true/false become
  // on/off, core true becomes "up", an empty degraded string becomes "no", the IPv6 address "::1"
  // is bracketed before its port, and a null capability shows as "(unknown)" while a false one
  // (headless) is left out. Null tun_conflict and kill_switch_error add no lines.
  EXPECT_EQ(r.out,
            "State:           running\n"
            "Profile:         7 Tokyo 1 (vless)\n"
            "Restart needed:  no\n"
            "Tun:             on\n"
            "System proxy:    off\n"
            "Route:           3 Global\n"
            "Kill switch:     armed\n"
            "Core:            up\n"
            "Degraded:        no\n"
            "Inbound:         [::1]:2080\n"
            "Capabilities:    tun (unknown), kill switch\n"
            "Version:         2.1.0\n");
  r = sim.ctl({"status", "--json"});
  // These 24 characters are the opening brace and the state member on a line indented by two
  // spaces, so --json re-indents the answer and keeps state first.
  EXPECT_EQ(r.out.substr(0, 24), "{\n  \"state\": \"running\",\n");
  // takeRequests returns what was sent since the last take: one bodiless GET per status command.
  EXPECT_EQ(sim.takeRequests(), (std::vector<std::string>{R"({"method":"GET","path":"/v1/status"})",
                                                           R"({"method":"GET","path":"/v1/status"})"}));
}

TEST_F(Connection, StatusVariants) {
  struct Case {
    // patch_from is replaced by patch_to in a copy of kStatus; line must then appear in the
    // report, and an empty line means only the exit status is checked.
    std::string patch_from, patch_to, line;
  };
  const Case cases[] = {
      {R"("profile":{"id":7,"group":2,"name":"Tokyo\t1","type":"vless","address":"a.example:443"},"last_profile_id":7)",
       R"("profile":null,"last_profile_id":0)", "Profile:         none (last: 0)\n"},
      {R"("last_profile_id":7)", R"("last_profile_id":-1)", ""},
      {R"("tun_conflict":null)", R"("tun_conflict":"another Ostrel")", "Tun conflict:    another Ostrel\n"},
      {R"("kill_switch_error":null)", R"("kill_switch_error":"privilege")", "Kill switch:     armed (privilege)\n"},
      {R"("address":"::1")", R"("address":"127.0.0.1")", "Inbound:         127.0.0.1:2080\n"},
      {R"("enabled":true)", R"("enabled":false)", "Inbound:         off\n"},
      {R"("tun":null,"kill_switch":true)", R"("tun":false,"kill_switch":false)", "Capabilities:    none\n"},
  };
  for (const auto& tc : cases) {
    // Each case starts from the unpatched body, so patches never stack.
    std::string body = kStatus;
    auto at = body.find(tc.patch_from);
    ASSERT_NE(at, std::string::npos) << tc.patch_from;
    body.replace(at, tc.patch_from.size(), tc.patch_to);
    sim.answer("/v1/status", body);
    Outcome r = sim.ctl({"status"});
    EXPECT_EQ(r.status, 0);
    // The last_profile_id -1 case has no line, so only its exit status is checked there.
    if (!tc.line.empty()) {
      EXPECT_NE(r.out.find(tc.line), std::string::npos) << r.out;
    }
  }
  std::string none = kStatus;
  // The length replaced is that of the whole profile object through "last_profile_id":7, so both
  // members are swapped in one step. With -1 the report prints plain "none", while case one shows
  // that 0 is still printed as "(last: 0)".
  none.replace(none.find(R"("profile":{)"), std::string(R"("profile":{"id":7,"group":2,"name":"Tokyo\t1","type":"vless","address":"a.example:443"},"last_profile_id":7)").size(),
               R"("profile":null,"last_profile_id":-1)");
  sim.answer("/v1/status", none);
  EXPECT_NE(sim.ctl({"status"}).out.find("Profile:         none\n"), std::string::npos);
}

TEST_F(Connection, RequestsSent) {
  // Each mutating path answers with kStatus, so each command exits 0.
  sim.answer("/v1/connection", kStatus);
  sim.answer("/v1/modes", kStatus);
  sim.answer("/v1/routes/active", kStatus);
  struct Case {
    std::vector<std::string> args;
    std::string request;
  };
  // Expected bodies show the translation: "0042" and "+5" become 42 and 5, "best" becomes select
  // lowest_latency, an empty --name is left out, max_age is in whole seconds (90s to 90, 1500ms to
  // 1), --no-wait adds wait:false, and --timeout 0 sends neither timeout nor wait. Body keys come
  // out in alphabetical order.
  const Case cases[] = {
      {{"connect", "0042", "--timeout", "0"}, R"({"method":"PUT","path":"/v1/connection","body":{"profile":42}})"},
      {{"connect", "+5", "--no-wait"}, R"({"method":"PUT","path":"/v1/connection","body":{"profile":5,"wait":false}})"},
      {{"connect", "last", "--restart", "--timeout", "10s"},
       R"({"method":"PUT","path":"/v1/connection","body":{"restart":true,"select":"last","timeout":7}})"},
      {{"connect", "best", "--group", "2", "--name", "", "--max-age", "1500ms", "--no-wait"},
       R"({"method":"PUT","path":"/v1/connection","body":{"group":2,"max_age":1,"select":"lowest_latency","wait":false}})"},
      {{"connect", "best", "--max-age", "90s", "--name", "JP", "--no-wait"},
       R"({"method":"PUT","path":"/v1/connection","body":{"max_age":90,"name":"JP","select":"lowest_latency","wait":false}})"},
      {{"disconnect", "--no-wait"}, R"({"method":"DELETE","path":"/v1/connection","body":{"wait":false}})"},
      {{"tun", "off", "--timeout", "1h"}, R"({"method":"PUT","path":"/v1/modes","body":{"timeout":300,"tun":false}})"},
      {{"route", "4", "--no-wait"}, R"({"method":"PUT","path":"/v1/routes/active","body":{"id":4,"wait":false}})"},
  };
  for (const auto& tc : cases) {
    Outcome r = sim.ctl(tc.args);
    EXPECT_EQ(r.status, 0) << tc.args[0] << " " << r.err;
    auto reqs = sim.takeRequests();
    // Exactly one request: these commands send no status read before acting.
    ASSERT_EQ(reqs.size(), 1u) << tc.args[0];
    EXPECT_EQ(reqs[0], tc.request);
  }
}

TEST_F(Connection, ToggleReadsTheStateFirst) {
  sim.answer("/v1/connection", kStatus);
  sim.answer("/v1/modes", kStatus);
  std::string stopping = kStatus;
  // The first "running" in kStatus is the state value; seven characters replace it.
  stopping.replace(stopping.find("running"), 7, "stopping");
  // The method-qualified key answers only GET requests to this path.
  sim.answer("GET /v1/status", stopping);
  EXPECT_EQ(sim.ctl({"toggle", "--no-wait"}).status, 0);
  // Request 0 is the status read; a stopping state makes toggle connect with select last.
  EXPECT_EQ(sim.takeRequests().at(1), R"({"method":"PUT","path":"/v1/connection","body":{"select":"last","wait":false}})");
  sim.answer("GET /v1/status", kStatus);
  EXPECT_EQ(sim.ctl({"toggle", "--no-wait"}).status, 0);
  // A running state makes toggle disconnect instead.
  EXPECT_EQ(sim.takeRequests().at(1), R"({"method":"DELETE","path":"/v1/connection","body":{"wait":false}})");
  EXPECT_EQ(sim.ctl({"proxy", "toggle", "--no-wait"}).status, 0);
  // kStatus has system_proxy false, so proxy toggle asks for true.
  EXPECT_EQ(sim.takeRequests().at(1), R"({"method":"PUT","path":"/v1/modes","body":{"system_proxy":true,"wait":false}})");
}

TEST_F(Connection, UsageErrorsMakeNoRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"connect", "7", "--group", "2"}, "ostrelctl connect: --group, --name and --max-age go with connect best\n"},
      {{"connect", "Best"}, "ostrelctl connect: want a profile ID, last or best, not \"Best\"\n"},
      {{"connect"}, "ostrelctl connect: missing argument\n"},
      {{"connect", "best", "--group", "x"}, "invalid value \"x\" for flag -group: want an integer\n"},
      {{"connect", "best", "--max-age", "5"}, "invalid value \"5\" for flag -max-age: want a duration such as 90m, 24h or 7d\n"},
      {{"tun", "ON"}, "ostrelctl tun: want on, off or toggle, not \"ON\"\n"},
      {{"route", "x"}, "ostrelctl route: not an ID: \"x\"\n"},
      {{"status", "extra"}, "ostrelctl status: unexpected argument \"extra\"\n"},
  };
  for (const auto& tc : cases) {
    Outcome r = sim.ctl(tc.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, tc.err.size()), tc.err);
  }
  // No case reached the simulator: arguments are checked before any request.
  EXPECT_TRUE(sim.takeRequests().empty());
}

TEST_F(Connection, Routes) {
  sim.answer("/v1/routes",
         R"({"routes":[{"id":1,"name":"Global","active":true,"in_use":false},)"
         R"({"id":2,"name":"Split","active":false,"in_use":true,"source_group_id":0},)"
         R"({"id":13,"name":"Sub","active":false,"in_use":false,"source_group_id":4}]})");
  Outcome r = sim.ctl({"routes"});
  EXPECT_EQ(r.status, 0);
  // "*" marks the active route, in_use adds its note, and any source_group_id, 0 included, adds
  // the subscription group; route 1, which has no source_group_id, gets no suffix. The ID column
  // is as wide as "13" plus two spaces.
  EXPECT_EQ(r.out,
            "   ID  NAME\n"
            "*  1   Global\n"
            "   2   Split (in use: the running profile's group uses it) (from subscription group 0)\n"
            "   13  Sub (from subscription group 4)\n");
  sim.answer("/v1/routes", R"({"routes":[]})");
  EXPECT_EQ(sim.ctl({"routes"}).out, "No routing profiles.\n");
}

TEST_F(Connection, APIErrorsExitWithOne) {
  sim.reply("/v1/modes", sim::Reply::error(409, "tun_conflict", "another Ostrel holds Tun"));
  Outcome r = sim.ctl({"tun", "on"});
  EXPECT_EQ(r.status, 1);
  // The error envelope maps to exit status 1 and an "error: code: message" line.
  EXPECT_EQ(r.err, "error: tun_conflict: another Ostrel holds Tun\n");
}

}  // namespace
