// Sign-in: login, logout and password change, the verification behind them,
// and the watcher that notices a changed password file.

#include <cctype>

#include "web/body.hpp"
#include "web/server.hpp"
#include "web/wait.hpp"

namespace web {

namespace {

// Capitalises only the first byte; the cast to unsigned char keeps toupper defined for bytes above
// 127.
std::string upperFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Whole seconds, truncated: 125.9 s gives "2m5s".
std::string minutesAndSeconds(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{}m{}s", secs / 60, secs % 60);
}

}  // namespace

// The start time is taken first so that refusePassword pads a refusal from the request's arrival.
// Only a POST whose Origin passes originOK gets its body read. On success the session named by any
// cookie the browser sent is removed before a new one is created and its cookie set.
asio::awaitable<void> Server::handleLogin(http::Request& req, http::Response& resp) {
  auto start = base::Clock::now();
  if (req.method() != "POST") {
    resp.headers().set("Allow", "POST");
    co_return co_await writeError(resp, 405, "method_not_allowed", "Use POST");
  }
  if (!originOK(req.headers().value("Origin"), req.host(), cfg_.TLS))
    co_return co_await writeError(resp, 403, "csrf", "The request comes from another site");
  std::string password;
  if (!co_await readJSON(req, resp, kLoginBodyLimit, [&](const base::json::Object& o) {
        return stringMember(o, "password", password);
      }))
    co_return;
  auto check = co_await checkPassword(req.context(), clientKey(req.remote_address()), password);
  if (!check) co_return;  // the request ended while it waited
  if (!check->match) co_return co_await refusePassword(req, resp, *check, start, "Wrong password");
  if (auto old = cookieValue(cookieHeader(req), kSessionCookie)) sessions_->removeCookie(*old);
  auto created = sessions_->create();
  resp.headers().add("Set-Cookie", sessionCookie(created.token, cfg_.TLS));
  co_await writeJSON(resp, 200, authState(created.s.get()));
}

asio::awaitable<void> Server::handleLogout(http::Request&, http::Response& resp,
                                           std::shared_ptr<session> s) {
  sessions_->remove(s);
  resp.headers().add("Set-Cookie", expiredSessionCookie(cfg_.TLS));
  resp.set_status(204);
  co_return;
}

asio::awaitable<void> Server::handlePassword(http::Request& req, http::Response& resp,
                                             std::shared_ptr<session> s) {
  auto start = base::Clock::now();
  std::string current, next;
  if (!co_await readJSON(req, resp, kLoginBodyLimit, [&](const base::json::Object& o) {
        return stringMember(o, "current", current) && stringMember(o, "new", next);
      }))
    co_return;
  // Checked before the password rules and before verification, so this 409 never counts as a
  // failed attempt in the limiter.
  if (password_->plain())
    co_return co_await writeError(
        resp, 409, "password_file",
        "The password comes from a password file; change that file instead");
  // The new password's rules are checked before the current one is verified, so a rule failure
  // costs no limiter attempt.
  if (auto rule = CheckPassword(next); !rule)
    co_return co_await writeError(resp, 400, "bad_request", upperFirst(rule.error().text()));
  auto check = co_await checkPassword(req.context(), clientKey(req.remote_address()), current);
  if (!check) co_return;
  if (!check->match)
    co_return co_await refusePassword(req, resp, *check, start, "Wrong current password");
  // Storing runs on the pool; next is captured by reference, which holds because this coroutine
  // stays suspended until the run ends.
  auto stored = co_await pool_->run([this, &next] { return password_->set(cfg_.StateDir, next); });
  if (!stored)
    co_return co_await writeError(resp, 500, "internal",
                                  "Could not save the password: " + stored.error().text());
  // Every session but s is dropped, so the session that made the change stays signed in.
  auto n = sessions_->dropExcept(s);
  logf("the web UI password was changed in the web UI; signed out {} other sessions", n);
  resp.set_status(204);
}

// Waits until start plus the login floor, so a refusal never answers faster than the floor,
// whatever the hash took; then 429 when the check reported a lock, else 401 with the given text.
asio::awaitable<void> Server::refusePassword(http::Request& req, http::Response& resp,
                                             const PasswordCheck& check,
                                             base::Clock::time_point start,
                                             std::string_view wrong) {
  co_await slowFailure(req.context(), start);
  if (check.retryAfter > Duration{})
    co_return co_await writeAnswer(resp,
                                   writeRateLimited(check.retryAfter, "Too many failed logins"));
  co_await writeError(resp, 401, "bad_password", wrong);
}

// The limiter is asked before and after waiting for a verify slot, so a lock that began during the
// wait still refuses. The attempt whose failure starts a lock returns no retryAfter and so gets
// 401; later attempts get 429. Passwords longer than kLongestPassword are never hashed and count
// as a failure. A match clears the client's failures.
asio::awaitable<base::Result<Server::PasswordCheck>> Server::checkPassword(
    const base::Context& ctx, const std::string& client, const std::string& password) {
  if (auto wait = limiter_.blocked(client, now_()); wait > Duration{})
    co_return PasswordCheck{false, wait};
  auto slot = co_await verify_.enter(ctx);
  CO_TRY(slot);
  // A lock may have begun while this request waited for its slot.
  if (auto wait = limiter_.blocked(client, now_()); wait > Duration{})
    co_return PasswordCheck{false, wait};
  bool match = false;
  if (password.size() <= kLongestPassword) {
    // Held in a local so the worker hashes against one stored value.
    phc hash = password_->current();
    match = co_await pool_->run([&hash, &password] { return matches(hash, password); });
  }
  if (match) {
    limiter_.succeed(client);
  } else if (auto lock = limiter_.fail(client, now_()); lock > Duration{}) {
    logf("failed logins from {}: refusing its logins for {}", clientName(client),
         minutesAndSeconds(lock));
  }
  co_return PasswordCheck{match, {}};
}

// Waits only on the request's context; the sleep's result is ignored, so the caller goes on either
// way.
asio::awaitable<void> Server::slowFailure(const base::Context& ctx, base::Clock::time_point start) {
  std::vector<base::Context> request{ctx};
  (void)co_await sleepUntil(start + t_.loginFloor, std::move(request));
}

// Checks the password file every passwordCheck interval; ends when sleepUntil reports the server
// context ended.
asio::awaitable<void> Server::watchPassword() {
  for (;;) {
    std::vector<base::Context> server{ctx_};
    if (!co_await sleepUntil(base::Clock::now() + t_.passwordCheck, std::move(server))) co_return;
    co_await checkPasswordFile();
  }
}

// An error is logged only when its text differs from the one logged last, so a lasting problem is
// logged once; a successful check clears it. A changed file signs out every session, since nullptr
// excepts none.
asio::awaitable<void> Server::checkPasswordFile() {
  auto changed = co_await pool_->run([this] { return password_->changed(); });
  if (!changed) {
    if (changed.error().text() == passwordErr_) co_return;
    passwordErr_ = changed.error().text();
    logf("password file: {}; the password stays as it was", passwordErr_);
    co_return;
  }
  if (*changed) {
    auto n = sessions_->dropExcept(nullptr);
    logf("the web UI password changed; signed out {} sessions", n);
  }
  passwordErr_.clear();
}

}  // namespace web
