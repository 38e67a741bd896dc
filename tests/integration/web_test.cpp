// ostrelctl web as a process against the simulator, driven by curl over
// HTTP/1.1 and HTTP/2 and by raw sockets: settings, routing, security
// headers, sign-in, the password watcher, connection limits and shutdown.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "child.hpp"
#include "gateway.hpp"
#include "proc.hpp"

namespace {

using namespace std::chrono_literals;
using testing_proc::Child;
using testing_proc::closedWithin;
using testing_proc::connectFrom;
using testing_proc::Env;
using testing_proc::Gateway;
using testing_proc::Outcome;
using testing_proc::Reply;
using testing_proc::Signin;
using Clock = std::chrono::steady_clock;

class Web : public ::testing::Test {
 protected:
  // Commands that refuse before reading their input close the pipe early.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  // Runs ostrelctl with the simulator's environment and OSTREL_WEB_STATE_DIR set to a web folder
  // under the simulator directory. Entries in more are applied last, so a test can replace or
  // blank any of those variables. input is fed to standard input.
  Outcome web(const std::vector<std::string>& args, Env more = {}, const std::string& input = "") {
    Env env = sim.env();
    env["OSTREL_WEB_STATE_DIR"] = sim.dir() + "/web";
    // Applied after the defaults so that a caller's value wins on any clashing key.
    for (auto& [k, v] : more) env[k] = v;
    return testing_proc::runProcess(OSTRELCTL_PATH, args, env, input);
  }
  testing_proc::SimFixture sim;
};

// Each case must exit with status 2 and print nothing on standard output. Its message on standard
// error must name the flag or environment variable the bad value came from.
TEST_F(Web, SettingsAreCheckedAndNameTheirSource) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  const Case cases[] = {
      {{"web", "passwd", "--listen", "9000", "--tls", "on", "--state-dir", "/tmp/x"},
       {},
       "ostrelctl web: --listen, --tls does not go with passwd\n"},
      // Set before the subcommand and empty still counts; global flags fit.
      {{"web", "--password-file=", "--timeout", "5s", "passwd", "--json", "--state-dir", "/tmp/x"},
       {},
       "ostrelctl web: --password-file does not go with passwd\n"},
      {{"web", "status"}, {}, "unexpected argument \"status\": the only subcommand is passwd\n"},
      {{"web", "--tls", "off", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
       {},
       "--tls-cert gives a certificate, but --tls turns TLS off\n"},
      {{"web"},
       {{"OSTREL_WEB_TLS", "OFF"},
        {"OSTREL_WEB_TLS_CERT", "c.pem"},
        {"OSTREL_WEB_TLS_KEY", "k.pem"}},
       "OSTREL_WEB_TLS_CERT gives a certificate, but OSTREL_WEB_TLS turns TLS off\n"},
      {{"web", "--tls", "sometimes"}, {}, "--tls: want auto, on or off, not \"sometimes\"\n"},
      {{"web"},
       {{"OSTREL_WEB_TLS", "maybe"}},
       "OSTREL_WEB_TLS: want auto, on or off, not \"maybe\"\n"},
      {{"web", "--tls-key", "k.pem"},
       {},
       "--tls-key needs a certificate too: --tls-cert or OSTREL_WEB_TLS_CERT\n"},
      {{"web", "--listen", "localhost:9096"},
       {},
       "--listen: \"localhost\" is not an IP address; host names are not accepted\n"},
      {{"web"},
       {{"OSTREL_WEB_LISTEN", "::1:9096"}},
       "OSTREL_WEB_LISTEN: \"::1:9096\": write an IPv6 address in brackets, as in [::1]:9096\n"},
      {{"web", "--allow-host", "a/b"}, {}, "\"a/b\" is not a host name\n"},
      {{"web", "passwd"},
       {{"OSTREL_WEB_PASSWORD_FILE", "/run/secrets/pw"}},
       "OSTREL_WEB_PASSWORD_FILE is set, so the web UI takes its password from /run/secrets/pw: "
       "change that file instead\n"},
  };
  for (const auto& tc : cases) {
    // The piped password is long enough, so a refusal here can only come from the settings.
    Outcome r = web(tc.args, tc.env, "a good password\n");
    EXPECT_EQ(r.status, 2) << tc.err << r.err;
    EXPECT_NE(r.err.find(tc.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No case may get as far as saving the piped password, so the state folder must still have no
  // password file.
  EXPECT_FALSE(std::filesystem::exists(sim.dir() + "/web/password"));
}

TEST_F(Web, PasswdTakesOneLineFromAPipe) {
  // Seven characters is one short of the eight-character minimum.
  Outcome shortOne = web({"web", "passwd"}, {}, "1234567\n");
  EXPECT_EQ(shortOne.status, 2);
  EXPECT_NE(shortOne.err.find("the password needs at least 8 characters"), std::string::npos);

  // STATE_DIRECTORY's first path is the state directory.
  std::string dir = sim.dir() + "/svc";
  // Runs without the fixture's environment: only STATE_DIRECTORY and PATH are set, and --addr
  // names a port with no listener. Saving the password must therefore not need Ostrel. Only the
  // first piped line is taken.
  Outcome r = testing_proc::runProcess(
      OSTRELCTL_PATH, {"web", "passwd", "--addr", "127.0.0.1:1", "--timeout", "3s"},
      {{"STATE_DIRECTORY", dir + ":/nonexistent"}, {"PATH", "/usr/bin:/bin"}},
      "  spaced out  \r\nsecond line\n");
  // The message promises that a running gateway notices the new file within 5 seconds; the watcher
  // test below waits 5.5 seconds on that basis.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "ostrelctl web: saved the new password in " + dir +
                       "; a running ostrelctl web signs every session out within 5 seconds\n");
  ASSERT_TRUE(std::filesystem::exists(dir + "/password"));

  // The gateway must reuse the saved file instead of creating a password, which is why gw.password
  // stays empty.
  Gateway gw(sim, {"--state-dir", dir});
  EXPECT_EQ(gw.password, "");  // none created
  // The leading and trailing spaces belong to the password; only the line ending was dropped.
  EXPECT_EQ(gw.login("  spaced out  ").status, 200);
  EXPECT_EQ(gw.login("spaced out").status, 401);
}

// What the systemd unit hands the gateway, and nothing more: the key as the
// credential api.key, the state folder in STATE_DIRECTORY.
TEST_F(Web, RunsOnWhatItsServiceUnitGivesIt) {
  std::string state = sim.dir() + "/service-state";
  // Blanking OSTREL_KEY and OSTREL_WEB_STATE_DIR leaves the credentials folder as the only source
  // of the key and STATE_DIRECTORY as the only source of the state folder.
  Gateway gw(sim, {},
             {{"OSTREL_KEY", ""},
              {"OSTREL_WEB_STATE_DIR", ""},
              {"CREDENTIALS_DIRECTORY", sim.dir()},  // holds api.key
              {"STATE_DIRECTORY", state}});
  EXPECT_TRUE(std::filesystem::exists(state + "/password"));
  // Masked to the permission bits, the folder must be exactly 0700, owner only.
  EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // A signed-in status call proves that the key read from the credentials folder reaches the
  // simulator.
  Reply r = gw.curl(Gateway::with(gw.signIn()), "/api/v1/status");
  EXPECT_EQ(r.status, 200) << r.head << r.body;
}

// Under systemd standard error is the journal, which keeps what it gets: the
// first password goes to an owner-only file that the next password removes.
TEST_F(Web, FirstPasswordStaysOutOfTheJournal) {
  // Setting JOURNAL_STREAM is what this test relies on to make the gateway treat standard error as
  // the journal.
  Gateway gw(sim, {}, {{"JOURNAL_STREAM", "@stderr"}});
  std::string kept = gw.state() + "/first-password";
  EXPECT_EQ(gw.password, "");
  EXPECT_NE(gw.child().err.find("ostrelctl web: created the web UI password in " + kept +
                                " (not shown here: this log is the system journal)\n"),
            std::string::npos)
      << gw.child().err;
  ASSERT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string password;
  std::getline(std::ifstream(kept), password);
  // 23 characters, the same length as the printed password pattern in the next test.
  ASSERT_EQ(password.size(), 23u);
  // The password itself must appear nowhere on standard error.
  EXPECT_EQ(gw.child().err.find(password), std::string::npos);
  gw.password = password;
  Signin s = gw.signIn();
  std::string body = R"({"current":")" + password + R"(","new":"a new password"})";
  // A successful change through the UI is what must remove first-password.
  EXPECT_EQ(gw.curl(Gateway::with(s, {"-X", "POST", "--data-binary", body}), "/auth/password").status,
            204);
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(Web, StartsWithItsLinesInOrderAndRemovesLeftovers) {
  // Seeds the state folder with leftovers. The three dot-prefixed temporary names must be gone
  // once the gateway is up. keep is not one of those names, so it must stay.
  std::filesystem::create_directories(sim.dir() + "/web");
  for (const char* name : {".backup-1", ".restore-2", ".password-3", "keep"})
    std::ofstream(sim.dir() + "/web/" + name) << "x";
  Gateway gw(sim, {"--tls", "on"});
  // The first line reports the canonical path; the TLS line uses gw.state() as given.
  std::string dir = std::filesystem::canonical(gw.state()).string();
  // The whole of standard error must match in this order. First the mode change from 0755 to 0700,
  // then the generated password and its hint. Next come the certificate and its fingerprint as 32
  // colon-separated hex bytes, and last the https address.
  std::regex lines(
      "ostrelctl web: made the state directory " + dir +
      " private: mode 0700, was 0755\n"
      "ostrelctl web: created the web UI password: [A-Za-z0-9-]{23}\n"
      "ostrelctl web: change it with 'ostrelctl web passwd'\n"
      "ostrelctl web: created a self-signed TLS certificate in " +
      gw.state() +
      "/tls\n"
      "ostrelctl web: TLS certificate SHA-256 fingerprint: ([0-9A-F]{2}:){31}[0-9A-F]{2}\n"
      "ostrelctl web: serving on https://127.0.0.1:" +
      std::to_string(gw.port()) + "/ for Ostrel at " + sim.addr() + "\n");
  EXPECT_TRUE(std::regex_match(gw.child().err, lines)) << gw.child().err;
  EXPECT_EQ(gw.child().out, "");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(gw.state()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // After start-up only the new password and tls entries sit beside keep.
  EXPECT_EQ(left, (std::vector<std::string>{"keep", "password", "tls"})) << dir;
}

TEST_F(Web, RoutesAndHeadersOverBothProtocols) {
  Gateway gw(sim, {"--tls", "on"});
  Signin s = gw.signIn();
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    Reply page = gw.curl({proto}, "/");
    EXPECT_EQ(page.status, 200);
    // The status line must show the protocol that the flag asked for.
    EXPECT_EQ(page.head.substr(0, 6), std::string(proto) == "--http2" ? "HTTP/2" : "HTTP/1");
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(page.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    // The page carries no Last-Modified value, in line with Cache-Control: no-store.
    EXPECT_EQ(page.header("Last-Modified"), "");
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    struct Case {
      std::vector<std::string> args;
      std::string path;
      int status;
      std::string body;  // a part of it
    };
    // The table covers several groups. A POST to the page gets 405. Unknown pages get 404,
    // including a dot-dot path sent unchanged. API and auth calls without a session get a 401 JSON
    // error, while unknown API paths with a session get 404. The rest are method checks, a
    // cross-site POST refused with 403, an unknown Host refused with 421, and /auth/state
    // answering without sign-in.
    const Case cases[] = {
        {{"-X", "POST"}, "/", 405, "405 method not allowed\n"},
        {{}, "/views/", 404, "404 page not found\n"},
        {{"--path-as-is"}, "/a/../index.html", 404, "404 page not found\n"},
        {{}, "/auth", 404, "404 page not found\n"},
        {{},
         "/api/v2/status",
         401,
         R"({"error":{"code":"unauthenticated","message":"Sign in first"}})"},
        {{}, "/api/v1", 401, "Sign in first"},
        {Gateway::with(s), "/api/v2/status", 404,
         R"({"error":{"code":"not_found","message":"Unknown path"}})"},
        {Gateway::with(s), "/api/v1", 404, "Unknown path"},
        {{}, "/auth/logout", 401, "Sign in first"},
        {Gateway::with(s), "/auth/logout", 405, R"("message":"Use POST")"},
        {Gateway::with(s, {"-I"}), "/api/events", 405, ""},
        {Gateway::with(s, {"-X", "POST", "-H", "Origin: https://evil.example"}), "/auth/logout",
         403, R"({"error":{"code":"csrf","message":"The request comes from another site"}})"},
        {{"-H", "Host: evil.example"},
         "/",
         421,
         "421 Misdirected Request: this host name is not accepted; see ostrelctl web "
         "--allow-host\n"},
        {{"-X", "PUT"}, "/auth/state", 405, "Use GET"},
        {{}, "/auth/state", 200, R"({"authenticated":false})"},
    };
    for (const auto& tc : cases) {
      auto args = tc.args;
      // The protocol flag goes first so every case runs under the outer loop's protocol.
      args.insert(args.begin(), proto);
      Reply r = gw.curl(args, tc.path);
      EXPECT_EQ(r.status, tc.status) << tc.path << "\n" << r.head << r.body;
      EXPECT_NE(r.body.find(tc.body), std::string::npos) << tc.path << ": " << r.body;
      // DENY is checked on every reply, error replies included, not only on the page.
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << tc.path;
    }
    // A 405 reply lists the methods the path accepts.
    EXPECT_EQ(gw.curl({proto, "-X", "POST"}, "/").header("Allow"), "GET, HEAD");
    // Signed in, /auth/state adds several fields. It carries the session's CSRF token and the
    // gateway version, the Ostrel address, and TLS true with a fingerprint. password_file is false
    // because no --password-file was given.
    Reply state = gw.curl(Gateway::with(s, {proto}), "/auth/state");
    EXPECT_NE(state.body.find(R"({"authenticated":true,"csrf":")" + s.csrf +
                              R"(","gateway":{"version":")"),
              std::string::npos)
        << state.body;
    EXPECT_NE(state.body.find(R"(","ostrel":")" + sim.addr() + R"(","tls":true,"fingerprint":")"),
              std::string::npos);
    EXPECT_NE(state.body.find(R"(","password_file":false}})"), std::string::npos);
  }
}

TEST_F(Web, SignInAndOut) {
  Gateway gw(sim);
  Reply wrong = gw.login("not the password");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":{"code":"bad_password","message":"Wrong password"}})");
  // A wrong password is answered no sooner than 500 ms.
  EXPECT_GE(wrong.took, 500ms);

  // An Origin from another site gets 403 even with the right password.
  EXPECT_EQ(gw.login(gw.password, {"-H", "Origin: http://elsewhere:1"}).status, 403);
  EXPECT_EQ(gw.curl({}, "/auth/login").header("Allow"), "POST");
  // Valid JSON, but an array rather than an object, gets 400.
  Reply notJSON = gw.curl({"-X", "POST", "--data-binary", "[1]"}, "/auth/login");
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_NE(notJSON.body.find("The body is not the expected JSON object"), std::string::npos);
  // 70000 bytes exceeds the 64 KiB (65536-byte) body limit.
  Reply tooLarge = gw.curl({"-X", "POST", "--data-binary", std::string(70000, ' ')}, "/auth/login");
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_NE(tooLarge.body.find("The body is larger than 64 KiB"), std::string::npos);

  Signin first = gw.signIn();
  // Logging in again while sending the first session's cookie must succeed.
  Reply again = gw.login(gw.password, {"-H", "Cookie: " + first.cookie});
  EXPECT_EQ(again.status, 200);
  // Signing in again replaced the old session.
  EXPECT_EQ(gw.curl(Gateway::with(first), "/auth/state").body, R"({"authenticated":false})");

  Signin s = gw.signIn();
  Reply out = gw.curl(Gateway::with(s, {"-X", "POST"}), "/auth/logout");
  EXPECT_EQ(out.status, 204);
  // Logout clears the cookie by setting it empty with Max-Age=0.
  EXPECT_NE(out.header("Set-Cookie").find("ostrel_web=; Path=/; Max-Age=0"), std::string::npos);
  EXPECT_EQ(gw.curl(Gateway::with(s), "/auth/state").body, R"({"authenticated":false})");
}

TEST_F(Web, LongestPasswordSignsInAndLongerOnesFail) {
  // 4096 characters is the longest password that signs in. One character more is refused like a
  // wrong password, after the same delay.
  std::string longest(4096, 'p');
  ASSERT_EQ(web({"web", "passwd"}, {}, longest + "\n").status, 0);
  Gateway gw(sim);
  EXPECT_EQ(gw.login(longest).status, 200);
  Reply longer = gw.login(longest + "p");
  EXPECT_EQ(longer.status, 401);
  EXPECT_GE(longer.took, 500ms);
}

TEST_F(Web, PasswordChangeKeepsThisBrowserAndSignsOutOthers) {
  Gateway gw(sim);
  // Two sessions on the same password; only mine makes the change.
  Signin mine = gw.signIn(), other = gw.signIn();
  auto change = [&](const std::string& current, const std::string& next) {
    std::string body = R"({"current":")" + current + R"(","new":")" + next + R"("})";
    return gw.curl(Gateway::with(mine, {"-X", "POST", "--data-binary", body}), "/auth/password");
  };
  Reply weak = change(gw.password, "short");
  EXPECT_EQ(weak.status, 400);
  EXPECT_NE(weak.body.find("\"message\":\"The password needs at least 8 characters\""),
            std::string::npos)
      << weak.body;
  Reply wrong = change("wrong password", "a new password");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("Wrong current password"), std::string::npos);
  EXPECT_EQ(change(gw.password, "a new password").status, 204);
  // The count of signed-out sessions excludes the one that made the change: only other is counted.
  EXPECT_TRUE(
      gw.child().waitErr("ostrelctl web: the web UI password was changed in the web UI; signed out "
                         "1 other sessions\n"));
  EXPECT_NE(gw.curl(Gateway::with(mine), "/auth/state").body.find("true"), std::string::npos);
  EXPECT_EQ(gw.curl(Gateway::with(other), "/auth/state").body, R"({"authenticated":false})");
  // The watcher does not take the gateway's own change for an outside one.
  gw.child().drain(5500ms);
  EXPECT_EQ(gw.child().err.find("the web UI password changed;"), std::string::npos);
  EXPECT_EQ(gw.login("a new password").status, 200);
}

TEST_F(Web, ChangedPasswordFileSignsEveryoneOut) {
  std::string file = sim.dir() + "/pw.txt";
  std::ofstream(file) << "first password\n";
  Gateway gw(sim, {"--password-file", file});
  gw.password = "first password";
  Signin s = gw.signIn();
  Reply change =
      gw.curl(Gateway::with(s, {"-X", "POST", "--data-binary",
                                R"({"current":"first password","new":"second password"})"}),
              "/auth/password");
  // With --password-file set, a change in the UI is refused with 409.
  EXPECT_EQ(change.status, 409);

  // A missing file is logged as an error and is not taken for a change, so the session stays
  // signed in.
  std::filesystem::remove(file);
  EXPECT_TRUE(gw.child().waitErr("ostrelctl web: password file: ", 7s));
  // Waits through more watcher rounds; repeating the same error must not log it again.
  gw.child().drain(5500ms);  // reported once per distinct error
  auto reports = [&] {
    std::size_t n = 0;
    // Counts the matches, restarting each search one past the previous match.
    for (auto at = gw.child().err.find("password file: "); at != std::string::npos;
         at = gw.child().err.find("password file: ", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(reports(), 1u);
  EXPECT_NE(gw.curl(Gateway::with(s), "/auth/state").body.find("true"), std::string::npos);

  // New content in the file counts as a change. Every session (1 here) is signed out, the old
  // password fails and the new one works.
  std::ofstream(file) << "second password\n";
  EXPECT_TRUE(gw.child().waitErr(
      "ostrelctl web: the web UI password changed; signed out 1 sessions\n", 7s));
  EXPECT_EQ(gw.curl(Gateway::with(s), "/auth/state").body, R"({"authenticated":false})");
  EXPECT_EQ(gw.login("first password").status, 401);
  EXPECT_EQ(gw.login("second password").status, 200);
}

TEST_F(Web, FifthFailureLocksTheClient) {
  Gateway gw(sim);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gw.login("wrong password").status, 401);
  EXPECT_TRUE(gw.child().waitErr(
      "ostrelctl web: failed logins from 127.0.0.1: refusing its logins for 1m0s\n"));
  // While locked, even the right password gets 429 after the usual delay. Retry-After gives the
  // remaining seconds, between 1 and 60.
  Reply locked = gw.login(gw.password);
  EXPECT_EQ(locked.status, 429);
  EXPECT_GE(locked.took, 500ms);
  int retry = std::stoi(locked.header("Retry-After"));
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 60);
  EXPECT_NE(
      locked.body.find(
          R"({"error":{"code":"rate_limited","message":"Too many failed logins; try again in )"),
      std::string::npos);
}

TEST_F(Web, ConnectionLimits) {
  Gateway gw(sim);
  std::vector<int> fds;
  auto open = [&](const std::string& from) {
    int fd = connectFrom(from, gw.port());
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  };
  // One address may hold 64 connections; the 65th is closed within 2 s.
  for (int i = 0; i < 64; ++i) open("127.0.0.1");
  EXPECT_TRUE(closedWithin(open("127.0.0.1"), 2s));  // the 65th of one client
  ::close(fds.back());
  fds.pop_back();
  EXPECT_FALSE(closedWithin(fds[0], 100ms));
  // Three more addresses at 64 each bring the total to 256.
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 64; ++i) open(from);
  // The 257th connection takes the place of the one idle the longest.
  int newest = open("127.0.0.5");
  // The idle connection opened first, fds[0], is closed to make room, and the newcomer stays open.
  EXPECT_TRUE(closedWithin(fds[0], 2s));
  EXPECT_FALSE(closedWithin(newest, 100ms));
  for (int fd : fds) ::close(fd);
}

TEST_F(Web, SlowHeadersAreCutAfterTheHeaderTimeout) {
  Gateway gw(sim);
  int fd = connectFrom("127.0.0.1", gw.port());
  ASSERT_GE(fd, 0);
  // Sends the request line and one header but never the blank line that ends the head.
  std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  auto start = Clock::now();
  // The server must cut the connection no sooner than 9 s and within 13 s.
  EXPECT_TRUE(closedWithin(fd, 13s));
  EXPECT_GE(Clock::now() - start, 9s);
  ::close(fd);
}

TEST_F(Web, InterruptEndsWithinTheShutdownTime) {
  Gateway gw(sim, {"--tls", "on"});
  // Logins whose bodies never arrive, over both protocols.
  auto hang = [&](const char* proto) {
    // Declares a 100-byte body but sends only a few bytes, leaving each login waiting for the
    // rest.
    return std::make_unique<Child>(
        "/usr/bin/curl",
        std::vector<std::string>{"-sk", proto, "-X", "POST", "-H", "Content-Length: 100",
                                 "--data-binary", "{\"pass", gw.url("/auth/login")},
        Env{{"PATH", "/usr/bin:/bin"}});
  };
  auto h1 = hang("--http1.1"), h2 = hang("--http2");
  // Gives both curl processes time to connect and send their partial requests.
  std::this_thread::sleep_for(500ms);
  auto start = Clock::now();
  // Despite the two stalled requests, SIGTERM must end the gateway with status 0 in under 7 s.
  gw.child().signal(SIGTERM);
  EXPECT_EQ(gw.child().wait(10s), 0) << gw.child().err;
  EXPECT_LT(Clock::now() - start, 7s);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(gw.state()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // The interrupted requests must leave no temporary files; only password and tls remain.
  EXPECT_EQ(left, (std::vector<std::string>{"password", "tls"}));
}

}  // namespace
