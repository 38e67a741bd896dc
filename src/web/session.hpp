#pragma once
// Browser sessions: a cookie that the browser sends by itself plus a CSRF
// token that the front end sends in a header. Held in memory only; the store
// keeps the SHA-256 of each session token, never the token.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "web/clock.hpp"

namespace web {

inline constexpr std::string_view kSessionCookie = "ostrel_web";
inline constexpr std::string_view kCSRFHeader = "X-CSRF-Token";

struct SessionLimits {
  std::size_t max = 64;
  std::chrono::seconds idle = std::chrono::hours(12);
  std::chrono::seconds absolute = std::chrono::hours(24 * 7);
};

using SessionKey = std::array<std::uint8_t, 32>;

// One signed-in browser.
struct session {
  SessionKey key{};
  std::string csrf;
  SysTime created;
  SysTime lastUsed;  // guarded by the store's mutex
  // Ends when the session is removed for any reason; its streams wait on it.
  base::Context done;
  base::CancelFunc end_done;  // called by the store only
};

// 32 random bytes in unpadded base64url (43 characters).
std::string randomToken();

class sessionStore {
 public:
  explicit sessionStore(WallClock clock = systemClock(), SessionLimits limits = {});
  ~sessionStore();

  struct Created {
    std::shared_ptr<session> s;
    std::string token;  // the cookie value; not kept
  };
  Created create();
  // The live session of this cookie value whose CSRF token matches; renews it.
  std::shared_ptr<session> authorize(std::string_view cookie, std::string_view csrf);
  // Renews a session for a long-lived stream; false when it is gone or dead.
  bool touch(const std::shared_ptr<session>& s);
  void remove(const std::shared_ptr<session>& s);
  void removeCookie(std::string_view cookie);
  // Removes every session but `keep` (which may be null); returns how many.
  std::size_t dropExcept(const std::shared_ptr<session>& keep);
  void expire(SysTime now);

  std::size_t size() const;
  SysTime lastUsed(const session& s) const;

 private:
  struct KeyHash {
    std::size_t operator()(const SessionKey& k) const;
  };
  using Ended = std::vector<base::CancelFunc>;
  bool alive(const session& s, SysTime now) const;
  void removeLocked(const SessionKey& key, Ended& out);
  void expireLocked(SysTime now, Ended& out);
  void evictLocked(Ended& out);
  bool holds(const std::shared_ptr<session>& s) const;
  static void end(Ended& out);

  WallClock clock_;
  SessionLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<SessionKey, std::shared_ptr<session>, KeyHash> sessions_;
};

// The session of a request, from its Cookie header (several joined by "; "),
// its X-CSRF-Token header and, where a stream endpoint allows it, the
// `token` parameter of its raw query.
std::shared_ptr<session> authorized(sessionStore& store, std::string_view cookie_header,
                                    std::string_view csrf_header,
                                    std::optional<std::string_view> raw_query = std::nullopt);

// The first value of the cookie `name` in a Cookie header, or none.
std::optional<std::string> cookieValue(std::string_view cookie_header, std::string_view name);

// Set-Cookie values: the session cookie, and the one that ends it.
std::string sessionCookie(std::string_view token, bool secure);
std::string expiredSessionCookie(bool secure);

}  // namespace web
