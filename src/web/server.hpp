#pragma once
// The gateway: an HTTP or HTTPS server that serves the embedded front end and
// lets signed-in browsers use Ostrel's control API. It owns every piece of
// gateway state from New until Close and runs all connections on one I/O
// thread; blocking work (Argon2id, API calls, fsync) goes to a worker pool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "ostrel/api.hpp"
#include "web/assets.hpp"
#include "web/calls.hpp"
#include "web/conns.hpp"
#include "web/http/gate.hpp"
#include "web/http/handler.hpp"
#include "web/http/server.hpp"
#include "web/http/worker_pool.hpp"
#include "web/hub.hpp"
#include "web/listen.hpp"
#include "web/logstream.hpp"
#include "web/logf.hpp"
#include "web/password_store.hpp"
#include "web/ratelimit.hpp"
#include "web/session.hpp"
#include "web/timing.hpp"

namespace web {

namespace asio = boost::asio;

// What the command line hands the gateway.
struct Config {
  // The API client; the gateway uses Backup, Events, Logs, Send and UploadRestore.
  std::shared_ptr<ostrel::Requester> Ostrel;
  std::string OstrelAddr;
  std::string Version;
  std::string Listen;  // normalised (ParseListen)
  std::string StateDir;
  bool TLS = false;
  std::string TLSCert, TLSKey;  // both or neither
  std::vector<std::string> AllowHosts;
  std::string PasswordFile;
  LogFunc Logf;  // one line without prefix; none discards
  timing times;  // fixed; tests shorten them
};

// Bodies of the login and password-change requests: room for two passwords
// of the longest valid length in any JSON escaping.
inline constexpr std::int64_t kLoginBodyLimit = 64 * 1024;
// Longer passwords are never hashed.
inline constexpr std::size_t kLongestPassword = 4096;

// The Cookie fields of a request joined by "; " (HTTP/2 clients send several).
std::string cookieHeader(const http::Request& req);

class Server {
 public:
  // Validates the configuration, prepares the state directory, opens the
  // password store and loads the certificate. Configuration problems are
  // ConfigErrors.
  static base::Result<std::unique_ptr<Server>> New(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on Config.Listen, logs the URLs and serves until `ctx` ends.
  base::Status ListenAndServe(const base::Context& ctx);
  // Serves on a listening socket (taken over) until `ctx` ends: then streams
  // end at once, requests get the shutdown time, the rest is dropped.
  base::Status Serve(const base::Context& ctx, int listen_fd);
  // Ends every stream and request and the background tasks. Any thread,
  // any number of times.
  void Close();
  // Tells every event and log stream to end; once.
  void endStreams();

 private:
  explicit Server(Config cfg);
  base::Status init();
  base::Status openPassword();
  base::Status loadTLS();
  void removeLeftovers() const;

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) const {
    if (cfg_.Logf) cfg_.Logf(fmt::format(f, std::forward<A>(args)...));
  }
  void serverLog(std::string_view line) const;

  asio::awaitable<void> stopWhenDone(base::Context ctx);
  asio::awaitable<void> serveHTTP(http::Request& req, http::Response& resp);
  asio::awaitable<void> route(http::Request& req, http::Response& resp);
  bool limitsAnonymous(const http::Request& req);
  std::shared_ptr<session> sessionOf(const http::Request& req, bool query_token);
  using SessionHandler = asio::awaitable<void> (Server::*)(http::Request&, http::Response&,
                                                           std::shared_ptr<session>);
  asio::awaitable<void> withSession(http::Request& req, http::Response& resp,
                                    std::string_view method, bool query_token, SessionHandler h);
  asio::awaitable<void> handleState(http::Request& req, http::Response& resp);
  asio::awaitable<void> handleEvents(http::Request& req, http::Response& resp,
                                     std::shared_ptr<session> s);
  asio::awaitable<void> handleLogs(http::Request& req, http::Response& resp,
                                   std::shared_ptr<session> s);
  asio::awaitable<void> handleUnknown(http::Request& req, http::Response& resp,
                                      std::shared_ptr<session> s);
  std::string authState(const session* s) const;

