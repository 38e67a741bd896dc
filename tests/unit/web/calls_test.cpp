/*
 * Tests how web::tracked turns Ostrel client errors into an HTTP status, code and message and
 * records when Ostrel last answered. It also tests how web::CallGates shares call slots and change
 * slots among coroutines. The tracked handle reads its clock through a Fixture lambda, so a test
 * moves time by editing the fixture's now field. Coroutines are spawned on a local io_context and
 * driven either with run or with settle. settle polls only what is ready, so a waiting acquire
 * stays parked while the test reads slot counts and the order in which acquires completed.
 */
#include "web/calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/net.hpp"
#include "ostrel/errors.hpp"
#include "ostrel/wire/wire.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// An API client whose every request fails with a chosen error, or succeeds.
class fakeAPI : public ostrel::Requester {
 public:
  // When set, every request fails with this error; when empty, every request succeeds.
  std::optional<base::Error> fail;
  // Contacts no server: a success hands status 200 and a fixed JSON body to dest, or returns an
  // empty status when dest is null.
  base::Status do_(const base::Context&, const ostrel::call&, ostrel::Dest* dest) override {
    if (fail) return base::fail(*fail);
    return dest ? dest->Accept(200, R"({"ok":true})") : base::Status{};
  }
};

struct Fixture {
  // Starts 1000 hours after the epoch, so a recorded answer time is nonzero and can be told apart
  // from lastOK's initial 0.
  web::SysTime now = web::SysTime{} + 1000h;
  std::shared_ptr<fakeAPI> api = std::make_shared<fakeAPI>();
  web::http::WorkerPool pool{1};
  // The clock lambda captures this, so the Fixture must stay where it was built, and changing now
  // afterwards changes what the handle sees.
  web::tracked handle{api, "127.0.0.1:9095", pool, [this] { return now; }};
};

// A connection-refused dial error under the "ostrel: " prefix; the refused case expects its
// message to repeat this text without the first 8 characters, exactly "ostrel: ".
base::Error refused() {
  return base::errorf("ostrel: {}",
                      base::net_error("dial", "tcp", "127.0.0.1:9095",
                                      base::errorf("connect: {}", base::sys_error(ECONNREFUSED))));
}

TEST(Classify, FirstRuleThatApplies) {
  Fixture f;
  const std::string at = "Ostrel at 127.0.0.1:9095";
  // Each case gives the error, whether Ostrel had answered before it, and the expected result.
  struct Case {
    const char* name;
    base::Error err;
    bool answered;
    web::OstrelError want;
  };
  // An API error is found even when wrapped, and an empty API code becomes "error". kConnClosed
  // reads as a rejection only when no answer was seen. Of the two errors wrapping
  // kDeadlineExceeded, the bare one is a 504 timeout, and the one with connect text is a 502 whose
  // message repeats that text after "ostrel: ".
  const Case cases[] = {
      {"api error",
       ostrel::apiError(404, "not_found", "no profile 7"),
       false,
       {404, "not_found", "no profile 7"}},
      {"api error without code", ostrel::apiError(500, "", "boom"), false, {500, "error", "boom"}},
      {"wrapped api error",
       base::errorf("ostrel: x: {}", ostrel::apiError(409, "busy", "b")),
       false,
       {409, "busy", "b"}},
      {"closed, never answered",
       ostrel::kConnClosed,
       false,
       {502, "ostrel_rejected",
        at + " closed the connection without a response: the gateway's key is probably wrong, "
             "or Ostrel refuses the gateway's address"}},
      {"closed after an answer",
       ostrel::kConnClosed,
       true,
       {502, "ostrel_unreachable",
        at + " closed the connection without a response: it may be restarting, or busy with "
             "too many connections"}},
      {"too large",
       base::errorf("ostrel: request of 2000000 bytes: {}", ostrel::wire::kTooLarge),
       true,
       {413, "too_large", "The request is too large for the Ostrel API"}},
      {"answer deadline",
       base::errorf("ostrel: {}", base::kDeadlineExceeded),
       true,
       {504, "ostrel_timeout", at + " did not answer in time"}},
      {"connect deadline",
       base::errorf("ostrel: connect to 127.0.0.1:9095: no answer within 5s: {}",
                    base::kDeadlineExceeded),
       true,
       {502, "ostrel_unreachable",
        at + " is not reachable: connect to 127.0.0.1:9095: no answer within 5s: context "
             "deadline exceeded"}},
      {"refused",
       refused(),
       false,
       {502, "ostrel_unreachable", at + " is not reachable: " + refused().text().substr(8)}},
      {"malformed",
       ostrel::kMalformedResponse,
       true,
       {502, "ostrel_unreachable", at + " is not reachable: malformed response from Ostrel"}},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps one case's observation from changing the next case's answer.
    Fixture g;
    // Observing nullptr records a success, so the handle counts as recently answered.
    if (c.answered) g.handle.observe(nullptr);
    auto got = g.handle.classify(c.err);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.message, c.want.message) << c.name;
  }
}

