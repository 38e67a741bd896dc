/*
 * Exercises the login limiter. Per-client failures count within a five-minute window, and the
 * fifth locks the client for 60 s; further failures double the lock up to a 900 s cap. A global
 * count across all clients blocks everyone, the table is capped at 4096 records, and IPv6 clients
 * of one /64 share a record. Also covers the 429 answer with its rounded-up Retry-After. Every
 * call takes an explicit SysTime, so the tests move time by offsets and never wait.
 */
#include "web/ratelimit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "web/conns.hpp"

namespace {

using namespace std::chrono_literals;
using web::Duration;

// A fixed start instant, so every time below is an exact offset from it.
const web::SysTime t0 = std::chrono::system_clock::from_time_t(1'700'000'000);

// Records n failures for one client at the same instant and returns the lock the last one
// reported; an empty Duration means no lock.
Duration failTimes(web::loginLimiter& l, const std::string& client, web::SysTime at, int n) {
  Duration lock{};
  for (int i = 0; i < n; ++i) lock = l.fail(client, at);
  return lock;
}

TEST(LoginLimiter, LocksEscalateAndStayAtFifteenMinutes) {
  web::loginLimiter l;
  const std::string ip = "192.0.2.1";
  EXPECT_EQ(failTimes(l, ip, t0, 4), Duration{});
  EXPECT_EQ(l.blocked(ip, t0), Duration{});
  // The fifth failure, at t0+10s, locks for 60 s counted from that failure, so one second remains
  // at t0+69s and none at t0+70s.
  EXPECT_EQ(l.fail(ip, t0 + 10s), Duration(60s));
  EXPECT_EQ(l.blocked(ip, t0 + 10s), Duration(60s));
  EXPECT_EQ(l.blocked(ip, t0 + 69s), Duration(1s));
  EXPECT_EQ(l.blocked(ip, t0 + 70s), Duration{});

  // After the lock, failures still in the window count on: each doubles the lock.
  EXPECT_EQ(l.fail(ip, t0 + 71s), Duration(120s));
  web::SysTime at = t0 + 71s;
  // Each further failure doubles the lock: 120, 240, 480, then 960 is capped to 900, and it stays
  // there.
  for (Duration want : {240s, 480s, 900s, 900s}) {
    at += 1s;
    EXPECT_EQ(l.fail(ip, at), want);
  }
  EXPECT_EQ(l.blocked(ip, at), Duration(900s));
  EXPECT_EQ(l.blocked("192.0.2.2", at), Duration{});
}

TEST(LoginLimiter, WaitingOutEachLockDoesNotRestartTheEscalation) {
  web::loginLimiter l;
  const std::string ip = "192.0.2.1";
  web::SysTime at = t0;
  EXPECT_EQ(failTimes(l, ip, at, 5), Duration(60s));
  // Each guess comes just after the lock ends, long after the first five left the window.
  for (Duration want : {120s, 240s, 480s, 900s, 900s}) {
    // Advancing by the remaining lock lands exactly at its end, where blocked reports zero and the
    // next guess is let through to fail.
    at += l.blocked(ip, at);
    EXPECT_EQ(l.blocked(ip, at), Duration{});
    EXPECT_EQ(l.fail(ip, at), want);
  }
  // Five quiet minutes after the last lock ended forget the client.
  at += l.blocked(ip, at);
  // The record survives 299 s of quiet after the lock ended and is gone at 300 s, so the next
  // failure starts a fresh count with no lock.
  EXPECT_TRUE(l.record(ip, at + 299s));
  EXPECT_FALSE(l.record(ip, at + 300s));
  EXPECT_EQ(l.fail(ip, at + 300s), Duration{});
}

TEST(LoginLimiter, OldFailuresAndSuccessAreForgotten) {
  web::loginLimiter l;
  const std::string ip = "192.0.2.1";
  failTimes(l, ip, t0, 4);
  EXPECT_EQ(l.fail(ip, t0 + 300s), Duration{});  // the four are 5 minutes old
  // At t0+300s the four older failures drop out of the window, leaving only the new one in the
  // record.
  EXPECT_EQ(l.record(ip, t0 + 300s)->failures.size(), 1u);
  // Another 300 s later that failure has aged out as well, and the whole record is removed, so
  // tracked falls to zero.
  EXPECT_FALSE(l.record(ip, t0 + 600s));
  EXPECT_EQ(l.tracked(), 0u);

  EXPECT_EQ(failTimes(l, ip, t0, 5), Duration(60s));
  // A success clears the client's record: both the lock and the escalation level.
  l.succeed(ip);
  EXPECT_EQ(l.blocked(ip, t0), Duration{});
  EXPECT_EQ(failTimes(l, ip, t0 + 1s, 5), Duration(60s));  // escalation forgotten too
}

TEST(LoginLimiter, ClientsOfOneSlash64ShareARecord) {
  web::loginLimiter l;
  // Five hosts of one /64 fail once each; clientKey maps them all to one key, so a sixth host
  // there is locked while a host of the next /64 is not.
  for (int i = 1; i <= 5; ++i) l.fail(web::clientKey(fmt::format("[2001:db8::{}]:1", i)), t0);
  EXPECT_EQ(l.blocked(web::clientKey("[2001:db8::ffff]:443"), t0), Duration(60s));
  EXPECT_EQ(l.blocked(web::clientKey("[2001:db8:0:1::1]:443"), t0), Duration{});
}

TEST(LoginLimiter, GlobalThresholdBlocksEveryone) {
  web::loginLimiter l;
  // Thirty failures from thirty clients, one per second, reach the global threshold without
  // passing it.
  for (int i = 0; i < 30; ++i) l.fail(fmt::format("10.0.0.{}", i), t0 + std::chrono::seconds(i));
  EXPECT_EQ(l.blocked("192.0.2.1", t0 + 30s), Duration{});
  l.fail("10.0.1.1", t0 + 30s);  // the 31st within 60 s
  // The 31st failure within 60 s blocks everyone until the oldest, at t0, is 60 s old: 30 s remain
  // at t0+30s.
  EXPECT_EQ(l.blocked("192.0.2.1", t0 + 30s), Duration(30s));
  EXPECT_EQ(l.blocked("192.0.2.1", t0 + 59s), Duration(1s));
  EXPECT_EQ(l.blocked("192.0.2.1", t0 + 60s), Duration{});  // the oldest is 60 s old
  // Pruning at t0+100s discards the global failures that have left the window, so nobody is
  // blocked.
  l.pruneGlobal(t0 + 100s);
  EXPECT_EQ(l.blocked("10.0.1.1", t0 + 100s), Duration{});
}

TEST(LoginLimiter, ClientLockOutlastingTheGlobalBlockWins) {
  web::loginLimiter l;
  failTimes(l, "192.0.2.1", t0, 5);
  for (int i = 0; i < 26; ++i) l.fail(fmt::format("10.0.0.{}", i), t0);
  // The client's 60 s lock from t0 and the global block from the 31 failures at t0 both end at
  // t0+60s, so both report 50 s at t0+10s. Ten more client failures then raise its lock to the 900
  // s cap, which outlasts the global block.
  EXPECT_EQ(l.blocked("192.0.2.1", t0 + 10s), Duration(50s));
  EXPECT_EQ(l.blocked("10.0.9.9", t0 + 10s), Duration(50s));
  for (int i = 0; i < 10; ++i) l.fail("192.0.2.1", t0 + 59s);
  EXPECT_EQ(l.blocked("192.0.2.1", t0 + 59s), Duration(900s));
}

TEST(LoginLimiter, TableHoldsAtMost4096Clients) {
  web::loginLimiter l;
  for (int i = 0; i < 4096; ++i) l.fail(fmt::format("10.{}.{}.1", i / 256, i % 256), t0);
  EXPECT_EQ(l.tracked(), 4096u);
  // With the table full, a new client's failures count only toward the global total and get no
  // record, so they cause no lock.
  EXPECT_EQ(failTimes(l, "192.0.2.1", t0 + 1s, 5), Duration{});  // counted globally only
  EXPECT_EQ(l.tracked(), 4096u);
  // Once the 4096 records are 300 s old, they are pruned, which makes room for the new client's
  // record.
  EXPECT_EQ(failTimes(l, "192.0.2.1", t0 + 300s, 5), Duration(60s));  // old records pruned
  EXPECT_EQ(l.tracked(), 1u);
}

TEST(WriteRateLimited, RoundsUpToWholeSeconds) {
  // 59.2 s rounds up to 60, both in the Retry-After header and in retry_after; zero and 1 ms still
  // give 1.
  auto a = web::writeRateLimited(59200ms, "Too many failed logins");
  EXPECT_EQ(a.status, 429);
  ASSERT_FALSE(a.headers.empty());
  EXPECT_EQ(a.headers[0], (std::pair<std::string, std::string>{"Retry-After", "60"}));
  EXPECT_EQ(a.body,
            R"({"error":{"code":"rate_limited","message":"Too many failed logins; try again in 60 s","retry_after":60}})");
  EXPECT_EQ(web::writeRateLimited(0s, "x").headers[0].second, "1");
  EXPECT_EQ(web::writeRateLimited(1ms, "x").headers[0].second, "1");
  EXPECT_EQ(web::writeRateLimited(60s, "x").headers[0].second, "60");
  EXPECT_EQ(web::writeRateLimited(1s, "a<b").body,
            R"({"error":{"code":"rate_limited","message":"a\u003cb; try again in 1 s","retry_after":1}})");
}

TEST(ClientName, ForTheLog) {
  // IPv4 clients are named by address without the port, and IPv6 clients by their /64 prefix.
  EXPECT_EQ(web::clientName(web::clientKey("192.0.2.1:5000")), "192.0.2.1");
  EXPECT_EQ(web::clientName(web::clientKey("[2001:db8::7]:5000")), "2001:db8::/64");
}

}  // namespace
