/*
 * Implements the counting gate: free_ counts open slots and waiters_ queues blocked acquirers in
 * arrival order, each woken through its own Signal. release hands a slot straight to the first
 * queued waiter instead of raising free_. A Slot returns its slot through release when destroyed.
 */
#include "web/http/gate.hpp"

#include <boost/asio/post.hpp>

#include "web/http/core.hpp"

namespace web::http {

struct Gate::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : sig(ex) {}
  Signal sig;
  bool granted = false;
};

Gate::Gate(asio::any_io_executor ex, std::size_t capacity) : ex_(std::move(ex)), free_(capacity) {}

Gate::~Gate() = default;

bool Gate::try_acquire() {
  // Refuses while anyone is queued, so a newcomer cannot overtake a waiter.
  if (free_ == 0 || !waiters_.empty()) return false;
  --free_;
  return true;
}

void Gate::release() {
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    if (!w->granted) {
      w->granted = true;
      w->sig.notify();
      return;
    }
  }
  ++free_;
}

asio::awaitable<base::Status> Gate::acquire(const base::Context& ctx) {
  if (ctx.done()) co_return base::fail(*ctx.err());
  if (try_acquire()) co_return base::Status{};
  auto w = std::make_shared<Waiter>(ex_);
  auto it = waiters_.insert(waiters_.end(), w);
  // The context may end on any thread; the wake-up comes back to ours.
  base::Registration reg = ctx.on_done([weak = std::weak_ptr<Waiter>(w), ex = ex_] {
    asio::post(ex, [weak] {
      if (auto waiter = weak.lock()) waiter->sig.notify();
    });
  });
  while (!w->granted && !ctx.done()) co_await w->sig.wait();
  reg.stop();
  if (!w->granted) {
    // A waiter that gave up removes itself; granted ones were already popped by release.
    waiters_.erase(it);
    co_return base::fail(*ctx.err());
  }
  co_return base::Status{};
}

asio::awaitable<base::Result<Gate::Slot>> Gate::enter(const base::Context& ctx) {
  auto r = co_await acquire(ctx);
  CO_TRY(r);
  co_return Slot(this);
}

}  // namespace web::http
