#pragma once
// What the HTTP server tells about its connections, so that connection limits
// can sit on top of it without knowing how connections are served.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace web::http {

enum class ConnState { New, Active, Idle, Hijacked, Closed };

// One accepted TCP connection (under TLS too: always the TCP connection).
class ConnHandle {
 public:
  virtual ~ConnHandle() = default;
  virtual std::uint64_t id() const = 0;
  // The peer as "host:port" ("[v6]:port" for IPv6).
  virtual const std::string& remote_address() const = 0;
  // Closes the connection from any thread; the server then reports Closed.
  virtual void close() = 0;
};

struct ConnHooks {
  // At accept, before any byte is read; false closes the connection with no answer.
  std::function<bool(const std::shared_ptr<ConnHandle>&)> admit;
  // Active while a request is read or served (HTTP/2: while any stream is open),
  // Idle between requests, Closed once at the end (also after a refused admit: never).
  std::function<void(const std::shared_ptr<ConnHandle>&, ConnState)> state;
};

}  // namespace web::http
