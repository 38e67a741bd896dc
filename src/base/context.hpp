#pragma once
// Cancellation, deadlines and request-scoped values, carried across the code
// of both programs. A context ends when it is cancelled, when its deadline
// passes, or when its parent ends; its error then says which.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ratio>
#include <utility>

#include "base/error.hpp"

namespace base {

extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

// `t + d`, held at the ends of the clock's range instead of overflowing: a
// timeout of the largest duration is a deadline that never comes.
template <class Rep, class Period>
Clock::time_point saturating_add(Clock::time_point t, std::chrono::duration<Rep, Period> d) {
  static_assert(std::ratio_less_equal_v<Clock::period, Period>, "finer than the clock");
  using D = Clock::duration;
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(D::max());
  constexpr auto kMin = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(D::min());
  if (d >= kMax) return Clock::time_point::max();
  if (d <= kMin) return Clock::time_point::min();
  auto step = std::chrono::duration_cast<D>(d);
  auto since = t.time_since_epoch();
  if (step > D::zero() && since > D::max() - step) return Clock::time_point::max();
  if (step < D::zero() && since < D::min() - step) return Clock::time_point::min();
  return t + step;
}

class Context;
using CancelFunc = std::function<void()>;

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// A registration of an end callback; unregisters when reset or destroyed.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  ~Registration();
  // Removes the callback: true if it will never run. False if it has run
  // or is running; stop() then returns once it has finished, unless it is
  // called on the thread that runs it (from inside the callback), where the
  // wait would never end.
  bool stop();

 private:
  friend class Context;
  std::shared_ptr<detail::CancelState> state_;
  unsigned long id_ = 0;
};

class Context {
 public:
  // The empty root: never ends, no deadline, no values.
  static Context background();

  // Checking has no side effects: a passed deadline is read off the clock,
  // and end callbacks run on the thread that ends the context (the
  // canceller's or the timer's), never on the one that asks.
  bool done() const;
  // kCanceled or kDeadlineExceeded once done, else nothing. Once given, the
  // answer never changes.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // A descriptor that becomes readable when the context is cancelled
  // (directly or through a parent). Deadlines do not make it readable:
  // pollers use deadline() as their timeout. -1 for a context that cannot
  // be cancelled.
  int cancel_fd() const;

  // Runs `fn` once when the context ends, on the thread that ends it (at
  // once, on this thread, if it is done already). A deadline arms a shared
  // timer thread.
  [[nodiscard]] Registration on_done(std::function<void()> fn) const;

  // The value stored under `key` by with_value, or null.
  const std::any* value(const void* key) const;
  template <class T>
  T* value_as(const void* key) const {
    const std::any* v = value(key);
    return v ? std::any_cast<T>(const_cast<std::any*>(v)) : nullptr;
  }

 private:
  friend std::pair<Context, CancelFunc> with_cancel(const Context&);
  friend std::pair<Context, CancelFunc> with_deadline(const Context&, Clock::time_point);
  friend Context with_value(const Context&, const void*, std::any);
  friend Context without_cancel(const Context&);
  friend Context with_deadline_only(const Context&, Clock::time_point);
  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
  // A deadline of this context alone (with_deadline_only), kept here rather
  // than in a state of its own; the earlier of it and cancel_'s applies.
  std::optional<Clock::time_point> limit_;
};

std::pair<Context, CancelFunc> with_cancel(const Context& parent);
// The earlier of `when` and the parent's deadline wins.
std::pair<Context, CancelFunc> with_deadline(const Context& parent, Clock::time_point when);
// A deadline `d` from now; durations beyond the clock's range never end.
std::pair<Context, CancelFunc> with_timeout(const Context& parent, Clock::duration d);
// A context that also ends at `when`, with no cancel function of its own.
// Cheaper than with_deadline (no allocation, no descriptor) where the
// deadline only bounds the caller's own blocking calls; its cancel_fd() is
// the parent's.
Context with_deadline_only(const Context& parent, Clock::time_point when);
Context with_value(const Context& parent, const void* key, std::any value);
// Keeps the values, drops cancellation and deadline: for clean-up that must
// run after an interrupt.
Context without_cancel(const Context& parent);

// A context that is cancelled on SIGINT, SIGTERM or SIGHUP (installed once
// per process; the signals stop ending the process once it is made; an
// ignored SIGHUP stays ignored).
Context signal_context();

}  // namespace base
