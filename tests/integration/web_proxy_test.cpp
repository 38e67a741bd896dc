// The gateway's API proxy as a process against the simulator, with curl
// over HTTP/1.1 and HTTP/2: what reaches Ostrel, what comes back, the
// failures the browser sees, and the slots that bound concurrent calls.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "gateway.hpp"
#include "ostrel/client.hpp"
#include "web/calls.hpp"

namespace {

using namespace std::chrono_literals;
using testing_proc::freePort;
using testing_proc::Gateway;
using testing_proc::member;
using testing_proc::Reply;
using testing_proc::Signin;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

class Proxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // The requests that reached the simulator since the last call.
  std::vector<sim::Request> forwarded() {
    auto r = sim.server().requests();
    sim.server().clearRequests();
    return r;
  }

  testing_proc::SimFixture sim;
};

struct Forward {
  std::string method, path;
  std::map<std::string, std::string> query;
  std::string body;
};

TEST_F(Proxy, ForwardsRequestsAndCopiesAnswers) {
  sim.answer("/v1/echo", R"({"n":1e3,"s":"\u003c",  "a":[ ]})");
  sim.answer("/v1/nothing", "null");
  sim.reply("/v1/missing", sim::Reply::error(404, "not_found", "no profile 7"));
  sim::Reply broken;
  broken.raw_envelope = R"({"status":500,"error":{"message":"it broke"}})";
  sim.reply("/v1/broken", broken);
  Gateway gw(sim, {"--tls", "on"});
  Signin s = gw.signIn();
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;  // the whole answer, or a part of it when it begins with '~'
    std::optional<Forward> want;
  };
  const std::string bigBody = "@" + sim.dir() + "/big.json";
  std::ofstream(sim.dir() + "/big.json") << "[" << std::string(2 << 20, ' ') << "]";
  const Case cases[] = {
      {{},
       "/api/v1/echo?timeout=60&x=1&x=2",
       200,
       R"({"n":1e3,"s":"\u003c",  "a":[ ]})",
       Forward{"GET", "/v1/echo", {{"x", "1"}}, ""}},
      {{"-X", "DELETE"},
       "/api/v1/echo?timeout=5&a+b=%41",
       200,
       "~1e3",
       Forward{"DELETE", "/v1/echo", {{"timeout", "5"}, {"a b", "A"}}, ""}},
      {{"-X", "POST"}, "/api/v1/echo", 200, "~1e3", Forward{"POST", "/v1/echo", {}, ""}},
      {{"--data-binary", " \n "}, "/api/v1/echo", 200, "~1e3", Forward{"POST", "/v1/echo", {}, ""}},
      {{"-X", "PUT", "--data-binary", " {\"profile\": 1e3, \"x\":[1, 2]}\n"},
       "/api/v1/echo",
       200,
       "~1e3",
       Forward{"PUT", "/v1/echo", {}, R"({"profile":1e3,"x":[1,2]})"}},
      {{}, "/api/v1/nothing", 200, "{}", Forward{"GET", "/v1/nothing", {}, ""}},
      {{},
       "/api/v1/missing",
       404,
       R"({"error":{"code":"not_found","message":"no profile 7"}})",
       Forward{"GET", "/v1/missing", {}, ""}},
      {{},
       "/api/v1/broken",
       500,
       R"({"error":{"code":"error","message":"it broke"}})",
       Forward{"GET", "/v1/broken", {}, ""}},
      {{"--data-binary", "[1, 2"}, "/api/v1/echo", 400, "~\"The body is not valid JSON\"", {}},
      {{"-X", "PATCH"}, "/api/v1/echo", 405, "~\"Use GET, POST, PUT or DELETE\"", {}},
      {{}, "/api/v1/profiles/", 400, "~\"Invalid path\"", {}},
      {{}, "/api/v1/a//b", 400, "~\"Invalid path\"", {}},
      {{"--path-as-is"}, "/api/v1/../x", 400, "~\"Invalid path\"", {}},
      {{}, "/api/v1/a%2Fb", 400, "~\"Invalid path\"", {}},
      {{}, "/api/v1/status?a=%zz", 400, "~\"Invalid query string\"", {}},
      {{}, "/api/v1/status?a=1;b=2", 400, "~\"Invalid query string\"", {}},
  };
  for (const char* proto : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      std::vector<std::string> args{proto};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Reply r = gw.curl(Gateway::with(s, args), c.path);
      auto label = std::string(proto) + " " + c.path + " " + (c.args.empty() ? "" : c.args[0]);
      EXPECT_EQ(r.status, c.status) << label << "\n" << r.head << r.body;
      if (c.body.starts_with('~'))
        EXPECT_NE(r.body.find(c.body.substr(1)), std::string::npos) << label << ": " << r.body;
      else
        EXPECT_EQ(r.body, c.body) << label;
      EXPECT_EQ(r.header("Content-Type"), "application/json") << label;
      auto got = forwarded();
      if (!c.want) {
        EXPECT_TRUE(got.empty()) << label;
        continue;
      }
      ASSERT_EQ(got.size(), 1U) << label;
      EXPECT_EQ(got[0].method, c.want->method) << label;
      EXPECT_EQ(got[0].path, c.want->path) << label;
      EXPECT_EQ(got[0].query, c.want->query) << label;
      EXPECT_EQ(got[0].body, c.want->body) << label;
    }
  }
  Reply patch = gw.curl(Gateway::with(s, {"-X", "PATCH"}), "/api/v1/echo");
  EXPECT_EQ(patch.header("Allow"), "GET, POST, PUT, DELETE");
  // HTTP/1.1 only: curl 7.88 may take the reset that ends the upload after
  // an HTTP/2 answer for a failure.
  Reply big = gw.curl(Gateway::with(s, {"--http1.1", "-H", "Expect:", "--data-binary", bigBody}),
                      "/api/v1/echo");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(member(big.body, "message"), "The body is larger than 1 MiB");
  EXPECT_EQ(big.header("Connection"), "close");
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(Proxy, RefusedBeforeAndUnreachableAfterAFirstAnswer) {
  Gateway gw(sim);
  Signin s = gw.signIn();
  const std::string at = "Ostrel at " + sim.addr();
  auto status = [&] { return gw.curl(Gateway::with(s), "/api/v1/status"); };

  sim.change([](sim::Switches& w) { w.close_after_handshake = true; });
  Reply rejected = status();
  EXPECT_EQ(rejected.status, 502);
  EXPECT_EQ(member(rejected.body, "code"), "ostrel_rejected");
  EXPECT_EQ(member(rejected.body, "message"),
            at + " closed the connection without a response: the gateway's key is probably "
                 "wrong, or Ostrel refuses the gateway's address");

  sim.change([](sim::Switches& w) { w.close_after_handshake = false; });
  EXPECT_EQ(status().status, 200);
  // Ostrel restarts: the connection kept from that answer closes too.
  sim.change([](sim::Switches& w) { w.close_after_handshake = true; });
  sim.stopServer();
  sim.startServer();
  Reply dropped = status();
  EXPECT_EQ(dropped.status, 502);
  EXPECT_EQ(member(dropped.body, "code"), "ostrel_unreachable");
  EXPECT_EQ(member(dropped.body, "message"),
            at + " closed the connection without a response: it may be restarting, or busy with "
                 "too many connections");
}

