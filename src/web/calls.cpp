/*
 * Implements the gates that cap concurrent API calls, the idle API connections that travel with
 * those slots, and the tracked API handle. A request acquires CallSlots, may send on the
 * connection in slots.conn through tracked::sendOn, and on release the connection goes back to the
 * gates, which close it after keep_idle unless a later request takes it. Each tracked operation
 * runs on the worker pool and records through observe when Ostrel last answered; classify uses
 * that time and the error's kind to choose the HTTP status, code and message.
 */
#include "web/calls.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "ostrel/errors.hpp"
#include "ostrel/wire/wire.hpp"
#include "web/body.hpp"

namespace web {

namespace {

// Strips one leading "ostrel: " if present.
std::string_view withoutClientPrefix(std::string_view text) {
  constexpr std::string_view kPrefix = "ostrel: ";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return text;
}

std::int64_t unixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// This object's own slots and connection are given back first; o's conn is empty after the move,
// so o's later release hands nothing back.
CallSlots& CallSlots::operator=(CallSlots&& o) noexcept {
  if (this != &o) {
    release();
    conn = std::move(o.conn);
    change_ = std::move(o.change_);
    call_ = std::move(o.call_);
    gates_ = o.gates_;
  }
  return *this;
}

void CallSlots::release() {
  // The connection first: it belongs to the call slot.
  if (conn && gates_) gates_->keep(std::move(conn));
  // Without gates_ (never acquired) the connection is closed here instead of kept.
  conn.reset();
  call_.reset();
  change_.reset();
}

CallGates::CallGates(const asio::any_io_executor& ex, std::chrono::steady_clock::duration keep_idle)
    : calls_(ex, kCallSlots), changes_(ex, kChangeSlots), keep_idle_(keep_idle), expiry_(ex) {}

asio::awaitable<std::optional<CallSlots>> CallGates::acquire(const base::Context& ctx,
                                                             bool change) {
  // On any early return held is destroyed, which gives back a change slot already taken.
  CallSlots held;
  if (change) {
    auto s = co_await changes_.enter(ctx);
    if (!s) co_return std::nullopt;
    held.change_ = std::move(*s);
  }
  auto s = co_await calls_.enter(ctx);
  if (!s) co_return std::nullopt;  // the change slot goes back with `held`
  held.call_ = std::move(*s);
  held.gates_ = this;
  if (!kept_.empty()) {
    // Taken with the slot, so that kept connections never outnumber the
    // free slots; a changing request closes it here.
    if (!change) held.conn = std::move(kept_.back().conn);
    // Taken from the back, so the newest connection is reused and older ones age out at the front.
    kept_.pop_back();
  }
  co_return held;
}

void CallGates::keep(std::unique_ptr<ApiConn> conn) {
  if (kept_.size() >= kCallSlots) return;  // cannot happen while each slot holds one
  kept_.push_back({std::move(conn), std::chrono::steady_clock::now()});
  armExpiry();
}

// One timer serves all kept connections, set for the oldest at the front; when it fires it closes
// every expired one and re-arms for the new front. With keep_idle 10 s and connections kept at 0 s
// and 4 s, it fires at 10 s, closes the first, and re-arms for 14 s. An empty list leaves it
// unarmed until keep.
void CallGates::armExpiry() {
  if (expiry_armed_ || kept_.empty()) return;
  expiry_armed_ = true;
  expiry_.expires_at(kept_.front().since + keep_idle_);
  expiry_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // the gates are going away
    expiry_armed_ = false;
    closeExpired();
    armExpiry();
  });
}

void CallGates::closeExpired() {
  auto old = std::chrono::steady_clock::now() - keep_idle_;
  // Connections are appended with the current time and taken from the back, so kept_ stays ordered
  // by since and the expired ones form a prefix.
  auto end = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.since > old; });
  kept_.erase(kept_.begin(), end);  // closes them
}

tracked::tracked(std::shared_ptr<ostrel::Requester> api, std::string addr,
                 http::WorkerPool& workers, WallClock now, Duration recent)
    : api_(std::move(api)),
      addr_(std::move(addr)),
      workers_(workers),
      now_(std::move(now)),
      recent_(recent) {}

// Runs fn on the workers and records the result with observe before returning it.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> tracked::observed(const base::Context& ctx, F fn) {
  auto r = co_await workers_.run(ctx, std::move(fn));
  observe(r);
  co_return r;
}

asio::awaitable<base::Result<ostrel::Response>> tracked::Send(const base::Context& ctx,
                                                              std::string method, std::string path,
                                                              ostrel::Query query,
                                                              std::optional<std::string> body) {
  // Captures by reference; the lambda runs on a worker while this coroutine is suspended, so the
  // arguments outlive it.
  auto op = [&] {
    return api_->Send(ctx, std::move(method), std::move(path), std::move(query), std::move(body));
  };
  co_return co_await observed(ctx, std::move(op));
}