  // The API proxy (proxy.cpp).
  asio::awaitable<void> handleProxy(http::Request& req, http::Response& resp,
                                    std::shared_ptr<session> s);

  // Backup and restore (transfer.cpp).
  asio::awaitable<void> handleBackup(http::Request& req, http::Response& resp,
                                     std::shared_ptr<session> s);
  asio::awaitable<void> handleRestore(http::Request& req, http::Response& resp,
                                      std::shared_ptr<session> s);
  asio::awaitable<base::Result<base::TempFile>> createTemp(std::string prefix);
  asio::awaitable<void> removeTemp(base::TempFile& file);
  asio::awaitable<void> backupInto(http::Request& req, http::Response& resp, base::TempFile& file,
                                   std::vector<std::string> parts);
  asio::awaitable<void> writeTransferError(http::Response& resp, const base::Error& err);
  asio::awaitable<void> sendFile(const http::Request& req, http::Response& resp, int fd,
                                 std::int64_t size);
  asio::awaitable<void> restoreFrom(http::Request& req, http::Response& resp,
                                    base::TempFile& file);
  asio::awaitable<base::Result<std::int64_t>> storeUpload(http::Request& req, int fd);

  // Sign-in (auth.cpp).
  struct PasswordCheck {
    bool match = false;
    Duration retryAfter{};
  };
  asio::awaitable<void> handleLogin(http::Request& req, http::Response& resp);
  asio::awaitable<void> handleLogout(http::Request& req, http::Response& resp,
                                     std::shared_ptr<session> s);
  asio::awaitable<void> handlePassword(http::Request& req, http::Response& resp,
                                       std::shared_ptr<session> s);
  asio::awaitable<base::Result<PasswordCheck>> checkPassword(const base::Context& ctx,
                                                             const std::string& client,
                                                             const std::string& password);
  asio::awaitable<void> slowFailure(const base::Context& ctx, base::Clock::time_point start);
  asio::awaitable<void> refusePassword(http::Request& req, http::Response& resp,
                                       const PasswordCheck& check, base::Clock::time_point start,
                                       std::string_view wrong);
  asio::awaitable<void> watchPassword();
  asio::awaitable<void> checkPasswordFile();

  Config cfg_;
  timing t_;
  bool loopback_ = false;
  AllowSet allow_;
  std::optional<http::TlsOptions> tls_;
  std::string fingerprint_;
  std::unique_ptr<passwordStore> password_;
  std::string passwordErr_;  // I/O thread only
  WallClock now_ = systemClock();

  asio::io_context io_{1};
  std::unique_ptr<http::WorkerPool> pool_ = std::make_unique<http::WorkerPool>(2);
  http::Gate verify_{io_.get_executor(), 2};
  // API calls get workers of their own: the call slots and the two stream
  // pollers, so that a long poll never waits behind Argon2id or a backup.
  std::unique_ptr<http::WorkerPool> api_pool_ =
      std::make_unique<http::WorkerPool>(kCallSlots + 2);
  CallGates gates_{io_.get_executor()};
  http::Gate restore_{io_.get_executor(), 1};  // one upload at a time
  std::unique_ptr<tracked> ostrel_;
  std::shared_ptr<hub> hub_;
  std::shared_ptr<logFollower> logs_;
  flightLimiter anonymous_{8};
  std::shared_ptr<limitListener> conns_ = std::make_shared<limitListener>(connLimits{});
  std::unique_ptr<sessionStore> sessions_;
  loginLimiter limiter_;
  AssetTree assets_;
  std::unique_ptr<http::Server> http_;

  base::Context ctx_ = base::Context::background();
  base::CancelFunc cancel_;
  base::Context closing_ = base::Context::background();
  base::CancelFunc end_closing_;
};

}  // namespace web
