#include "base/context.hpp"

#include <poll.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto [parent, cancel_parent] = base::with_cancel(base::Context::background());
  auto [child, cancel_child] = base::with_cancel(parent);
  int fd = child.cancel_fd();
  EXPECT_FALSE(readable(fd));
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(readable(fd));
  auto [other, cancel_other] = base::with_cancel(parent);
  cancel_parent();
  ASSERT_TRUE(other.err());
  EXPECT_TRUE(other.err()->is(base::kCanceled));
  EXPECT_EQ(other.err()->text(), "context canceled");
}

TEST(Context, DeadlineEndsAndEarlierParentWins) {
  auto [parent, c1] = base::with_timeout(base::Context::background(), 20ms);
  auto [child, c2] = base::with_timeout(parent, 1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_FALSE(child.done());
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(base::kDeadlineExceeded));
}

TEST(Context, CallbackRunsOnDeadlineAndStopWaits) {
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 10ms);
  std::atomic<int> runs{0};
  auto reg = ctx.on_done([&] { runs++; });
  for (int i = 0; i < 200 && runs == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reg.stop());
  auto late = ctx.on_done([&] { runs++; });  // already ended: runs at once
  EXPECT_EQ(runs, 2);
}

// The timer thread sleeps until its first deadline: one that comes earlier
// must wake it, one that comes later must still be seen once the earlier
// ones have passed.
TEST(Context, DeadlinesEndOnTimeWhateverTheOrderTheyCameIn) {
  auto start = base::Clock::now();
  std::vector<std::chrono::milliseconds> after = {1500ms, 300ms, 1200ms, 600ms, 900ms};
  std::vector<std::atomic<base::Clock::duration>> ended(after.size());
  std::vector<base::Registration> regs;
  std::vector<std::pair<base::Context, base::CancelFunc>> held;
  for (std::size_t i = 0; i < after.size(); ++i) {
    held.push_back(base::with_deadline(base::Context::background(), start + after[i]));
    regs.push_back(held.back().first.on_done([&, i] { ended[i] = base::Clock::now() - start; }));
  }
  std::this_thread::sleep_for(1800ms);
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_GE(ended[i].load(), after[i]) << i;
    // Before the next one: not woken only by a later deadline.
    EXPECT_LT(ended[i].load(), after[i] + 300ms) << i;
  }
}

// Asking whether a context is done runs nothing, even once its deadline has
// passed: the callback waits for the timer thread. Another context's slow
// callback holds that thread here, so that only the asking thread could
// run it in time.
TEST(Context, CheckingRunsNoCallback) {
  std::latch blocker_started(1);
  std::atomic<bool> release{false};
  auto [ctx, c2] = base::with_timeout(base::Context::background(), 100ms);
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  auto reg = ctx.on_done([&] {
    ran_on = std::this_thread::get_id();
    ran = true;
  });
  auto [busy, c1] = base::with_timeout(base::Context::background(), 1ms);
  auto blocker = busy.on_done([&] {
    blocker_started.count_down();
    while (!release) std::this_thread::sleep_for(1ms);
  });
  blocker_started.wait();
  std::this_thread::sleep_until(*ctx.deadline() + 5ms);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err() && ctx.err()->is(base::kDeadlineExceeded));
  EXPECT_FALSE(ran);
  release = true;
  for (int i = 0; i < 400 && !ran; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  c2();  // too late to change the reason
  EXPECT_TRUE(ctx.err()->is(base::kDeadlineExceeded));
}

// A callback queued behind a slow one is still due when stop() is called:
// stop() must take it out (it never runs), not return while it may still
// run. The first callback holds the ending until stop() has returned.
TEST(Context, StopRemovesACallbackQueuedBehindARunningOne) {
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  std::latch first_running(1);
  std::atomic<bool> stopped{false}, ran_after_stop{false};
  auto first = ctx.on_done([&] {
    first_running.count_down();
    for (int i = 0; i < 2000 && !stopped; i++) std::this_thread::sleep_for(1ms);
  });
  auto second = ctx.on_done([&] { ran_after_stop = stopped.load(); });
  std::thread ender([&] { cancel(); });
  first_running.wait();
  EXPECT_TRUE(second.stop());
  stopped = true;
  ender.join();
  EXPECT_FALSE(ran_after_stop);
}

