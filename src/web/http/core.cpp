/*
 * Implements the HTTP layer's shared waiting tools and per-server bookkeeping. Signal and Watchdog
 * each wrap one steady timer on the I/O executor. Watchdog's state lives in a shared object that
 * its pending wait also holds, so the timer callback outlives the Watchdog safely.
 * ConnRecord::close posts to the executor. ServerCore runs handlers with exceptions caught,
 * reports state changes to the hooks, forgets closed connections and caches the Date header.
 */
#include "web/http/core.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace web::http {

asio::awaitable<bool> Signal::wait(std::optional<Clock::time_point> deadline) {
  if (!notified_) {
    // With no deadline the wait lasts until notify, since the maximum time point never passes.
    timer_.expires_at(deadline.value_or(Clock::time_point::max()));
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Consumes the notification, so the next wait blocks again.
  bool woke = notified_;
  notified_ = false;
  co_return woke;
}

// The timer is moved only when a deadline comes earlier than the pending
// wait; later deadlines and disarms just change `deadline`, and the wait
// goes on to the new one when it wakes. Kept-alive connections thus touch the
// timer about once per timeout, not once per request.
struct Watchdog::State : std::enable_shared_from_this<State> {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool waiting = false;
  bool fired = false;
  bool dead = false;
  std::function<void()> on_fire;

  void wait() {
    waiting = true;
    timer.expires_at(deadline);
    timer.async_wait(
        [st = shared_from_this()](const boost::system::error_code& ec) { st->woke(ec); });
  }
  void woke(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed earlier, or dead
    waiting = false;
    // A disarmed or dead watchdog lets the wait lapse; waiting is already cleared, so the next arm
    // starts a fresh wait.
    if (dead || deadline == Clock::time_point::max()) return;
    // Woken early because the deadline moved later: waits on to the new deadline.
    if (Clock::now() < deadline) return wait();
    // Firing disarms, so each arm fires at most once.
    deadline = Clock::time_point::max();
    fired = true;
    if (on_fire) on_fire();
  }
};

Watchdog::Watchdog(const asio::any_io_executor& ex, std::function<void()> on_fire)
    : st_(std::make_shared<State>(ex)) {
  st_->on_fire = std::move(on_fire);
}

Watchdog::~Watchdog() {
  // dead stops a callback already queued from acting; the state itself lives on through the
  // callback's shared pointer.
  st_->dead = true;
  st_->timer.cancel();
}

void Watchdog::arm(Clock::time_point when) {
  st_->fired = false;
  st_->deadline = when;
  // Example: while waiting until t+30s, arm(t+10s) re-arms the timer, and the old wait returns
  // aborted; arm(t+60s) only moves deadline.
  if (!st_->waiting || st_->timer.expiry() > when) st_->wait();
}

void Watchdog::disarm() {
  // The pending wait keeps running and lapses when it wakes.
  st_->deadline = Clock::time_point::max();
}

bool Watchdog::fired() const {
  return st_->fired;
}

void ConnRecord::close() {
  // Posted, so close may be called from any thread while close_now runs on the I/O thread; by then
  // close_now may already be cleared.
  asio::post(ex_, [self = shared_from_this()] {
    if (self->close_now) self->close_now();
  });
}

void ServerCore::log(std::string_view line) const {
  if (opts.error_log) opts.error_log(line);
}

asio::awaitable<bool> ServerCore::call_handler(Request& req, Response& resp, const ConnRecord& rec) {
  std::string failure;
  try {
    co_await handler(req, resp);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure.empty()) co_return true;
  log(fmt::format("http: panic serving {}: {}", rec.remote_address(), failure));
  co_return false;
}

void ServerCore::set_state(const std::shared_ptr<ConnRecord>& rec, ConnState s) {
  // Repeats are dropped and Closed is final, so the hook sees Closed at most once per connection.
  if (rec->state == s || rec->state == ConnState::Closed) return;
  rec->state = s;
  if (opts.hooks.state) opts.hooks.state(rec, s);
  if (s == ConnState::Closed) {
    // Clearing these releases whatever they capture once the connection is gone.
    rec->close_now = nullptr;
    rec->drain = nullptr;
    conns.erase(rec);
    if (conns_changed) conns_changed->notify();
  }
}

std::string_view ServerCore::date() {
  std::time_t now = std::time(nullptr);
  // Reformatted only when the second changes.
  if (now != date_sec_) {
    date_sec_ = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    date_.assign(buf, n);
  }
  return date_;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace web::http
