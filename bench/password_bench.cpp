// One Argon2id verification with the gateway's parameters: the yardstick of
// the login round trip in bench/web_gateway.sh.

#include <benchmark/benchmark.h>

#include "web/password.hpp"

namespace {

void Argon2idVerify(benchmark::State& state) {
  auto hash = web::HashPassword("correct horse battery");
  auto phc = web::parsePHC(*hash);
  for (auto _ : state) benchmark::DoNotOptimize(web::matches(*phc, "correct horse battery"));
}
BENCHMARK(Argon2idVerify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
