#pragma once
// The gateway's HTTP server: HTTP/1.1 over TCP or TLS, HTTP/2 over TLS (ALPN
// "h2"), every connection on one io_context, each request and each HTTP/2
// stream a coroutine running the one Handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "web/http/conn_hooks.hpp"
#include "web/http/handler.hpp"

namespace boost::asio {
class io_context;
}

namespace web::http {

struct TlsOptions {
  std::string cert_chain_pem;  // leaf first
  std::string key_pem;
};

struct ServerOptions {
  using Duration = std::chrono::steady_clock::duration;
  // From the first byte of a request until its header is complete; for a
  // connection's first request, from accept (TLS handshake included).
  Duration header_timeout = std::chrono::seconds(10);
  // A kept-alive connection with nothing to do is closed after this; an
  // HTTP/1.1 body read with no deadline of the handler's fails after this
  // long without a byte.
  Duration idle_timeout = std::chrono::seconds(120);
  // An answer that makes no progress within this: HTTP/1.1 closes the
  // connection, HTTP/2 resets the stream, and closes the connection when its
  // socket takes no byte for this long.
  Duration stream_write_timeout = std::chrono::seconds(30);
  // Every byte of a request head counts, the request line too.
  std::size_t max_header_bytes = 65536;
  std::uint32_t max_concurrent_streams = 32;
  std::optional<TlsOptions> tls;
  ConnHooks hooks;
  // The server's own error lines (handshake failures, accept errors, handler
  // exceptions); none discards them.
  std::function<void(std::string_view line)> error_log;
  // Every request context derives from this one.
  base::Context context = base::Context::background();
};

struct ServerCore;

class Server {
 public:
  // Fails when the TLS certificate or key cannot be loaded.
  static base::Result<std::unique_ptr<Server>> create(asio::io_context& io, ServerOptions options,
                                                      Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on a listening TCP socket, which the server takes over. Call on
  // the I/O thread or before it runs.
  base::Status serve(int listen_fd);
  // The local port of the listener (0 before serve).
  std::uint16_t port() const;

  // Stops accepting and closes idle connections; running requests may finish
  // until `limit`, then every connection is closed and every request context
  // ends. True when all connections ended in time. On the I/O thread.
  asio::awaitable<bool> shutdown(std::chrono::steady_clock::duration limit);
  // Closes the listener and every connection at once. Any thread.
  void close();

  // Open connections (I/O thread).
  std::size_t connections() const;

 private:
  explicit Server(std::shared_ptr<ServerCore> core);
  std::shared_ptr<ServerCore> core_;
};

}  // namespace web::http