// stop() of a running callback returns only once it has finished, and a
// callback may stop its own registration without waiting for itself.
TEST(Context, StopWaitsForARunningCallbackButNotFromInside) {
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  std::latch running(1);
  std::atomic<bool> finished{false};
  auto slow = ctx.on_done([&] {
    running.count_down();
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  base::Registration self;
  bool self_stop = true;
  self = ctx.on_done([&] { self_stop = self.stop(); });
  std::thread ender([&] { cancel(); });
  running.wait();
  EXPECT_FALSE(slow.stop());
  EXPECT_TRUE(finished);
  ender.join();
  EXPECT_FALSE(self_stop);
}

// Timeouts beyond the clock's range are deadlines that never come, not
// deadlines in the past.
TEST(Context, HugeTimeoutsSaturate) {
  auto now = base::Clock::now();
  auto max = base::Clock::time_point::max();
  EXPECT_EQ(base::saturating_add(now, base::Clock::duration::max()), max);
  EXPECT_EQ(base::saturating_add(now, std::chrono::hours::max()), max);
  EXPECT_EQ(base::saturating_add(max - 1s, 2s), max);
  EXPECT_EQ(base::saturating_add(now, std::chrono::hours::min()), base::Clock::time_point::min());
  EXPECT_EQ(base::saturating_add(now, 1s), now + 1s);
  EXPECT_EQ(base::saturating_add(now, -1s), now - 1s);

  auto [ctx, cancel] = base::with_timeout(base::Context::background(), base::Clock::duration::max());
  EXPECT_EQ(ctx.deadline(), max);
  EXPECT_FALSE(ctx.done());
  std::atomic<bool> ran{false};
  auto reg = ctx.on_done([&] { ran = true; });
  auto [child, c2] = base::with_timeout(ctx, base::Clock::duration::max() - 1ns);
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(child.err()->is(base::kCanceled));
}

// A deadline without a state of its own: it ends at its deadline or with
// its parent, shares the parent's descriptor, and passes its deadline on.
TEST(Context, DeadlineOnly) {
  auto [parent, cancel] = base::with_cancel(base::Context::background());
  auto bounded = base::with_deadline_only(parent, base::Clock::now() + 20ms);
  EXPECT_EQ(bounded.cancel_fd(), parent.cancel_fd());
  EXPECT_EQ(base::with_deadline_only(bounded, base::Clock::now() + 1h).deadline(), bounded.deadline());
  auto [child, c2] = base::with_timeout(bounded, 1h);
  EXPECT_EQ(child.deadline(), bounded.deadline());
  std::atomic<int> runs{0};
  auto reg = bounded.on_done([&] { runs++; });
  EXPECT_FALSE(bounded.done());
  for (int i = 0; i < 200 && runs == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(bounded.err());
  EXPECT_TRUE(bounded.err()->is(base::kDeadlineExceeded));
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());

  auto later = base::with_deadline_only(parent, base::Clock::now() + 1h);
  cancel();
  ASSERT_TRUE(later.err());
  EXPECT_TRUE(later.err()->is(base::kCanceled));
  EXPECT_TRUE(readable(later.cancel_fd()));
}

TEST(Context, StoppedCallbackNeverRuns) {
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  bool ran = false;
  auto reg = ctx.on_done([&] { ran = true; });
  EXPECT_TRUE(reg.stop());
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ValuesSurviveWithoutCancel) {
  static const int key = 0;
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  auto valued = base::with_value(ctx, &key, 42);
  cancel();
  auto detached = base::without_cancel(valued);
  EXPECT_TRUE(valued.done());
  EXPECT_FALSE(detached.done());
  EXPECT_FALSE(detached.deadline());
  ASSERT_NE(detached.value_as<int>(&key), nullptr);
  EXPECT_EQ(*detached.value_as<int>(&key), 42);
  EXPECT_EQ(base::Context::background().value(&key), nullptr);
}

}  // namespace
