/*
 * Test handlers for the server tests. TestApp::handler routes each request by path to a coroutine
 * that exercises one server feature and records what it saw in TestApp's counters, which the tests
 * poll. The constructor creates a per-instance temp directory for uploads and registers a 10-byte
 * digits file, served for any path no route claims. The destructor deletes that directory.
 */
#include "test_app.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/http/errors.hpp"

namespace web::http::test {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // redirect_error keeps a timer error from throwing, so a cancelled sleep simply returns early.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> text(Response& resp, int status, std::string body) {
  resp.set_status(status);
  resp.headers().set("Content-Type", "text/plain");
  co_await resp.write(body);
}

asio::awaitable<void> hello(Request& req, Response& resp) {
  resp.headers().set("X-Protocol", req.protocol());
  resp.headers().set("X-TLS", req.tls() ? "yes" : "no");
  resp.headers().set("X-Path", req.path());
  resp.headers().set("X-Query", req.raw_query());
  co_await text(resp, 200, "hello\n");
}

asio::awaitable<void> stream(TestApp& app, Response& resp) {
  co_await resp.write("first\n");
  // The flush sends "first" before the wait, which lasts at most 1000 × 10 ms, or 10 s.
  co_await resp.flush();
  for (int i = 0; i < 1000 && !app.release; ++i) co_await sleep(10ms);
  co_await resp.write("second\n");
}

asio::awaitable<void> slow(TestApp& app, Request& req, Response& resp) {
  ++app.slow_started;
  while (!req.context().done()) {
    // A write or flush that returns false means the client is gone, so ticking stops.
    if (!co_await resp.write("tick\n") || !co_await resp.flush()) break;
    co_await sleep(20ms);
  }
  // Then waits up to 100 × 10 ms for the request context to report done.
  for (int i = 0; i < 100 && !req.context().done(); ++i) co_await sleep(10ms);
  if (req.context().done()) ++app.ctx_ended;
}

asio::awaitable<void> upload(TestApp& app, Request& req, Response& resp) {
  std::FILE* f = std::fopen(app.upload_path.c_str(), "wb");
  std::vector<char> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await req.read_some(buf);
    // A read error is answered with 400 and the error's text, as the stalled-upload wire case
    // expects.
    if (!n) co_return co_await text(resp, 400, n.error().text());
    if (*n == 0) break;
    total += *n;
    // fwrite runs on the pool, and the coroutine waits for it to finish before buf is refilled.
    co_await app.pool.run([&] { std::fwrite(buf.data(), 1, *n, f); });
  }
  std::fclose(f);
  co_await text(resp, 200, std::to_string(total));
}

asio::awaitable<void> limited(Request& req, Response& resp) {
  // The limit and the 300 ms deadline apply from here on. Errors other than these two end the
  // handler without an answer.
  req.set_body_limit(1000);
  req.set_read_deadline(base::Clock::now() + 300ms);
  std::vector<char> buf(4096);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await req.read_some(buf);
    if (!n && n.error().is(kBodyTooLarge)) co_return co_await text(resp, 413, "too large\n");
    if (!n && n.error().is(kReadTimeout)) co_return co_await text(resp, 408, "too slow\n");
    if (!n) co_return;
    if (*n == 0) break;
    total += *n;
  }
  co_await text(resp, 200, std::to_string(total));
}

// Up to 1 GiB, flushed in 64 KiB pieces, for clients that stop reading.
asio::awaitable<void> big(TestApp& app, Response& resp) {
  std::string piece(64 * 1024, 'b');
  // 16384 pieces of 64 KiB come to 1 GiB.
  for (int i = 0; i < 16384; ++i) {
    if (!co_await resp.write(piece) || !co_await resp.flush()) {
      ++app.big_failed;
      co_return;
    }
  }
}

// Writes under a write deadline of 300 ms until a write fails.
asio::awaitable<void> bounded(TestApp& app, Response& resp) {
  std::string piece(64 * 1024, 'd');
  auto start = std::chrono::steady_clock::now();
  resp.set_write_deadline(start + 300ms);
  while (co_await resp.write(piece) && co_await resp.flush()) {
  }
  app.bounded_failed_after = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
}

asio::awaitable<void> hold(TestApp& app, Response& resp) {
  int now = ++app.active;
  // Raises max_active to now unless a higher value is already recorded. A failed compare_exchange
  // reloads seen and tries again.
  for (int seen = app.max_active; now > seen && !app.max_active.compare_exchange_weak(seen, now);) {
  }
  co_await sleep(300ms);
  --app.active;
  ++app.held;
  co_await text(resp, 200, "ok\n");
}

}  // namespace

TestApp::TestApp() {
  // The pid and a per-process serial number make each TestApp's directory unique.
  static std::atomic<int> serial{0};
  auto dir =
      std::filesystem::temp_directory_path() / fmt::format("http_test_{}_{}", ::getpid(), serial++);
  std::filesystem::create_directories(dir);
  upload_path = (dir / "out").string();
  std::string digits;
  // Builds "0123456789", the ten bytes the range tests expect.
  for (int i = 0; i < 10; ++i) digits += static_cast<char>('0' + i);
  files.add("/digits.txt", digits, "text/plain; charset=utf-8", true);
}

TestApp::~TestApp() {
  std::filesystem::remove_all(std::filesystem::path(upload_path).parent_path());
}

// Exact routes are checked first, then any path starting with /hello, such as the decoded "/hello
// there". Everything else, including /digits.txt and unknown files, goes to the static files.
Handler TestApp::handler() {
  return [this](Request& req, Response& resp) -> asio::awaitable<void> {
    auto p = req.path();
    if (p == "/stream") co_return co_await stream(*this, resp);
    if (p == "/slow") co_return co_await slow(*this, req, resp);
    if (p == "/upload") co_return co_await upload(*this, req, resp);
    if (p == "/limit") co_return co_await limited(req, resp);
    if (p == "/hold") co_return co_await hold(*this, resp);
    if (p == "/big") co_return co_await big(*this, resp);
    if (p == "/bounded") co_return co_await bounded(*this, resp);
    if (p == "/throw") throw std::runtime_error("handler failed");
    if (p.starts_with("/hello")) co_return co_await hello(req, resp);
    co_await files.serve(req, resp);
  };
}

}  // namespace web::http::test
