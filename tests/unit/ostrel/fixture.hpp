/*
 * A gtest fixture that starts a sim::Server on a free loopback port with a fixed test key and
 * points an ostrel::Client at it. Each request is matched by "METHOD path" against routes_, which
 * tests fill with on or answer, even while a call is in flight. A request that has no route gets
 * an ok reply with an empty JSON object.
 */
#pragma once
// An in-process simulator whose answers each test sets per "METHOD /path",
// so that a test controls the exact answer and sees the exact request.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/client.hpp"
#include "sim/server.hpp"

namespace ostreltest {

inline ostrel::Key testKey() {
  std::array<std::uint8_t, 32> b;
  b.fill(9);
  return ostrel::Key(b);
}

using Route = std::function<sim::Reply(const sim::Request&)>;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route is copied under the lock and run outside it, so a slow route never holds mu_
    // against a test that is adding routes.
    server_ = std::make_unique<sim::Server>(testKey(), [this](const sim::Request& r) {
      Route route;
      {
        std::lock_guard lock(mu_);
        auto it = routes_.find(r.method + " " + r.path);
        if (it != routes_.end()) route = it->second;
      }
      return route ? route(r) : sim::Reply::ok("{}");
    });
    // Port 0 lets the system pick a free port; the client then takes the real one from address().
    ASSERT_TRUE(server_->start("127.0.0.1:0"));
    client_ = std::make_unique<ostrel::Client>(server_->address(), testKey());
  }
  void TearDown() override { server_->stop(); }

  void on(const std::string& what, Route r) {
    std::lock_guard lock(mu_);
    routes_[what] = std::move(r);
  }
  void answer(const std::string& what, std::string body) {
    on(what, [body](const sim::Request&) { return sim::Reply::ok(body); });
  }
  std::vector<sim::Request> requests() const { return server_->requests(); }
  static base::Context bg() { return base::Context::background(); }

  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::unique_ptr<sim::Server> server_;
  std::unique_ptr<ostrel::Client> client_;
};

}  // namespace ostreltest
