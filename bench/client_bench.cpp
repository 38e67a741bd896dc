// One Client request over loopback against the simulator: connect,
// handshake, one exchange. The goal is a median of at most 100 µs.
// BM_LoopbackFloor times the same packets without any work, for scale.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <benchmark/benchmark.h>

#include "ostrel/client.hpp"
#include "sim/model.hpp"
#include "sim/server.hpp"

namespace {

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
  for (auto _ : state) {
    auto st = client.do_(ctx, {"GET", "/v1/status", {}, std::nullopt, std::chrono::seconds(10)}, nullptr);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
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
  for (auto _ : state) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(c, b, 17) == 17 &&
              ::read(c, b, 16) == 16 && ::write(c, b, 60) == 60;
    std::size_t got = 0;
    for (ssize_t n; ok && got < 490 && (n = ::read(c, b, 490 - got)) > 0;) got += static_cast<std::size_t>(n);
    ::close(c);
    if (!ok || got != 490) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  ::shutdown(lfd, SHUT_RDWR);
  server.join();
  ::close(lfd);
}
BENCHMARK(BM_LoopbackFloor)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