TEST_F(Proxy, ReadsReuseAConnectionAndChangesDoNot) {
  sim.answer("/v1/echo", "{}");
  Gateway gw(sim, {"--tls", "on"});
  Signin s = gw.signIn();
  auto call = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--http2");
    return gw.curl(Gateway::with(s, args), "/api/v1/echo").status;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call({}), 200);
  auto got = forwarded();
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[1].remote, got[0].remote);
  EXPECT_EQ(got[2].remote, got[0].remote);
  EXPECT_EQ(sim.server().connections(), 1);
  EXPECT_EQ(sim.server().openConnections(), 1U);  // kept for the next read

  // Each connection now answers once and closes on the next request without
  // an answer, as Ostrel may when it ends a connection that was idle. A
  // read on the kept connection is sent once more on a new one; a change
  // always goes on a new one, so it is never sent twice.
  sim.change([](sim::Switches& w) { w.close_after_answers = 1; });
  sim.stopServer();  // and the kept connection with it
  sim.startServer();
  EXPECT_EQ(call({}), 200);
  EXPECT_EQ(call({}), 200);
  EXPECT_EQ(call({"-X", "PUT"}), 200);
  EXPECT_EQ(call({}), 200);
  got = forwarded();
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[2].method, "PUT");
  std::set<std::string> remotes;
  for (const auto& r : got) remotes.insert(r.remote);
  EXPECT_EQ(remotes.size(), 4U);
}

