#pragma once
// Internal to the HTTP layer: the state the server shares with its
// connections, and the small waiting tools the connection code uses.
// Everything here lives on the I/O thread unless said otherwise.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.hpp"
#include "web/http/server.hpp"
#include "web/http/tls_stream.hpp"

namespace web::http {

using tcp = asio::ip::tcp;
using Clock = base::Clock;

// Wakes one waiting coroutine; a notify before the wait is not lost.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void notify() {
    notified_ = true;
    timer_.cancel();
  }
  // False when `deadline` passed before a notify.
  asio::awaitable<bool> wait(std::optional<Clock::time_point> deadline = std::nullopt);

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

// Runs `on_fire` when an armed time passes before disarm(). The callback is
// a fixed action chosen by the owner (cancel the socket's operations, close).
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, std::function<void()> on_fire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void arm(Clock::time_point when);
  void disarm();
  // The last armed time passed before disarm().
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

class ConnRecord final : public ConnHandle, public std::enable_shared_from_this<ConnRecord> {
 public:
  ConnRecord(std::uint64_t id, std::string remote, asio::any_io_executor ex)
      : id_(id), remote_(std::move(remote)), ex_(std::move(ex)) {}
  std::uint64_t id() const override { return id_; }
  const std::string& remote_address() const override { return remote_; }
  void close() override;

  // Set by the connection code that currently owns the socket.
  std::function<void()> close_now;  // drop the connection at once
  std::function<void()> drain;      // finish what runs, take nothing new, close
  ConnState state = ConnState::New;

 private:
  std::uint64_t id_;
  std::string remote_;
  asio::any_io_executor ex_;
};

struct ServerCore {
  ServerOptions opts;
  Handler handler;
  asio::any_io_executor ex;
  base::Context ctx = base::Context::background();
  base::CancelFunc cancel;
  std::shared_ptr<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::unordered_set<std::shared_ptr<ConnRecord>> conns;
  std::optional<Signal> conns_changed;
  bool draining = false;
  std::uint64_t next_id = 1;

  void log(std::string_view line) const;
  // Runs the handler for one exchange of `rec`'s connection. A handler that
  // throws is logged as a panic and the result is false: the caller then
  // answers 500 if it still can, or breaks the exchange off.
  asio::awaitable<bool> call_handler(Request& req, Response& resp, const ConnRecord& rec);
  // Reports a state change to the hooks; Closed also forgets the connection.
  void set_state(const std::shared_ptr<ConnRecord>& rec, ConnState s);
  // The Date header's value, recomputed once a second.
  std::string_view date();

 private:
  std::time_t date_sec_ = 0;
  std::string date_;
};

// "host:port" of an endpoint, "[v6]:port" for IPv6.
std::string endpoint_text(const tcp::endpoint& ep);

// The protocol connections, started by the server once a socket is admitted
// (and, with TLS, after the handshake). `header_deadline` is counted from
// accept: the TLS handshake, the wait for the first byte and the first
// request's header all fall within it, so a client cannot stretch each of
// them to a full header timeout.
asio::awaitable<void> serve_http1(std::shared_ptr<ServerCore> core, std::shared_ptr<ConnRecord> rec,
                                  tcp::socket sock, Clock::time_point header_deadline);
asio::awaitable<void> serve_http1(std::shared_ptr<ServerCore> core, std::shared_ptr<ConnRecord> rec,
                                  std::unique_ptr<TlsStream> stream,
                                  Clock::time_point header_deadline);
asio::awaitable<void> serve_http2(std::shared_ptr<ServerCore> core, std::shared_ptr<ConnRecord> rec,
                                  std::unique_ptr<TlsStream> stream,
                                  Clock::time_point header_deadline);

}  // namespace web::http
