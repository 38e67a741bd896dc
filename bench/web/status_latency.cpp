// The median of direct GET /v1/status requests through the API client, one
// at a time, to $OSTREL_ADDR with the key in $OSTREL_KEY_FILE: the floor
// that bench/web_api.sh holds the gateway's proxied request against. Then
// the same requests on one kept connection (a Session), as the gateway
// sends its reads: the part of a proxied request that is Ostrel's.
//   status_latency [N]   prints "median_us p90_us kept_median_us"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/client.hpp"
#include "ostrel/key.hpp"

int main(int argc, char** argv) {
  const char* addr = std::getenv("OSTREL_ADDR");
  const char* keyFile = std::getenv("OSTREL_KEY_FILE");
  if (!addr || !keyFile) {
    std::fprintf(stderr, "status_latency: set OSTREL_ADDR and OSTREL_KEY_FILE\n");
    return 2;
  }
  auto key = ostrel::ReadKeyFile(keyFile);
  if (!key) {
    std::fprintf(stderr, "status_latency: %s\n", key.error().text().c_str());
    return 1;
  }
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  ostrel::Client client(addr, *key);
  auto ctx = base::Context::background();
  auto measure = [&](ostrel::Requester& api, std::vector<double>& us) {
    us.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto st = api.Status(ctx);
      auto took = std::chrono::steady_clock::now() - start;
      if (!st) {
        std::fprintf(stderr, "status_latency: %s\n", st.error().text().c_str());
        return false;
      }
      us.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    std::sort(us.begin(), us.end());
    return !us.empty();
  };
  std::vector<double> direct, kept;
  if (!measure(client, direct)) return 1;
  auto session = client.Dial(ctx);
  if (!session) {
    std::fprintf(stderr, "status_latency: %s\n", session.error().text().c_str());
    return 1;
  }
  if (!measure(**session, kept)) return 1;
  std::printf("%.1f %.1f %.1f\n", direct[direct.size() / 2], direct[direct.size() * 9 / 10],
              kept[kept.size() / 2]);
  return 0;
}
