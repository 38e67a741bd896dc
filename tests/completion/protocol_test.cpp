// The completion protocol, run as a process against the simulator: the
// candidates and directive for typed lines, with Ostrel answering and not.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/net.hpp"
#include "proc.hpp"

namespace {

using testing_proc::Outcome;
using testing_proc::SimFixture;
using Env = std::map<std::string, std::string>;
using Words = std::vector<std::string>;

// Each line is one candidate: the flag, a tab and its description, in the order the program prints
// them. Table cases append the directive line.
const std::string kConnectFlags =
    "--addr\tOstrel API host:port; $OSTREL_ADDR sets the default\n"
    "--group\tbest: pick from this group ID (default: the group Ostrel shows)\n"
    "--json\tprint the response body as JSON\n"
    "--key-file\tread the key from file instead of $OSTREL_KEY or $OSTREL_KEY_FILE\n"
    "--max-age\tbest: retest profiles whose latency result is older than this duration (default 1h; 0 retests "
    "all)\n"
    "--name\tbest: pick from the profiles whose names match this regex\n"
    "--no-wait\treturn at once instead of waiting for the profile to start\n"
    "--restart\trestart the profile if it already runs\n"
    "--timeout\tgive up after this duration; 0 waits as long as Ostrel may take\n";

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Switches sw;
    // The name "Tokyo\tA" holds a tab, and the expected candidate reads "3\tTokyo A": the tab
    // inside a name becomes a space, so each candidate line keeps only the one tab that separates
    // text from description.
    sw.canned["GET /v1/profiles"] = sim::Reply::ok(
        R"({"profiles":[{"id":3,"name":"Tokyo\tA","type":"vless"},{"id":4,"name":"Osaka"},{"id":12,"name":"Berlin"}]})");
    sw.canned["GET /v1/groups"] = sim::Reply::ok(
        R"({"groups":[{"id":1,"name":"Default","subscription":false},{"id":2,"name":"Provider","subscription":true}]})");
    sw.canned["GET /v1/routes"] = sim::Reply::ok(
        R"({"routes":[{"id":1,"name":"Default","active":false},{"id":5,"name":"Bypass","active":true}]})");
    sw.canned["GET /v1/tests"] = sim::Reply::ok(
        R"({"jobs":[{"id":7,"kind":"latency","state":"done"},{"id":8,"kind":"speed","state":"running"}]})");
    sw.canned["GET /v1/settings"] = sim::Reply::ok(
        R"({"settings":{"tun_mtu":9000,"kill_switch":true,"log_level":"info","remote_dns":"","test_url":null}})");
    sim.server().setSwitches(sw);
  }

  // The environment of a machine where Ostrel does not answer.
  Env silent() const {
    Env env = sim.env();
    // An address where no simulator listens.
    env["OSTREL_ADDR"] = "127.0.0.1:1";
    return env;
  }

  // Completes `words`; the protocol always exits 0 and writes nothing on
  // standard error.
  std::string complete(const Words& words, const Env& env) {
    Words args{"__complete"};
    args.insert(args.end(), words.begin(), words.end());
    Outcome r = testing_proc::runProcess(OSTRELCTL_PATH, args, env);
    // Every call checks these two things, so each table row also checks exit status 0 and an empty
    // standard error.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  std::string complete(const Words& words) { return complete(words, sim.env()); }

  SimFixture sim;
};

// Brackets each word so that empty words show in a failure message; {"connect", ""} prints
// "[connect][]".
std::string join(const Words& w) {
  std::string s;
  for (const auto& x : w) s += "[" + x + "]";
  return s;
}