asio::awaitable<base::Result<ostrel::Response>> tracked::sendOn(
    const base::Context& ctx, std::unique_ptr<ApiConn>& conn, std::string method,
    std::string path, ostrel::Query query) {
  // Only an ostrel::Client can dial connections; any other Requester goes through Send with no
  // body.
  auto* client = dynamic_cast<ostrel::Client*>(api_.get());
  if (!client) {
    std::optional<std::string> no_body;
    co_return co_await Send(ctx, std::move(method), std::move(path), std::move(query),
                            std::move(no_body));
  }
  if (conn && !conn->reusable()) conn.reset();
  if (conn) {
    bool nothing_came = false;
    auto r = co_await conn->send(ctx, method, path, query, nothing_came);
    // The result stands when it succeeded, when some answer had begun to arrive, or when the
    // context ended; a connection that is no longer reusable is dropped.
    if (r || !nothing_came || ctx.done()) {
      if (!r && !conn->reusable()) conn.reset();
      observe(r);
      co_return r;
    }
    conn.reset();  // Ostrel had closed it: once more on a new one
  }
  // The new session is dialled and used on a worker; only afterwards, back on this coroutine's
  // executor, is it wrapped as an ApiConn in conn.
  std::unique_ptr<ostrel::Session> fresh;
  auto op = [&] { return sendFresh(ctx, *client, fresh, method, path, query); };
  auto r = co_await observed(ctx, std::move(op));
  if (fresh) {
    auto ex = co_await asio::this_coro::executor;
    conn = ApiConn::adopt(ex, std::move(fresh));
  }
  co_return r;
}

base::Result<ostrel::Response> tracked::sendFresh(const base::Context& ctx, ostrel::Client& client,
                                                  std::unique_ptr<ostrel::Session>& fresh,
                                                  const std::string& method,
                                                  const std::string& path,
                                                  const ostrel::Query& query) {
  auto session = client.Dial(ctx);
  if (!session) return base::fail(session.error());
  auto r = (*session)->Send(ctx, method, path, query, std::nullopt);
  // A session that cannot carry another request is destroyed on return.
  if ((*session)->Reusable()) fresh = std::move(*session);
  return r;
}

asio::awaitable<base::Result<ostrel::BackupInfo>> tracked::Backup(const base::Context& ctx,
                                                                  ostrel::ByteSink& out,
                                                                  std::vector<std::string> parts) {
  auto op = [&] { return api_->Backup(ctx, out, parts); };
  co_return co_await observed(ctx, std::move(op));
}

asio::awaitable<base::Result<ostrel::Events>> tracked::Events(const base::Context& ctx,
                                                              ostrel::EventsQuery q) {
  auto op = [&] { return api_->Events(ctx, q); };
  co_return co_await observed(ctx, std::move(op));
}

asio::awaitable<base::Result<ostrel::Logs>> tracked::Logs(const base::Context& ctx,
                                                          ostrel::LogQuery q) {
  auto op = [&] { return api_->Logs(ctx, q); };
  co_return co_await observed(ctx, std::move(op));
}

asio::awaitable<base::Result<ostrel::RestoreUpload>> tracked::UploadRestore(
    const base::Context& ctx, ostrel::ByteSource& in) {
  auto op = [&] { return api_->UploadRestore(ctx, in); };
  co_return co_await observed(ctx, std::move(op));
}

// Success and an APIError both mean Ostrel answered; any other error leaves lastOK_ as it was.
void tracked::observe(const base::Error* err) {
  if (err && !err->as<ostrel::APIError>()) return;
  lastOK_.store(unixNanos(now_()), std::memory_order_relaxed);
}

// 0 means never answered; with recent_ at 10 minutes, an answer 9 minutes ago counts and one 11
// minutes ago does not.
bool tracked::answeredRecently() const {
  auto last = lastOK();
  if (last == 0) return false;
  return unixNanos(now_()) - last <
         std::chrono::duration_cast<std::chrono::nanoseconds>(recent_).count();
}

// A closed connection is read by whether Ostrel answered within recent_: recently means busy or
// restarting, never or long ago means the key or address is likely refused. A deadline error is
// 504 only when the text lacks "connect to ", so a connect that timed out is reported as
// unreachable with its text.
OstrelError tracked::classify(const base::Error& err) const {
  std::string text(withoutClientPrefix(err.text()));
  if (const auto* api = err.as<ostrel::APIError>())
    return {api->Status, api->Code.empty() ? "error" : api->Code, api->Message};
  const std::string at = "Ostrel at " + addr_;
  if (err.is(ostrel::kConnClosed)) {
    if (answeredRecently())
      return {502, "ostrel_unreachable",
              at + " closed the connection without a response: it may be restarting, or busy "
                   "with too many connections"};
    return {502, "ostrel_rejected",
            at + " closed the connection without a response: the gateway's key is probably "
                 "wrong, or Ostrel refuses the gateway's address"};
  }
  if (err.is(ostrel::wire::kTooLarge))
    return {413, "too_large", "The request is too large for the Ostrel API"};
  if (err.is(base::kDeadlineExceeded) && text.find("connect to ") == std::string::npos)
    return {504, "ostrel_timeout", at + " did not answer in time"};
  return {502, "ostrel_unreachable", at + " is not reachable: " + text};
}

asio::awaitable<void> writeOstrelError(http::Response& resp, const OstrelError& e) {
  co_await writeError(resp, e.status, e.code, e.message);
}

}  // namespace web
