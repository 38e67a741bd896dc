#include "base/context.hpp"

#include <poll.h>

#include <atomic>
#include <thread>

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
