#include "web/api_conn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/net.hpp"
#include "ostrel/wire/wire.hpp"

namespace web {

namespace {

using boost::system::error_code;

// Ends a request's wait: fired by the context's end (posted to the I/O
// thread) or by the deadline's timer, it makes the pending socket operation
// fail at once. Shared with those two only weakly, so that neither outlives
// the request's use of the socket.
struct Watch {
  asio::ip::tcp::socket* sock;
  bool fired = false;
  void fire() {
    if (fired) return;
    fired = true;
    error_code ignored;
    sock->cancel(ignored);
  }
};

constexpr std::size_t kHeaderSize = 4;

bool connectionEnded(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

}  // namespace

ApiConn::ApiConn(asio::ip::tcp::socket sock, std::unique_ptr<ostrel::Session> session,
                 std::string addr)
    : sock_(std::move(sock)), session_(std::move(session)), addr_(std::move(addr)) {}

std::unique_ptr<ApiConn> ApiConn::adopt(const asio::any_io_executor& ex,
                                        std::unique_ptr<ostrel::Session> session) {
  if (!session) return nullptr;
  int fd = session->Fd();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return nullptr;
  // A descriptor of its own: the session closes the one it has.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  asio::ip::tcp::socket sock(ex);
  error_code ec;
  sock.assign(peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), own, ec);
  if (ec) {
    ::close(own);
    return nullptr;
  }
  std::string addr;
  if (auto ep = sock.remote_endpoint(ec); !ec) {
    auto ip = ep.address().to_string();
    addr = (ep.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
  }
  return std::unique_ptr<ApiConn>(new ApiConn(std::move(sock), std::move(session), std::move(addr)));
}


bool ApiConn::reusable() { return !broken_ && session_->Reusable(); }

base::Error ApiConn::ioError(const char* op, const error_code& ec) const {
  if (ec == asio::error::eof) return base::kEOF;
  return base::net_error(op, "", addr_, base::sys_error(ec.value()));
}

asio::awaitable<base::Result<ostrel::Response>> ApiConn::send(const base::Context& ctx,
                                                              const std::string& method,
                                                              const std::string& path,
                                                              const ostrel::Query& query,
                                                              bool& nothing_came) {
  nothing_came = false;
  if (broken_)
    co_return base::fail(
        base::errorf("ostrel: session closed after an earlier error: {}", base::kNetClosed));
  if (auto err = ctx.err()) co_return base::fail(base::errorf("ostrel: {}", *err));
  ostrel::call c{method, path, query, std::nullopt, ostrel::kGenericWait};
  auto request = c.encode();
  if (!request) co_return base::fail(base::errorf("ostrel: encode request: {}", request.error()));
  auto frame = session_->SendHalf().seal(
      std::span(reinterpret_cast<const std::uint8_t*>(request->data()), request->size()));
  if (!frame) {
    if (frame.error().is(ostrel::wire::kTooLarge))
      co_return base::fail(base::errorf("ostrel: request of {} bytes: {}", request->size(),
                                        ostrel::wire::kTooLarge));
    broken_ = true;  // the counter is spent
    co_return base::fail(base::errorf("ostrel: {}", frame.error()));
  }

  auto bctx = ostrel::bound(ctx, ostrel::kGenericWait);
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watch>(Watch{&sock_});
  std::weak_ptr<Watch> weak = watch;
  asio::steady_timer timer(ex);
  if (auto deadline = bctx.deadline()) {
    timer.expires_at(*deadline);
    timer.async_wait([weak](const error_code& ec) {
      if (auto w = weak.lock(); w && !ec) w->fire();
    });
  }
  auto reg = ctx.on_done([ex, weak] {
    asio::post(ex, [weak] {
      if (auto w = weak.lock()) w->fire();
    });
  });

  // A failure leaves the channel out of step (a frame half sent or half
  // read, a counter moved on one side): the connection is not used again.
  auto failed = [&](const base::Error& err) -> base::Error {
    broken_ = true;
    if (watch->fired) {
      auto why = ctx.err();
      return base::errorf("ostrel: {}", why ? *why : base::kDeadlineExceeded);
    }
    return ostrel::transportError(err, true);
  };

  error_code ec;
  auto out = asio::buffer(frame->data(), frame->size());
  // A cancel finds only the operation pending at that moment: one that
  // fires between two operations is seen here.
  auto stopped = [&] {
    if (watch->fired && !ec) ec = asio::error::operation_aborted;
    return bool(ec);
  };
  co_await asio::async_write(sock_, out, asio::redirect_error(asio::use_awaitable, ec));
  // The header and, usually, the whole answer come in one read.
  std::size_t got = 0;
  const char* op = "write";
  if (!stopped()) {
    op = "read";
    auto in = asio::buffer(first_);
    got = co_await asio::async_read(sock_, in, asio::transfer_at_least(kHeaderSize),
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  if (stopped()) {
    nothing_came = got == 0 && !watch->fired && connectionEnded(ec);
    bool cut = got > 0 && ec == asio::error::eof;
    co_return base::fail(failed(cut ? base::kUnexpectedEOF : ioError(op, ec)));
  }
  std::array<std::uint8_t, kHeaderSize> header;
  std::memcpy(header.data(), first_.data(), kHeaderSize);
  auto& recv = session_->RecvHalf();
  auto length = recv.FrameLength(header);
  if (!length) co_return base::fail(failed(length.error()));
  ostrel::wire::Buffer body(*length);
  std::size_t have = std::min<std::size_t>(got - kHeaderSize, *length);
  std::memcpy(body.data(), first_.data() + kHeaderSize, have);
  // Ostrel sends nothing but the answer: more is a fault of the channel.
  bool extra = got - kHeaderSize > *length;
  if (have < *length && !stopped()) {
    auto rest = asio::buffer(body.data() + have, body.size() - have);
    co_await asio::async_read(sock_, rest, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (stopped())
    co_return base::fail(
        failed(ec == asio::error::eof ? base::kUnexpectedEOF : ioError("read", ec)));
  auto message = recv.Open(header, std::move(body));
  if (!message) co_return base::fail(failed(message.error()));
  if (extra) broken_ = true;

  ostrel::Response r;
  ostrel::ResponseDest dest(r);
  if (auto st = ostrel::decode(bctx, message->Text(), &dest); !st) co_return base::fail(st.error());
  co_return r;
}

}  // namespace web
