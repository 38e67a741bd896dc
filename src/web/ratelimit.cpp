/*
 * Tracks failed logins per client and across all clients. fail records a failure and may start a
 * lock, blocked reports the remaining wait, and succeed forgets a client. Every loginLimiter
 * method other than the *Locked helpers takes mu_, and those helpers assume it is held.
 * recordLocked drops failures older than five minutes and erases records with nothing left, so
 * reads prune as they go. writeRateLimited turns a wait into the 429 answer.
 */
#include "web/ratelimit.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace web {
namespace {

using std::chrono::seconds;

constexpr seconds kWindow{300};
constexpr std::size_t kFailuresToLock = 5;
constexpr seconds kFirstLock{60};
constexpr seconds kLongestLock{900};
constexpr seconds kGlobalWindow{60};
constexpr std::size_t kGlobalThreshold = 30;
constexpr std::size_t kMaxClients = 4096;

// JSON string with "<", ">" and "&" escaped, as every answer of the gateway.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u{:04x}", b);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

void loginLimiter::pruneGlobalLocked(SysTime now) {
  while (!global_.empty() && now - global_.front() >= kGlobalWindow) global_.pop_front();
}

ipRecord* loginLimiter::recordLocked(const std::string& client, SysTime now) {
  auto it = ips_.find(client);
  if (it == ips_.end()) return nullptr;
  auto& failures = it->second.failures;
  while (!failures.empty() && now - failures.front() >= kWindow) failures.pop_front();
  // A client that has been locked stays on record for a window after its
  // lock, so that waiting out each lock does not restart the escalation.
  SysTime forgotten = it->second.until + (it->second.lock > Duration{} ? kWindow : seconds{0});
  if (failures.empty() && now >= forgotten) {
    ips_.erase(it);
    return nullptr;
  }
  return &it->second;
}

void loginLimiter::pruneGlobal(SysTime now) {
  std::lock_guard lock(mu_);
  pruneGlobalLocked(now);
}

std::optional<ipRecord> loginLimiter::record(const std::string& client, SysTime now) {
  std::lock_guard lock(mu_);
  if (ipRecord* rec = recordLocked(client, now)) return *rec;
  return std::nullopt;
}

Duration loginLimiter::blocked(const std::string& client, SysTime now) {
  std::lock_guard lock(mu_);
  pruneGlobalLocked(now);
  Duration wait{};
  if (global_.size() > kGlobalThreshold)
    wait = global_[global_.size() - kGlobalThreshold - 1] + kGlobalWindow - now;
  if (ipRecord* rec = recordLocked(client, now); rec && now < rec->until)
    wait = std::max(wait, rec->until - now);
  return wait;
}

Duration loginLimiter::fail(const std::string& client, SysTime now) {
  std::lock_guard lock(mu_);
  global_.push_back(now);
  pruneGlobalLocked(now);
  ipRecord* rec = recordLocked(client, now);
  if (!rec) {
    if (ips_.size() >= kMaxClients) {
      std::vector<std::string> keys;
      keys.reserve(ips_.size());
      for (const auto& [key, r] : ips_) keys.push_back(key);
      // Keys are copied first because recordLocked may erase entries, and erasing would invalidate
      // an iterator over ips_. This sweep drops expired records to make room.
      for (const auto& key : keys) recordLocked(key, now);
      if (ips_.size() >= kMaxClients) return {};  // counted globally only
    }
    rec = &ips_[client];
  }
  rec->failures.push_back(now);
  // A client whose earlier lock has run out is locked again on its first new failure rather than
  // its fifth.
  bool relapse = rec->lock > Duration{} && now >= rec->until;
  if (!relapse && rec->failures.size() < kFailuresToLock) return {};
  // Lock lengths double from 60 s. The first lock computes 0*2, which is clamped up to 60; then
  // come 120, 240 and 480, and 960 is clamped to 900.
  Duration next = std::clamp<Duration>(rec->lock * 2, kFirstLock, kLongestLock);
  rec->lock = next;
  rec->until = now + next;
  return next;
}

void loginLimiter::succeed(const std::string& client) {
  std::lock_guard lock(mu_);
  ips_.erase(client);
}

std::size_t loginLimiter::tracked() const {
  std::lock_guard lock(mu_);
  return ips_.size();
}

Answer writeRateLimited(Duration retry_after, std::string_view text) {
  // The wait is rounded up and is at least 1 s: 1.2 s gives 2 and zero gives 1, so Retry-After
  // never says to retry at once.
  auto secs = std::chrono::ceil<seconds>(retry_after).count();
  secs = std::max<decltype(secs)>(secs, 1);
  std::string message = fmt::format("{}; try again in {} s", text, secs);
  Answer a;
  a.status = 429;
  a.headers = {{"Retry-After", std::to_string(secs)}, {"Content-Type", "application/json"}};
  a.body = fmt::format(R"({{"error":{{"code":"rate_limited","message":{},"retry_after":{}}}}})",
                       jsonString(message), secs);
  return a;
}

std::string clientName(std::string_view client) { return std::string(client); }

}  // namespace web
