#pragma once
// Wall-clock time as the API reports it, and the version the simulator
// reports as Ostrel's.

#include <chrono>
#include <cstdint>

namespace sim {

inline constexpr const char* kVersion = "1.14.2-sim";

inline std::int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::int64_t wallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace sim