TEST(Tracked, AnswersCountTransportFailuresDoNot) {
  Fixture f;
  EXPECT_EQ(f.handle.lastOK(), 0);
  EXPECT_FALSE(f.handle.answeredRecently());
  // A refused dial and a closed connection are transport failures and leave lastOK at 0.
  auto down = refused();
  f.handle.observe(&down);
  f.handle.observe(&ostrel::kConnClosed);
  EXPECT_EQ(f.handle.lastOK(), 0);

  auto refusal = ostrel::apiError(403, "forbidden", "admin only");
  // An API refusal is still an answer, so lastOK becomes the clock time: 1000 hours in
  // nanoseconds.
  f.handle.observe(&refusal);
  EXPECT_EQ(f.handle.lastOK(), std::chrono::nanoseconds(1000h).count());
  // The recent window is strictly under ten minutes: 10min - 1ns after the answer still counts,
  // exactly 10min does not.
  f.now += 10min - 1ns;
  EXPECT_TRUE(f.handle.answeredRecently());
  f.now += 1ns;
  EXPECT_FALSE(f.handle.answeredRecently());
  // Once the answer is no longer recent, a closed connection reads as a rejection again, even
  // though lastOK is nonzero.
  EXPECT_EQ(f.handle.classify(ostrel::kConnClosed).code, "ostrel_rejected");
}

// asio::detached discards the coroutine's completion, so tests read results through captured
// variables.
template <class F>
void runOn(asio::io_context& io, F f) {
  asio::co_spawn(io, std::move(f), asio::detached);
}

// Runs what is ready, also after the context ran out of work before.
void settle(asio::io_context& io) {
  // restart is needed because a context that has run out of work stays stopped; poll then runs
  // only ready handlers and returns, leaving suspended acquires parked.
  io.restart();
  io.poll();
}

TEST(Tracked, OperationsRunOnTheWorkersAndObserve) {
  Fixture f;
  asio::io_context io;
  std::optional<base::Result<ostrel::Response>> got;
  // Sends GET /v1/status through h and stores the result in got; nothing runs until the context is
  // driven.
  auto send = [&](web::tracked& h) {
    runOn(io, [&]() -> asio::awaitable<void> {
      auto ctx = base::Context::background();
      std::string method = "GET", path = "/v1/status";
      got = co_await h.Send(ctx, std::move(method), std::move(path), {}, std::nullopt);
    });
  };
  send(f.handle);
  // The assertions after run rely on the send having completed by the time run returns.
  io.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Body, R"({"ok":true})");
  // A success records an answer time.
  EXPECT_NE(f.handle.lastOK(), 0);

  Fixture down;
  // A second fixture whose fake fails every request with the refused error.
  down.api->fail = refused();
  // got is cleared so a stale result cannot pass, and the context is restarted because the first
  // run left it stopped.
  got.reset();
  io.restart();
  send(down.handle);
  io.run();
  ASSERT_TRUE(got && !*got);
  // The failure reaches the caller as an error result and, being a transport error, records no
  // answer.
  EXPECT_EQ(down.handle.lastOK(), 0);
}

