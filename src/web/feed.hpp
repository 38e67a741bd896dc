#pragma once
// What the event stream and the log stream share: the API's reachability as
// browsers see it, the wake-up of one stream, and the loop that keeps a
// stream open until its browser, its session or the server ends it.
//
// Everything here lives on the I/O thread; the contexts that end a stream
// may end on any thread and only post to it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.hpp"
#include "web/session.hpp"
#include "web/sse.hpp"

namespace web {

namespace asio = boost::asio;

// Whether Ostrel's API answers; when not, the classified failure.
struct ostrelState {
  bool reachable = false;
  std::string code;
  std::string message;
  bool operator==(const ostrelState&) const = default;
};
// {"reachable":false,"code":"...","message":"..."}; empty texts are left out.
std::string toJSON(const ostrelState& st);

// Tells a stream's task that something is pending. Any number of
// notifications before the task looks coalesce into one wake-up.
class StreamWake {
 public:
  explicit StreamWake(const asio::any_io_executor& ex) : timer_(ex) {}
  void notify();
  // The stream must end (its browser, session or the server did).
  void end();
  enum class Woke { Notified, Time, Ended };
  // Waits for a notification, for `until`, or for the end.
  asio::awaitable<Woke> wait(base::Clock::time_point until);

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
  bool ended_ = false;
};

// The one poller behind a kind of stream: the first subscriber starts it and
// the last stops it. Every start and stop moves the generation on; a poller
// hands its generation with each report, so that a stopped one's late
// reports reach no one.
class PollerSlot {
 public:
  explicit PollerSlot(base::Context server) : server_(std::move(server)) {}
  // Unless a poller runs, calls spawn(ctx, gen) for a new one; ctx ends
  // with stop() or with the server.
  template <class Spawn>
  void start(Spawn&& spawn) {
    if (stop_) return;
    auto [ctx, cancel] = base::with_cancel(server_);
    stop_ = std::move(cancel);
    spawn(std::move(ctx), ++gen_);
  }
  void stop() {
    if (stop_) std::exchange(stop_, nullptr)();
    ++gen_;
  }
  bool running() const { return static_cast<bool>(stop_); }
  bool current(std::uint64_t gen) const { return gen == gen_; }

 private:
  base::Context server_;
  base::CancelFunc stop_;
  std::uint64_t gen_ = 0;
};

// One open stream: its writer and wake-up, how it writes what is pending
// (false ends the stream), and what ends it.
struct StreamLoop {
  sseWriter& writer;
  std::shared_ptr<StreamWake> wake;
  std::function<asio::awaitable<bool>()> write_pending;
  sessionStore& sessions;
  std::shared_ptr<session> s;
  base::Context request;  // the browser went away
  base::Context closing;  // the server closes
  std::chrono::milliseconds ping;
};

// Writes what is pending after every wake-up, renews the session and pings
// on every tick, and returns when a write fails, the session is gone, or the
// request, the session's done signal or the closing signal ends.
asio::awaitable<void> runStream(StreamLoop loop);

}  // namespace web
