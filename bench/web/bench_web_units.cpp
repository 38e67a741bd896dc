// The cost of a login's password verification (Argon2id, m=19456 KiB, t=2,
// p=1) and of the session check that every protected request goes through.
// The session check must stay under 5 µs.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "web/password.hpp"
#include "web/session.hpp"

namespace {

void BM_PasswordVerification(benchmark::State& state) {
  auto phc = web::parsePHC(web::HashPassword("a gateway password").value()).value();
  for (auto _ : state) benchmark::DoNotOptimize(web::matches(phc, "a gateway password"));
}
BENCHMARK(BM_PasswordVerification)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full store, a typical Cookie header, the header token: authorized() as the
// router calls it.
void BM_SessionCheck(benchmark::State& state) {
  web::sessionStore store;
  std::vector<web::sessionStore::Created> all;
  for (int i = 0; i < 64; ++i) all.push_back(store.create());
  const auto& mine = all[37];
  std::string cookie = "theme=dark; lang=en; ostrel_web=" + mine.token;
  for (auto _ : state) {
    auto s = web::authorized(store, cookie, mine.s->csrf);
    if (!s) state.SkipWithError("session not found");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SessionCheck)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
