// Test and traffic commands against the simulator: the requests they send
// and what they print.

#include <gtest/gtest.h>

#include "proc.hpp"

namespace {

using testing_proc::Outcome;

// Times are shown in UTC (the fixture's TZ): 1700000000 is 2023-11-14 22:13:20.
const std::string kDoneJob =
    R"({"id":5,"kind":"latency","state":"done","profile_ids":[1,2],"started_at":1700000000,)"
    R"("finished_at":1700000060,"results":[{"id":1,"group":1,"name":"a","type":"vless","latency_ms":42},)"
    R"({"id":2,"group":1,"name":"b","type":"trojan","latency_ms":-1}]})";
// Its finished_at of 0 leads to no Finished line in the printed job, as the no-wait and `job 8`
// checks expect.
const std::string kRunningJob =
    R"({"id":8,"kind":"speed","state":"running","profile_ids":[3],"started_at":1700000000,"finished_at":0})";

// gtest builds a new fixture for each test, so canned answers and recorded requests never carry
// from one test to the next.
class Testing : public ::testing::Test {
 protected:
  testing_proc::SimFixture sim;
};

// Each case must exit with status 2, have a first stderr line that matches, and show a usage line.
// After the loop, the simulator must have seen no request from any of the eleven calls.
TEST_F(Testing, UsageErrorsComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The cases cover a missing argument, a missing selection, both selections at once, an unknown
  // kind, a bad ID inside a comma list, --name without --group, a bad --by value and a stray
  // argument.
  const Case cases[] = {
      {{"test"}, "ostrelctl test: missing argument"},
      {{"test", "latency"}, "ostrelctl test: give --group or profile IDs"},
      {{"test", "ping", "1"}, R"(ostrelctl test: want latency, ip or speed, not "ping")"},
      {{"test", "latency", "--group", "2", "5"},
       "ostrelctl test: give --group or profile IDs, not both"},
      {{"test", "ip", "1,x"}, R"(ostrelctl test: not an ID: "x")"},
      {{"job", "x"}, R"(ostrelctl job: not an ID: "x")"},
      {{"cancel"}, "ostrelctl cancel: missing argument"},
      {{"clear"}, "ostrelctl clear: give --group or profile IDs"},
      {{"clear", "--name", "foo", "5"}, "ostrelctl clear: --name goes with --group"},
      {{"traffic", "--by", "APP"}, R"(ostrelctl traffic: --by takes profile or app, not "APP")"},
      {{"jobs", "1"}, R"(ostrelctl jobs: unexpected argument "1")"},
  };
  for (const auto& tc : cases) {
    Outcome r = sim.ctl(tc.args);
    EXPECT_EQ(r.status, 2) << tc.first_line;
    // This takes stderr up to its first newline. If there is no newline, find returns npos and
    // substr keeps the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), tc.first_line);
    EXPECT_NE(r.err.find("\nUsage: ostrelctl "), std::string::npos) << r.err;
  }
  EXPECT_TRUE(sim.takeRequests().empty());
}

TEST_F(Testing, WaitingTestPrintsTheFinishedJob) {
  sim.answer("/v1/tests", kDoneJob);
  // "1,2" and "3" merge in order into profiles [1,2,3]. With --timeout 0, the body still carries
  // wait:true.
  Outcome r = sim.ctl({"test", "latency", "1,2", "3", "--timeout", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Profiles counts profile_ids (2). Finished is 60 s after the start, so 22:14:20. A latency of
  // -1 prints as "unavailable", and result fields that are absent print "-".
  EXPECT_EQ(r.out,
            "Job:       5\n"
            "Kind:      latency\n"
            "State:     done\n"
            "Profiles:  2\n"
            "Started:   2023-11-14 22:13:20\n"
            "Finished:  2023-11-14 22:14:20\n"
            "\n"
            "  ID  GROUP  NAME  TYPE    LATENCY      DOWNLOAD  UPLOAD  COUNTRY  EXIT IP  ADDRESS\n"
            "  1   1      a     vless   42 ms        -         -       -        -        -\n"
            "  2   1      b     trojan  unavailable  -         -       -        -        -\n");
  // takeRequests returns each recorded request as one JSON string and empties the record.
  EXPECT_EQ(
      sim.takeRequests(),
      (std::vector<std::string>{
          R"({"method":"POST","path":"/v1/tests","body":{"kind":"latency","profiles":[1,2,3],"wait":true}})"}));
}

TEST_F(Testing, NoWaitPrintsTheRunningJobAtOnce) {
  sim.answer("/v1/tests", kRunningJob);
  // With --group and --no-wait, the body holds the group and the kind, and no wait key.
  Outcome r = sim.ctl({"test", "speed", "--group", "4", "--no-wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A running job prints no Finished line and ends with a hint that names its ID.
  EXPECT_EQ(r.out,
            "Job:       8\n"
            "Kind:      speed\n"
            "State:     running\n"
            "Profiles:  1\n"
            "Started:   2023-11-14 22:13:20\n"
            "\n"
            "The test is still running; see it with: ostrelctl job 8\n");
  EXPECT_EQ(sim.takeRequests(),
            (std::vector<std::string>{
                R"({"method":"POST","path":"/v1/tests","body":{"group":4,"kind":"speed"}})"}));
}

// The create call and the job lookup both answer "running", so the 2 s timeout runs out while the
// command is still waiting.
TEST_F(Testing, DeadlineWhileWaitingNamesTheRunningTest) {
  sim.answer("/v1/tests", kRunningJob);
  sim.answer("/v1/tests/8", kRunningJob);
  Outcome r = sim.ctl({"test", "speed", "3", "--timeout", "2s"});
  // Status 3 marks the deadline. An API refusal exits with 1 (next test) and a usage error with 2.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "error: context deadline exceeded\n"
            "Test 8 is still running in Ostrel; see it with: ostrelctl job 8\n");
  // Nothing reaches stdout; the error text and the job hint both go to stderr.
  EXPECT_EQ(r.out, "");
}

TEST_F(Testing, RefusedTestIsTheAPIError) {
  // A 400 envelope with code and message prints as "error: <code>: <message>" and exits with 1.
  sim::Reply refused = sim::Reply::error(400, "bad_request", "the selection holds no profiles");
  sim.reply("/v1/tests", refused);
  Outcome r = sim.ctl({"test", "ip", "99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: bad_request: the selection holds no profiles\n");
}

// With no canned answer, the simulator's own model runs the job, so only the shape of the output
// is checked.
TEST_F(Testing, TestAgainstTheModelRunsToTheEnd) {
  Outcome r = sim.ctl({"test", "latency", "--group", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("State:     done\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Finished:  "), std::string::npos) << r.out;
  // The results follow as a table; its ID column is as wide as the longest ID.
  EXPECT_NE(r.out.find("\n\n  ID "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" GROUP  NAME "), std::string::npos) << r.out;

  r = sim.ctl({"jobs"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The ID header is padded to two spaces past its width, and the FINISHED column closes the row.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "ID  KIND     STATE  PROFILES  STARTED              FINISHED");

  r = sim.ctl({"test", "speed", "--group", "1", "--no-wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The "Job:" label is padded to 11 characters, and the Job line is the first one. For "Job:
  // 8\n", find("Job:") is 0 and find('\n') is 12, so substr(11, 1) gives "8".
  auto id = r.out.substr(r.out.find("Job:") + 11, r.out.find('\n') - r.out.find("Job:") - 11);
  r = sim.ctl({"cancel", id});
  EXPECT_EQ(r.status, 0) << r.err;
  // Cancelling prints the job in its cancelled state, without the still-running hint.
  EXPECT_NE(r.out.find("State:     cancelled\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("still running"), std::string::npos) << r.out;
}

TEST_F(Testing, JobsJobAndCancel) {
  // The listing is the job array wrapped as {"jobs":[...]}.
  sim.answer("/v1/tests", "{\"jobs\":[" + kDoneJob + "," + kRunningJob + "]}");
  Outcome r = sim.ctl({"jobs"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each column is as wide as its longest value plus two spaces; STATE fits "running". A
  // finished_at of 0 prints "-".
  EXPECT_EQ(r.out,
            "ID  KIND     STATE    PROFILES  STARTED              FINISHED\n"
            "5   latency  done     2         2023-11-14 22:13:20  2023-11-14 22:14:20\n"
            "8   speed    running  1         2023-11-14 22:13:20  -\n");
  sim.answer("/v1/tests", R"({"jobs":[]})");
  // An empty list prints "No tests." instead of a header.
  EXPECT_EQ(sim.ctl({"jobs"}).out, "No tests.\n");

  sim.answer("/v1/tests/8", kRunningJob);
  r = sim.ctl({"job", "8"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Finished:"), std::string::npos) << r.out;

  // "running" is 7 characters and "\"finished_at\":0" is 15. Replacing them gives a cancelled job
  // that finished at 1700000001, one second after its start, which prints as 22:13:21.
  std::string cancelled = kRunningJob;
  cancelled.replace(cancelled.find("running"), 7, "cancelled");
  cancelled.replace(cancelled.find("\"finished_at\":0"), 15, "\"finished_at\":1700000001");
  // The answer sits under /v1/tests/9 but its body says id 8. The request path follows the
  // argument, while the printed Job follows the body.
  sim.answer("/v1/tests/9", cancelled);
  r = sim.ctl({"cancel", "9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Job:       8\n"
            "Kind:      speed\n"
            "State:     cancelled\n"
            "Profiles:  1\n"
            "Started:   2023-11-14 22:13:20\n"
            "Finished:  2023-11-14 22:13:21\n");
  auto reqs = sim.takeRequests();
  // Cancel is a DELETE on the job's path; back() picks the last recorded request.
  EXPECT_EQ(reqs.back(), R"({"method":"DELETE","path":"/v1/tests/9"})");
}

TEST_F(Testing, ClearPrintsTheCountOstrelCleared) {
  sim.answer("/v1/results", R"({"cleared":0})");
  // The regex after --name goes into the body unchanged, next to the group.
  Outcome r = sim.ctl({"clear", "--group", "2", "--name", "^J"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The count prints even when it is 0.
  EXPECT_EQ(r.out, "Cleared the results of 0 profiles.\n");
  sim.answer("/v1/results", R"({"cleared":3})");
  // Separate arguments and comma lists merge into one profiles list, [4,5,6].
  EXPECT_EQ(sim.ctl({"clear", "4", "5,6"}).out, "Cleared the results of 3 profiles.\n");
  EXPECT_EQ(sim.takeRequests(),
            (std::vector<std::string>{
                R"({"method":"DELETE","path":"/v1/results","body":{"group":2,"name":"^J"}})",
                R"({"method":"DELETE","path":"/v1/results","body":{"profiles":[4,5,6]}})"}));
}

TEST_F(Testing, LiveRates) {
  sim.answer("/v1/stats/live", R"({"proxy":{"up":0,"down":0},"direct":{"up":0,"down":0}})");
  EXPECT_EQ(sim.ctl({"live"}).out,
            "        UP     DOWN\n"
            "Proxy   0 B/s  0 B/s\n"
            "Direct  0 B/s  0 B/s\n");
  // 1536 = 1.5 × 1024 prints as 1.50 KiB/s, and 1048576 = 1024 × 1024 as 1.00 MiB/s. 1023 stays
  // below 1024, so it stays in B/s. The columns widen to fit.
  sim.answer("/v1/stats/live", R"({"proxy":{"up":1536,"down":1048576},"direct":{"up":1023,"down":0}})");
  EXPECT_EQ(sim.ctl({"live"}).out,
            "        UP          DOWN\n"
            "Proxy   1.50 KiB/s  1.00 MiB/s\n"
            "Direct  1023 B/s    0 B/s\n");
}

TEST_F(Testing, TrafficTables) {
  sim.answer(
      "/v1/stats/traffic",
      R"({"by":"profile","from":1700000000,"to":1700086400,"items":[{"id":3,"name":"Tokyo","up":1000,"down":24},)"
      R"({"name":"gone\tone","up":512,"down":512}]})");
  // The second item has no id and prints "-", and its tab prints as a space. The totals are
  // 1000+24 = 1024 and 512+512 = 1024, both 1.00 KiB.
  Outcome r = sim.ctl({"traffic"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "By profile, 2023-11-14 22:13:20 to 2023-11-15 22:13:20\n"
            "ID  NAME      UP      DOWN   TOTAL\n"
            "3   Tokyo     1000 B  24 B   1.00 KiB\n"
            "-   gone one  512 B   512 B  1.00 KiB\n");
  sim.answer("/v1/stats/traffic",
         R"({"by":"app","from":0,"to":0,"items":[{"name":"curl","up":1,"down":2}]})");
  // Grouped by app, there is no ID column. A from and to of 0 print as "-".
  EXPECT_EQ(sim.ctl({"traffic", "--by", "app"}).out,
            "By app, - to -\n"
            "NAME  UP   DOWN  TOTAL\n"
            "curl  1 B  2 B   3 B\n");
  sim.answer("/v1/stats/traffic", R"({"by":"profile","from":0,"to":0,"items":[]})");
  // No items prints "No traffic." under the heading.
  EXPECT_EQ(sim.ctl({"traffic", "--since", "7d"}).out, "By profile, - to -\nNo traffic.\n");

  auto reqs = sim.takeRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], R"({"method":"GET","path":"/v1/stats/traffic","query":{"by":"profile"}})");
  EXPECT_EQ(reqs[1], R"({"method":"GET","path":"/v1/stats/traffic","query":{"by":"app"}})");
  // The lambda finds `"key":"` and parses the digits after it. key.size()+4 skips the two quotes
  // around the key, the colon and the value's opening quote, so these query values are sent as
  // strings.
  auto number = [&](const std::string& key) {
    auto at = reqs[2].find("\"" + key + "\":\"");
    EXPECT_NE(at, std::string::npos) << reqs[2];
    return std::stoll(reqs[2].substr(at + key.size() + 4));
  };
  // --since 7d gives a window of 7 × 86400 = 604800 s between from and to.
  EXPECT_EQ(number("to") - number("from"), 7 * 86400);
}

// Against the model, with no canned answers, each of the three commands must succeed and print
// something.
TEST_F(Testing, LiveAndTrafficFromTheModel) {
  for (const auto& args :
       {std::vector<std::string>{"live"}, {"traffic"}, {"traffic", "--by", "app"}}) {
    Outcome r = sim.ctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
  }
}

}  // namespace
