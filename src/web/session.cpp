/*
 * Keeps signed-in browser sessions in a mutex-guarded map keyed by the SHA-256 of each cookie
 * token, and checks requests against it. create issues a token and CSRF value, authorize and touch
 * renew a live session, and the remove functions, expiry, eviction and the destructor take
 * sessions out. Every removal moves the session's end_done into a local list under the lock and
 * calls those functions only after the lock is released, so the done contexts end without mu_
 * held. The free functions read the Cookie header, pick the CSRF token from a header or the query,
 * and format Set-Cookie values.
 */
#include "web/session.hpp"

#include <boost/url/parse_query.hpp>
#include <cstring>

#include "web/secret_codec.hpp"

namespace web {
namespace {

// Seven days, 604800 seconds, the same span as the default absolute limit in SessionLimits.
constexpr std::chrono::seconds kCookieMaxAge = std::chrono::hours(24 * 7);

SessionKey keyOf(std::string_view token) { return sha256(token); }

// Once the lengths match, every byte is compared and the differences OR-ed together, so the time
// taken depends on the length only, not on where the first mismatch lies.
bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives the decoded value of the first `token` parameter, with '+' read as a space; a bare `token`
// without '=' gives an empty string, and a query that does not parse gives none.
std::optional<std::string> queryToken(std::string_view raw_query) {
  // Boost.URL 1.81's parse_query measures the text it keeps with strlen:
  // given a view that does not end in a NUL, it reads past the view. A
  // terminated copy holds no other NUL once the query is valid.
  const std::string terminated(raw_query);
  auto params = boost::urls::parse_query(terminated);
  if (!params) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto p : *params)
    if (p.key.decode(opts) == "token") return p.has_value ? p.value.decode(opts) : std::string();
  return std::nullopt;
}

std::string cookieAttributes(bool secure) {
  return secure ? "; HttpOnly; Secure; SameSite=Strict" : "; HttpOnly; SameSite=Strict";
}

}  // namespace

std::string randomToken() {
  std::uint8_t bytes[32];
  randomBytes(bytes, sizeof bytes);
  return base64URL(bytes, sizeof bytes);
}

// Uses the first sizeof(size_t) bytes of the key as its hash.
std::size_t sessionStore::KeyHash::operator()(const SessionKey& k) const {
  std::size_t h;  // the key is a SHA-256 output: any part of it is a good hash
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

sessionStore::sessionStore(WallClock clock, SessionLimits limits)
    : clock_(std::move(clock)), limits_(limits) {}

// Ends the done context of each session still held when the store goes away.
sessionStore::~sessionStore() { dropExcept(nullptr); }

// Both limits are strict: with idle at 12 hours, a session last used exactly 12 hours ago is dead.
bool sessionStore::alive(const session& s, SysTime now) const {
  return now - s.lastUsed < limits_.idle && now - s.created < limits_.absolute;
}

void sessionStore::end(Ended& out) {
  for (auto& fn : out) fn();
}

// A key that is not in the map is ignored, so a repeated removal does nothing.
void sessionStore::removeLocked(const SessionKey& key, Ended& out) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  out.push_back(std::move(it->second->end_done));
  sessions_.erase(it);
}

void sessionStore::expireLocked(SysTime now, Ended& out) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (alive(*it->second, now)) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->second->end_done));
    it = sessions_.erase(it);
  }
}

// Drops least recently used sessions until the map is below max, so the insert that follows keeps
// it at most max: with max 64 and 64 sessions, one goes. Each round scans the whole map for the
// oldest; with max 0 the map is emptied.
void sessionStore::evictLocked(Ended& out) {
  while (!sessions_.empty() && sessions_.size() >= limits_.max) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second->lastUsed < oldest->second->lastUsed) oldest = it;
    removeLocked(oldest->first, out);
  }
}

// True only when the map still holds this very object under its key, so a pointer to a session
// that was removed is rejected.
bool sessionStore::holds(const std::shared_ptr<session>& s) const {
  auto it = sessions_.find(s->key);
  return it != sessions_.end() && it->second == s;
}

