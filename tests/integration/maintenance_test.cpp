// Maintenance commands against the simulator: settings, rulesets, geo,
// restart, shutdown (also confirmed on a pseudo-terminal) and keygen.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "proc.hpp"

namespace {

using testing_proc::Outcome;

class Maintenance : public ::testing::Test {
 protected:
  // With no newline, npos as the length yields the whole string.
  std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }
  testing_proc::SimFixture sim;
};

// Keys are unsorted and the values cover null, an empty string and an array, so each printing rule
// below is exercised.
const std::string kSettings =
    R"({"settings":{"tun_mtu":1500,"log_level":"info","empty":"","list":[1,2],"b":null}})";

TEST_F(Maintenance, SettingsListsSortedOrNamedInOrder) {
  sim.answer("/v1/settings", kSettings);
  // Without names, rows are sorted by key; strings print bare except the empty one as "", and
  // arrays and null as compact JSON. The column is the longest key plus two spaces: "log_level" is
  // 9, so 11.
  const std::string all =
      "SETTING    VALUE\n"
      "b          null\n"
      "empty      \"\"\n"
      "list       [1,2]\n"
      "log_level  info\n"
      "tun_mtu    1500\n";
  EXPECT_EQ(sim.ctl({"settings"}).out, all);
  EXPECT_EQ(sim.ctl({"settings", "get"}).out, all);
  // Named settings print in the order given, duplicates repeated.
  Outcome r = sim.ctl({"settings", "get", "tun_mtu", "log_level", "tun_mtu"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "SETTING    VALUE\n"
            "tun_mtu    1500\n"
            "log_level  info\n"
            "tun_mtu    1500\n");

  r = sim.ctl({"settings", "get", "tun_mtu", "TUN_MTU"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      firstLine(r.err),
      R"(ostrelctl settings: no setting "TUN_MTU" here; run 'ostrelctl settings' for the list)");
  EXPECT_EQ(sim.takeRequests().size(), 4u);  // the unknown name is found after the request

  r = sim.ctl({"settings", "list", "empty", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With a name and --json, only the named member is printed, indented JSON inside a settings
  // object.
  EXPECT_EQ(r.out,
            "{\n  \"settings\": {\n    \"empty\": \"\",\n    \"list\": [\n      1,\n      2\n    "
            "]\n  }\n}\n");
  EXPECT_EQ(firstLine(sim.ctl({"settings", "--json"}).out), "{");
}

TEST_F(Maintenance, SettingsSetTypesValues) {
  sim.answer("PUT /v1/settings",
         R"({"settings":{"tun_mtu":9000,"log_level":"info"},"changed":["tun_mtu","log_level"],)"
         R"("restart_needed":true})");
  // Typing by value: -1, 0.5, 1e3, true and false become JSON numbers and booleans, while "08",
  // "1.", "+1", " 5", "True" and an empty value stay strings. j=x=y splits at the first '=', and
  // the body keys are sorted.
  Outcome r = sim.ctl({"settings", "set", "tun_mtu=9000", "log_level=info", "remember_enable=true",
                       "remote_dns=", "a=-1", "b=0.5", "c=1e3", "d=08", "e=1.", "f=+1", "g= 5",
                       "h=false", "i=True", "j=x=y"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The table comes from the settings in the answer, not the request; restart_needed adds the
  // hint.
  EXPECT_EQ(r.out,
            "SETTING    VALUE\n"
            "tun_mtu    9000\n"
            "log_level  info\n"
            "\n"
            "Restart the running profile to apply the changes: ostrelctl connect last --restart\n");
  EXPECT_EQ(
      sim.takeRequests(),
      (std::vector<std::string>{
          R"({"method":"PUT","path":"/v1/settings","body":{"settings":{"a":-1,"b":0.5,"c":1e3,"d":"08","e":"1.",)"
          R"("f":"+1","g":" 5","h":false,"i":"True","j":"x=y","log_level":"info","remember_enable":true,)"
          R"("remote_dns":"","tun_mtu":9000}}})"}));

  // An empty settings answer prints "Nothing changed." but restart_needed still adds the hint.
  sim.answer("PUT /v1/settings", R"({"settings":{},"changed":[],"restart_needed":true})");
  EXPECT_EQ(sim.ctl({"settings", "set", "tun_mtu=9000"}).out,
            "Nothing changed.\n\nRestart the running profile to apply the changes: ostrelctl "
            "connect last --restart\n");
}

TEST_F(Maintenance, SettingsSetUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"settings", "set"}, "ostrelctl settings: missing KEY=VALUE"},
      {{"settings", "set", "a=1", "=2"},
       R"(ostrelctl settings: want settings as KEY=VALUE, not "=2")"},
      {{"settings", "set", "novalue"},
       R"(ostrelctl settings: want settings as KEY=VALUE, not "novalue")"},
      {{"settings", "set", "a=1", "b=2", "a=3"}, R"(ostrelctl settings: setting "a" given twice)"},
  };
  for (const auto& tc : cases) {
    Outcome r = sim.ctl(tc.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(firstLine(r.err), tc.first_line);
  }
  // No request for any case: missing pairs, empty keys, missing '=' and repeated keys stop the
  // command first.
  EXPECT_TRUE(sim.takeRequests().empty());
}

TEST_F(Maintenance, SettingsAgainstTheModel) {
  // No canned answer here, so the fixture's model answers; it starts with tun_mtu 9000 and
  // log_level info.
  Outcome r = sim.ctl({"settings", "get", "log_level", "tun_mtu"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "SETTING    VALUE\nlog_level  info\ntun_mtu    9000\n");
  r = sim.ctl({"settings", "set", "tun_mtu=1400"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The model kept 1400, and with tun_mtu the only key the column narrows to 7 plus 2.
  EXPECT_EQ(sim.ctl({"settings", "get", "tun_mtu"}).out, "SETTING  VALUE\ntun_mtu  1400\n");
}

TEST_F(Maintenance, RuleSets) {
  sim.answer("/v1/rule-sets/update", R"({"updated":3,"failures":[]})");
  Outcome r = sim.ctl({"rulesets", "update"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Updated 3 rule-sets.\n");

  sim.answer(
      "/v1/rule-sets/update",
      R"({"updated":1,"failures":[{"tag":"geoip-cn","error":"timeout"},{"tag":"","error":""}]})");
  for (bool json : {false, true}) {
    r = sim.ctl(json ? std::vector<std::string>{"rulesets", "update", "--json"}
                     : std::vector<std::string>{"rulesets", "update"});
    // Any failure exits 1 with the count on stderr, in text and JSON mode alike.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: 2 rule-sets failed to update\n");
    if (!json) {
      // Empty tag and error print as "-".
      EXPECT_EQ(r.out, "Updated 1 rule-sets.\n\nTAG       ERROR\ngeoip-cn  timeout\n-         -\n");
    }
  }

  sim.answer("/v1/rule-sets/update", R"({"state":"updating","updated":0,"failures":[]})");
  r = sim.ctl({"rulesets", "update", "--no-wait"});
  // An "updating" state under --no-wait prints this note, and the request carries wait:false.
  EXPECT_EQ(r.out, "The update is still running in Ostrel.\n");
  auto reqs = sim.takeRequests();
  EXPECT_EQ(reqs.back(),
            R"({"method":"POST","path":"/v1/rule-sets/update","body":{"wait":false}})");

  r = sim.ctl({"rulesets", "refresh"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(firstLine(r.err), R"(ostrelctl rulesets: want update, not "refresh")");
}

TEST_F(Maintenance, GeoStatusAndUsage) {
  sim.answer(
      "/v1/geo-assets",
      R"({"files":[{"name":"geoip","url":"https://x/geoip.db","present":true,"size":2048,)"
      R"("updated_at":1700000000},{"name":"geosite","url":"","present":false,"size":0,"updated_at":0}]})");
  const std::string table =
      "NAME     PRESENT  SIZE      UPDATED              URL\n"
      "geoip    yes      2.00 KiB  2023-11-14 22:13:20  https://x/geoip.db\n"
      "geosite  no       -         -                    -\n";
  // With no subcommand, geo behaves like geo status. 2048 bytes show as "2.00 KiB"; an absent file
  // shows "-" for size, time and its empty URL.
  EXPECT_EQ(sim.ctl({"geo"}).out, table);
  EXPECT_EQ(sim.ctl({"geo", "status"}).out, table);
  sim.answer("/v1/geo-assets", R"({"files":[]})");
  EXPECT_EQ(sim.ctl({"geo"}).out, "No geo files.\n");
  // Clears the log so the empty check at the end covers only the usage cases.
  sim.takeRequests();

  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The update-only flags, file names given to status, wrongly cased names and unknown subcommands
  // are all rejected before any request.
  const Case cases[] = {
      {{"geo", "status", "--no-wait"},
       "ostrelctl geo: --only-missing and --no-wait go with geo update"},
      {{"geo", "--only-missing"}, "ostrelctl geo: --only-missing and --no-wait go with geo update"},
      {{"geo", "status", "geoip"}, R"(ostrelctl geo: unexpected argument "geoip")"},
      {{"geo", "update", "geoip", "GeoSite"},
       R"(ostrelctl geo: want geoip or geosite, not "GeoSite")"},
      {{"geo", "fetch"}, R"(ostrelctl geo: want status or update, not "fetch")"},
  };
  for (const auto& tc : cases) {
    Outcome r = sim.ctl(tc.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(firstLine(r.err), tc.first_line);
  }
  EXPECT_TRUE(sim.takeRequests().empty());
}

TEST_F(Maintenance, GeoUpdate) {
  sim.answer("/v1/geo-assets/update", R"({"files":[{"name":"geoip","ok":true}]})");
  // The repeated geoip is sent once, and --timeout 0 adds no timeout or wait member.
  Outcome r = sim.ctl({"geo", "update", "geoip", "geoip", "--timeout", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "NAME   RESULT\ngeoip  updated\n");
  r = sim.ctl({"geo", "update", "--only-missing", "--no-wait"});
  auto reqs = sim.takeRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0],
            R"({"method":"POST","path":"/v1/geo-assets/update","body":{"files":["geoip"]}})");
  EXPECT_EQ(
      reqs[1],
      R"({"method":"POST","path":"/v1/geo-assets/update","body":{"only_missing":true,"wait":false}})");

  sim.answer("/v1/geo-assets/update",
         R"({"files":[{"name":"geoip","ok":false,"error":"404"},)"
         R"({"name":"geosite","ok":true,"skipped":true},{"name":"x","ok":false}]})");
  r = sim.ctl({"geo", "update"});
  EXPECT_EQ(r.status, 1);
  // A failure without an error text prints "-"; a skipped file counts as no failure, hence 2 of 3.
  EXPECT_EQ(
      r.out,
      "NAME     RESULT\ngeoip    failed: 404\ngeosite  present, skipped\nx        failed: -\n");
  EXPECT_EQ(r.err, "error: 2 of 3 files failed to update\n");

  sim.answer("/v1/geo-assets/update", R"({"state":"downloading","files":[]})");
  r = sim.ctl({"geo", "update", "--no-wait"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "The downloads are still running in Ostrel; see them with: ostrelctl geo\n");
}

TEST_F(Maintenance, Restart) {
  sim.answer("/v1/restart", R"({"resume":true})");
  EXPECT_EQ(sim.ctl({"restart"}).out,
            "Ostrel is restarting; it starts the running profile again.\n");
  sim.answer("/v1/restart", R"({"resume":false})");
  EXPECT_EQ(sim.ctl({"restart"}).out, "Ostrel is restarting.\n");
  EXPECT_EQ(sim.takeRequests().back(), R"({"method":"POST","path":"/v1/restart"})");
}

TEST_F(Maintenance, ShutdownConfirmsOnATerminal) {
  // An empty pipe is not a terminal, so without --yes the command refuses and sends nothing.
  Outcome r = sim.ctl({"shutdown"});  // standard input: an empty pipe
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(firstLine(r.err),
            "ostrelctl shutdown: standard input is not a terminal to confirm on: add --yes to shut "
            "Ostrel down "
            "without asking");
  EXPECT_TRUE(sim.takeRequests().empty());

  // onTerminal runs on a pseudo-terminal, where the prompt and errors both land in r.out; an empty
  // answer means no.
  r = sim.onTerminal({"shutdown"}, "\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Shut Ostrel down? [y/N] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("error: not confirmed; Ostrel keeps running"), std::string::npos) << r.out;
  EXPECT_TRUE(sim.takeRequests().empty());

  sim.answer("/v1/shutdown", "{}");
  // "Y" and "yes" both confirm.
  r = sim.onTerminal({"shutdown"}, "Y\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Ostrel is exiting."), std::string::npos) << r.out;
  EXPECT_EQ(sim.takeRequests(),
            (std::vector<std::string>{R"({"method":"POST","path":"/v1/shutdown"})"}));

  // The deadline counts from the answer: a slow answer still gets the full --timeout.
  r = sim.onTerminal({"shutdown", "--timeout", "1s"}, "yes\n", std::chrono::milliseconds(1500));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Ostrel is exiting."), std::string::npos) << r.out;
}

TEST_F(Maintenance, ShutdownWithYesAndMissingKey) {
  Outcome r = sim.ctl({"shutdown", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Ostrel is exiting.\n");
  EXPECT_EQ(sim.takeRequests().size(), 1u);

  auto env = sim.env();
  env.erase("OSTREL_KEY");
  r = testing_proc::runProcess(OSTRELCTL_PATH, {"shutdown", "--yes"}, env);
  EXPECT_EQ(r.status, 2);
  // rfind from position 0 tests that stderr starts with the prefix; with no key the command exits
  // 2.
  EXPECT_EQ(r.err.rfind("ostrelctl: no key: ", 0), 0u) << r.err;
}

// Entry names without "." and "..", sorted so the comparison at the end is stable.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (auto* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Maintenance, KeygenPrintsOrWritesANewFileOnly) {
  // An empty environment: keygen needs neither a key nor the simulator.
  Outcome r = testing_proc::runProcess(OSTRELCTL_PATH, {"keygen", "--json"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  // 44 bytes: 43 characters from letters, digits, '-' and '_', then the newline at index 43.
  ASSERT_EQ(r.out.size(), 44u);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(
      r.out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      43u);
  // Each run makes a new key.
  EXPECT_NE(testing_proc::runProcess(OSTRELCTL_PATH, {"keygen"}, {}).out, r.out);

  std::string dir = sim.dir() + "/keys";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string path = dir + "/api.key";
  r = testing_proc::runProcess(OSTRELCTL_PATH, {"keygen", "-o", path}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote a new key to " + path + ".\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The key file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream written;
  written << std::ifstream(path).rdbuf();
  EXPECT_EQ(written.str().size(), 44u);
  // The key it wrote is one ostrelctl reads.
  auto env = sim.env();
  env.erase("OSTREL_KEY");
  env["OSTREL_KEY_FILE"] = path;
  r = testing_proc::runProcess(OSTRELCTL_PATH, {"status"}, env);
  // Exit 3, not the missing-key 2: the file was read and used, but the simulator rejects that key.
  EXPECT_EQ(r.status, 3) << r.err;  // a key, but not the simulator's

  r = testing_proc::runProcess(OSTRELCTL_PATH, {"keygen", "-o", path}, {});
  EXPECT_EQ(r.status, 3);
  // An existing file exits 3, and its content stays byte for byte the same.
  EXPECT_EQ(r.err, "error: " + path + " exists; keygen does not overwrite it\n");
  std::stringstream after;
  after << std::ifstream(path).rdbuf();
  EXPECT_EQ(after.str(), written.str());

  r = testing_proc::runProcess(OSTRELCTL_PATH, {"keygen", "-o", dir + "/missing/api.key"}, {});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "error: open " + dir + "/missing/api.key: no such file or directory\n");
  // The failed write into a missing directory left nothing behind beside api.key.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"api.key"});
}

}  // namespace
