#include "web/http/core.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace web::http {

asio::awaitable<bool> Signal::wait(std::optional<Clock::time_point> deadline) {
  if (!notified_) {
    timer_.expires_at(deadline.value_or(Clock::time_point::max()));
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  bool woke = notified_;
  notified_ = false;
  co_return woke;
}

struct Watchdog::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::uint64_t gen = 0;
  bool fired = false;
  std::function<void()> on_fire;
};

Watchdog::Watchdog(const asio::any_io_executor& ex, std::function<void()> on_fire)
    : st_(std::make_shared<State>(ex)) {
  st_->on_fire = std::move(on_fire);
}

Watchdog::~Watchdog() {
  ++st_->gen;
  st_->timer.cancel();
}

void Watchdog::arm(Clock::time_point when) {
  std::uint64_t gen = ++st_->gen;
  st_->fired = false;
  st_->timer.expires_at(when);
  // The state outlives its owner until this runs; a newer arm or a disarm
  // makes a late wake-up harmless.
  st_->timer.async_wait([st = st_, gen](const boost::system::error_code& ec) {
    if (ec || gen != st->gen) return;
    st->fired = true;
    if (st->on_fire) st->on_fire();
  });
}

void Watchdog::disarm() {
  ++st_->gen;
  st_->timer.cancel();
}

bool Watchdog::fired() const { return st_->fired; }

void ConnRecord::close() {
  asio::post(ex_, [self = shared_from_this()] {
    if (self->close_now) self->close_now();
  });
}

void ServerCore::log(std::string_view line) const {
  if (opts.error_log) opts.error_log(line);
}

void ServerCore::set_state(const std::shared_ptr<ConnRecord>& rec, ConnState s) {
  if (rec->state == s || rec->state == ConnState::Closed) return;
  rec->state = s;
  if (opts.hooks.state) opts.hooks.state(rec, s);
  if (s == ConnState::Closed) {
    rec->close_now = nullptr;
    rec->drain = nullptr;
    conns.erase(rec);
    if (conns_changed) conns_changed->notify();
  }
}

std::string_view ServerCore::date() {
  std::time_t now = std::time(nullptr);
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
