/*
 * Tracks admitted connections under one mutex and decides at accept whether a new one may stay.
 * The server's admit hook reaches admit, which keys the peer by clientKey and siteKey and checks
 * their counts in per_. When the total is reached, it evicts the connection that has been idle
 * longest. The state hook keeps each entry's idle flag and idle-since time current, and untracks
 * the entry on Hijacked or Closed. flightLimiter keeps its own per-key counts of requests in
 * flight.
 */
#include "web/conns.hpp"

#include <algorithm>

#include "base/netaddr.hpp"

namespace web {
namespace {

// Splits "host:port" when it can. A bare bracketed address such as "[2001:db8::1]" loses its
// brackets, and anything else passes through unchanged.
std::string hostOf(std::string_view remote) {
  if (auto hp = base::split_host_port(remote)) return hp->host;
  std::string host(remote);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

// The IPv6 prefix of `bits` (a multiple of 16) as "2001:db8::/64".
std::string prefixText(base::IpAddr ip, int bits) {
  // Zeroes every byte after the prefix: for bits 64, bytes 8 to 15 are cleared; for 48, bytes 6 to
  // 15.
  std::fill(ip.bytes.begin() + bits / 8, ip.bytes.end(), 0);
  return fmt::format("{}/{}", ip.text(), bits);
}

}  // namespace

std::string clientKey(std::string_view remote) {
  std::string host = hostOf(remote);
  // Drops a zone suffix, so "fe80::1%eth0" is parsed as "fe80::1".
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  auto ip = base::parse_ip(host);
  // The empty key is then counted in per_ like any other and is bound by perClient.
  if (!ip) return "";
  base::IpAddr addr = ip->unmapped();
  return addr.v4 ? addr.text() : prefixText(addr, 64);
}

std::optional<std::string> siteKey(std::string_view client) {
  auto slash = client.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For example, "2001:db8:1:2::/64" parses "2001:db8:1:2::" and yields "2001:db8:1::/48".
  auto ip = base::parse_ip(client.substr(0, slash));
  if (!ip || ip->v4) return std::nullopt;
  return prefixText(*ip, 48);
}

limitListener::limitListener(connLimits lim, Clock clock)
    : lim_(lim), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

http::ConnHooks limitListener::hooks(std::shared_ptr<limitListener> self) {
  http::ConnHooks h;
  h.admit = [self](const std::shared_ptr<http::ConnHandle>& c) { return self->admit(c); };
  h.state = [self](const std::shared_ptr<http::ConnHandle>& c, http::ConnState s) {
    self->connState(c, s);
  };
  return h;
}

bool limitListener::admit(const std::shared_ptr<http::ConnHandle>& conn) {
  bool admitted = false;
  std::shared_ptr<http::ConnHandle> evicted;
  {
    std::lock_guard lock(mu_);
    evicted = admitLocked(conn, admitted);
  }
  // Closed outside the lock: the server may report the close through our
  // state hook on this very thread.
  if (evicted) evicted->close();
  return admitted;
}

std::shared_ptr<http::ConnHandle> limitListener::admitLocked(
    const std::shared_ptr<http::ConnHandle>& conn, bool& admitted) {
  std::string client = clientKey(conn->remote_address());
  std::optional<std::string> site = siteKey(client);
  // A key is full once its count reaches the limit; an absent key counts as zero.
  auto full = [this](const std::string& key, int limit) {
    auto it = per_.find(key);
    return it != per_.end() && it->second >= limit;
  };
  // Per-client and per-site limits refuse outright without trying eviction, because eviction frees
  // room in the total, not necessarily under this key.
  if (full(client, lim_.perClient) || (site && full(*site, lim_.perSite))) return nullptr;
  std::shared_ptr<http::ConnHandle> evicted;
  // At the total, room is made only by evicting an idle connection. For example, with total 256,
  // 256 tracked and all active, the newcomer is refused.
  if (conns_.size() >= static_cast<std::size_t>(lim_.total)) {
    evicted = evictLocked();
    if (!evicted) return nullptr;
  }
  // Counts rise only after every check has passed, so a refused connection leaves per_ untouched.
  ++per_[client];
  if (site) ++per_[*site];
  // A new entry starts idle with since set to now, so a connection that never sends a request can
  // itself be evicted.
  conns_[conn->id()] = limitConn{conn, std::move(client), std::move(site), true, clock_()};
  admitted = true;
  return evicted;
}

std::shared_ptr<http::ConnHandle> limitListener::evictLocked() {
  const limitConn* oldest = nullptr;
  for (const auto& [id, c] : conns_)
    if (c.idle && (!oldest || c.since < oldest->since)) oldest = &c;
  if (!oldest) return nullptr;
  auto victim = oldest->conn;
  // Untracked here, so the Closed report that follows finds no entry and decrements nothing a
  // second time.
  untrackLocked(victim->id());
  return victim;
}

void limitListener::untrackLocked(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  auto drop = [this](const std::string& key) {
    auto p = per_.find(key);
    // Keys that reach zero are erased, so per_ holds only keys with live connections.
    if (p != per_.end() && --p->second < 1) per_.erase(p);
  };
  drop(it->second.client);
  if (it->second.site) drop(*it->second.site);
  conns_.erase(it);
}

void limitListener::connState(const std::shared_ptr<http::ConnHandle>& conn,
                              http::ConnState state) {
  std::lock_guard lock(mu_);
  // Unknown ids are tolerated: refused and evicted connections still receive state reports.
  auto it = conns_.find(conn->id());
  switch (state) {
    case http::ConnState::Active:
      if (it != conns_.end()) it->second.idle = false;
      break;
    case http::ConnState::Idle:
      if (it != conns_.end()) {
        it->second.idle = true;
        // Each return to Idle restarts the idle age, so eviction compares only current idle
        // spells.
        it->second.since = clock_();
      }
      break;
    case http::ConnState::Hijacked:
    case http::ConnState::Closed:
      // Hijacked untracks just as Closed does, freeing the client and site counts.
      untrackLocked(conn->id());
      break;
    // Tracking starts in admit, so New changes nothing.
    case http::ConnState::New:
      break;
  }
}

void limitListener::close(const std::shared_ptr<http::ConnHandle>& conn) {
  {
    std::lock_guard lock(mu_);
    // The lock is released before closing, as in admit, since the server may report Closed through
    // connState on this thread.
    untrackLocked(conn->id());
  }
  conn->close();
}

std::size_t limitListener::tracked() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

int limitListener::count(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  auto it = per_.find(prefix);
  return it == per_.end() ? 0 : it->second;
}

bool flightLimiter::enter(const std::string& client) {
  std::lock_guard lock(mu_);
  // First sight of a client creates a zero entry; leave erases entries that drop below one.
  int& n = n_[client];
  if (n >= max_) return false;
  ++n;
  return true;
}

void flightLimiter::leave(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = n_.find(client);
  // Leaving for an unknown client does nothing.
  if (it != n_.end() && --it->second < 1) n_.erase(it);
}

}  // namespace web
