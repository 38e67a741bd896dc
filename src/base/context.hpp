#pragma once
// Cancellation, deadlines and request-scoped values, carried across the code
// of both programs. A context ends when it is cancelled, when its deadline
// passes, or when its parent ends; its error then says which.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace base {

extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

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
  // Removes the callback. Returns false if it has already started; in that
  // case it waits until the callback has finished.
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

  bool done() const;
  // kCanceled or kDeadlineExceeded once done, else nothing.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // A descriptor that becomes readable when the context is cancelled
  // (directly or through a parent). Deadlines do not make it readable:
  // pollers use deadline() as their timeout. -1 for a context that cannot
  // be cancelled.
  int cancel_fd() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it
  // already has). A deadline arms a shared timer thread.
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

// A context that is cancelled on SIGINT or SIGTERM (installed once per
// process; the signals stop ending the process once it is made).
Context signal_context();

}  // namespace base