TEST_F(Completion, Table) {
  struct Case {
    Words words;
    std::string want;
  };
  // Every answer ends with a directive line. The cases expect :2 for key files and for import's
  // "-", :4 for --state-dir, :1 for settings names ending in "=", and :0 otherwise. Rows also show
  // that IDs match by prefix ("1" gives only 12), that IDs and parts already on the line are not
  // offered again ("IP_lists" also removes ip-lists), and that --ids may come again while a given
  // --name does not. cancel offers only the running job, and "--" still lets the next word
  // complete.
  const Case cases[] = {
      {{"st"}, "status\tShow the connection state\n:0\n"},
      {{"nope", ""}, ":0\n"},
      {{"--json", "ver"}, "version\tPrint the version\n:0\n"},
      {{"connect", "l"}, "last\tthe profile that ran last\n:0\n"},
      {{"connect", ""},
       "last\tthe profile that ran last\nbest\tthe profile with the lowest latency\n3\tTokyo A\n4\tOsaka\n12\tBerlin\n:0\n"},
      {{"connect", "1"}, "12\tBerlin\n:0\n"},
      {{"connect", "-"}, kConnectFlags + ":0\n"},
      {{"connect", "--group", "3", ""}, "best\tthe profile with the lowest latency\n:0\n"},
      {{"connect", "--group", ""}, "1\tDefault\n2\tProvider\n:0\n"},
      {{"import", "-"},
       "--addr\tOstrel API host:port; $OSTREL_ADDR sets the default\n"
       "--group\timport into this group ID (default: the group Ostrel shows)\n"
       "--json\tprint the response body as JSON\n"
       "--key-file\tread the key from file instead of $OSTREL_KEY or $OSTREL_KEY_FILE\n"
       "--no-wait\treturn at once instead of waiting for the import\n"
       "--timeout\tgive up after this duration; 0 waits as long as Ostrel may take\n"
       "--url\tmake Ostrel download this http or https URL and import what it returns\n"
       "-\tstandard input\n:2\n"},
      {{"--key-file", ""}, ":2\n"},
      {{"web", "--state-dir", ""}, ":4\n"},
      {{"--key-file=~/k"}, ":2\n"},
      {{"backup", "create", "--parts", "profiles,r"}, "profiles,routes\trouting profiles and their rules\n:0\n"},
      {{"backup", "--parts=pro"}, "--parts=profiles\tgroups and profiles\n:0\n"},
      {{"backup", "--parts", "ip-"}, "ip-lists\tIP lists and IP scans\n:0\n"},
      {{"backup", "--json=false", "--parts", "otp,IP_lists,"},
       "otp,IP_lists,profiles\tgroups and profiles\notp,IP_lists,routes\trouting profiles and their rules\n"
       "otp,IP_lists,settings\tsettings\notp,IP_lists,icons\ticon files\n:0\n"},
      {{"sub", "--all", ""}, "update\tUpdate subscription groups\n:0\n"},
      {{"sub", "update", ""}, "2\tProvider\n:0\n"},
      {{"backup", "-o", "x", ""}, "create\tBack up to a file\n:0\n"},
      {{"backup", "restore", ""}, ":2\n"},
      {{"test", ""}, "latency\nip\nspeed\n:0\n"},
      {{"test", "latency", "--group", "3", ""}, ":0\n"},
      {{"test", "latency", "5", "--"},
       "--addr\tOstrel API host:port; $OSTREL_ADDR sets the default\n--json\tprint the response body as JSON\n"
       "--key-file\tread the key from file instead of $OSTREL_KEY or $OSTREL_KEY_FILE\n"
       "--no-wait\tstart the test and return at once\n"
       "--timeout\tgive up after this duration; 0 waits as long as Ostrel may take\n:0\n"},
      {{"test", "speed", "4", ""}, "3\tTokyo A\n12\tBerlin\n:0\n"},
      {{"profile", "rm", "3,"}, "3,4\tOsaka\n3,12\tBerlin\n:0\n"},
      {{"profiles", "--ids", "1", "--name", "x", "--i"}, "--ids\tonly these profiles, comma-separated IDs\n:0\n"},
      {{"profiles", "--ids", "1", "--name", "x", "--n"}, ":0\n"},
      {{"route", ""}, "1\tDefault\n5\tBypass (active)\n:0\n"},
      {{"job", ""}, "7\tlatency test, done\n8\tspeed test, running\n:0\n"},
      {{"cancel", ""}, "8\tspeed test\n:0\n"},
      {{"group", "rm", ""}, "1\tDefault\n2\tProvider\n:0\n"},
      {{"geo", "update", "geoip", ""}, "geosite\n:0\n"},
      {{"tun", "o"}, "on\noff\n:0\n"},
      {{"traffic", "--by", ""}, "profile\napp\n:0\n"},
      {{"web", "--tls=o"}, "--tls=on\n--tls=off\n:0\n"},
      {{"web", "--listen", ":1", ""}, ":0\n"},
      {{"completion", ""}, "bash\nzsh\nfish\npowershell\n:0\n"},
      {{"settings", "set", ""},
       "kill_switch=\ttrue\nlog_level=\tinfo\nremote_dns=\t\"\"\ntest_url=\tnull\ntun_mtu=\t9000\n:1\n"},
      {{"settings", "set", "kill_switch=true", "t"}, "test_url=\tnull\ntun_mtu=\t9000\n:1\n"},
      {{"settings", "set", "kill_switch="}, "kill_switch=true\nkill_switch=false\n:0\n"},
      {{"settings", "set", "tun_mtu="}, ":0\n"},
      {{"settings", "l"}, "log_level\tinfo\n:0\n"},
      {{"settings", "g"}, "get\tShow settings\n:0\n"},
      {{"call", "g"}, "get\n:0\n"},
      {{"call", "D"}, "DELETE\n:0\n"},
      {{"call", "GET", "/v1/st"}, "/v1/status\n/v1/stats/live\n/v1/stats/traffic\n:0\n"},
      {{"call", "get", "v1/s"}, "v1/status\nv1/stats/live\nv1/stats/traffic\nv1/settings\n:0\n"},
      {{"call", "PATCH", ""}, ":0\n"},
      {{"call", "GET", "/v1/status", ""}, ":0\n"},
      {{"help", "conn"}, "connect\tStart a profile: by ID, the last one, or the one with the lowest latency\n:0\n"},
      {{"help", "connect", ""}, ":0\n"},
      {{"--", "ver"}, "version\tPrint the version\n:0\n"},
      {{"call", "--", "-"}, ":0\n"},
  };
  for (const auto& tc : cases) EXPECT_EQ(complete(tc.words), tc.want) << join(tc.words);
}