TEST(CallGates, ChangesThenCallsInOrder) {
  asio::io_context io;
  // From the counts below, a change holds a change slot and a call slot, and a read holds only a
  // call slot; there are three change slots and four call slots in all.
  web::CallGates gates(io.get_executor());
  std::vector<web::CallSlots> held;
  std::vector<std::string> order;
  // A failed acquire records nothing; a success appends its name to order and keeps its slots
  // alive in held.
  auto take = [&](std::string name, bool change) {
    runOn(io, [&, name, change]() -> asio::awaitable<void> {
      auto s = co_await gates.acquire(base::Context::background(), change);
      if (!s) co_return;
      order.push_back(name);
      held.push_back(std::move(*s));
    });
  };
  // Five changes: three get a change slot and a call slot, leaving one of the four call slots
  // free.
  for (int i = 0; i < 5; ++i) take("post" + std::to_string(i), true);
  settle(io);
  // Three changes run; the other two wait without taking a call slot.
  EXPECT_EQ(order.size(), 3U);
  EXPECT_EQ(gates.freeChanges(), 0U);
  EXPECT_EQ(gates.freeCalls(), 1U);

  // A read needs only a call slot, so get0 takes the last one even though two changes are waiting.
  take("get0", false);
  settle(io);
  ASSERT_EQ(order.size(), 4U);
  EXPECT_EQ(order.back(), "get0");

  take("get1", false);
  settle(io);
  EXPECT_EQ(order.size(), 4U);  // all four call slots taken
  // post0 is done: its call slot goes to the waiting read, its change slot
  // to post3, which then waits for a call slot.
  held.front().release();
  settle(io);
  ASSERT_EQ(order.size(), 5U);
  EXPECT_EQ(order.back(), "get1");
  EXPECT_EQ(gates.freeChanges(), 0U);
  // Dropping post1, post2, get0 and get1 frees four call slots and two change slots. post3 gets
  // its call slot, and post4 gets both slots, bringing order to seven.
  held.clear();
  settle(io);
  EXPECT_EQ(order.size(), 7U);
  held.clear();
  settle(io);
  EXPECT_EQ(gates.freeCalls(), web::kCallSlots);
  EXPECT_EQ(gates.freeChanges(), web::kChangeSlots);
}

TEST(CallGates, AnEndedWaitGivesBackItsChangeSlot) {
  asio::io_context io;
  web::CallGates gates(io.get_executor());
  std::vector<web::CallSlots> held;
  // Four reads fill every call slot; *s is taken unchecked because each of these acquires
  // succeeds.
  for (int i = 0; i < 4; ++i)
    runOn(io, [&]() -> asio::awaitable<void> {
      auto s = co_await gates.acquire(base::Context::background(), false);
      held.push_back(std::move(*s));
    });
  settle(io);
  ASSERT_EQ(gates.freeCalls(), 0U);

  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  std::optional<bool> got;
  runOn(io, [&, ctx = ctx]() -> asio::awaitable<void> {
    // acquire takes a change slot at once, then waits for a call slot.
    auto s = co_await gates.acquire(ctx, true);
    got = s.has_value();
  });
  settle(io);
  EXPECT_FALSE(got);
  EXPECT_EQ(gates.freeChanges(), web::kChangeSlots - 1);
  // Cancelling ends the wait with an empty result and hands the change slot back, while the reads
  // keep all call slots.
  cancel();
  settle(io);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(gates.freeChanges(), web::kChangeSlots);
  EXPECT_EQ(gates.freeCalls(), 0U);
}

}  // namespace
