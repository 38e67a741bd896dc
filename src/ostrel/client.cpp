/*
 * Carries each request to the server and its answer back. call::encode writes the JSON envelope,
 * which encodeChecked size-checks. Client::do_ then opens a fresh handshaken connection per
 * request, and Session::do_ reuses one connection under a mutex until its first transport failure.
 * Both bound the context by the request's wait and make one write-then-read round trip under
 * guard. decode then turns 4xx and 5xx answers into API errors and hands 2xx bodies to the
 * raw-body slot and the Dest. transportError names a failure by its kind and by whether the
 * connection had answered before.
 */
#include "ostrel/client.hpp"

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/text.hpp"
#include "ostrel/envelope.hpp"

namespace ostrel {

namespace {

// Only its address is used, as the key of the raw-body slot in contexts.
const int kRawBodyKey = 0;

// Go-style HTML-safe compaction of a raw JSON value given by a caller.
std::string compactBody(std::string_view raw) {
  std::string c = base::json::compact(raw);
  std::string out;
  out.reserve(c.size());
  for (char ch : c) {  // in valid JSON these only occur inside strings
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

struct Client::conn {
  base::TcpConn nc;
  wire::TcpStream Stream{nc};
  std::unique_ptr<wire::Conn> wc;
  // Set after the first successful round trip. transportError uses it to tell a connection closed
  // before any answer from one lost later.
  bool answered = false;

  base::Result<wire::Buffer> roundTrip(const base::Context& ctx, std::string_view request);
};

base::Result<std::string> call::encode() const {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("method");
  w.value(method);
  w.key("path");
  w.value(path);
  // The query member is written only when non-empty. Its keys come out in std::map order.
  if (!query.empty()) {
    w.key("query");
    w.begin_object();
    for (const auto& [k, v] : query) {
      w.key(k);
      w.value(v);
    }
    w.end_object();
  }
  // A Compact body is inserted as given. Any other body must be valid JSON and is compacted and
  // escaped first. An absent body writes no "body" member.
  if (body && Compact) {
    w.key("body");
    w.raw(*body);
  } else if (body) {
    if (!base::json::valid(*body))
      return base::fail(base::Error("ostrel: encode request: json: error calling MarshalJSON: invalid body"));
    w.key("body");
    w.raw(compactBody(*body));
  }
  w.end_object();
  return out;
}

base::Status ResponseDest::Accept(int status, std::string_view body) {
  r_.Status = status;
  // A literal null body becomes empty, as Response::Body promises.
  r_.Body = body == "null" ? std::string() : std::string(body);
  return {};
}

base::Context WithRawBody(const base::Context& ctx, std::string* buf) {
  return base::with_value(ctx, &kRawBodyKey, buf);
}

std::string* RawBodySlot(const base::Context& ctx) {
  // value_as yields a pointer to the stored pointer, or null when no context carries the key. A
  // stored null comes back as null.
  auto* slot = ctx.value_as<std::string*>(&kRawBodyKey);
  return slot ? *slot : nullptr;
}

namespace {

// Runs `step` with the connection bound to the context: its deadline applies,
// and its cancellation makes a blocked read or write fail at once.
template <class F>
auto guard(const base::Context& ctx, base::TcpConn& nc, F&& step) -> decltype(step()) {
  // The deadline and interrupt are cleared after the step, so an idle session's connection is not
  // cut later by this request's context.
  nc.set_deadline(ctx.deadline());
  nc.set_interrupt(ctx.cancel_fd());
  auto result = step();
  nc.set_deadline(std::nullopt);
  nc.set_interrupt(-1);
  // On failure, the context's own error takes precedence. Otherwise, a socket timeout from the
  // deadline is reported as kDeadlineExceeded.
  if (!result) {
    if (auto err = ctx.err()) return base::fail(*err);
    if (result.error().is(base::kIOTimeout)) return base::fail(base::kDeadlineExceeded);
  }
  return result;
}

base::Result<std::string> encodeChecked(const call& c) {
  auto req = c.encode();
  if (!req) return base::fail(base::errorf("ostrel: encode request: {}", req.error()));
  // The size is checked before any dial, so an oversized request fails without opening a
  // connection.
  if (req->size() > wire::kMaxClientMessage)
    return base::fail(base::errorf("ostrel: request of {} bytes: {}", req->size(), wire::kTooLarge));
  return req;
}

}  // namespace

base::Result<wire::Buffer> Client::conn::roundTrip(const base::Context& ctx,
                                                   std::string_view request) {
  auto res = guard(ctx, nc, [&]() -> base::Result<wire::Buffer> {
    // The write and the read run in one guard, so a single deadline covers both.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    TRY(wc->WriteMessage(bytes));
    return wc->ReadMessage();
  });
  if (!res) return base::fail(transportError(res.error(), answered));
  answered = true;
  return res;
}

base::Error transportError(const base::Error& err, bool answered) {
  // The order matters: context errors first, then frame errors, then a lost connection.
  if (err.is(base::kCanceled) || err.is(base::kDeadlineExceeded))
    return base::errorf("ostrel: {}", err);
  if (err.is(wire::kAuthFailed) || err.is(wire::kLengthOutOfRange))
    return base::errorf("ostrel: bad frame from Ostrel: {}", err);
  bool lost = err.is(base::kEOF) || err.is(base::kUnexpectedEOF) || err.as<base::NetError>();
  // For example, EOF on a connection that never answered gives kConnClosed. EOF after earlier
  // answers gives "connection lost".
  if (lost && !answered) return kConnClosed;
  if (lost) return base::errorf("ostrel: connection lost: {}", err);
  return base::errorf("ostrel: {}", err);
}

base::Context bound(const base::Context& ctx, std::chrono::seconds wait) {
  // A caller's deadline is kept as it is. Without one, the request gets its wait plus 60 s: 60 s
  // for a plain GET, 360 s for a 300 s wait.
  if (ctx.deadline()) return ctx;
  return base::with_deadline_only(ctx, base::Clock::now() + wait + std::chrono::seconds(60));
}

std::optional<long long> timeoutFor(const base::Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return std::nullopt;
  // For example, a deadline 30 s away gives 28. A deadline 1.5 s away gives -0.5 s, which
  // truncates to 0 and clamps to 1. A deadline ten minutes away gives 300.
  auto left = *deadline - base::Clock::now() - std::chrono::seconds(2);
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  return std::clamp(secs, 1LL, 300LL);
}

base::Status decode(const base::Context& ctx, std::string_view response, Dest* dest) {
  auto env = ParseEnvelope(response);
  // 1xx and 3xx statuses fall through to the "unexpected status" error below.
  if (!env) return base::fail(kMalformedResponse);
  if (env->Status >= 400) return base::fail(apiError(env->Status, env->Code, env->Message));
  if (env->Status >= 200 && env->Status <= 299) {
    // The slot is filled before the Dest runs, so it holds the body even when decoding into the
    // Dest fails.
    if (auto* slot = RawBodySlot(ctx)) slot->assign(env->Body);
    if (dest) return dest->Accept(env->Status, env->Body);
    return {};
  }
  return base::fail(base::Error(fmt::format("ostrel: unexpected status {} from Ostrel", env->Status)));
}

base::Result<std::unique_ptr<Client::conn>> Client::openConn(const base::Context& ctx) const {
  // The dial and the handshake both run under dial_ctx, whose deadline is kDialTimeout from now.
  auto dial_ctx = base::with_deadline_only(ctx, base::Clock::now() + kDialTimeout);
  auto nc = base::TcpConn::dial(dial_ctx, addr_);
  if (!nc) return base::fail(connectError(ctx, dial_ctx, base::errorf("ostrel: {}", nc.error())));
  auto cn = std::make_unique<conn>();
  cn->nc = std::move(*nc);
  cn->nc.set_latency(base::kClientLatency);
  auto wc = guard(dial_ctx, cn->nc, [&] { return wire::clientHandshake(cn->nc, cn->Stream, key_.bytes()); });
  if (!wc) {
    (void)cn->nc.close();
    // answered is false here, so an EOF during the handshake is reported as kConnClosed.
    return base::fail(connectError(ctx, dial_ctx, transportError(wc.error(), false)));
  }
  cn->wc = std::move(*wc);
  return cn;
}

base::Error Client::connectError(const base::Context& ctx, const base::Context& dial_ctx,
                                 const base::Error& err) const {
  // The caller's context error comes first. A dial_ctx that ran out gives the dial-timeout
  // message. Otherwise, err is returned unchanged.
  if (auto e = ctx.err()) return base::errorf("ostrel: connect to {}: {}", addr_, *e);
  if (dial_ctx.done())
    return base::errorf("ostrel: connect to {}: no answer within {}: {}", addr_,
                        base::format_duration(kDialTimeout), base::kDeadlineExceeded);
  return err;
}

base::Status Client::do_(const base::Context& ctx, const call& c, Dest* dest) {
  auto req = encodeChecked(c);
  TRY(req);
  auto bctx = bound(ctx, c.wait);
  auto cn = openConn(bctx);
  TRY(cn);
  auto resp = (*cn)->roundTrip(bctx, *req);
  (void)(*cn)->nc.close();
  return resp ? decode(bctx, resp->Text(), dest) : base::fail(resp.error());
}

base::Result<std::unique_ptr<Session>> Client::Dial(const base::Context& ctx) {
  auto cn = openConn(ctx);
  TRY(cn);
  return std::unique_ptr<Session>(new Session(std::move(*cn)));
}

Session::Session(std::unique_ptr<Client::conn> cn) : cn_(std::move(cn)) {}

Session::~Session() { (void)Close(); }

base::Status Session::do_(const base::Context& ctx, const call& c, Dest* dest) {
  auto req = encodeChecked(c);
  TRY(req);
  std::lock_guard lock(mu_);
  // Once err_ is set, every later request returns it without touching the socket.
  if (err_) return base::fail(*err_);
  auto bctx = bound(ctx, c.wait);
  auto resp = cn_->roundTrip(bctx, *req);
  if (!resp) {
    (void)cn_->nc.close();
    // The failing request returns its own transport error, and only later requests see err_.
    err_ = base::errorf("ostrel: session closed after an earlier error: {}", base::kNetClosed);
    return base::fail(resp.error());
  }
  // API errors and decode errors from a completed round trip leave the session usable.
  return decode(bctx, resp->Text(), dest);
}

bool Session::Reusable() {
  std::lock_guard lock(mu_);
  return !err_ && cn_->nc.idle();
}

int Session::Fd() const { return cn_->nc.fd(); }
wire::half& Session::SendHalf() { return cn_->wc->SendHalf(); }
wire::half& Session::RecvHalf() { return cn_->wc->RecvHalf(); }

base::Status Session::Close() {
  std::lock_guard lock(mu_);
  // A second Close, or a Close after a transport failure, returns success without closing again.
  // This is also what the destructor relies on.
  if (err_) return {};
  err_ = base::errorf("ostrel: session closed: {}", base::kNetClosed);
  return cn_->nc.close();
}

namespace {

base::Status checkPath(std::string_view path) {
  // For example, "v1/status", "/v1/status?x=1" and "" are all rejected.
  if (path.empty() || path.front() != '/' || path.find_first_of("?#") != std::string_view::npos)
    return base::fail(base::Error(fmt::format(
        "ostrel: invalid path {}: want a path such as /v1/status, without a query string",
        base::quote(path))));
  return {};
}

}  // namespace

base::Status Requester::Call(const base::Context& ctx, std::string method, std::string path,
                             Query query, std::optional<std::string> body, Dest* dest) {
  if (auto st = checkPath(path); !st) return st;
  // Every generic request gets kGenericWait, the 300 s wait.
  call c{std::move(method), std::move(path), std::move(query), std::move(body), kGenericWait};
  return do_(ctx, c, dest);
}

base::Result<Response> Requester::Send(const base::Context& ctx, std::string method,
                                       std::string path, Query query,
                                       std::optional<std::string> body) {
  Response r;
  ResponseDest dest(r);
  // r is filled only when the answer is 2xx. Other statuses and transport failures come back as
  // errors.
  TRY(Call(ctx, std::move(method), std::move(path), std::move(query), std::move(body), &dest));
  return r;
}

}  // namespace ostrel
