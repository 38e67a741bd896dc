// The logs command against the simulator: one page, its text and JSON
// forms, and following the log across outages, restarts and interrupts.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "child.hpp"
#include "proc.hpp"

namespace {

using namespace std::chrono_literals;
using testing_proc::Child;
using testing_proc::Outcome;

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class Logs : public ::testing::Test {
 protected:
  void page(const std::string& body, std::chrono::milliseconds delay = 0ms) {
    sim::Switches sw;
    sim::Reply r;
    r.raw_envelope = R"({"status":200,"body":)" + body + "}";
    sw.canned["/v1/logs"] = r;
    sw.delay = delay;
    sim.server().setSwitches(sw);
  }
  Child follow(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"logs", "-f"};
    args.insert(args.end(), more.begin(), more.end());
    return Child(OSTRELCTL_PATH, args, sim.env());
  }
  testing_proc::SimFixture sim;
};

TEST_F(Logs, LineCountBounds) {
  struct Case {
    std::string n;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"0", 2, "ostrelctl logs: -n takes 1 to 1000, not 0\nUsage: ostrelctl logs [-n N] [-f]\n"},
      {"1001", 2, "ostrelctl logs: -n takes 1 to 1000, not 1001\nUsage: ostrelctl logs [-n N] [-f]\n"},
      {"1000", 0, ""},
  };
  for (const auto& tc : cases) {
    Outcome r = sim.ctl({"logs", "-n", tc.n});
    EXPECT_EQ(r.status, tc.status) << tc.n;
    EXPECT_EQ(r.err, tc.err);
  }
  // Only the accepted count reached Ostrel, with its limit.
  auto reqs = sim.takeRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], R"({"method":"GET","path":"/v1/logs","query":{"limit":"1000"}})");
}

