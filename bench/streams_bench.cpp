// The gateway's streams as ostrelctl web runs them, against an in-process
// simulator, read by raw HTTP/1.1 clients:
//   - BM_EventStreams: 256 open event streams; the gateway's resident memory
//     (goal <= 24 MiB) and the events polls that reached the simulator (one
//     poller: the first poll and the long poll that waits, however many
//     streams are open);
//   - BM_LogBurst: 20,000 lines logged at once reach 16 open log streams
//     whole and in order, each within 1 s of the first (goal).
// Each runs once; the figures are counters.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/crypto.hpp"
#include "sim/model.hpp"
#include "sim/server.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Binding to a chosen source address before connecting lets streams come from different loopback
// clients; the source port stays 0, so the kernel picks it. On failure the socket is closed before
// throwing, so a caller only ever gets a connected descriptor.
int connectFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to the gateway");
  }
  return fd;
}

void sendAll(int fd, const std::string& data) {
  // A single send must take the whole string, and a short send counts as failure; MSG_NOSIGNAL
  // keeps a peer that already closed from raising SIGPIPE.
  if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
    throw std::runtime_error("send");
}

// Reads what is there within `wait`; false once the peer closed.
bool readSome(int fd, std::string& into, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or poll error returns true with nothing added, so callers keep looping until their
  // own deadline; only a read of 0 or an error means the peer is gone.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[1 << 16];
  // One read of at most 64 KiB per call; more data needs further calls.
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Binding to port 0 makes the kernel assign a port, which is read back and released for the
// gateway to bind.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ostrelctl web on a free port against the simulator, signed in once.
class gatewayProcess {
 public:
  explicit gatewayProcess(const std::string& ostrelAddr, const std::string& key) {
    // mkdtemp fills in the XXXXXX in place, hence a writable array. The gateway's state dir lies
    // inside this new directory, and the constructor then expects a newly created password in the
    // gateway's log.
    char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    int errPipe[2];
    // O_CLOEXEC keeps both ends out of the child; the dup2 action copies the write end onto fd 2,
    // and the copy has no close-on-exec flag, so the child's stderr is the only end it keeps.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    port_ = freePort();
    std::vector<std::string> args{OSTRELCTL_PATH, "web", "--listen",
                                  "127.0.0.1:" + std::to_string(port_)};
    // The environment is replaced wholesale: only these four variables reach the gateway.
    std::vector<std::string> env{"OSTREL_ADDR=" + ostrelAddr, "OSTREL_KEY=" + key,
                                 "OSTREL_WEB_STATE_DIR=" + dir_ + "/web", "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of args and env, which must stay alive until
    // posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    // posix_spawn takes argv[0] as the path without searching PATH.
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(errPipe[1]);
    err_ = errPipe[0];
    if (rc != 0) throw std::runtime_error("spawn ostrelctl");
    std::string log;
    auto end = Clock::now() + 10s;
    // The loop ends on "serving on", after 10 s, or when stderr closes; the password is searched
    // for in whatever arrived, even without "serving on".
    while (log.find("serving on") == std::string::npos && Clock::now() < end)
      if (!readSome(err_, log, 100ms)) break;
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("created the web UI password: (\\S+)")))
      throw std::runtime_error("gateway did not start: " + log);
    signIn(m[1].str());
  }
  // The gateway is stopped and reaped before its state directory is removed.
  ~gatewayProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(err_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  // A stream of `path`, from one of four loopback addresses (a client may
  // hold 64 connections).
  int openStream(const std::string& path, int n) {
    int fd = connectFrom("127.0.0." + std::to_string(1 + n / 64), port_);
    // The request carries both the session cookie and the CSRF token from sign-in; without
    // Connection: close the connection stays open for the stream.
    sendAll(fd, "GET " + path + "?token=" + csrf_ +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie_ + "\r\n\r\n");
    return fd;
  }
  long residentKiB() const {
    // VmRSS in /proc/<pid>/status is in kB; stol skips the spaces after the label and stops at "
    // kB". Returns 0 if the line or the process is missing.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
  }

 private:
  // Logs in with the password the gateway printed, sending Connection: close and reading the
  // answer until the gateway closes the connection.
  void signIn(const std::string& password) {
    std::string body = R"({"password":")" + password + R"("})";
    int fd = connectFrom("127.0.0.1", port_);
    sendAll(fd,
            "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string answer;
    while (readSome(fd, answer, 5s)) {
    }
    ::close(fd);
    std::smatch m;
    // The cookie is taken as name=value up to the first ';' of the answer and sent back verbatim
    // in each stream's Cookie header.
    if (!std::regex_search(answer, m, std::regex("ostrel_web=[^;]+")))
      throw std::runtime_error("sign-in failed: " + answer);
    cookie_ = m[0].str();
    if (!std::regex_search(answer, m, std::regex("\"csrf\":\"([^\"]+)\"")))
      throw std::runtime_error("no CSRF token: " + answer);
    // The CSRF token from the JSON body goes into each stream's token query parameter.
    csrf_ = m[1].str();
  }

  std::string dir_;
  pid_t pid_ = -1;
  // Read end of the gateway's stderr pipe, kept open until the destructor.
  int err_ = -1;
  int port_ = 0;
  std::string cookie_, csrf_;
};

struct simulator {
  // model is declared before server, so it is built first and destroyed after the server whose
  // handler calls it. Each simulator gets a fresh random key, handed to the gateway as text.
  explicit simulator(sim::ModelOptions o = {}) : model(o) {
    std::array<std::uint8_t, 32> b;
    base::crypto::random_bytes(b);
    ostrel::Key key(b);
    keyText = key.Text();
    server = std::make_unique<sim::Server>(
        key, [this](const sim::Request& r) { return model.handle(r); });
    // Port 0 lets the kernel pick; address() then reports the real one.
    if (!server->start("127.0.0.1:0")) throw std::runtime_error("simulator did not start");
  }
  sim::Model model;
  std::unique_ptr<sim::Server> server;
  std::string keyText;
};

void BM_EventStreams(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    simulator sim;
    gatewayProcess gw(sim.server->address(), sim.keyText);
    // Resident size after sign-in, before any stream is open: the baseline for rss_MiB.
    long idle = gw.residentKiB();
    std::vector<int> fds;
    for (int i = 0; i < 256; ++i) fds.push_back(gw.openStream("/api/events", i));
    int open = 0;
    // Streams are checked one after another, so each one's 10 s wait starts only after the earlier
    // ones finished.
    for (int fd : fds) {
      std::string got;
      auto end = Clock::now() + 10s;
      while (got.find("event: changes") == std::string::npos && Clock::now() < end)
        if (!readSome(fd, got, 100ms)) break;
      open += got.find("event: changes") != std::string::npos;
    }
    // Gives the gateway time to settle into its waiting poll before the simulator's requests are
    // counted.
    std::this_thread::sleep_for(2s);
    int polls = 0;
    // Counts every recorded request to /v1/events, from startup on.
    for (const auto& r : sim.server->requests()) polls += r.path == "/v1/events";
    state.counters["streams"] = open;
    state.counters["idle_MiB"] = static_cast<double>(idle) / 1024;
    state.counters["rss_MiB"] = static_cast<double>(gw.residentKiB()) / 1024;
    state.counters["events_polls"] = polls;
    for (int fd : fds) ::close(fd);
  }
}
BENCHMARK(BM_EventStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads every stream until it holds the burst's last line; returns when each
// got there, in ms after `start` (-1 for none).
std::vector<double> readBurst(const std::vector<int>& fds, std::vector<std::string>& got,
                              const std::string& last, Clock::time_point start) {
  // Entries stay -1 for streams that closed or never reached the last line.
  std::vector<double> at(fds.size(), -1);
  std::size_t left = fds.size();
  auto end = start + 30s;
  std::vector<pollfd> ps;
  for (int fd : fds) ps.push_back({fd, POLLIN, 0});
  char buf[1 << 16];
  // Ends once every stream either reached the last line or closed, or 30 s after start.
  while (left > 0 && Clock::now() < end) {
    // The 100 ms timeout brings the loop back to check the deadline even when nothing arrives.
    if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Finished streams have fd -1, which poll skips, leaving their revents at 0.
      if (!(ps[i].revents & POLLIN) || at[i] >= 0) continue;
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n <= 0) {
        ps[i].fd = -1;
        --left;
        continue;
      }
      // Only the new bytes (and what may begin the text just before them)
      // are searched: a browser does not scan its whole log per read.
      std::size_t from = got[i].size() > last.size() ? got[i].size() - last.size() : 0;
      got[i].append(buf, static_cast<std::size_t>(n));
      if (got[i].find(last, from) != std::string::npos) {
        at[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ps[i].fd = -1;
        --left;
      }
    }
  }
  return at;
}

// Whether the stream holds burst lines 1..n in order, none twice, none
// dropped.
bool whole(const std::string& text, int n) {
  std::regex line("burst line ([0-9]+) of ");
  int next = 1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it)
    if (std::stoi((*it)[1].str()) != next++) return false;
  // It also needs at least one "dropped":0} and no dropped count starting with 1 to 9.
  return next == n + 1 && text.find("\"dropped\":0}") != std::string::npos &&
         !std::regex_search(text, std::regex("\"dropped\":[1-9]"));
}

