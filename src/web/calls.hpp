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
#include <boost/asio/steady_timer.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ostrel/api.hpp"
#include "ostrel/client.hpp"
#include "web/api_conn.hpp"
#include "web/clock.hpp"
#include "web/http/gate.hpp"
#include "web/http/response.hpp"
#include "web/http/worker_pool.hpp"

namespace web {

namespace asio = boost::asio;

inline constexpr std::size_t kCallSlots = 4;    // API calls at once
inline constexpr std::size_t kChangeSlots = 3;  // changing API calls at once

// How long an API connection is kept open after a reading request, for the
// next one: the front end asks every few seconds while a page is open.
inline constexpr std::chrono::seconds kKeepIdle{10};

class CallGates;

// The slots one request holds; given back when released or destroyed. The
// call slot may carry an API connection kept open by an earlier reading
// request (`conn`), which goes back with the slot.
class CallSlots {
 public:
  CallSlots() = default;
  CallSlots(CallSlots&& o) noexcept = default;
  CallSlots& operator=(CallSlots&& o) noexcept;
  ~CallSlots() { release(); }
  void release();

  std::unique_ptr<ApiConn> conn;

 private:
  friend class CallGates;
  http::Gate::Slot change_;
  http::Gate::Slot call_;
  CallGates* gates_ = nullptr;
};

// Bounds how many requests reach the API at once, and so the connections
// to it: each call slot carries at most one kept connection, and a request
// holds one slot. A changing request holds its change slot while it waits
// for a call slot, so reading requests can always use at least one call
// slot.
class CallGates {
 public:
  explicit CallGates(const asio::any_io_executor& ex,
                     std::chrono::steady_clock::duration keep_idle = kKeepIdle);
  // A change slot first when `change`, then a call slot; none when the
  // context ends while waiting. A reading request gets the connection kept
  // last, if any; a changing one closes it, since it goes on a new
  // connection of its own.
  asio::awaitable<std::optional<CallSlots>> acquire(const base::Context& ctx, bool change);
  std::size_t freeCalls() const { return calls_.available(); }
  std::size_t freeChanges() const { return changes_.available(); }
  std::size_t keptConns() const { return kept_.size(); }

 private:
  friend class CallSlots;
  struct Kept {
    std::unique_ptr<ApiConn> conn;
    std::chrono::steady_clock::time_point since;
  };
  void keep(std::unique_ptr<ApiConn> conn);
  void closeExpired();
  void armExpiry();

  http::Gate calls_;
  http::Gate changes_;
  std::chrono::steady_clock::duration keep_idle_;
  std::vector<Kept> kept_;  // the newest last
  asio::steady_timer expiry_;
  bool expiry_armed_ = false;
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
  // As Send, for a reading request (no body), on `conn` while it is fit for
  // another request, else on a new connection, which is then left in `conn`
  // for the next one. The kept connection is driven by the calling I/O
  // thread; a new one is dialled and used on a worker. A kept connection
  // that Ostrel closed before answering is replaced and the request sent
  // once more, which a reading request allows. Without a connecting client
  // it is plain Send.
  asio::awaitable<base::Result<ostrel::Response>> sendOn(const base::Context& ctx,
                                                         std::unique_ptr<ApiConn>& conn,
                                                         std::string method, std::string path,
                                                         ostrel::Query query);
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
  // The request on a new connection, left in `fresh` when it may carry
  // another one.
  static base::Result<ostrel::Response> sendFresh(const base::Context& ctx, ostrel::Client& client,
                                                  std::unique_ptr<ostrel::Session>& fresh,
                                                  const std::string& method,
                                                  const std::string& path,
                                                  const ostrel::Query& query);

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
