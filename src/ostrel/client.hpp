#pragma once
// The request transport: one JSON request envelope per message of the
// secured channel, one response envelope back. `Client` opens a connection
// per request; `Session` keeps one for a series of requests.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/net.hpp"
#include "ostrel/errors.hpp"
#include "ostrel/key.hpp"
#include "ostrel/wire/wire.hpp"

namespace ostrel {

using Query = std::map<std::string, std::string>;

// One request, built by an operation.
struct call {
  std::string method;
  std::string path;
  Query query;
  std::optional<std::string> body;  // encoded JSON; absent: no body
  std::chrono::seconds wait{0};     // how long the server may take (no caller deadline)

  base::Result<std::string> encode() const;
};

// The raw result of a generic request.
struct Response {
  int Status = 0;
  std::string Body;  // raw JSON; empty when absent or null
};

// Where a successful body goes.
class Dest {
 public:
  virtual ~Dest() = default;
  // Called for a 2xx answer with its status and raw body (empty when absent).
  virtual base::Status accept(int status, std::string_view body) = 0;
};

// Records decode through `from_json(const base::json::Value&, T&)`.
template <class T>
class RecordDest final : public Dest {
 public:
  explicit RecordDest(T& out) : out_(out) {}
  base::Status accept(int, std::string_view body) override {
    if (body.empty()) return {};
    auto v = base::json::parse(body);
    if (!v) return base::fail(base::errorf("ostrel: decode response: {}", v.error()));
    if (auto st = from_json(*v, out_); !st)
      return base::fail(base::errorf("ostrel: decode response: {}", st.error()));
    return {};
  }

 private:
  T& out_;
};

class ResponseDest final : public Dest {
 public:
  explicit ResponseDest(Response& r) : r_(r) {}
  base::Status accept(int status, std::string_view body) override;

 private:
  Response& r_;
};

// Keeps the raw JSON of the body (the command line prints it as it came).
class RawDest final : public Dest {
 public:
  explicit RawDest(std::string& out) : out_(out) {}
  base::Status accept(int, std::string_view body) override {
    if (!body.empty()) out_.assign(body);
    return {};
  }

 private:
  std::string& out_;
};

// A context that carries `buf`: every 2xx answer stores its raw body there.
base::Context withRawBody(const base::Context& ctx, std::string* buf);

// What every operation runs on: the `do` step of a Client or a Session.
class Requester {
 public:
  virtual ~Requester() = default;
  virtual base::Status do_(const base::Context& ctx, const call& c, Dest* dest) = 0;

  // Generic requests with a wait of 300 s.
  base::Status Call(const base::Context& ctx, std::string method, std::string path, Query query,
                    std::optional<std::string> body, Dest* dest);
  base::Result<Response> Send(const base::Context& ctx, std::string method, std::string path,
                              Query query, std::optional<std::string> body);
};

class Session;

class Client final : public Requester {
 public:
  Client(std::string addr, Key key) : addr_(std::move(addr)), key_(std::move(key)) {}
  base::Status do_(const base::Context& ctx, const call& c, Dest* dest) override;
  base::Result<std::unique_ptr<Session>> Dial(const base::Context& ctx);
  const std::string& addr() const { return addr_; }

 private:
  friend class Session;
  struct conn;
  base::Result<std::unique_ptr<conn>> dial(const base::Context& ctx) const;
  base::Error connectError(const base::Context& ctx, const base::Context& dial_ctx,
                           const base::Error& err) const;
  std::string addr_;
  Key key_;
};

inline std::unique_ptr<Client> New(std::string addr, Key key) {
  return std::make_unique<Client>(std::move(addr), std::move(key));
}

class Session final : public Requester {
 public:
  ~Session() override;
  base::Status do_(const base::Context& ctx, const call& c, Dest* dest) override;
  base::Status Close();

 private:
  friend class Client;
  explicit Session(std::unique_ptr<Client::conn> cn);
  std::mutex mu_;
  std::unique_ptr<Client::conn> cn_;
  std::optional<base::Error> err_;
};

// Transport steps, exposed for tests and for callers that classify errors.
base::Error transportError(const base::Error& err, bool answered);
std::pair<base::Context, base::CancelFunc> bound(const base::Context& ctx,
                                                 std::chrono::seconds wait);
std::optional<long long> timeoutFor(const base::Context& ctx);
base::Status decode(const base::Context& ctx, std::string_view response, Dest* dest);

inline constexpr std::chrono::seconds kDialTimeout{5};

}  // namespace ostrel