TEST_F(Completion, CommandList) {
  // No words and a single empty word give the same list. 35 lines means 34 commands plus the
  // directive.
  std::string all = complete({});
  EXPECT_EQ(all, complete({""}));
  EXPECT_EQ(all.rfind("status\tShow the connection state\ngroups\tList the groups\n", 0), 0u) << all;
  EXPECT_TRUE(all.ends_with("version\tPrint the version\nhelp\tDescribe a command\n:0\n")) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 35);
  std::string help = complete({"help", ""});
  // 34 lines here: the list after "help" ends at version, leaving 33 commands plus the directive.
  EXPECT_TRUE(help.ends_with("version\tPrint the version\n:0\n")) << help;
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 34);
}

// "l" cannot begin an ID, so completing "connect l" sends no request. Only the settings completion
// asks Ostrel.
TEST_F(Completion, NoRequestForTextThatIsNoID) {
  sim.takeRequests();
  complete({"connect", "l"});
  complete({"settings", "--json", ""});
  EXPECT_EQ(sim.takeRequests().size(), 1u);  // the settings, once
}

TEST_F(Completion, WithoutOstrel) {
  const Env env = silent();
  EXPECT_EQ(complete({"connect", ""}, env),
            "last\tthe profile that ran last\nbest\tthe profile with the lowest latency\n:0\n");
  EXPECT_EQ(complete({"settings", "set", "kill_switch="}, env), "kill_switch=true\nkill_switch=false\n:0\n");
  EXPECT_EQ(complete({"settings", "set", "tun_mtu="}, env), ":0\n");
  // Names already on the line drop out, so tun_ipv6 is missing from the tun_ list.
  std::string names = complete({"settings", "set", "tun_ipv6=true", "tun_"}, env);
  EXPECT_EQ(names,
            "tun_auto_redirect=\ntun_ipv4_cidr=\ntun_ipv6_cidr=\ntun_mtu=\ntun_strict_route=\n:1\n");
  // Without Ostrel the names still come: 30 lines means 29 names plus the directive, with no
  // values as descriptions.
  std::string all = complete({"settings", "get", ""}, env);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 30) << all;
  EXPECT_EQ(all.rfind("clash_api_port\nclash_listen_addr\ndirect_dns\n", 0), 0u) << all;
}

TEST_F(Completion, OstrelSilentPastTheDeadline) {
  // Connections are taken into the backlog and never answered: only the
  // completion's own deadline ends the wait for the handshake.
  auto mute = base::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(mute);
  Env env = sim.env();
  env["OSTREL_ADDR"] = mute->address();
  EXPECT_EQ(complete({"connect", ""}, env),
            "last\tthe profile that ran last\nbest\tthe profile with the lowest latency\n:0\n");
  // The built-in names still complete after the handshake wait ends.
  EXPECT_EQ(complete({"settings", "set", "ntp_e"}, env), "ntp_enabled=\n:1\n");
}

