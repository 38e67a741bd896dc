#pragma once
// An API whose answers the test gives one at a time: each request waits
// until an answer for its path is queued or its context ends, so a test
// decides exactly what a poller sees and when.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ostrel/api.hpp"
#include "ostrel/errors.hpp"

namespace web::test {

class scriptedAPI final : public ostrel::Requester {
 public:
  struct reply {
    int status = 200;
    std::string body;                // for 2xx
    std::string code, message;       // for an API error (status 400 or more)
    std::optional<base::Error> err;  // a transport failure
  };

  void push(const std::string& path, reply r) {
    {
      std::lock_guard lock(mu_);
      queued_[path].push_back(std::move(r));
    }
    cv_.notify_all();
  }
  void ok(const std::string& path, std::string body) {
    reply r;
    r.body = std::move(body);
    push(path, std::move(r));
  }
  void refuse(const std::string& path, int status, std::string code, std::string message) {
    reply r;
    r.status = status;
    r.code = std::move(code);
    r.message = std::move(message);
    push(path, std::move(r));
  }
  void fail(const std::string& path, base::Error err) {
    reply r;
    r.err = std::move(err);
    push(path, std::move(r));
  }
  // Requests that reached the API (answered or waiting) for `path`.
  int calls(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(path);
    return it == calls_.end() ? 0 : it->second;
  }
  // Requests of `path` now waiting for an answer.
  int waiting(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(path);
    return it == waiting_.end() ? 0 : it->second;
  }
  const ostrel::Query& lastQuery(const std::string& path) const {
    std::lock_guard lock(mu_);
    return queries_.at(path);
  }

  base::Status do_(const base::Context& ctx, const ostrel::call& c, ostrel::Dest* dest) override {
    // Registered before the lock is taken and dropped after it is let go:
    // the callback takes the lock.
    auto reg = ctx.on_done([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++calls_[c.path];
    queries_[c.path] = c.query;
    ++waiting_[c.path];
    cv_.wait(lock, [&] { return ctx.done() || !queued_[c.path].empty(); });
    --waiting_[c.path];
    if (ctx.done()) return base::fail(*ctx.err());
    reply r = std::move(queued_[c.path].front());
    queued_[c.path].pop_front();
    lock.unlock();
    if (r.err) return base::fail(*r.err);
    if (r.status >= 400) return base::fail(ostrel::apiError(r.status, r.code, r.message));
    return dest ? dest->Accept(r.status, r.body) : base::Status{};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<reply>> queued_;
  std::map<std::string, int> calls_, waiting_;
  std::map<std::string, ostrel::Query> queries_;
};

}  // namespace web::test
