#include "sim/server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/json_error.hpp"
#include "base/json_members.hpp"
#include "ostrel/wire/wire.hpp"

namespace sim {

namespace {
constexpr int kMaxFailures = 5;
constexpr auto kRefusal = std::chrono::seconds(60);
constexpr int kMaxIdle = 4;

// Upload chunks are envelopes of most of a megabyte, hundreds of them per
// archive: the record keeps the start of such texts, so that a long-running
// simulator does not keep every archive it was sent.
constexpr std::size_t kRecordedText = 64 * 1024;

Request recorded(const Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  r.query = req.query;
  r.body = req.body.substr(0, kRecordedText);
  r.envelope = req.envelope.substr(0, kRecordedText);
  r.remote = req.remote;
  r.ctx = req.ctx;
  return r;
}
}  // namespace

std::string Reply::envelope() const {
  if (raw_envelope) return *raw_envelope;
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("status");
  w.value(status);
  if (!body.empty()) {
    w.key("body");
    w.raw(body);
  }
  if (!code.empty()) {
    base::json::write_error_member(w, code, message);
  }
  w.end_object();
  return out;
}

namespace {

// The value text of the member `name` as Object::find picks it.
std::optional<std::string_view> pick(const std::vector<base::json::RawMember>& members, std::string_view name) {
  const auto* m = base::json::find_member(members, name);
  return m ? std::optional(m->value) : std::nullopt;
}

std::string stringMember(const std::vector<base::json::RawMember>& members, std::string_view name) {
  auto text = pick(members, name);
  if (!text) return "";
  auto v = base::json::parse(*text);
  return v && v->as_string() ? *v->as_string() : "";
}

}  // namespace

// The envelope is split into members without parsing the body, which may
// be most of a megabyte of base64: it is checked here and parsed by the
// handler that uses it.
base::Result<Request> parseRequest(std::string_view envelope) {
  auto members = base::json::raw_members(envelope);
  if (!members) return base::fail(base::Error("malformed request"));
  for (const auto& m : *members)
    if (!base::json::valid(m.value)) return base::fail(base::Error("malformed request"));
  Request r;
  r.method = stringMember(*members, "method");
  r.path = stringMember(*members, "path");
  if (auto q = pick(*members, "query")) {
    auto v = base::json::parse(*q);
    if (auto* obj = v ? v->as_object() : nullptr)
      for (const auto& [k, val] : *obj)
        if (val.as_string()) r.query[k] = *val.as_string();
  }
  if (auto b = pick(*members, "body"); b && *b != "null") r.body = std::string(*b);
  if (r.method.empty() || r.path.empty()) return base::fail(base::Error("malformed request"));
  r.envelope = std::string(envelope);
  return r;
}

Server::Server(ostrel::Key key, Handler handler) : key_(std::move(key)), handler_(std::move(handler)) {
  std::tie(ctx_, cancel_) = base::with_cancel(base::Context::background());
}

Server::~Server() { stop(); }

base::Status Server::start(const std::string& addr) {
  auto l = base::TcpListener::listen(addr);
  TRY(l);
  listener_ = std::move(*l);
  address_ = listener_.address();
  std::lock_guard lock(mu_);
  started_ = true;
  spawnLocked();
  return {};
}

void Server::stop() {
  std::unique_lock lock(mu_);
  if (!started_ || stopping_) return;
  stopping_ = true;
  cancel_();
  listener_.close();
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  drained_.wait(lock, [&] { return workers_ == 0; });
}

void Server::setSwitches(Switches s) {
  std::lock_guard lock(mu_);
  switches_ = std::move(s);
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void Server::setRequestLog(std::function<void(const Request&)> log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

void Server::spawnLocked() {
  idle_++;
  workers_++;
  std::thread([this] { acceptor(); }).detach();
}

void Server::acceptor() {
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    auto conn = listener_.accept();
    lock.lock();
    idle_--;
    if (!conn || stopping_) break;
    if (idle_ == 0) spawnLocked();
    lock.unlock();
    serve(std::move(*conn));
    lock.lock();
    if (stopping_ || idle_ >= kMaxIdle) break;
    idle_++;
    lock.unlock();
  }
  workers_--;
  drained_.notify_all();
}

bool Server::refused(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(host);
  if (it == failures_.end()) return false;
  if (it->second.count < kMaxFailures) return false;
  if (std::chrono::steady_clock::now() < it->second.refused_until) return true;
  failures_.erase(it);
  return false;
}

void Server::failed(const std::string& host) {
  std::lock_guard lock(mu_);
  auto& f = failures_[host];
  if (++f.count >= kMaxFailures) f.refused_until = std::chrono::steady_clock::now() + kRefusal;
}

std::size_t Server::openConnections() const {
  std::lock_guard lock(mu_);
  return open_fds_.size();
}

std::size_t Server::peakConnections() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void Server::resetPeakConnections() {
  std::lock_guard lock(mu_);
  peak_ = busy_;
}

Reply Server::answer(const Request& req) {
  Handler handler;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(recorded(req));
    if (log_) log_(req);
    auto it = switches_.canned.find(req.method + " " + req.path);
    if (it == switches_.canned.end()) it = switches_.canned.find(req.path);
    if (it != switches_.canned.end()) return it->second;
    handler = handler_;
    delay = switches_.delay;
    auto d = switches_.delays.find(req.method + " " + req.path);
    if (d == switches_.delays.end()) d = switches_.delays.find(req.path);
    if (d != switches_.delays.end()) delay = d->second;
  }
  if (delay.count() > 0) {
    auto [dctx, cancel] = base::with_timeout(req.ctx, delay);
    pollfd p{dctx.cancel_fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(delay.count()));
    cancel();
  }
  return handler(req);
}

void Server::serve(base::TcpConn conn) {
  conn.set_latency(base::kServerLatency);
  auto [host, port] = base::split_host_port(conn.remote_address()).value_or(base::HostPort{});
  if (refused(host)) return;
  bool close_after_handshake;
  int close_after_answers;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    open_fds_.insert(conn.fd());
    close_after_handshake = switches_.close_after_handshake;
    close_after_answers = switches_.close_after_answers;
  }
  connections_++;
  struct Untrack {
    Server* s;
    int fd;
    ~Untrack() {
      std::lock_guard lock(s->mu_);
      s->open_fds_.erase(fd);
    }
  } untrack{this, conn.fd()};
  // Busy from accept until an answer goes out, and again from the next request.
  struct Busy {
    Server* s;
    bool on = false;
    void set(bool b) {
      if (b == on) return;
      on = b;
      std::lock_guard lock(s->mu_);
      s->busy_ += b ? 1 : -1;
      s->peak_ = std::max(s->peak_, s->busy_);
    }
    ~Busy() { set(false); }
  } busy{this};
  busy.set(true);