// Kept connections follow the call slots: at most one per slot, closed by a
// change that takes the slot, and closed once idle for too long.
TEST_F(Proxy, KeptConnectionsFollowTheSlots) {
  asio::io_context io;
  web::CallGates gates(io.get_executor(), 300ms);
  ostrel::Client client(sim.addr(), *ostrel::ParseKey(sim.keyText()));
  auto ctx = base::Context::background();
  auto take = [&](bool change) {
    std::optional<web::CallSlots> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await gates.acquire(ctx, change); },
        asio::detached);
    io.restart();
    io.poll();
    EXPECT_TRUE(got);
    return std::move(*got);
  };
  auto simConns = [&](std::size_t want) {
    for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(5ms))
      if (sim.server().openConnections() == want) return true;
    return false;
  };

  {
    auto a = take(false), b = take(false);
    a.conn = web::ApiConn::adopt(io.get_executor(), std::move(*client.Dial(ctx)));
    b.conn = web::ApiConn::adopt(io.get_executor(), std::move(*client.Dial(ctx)));
  }
  EXPECT_EQ(gates.keptConns(), 2U);
  auto read = take(false);
  EXPECT_NE(read.conn, nullptr);
  auto change = take(true);
  EXPECT_EQ(change.conn, nullptr);
  EXPECT_EQ(gates.keptConns(), 0U);
  EXPECT_TRUE(simConns(1));  // the change closed the other one
  read.release();
  change.release();
  EXPECT_EQ(gates.keptConns(), 1U);
  io.restart();
  io.run_for(1s);  // until the idle limit closes it
  EXPECT_EQ(gates.keptConns(), 0U);
  EXPECT_TRUE(simConns(0));
}

// A kept connection driven by the I/O thread: an API error leaves it fit
// for the next request; a deadline or a cancel that comes mid-call ends the
// wait at once and the connection with it; one that Ostrel closed says that
// nothing of the answer came, so that a read may go again.
TEST_F(Proxy, AKeptConnectionOnTheIOThread) {
  sim.change([](sim::Switches& w) { w.delays["GET /v1/slow"] = 5s; });
  asio::io_context io;
  ostrel::Client client(sim.addr(), *ostrel::ParseKey(sim.keyText()));
  auto bg = base::Context::background();
  auto adopt = [&] { return web::ApiConn::adopt(io.get_executor(), std::move(*client.Dial(bg))); };
  bool nothing_came = false;
  auto send = [&](web::ApiConn& conn, const base::Context& ctx, std::string path) {
    std::optional<base::Result<ostrel::Response>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await conn.send(ctx, "GET", path, {}, nothing_came);
        },
        asio::detached);
    io.restart();
    io.run();
    return std::move(*got);
  };

  auto conn = adopt();
  ASSERT_TRUE(conn);
  auto ok = send(*conn, bg, "/v1/status");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Status, 200);
  auto missing = send(*conn, bg, "/v1/no-such-thing");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().as<ostrel::APIError>(), nullptr) << missing.error().text();
  EXPECT_TRUE(conn->reusable());
  EXPECT_TRUE(send(*conn, bg, "/v1/status"));

  auto [soon, unused] = base::with_timeout(bg, 200ms);
  auto start = Clock::now();
  auto late = send(*conn, soon, "/v1/slow");
  EXPECT_LT(Clock::now() - start, 3s);  // not the 5 s of the answer
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(base::kDeadlineExceeded)) << late.error().text();
  EXPECT_FALSE(nothing_came);
  EXPECT_FALSE(conn->reusable());

  conn = adopt();
  auto [cancelled, cancel] = base::with_cancel(bg);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  start = Clock::now();
  auto gone = send(*conn, cancelled, "/v1/slow");
  canceller.join();
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(base::kCanceled)) << gone.error().text();
  EXPECT_FALSE(conn->reusable());

  conn = adopt();
  sim.stopServer();
  auto closed = send(*conn, bg, "/v1/status");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(nothing_came) << closed.error().text();
}

