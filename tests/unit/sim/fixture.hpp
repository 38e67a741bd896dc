/*
 * Starts a fresh sim::Model behind a sim::Server on a loopback port the system picks, then points
 * an ostrel::Client at the address the server reports, with the same key on both sides. Each send
 * goes through the real client and turns a reply or API refusal into an Answer; the free helpers
 * read JSON leniently, so a missing value fails an expectation instead of being dereferenced.
 */
#pragma once
// A simulator with its state model on an ephemeral port, driven through the
// real client transport.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "ostrel/client.hpp"
#include "sim/model.hpp"
#include "sim/server.hpp"

namespace simtest {

struct Answer {
  int status = 0;
  std::string code;
  base::json::Value body;
  std::string message;  // of a refusal
  // A missing member, or a body that is not an object as in a refusal, yields a shared static
  // null.
  const base::json::Value& operator[](std::string_view name) const {
    static const base::json::Value null;
    const auto* o = body.as_object();
    const auto* v = o ? o->find(name) : nullptr;
    return v ? *v : null;
  }
};

inline ostrel::Key simKey() {
  std::array<std::uint8_t, 32> b;
  b.fill(9);
  return ostrel::Key(b);
}

class Sim {
 public:
  explicit Sim(sim::ModelOptions options = fast()) {
    model_ = std::make_unique<sim::Model>(options);
    // model_ is declared before server_, so it outlives the server whose handler uses it, and the
    // destructor stops the server first.
    server_ = std::make_unique<sim::Server>(simKey(), [this](const sim::Request& r) { return model_->handle(r); });
    EXPECT_TRUE(server_->start("127.0.0.1:0"));
    client_ = std::make_unique<ostrel::Client>(server_->address(), simKey());
  }
  ~Sim() { server_->stop(); }

  static sim::ModelOptions fast() {
    sim::ModelOptions o;
    // Runs the model's timings twenty times faster: a backup_pending of 4000 ms takes 200 ms.
    o.speed = 20;
    return o;
  }

  Answer send(const std::string& method, const std::string& path, ostrel::Query query = {},
              std::optional<std::string> body = std::nullopt) {
    auto r = client_->Send(base::Context::background(), method, path, std::move(query), std::move(body));
    if (!r) {
      const auto* e = r.error().as<ostrel::APIError>();
      EXPECT_NE(e, nullptr) << r.error().text();
      // Any failure that is not an APIError is recorded and comes back with status 0.
      return e ? Answer{e->Status, e->Code, {}, e->Message} : Answer{};
    }
    Answer a{r->Status, "", {}, ""};
    if (!r->Body.empty()) {
      auto v = base::json::parse(r->Body);
      EXPECT_TRUE(v) << r->Body;
      if (v) a.body = std::move(*v);
    }
    return a;
  }

  sim::Model& model() { return *model_; }

 private:
  std::unique_ptr<sim::Model> model_;
  std::unique_ptr<sim::Server> server_;
  std::unique_ptr<ostrel::Client> client_;
};

inline std::int64_t num(const base::json::Value& v) { return v.as_int64().value_or(-999); }
inline std::string text(const base::json::Value& v) { return v.as_string() ? *v.as_string() : "<none>"; }
inline const base::json::Array& list(const base::json::Value& v) {
  static const base::json::Array empty;
  return v.as_array() ? *v.as_array() : empty;
}
inline const base::json::Value& member(const base::json::Value& v, std::string_view name) {
  static const base::json::Value null;
  const auto* o = v.as_object();
  const auto* m = o ? o->find(name) : nullptr;
  return m ? *m : null;
}

}  // namespace simtest
