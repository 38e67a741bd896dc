/*
 * Tests the session store against a clock the fixture controls. Authorization needs both the
 * session cookie and a matching CSRF token, taken from its own argument or, when that is empty,
 * from a token query parameter. Also covered: random token creation, idle and absolute lifetimes,
 * a 64-session cap with least-recently-used eviction, and the done signal of each removed session.
 * The Set-Cookie strings are checked last.
 */
#include "web/session.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "web/secret_codec.hpp"

namespace {

using namespace std::chrono_literals;

// The store reads time through the lambda below, so tests move `now` to age sessions without
// waiting.
struct Sessions : ::testing::Test {
  web::SysTime now = std::chrono::system_clock::from_time_t(1'700'000'000);
  web::sessionStore store{[this] { return now; }};

  // Puts the session cookie after another cookie, so it must be found by name.
  std::string cookie(const std::string& token) { return "theme=dark; ostrel_web=" + token; }
};

TEST_F(Sessions, TokensAreRandomBase64URL) {
  auto [s, token] = store.create();
  // 43 unpadded base64url characters is the encoded length of 32 bytes.
  std::regex shape("[A-Za-z0-9_-]{43}");
  EXPECT_TRUE(std::regex_match(token, shape));
  EXPECT_TRUE(std::regex_match(s->csrf, shape));
  EXPECT_NE(token, s->csrf);
  // The session's key is the token's SHA-256 hash.
  EXPECT_EQ(s->key, web::sha256(token));
}

TEST_F(Sessions, NeedsCookieAndCSRFToken) {
  auto [s, token] = store.create();
  EXPECT_EQ(web::authorized(store, cookie(token), s->csrf), s);
  // A quoted cookie value is accepted; an empty, extended or truncated CSRF token, a changed
  // cookie value, a wrongly named cookie or an empty one is refused.
  EXPECT_EQ(web::authorized(store, "ostrel_web=\"" + token + "\"", s->csrf), s);
  EXPECT_EQ(web::authorized(store, cookie(token), ""), nullptr);
  EXPECT_EQ(web::authorized(store, cookie(token), s->csrf + "x"), nullptr);
  EXPECT_EQ(web::authorized(store, cookie(token), s->csrf.substr(1)), nullptr);
  EXPECT_EQ(web::authorized(store, cookie(token + "x"), s->csrf), nullptr);
  EXPECT_EQ(web::authorized(store, "other=" + token, s->csrf), nullptr);
  EXPECT_EQ(web::authorized(store, "ostrel_web=", s->csrf), nullptr);
  // Only the first cookie of the name counts.
  EXPECT_EQ(web::authorized(store, "ostrel_web=stale; ostrel_web=" + token, s->csrf), nullptr);
  // The refused checks neither add nor remove a session, nor end this one.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_FALSE(s->done.done());
}

TEST_F(Sessions, QueryTokenOnlyWhereAllowed) {
  auto [s, token] = store.create();
  std::string query = "x=1&token=" + s->csrf;
  // With an empty CSRF argument the token query parameter stands in. A missing query or an empty
  // token is refused, only the first token parameter counts, and a non-empty wrong CSRF argument
  // wins over a right query token.
  EXPECT_EQ(web::authorized(store, cookie(token), "", query), s);
  EXPECT_EQ(web::authorized(store, cookie(token), "", std::nullopt), nullptr);
  EXPECT_EQ(web::authorized(store, cookie(token), "", "token="), nullptr);
  EXPECT_EQ(web::authorized(store, cookie(token), "", "token=" + s->csrf + "&token=x"), s);
  EXPECT_EQ(web::authorized(store, cookie(token), "wrong", query), nullptr);
  // A query that is part of a longer text ends where its view ends.
  std::string longer = query + "x";
  EXPECT_EQ(
      web::authorized(store, cookie(token), "", std::string_view(longer).substr(0, query.size())),
      s);
}

TEST_F(Sessions, IdleAndAbsoluteLifetimes) {
  auto [idle, idleToken] = store.create();
  auto [busy, busyToken] = store.create();
  // Just under 12 h idle the session still authorizes, which renews it; 12 h more without use ends
  // it and fires its done signal.
  now += 12h - 1s;
  EXPECT_EQ(store.authorize(idleToken, idle->csrf), idle);
  now += 12h;
  EXPECT_EQ(store.authorize(idleToken, idle->csrf), nullptr);
  EXPECT_TRUE(idle->done.done());

  auto [s, token] = store.create();
  auto start = now;
  // Used every hour, the session stays alive up to, but not at, 7 days after creation.
  while (now + 1h < start + 7 * 24h) {
    now += 1h;
    ASSERT_EQ(store.authorize(token, s->csrf), s);
  }
  now = start + 7 * 24h;
  EXPECT_EQ(store.authorize(token, s->csrf), nullptr);
  EXPECT_TRUE(s->done.done());
  EXPECT_TRUE(busy->done.done());  // 7 days unused: gone with the clean-up of the login
}

TEST_F(Sessions, SixtyFifthEvictsTheLeastRecentlyUsed) {
  std::vector<web::sessionStore::Created> all;
  for (int i = 0; i < 64; ++i) {
    all.push_back(store.create());
    now += 1s;
  }
  // The first one was used lately; the second is now the least recent.
  ASSERT_EQ(store.authorize(all[0].token, all[0].s->csrf), all[0].s);
  // A 65th session evicts the least recently used: all[1], since authorizing all[0] renewed it
  // after all the others were made.
  auto extra = store.create();
  EXPECT_EQ(store.size(), 64u);
  EXPECT_TRUE(all[1].s->done.done());
  EXPECT_FALSE(all[0].s->done.done());
  EXPECT_EQ(store.authorize(all[1].token, all[1].s->csrf), nullptr);
  EXPECT_EQ(store.authorize(extra.token, extra.s->csrf), extra.s);
}

TEST_F(Sessions, RemovalEndsTheSignal) {
  auto a = store.create();
  auto b = store.create();
  auto c = store.create();
  bool ended = false;
  auto reg = a.s->done.on_done([&] { ended = true; });

  // Removal fires the done callbacks at once, and touch then reports the session as gone.
  store.remove(a.s);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(store.touch(a.s));
  store.removeCookie(b.token);
  EXPECT_TRUE(b.s->done.done());
  EXPECT_TRUE(store.touch(c.s));
  EXPECT_EQ(store.size(), 1u);

  auto d = store.create();
  auto e = store.create();
  // dropExcept ends every other session and returns how many it dropped; with nullptr it drops all
  // of them.
  EXPECT_EQ(store.dropExcept(d.s), 2u);
  EXPECT_FALSE(d.s->done.done());
  EXPECT_TRUE(c.s->done.done() && e.s->done.done());
  EXPECT_EQ(store.dropExcept(nullptr), 1u);
  EXPECT_TRUE(d.s->done.done());
}

TEST_F(Sessions, TouchRenewsUntilTheSessionDies) {
  auto [s, token] = store.create();
  // Touching at 11 h renews lastUsed to now; 12 h after that the idle limit is reached, so touch
  // fails and removes the session.
  now += 11h;
  EXPECT_TRUE(store.touch(s));
  EXPECT_EQ(store.lastUsed(*s), now);
  now += 12h;
  EXPECT_FALSE(store.touch(s));
  EXPECT_TRUE(s->done.done());
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(Sessions, ExpireRemovesOnlyDeadSessions) {
  auto old = store.create();
  now += 6h;
  auto fresh = store.create();
  // At the given instant the old session has been idle 13 h, past the 12 h limit, while the fresh
  // one has been idle only 7 h.
  store.expire(now + 7h);
  EXPECT_TRUE(old.s->done.done());
  EXPECT_FALSE(fresh.s->done.done());
  EXPECT_EQ(store.size(), 1u);
}

TEST(SessionCookie, Attributes) {
  // Max-Age 604800 s is 7 days, the absolute lifetime; Secure appears only when the flag is true,
  // and the expired cookie uses Max-Age 0.
  EXPECT_EQ(web::sessionCookie("tok", true),
            "ostrel_web=tok; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(web::sessionCookie("tok", false),
            "ostrel_web=tok; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict");
  EXPECT_EQ(web::expiredSessionCookie(true),
            "ostrel_web=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace
