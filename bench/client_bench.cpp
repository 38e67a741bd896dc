// One Client request over loopback against the simulator: connect,
// handshake, one exchange. The goal is a median of at most 100 µs.
// BM_LoopbackFloor times the same packets without any work, for scale.
// Besides the mean time per request of each repetition, both report the
// median and the 90th percentile of single requests (p50_us, p90_us): the
// goal is about the median request, and a few requests that the host delays
// by a millisecond move a mean, not a median.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ostrel/client.hpp"
#include "sim/model.hpp"
#include "sim/server.hpp"

namespace {

// Times single requests and reports their percentiles as counters.
class Latencies {
 public:
  explicit Latencies(benchmark::State& state) : state_(state) { times_.reserve(1 << 16); }
  ~Latencies() {
    if (times_.empty()) return;
    std::sort(times_.begin(), times_.end());
    auto at = [&](double q) { return times_[static_cast<std::size_t>(q * static_cast<double>(times_.size() - 1))]; };
    state_.counters["p50_us"] = at(0.5);
    state_.counters["p90_us"] = at(0.9);
  }
  template <class F>
  bool time(F&& request) {
    auto start = std::chrono::steady_clock::now();
    bool ok = request();
    times_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return ok;
  }

 private:
  benchmark::State& state_;
  std::vector<double> times_;
};

ostrel::Key benchKey() {
  std::array<std::uint8_t, 32> b;
  b.fill(42);
  return ostrel::Key(b);
}

void BM_ClientRequest(benchmark::State& state) {
  sim::Model model;
  sim::Server server(benchKey(), [&](const sim::Request& r) { return model.handle(r); });
  if (!server.start("127.0.0.1:0")) {
    state.SkipWithError("simulator did not start");
    return;
  }
  ostrel::Client client(server.address(), benchKey());
  auto ctx = base::Context::background();
  {
    Latencies latencies(state);
    for (auto _ : state) {
      base::Status st;
      latencies.time([&] {
        st = client.do_(ctx, {"GET", "/v1/status", {}, std::nullopt, std::chrono::seconds(10)}, nullptr);
        return bool(st);
      });
      if (!st) {
        state.SkipWithError(st.error().text().c_str());
        break;
      }
    }
  }
  server.stop();
}
BENCHMARK(BM_ClientRequest)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

// What the machine gives: the same connection and exchanges (hello and
// random, request and answer) with bare blocking sockets and no work, so
// that BM_ClientRequest can be read against it.
void BM_LoopbackFloor(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("no listener");
    return;
  }
  int one = 1;
  std::thread server([&] {
    char b[512] = {};
    for (;;) {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bool ok = ::write(c, b, 16) == 16 && ::read(c, b, 17) == 17 && ::read(c, b, 60) == 60 &&
                ::write(c, b, 490) == 490;
      (void)ok;
      ::close(c);
    }
  });
  char b[512] = {};
  {
    Latencies latencies(state);
    for (auto _ : state) {
      bool ok = latencies.time([&] {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool done = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(c, b, 17) == 17 &&
                    ::read(c, b, 16) == 16 && ::write(c, b, 60) == 60;
        std::size_t got = 0;
        for (ssize_t n; done && got < 490 && (n = ::read(c, b, 490 - got)) > 0;)
          got += static_cast<std::size_t>(n);
        ::close(c);
        return done && got == 490;
      });
      if (!ok) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
  }
  ::shutdown(lfd, SHUT_RDWR);
  server.join();
  ::close(lfd);
}
BENCHMARK(BM_LoopbackFloor)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
