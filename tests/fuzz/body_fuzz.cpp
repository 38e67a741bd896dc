// The gateway's body readers behind a real HTTP/1.1 connection: the input is
// what a client sends (one request or several), served by the HTTP layer
// over a socket pair, to handlers that read bodies with small limits so that
// the limits are hit. The path picks the reader and its limit: /body/N,
// /json/N or /optional/N. A body handed over never exceeds the limit and is
// the whole body the request declared; a failed read answers 400, 408 or 413.

#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_support.hpp"
#include "web/body.hpp"
#include "web/http/core.hpp"

namespace {

namespace asio = boost::asio;
namespace http = web::http;
using http::tcp;

using fuzz::check;

void rethrow(const std::exception_ptr& e) {
  if (e) std::rethrow_exception(e);
}

bool failedRead(const http::Response& resp) {
  return resp.status() == 400 || resp.status() == 408 || resp.status() == 413;
}

asio::awaitable<void> handle(http::Request& req, http::Response& resp) {
  std::string_view path = req.path();
  auto slash = path.rfind('/');
  std::string_view reader = path.substr(0, slash);
  std::int64_t limit = 64;
  auto digits = path.substr(slash + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), limit);
  if (limit < 0 || limit > (1 << 20)) limit = 64;
  if (reader == "/body") {
    auto body = co_await web::readBody(req, resp, limit);
    if (!body) co_return check(failedRead(resp), "a failed read answered another status");
    check(static_cast<std::int64_t>(body->size()) <= limit, "body beyond its limit");
    if (auto declared = req.content_length())
      check(body->size() == *declared, "body of another length than declared");
    co_return co_await web::writeText(resp, 200, std::to_string(body->size()));
  }
  if (reader != "/json" && reader != "/optional") co_return co_await web::writeText(resp, 404, "");
  bool decoded = false;
  auto decode = [&](const base::json::Object&) { return decoded = true; };
  bool ok = reader == "/json" ? co_await web::readJSON(req, resp, limit, decode)
                              : co_await web::readOptionalJSON(req, resp, limit, decode);
  if (!ok) co_return check(failedRead(resp), "a refused body answered another status");
  check(!resp.finished(), "an accepted body was answered already");
  co_await web::writeText(resp, 200, decoded ? "object" : "empty");
}

// Sends the input, ends its side of the connection, and reads the answers.
asio::awaitable<void> client(tcp::socket sock, std::string_view input, std::string& answers) {
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(input.data(), input.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  sock.shutdown(tcp::socket::shutdown_send, ec);
  char buf[4096];
  for (;;) {
    std::size_t n = co_await sock.async_read_some(asio::buffer(buf),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    answers.append(buf, n);
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  asio::io_context io;
  tcp::socket server(io), peer(io);
  server.assign(tcp::v4(), fds[0]);
  peer.assign(tcp::v4(), fds[1]);

  auto core = std::make_shared<http::ServerCore>();
  core->ex = io.get_executor();
  core->handler = handle;
  core->opts.max_header_bytes = 1024;
  core->opts.error_log = [](std::string_view line) {
    check(line.find("panic") == std::string_view::npos, "a handler threw");
  };
  auto rec = std::make_shared<http::ConnRecord>(1, "fuzz", core->ex);
  std::string answers;
  asio::co_spawn(io,
                 http::serve_http1(core, rec, std::move(server),
                                   http::Clock::now() + core->opts.header_timeout),
                 rethrow);
  asio::co_spawn(io, client(std::move(peer), {reinterpret_cast<const char*>(data), size}, answers),
                 rethrow);
  io.run();
  check(answers.empty() || answers.starts_with("HTTP/1."), "answer is not HTTP/1");
  return 0;
}
