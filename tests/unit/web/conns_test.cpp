/*
 * Tests how web::limitListener admits connections by client key, IPv6 site and total count, and
 * how it evicts the longest idle connection when full. It also tests clientKey, siteKey and
 * web::flightLimiter. fakeConn reports Closed back to the listener from close, so eviction and
 * explicit closes travel the same path as the server's state hook. From the counts, the default
 * connLimits allow 64 per client, 128 per /48 site and 256 in total.
 */
#include "web/conns.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

using web::http::ConnState;

// A connection as the HTTP server hands it to the hooks; closing it reports
// Closed through the hook at once, as a server on the same thread would.
class fakeConn : public web::http::ConnHandle {
 public:
  fakeConn(std::string remote, web::limitListener* l) : remote_(std::move(remote)), l_(l) {
    // Ids come from one counter shared by every fakeConn, so they stay distinct across tests.
    static std::atomic<std::uint64_t> next{1};
    id_ = next++;
  }
  std::uint64_t id() const override { return id_; }
  const std::string& remote_address() const override { return remote_; }
  void close() override {
    ++closes;
    // Reports Closed only while a shared owner exists; self is weak because a shared_ptr to itself
    // would keep the connection alive forever.
    if (auto s = self.lock()) l_->connState(s, ConnState::Closed);
  }
  int closes = 0;
  std::weak_ptr<web::http::ConnHandle> self;

 private:
  std::uint64_t id_;
  std::string remote_;
  web::limitListener* l_;
};

struct ListenerFixture : ::testing::Test {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The listener reads time through this lambda, so tests advance now to age idle connections.
  web::limitListener l{web::connLimits{}, [this] { return now; }};

  std::shared_ptr<fakeConn> conn(const std::string& remote) {
    auto c = std::make_shared<fakeConn>(remote, &l);
    // self must be set here, or close would skip its Closed report.
    c->self = c;
    return c;
  }
  // Admits a new connection and marks it active, as a request in progress.
  std::shared_ptr<fakeConn> busy(const std::string& remote) {
    auto c = conn(remote);
    EXPECT_TRUE(l.admit(c)) << remote;
    l.connState(c, ConnState::Active);
    return c;
  }
  // Holds connections so they live until the test ends.
  std::vector<std::shared_ptr<fakeConn>> keep;
};

TEST(ClientKey, PrefixesAndSites) {
  struct Case {
    const char* remote;
    const char* client;
    const char* site;  // "" for none
  };
  // IPv4 and IPv4-mapped remotes key by the bare address with no site. IPv6 remotes key by their
  // /64 with the /48 as site, dropping any zone. Unparseable remotes give empty keys.
  const Case cases[] = {
      {"192.0.2.7:51000", "192.0.2.7", ""},
      {"192.0.2.7", "192.0.2.7", ""},
      {"[::ffff:192.0.2.7]:51000", "192.0.2.7", ""},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"[fe80::1%eth0]:443", "fe80::/64", "fe80::/48"},
      {"2001:db8::1", "2001:db8::/64", "2001:db8::/48"},
      {"not-an-address:80", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::clientKey(c.remote), c.client) << c.remote;
    EXPECT_EQ(web::siteKey(web::clientKey(c.remote)).value_or(""), c.site) << c.remote;
  }
}

TEST_F(ListenerFixture, PerClientLimitHoldsEvenWithIdleConnectionsElsewhere) {
  for (int i = 0; i < 10; ++i) keep.push_back(conn("192.0.2.99:" + std::to_string(i)));
  // Ten idle connections from another client, all evictable.
  for (auto& c : keep) ASSERT_TRUE(l.admit(c));  // idle, evictable
  for (int i = 0; i < 64; ++i) keep.push_back(busy("192.0.2.1:" + std::to_string(1000 + i)));
  auto extra = conn("192.0.2.1:2000");
  EXPECT_FALSE(l.admit(extra));
  EXPECT_EQ(l.count("192.0.2.1"), 64);
  EXPECT_EQ(l.tracked(), 74u);
  EXPECT_TRUE(l.admit(conn("192.0.2.2:1")));
}

