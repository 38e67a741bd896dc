// ostrel-sim: a simulated Ostrel control API with sample data.
//
//   ostrel-sim [--listen 127.0.0.1:9095] [--key-file FILE] [--request-log FILE]
//              [--backup-size BYTES] [--no-admin] [--speed FACTOR] [--seed N]
//              [--log-capacity LINES] [--test-controls]
//              [--answer 'METHOD /path=FILE']...
//
// --answer serves the JSON in FILE as the body of every 200 answer to that
// request, as the tests' canned answers do (benchmarks use it).
// --test-controls adds requests that only test harnesses and benchmarks
// send (see testControl).
//
// The key file is made (mode 0600) when absent. The program prints where it
// listens and serves until SIGINT or SIGTERM, or until a shutdown request.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/netaddr.hpp"
#include "sim/model.hpp"
#include "sim/server.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: ostrel-sim [--listen HOST:PORT] [--key-file FILE] [--request-log FILE]\n"
      "                  [--backup-size BYTES] [--no-admin] [--speed FACTOR] [--seed N]\n"
      "                  [--log-capacity LINES] [--test-controls]\n"
      "                  [--answer 'METHOD /path=FILE']...\n",
      stderr);
  return 2;
}

base::Result<ostrel::Key> loadOrMakeKey(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return ostrel::ReadKeyFile(path);
  std::array<std::uint8_t, 32> bytes;
  base::crypto::random_bytes(bytes);
  ostrel::Key key(bytes);
  TRY(base::write_file_atomic(path, key.Text() + "\n", 0600));
  return key;
}

template <class T>
bool number(const std::string& text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// The system's lookup would read port 99999 as 34463.
base::Status checkListen(const std::string& listen) {
  auto hp = base::split_host_port(listen);
  if (!hp) return base::fail(base::errorf("--listen: {}", hp.error()));
  if (auto port = base::parse_port(hp->port); !port)
    return base::fail(base::errorf("--listen {}: {}", listen, port.error()));
  return {};
}

// "GET /v1/profiles=answer.json": the request and the file of its body.
bool cannedAnswer(const std::string& entry, sim::Switches& sw) {
  auto eq = entry.find('=');
  if (eq == std::string::npos) return false;
  auto body = base::read_file(entry.substr(eq + 1));
  if (!body) {
    std::fprintf(stderr, "ostrel-sim: %s\n", body.error().text().c_str());
    return false;
  }
  sw.canned[entry.substr(0, eq)] = sim::Reply::ok(std::move(*body));
  return true;
}

// Lines logged at a steady rate on a thread of its own, as a busy Ostrel
// logs them; a new feed replaces the running one.
class LogFeed {
 public:
  explicit LogFeed(sim::Model& model) : model_(model) {}

  void start(std::size_t lines, std::size_t per_second) {
    thread_ = std::jthread([this, lines, per_second](std::stop_token stop) { run(stop, lines, per_second); });
  }

 private:
  void run(const std::stop_token& stop, std::size_t lines, std::size_t per_second) {
    constexpr int kTicksPerSecond = 20;
    auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    for (int tick = 1; done < lines && !stop.stop_requested(); ++tick) {
      // What is due by this tick, so that the rate holds however long logging takes.
      auto due = std::min(lines, per_second * static_cast<std::size_t>(tick) / kTicksPerSecond);
      if (due > done) model_.logBurst(due - done);
      done = due;
      std::this_thread::sleep_until(start + tick * std::chrono::milliseconds(1000 / kTicksPerSecond));
    }
  }

  sim::Model& model_;
  std::jthread thread_;
};

// The requests of --test-controls, answered before the model sees them.
// POST /v1/sim/log?lines=N logs N lines at once, or with &rate=R at R a
// second.
std::optional<sim::Reply> testControl(sim::Model& model, LogFeed& feed, const sim::Request& r) {
  if (r.method != "POST" || r.path != "/v1/sim/log") return std::nullopt;
  auto query = [&](const char* name, std::size_t& out) {
    auto it = r.query.find(name);
    return it == r.query.end() || (number(it->second, out) && out <= 1'000'000);
  };
  std::size_t lines = 0, rate = 0;
  if (!query("lines", lines) || !query("rate", rate))
    return sim::Reply::error(400, "bad_request", "\"lines\" and \"rate\" must be 0 to 1000000");
  if (rate > 0)
    feed.start(lines, rate);
  else
    model.logBurst(lines);
  return sim::Reply::ok("");
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:9095", key_file = "ostrel-sim.key", log_file;
  std::string backup_size, speed, seed, log_capacity;
  bool test_controls = false;
  sim::ModelOptions options;
  sim::Switches switches;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = (a == "--listen" && value(listen)) || (a == "--key-file" && value(key_file)) ||
              (a == "--request-log" && value(log_file)) || (a == "--backup-size" && value(backup_size)) ||
              (a == "--speed" && value(speed)) || (a == "--seed" && value(seed)) ||
              (a == "--log-capacity" && value(log_capacity));
    if (a == "--no-admin") ok = true, options.admin = false;
    if (a == "--test-controls") ok = true, test_controls = true;
    std::string answer;
    if (a == "--answer" && value(answer)) ok = cannedAnswer(answer, switches);
    if (!ok) return usage();
  }
  if ((!backup_size.empty() && !number(backup_size, options.backup_size)) ||
      (!speed.empty() && (!number(speed, options.speed) || options.speed <= 0)) ||
      (!seed.empty() && !number(seed, options.seed)) ||
      (!log_capacity.empty() && (!number(log_capacity, options.log_capacity) || options.log_capacity == 0)))
    return usage();
  if (auto st = checkListen(listen); !st) {
    std::fprintf(stderr, "ostrel-sim: %s\n", st.error().text().c_str());
    return usage();
  }
  auto key = loadOrMakeKey(key_file);
  if (!key) {
    std::fprintf(stderr, "ostrel-sim: %s\n", key.error().text().c_str());
    return 1;
  }
  sim::Model model(options);
  LogFeed feed(model);
  sim::Server server(*key, [&](const sim::Request& r) {
    if (test_controls)
      if (auto reply = testControl(model, feed, r)) return std::move(*reply);
    return model.handle(r);
  });
  server.setSwitches(std::move(switches));
  int log_fd = -1;
  if (!log_file.empty()) {
    log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      std::fprintf(stderr, "ostrel-sim: open %s: %s\n", log_file.c_str(), std::strerror(errno));
      return 1;
    }
    // One line per request: its envelope as received.
    server.setRequestLog([log_fd](const sim::Request& r) {
      std::string line = r.envelope + "\n";
      [[maybe_unused]] auto n = ::write(log_fd, line.data(), line.size());
    });
  }
  auto ctx = base::signal_context();
  if (auto st = server.start(listen); !st) {
    std::fprintf(stderr, "ostrel-sim: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("ostrel-sim listening on %s\n", server.address().c_str());
  std::fflush(stdout);
  // Runs until a signal, or until a shutdown request has been answered.
  pollfd p[2] = {{ctx.cancel_fd(), POLLIN, 0}, {model.exitContext().cancel_fd(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  server.stop();
  // For the benchmarks: how many connections a client kept busy at once.
  std::printf("ostrel-sim: at most %zu connections at once\n", server.peakConnections());
  return 0;
}
