// The command-line frame, run as a process against the simulator.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "proc.hpp"

namespace {

using testing_proc::Outcome;
using testing_proc::SimFixture;

// The flag listing that usage must contain; {ADDR} becomes the simulator's address, because
// $OSTREL_ADDR sets the shown default.
const std::string kGlobalFlags =
    "  -addr host:port\n"
    "    \tOstrel API host:port; $OSTREL_ADDR sets the default (default \"{ADDR}\")\n"
    "  -json\n"
    "    \tprint the response body as JSON\n"
    "  -key-file file\n"
    "    \tread the key from file instead of $OSTREL_KEY or $OSTREL_KEY_FILE\n"
    "  -timeout duration\n"
    "    \tgive up after this duration; 0 waits as long as Ostrel may take (default 30s)\n";

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` cannot loop.
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

class CliFrame : public ::testing::Test {
 protected:
  SimFixture sim;
  std::string mainUsage() const {
    return "ostrelctl controls Ostrel through the Ostrel API.\n\nUsage: ostrelctl [flags] <command> [arguments]\n";
  }
};

// No arguments print usage to standard error with 2, "help" prints it to standard output with 0,
// and -h or --help print it to standard error with 0; the other stream stays empty each time.
TEST_F(CliFrame, MainUsageWhereAndWithWhichStatus) {
  struct Case {
    std::vector<std::string> args;
    bool on_stdout;
    int status;
  };
  for (const auto& tc : {Case{{}, false, 2}, Case{{"help"}, true, 0}, Case{{"-h"}, false, 0},
                         Case{{"--help"}, false, 0}}) {
    Outcome r = sim.ctl(tc.args);
    const std::string& shown = tc.on_stdout ? r.out : r.err;
    EXPECT_EQ(r.status, tc.status);
    EXPECT_TRUE((tc.on_stdout ? r.err : r.out).empty());
    // rfind(x, 0) == 0 is a starts-with test.
    EXPECT_EQ(shown.rfind(mainUsage(), 0), 0u) << shown;
    EXPECT_NE(shown.find("  status      Show the connection state.\n  groups      List the groups.\n"),
              std::string::npos);
    EXPECT_NE(shown.find("  completion  Print a shell completion script.\n  version     Print the version.\n"),
              std::string::npos);
    EXPECT_NE(shown.find("Flags (also accepted after the command):\n" + replaceAll(kGlobalFlags, "{ADDR}", sim.addr()) +
                         "\nRun 'ostrelctl help <command>' for the arguments of a command.\n"),
              std::string::npos)
        << shown;
  }
  EXPECT_TRUE(sim.takeRequests().empty());
}

TEST_F(CliFrame, CommandHelp) {
  Outcome r = sim.ctl({"help", "call"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Usage: ostrelctl call <METHOD> <PATH> [key=value ...] [--body JSON]\n\n"
            "Send any request and print the response body.\n\n"
            "Flags:\n"
            "  -body JSON\n"
            "    \tthe request body, as JSON\n\n"
            "The global flags --addr, --key-file, --json and --timeout work here too; see 'ostrelctl help'.\n");
  r = sim.ctl({"help", "connect"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: ostrelctl connect <id> | last | best [--group N]", 0), 0u);
  std::string flags;  // the flag names of the listing, in order
  // Each flag line starts with "\n  -", and the name runs from 4 characters after it to the next
  // space or newline: "\n  -group N" gives "group".
  for (std::size_t p = r.out.find("\n  -"); p != std::string::npos; p = r.out.find("\n  -", p + 1))
    flags += r.out.substr(p + 4, r.out.find_first_of(" \n", p + 4) - p - 4) + ",";
  EXPECT_EQ(flags, "group,max-age,name,no-wait,restart,");
  EXPECT_NE(r.out.find("\n\nThe global flags --addr, --key-file, --json and --timeout work here too"), std::string::npos);
  // Asking a command for -h puts its help on standard error with status 0.
  r = sim.ctl({"version", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Usage: ostrelctl version\n\nPrint the version.\n\n"
            "The global flags --addr, --key-file, --json and --timeout work here too; see 'ostrelctl help'.\n");
}

// Every usage error exits with 2, prints nothing on standard output and sends nothing.
TEST_F(CliFrame, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exact, or a prefix when it ends in "…"
  };
  const Case cases[] = {
      {{"help", "nope"}, "ostrelctl: unknown command \"nope\"\n"},
      {{"nope"}, "ostrelctl: unknown command \"nope\"; run 'ostrelctl help' for the list\n"},
      {{"version", "extra"}, "ostrelctl version: unexpected argument \"extra\"\nUsage: ostrelctl version\n"},
      {{"call", "GET"}, "ostrelctl call: missing argument\nUsage: ostrelctl call <METHOD> <PATH> [key=value ...] [--body JSON]\n"},
      {{"call", "GET", "/v1/logs", "limit"},
       "ostrelctl call: want query parameters as key=value, not \"limit\"\nUsage: ostrelctl call <METHOD> <PATH> [key=value ...] [--body JSON]\n"},
      {{"call", "GET", "/v1/logs", "=x"},
       "ostrelctl call: want query parameters as key=value, not \"=x\"\nUsage: ostrelctl call <METHOD> <PATH> [key=value ...] [--body JSON]\n"},
      {{"call", "--body", "{", "POST", "/v1/x"},
       "ostrelctl call: --body is not valid JSON\nUsage: ostrelctl call <METHOD> <PATH> [key=value ...] [--body JSON]\n"},
      {{"--timeout", "x", "version"}, "invalid value \"x\" for flag -timeout: parse error\nostrelctl controls…"},
      {{"version", "--nope"}, "flag provided but not defined: -nope\nUsage: ostrelctl version\n…"},
      {{"version", "--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error\n…"},
      {{"call", "GET", "/x", "--body"}, "flag needs an argument: -body\nUsage: ostrelctl call…"},
      {{"---x", "version"}, "bad flag syntax: ---x\n…"},
  };
  for (const auto& tc : cases) {
    Outcome r = sim.ctl(tc.args);
    EXPECT_EQ(r.status, 2) << tc.args[0];
    EXPECT_TRUE(r.out.empty());
    // "…" is three bytes in UTF-8, so such a case compares only the text before it as a prefix.
    if (tc.err.size() >= 3 && tc.err.compare(tc.err.size() - 3, 3, "…") == 0)
      EXPECT_EQ(r.err.rfind(tc.err.substr(0, tc.err.size() - 3), 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, tc.err);
  }
  EXPECT_TRUE(sim.takeRequests().empty());
}

// A timeout near the largest duration is a deadline that never comes, not
// one that has passed already.
TEST_F(CliFrame, HugeTimeoutWaitsAsLongAsNeeded) {
  // 2562047h47m16.854775807s is 2^63 − 1 nanoseconds, the most a signed 64-bit count of
  // nanoseconds holds, so adding it to the current time would overflow.
  for (const char* timeout : {"2562047h", "2562047h47m16.854775807s"}) {
    for (const char* command : {"status", "version"}) {
      Outcome r = sim.ctl({"--timeout", timeout, command});
      EXPECT_EQ(r.status, 0) << timeout << " " << command << ": " << r.err;
    }
  }
}

TEST_F(CliFrame, KeyResolution) {
  std::ofstream(sim.dir() + "/bad.key") << "not a key\n";
  ASSERT_EQ(::mkfifo((sim.dir() + "/fifo.key").c_str(), 0600), 0);
  auto env = [&](std::map<std::string, std::string> extra) {
    // Only OSTREL_ADDR plus each case's own variables, so no key reaches the command but the one a
    // case gives.
    std::map<std::string, std::string> e{{"OSTREL_ADDR", sim.addr()}};
    e.insert(extra.begin(), extra.end());
    return e;
  };
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> extra_args;
    std::string err;
    int status;
  };
  const std::string noKey =
      "ostrelctl: no key: set OSTREL_KEY or OSTREL_KEY_FILE, or pass --key-file. In Ostrel, Preferences > "
      "Integration Settings > Ostrel API > Copy for scripts copies OSTREL_ADDR and OSTREL_KEY; for headless "
      "Ostrel, eval the output of Ostrel --print-connection, or under sudo pass --key-file\n";
  // --key-file beats OSTREL_KEY, and OSTREL_KEY is taken before OSTREL_KEY_FILE, so a junk
  // OSTREL_KEY fails even next to a good file; a directory in CREDENTIALS_DIRECTORY that does not
  // exist counts as no key.
  const Case cases[] = {
      {env({{"OSTREL_KEY", sim.keyText()}}), {}, "", 0},
      {env({{"OSTREL_KEY_FILE", sim.keyFile()}}), {}, "", 0},
      {env({{"CREDENTIALS_DIRECTORY", sim.dir()}}), {}, "", 0},
      {env({{"OSTREL_KEY", "junk"}}), {"--key-file", sim.keyFile()}, "", 0},
      {env({{"OSTREL_KEY", "junk"}, {"OSTREL_KEY_FILE", sim.keyFile()}}),
       {},
       "ostrelctl: OSTREL_KEY does not hold a valid key: want the 43-character text that Ostrel "
       "shows\n",
       2},
      {env({}),
       {"--key-file", sim.dir() + "/missing"},
       "ostrelctl: read key: open " + sim.dir() + "/missing: no such file or directory\n",
       2},
      {env({{"OSTREL_KEY_FILE", sim.dir() + "/bad.key"}}),
       {},
       "ostrelctl: invalid key in " + sim.dir() +
           "/bad.key: want the 43-character base64url text that Ostrel shows\n",
       2},
      // A FIFO would block the open, a device would be read without end.
      {env({}),
       {"--key-file", sim.dir() + "/fifo.key"},
       "ostrelctl: read key: " + sim.dir() + "/fifo.key is a FIFO, not a regular file\n",
       2},
      {env({{"OSTREL_KEY_FILE", "/dev/zero"}}),
       {},
       "ostrelctl: read key: /dev/zero is a device, not a regular file\n",
       2},
      {env({{"CREDENTIALS_DIRECTORY", sim.dir() + "/none"}}), {}, noKey, 2},
      {env({}), {}, noKey, 2},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = tc.extra_args;
    args.insert(args.end(), {"call", "GET", "/v1/status"});
    Outcome r = testing_proc::runProcess(OSTRELCTL_PATH, args, tc.env);
    EXPECT_EQ(r.status, tc.status) << r.err;
    EXPECT_EQ(r.err, tc.err);
    // Exactly one request on success and none when the key is refused.
    EXPECT_EQ(sim.takeRequests().size(), tc.status == 0 ? 1u : 0u);
  }
}

TEST_F(CliFrame, CallSendsAndPrintsJSON) {
  sim::Reply reply;
  reply.raw_envelope = R"({"status":200,"body":{"a":[1,{}],"n":1e3,"s":"\u003c"}})";
  sim::Switches sw;
  sw.canned["/v1/thing"] = reply;
  sim.server().setSwitches(sw);
  // The method is uppercased, the missing leading slash is added, the later b=2 wins, a value is
  // split at its first '=', and --timeout is accepted after the command.
  Outcome r = sim.ctl({"call", "get", "v1/thing", "b=1", "a=x=y", "b=2", "--timeout", "45s"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"n\": 1e3,\n  \"s\": \"\\u003c\"\n}\n");
  auto reqs = sim.takeRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], R"({"method":"GET","path":"/v1/thing","query":{"a":"x=y","b":"2"}})");

  r = sim.ctl({"--json", "call", "POST", "/v1/thing", "--body", R"({"x": [1, 2]})"});
  // The --body JSON is sent compacted.
  EXPECT_EQ(sim.takeRequests().at(0), R"({"method":"POST","path":"/v1/thing","body":{"x":[1,2]}})");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(CliFrame, ErrorRendering) {
  sim::Switches sw;
  sw.canned["/v1/bad"] = sim::Reply::error(404, "not_found", "no\nsuch\tthing\x7f");
  auto raw = [](const std::string& envelope) {
    sim::Reply r;
    r.raw_envelope = envelope;
    return r;
  };
  sw.canned["/v1/moved"] = raw(R"({"status":302})");
  // Error answers that say nothing but their status.
  sw.canned["/v1/bare500"] = raw(R"({"status":500})");
  sw.canned["/v1/empty503"] = raw(R"({"status":503,"error":{}})");
  sw.canned["/v1/bare599"] = raw(R"({"status":599,"body":{}})");
  sim.server().setSwitches(sw);
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"call", "GET", "/v1/bad"}, "error: not_found: no such thing \n", 1},
      {{"call", "GET", "/v1/moved"}, "error: unexpected status 302 from Ostrel\n", 3},
      {{"call", "GET", "/v1/bare500"}, "error: Ostrel answered 500 Internal Server Error\n", 1},
      {{"call", "GET", "/v1/empty503"}, "error: Ostrel answered 503 Service Unavailable\n", 1},
      {{"call", "GET", "/v1/bare599"}, "error: Ostrel answered 599\n", 1},
      {{"call", "GET", "/v1/status?x=1"},
       "error: invalid path \"/v1/status?x=1\": want a path such as /v1/status, without a query "
       "string\n",
       3},
      {{"--addr", "127.0.0.1:1", "call", "GET", "/v1/status"},
       "error: dial tcp 127.0.0.1:1: connect: connection refused\nIs Ostrel running, with the "
       "Ostrel API enabled for 127.0.0.1:1?\n",
       3},
  };
  for (const auto& tc : cases) {
    Outcome r = sim.ctl(tc.args);
    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(r.status, tc.status);
  }
}

TEST_F(CliFrame, PortsOutOfRangeAreUsageErrors) {
  // The system's lookup would have taken 99999 as port 34463.
  for (std::string addr : {"127.0.0.1:99999", "127.0.0.1:65536", "[::1]:-1", "127.0.0.1:0x50"}) {
    // The port is what follows the last colon, so "[::1]:-1" gives "-1"; a hex "0x50" is refused
    // as well.
    std::string port = addr.substr(addr.rfind(':') + 1);
    Outcome r = sim.ctl({"--addr", addr, "status"});
    EXPECT_EQ(r.status, 2) << addr;
    EXPECT_EQ(r.err, "ostrelctl: --addr \"" + addr + "\": port \"" + port +
                         "\" is not a number from 0 to 65535\n");
  }
  EXPECT_TRUE(sim.takeRequests().empty());

  // The simulator checks --listen by the same rule.
  Outcome r = testing_proc::runProcess(OSTREL_SIM_PATH, {"--listen", "127.0.0.1:99999"}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      r.err.rfind(
          "ostrel-sim: --listen 127.0.0.1:99999: port \"99999\" is not a number from 0 to 65535\n"
          "usage: ostrel-sim",
          0),
      0u)
      << r.err;
}

TEST_F(CliFrame, WrongKeyGetsTheLongAdvice) {
  auto env = sim.env();
  // A key of the right form but the wrong value: Ostrel closes the connection, and the command
  // exits with 3.
  env["OSTREL_KEY"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  Outcome r = testing_proc::runProcess(OSTRELCTL_PATH, {"call", "GET", "/v1/status"}, env);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("error: Ostrel closed the connection without a response: the key is probably wrong.", 0), 0u);
  EXPECT_EQ(r.err.back(), '\n');
}

// Output that cannot be written fails the run, help included; when the
// failed stream is standard error, the status alone can tell.
TEST_F(CliFrame, FailedOutputWritesExit3) {
  struct Case {
    std::string redirect;
    std::vector<std::string> args;
    std::string err;
  };
  // /dev/full fails every write with no space left on the device.
  const std::string full = "error: write /dev/stdout: no space left on device\n";
  const Case cases[] = {
      {">/dev/full", {"help"}, full},    {">/dev/full", {"help", "backup"}, full},
      {">/dev/full", {"version"}, full}, {">/dev/full", {"call", "GET", "/v1/status"}, full},
      {"2>/dev/full", {"-h"}, ""},       {"2>/dev/full", {"backup", "-h"}, ""},
  };
  for (const auto& tc : cases) {
    // A shell applies the redirect; $0 is the binary and "$@" its arguments.
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" " + tc.redirect, OSTRELCTL_PATH};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    Outcome r = testing_proc::runProcess("/bin/sh", args, sim.env());
    EXPECT_EQ(r.status, 3) << tc.args[0] << " " << tc.redirect;
    // With standard error on /dev/full nothing can be read there, so err stays empty and the
    // status alone shows the failure.
    EXPECT_EQ(r.err, tc.err);
  }
}

TEST_F(CliFrame, Version) {
  // --json before or after the command changes nothing: each run prints the plain "ostrelctl "
  // line.
  for (auto args : {std::vector<std::string>{"version"}, {"--json", "version"}, {"version", "--json"}}) {
    Outcome r = sim.ctl(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("ostrelctl ", 0), 0u);
    EXPECT_EQ(r.out.back(), '\n');
  }
}

}  // namespace