  ostrel::wire::TcpStream stream(conn);
  auto wc = ostrel::wire::ServerHandshake(conn, stream, key_.bytes());
  if (!wc || close_after_handshake) return;
  int answered = 0;
  std::string remote = conn.remote_address();
  for (;;) {
    auto msg = (*wc)->ReadMessage();
    if (!msg) {
      // A first frame that fails to open means a client with another key.
      if (answered == 0 && msg.error().is(ostrel::wire::kAuthFailed)) failed(host);
      return;
    }
    busy.set(true);
    // A connection set to close after N answers reads the next request and
    // closes without answering it.
    if (close_after_answers > 0 && answered >= close_after_answers) return;
    std::string_view text(reinterpret_cast<const char*>(msg->data()), msg->size());
    Reply reply;
    if (auto req = parseRequest(text)) {
      req->remote = remote;
      req->ctx = ctx_;
      reply = answer(*req);
    } else {
      reply = Reply::error(400, "bad_request", "malformed request envelope");
    }
    // A prepared envelope (a backup chunk of MiB) is sent as it is, not copied.
    std::string env = reply.raw_envelope ? std::move(*reply.raw_envelope) : reply.envelope();
    // Not busy once the answer goes: its client may be on its next
    // connection before this thread runs again.
    busy.set(false);
    if (!(*wc)->WriteMessage(std::span(reinterpret_cast<const std::uint8_t*>(env.data()), env.size())))
      return;
    answered++;
  }
}

}  // namespace sim
