// Throughput of the channel's AEAD and of bulk SHA-256 on 1 MiB messages.
// The channel must seal and open at 1 GB/s or more; the program says
// whether this machine meets that.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.hpp"

namespace {

constexpr std::size_t kMessage = 1 << 20;
constexpr double kGoal = 1e9;  // bytes per second

struct Fixture {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(kMessage, 0x5a);
  std::vector<std::uint8_t> sealed = std::vector<std::uint8_t>(kMessage + 16);
  Fixture() { base::crypto::random_bytes(key); }
};

void AeadSeal(benchmark::State& state) {
  Fixture f;
  base::crypto::Aead aead(f.key);
  for (auto _ : state) {
    aead.seal(f.nonce, {}, f.plain, f.sealed.data());
    benchmark::DoNotOptimize(f.sealed.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

void AeadOpen(benchmark::State& state) {
  Fixture f;
  base::crypto::Aead aead(f.key);
  aead.seal(f.nonce, {}, f.plain, f.sealed.data());
  std::vector<std::uint8_t> work(f.sealed.size());
  for (auto _ : state) {
    // Opening works in place, so each round starts from a fresh copy,
    // which is not timed.
    state.PauseTiming();
    std::copy(f.sealed.begin(), f.sealed.end(), work.begin());
    state.ResumeTiming();
    if (!aead.open(f.nonce, {}, work)) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

void Sha256(benchmark::State& state) {
  Fixture f;
  base::crypto::Sha256 hash;
  for (auto _ : state) {
    hash.update(f.plain);
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

BENCHMARK(AeadSeal);
BENCHMARK(AeadOpen);
BENCHMARK(Sha256);

// Prints the usual table and keeps each benchmark's rate for the verdict.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) rates_[r.benchmark_name()] = it->second;
    }
  }
  void verdict() const {
    for (const char* name : {"AeadSeal", "AeadOpen"}) {
      auto it = rates_.find(name);
      if (it == rates_.end()) continue;
      std::printf("%s: %.2f GB/s, goal 1 GB/s %s\n", name, it->second / 1e9,
                  it->second >= kGoal ? "met" : "NOT met");
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.verdict();
  benchmark::Shutdown();
  return 0;
}