TEST_F(Logs, TextStripsColoursAndControls) {
  page(R"({"instance":"a","cursor":3,"more":false,"dropped":0,"lines":[)"
       R"({"seq":1,"time":1700000000,"text":"\u001b[36mINFO\u001b[0m[0001] started"},)"
       R"({"seq":2,"time":1700000001,"text":"tab\there \u001b[?25lcursor"},)"
       R"({"seq":3,"time":1700000002,"text":"lone \u001b escape"}]})");
  Outcome r = sim.ctl({"logs", "-n", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "INFO[0001] started\ntab here cursor\nlone   escape\n");
}

TEST_F(Logs, JsonLinesKeepMarkup) {
  page(R"({"instance":"a","cursor":2,"more":false,"dropped":0,"lines":[)"
       R"({"seq":1,"time":1700000000,"text":"<a href=\"x\">&amp;</a>"},)"
       R"({"seq":2,"time":1700000001,"text":"literal \\u003c stays"}]})");
  Outcome r = sim.ctl({"--json", "logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"seq\":1,\"time\":1700000000,\"text\":\"<a href=\\\"x\\\">&amp;</a>\"}\n"
            "{\"seq\":2,\"time\":1700000001,\"text\":\"literal \\\\u003c stays\"}\n");
}

TEST_F(Logs, EmptyPagePrintsNothing) {
  page(R"({"instance":"a","cursor":0,"more":false,"dropped":0,"lines":[]})");
  Outcome r = sim.ctl({"logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Logs, FollowFailsAtOnceWithoutOstrel) {
  auto env = sim.env();
  env["OSTREL_ADDR"] = "127.0.0.1:1";
  Outcome r = testing_proc::runProcess(OSTRELCTL_PATH, {"logs", "-f"}, env);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("Is Ostrel running, with the Ostrel API enabled for 127.0.0.1:1?"), std::string::npos) << r.err;
}

TEST_F(Logs, FollowFirstPageRefusedIsFatal) {
  sim.model().setLogsAvailable(false);
  Outcome r = sim.ctl({"logs", "-f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: unavailable: Ostrel cannot serve its log right now\n");
}

// One notice per run of failures, however many retries it takes; an
// interrupt during the retry pause ends the command quietly.
TEST_F(Logs, FollowOneNoticePerOutageThenInterrupt) {
  Child c = follow({"-n", "5"});
  ASSERT_TRUE(c.waitOut("control API listening")) << c.err;
  sim.model().setLogsAvailable(false);
  ASSERT_TRUE(c.waitErr("trying again every 2s\n"));
  c.drain(4500ms);  // two more attempts fail meanwhile
  EXPECT_EQ(c.err, "ostrelctl: unavailable: Ostrel cannot serve its log right now; trying again every 2s\n");
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(c.err.find("error"), std::string::npos) << c.err;
}

// A restart of Ostrel and a lost connection: the follower reports the
// restart, says once that it retries however many re-dials fail, and picks
// the log up again when Ostrel is back. The test runs its own server on the
// fixture's model, so that it can take the server away and bring it back.
TEST_F(Logs, FollowAcrossRestartAndOutage) {
  auto key = ostrel::ParseKey(sim.keyText());
  ASSERT_TRUE(key);
  auto serve = [&](const std::string& addr) {
    auto s = std::make_unique<sim::Server>(*key, [&](const sim::Request& q) { return sim.model().handle(q); });
    EXPECT_TRUE(s->start(addr));
    return s;
  };
  auto server = serve("127.0.0.1:0");
  auto env = sim.env();
  env["OSTREL_ADDR"] = server->address();
  auto restart = [&] {
    Outcome r = testing_proc::runProcess(OSTRELCTL_PATH, {"call", "POST", "/v1/restart"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  Child c(OSTRELCTL_PATH, {"logs", "-f"}, env);
  ASSERT_TRUE(c.waitOut("control API listening")) << c.err;

  restart();
  ASSERT_TRUE(c.waitErr("ostrelctl: Ostrel restarted\n")) << c.err;
  ASSERT_TRUE(c.waitUntil(5s, [&] { return count(c.out, "starting, instance") >= 2; })) << c.out;
  EXPECT_EQ(c.err.find("dropped"), std::string::npos) << c.err;

  // Take the server away under the waiting request.
  c.drain(2500ms);  // past a "restarting" retry, if there was one
  std::size_t notices = count(c.err, "trying again");
  server.reset();
  ASSERT_TRUE(c.waitUntil(5s, [&] { return count(c.err, "trying again") == notices + 1; })) << c.err;
  c.drain(4500ms);
  EXPECT_EQ(count(c.err, "trying again"), notices + 1) << c.err;

  // Back on the same address: the next attempt dials again and follows on.
  server = serve(env["OSTREL_ADDR"]);
  ASSERT_TRUE(c.waitUntil(5s, [&] { return server->connections() > 0; }));
  restart();
  ASSERT_TRUE(c.waitUntil(5s, [&] { return count(c.out, "starting, instance") >= 3; })) << c.out;
  EXPECT_EQ(count(c.err, "Ostrel restarted"), 2u) << c.err;

  // Taken away again, and interrupted during the retry pause.
  c.drain(2500ms);
  notices = count(c.err, "trying again");
  server.reset();
  ASSERT_TRUE(c.waitUntil(5s, [&] { return count(c.err, "trying again") == notices + 1; })) << c.err;
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(c.err.find("error"), std::string::npos) << c.err;
}

// A page from a new instance whose first line is not the first one logged
// counts the lines before it as dropped.
TEST_F(Logs, FollowCountsLinesLostInRestart) {
  page(R"({"instance":"a","cursor":1,"more":false,"dropped":0,"lines":[{"seq":1,"time":1,"text":"one"}]})", 100ms);
  Child c = follow();
  ASSERT_TRUE(c.waitOut("one\n"));
  page(R"({"instance":"b","cursor":5,"more":false,"dropped":0,"lines":[{"seq":5,"time":2,"text":"five"}]})", 100ms);
  ASSERT_TRUE(c.waitOut("five\n"));
  c.drain(300ms);
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(c.err, "ostrelctl: Ostrel restarted\nostrelctl: 4 lines were dropped\n");
}

// A peer that answers the long poll at once with nothing is asked again
// only after a pause, not in a tight loop.
TEST_F(Logs, FollowSpacesEmptyPolls) {
  page(R"({"instance":"a","cursor":0,"more":false,"dropped":0,"lines":[]})");
  sim.takeRequests();
  Child c = follow();
  c.drain(2000ms);
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), 0);
  std::size_t polls = sim.takeRequests().size();
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 6u);
}

TEST_F(Logs, FollowInterruptedWhileWaiting) {
  Child c = follow();
  ASSERT_TRUE(c.waitOut("control API listening"));
  c.drain(500ms);  // now in the long poll
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(c.err, "");
}

}  // namespace
