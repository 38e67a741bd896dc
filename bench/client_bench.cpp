// One Client request over loopback against the simulator: connect,
// handshake, one exchange. The goal is a median of at most 100 µs.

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

}  // namespace

BENCHMARK_MAIN();