TEST_F(Completion, KeyAndAddressFromTheLine) {
  // The environment carries no key and points at the silent address. Completion must therefore
  // take --addr and --key-file from the typed line, before or after the command, with "~/" taken
  // against HOME.
  Env env{{"PATH", "/usr/bin:/bin"}, {"HOME", sim.dir()}, {"OSTREL_ADDR", "127.0.0.1:1"}};
  const std::string ids = "3\tTokyo A\n4\tOsaka\n12\tBerlin\n:0\n";
  EXPECT_EQ(complete({"--addr", sim.addr(), "--key-file", "~/api.key", "clear", ""}, env), ids);
  EXPECT_EQ(complete({"--addr=" + sim.addr(), "clear", "--key-file=" + sim.keyFile(), ""}, env), ids);
  EXPECT_EQ(complete({"--key-file", sim.keyFile(), "clear", ""}, env), ":0\n");  // still the silent address
}

TEST_F(Completion, KeyFileThatIsNoRegularFile) {
  // A FIFO would block the reader forever; a directory cannot be read.
  std::string fifo = sim.dir() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Env env = sim.env();
  env.erase("OSTREL_KEY");
  for (const auto& file : {fifo, sim.dir()}) {
    env["OSTREL_KEY_FILE"] = file;
    EXPECT_EQ(complete({"clear", ""}, env), ":0\n") << file;
    // The same refusal holds whether the file comes from OSTREL_KEY_FILE or from --key-file on the
    // line.
    EXPECT_EQ(complete({"--key-file", file, "clear", ""}, sim.env()), ":0\n") << file;
  }
  // A regular key file in the same variable completes normally, so the empty answers above come
  // from the file type alone.
  env["OSTREL_KEY_FILE"] = sim.keyFile();
  EXPECT_EQ(complete({"clear", ""}, env), "3\tTokyo A\n4\tOsaka\n12\tBerlin\n:0\n");
}

TEST_F(Completion, MalformedListsGiveNoCandidates) {
  sim::Switches sw;
  // A string ID, an error reply and a body that is an array rather than an object each give only
  // the directive, with no partial list.
  sw.canned["GET /v1/profiles"] = sim::Reply::ok(R"({"profiles":[{"id":"x"}]})");
  sw.canned["GET /v1/groups"] = sim::Reply::error(500, "internal", "boom");
  sw.canned["GET /v1/routes"] = sim::Reply::ok("[1,2]");
  sim.server().setSwitches(sw);
  EXPECT_EQ(complete({"clear", ""}), ":0\n");
  EXPECT_EQ(complete({"group", "rm", ""}), ":0\n");
  EXPECT_EQ(complete({"route", ""}), ":0\n");
}

std::string readFile(const std::string& path) {
  // Reads the whole file as bytes. A missing file yields "", which the caller's ASSERT_FALSE turns
  // into a failure.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(Completion, ScriptsPrintedAsEmbedded) {
  const std::pair<std::string, std::string> shells[] = {
      {"bash", "ostrelctl.bash"}, {"zsh", "ostrelctl.zsh"}, {"fish", "ostrelctl.fish"}, {"powershell", "ostrelctl.ps1"}};
  for (const auto& [shell, file] : shells) {
    std::string want = readFile(std::string(COMPLETIONS_DIR) + "/" + file);
    ASSERT_FALSE(want.empty()) << file;
    // The printed script must match the shipped file byte for byte, and --json must not change it.
    EXPECT_EQ(sim.ctl({"completion", shell}).out, want) << shell;
    EXPECT_EQ(sim.ctl({"--json", "completion", shell}).out, want) << shell;
  }
  // The shell name is case-sensitive: "Bash" exits 2, prints nothing on standard output and gives
  // the usage on standard error. A missing name also exits 2.
  Outcome r = sim.ctl({"completion", "Bash"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "ostrelctl completion: want bash, zsh, fish or powershell, not \"Bash\"\n"
            "Usage: ostrelctl completion bash | zsh | fish | powershell\n");
  EXPECT_EQ(sim.ctl({"completion"}).status, 2);
}

}  // namespace