TEST_F(ListenerFixture, IPv6ClientsShareTheirSlash64AndSlash48) {
  // 64 busy hosts fill 2001:db8:0:1::/64, so one more host in it is refused.
  for (int i = 0; i < 64; ++i)
    keep.push_back(busy(fmt::format("[2001:db8:0:1::{:x}]:1", i + 1)));
  EXPECT_FALSE(l.admit(conn("[2001:db8:0:1::ffff]:1")));
  for (int i = 0; i < 64; ++i)
    keep.push_back(busy(fmt::format("[2001:db8:0:2::{:x}]:1", i + 1)));
  // A second /64 of the same /48 takes 64 more, reaching the site's 128.
  EXPECT_EQ(l.count("2001:db8::/48"), 128);
  EXPECT_FALSE(l.admit(conn("[2001:db8:0:3::1]:1")));  // a third /64 of the same /48
  EXPECT_TRUE(l.admit(conn("[2001:db8:1:3::1]:1")));   // another /48
}

TEST_F(ListenerFixture, FullListenerEvictsTheLongestIdle) {
  std::vector<std::shared_ptr<fakeConn>> idle;
  // Admitted at 1h, 1h+10s and 1h+20s; after the state changes at 1h+30s, idle[1] has been idle
  // longest.
  for (int i = 0; i < 3; ++i) {
    auto c = conn(fmt::format("10.0.{}.1:1", i));
    ASSERT_TRUE(l.admit(c));
    now += std::chrono::seconds(10);
    idle.push_back(c);
  }
  l.connState(idle[0], ConnState::Active);  // busy, though admitted first
  l.connState(idle[2], ConnState::Idle);    // idle again, but recently
  // 253 busy connections; the last octet i keeps every address, and so every client key, distinct.
  for (int i = 3; i < 256; ++i) keep.push_back(busy(fmt::format("10.0.{}.{}:1", i % 200, i)));
  ASSERT_EQ(l.tracked(), 256u);

  auto newcomer = conn("10.9.9.9:1");
  // A full listener evicts through close, so the newcomer takes idle[1]'s slot and the count stays
  // 256.
  EXPECT_TRUE(l.admit(newcomer));
  EXPECT_EQ(idle[1]->closes, 1);  // idle since the longest
  EXPECT_EQ(idle[0]->closes + idle[2]->closes, 0);
  EXPECT_EQ(l.tracked(), 256u);
  EXPECT_EQ(l.count("10.0.1.1"), 0);

  // The server's own close of the evicted connection untracks nothing twice.
  l.connState(idle[1], ConnState::Closed);
  EXPECT_EQ(l.tracked(), 256u);
  for (auto& c : idle) keep.push_back(c);
  keep.push_back(newcomer);
}

TEST_F(ListenerFixture, FullListenerWithoutIdleConnectionsRefuses) {
  for (int i = 0; i < 256; ++i) keep.push_back(busy(fmt::format("10.1.{}.{}:1", i % 100, i)));
  // With nothing idle to evict, the newcomer is refused and no connection is closed.
  EXPECT_FALSE(l.admit(conn("10.9.9.9:1")));
  EXPECT_EQ(l.tracked(), 256u);
  for (auto& c : keep) EXPECT_EQ(c->closes, 0);
}

TEST_F(ListenerFixture, ClosedAndHijackedConnectionsFreeTheirSlotsOnce) {
  auto a = conn("192.0.2.1:1");
  auto b = conn("[2001:db8::1]:1");
  ASSERT_TRUE(l.admit(a));
  ASSERT_TRUE(l.admit(b));
  // l.close closes a, which reports Closed itself. The later Closed for a, and b's Closed after
  // Hijacked, must not free a slot a second time, so every count ends at 0.
  l.close(a);
  EXPECT_EQ(a->closes, 1);
  l.connState(a, ConnState::Closed);
  l.connState(b, ConnState::Hijacked);
  l.connState(b, ConnState::Closed);
  EXPECT_EQ(l.tracked(), 0u);
  EXPECT_EQ(l.count("192.0.2.1"), 0);
  EXPECT_EQ(l.count("2001:db8::/64"), 0);
  EXPECT_EQ(l.count("2001:db8::/48"), 0);
  keep.push_back(a);
  keep.push_back(b);
}

TEST(FlightLimiter, NinthRequestWaitsForOneToEnd) {
  web::flightLimiter f(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(f.enter("192.0.2.1"));
  EXPECT_FALSE(f.enter("192.0.2.1"));
  EXPECT_TRUE(f.enter("192.0.2.2"));
  f.leave("192.0.2.1");
  EXPECT_TRUE(f.enter("192.0.2.1"));
  EXPECT_FALSE(f.enter("192.0.2.1"));
}

}  // namespace
