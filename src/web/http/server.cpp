/*
 * Accepts TCP connections on a listening socket and runs each one as a detached coroutine: plain
 * HTTP/1.1, or TLS whose negotiated ALPN protocol picks HTTP/2 or HTTP/1.1. All state lives in a
 * ServerCore that every coroutine holds by shared_ptr, so it outlives the Server object while
 * connections still run. start_conn admits and registers a connection in core->conns, and
 * serve_conn marks it Closed once its protocol loop returns. Shutdown and close both set draining,
 * close the acceptor and call each connection's hooks; close_everything also cancels the root
 * context.
 */
#include "web/http/server.hpp"

#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/http/core.hpp"
#include "web/http/tls.hpp"

namespace web::http {

namespace {

using boost::system::error_code;

asio::awaitable<void> serve_tls(std::shared_ptr<ServerCore> core, std::shared_ptr<ConnRecord> rec,
                                tcp::socket sock, Clock::time_point header_deadline) {
  // The stream lives on the heap, so the address captured by drop stays valid after ownership
  // moves on to serve_http2 or serve_http1.
  auto stream = std::make_unique<TlsStream>(std::move(sock), core->tls->native_handle());
  auto drop = [s = stream.get()] {
    error_code ec;
    s->lowest_layer().close(ec);
  };
  // During the handshake there is nothing to let finish, so draining and closing both just close
  // the socket, which ends the pending handshake with an error.
  rec->close_now = drop;
  rec->drain = drop;
  // The watchdog holds drop and the header deadline, which counts from accept; when it has fired,
  // the failure below is logged as a timeout rather than the socket error.
  Watchdog wd(core->ex, drop);
  wd.arm(header_deadline);
  error_code ec;
  co_await stream->async_handshake(asio::redirect_error(asio::use_awaitable, ec));
  wd.disarm();
  if (ec || core->draining) {
    if (ec && !core->draining) {  // a handshake cut by shutdown is no error
      auto why = wd.fired() ? std::string("i/o timeout") : ec.message();
      core->log(fmt::format("http: TLS handshake error from {}: {}", rec->remote_address(), why));
    }
    drop();
    co_return;
  }
  const unsigned char* alpn = nullptr;
  unsigned int len = 0;
  // Without ALPN, alpn stays null and len stays 0, so the comparison sees an empty view and the
  // connection gets HTTP/1.1.
  SSL_get0_alpn_selected(stream->native_handle(), &alpn, &len);
  if (std::string_view(reinterpret_cast<const char*>(alpn), len) == "h2")
    co_await serve_http2(core, rec, std::move(stream), header_deadline);
  else
    co_await serve_http1(core, rec, std::move(stream), header_deadline);
}

asio::awaitable<void> serve_conn(std::shared_ptr<ServerCore> core, std::shared_ptr<ConnRecord> rec,
                                 tcp::socket sock, Clock::time_point header_deadline) {
  // An exception from either protocol loop is logged with the peer address instead of leaving the
  // detached coroutine, and the state change below runs either way.
  try {
    if (core->tls)
      co_await serve_tls(core, rec, std::move(sock), header_deadline);
    else
      co_await serve_http1(core, rec, std::move(sock), header_deadline);
  } catch (const std::exception& e) {
    core->log(fmt::format("http: connection from {}: {}", rec->remote_address(), e.what()));
  }
  core->set_state(rec, ConnState::Closed);
}

void start_conn(const std::shared_ptr<ServerCore>& core, tcp::socket sock) {
  // The deadline starts at accept, so a first request's TLS handshake is paid from the same
  // header_timeout.
  auto header_deadline = Clock::now() + core->opts.header_timeout;
  error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) return;  // already gone
  sock.set_option(tcp::no_delay(true), ec);
  auto rec = std::make_shared<ConnRecord>(core->next_id++, endpoint_text(peer), core->ex);
  // A refused connection is closed before it enters conns or is reported as New to the state hook.
  if (core->opts.hooks.admit && !core->opts.hooks.admit(rec)) {
    sock.close(ec);
    return;
  }
  core->conns.insert(rec);
  if (core->opts.hooks.state) core->opts.hooks.state(rec, ConnState::New);
  asio::co_spawn(core->ex, serve_conn(core, rec, std::move(sock), header_deadline), asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerCore> core) {
  // Consecutive accept errors double the pause: 5, 10, 20, ... 640, then 1000 ms at most; a
  // successful accept resets it to 5 ms.
  auto backoff = std::chrono::milliseconds(5);
  asio::steady_timer pause(core->ex);
  for (;;) {
    error_code ec;
    tcp::socket sock =
        co_await core->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor in shutdown or close ends the pending accept; each of these signs stops
    // the loop instead of logging an error.
    if (core->draining || !core->acceptor->is_open() || ec == asio::error::operation_aborted)
      co_return;
    if (ec) {
      // Out of descriptors and the like: wait for connections to end.
      core->log(
          fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count()));
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    start_conn(core, std::move(sock));
  }
}

void close_everything(ServerCore& core) {
  core.draining = true;
  error_code ec;
  if (core.acceptor) core.acceptor->close(ec);
  // The loop runs over a copy, so it does not depend on close_now leaving core.conns unchanged.
  auto conns = core.conns;
  for (const auto& rec : conns)
    if (rec->close_now) rec->close_now();
  // Cancelling the root context comes last and ends every request context derived from it.
  if (core.cancel) core.cancel();
}

}  // namespace

Server::Server(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}

Server::~Server() {
  // close only posts the work, and the posted lambda keeps the core alive after the Server is
  // gone.
  close();
}

base::Result<std::unique_ptr<Server>> Server::create(asio::io_context& io, ServerOptions options,
                                                     Handler handler) {
  auto core = std::make_shared<ServerCore>();
  core->opts = std::move(options);
  core->handler = std::move(handler);
  core->ex = io.get_executor();
  // ctx derives from the configured context; cancel is kept for close_everything.
  std::tie(core->ctx, core->cancel) = base::with_cancel(core->opts.context);
  core->conns_changed.emplace(core->ex);
  if (core->opts.tls) {
    auto tls = make_tls_context(*core->opts.tls);
    TRY(tls);
    core->tls = *tls;
    core->opts.tls->key_pem.assign(core->opts.tls->key_pem.size(),
                                   '\0');  // no copy of the key stays around
  }
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

base::Status Server::serve(int listen_fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return base::fail(base::errorf("http: serve: {}", base::sys_error(errno)));
  // The acceptor's protocol must match the socket's address family, read back with getsockname.
  auto protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  core_->acceptor.emplace(core_->ex);
  error_code ec;
  core_->acceptor->assign(protocol, listen_fd, ec);
  if (ec) return base::fail(base::errorf("http: serve: {}", ec.message()));
  asio::co_spawn(core_->ex, accept_loop(core_), asio::detached);
  return {};
}

std::uint16_t Server::port() const {
  if (!core_->acceptor) return 0;
  error_code ec;
  auto ep = core_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

asio::awaitable<bool> Server::shutdown(std::chrono::steady_clock::duration limit) {
  // A local copy keeps the core alive across the waits below, even if the Server is destroyed
  // meanwhile.
  auto core = core_;
  core->draining = true;
  error_code ec;
  if (core->acceptor) core->acceptor->close(ec);
  auto deadline = Clock::now() + limit;
  auto conns = core->conns;
  for (const auto& rec : conns)
    if (rec->drain) rec->drain();
  // Each change to the set of connections wakes the wait; a false result stops waiting early, and
  // whatever remains is closed below.
  while (!core->conns.empty())
    if (!co_await core->conns_changed->wait(deadline)) break;
  // Taken before close_everything, so only connections that ended on their own count as clean.
  bool clean = core->conns.empty();
  close_everything(*core);
  co_return clean;
}

void Server::close() {
  asio::post(core_->ex, [core = core_] { close_everything(*core); });
}

std::size_t Server::connections() const {
  return core_->conns.size();
}

}  // namespace web::http
