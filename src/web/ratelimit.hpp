#pragma once
// The login limiter: failed password guesses per client (an IPv4 address or
// an IPv6 /64) lock that client for escalating times; too many failures of
// all clients together block every login for a while. Plus the 429 answer
// that rate-limited requests get.

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/clock.hpp"

namespace web {

using Duration = std::chrono::system_clock::duration;

struct ipRecord {
  std::deque<SysTime> failures;  // of the last 5 minutes, oldest first
  SysTime until{};               // end of the current lock
  Duration lock{};               // length of the last lock, the base of the next
};

class loginLimiter {
 public:
  // How long logins of `client` are refused from `now`; zero when they are not.
  Duration blocked(const std::string& client, SysTime now);
  // Counts a failed login; returns the lock it starts, or zero.
  Duration fail(const std::string& client, SysTime now);
  // A successful login forgets the client's failures and lock escalation.
  void succeed(const std::string& client);

  // The client's record with its old failures dropped; none when nothing
  // of it is left (the record is then forgotten). A record that was locked
  // lives until 5 minutes after its lock ended; any failure after the lock
  // locks again at twice the length.
  std::optional<ipRecord> record(const std::string& client, SysTime now);
  // Forgets global failures 60 s old or older.
  void pruneGlobal(SysTime now);

  std::size_t tracked() const;

 private:
  ipRecord* recordLocked(const std::string& client, SysTime now);
  void pruneGlobalLocked(SysTime now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, ipRecord> ips_;
  std::deque<SysTime> global_;  // failures of all clients in the last 60 s
};

// An answer for the server to write.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// 429 with Retry-After and {"error":{"code":"rate_limited","message":...,"retry_after":N}}.
Answer writeRateLimited(Duration retry_after, std::string_view text);

// A client key as the log shows it: "192.0.2.7" or "2001:db8::/64".
std::string clientName(std::string_view client);

}  // namespace web