sessionStore::Created sessionStore::create() {
  std::string token = randomToken();
  auto s = std::make_shared<session>();
  s->key = keyOf(token);
  s->csrf = randomToken();
  auto [done, cancel] = base::with_cancel(base::Context::background());
  s->done = done;
  s->end_done = cancel;
  Ended out;
  {
    std::lock_guard lock(mu_);
    // The clock is read under the lock. Expiry runs before eviction so that dead sessions make
    // room before a live one is dropped.
    s->created = s->lastUsed = clock_();
    expireLocked(s->created, out);
    evictLocked(out);
    sessions_[s->key] = s;
  }
  end(out);
  // Only the caller gets the token; the store keeps its hash.
  return {std::move(s), std::move(token)};
}

std::shared_ptr<session> sessionStore::authorize(std::string_view cookie, std::string_view csrf) {
  if (cookie.empty()) return nullptr;
  SessionKey key = keyOf(cookie);
  Ended out;
  std::shared_ptr<session> found;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    // A wrong CSRF value gives null but leaves the session in place; only a dead session is
    // removed here.
    if (it == sessions_.end() || !equalConstantTime(csrf, it->second->csrf)) return nullptr;
    SysTime now = clock_();
    if (alive(*it->second, now)) {
      it->second->lastUsed = now;
      found = it->second;
    } else {
      removeLocked(key, out);
    }
  }
  end(out);
  return found;
}

bool sessionStore::touch(const std::shared_ptr<session>& s) {
  Ended out;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock because another thread may have removed the session since the caller
    // got it.
    if (!s || !holds(s)) return false;
    SysTime now = clock_();
    if (alive(*s, now)) {
      s->lastUsed = now;
      return true;
    }
    removeLocked(s->key, out);
  }
  end(out);
  return false;
}

void sessionStore::remove(const std::shared_ptr<session>& s) {
  Ended out;
  {
    std::lock_guard lock(mu_);
    if (s && holds(s)) removeLocked(s->key, out);
  }
  end(out);
}

void sessionStore::removeCookie(std::string_view cookie) {
  Ended out;
  {
    std::lock_guard lock(mu_);
    removeLocked(keyOf(cookie), out);
  }
  end(out);
}

std::size_t sessionStore::dropExcept(const std::shared_ptr<session>& keep) {
  Ended out;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second == keep) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->second->end_done));
      it = sessions_.erase(it);
    }
  }
  end(out);
  // end only calls the moved cancel functions and leaves them in out, so its size counts the
  // removed sessions.
  return out.size();
}

void sessionStore::expire(SysTime now) {
  Ended out;
  {
    std::lock_guard lock(mu_);
    expireLocked(now, out);
  }
  end(out);
}

std::size_t sessionStore::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Locks because authorize and touch write lastUsed under mu_.
SysTime sessionStore::lastUsed(const session& s) const {
  std::lock_guard lock(mu_);
  return s.lastUsed;
}

// Splits on ';', trims spaces and tabs, skips parts without '=', and takes the first part whose
// name matches exactly. Example: "a=1; ostrel_web=\"xyz\"" gives xyz.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto part = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) continue;
    auto value = trim(part.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

std::shared_ptr<session> authorized(sessionStore& store, std::string_view cookie_header,
                                    std::string_view csrf_header,
                                    std::optional<std::string_view> raw_query) {
  auto cookie = cookieValue(cookie_header, kSessionCookie);
  if (!cookie) return nullptr;
  std::string token(csrf_header);
  // The header wins; the query is read only when the header is empty and a raw query was passed.
  if (token.empty() && raw_query) token = queryToken(*raw_query).value_or("");
  if (token.empty()) return nullptr;
  return store.authorize(*cookie, token);
}

std::string sessionCookie(std::string_view token, bool secure) {
  // For a secure cookie this gives "ostrel_web=TOKEN; Path=/; Max-Age=604800; HttpOnly; Secure;
  // SameSite=Strict".
  return fmt::format("{}={}; Path=/; Max-Age={}{}", kSessionCookie, token, kCookieMaxAge.count(),
                     cookieAttributes(secure));
}

std::string expiredSessionCookie(bool secure) {
  return fmt::format("{}=; Path=/; Max-Age=0{}", kSessionCookie, cookieAttributes(secure));
}

}  // namespace web
