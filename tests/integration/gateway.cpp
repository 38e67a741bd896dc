/*
 * Runs the `web` subcommand as a child process on a free loopback port, with a state directory
 * under the simulator's directory, and waits for its startup line before any test talks to it.
 * Clients are curl processes whose raw output is split into a status, a head and a body. login
 * posts a password as JSON, signIn takes the session cookie and CSRF token from that answer, and
 * with turns them into curl headers for later calls. Raw socket helpers let tests connect from
 * chosen loopback sources and see whether the server closes the connection. Header and JSON
 * lookups use regular expressions, not parsers.
 */
#include "gateway.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace testing_proc {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A zero sin_port lets the kernel pick the port, which getsockname then reads back.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A TCP connection from a chosen loopback address.
int connectFrom(const std::string& source, int port) {
  // SOCK_CLOEXEC keeps this descriptor out of the processes the tests start.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  // Binding first fixes the source address the server sees; the source port stays kernel-chosen.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return -1;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the connection within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or poll error counts as still open.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char b[256];
  // End of stream or a receive error counts as closed; data that arrives counts as open.
  // MSG_DONTWAIT keeps the read from blocking.
  return ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
}

std::string Reply::header(const std::string& name) const {
  std::smatch m;
  // Case-insensitive match of the name at the start of a head line. The value runs to CR or LF,
  // and a missing header gives "" just as an empty one does.
  std::regex re("(^|\n)" + name + ": ([^\r\n]*)", std::regex::icase);
  return std::regex_search(head, m, re) ? m[2].str() : "";
}

std::string member(const std::string& json, const std::string& name) {
  std::smatch m;
  // Only a string value with no quote inside matches, taken from the first occurrence anywhere in
  // the text, nested objects included.
  std::regex re("\"" + name + "\":\"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : "";
}

Gateway::Gateway(const SimFixture& sim, std::vector<std::string> flags, Env more)
    : port_(freePort()) {
  state_ = sim.dir() + "/web";
  std::vector<std::string> args{"web", "--listen", "127.0.0.1:" + std::to_string(port_)};
  args.insert(args.end(), flags.begin(), flags.end());
  env_ = sim.env();
  env_["OSTREL_WEB_STATE_DIR"] = state_;
  // Entries from `more` are applied last, so they override the simulator's variables and the state
  // directory.
  for (auto& [k, v] : more) env_[k] = v;
  // Any flag exactly "on" makes url() use https.
  tls_ = std::find(flags.begin(), flags.end(), "on") != flags.end();
  child_ = std::make_unique<Child>(OSTRELCTL_PATH, args, env_);
  if (!child_->waitErr("serving on "))
    throw std::runtime_error("gateway did not start: " + child_->err);
  // Collects further stderr, such as the password line, that follows the startup line.
  child_->drain(50ms);
  std::smatch m;
  if (std::regex_search(child_->err, m, std::regex("created the web UI password: (\\S+)")))
    password = m[1].str();
}

std::string Gateway::url(const std::string& path) const {
  return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
}

Reply Gateway::curl(std::vector<std::string> args, const std::string& path) const {
  // -k skips certificate checks, -i puts the response head in the output, and --max-time bounds
  // each call; caller arguments go before the URL.
  std::vector<std::string> all{"-sk", "-i", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(url(path));
  auto start = Clock::now();
  Outcome o = testing_proc::runProcess("/usr/bin/curl", all, {{"PATH", "/usr/bin:/bin"}});
  Reply r;
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Splits at the first blank line: "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" gives head "HTTP/1.1 200
  // OK\r\nA: b" and body "hi". Without a blank line, all output is head and the body is empty.
  auto end = o.out.find("\r\n\r\n");
  r.head = o.out.substr(0, end);
  r.body = end == std::string::npos ? "" : o.out.substr(end + 4);
  std::smatch m;
  // status stays 0 when curl printed no status line.
  if (std::regex_search(r.head, m, std::regex("^HTTP/[0-9.]+ ([0-9]+)")))
    r.status = std::stoi(m[1]);
  return r;
}

Reply Gateway::login(const std::string& pw, std::vector<std::string> more) const {
  std::string body = "{\"password\":\"" + pw + "\"}";
  std::vector<std::string> args{
      "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
  // Extra arguments follow the POST options, so callers can add headers.
  args.insert(args.end(), more.begin(), more.end());
  return curl(args, "/auth/login");
}

Signin Gateway::signIn() const {
  Reply r = login(password);
  // EXPECT rather than ASSERT: on failure the Signin returned may hold empty fields.
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  std::smatch m;
  std::regex_search(r.head, m, std::regex("[Ss]et-[Cc]ookie: (ostrel_web=[^;]+)"));
  return {m[1].str(), member(r.body, "csrf")};
}

std::vector<std::string> Gateway::with(const Signin& s, std::vector<std::string> more) {
  // A session call needs both the cookie and the CSRF token from the login body.
  std::vector<std::string> args{"-H", "Cookie: " + s.cookie, "-H", "X-CSRF-Token: " + s.csrf};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace testing_proc
