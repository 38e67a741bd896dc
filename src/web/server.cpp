/*
 * Runs the gateway. New validates the configuration and builds the state in init; ListenAndServe
 * or Serve then runs the single I/O context until the caller's context or Close ends it, and the
 * destructor drains what is left. Each request passes through serveHTTP, which sets security
 * headers, checks the host name and limits concurrent requests from callers without a session,
 * then hands over to route. route picks a handler by path, and withSession checks the session,
 * method and Origin before calling a session handler. Close cancels ctx_, which the hub, the log
 * follower and the HTTP server were built with.
 */
#include "web/server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/json.hpp"
#include "base/net.hpp"
#include "web/body.hpp"
#include "web/config_error.hpp"
#include "web/statedir.hpp"
#include "web/tlscert.hpp"
#include "web/wait.hpp"

namespace web {

namespace {

using namespace std::chrono_literals;

// Whether standard error is the system journal: systemd names the stream it
// hands a service in JOURNAL_STREAM as "device:inode".
bool stderrIsJournal() {
  const char* named = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!named || ::fstat(2, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  // sscanf returns 2 only when nothing follows the inode: "8:1234" matches, while "8:1234x" gives
  // 3 and counts as not the journal.
  if (std::sscanf(named, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  return dev == st.st_dev && ino == st.st_ino;
}

constexpr std::string_view kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src "
    "'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// These headers are set before any routing, so every answer, errors included, carries them.
void setSecurityHeaders(http::Headers& h) {
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Frame-Options", "DENY");
  h.set("Content-Security-Policy", kCSP);
  h.set("Cache-Control", "no-store");
}

std::string addressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

struct Listener {
  int fd = -1;
  std::string actual;
};

base::Error listenError(const std::string& address, const char* call, int code) {
  return base::net_error("listen", "", address,
                         base::errorf("{}: {}", call, base::sys_error(code)));
}

// An empty host listens on every address of both families where the
// machine has IPv6, else on every IPv4 address.
base::Result<Listener> listenTCP(const std::string& address) {
  auto hp = base::split_host_port(address);
  if (!hp) return base::fail(base::net_error("listen", "", address, hp.error()));
  const auto& [host, portText] = *hp;
  std::uint16_t port = 0;
  // from_chars into a 16-bit value fails on a port above 65535 or on text that starts with no
  // digit. That failure is reported as a bind EINVAL.
  if (std::from_chars(portText.data(), portText.data() + portText.size(), port).ec != std::errc())
    return base::fail(listenError(address, "bind", EINVAL));
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  // A host containing ':' is IPv6. An empty host leaves sin6_addr zeroed, which is the any
  // address.
  if (host.empty() || host.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (!host.empty() && ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1)
      return base::fail(listenError(address, "bind", EINVAL));
    len = sizeof a;
  } else {
    family = AF_INET;
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
      return base::fail(listenError(address, "bind", EINVAL));
    len = sizeof a;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If the kernel lacks IPv6, an empty host falls back to every IPv4 address on the same port.
  if (fd < 0 && host.empty() && errno == EAFNOSUPPORT) return listenTCP("0.0.0.0:" + portText);
  if (fd < 0) return base::fail(listenError(address, "socket", errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With IPV6_V6ONLY off, the IPv6 socket also accepts IPv4 connections as mapped addresses, which
  // is what makes an empty host listen on both families.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  const char* failed = nullptr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    failed = "bind";
  else if (::listen(fd, 512) != 0)
    failed = "listen";
  if (failed) {
    // errno is saved before close, which may overwrite it.
    int code = errno;
    ::close(fd);
    return base::fail(listenError(address, failed, code));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  return Listener{fd, addressText(bound)};
}

bool matchesAny(const char* name, std::initializer_list<const char*> patterns) {
  for (const char* p : patterns)
    if (::fnmatch(p, name, FNM_PERIOD) == 0) return true;
  return false;
}

}  // namespace

std::string cookieHeader(const http::Request& req) {
  std::string out;
  for (const auto& [name, value] : req.headers()) {
    // Field names are compared case-insensitively. Two fields "a=1" and "b=2" give "a=1; b=2".
    if (!http::iequals(name, "Cookie")) continue;
    if (!out.empty()) out += "; ";
    out += value;
  }
  return out;
}

Server::Server(Config cfg) : cfg_(std::move(cfg)), t_(cfg_.times) {}

base::Result<std::unique_ptr<Server>> Server::New(Config cfg) {
  // New fails here, before anything is built, when Config.Ostrel is unset.
  if (!cfg.Ostrel) return base::fail(base::Error("web: no Ostrel client"));
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  TRY(s->init());
  return s;
}

Server::~Server() {
  Close();
  if (http_) http_->close();
  // Cancelled handlers and the background tasks wind down on our thread;
  // then the workers finish and their last completions run.
  io_.restart();
  // This is bounded to 2 s, so handlers that keep running cannot hold up destruction past that.
  io_.run_for(2s);
  pool_.reset();
  api_pool_.reset();
  io_.restart();
  io_.poll();
}

base::Status Server::init() {
  auto loopback = loopbackListen(cfg_.Listen);
  if (!loopback) return base::fail(configError(loopback.error().text()));
  loopback_ = *loopback;
  auto allow = allowList(cfg_.AllowHosts);
  if (!allow) return base::fail(configError(allow.error().text()));
  allow_ = std::move(*allow);
  if (auto st = prepareStateDir(cfg_.StateDir, cfg_.Logf); !st) return st;
  removeLeftovers();
  // ctx_ ends every request and background task, while closing_ ends only the event and log
  // streams. Both exist before hub_ and logs_, which take ctx_.
  std::tie(ctx_, cancel_) = base::with_cancel(base::Context::background());
  std::tie(closing_, end_closing_) = base::with_cancel(base::Context::background());
  sessions_ = std::make_unique<sessionStore>(now_);
  // ostrel_ runs its calls on api_pool_, apart from the pool used for hashing and file work.
  ostrel_ = std::make_unique<tracked>(cfg_.Ostrel, cfg_.OstrelAddr, *api_pool_, now_);
  hub_ = std::make_shared<hub>(io_.get_executor(), *ostrel_, ctx_, t_);
  logs_ = std::make_shared<logFollower>(io_.get_executor(), *ostrel_, ctx_, t_);
  if (auto st = openPassword(); !st) return st;
  // With TLS on, the plaintext warning below is skipped.
  if (cfg_.TLS) return loadTLS();
  if (!loopback_)
    logf(
        "warning: TLS is off on a network address: passwords and sessions cross the network "
        "unencrypted; use this only behind a TLS reverse proxy");
  return {};
}

// Temporary files of transfers and password writes that a crash left behind.
void Server::removeLeftovers() const {
  // A missing or unreadable state directory is skipped without error.
  DIR* d = ::opendir(cfg_.StateDir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (matchesAny(e->d_name, {".backup-*", ".restore-*", ".password-*"}))
      names.emplace_back(e->d_name);
  ::closedir(d);
  // Names are gathered before any unlink so the directory is not changed while readdir walks it.
  // unlink failures are ignored.
  for (const auto& name : names) (void)::unlink((cfg_.StateDir + "/" + name).c_str());
}

base::Status Server::openPassword() {
  auto opened = openPasswordStore(cfg_.StateDir, cfg_.PasswordFile);
  TRY(opened);
  password_ = std::move(opened->store);
  // The generated password is shown once and not kept: only its hash is.
  const std::string& created = opened->generated;
  // An empty generated password means an existing one was opened, so nothing is logged.
  if (created.empty()) return {};
  // When standard error is the journal, the password goes to a file in the state directory instead
  // of the log. If keeping it fails, only the error is logged.
  if (!stderrIsJournal()) {
    logf("created the web UI password: {}", created);
  } else if (auto kept = keepFirstPassword(cfg_.StateDir, created); kept) {
    logf("created the web UI password in {} (not shown here: this log is the system journal)",
         firstPasswordFile(cfg_.StateDir));
  } else {
    logf("created a web UI password but could not keep it: {}", kept.error());
  }
  logf("change it with 'ostrelctl web passwd'");
  return {};
}

base::Status Server::loadTLS() {
  auto loaded = loadCertificate(cfg_.StateDir, cfg_.TLSCert, cfg_.TLSKey);
  TRY(loaded);
  if (loaded->created) logf("created a self-signed TLS certificate in {}/tls", cfg_.StateDir);
  fingerprint_ = fingerprint(loaded->pair.leaf_der);
  // The chain and key wait in tls_ until Serve hands them to the HTTP server.
  tls_ = http::TlsOptions{std::move(loaded->pair.chain_pem), std::move(loaded->pair.key_pem)};
  logf("TLS certificate SHA-256 fingerprint: {}", fingerprint_);
  return {};
}

base::Status Server::ListenAndServe(const base::Context& ctx) {
  auto l = listenTCP(cfg_.Listen);
  TRY(l);
  for (const auto& url : serveURLs(l->actual, tls_.has_value()))
    logf("serving on {} for Ostrel at {}", url, cfg_.OstrelAddr);
  return Serve(ctx, l->fd);
}

base::Status Server::Serve(const base::Context& ctx, int listen_fd) {
  http::ServerOptions o;
  o.header_timeout = 10s;
  o.idle_timeout = 120s;
  o.stream_write_timeout = t_.streamWrite;
  o.max_header_bytes = 65536;
  o.max_concurrent_streams = 32;
  o.tls = std::move(tls_);
  // A moved-from optional still holds a value; reset leaves tls_ empty after the hand-over.
  tls_.reset();
  o.hooks = limitListener::hooks(conns_);
  o.error_log = [this](std::string_view line) { serverLog(line); };
  o.context = ctx_;
  auto srv = http::Server::create(
      io_, std::move(o),
      [this](http::Request& req, http::Response& resp) { return serveHTTP(req, resp); });
  if (!srv) {
    ::close(listen_fd);
    Close();
    return base::fail(srv.error());
  }
  http_ = std::move(*srv);
  if (auto st = http_->serve(listen_fd); !st) {
    Close();
    return st;
  }
  asio::co_spawn(io_, watchPassword(), asio::detached);
  asio::co_spawn(io_, stopWhenDone(ctx), asio::detached);
  // restart clears a stopped state left by an earlier run; without it, run would return at once.
  io_.restart();
  io_.run();
  // Handlers whose requests were cancelled finish their last steps.
  io_.restart();
  io_.run_for(1s);
  return {};
}

asio::awaitable<void> Server::stopWhenDone(base::Context ctx) {
  // Named: g++ 12 mishandles braced temporaries in a co_await.
  std::vector<base::Context> either{std::move(ctx), ctx_};
  // It sleeps until the latest time point, so it wakes only when ctx or ctx_ ends.
  co_await sleepUntil(base::Clock::time_point::max(), std::move(either));
  endStreams();
  (void)co_await http_->shutdown(t_.shutdown);
  Close();
  // Stopping io_ makes the run in Serve return.
  io_.stop();
}

void Server::Close() {
  endStreams();
  // cancel_ stays empty when init failed before creating ctx_, and the destructor still calls
  // Close.
  if (cancel_) cancel_();
}

void Server::endStreams() {
  // A cancel function runs its callbacks once however often it is called.
  if (end_closing_) end_closing_();
}

void Server::serverLog(std::string_view line) const {
  // TLS handshake failures are left out of the log. Trailing newlines are trimmed because logf
  // takes one line.
  if (line.find("TLS handshake error") != std::string_view::npos) return;
  while (line.ends_with('\n')) line.remove_suffix(1);
  logf("{}", line);
}

asio::awaitable<void> Server::serveHTTP(http::Request& req, http::Response& resp) {
  setSecurityHeaders(resp.headers());
  // The host check runs before any body is read or any session is looked up.
  if (!hostAllowed(req.host(), loopback_, allow_)) {
    closeUnread(resp, req);
    co_return co_await writeText(
        resp, 421,
        "421 Misdirected Request: this host name is not accepted; see ostrelctl web --allow-host");
  }
  // A deadline is set whenever a body may follow, including when the length is unknown. Only a
  // declared length of 0 skips it.
  if (req.content_length() != std::optional<std::uint64_t>(0))
    req.set_read_deadline(base::Clock::now() + t_.bodyRead);
  // Requests with a session, and body-less requests outside /api/ and /auth/, skip the per-address
  // limit.
  if (!limitsAnonymous(req)) co_return co_await route(req, resp);
  closeUnread(resp, req);
  std::string client = clientKey(req.remote_address());
  // If enter refuses the client, the answer is a 429 asking for a retry after 1 s.
  if (!anonymous_.enter(client))
    co_return co_await writeAnswer(
        resp, writeRateLimited(1s, "Too many requests at once from this address"));
  // Leave releases the client's slot however route ends, whether it returns or throws.
  struct Leave {
    flightLimiter& l;
    const std::string& client;
    ~Leave() { l.leave(client); }
  } guard{anonymous_, client};
  co_await route(req, resp);
}

bool Server::limitsAnonymous(const http::Request& req) {
  auto p = req.path();
  bool ours = p.starts_with("/api/") || p.starts_with("/auth/");
  if (!ours && req.content_length() == std::optional<std::uint64_t>(0)) return false;
  // query_token is true here, so stream requests that carry their token in the query count as
  // signed in.
  return sessionOf(req, true) == nullptr;
}

asio::awaitable<void> Server::route(http::Request& req, http::Response& resp) {
  auto p = req.path();
  if (p == "/auth/state") co_return co_await handleState(req, resp);
  if (p == "/auth/login") co_return co_await handleLogin(req, resp);
  if (p == "/auth/logout")
    co_return co_await withSession(req, resp, "POST", false, &Server::handleLogout);
  if (p == "/auth/password")
    co_return co_await withSession(req, resp, "POST", false, &Server::handlePassword);
  // The "/api/v1/" prefix is tried after the exact /auth/ paths and before the generic /api/
  // fallback. Any method reaches the proxy.
  if (p.starts_with("/api/v1/"))
    co_return co_await withSession(req, resp, "", false, &Server::handleProxy);
  if (p == "/api/events")
    co_return co_await withSession(req, resp, "GET", true, &Server::handleEvents);
  if (p == "/api/logs")
    co_return co_await withSession(req, resp, "GET", true, &Server::handleLogs);
  if (p == "/api/backup")
    co_return co_await withSession(req, resp, "POST", false, &Server::handleBackup);
  if (p == "/api/restore")
    co_return co_await withSession(req, resp, "POST", false, &Server::handleRestore);
  // Unknown /api/ and /auth/ paths answer 401 without a session, like the known session paths, and
  // 404 with one. A caller who is not signed in therefore cannot tell which paths exist.
  if (p.starts_with("/api/") || p.starts_with("/auth/")) {
    if (!sessionOf(req, false))
      co_return co_await writeError(resp, 401, "unauthenticated", "Sign in first");
    co_return co_await handleUnknown(req, resp, nullptr);
  }
  // Every other path is a front-end asset, served without a session.
  co_await assets_.serveAsset(req, resp);
}

std::shared_ptr<session> Server::sessionOf(const http::Request& req, bool query_token) {
  std::optional<std::string_view> query;
  // The query is offered only when query_token is set, as it is for event and log streams.
  if (query_token) query = req.raw_query();
  return authorized(*sessions_, cookieHeader(req), req.headers().value(kCSRFHeader), query);
}

asio::awaitable<void> Server::withSession(http::Request& req, http::Response& resp,
                                          std::string_view method, bool query_token,
                                          SessionHandler h) {
  auto s = sessionOf(req, query_token);
  if (!s) co_return co_await writeError(resp, 401, "unauthenticated", "Sign in first");
  // An empty method lets any method through. For example, a POST to /api/events gets 405 with
  // Allow: GET.
  if (!method.empty() && req.method() != method) {
    resp.headers().set("Allow", method);
    co_return co_await writeError(resp, 405, "method_not_allowed", "Use " + std::string(method));
  }
  // Only state-changing methods are checked against Origin; GET and HEAD pass without the check.
  bool safe = req.method() == "GET" || req.method() == "HEAD";
  if (!safe && !originOK(req.headers().value("Origin"), req.host(), cfg_.TLS))
    co_return co_await writeError(resp, 403, "csrf", "The request comes from another site");
  co_await (this->*h)(req, resp, std::move(s));
}

asio::awaitable<void> Server::handleEvents(http::Request& req, http::Response& resp,
                                           std::shared_ptr<session> s) {
  // Named: g++ 12 mishandles braced temporaries in a co_await.
  StreamContext sc{*sessions_, std::move(s), closing_, t_};
  co_await web::handleEvents(*hub_, req, resp, std::move(sc));
}

asio::awaitable<void> Server::handleLogs(http::Request& req, http::Response& resp,
                                         std::shared_ptr<session> s) {
  // Named: g++ 12 mishandles braced temporaries in a co_await.
  StreamContext sc{*sessions_, std::move(s), closing_, t_};
  co_await web::handleLogs(*logs_, req, resp, std::move(sc));
}

asio::awaitable<void> Server::handleUnknown(http::Request&, http::Response& resp,
                                            std::shared_ptr<session>) {
  co_await writeError(resp, 404, "not_found", "Unknown path");
}

asio::awaitable<void> Server::handleState(http::Request& req, http::Response& resp) {
  // HEAD is accepted here, although Allow names only GET.
  if (req.method() != "GET" && req.method() != "HEAD") {
    resp.headers().set("Allow", "GET");
    co_return co_await writeError(resp, 405, "method_not_allowed", "Use GET");
  }
  // No session is required: without one, the answer is {"authenticated":false}.
  auto s = sessionOf(req, false);
  co_await writeJSON(resp, 200, authState(s.get()));
}

std::string Server::authState(const session* s) const {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("authenticated");
  w.value(s != nullptr);
  // The CSRF token and gateway details go only to signed-in sessions.
  if (s) {
    w.key("csrf");
    w.value(s->csrf);
    w.key("gateway");
    w.begin_object();
    w.key("version");
    w.value(cfg_.Version);
    w.key("ostrel");
    w.value(cfg_.OstrelAddr);
    w.key("tls");
    w.value(cfg_.TLS);
    w.key("fingerprint");
    // fingerprint is null when TLS is off.
    if (cfg_.TLS)
      w.value(fingerprint_);
    else
      w.null();
    w.key("password_file");
    w.value(password_->plain());
    w.end_object();
  }
  w.end_object();
  return out;
}

}  // namespace web
