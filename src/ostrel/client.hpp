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
#include "ostrel/api.hpp"
#include "ostrel/errors.hpp"
#include "ostrel/key.hpp"
#include "ostrel/wire/wire.hpp"

namespace ostrel {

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
  // Dials the address and runs the handshake within the dial timeout.
  base::Result<std::unique_ptr<conn>> openConn(const base::Context& ctx) const;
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
  // Whether another request may go on the connection: it has not failed or
  // been closed, and Ostrel has sent nothing since its last answer (which is
  // how a connection it closed in the meantime shows).
  bool Reusable();
  // For a caller that drives an idle session's connection itself (the
  // gateway's I/O thread): its socket and the two directions of the
  // channel. The session then serves only for Reusable() and closing.
  int Fd() const;
  wire::half& SendHalf();
  wire::half& RecvHalf();

 private:
  friend class Client;
  explicit Session(std::unique_ptr<Client::conn> cn);
  std::mutex mu_;
  std::unique_ptr<Client::conn> cn_;
  std::optional<base::Error> err_;
};

// Transport steps, exposed for tests and for callers that classify errors.
base::Error transportError(const base::Error& err, bool answered);
base::Context bound(const base::Context& ctx, std::chrono::seconds wait);
std::optional<long long> timeoutFor(const base::Context& ctx);
base::Status decode(const base::Context& ctx, std::string_view response, Dest* dest);

inline constexpr std::chrono::seconds kDialTimeout{5};

}  // namespace ostrel
