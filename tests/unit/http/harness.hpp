#pragma once
// A server on its own I/O thread for tests, a throwaway TLS certificate, and
// small helpers to run real clients and raw sockets against it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "web/http/server.hpp"

namespace web::http::test {

// An EC P-256 self-signed certificate for localhost and 127.0.0.1.
TlsOptions make_certificate();

class Harness {
 public:
  Harness(bool tls, Handler handler, std::function<void(ServerOptions&)> tweak = {});
  ~Harness();

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  Server& server() { return *server_; }
  boost::asio::io_context& io() { return io_; }
  // Runs `fn` on the I/O thread and waits for it.
  void on_io(std::function<void()> fn);
  // Runs a coroutine on the I/O thread and waits for its result.
  template <class T>
  T await(std::function<boost::asio::awaitable<T>()> fn);

 private:
  boost::asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  bool tls_;
};

struct Run {
  int status = -1;
  std::string out;
};
// Runs a shell command, collecting its standard output.
Run run(const std::string& command);

// A connected TCP socket, or -1.
int connect_loopback(std::uint16_t port);

// A raw TCP client: sends, then reads until the server closes or `limit`.
struct RawResult {
  std::string data;
  bool closed = false;  // the server closed before the limit
  std::chrono::milliseconds elapsed{};
};
RawResult raw_exchange(std::uint16_t port, const std::string& send, std::chrono::milliseconds limit,
                       std::chrono::milliseconds send_after = {});
// The same over TLS (any certificate), offering `alpn` (wire form, none when
// empty); `elapsed` counts from connect, the handshake included.
RawResult tls_exchange(std::uint16_t port, const std::string& send, std::chrono::milliseconds limit,
                       std::chrono::milliseconds send_after = {}, const std::string& alpn = "");

// Waits until `pred` holds or `limit` passes.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace web::http::test