TEST_F(Proxy, NobodyListening) {
  int port = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Gateway gw(sim, {}, {{"OSTREL_ADDR", addr}});
  Reply r = gw.curl(Gateway::with(gw.signIn()), "/api/v1/status");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(member(r.body, "code"), "ostrel_unreachable");
  auto message = member(r.body, "message");
  EXPECT_TRUE(message.starts_with("Ostrel at " + addr + " is not reachable: ")) << message;
  EXPECT_NE(message.find("connection refused"), std::string::npos) << message;
  EXPECT_EQ(message.find("ostrel: "), std::string::npos) << message;
}

// When each request reached the simulator, by path.
class arrivals {
 public:
  explicit arrivals(sim::Server& s) : server_(s), start_(Clock::now()) {
    s.setRequestLog([this](const sim::Request& r) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(r.method + " " + r.path, Clock::now() - start_);
    });
  }
  ~arrivals() { server_.setRequestLog(nullptr); }
  arrivals(const arrivals&) = delete;
  arrivals& operator=(const arrivals&) = delete;
  std::vector<std::pair<std::string, Clock::duration>> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until `n` requests for `what` have arrived; whether they did.
  bool waitFor(const std::string& what, std::size_t n) const {
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      auto all = seen();
      if (std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.first == what; }) >=
          static_cast<long>(n))
        return true;
    }
    return false;
  }

 private:
  sim::Server& server_;
  Clock::time_point start_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Clock::duration>> seen_;
};

TEST_F(Proxy, ThreeChangesAtOnceWhileAReadGetsThrough) {
  for (const char* proto : {"--http1.1", "--http2"}) {
    testing_proc::SimFixture fresh;
    fresh.change([](sim::Switches& w) { w.delays["POST /v1/slow"] = 2s; });
    Gateway gw(fresh, {"--tls", "on"});
    Signin s = gw.signIn();
    fresh.server().resetPeakConnections();
    arrivals log(fresh.server());
    std::vector<std::thread> posts;
    for (int i = 0; i < 5; ++i)
      posts.emplace_back([&] { gw.curl(Gateway::with(s, {proto, "-X", "POST"}), "/api/v1/slow"); });
    ASSERT_TRUE(log.waitFor("POST /v1/slow", 3));
    std::this_thread::sleep_for(200ms);  // the other two are waiting by now
    Reply get = gw.curl(Gateway::with(s, {proto}), "/api/v1/status");
    EXPECT_EQ(get.status, 200);
    for (auto& t : posts) t.join();

    auto seen = log.seen();
    ASSERT_EQ(seen.size(), 6U);
    // The read went ahead of the two waiting changes, which came only once
    // the first three were done.
    EXPECT_EQ(seen[3].first, "GET /v1/status") << proto;
    EXPECT_GE(seen[4].second - seen[0].second, 1900ms) << proto;
    EXPECT_GE(seen[5].second - seen[0].second, 1900ms) << proto;
    EXPECT_EQ(fresh.server().peakConnections(), 4U) << proto;
  }
}

TEST_F(Proxy, ARequestThatEndsGivesItsSlotsBackAtOnce) {
  sim.change([](sim::Switches& w) { w.delays["GET /v1/slow"] = 5s; });
  Gateway gw(sim, {"--tls", "on"});
  Signin s = gw.signIn();
  for (const char* proto : {"--http1.1", "--http2"}) {
    arrivals log(sim.server());
    // Four calls take every call slot, a fifth waits; all five give up.
    std::vector<std::thread> gone;
    for (int i = 0; i < 4; ++i)
      gone.emplace_back([&] {
        gw.curl(Gateway::with(s, {proto, "--max-time", "1.5"}), "/api/v1/slow");
      });
    ASSERT_TRUE(log.waitFor("GET /v1/slow", 4));
    gw.curl(Gateway::with(s, {proto, "--max-time", "0.3"}), "/api/v1/slow");
    for (auto& t : gone) t.join();
    // Without the slots given back this would wait for Ostrel's answers.
    Reply after = gw.curl(Gateway::with(s, {proto}), "/api/v1/status");
    EXPECT_EQ(after.status, 200) << proto;
    EXPECT_LT(after.took, 2s) << proto;
    int slow = 0;
    for (const auto& r : forwarded()) slow += r.path == "/v1/slow";
    EXPECT_EQ(slow, 4) << proto;
  }
}

}  // namespace
