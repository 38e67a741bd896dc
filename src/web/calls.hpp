#pragma once
// What every endpoint that uses Ostrel's API shares: the gates that bound
// concurrent calls, the API handle that notes when Ostrel last answered,
// and the mapping of API and transport failures to HTTP answers.
//
// The gates and writeOstrelError belong to the I/O thread; the handle's
// operations run on worker threads and may be awaited from any handler.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ostrel/api.hpp"
#include "web/clock.hpp"
#include "web/http/gate.hpp"
#include "web/http/response.hpp"
#include "web/http/worker_pool.hpp"

namespace web {

namespace asio = boost::asio;

inline constexpr std::size_t kCallSlots = 4;    // API calls at once
inline constexpr std::size_t kChangeSlots = 3;  // changing API calls at once

// The slots one request holds; given back when released or destroyed.
struct CallSlots {
  http::Gate::Slot change;
  http::Gate::Slot call;
  void release() {
    call.reset();
    change.reset();
  }
};

// Bounds how many requests reach the API at once (the client opens one
// connection per call, so this bounds the connections too). A changing
// request holds its change slot while it waits for a call slot, so reading
// requests can always use at least one call slot.
class CallGates {
 public:
  explicit CallGates(const asio::any_io_executor& ex);
  // A change slot first when `change`, then a call slot; none when the
  // context ends while waiting.
  asio::awaitable<std::optional<CallSlots>> acquire(const base::Context& ctx, bool change);
  std::size_t freeCalls() const { return calls_.available(); }
  std::size_t freeChanges() const { return changes_.available(); }

 private:
  http::Gate calls_;
  http::Gate changes_;
};

// A failure of the API as the browser sees it.
struct OstrelError {
  int status = 0;
  std::string code;
  std::string message;
};

// The API handle of the gateway: the five operations it uses, each run on
// the given workers and followed by observe(), so that the gateway knows
// whether Ostrel has answered lately. Stream pollers use it without slots.
class tracked {
 public:
  using Duration = std::chrono::system_clock::duration;
  tracked(std::shared_ptr<ostrel::Requester> api, std::string addr, http::WorkerPool& workers,
          WallClock now = systemClock(), Duration recent = std::chrono::minutes(10));

  asio::awaitable<base::Result<ostrel::Response>> Send(const base::Context& ctx, std::string method,
                                                       std::string path, ostrel::Query query,
                                                       std::optional<std::string> body);
  asio::awaitable<base::Result<ostrel::BackupInfo>> Backup(const base::Context& ctx,
                                                           ostrel::ByteSink& out,
                                                           std::vector<std::string> parts);
  asio::awaitable<base::Result<ostrel::Events>> Events(const base::Context& ctx,
                                                       ostrel::EventsQuery q);
  asio::awaitable<base::Result<ostrel::Logs>> Logs(const base::Context& ctx, ostrel::LogQuery q);
  asio::awaitable<base::Result<ostrel::RestoreUpload>> UploadRestore(const base::Context& ctx,
                                                                     ostrel::ByteSource& in);

  // Notes an answer of the API: no error, or an API error object.
  void observe(const base::Error* err);
  template <class T>
  void observe(const base::Result<T>& r) {
    observe(r ? nullptr : &r.error());
  }
  // Nanoseconds since 1970 of the API's last answer; 0 for never.
  std::int64_t lastOK() const { return lastOK_.load(std::memory_order_relaxed); }
  bool answeredRecently() const;
  // Status, code and message for a failed operation.
  OstrelError classify(const base::Error& err) const;

 private:
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> observed(const base::Context& ctx, F fn);

  std::shared_ptr<ostrel::Requester> api_;
  std::string addr_;
  http::WorkerPool& workers_;
  WallClock now_;
  Duration recent_;
  std::atomic<std::int64_t> lastOK_{0};
};

// The classified failure as the gateway's JSON error answer.
asio::awaitable<void> writeOstrelError(http::Response& resp, const OstrelError& e);

}  // namespace web
