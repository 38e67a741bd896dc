/*
 * Exercises Gate and WorkerPool on an io_context that the test drives by hand. The Gate test fills
 * both slots of a two-slot gate. One waiter's context is ended from another thread, and a second
 * waiter gets in only after a held slot is released. The shared log then fixes the exact order of
 * entries, exits and failures. The WorkerPool test checks three things: work runs on a pool thread
 * and resumes on the thread calling io.run, exceptions cross back into the coroutine, and an ended
 * context yields kCanceled.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/http/gate.hpp"
#include "web/http/worker_pool.hpp"

namespace web::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Gate, WaitsForSlotsInOrderAndGivesUpWhenContextEnds) {
  asio::io_context io;
  // With two slots, a and b take them at once, so "gone" and c must queue behind them.
  Gate gate(io.get_executor(), 2);
  std::vector<std::string> log;
  auto [gone, cancel] = base::with_cancel(base::Context::background());
  // These timers expire at time_point::max, so they never fire on their own. Only cancel() ends
  // them, and redirect_error turns the abort into ec so the holder still logs "out".
  asio::steady_timer a_hold(io, asio::steady_timer::time_point::max());
  asio::steady_timer b_hold(io, asio::steady_timer::time_point::max());
  auto holder = [&](std::string name, base::Context ctx,
                    asio::steady_timer* hold) -> asio::awaitable<void> {
    auto slot = co_await gate.enter(ctx);
    if (!slot) {
      log.push_back(name + ": " + slot.error().text());
      co_return;
    }
    log.push_back(name + " in");
    boost::system::error_code ec;
    if (hold) co_await hold->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    log.push_back(name + " out");
  };
  auto bg = base::Context::background();
  auto poll = [&] {
    // restart lets poll run again if an earlier poll or run left the context stopped.
    io.restart();
    io.poll();
  };
  asio::co_spawn(io, holder("a", bg, &a_hold), asio::detached);
  asio::co_spawn(io, holder("b", bg, &b_hold), asio::detached);
  asio::co_spawn(io, holder("gone", gone, nullptr), asio::detached);
  asio::co_spawn(io, holder("c", bg, nullptr), asio::detached);
  // First round: a and b enter, while "gone" and c wait in the gate.
  poll();
  // The cancel function is copied into the thread. The next poll then ends gone's wait with
  // "context canceled" while both slots are still held.
  std::thread([c = cancel] { c(); }).join();  // contexts end on any thread
  poll();
  // Releasing a's slot lets c in. c has no timer, so it leaves at once, giving "a out", "c in", "c
  // out" before b leaves.
  a_hold.cancel();
  poll();
  b_hold.cancel();
  // run rather than poll: once b's timer is canceled, all work finishes and run returns.
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "b in", "gone: context canceled", "a out",
                                           "c in", "c out", "b out"}));
  // Both slots come back, including none held by the waiter whose context ended.
  EXPECT_EQ(gate.available(), 2u);
}

TEST(WorkerPool, RunsOffTheIoThreadAndResumesOnIt) {
  asio::io_context io;
  WorkerPool pool(2);
  std::thread::id io_thread = std::this_thread::get_id(), worker, resumed;
  int value = 0;
  bool threw = false, skipped = false;
  auto [ended, cancel] = base::with_cancel(base::Context::background());
  // The context is ended before use, so the third pool.run sees it already canceled.
  cancel();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The lambda runs on a pool thread, and its return value is delivered to the coroutine.
        value = co_await pool.run([&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        resumed = std::this_thread::get_id();
        try {
          // The exception thrown on the worker is rethrown here in the coroutine.
          co_await pool.run([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          threw = true;
        }
        // With an ended context the result carries kCanceled instead of the function's 1.
        auto r = co_await pool.run(ended, []() -> base::Result<int> { return 1; });
        skipped = !r && r.error().is(base::kCanceled);
      },
      asio::detached);
  // io.run runs on this thread, so the coroutine resumes with io_thread's id.
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, io_thread);
  EXPECT_EQ(resumed, io_thread);
  EXPECT_TRUE(threw);
  EXPECT_TRUE(skipped);
}

}  // namespace
}  // namespace web::http
