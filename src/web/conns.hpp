#pragma once
// Connection limits: how many TCP connections the gateway keeps in all, per
// client (an IPv4 address or an IPv6 /64) and per IPv6 site (/48), and how
// many requests without a session one client may have in flight.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "web/http/conn_hooks.hpp"

namespace web {

struct connLimits {
  int total = 256;
  int perClient = 64;
  int perSite = 128;
};

// The client's address prefix: "192.0.2.7" or "2001:db8:1:2::/64"; empty
// when the address cannot be parsed (all such clients share it).
std::string clientKey(std::string_view remote);
// The /48 of an IPv6 client key; none for IPv4 and the empty key.
std::optional<std::string> siteKey(std::string_view client);

// One admitted connection as the listener tracks it.
struct limitConn {
  std::shared_ptr<http::ConnHandle> conn;
  std::string client;
  std::optional<std::string> site;
  bool idle = true;
  std::chrono::steady_clock::time_point since;  // when it last became idle
};

// Sits on the HTTP server's admission and state hooks.
class limitListener {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit limitListener(connLimits lim = {}, Clock clock = nullptr);

  // The hooks to install in the HTTP server; they keep this listener alive.
  static http::ConnHooks hooks(std::shared_ptr<limitListener> self);

  // Admission at accept: false means the server closes the connection
  // without an answer. May close the longest-idle connection to make room.
  bool admit(const std::shared_ptr<http::ConnHandle>& conn);
  void connState(const std::shared_ptr<http::ConnHandle>& conn, http::ConnState state);
  // Untracks the connection and closes it.
  void close(const std::shared_ptr<http::ConnHandle>& conn);

  std::size_t tracked() const;
  int count(const std::string& prefix) const;

 private:
  std::shared_ptr<http::ConnHandle> admitLocked(const std::shared_ptr<http::ConnHandle>& conn,
                                                bool& admitted);
  std::shared_ptr<http::ConnHandle> evictLocked();
  void untrackLocked(std::uint64_t id);

  connLimits lim_;
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, limitConn> conns_;
  std::unordered_map<std::string, int> per_;
};

// Bounds the requests without a session that each client has in flight.
class flightLimiter {
 public:
  explicit flightLimiter(int max) : max_(max) {}
  bool enter(const std::string& client);
  void leave(const std::string& client);

 private:
  int max_;
  std::mutex mu_;
  std::unordered_map<std::string, int> n_;
};

}  // namespace web