void BM_LogBurst(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kLines = 20000, kStreams = 16;
  for (auto _ : state) {
    sim::ModelOptions o;
    // The simulator's log gets room for twice the burst.
    o.log_capacity = 2 * kLines;
    simulator sim(o);
    gatewayProcess gw(sim.server->address(), sim.keyText);
    std::vector<int> fds;
    std::vector<std::string> got(kStreams);
    for (int i = 0; i < kStreams; ++i) fds.push_back(gw.openStream("/api/logs", i));
    for (int i = 0; i < kStreams; ++i) {
      auto end = Clock::now() + 10s;
      while (got[i].find("event: lines") == std::string::npos && Clock::now() < end)
        if (!readSome(fds[i], got[i], 100ms)) break;
      // After the first "event: lines" the buffer is emptied, so the burst text starts from
      // nothing.
      got[i].clear();
    }
    std::this_thread::sleep_for(500ms);  // the follower waits in its long poll
    // A zero wait takes in only what already arrived during the pause.
    for (int i = 0; i < kStreams; ++i) (void)readSome(fds[i], got[i], 0ms);
    auto start = Clock::now();
    sim.model.logBurst(kLines);
    auto at = readBurst(fds, got, "burst line " + std::to_string(kLines) + " of", start);
    // If no stream reaches the last line, first stays at 1e9 and spread_ms comes out negative.
    double first = 1e9, last = 0;
    int complete = 0;
    for (int i = 0; i < kStreams; ++i) {
      if (at[i] < 0) continue;
      first = std::min(first, at[i]);
      last = std::max(last, at[i]);
      // Order and completeness are checked only for streams that reached the last line.
      complete += whole(got[i], kLines);
    }
    state.counters["whole_streams"] = complete;
    state.counters["first_ms"] = first;
    state.counters["last_ms"] = last;
    state.counters["spread_ms"] = last - first;
    state.counters["rss_MiB"] = static_cast<double>(gw.residentKiB()) / 1024;
    for (int fd : fds) ::close(fd);
  }
}
BENCHMARK(BM_LogBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
