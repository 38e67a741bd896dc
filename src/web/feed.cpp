/*
 * Serialises the API state, implements a stream's coalescing wake-up on one steady timer, and runs
 * the stream loop. runStream registers end callbacks on three contexts; each callback posts to the
 * I/O executor. It then alternates between writing pending data and waiting on the wake-up until
 * the next ping time. Each ping tick renews the session and sends a ping.
 */
#include "web/feed.hpp"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"

namespace web {

std::string toJSON(const ostrelState& st) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("reachable");
  w.value(st.reachable);
  if (!st.code.empty()) {
    w.key("code");
    w.value(st.code);
  }
  if (!st.message.empty()) {
    w.key("message");
    w.value(st.message);
  }
  w.end_object();
  return out;
}

void StreamWake::notify() {
  // A second notify before wait looks is absorbed; the first already cancelled the timer.
  if (pending_) return;
  pending_ = true;
  timer_.cancel();
}

void StreamWake::end() {
  ended_ = true;
  timer_.cancel();
}

asio::awaitable<StreamWake::Woke> StreamWake::wait(base::Clock::time_point until) {
  // Skips the timer when a notify or end came first, so neither is lost.
  if (!pending_ && !ended_) {
    timer_.expires_at(until);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ended_) co_return Woke::Ended;
  if (pending_) {
    pending_ = false;
    co_return Woke::Notified;
  }
  // A wake with neither flag set reports Time only once until has passed; otherwise Notified,
  // which sends the loop back to writing and waiting.
  co_return base::Clock::now() >= until ? Woke::Time : Woke::Notified;
}

namespace {

// Ends the wake-up when any of the contexts ends, from whatever thread.
std::vector<base::Registration> endWith(const std::shared_ptr<StreamWake>& wake,
                                        const asio::any_io_executor& ex,
                                        std::initializer_list<const base::Context*> ctxs) {
  std::vector<base::Registration> regs;
  for (const auto* c : ctxs)
    regs.push_back(c->on_done([ex, weak = std::weak_ptr(wake)] {
      asio::post(ex, [weak] {
        if (auto w = weak.lock()) w->end();
      });
    }));
  return regs;
}

}  // namespace

asio::awaitable<void> runStream(StreamLoop loop) {
  auto ex = co_await asio::this_coro::executor;
  auto regs = endWith(loop.wake, ex, {&loop.request, &loop.s->done, &loop.closing});
  auto next_ping = base::Clock::now() + loop.ping;
  for (;;) {
    if (!co_await loop.write_pending()) break;
    auto why = co_await loop.wake->wait(next_ping);
    if (why == StreamWake::Woke::Ended) break;
    // Notifications lead only back to writing; renewal and pings wait for the deadline.
    if (why != StreamWake::Woke::Time) continue;
    // The next ping is counted from this tick, not from the previous deadline.
    next_ping = base::Clock::now() + loop.ping;
    // An open stream keeps its session in use; a dead one ends the stream.
    if (!loop.sessions.touch(loop.s)) break;
    if (!co_await loop.writer.ping()) break;
  }
}

}  // namespace web
