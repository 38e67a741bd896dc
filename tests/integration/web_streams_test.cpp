// The gateway's event and log streams as browsers see them: ostrelctl web
// against the simulator, read through raw sockets (HTTP/1.1) and curl
// (HTTP/2 over TLS).

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "child.hpp"
#include "gateway.hpp"
#include "proc.hpp"

namespace {

using namespace std::chrono_literals;
using testing_proc::Child;
using testing_proc::Env;
using testing_proc::Gateway;
using testing_proc::Signin;
using Clock = std::chrono::steady_clock;

// One server-sent event: its name and its single data line. The defaulted == lets tests compare
// whole vectors of events.
struct event {
  std::string name, data;
  bool operator==(const event&) const = default;
};

// This lets gtest print an event in failure messages.
std::ostream& operator<<(std::ostream& os, const event& e) {
  return os << e.name << ": " << e.data;
}

// The events in a stream's text (chunk framing between them is skipped:
// every event is written whole in one chunk).
std::vector<event> parseEvents(const std::string& text) {
  std::vector<event> out;
  // A match needs an event line, exactly one data line and a blank line. Names are lowercase
  // letters only, and any text that does not fit, such as chunk sizes or headers, falls between
  // matches and is skipped.
  std::regex re("event: ([a-z]+)\ndata: ([^\n]*)\n\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    out.push_back({(*it)[1].str(), (*it)[2].str()});
  return out;
}

// One browser's stream over a raw HTTP/1.1 connection.
class sseStream {
 public:
  // The CSRF token goes in the query and the session cookie in a header. If the connect fails, fd_
  // stays negative and nothing is sent. poll then ignores the descriptor, so every wait runs out
  // its limit and returns false.
  sseStream(int port, const Signin& s, const std::string& path = "/api/events") {
    fd_ = testing_proc::connectFrom("127.0.0.1", port);
    std::string req = "GET " + path + "?token=" + s.csrf +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + s.cookie + "\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; the result is
    // ignored.
    if (fd_ >= 0) (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~sseStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  sseStream(const sseStream&) = delete;
  sseStream& operator=(const sseStream&) = delete;

  // Reads until `n` events arrived, the server closed, or `limit` passed.
  bool waitEvents(std::size_t n, std::chrono::milliseconds limit = 5s) {
    // The events are parsed again from all of raw on each check, so n counts every event since the
    // headers.
    return readUntil(limit, [&] { return events().size() >= n; });
  }
  // Whether the answer ended (the stream's last chunk, or a close).
  bool endedWithin(std::chrono::milliseconds limit) {
    // "\r\n0\r\n\r\n" is the zero-length chunk that ends a chunked answer. A close counts as an
    // end too.
    return readUntil(limit, [&] { return raw.ends_with("\r\n0\r\n\r\n"); }) || closed_;
  }
  // Reads until `done` holds, the server closed, or `limit` passed.
  bool readUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    auto end = Clock::now() + limit;
    while (!done()) {
      if (closed_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      // A poll that times out or fails goes back around, where the remaining time is checked
      // again.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is an orderly close and a negative value an error; both mark the stream closed. The
      // return then says whether the data already read satisfies done.
      if (n <= 0) {
        closed_ = true;
        return done();
      }
      raw.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The predicate never holds, so this reads for the full duration and collects any late events.
  void drain(std::chrono::milliseconds d) {
    (void)readUntil(d, [] { return false; });
  }
  std::vector<event> events() const { return parseEvents(raw); }
  bool closed() const { return closed_; }
  // Every byte received, headers and chunk framing included.
  std::string raw;

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// This is the first event on every new events stream, and the one sent after Ostrel comes back.
const event kAll{"changes", R"({"changes":["status","groups","profiles","tests","settings"]})"};

// Counts the simulator's recorded requests to /v1/events.
int eventsPolls(testing_proc::SimFixture& sim) {
  int n = 0;
  for (const auto& r : sim.server().requests()) n += r.path == "/v1/events";
  return n;
}

class WebStreams : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE keeps a write to a socket the gateway closed from ending the test process.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  testing_proc::SimFixture sim;
};

TEST_F(WebStreams, OnePollServesEveryStream) {
  Gateway gw(sim);
  Signin s = gw.signIn();
  std::vector<std::unique_ptr<sseStream>> streams;
  // All 50 streams share one sign-in.
  for (int i = 0; i < 50; ++i) streams.push_back(std::make_unique<sseStream>(gw.port(), s));
  for (auto& st : streams) {
    ASSERT_TRUE(st->waitEvents(1)) << st->raw;
    EXPECT_NE(st->raw.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(st->raw.find("X-Accel-Buffering: no\r\n"), std::string::npos);
  }
  // The pause leaves time for any extra poll to show up in the count.
  std::this_thread::sleep_for(1s);
  // The poller's first poll, which learns where the events stand, and the
  // long poll that waits now.
  EXPECT_EQ(eventsPolls(sim), 2);
  // Two connections to the simulator serve all 50 streams.
  EXPECT_EQ(sim.server().connections(), 2);

  // A change reaches every stream through the same few polls.
  ASSERT_EQ(sim.ctl({"connect", "1"}).status, 0);
  ASSERT_TRUE(streams[0]->waitEvents(2)) << streams[0]->raw;
  // The drain gathers any further change events, so every stream is compared against the same full
  // list.
  streams[0]->drain(500ms);
  auto seen = streams[0]->events();
  // The second event must begin with the status change.
  EXPECT_EQ(seen[1].data.find(R"({"changes":["status")"), 0u) << seen[1];
  for (auto& st : streams) {
    ASSERT_TRUE(st->waitEvents(seen.size())) << st->raw;
    EXPECT_EQ(st->events(), seen);
  }
  // Each event after the first costs exactly one more poll. For example, two events seen means 2 +
  // 2 − 1 = 3 polls.
  EXPECT_EQ(eventsPolls(sim), 2 + static_cast<int>(seen.size()) - 1);
}

TEST_F(WebStreams, OstrelAwayAndBackIsAnnouncedOnceEach) {
  Gateway gw(sim);
  Signin s = gw.signIn();
  sseStream st(gw.port(), s);
  ASSERT_TRUE(st.waitEvents(1));
  std::this_thread::sleep_for(300ms);  // the long poll is under way
  sim.stopServer();
  // The second event reports that Ostrel is unreachable.
  ASSERT_TRUE(st.waitEvents(2)) << st.raw;
  // Back before the poller's next attempt.
  sim.startServer();
  // After the restart come "reachable true" and then a full kAll.
  ASSERT_TRUE(st.waitEvents(4, 5s)) << st.raw;
  // The 2.5 s drain shows that no repeat announcement follows.
  st.drain(2500ms);
  auto seen = st.events();
  ASSERT_EQ(seen.size(), 4u) << st.raw;
  EXPECT_EQ(seen[0], kAll);
  EXPECT_EQ(seen[1].name, "ostrel");
  EXPECT_EQ(
      seen[1].data.find(R"({"reachable":false,"code":"ostrel_unreachable","message":"Ostrel at )" +
                        sim.addr() + " "),
      0u)
      << seen[1];
  EXPECT_EQ(seen[2], (event{"ostrel", R"({"reachable":true})"}));
  EXPECT_EQ(seen[3], kAll);
}

TEST_F(WebStreams, NewStreamHearsThatOstrelIsDown) {
  Gateway gw(sim);
  Signin s = gw.signIn();
  sseStream first(gw.port(), s);
  ASSERT_TRUE(first.waitEvents(1));
  sim.stopServer();
  ASSERT_TRUE(first.waitEvents(2));
  sseStream second(gw.port(), s);
  // The new stream gets kAll, then the same down event the first stream received, with identical
  // data.
  ASSERT_TRUE(second.waitEvents(2)) << second.raw;
  EXPECT_EQ(second.events()[0], kAll);
  EXPECT_EQ(second.events()[1], first.events()[1]);
}

TEST_F(WebStreams, SigningOutEndsThatBrowsersStreamsAtOnce) {
  Gateway gw(sim);
  Signin a = gw.signIn(), b = gw.signIn();
  // Browser a opens an events stream and a logs stream; browser b opens one events stream.
  sseStream a1(gw.port(), a), a2(gw.port(), a, "/api/logs"), b1(gw.port(), b);
  for (auto* st : {&a1, &a2, &b1}) ASSERT_TRUE(st->waitEvents(1));
  auto start = Clock::now();
  EXPECT_EQ(gw.curl(Gateway::with(a, {"-X", "POST"}), "/auth/logout").status, 204);
  EXPECT_TRUE(a1.endedWithin(1s));
  EXPECT_TRUE(a2.endedWithin(1s));
  EXPECT_LT(Clock::now() - start, 1500ms);
  // b's stream, under its own sign-in, stays open.
  EXPECT_FALSE(b1.endedWithin(200ms));
}

TEST_F(WebStreams, ShutdownEndsEveryStreamAtOnce) {
  Gateway gw(sim, {"--tls", "on"});
  Signin s = gw.signIn();
  // -N turns off curl's output buffering so events show up as they arrive, -k accepts the
  // gateway's certificate and -s keeps stderr quiet.
  auto follow = [&](const char* proto, const char* path) {
    return std::make_unique<Child>(
        "/usr/bin/curl",
        std::vector<std::string>{"-skN", proto, "-H", "Cookie: " + s.cookie,
                                 gw.url(std::string(path) + "?token=" + s.csrf)},
        Env{{"PATH", "/usr/bin:/bin"}});
  };
  auto e1 = follow("--http1.1", "/api/events"), e2 = follow("--http2", "/api/events");
  auto l1 = follow("--http1.1", "/api/logs"), l2 = follow("--http2", "/api/logs");
  for (auto* c : {e1.get(), e2.get()}) ASSERT_TRUE(c->waitOut("event: changes\n")) << c->err;
  for (auto* c : {l1.get(), l2.get()}) ASSERT_TRUE(c->waitOut("event: lines\n")) << c->err;
  auto start = Clock::now();
  gw.child().signal(SIGTERM);
  // The gateway must exit with 0 after SIGTERM.
  EXPECT_EQ(gw.child().wait(10s), 0) << gw.child().err;
  // Open streams do not hold the shutdown for its 5 s.
  EXPECT_LT(Clock::now() - start, 1500ms);
  // Each curl exits with 0, which means its stream ended as a finished answer.
  for (auto* c : {e1.get(), e2.get(), l1.get(), l2.get()}) EXPECT_EQ(c->wait(2s), 0);
}

// The seq numbers of the lines in `lines` events, split where a `reset`
// came; false when a `lines` event reports dropped lines.
std::vector<std::vector<long>> logRuns(const std::vector<event>& events) {
  // runs starts with one empty run so that lines before any reset land in runs[0]. Each reset
  // opens a new run.
  std::vector<std::vector<long>> runs(1);
  std::regex seq("\"seq\":([0-9]+)");
  for (const auto& e : events) {
    if (e.name == "reset") runs.emplace_back();
    if (e.name != "lines") continue;
    // Every lines event must report dropped as 0.
    EXPECT_NE(e.data.find(",\"dropped\":0}"), std::string::npos) << e;
    for (auto it = std::sregex_iterator(e.data.begin(), e.data.end(), seq);
         it != std::sregex_iterator(); ++it)
      runs.back().push_back(std::stol((*it)[1].str()));
  }
  return runs;
}

// True only for a non-empty list where each seq is one more than the one before: {3,4,5} passes,
// while {3,5} and {} fail.
bool consecutive(const std::vector<long>& seqs) {
  for (std::size_t i = 1; i < seqs.size(); ++i)
    if (seqs[i] != seqs[i - 1] + 1) return false;
  return !seqs.empty();
}

TEST_F(WebStreams, LogRestartIsAResetWithNoLineLostOrTwice) {
  Gateway gw(sim);
  Signin s = gw.signIn();
  sseStream st(gw.port(), s, "/api/logs");
  ASSERT_TRUE(st.waitEvents(1)) << st.raw;
  // The drain reads on while a line or two more arrive.
  st.drain(1500ms);  // a line or two more arrive one by one
  ASSERT_EQ(sim.ctl({"restart"}).status, 0);
  // The wait holds until exactly one reset has come and at least four lines have followed it.
  ASSERT_TRUE(st.readUntil(8s, [&] {
    auto runs = logRuns(st.events());
    return runs.size() == 2 && runs[1].size() >= 4;
  })) << st.raw;
  auto runs = logRuns(st.events());
  EXPECT_TRUE(consecutive(runs[0])) << st.raw;
  EXPECT_TRUE(consecutive(runs[1])) << st.raw;
  // After the reset, numbering starts again at 1.
  EXPECT_EQ(runs[1].front(), 1) << st.raw;
}

TEST_F(WebStreams, LogRefusalEndsTheStreamWithItsError) {
  // With no admin rights on the key, Ostrel refuses the logs.
  sim.model().setAdmin(false);
  Gateway gw(sim);
  Signin s = gw.signIn();
  sseStream st(gw.port(), s, "/api/logs");
  // The stream ends, and its only event is the error.
  ASSERT_TRUE(st.endedWithin(5s)) << st.raw;
  EXPECT_EQ(
      st.events(),
      (std::vector<event>{
          {"error",
           R"({"code":"forbidden","message":"this API key has no admin rights on Ostrel"})"}}));
}

}  // namespace
