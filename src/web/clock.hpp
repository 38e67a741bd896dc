#pragma once
// Wall-clock time, injectable so that lifetimes and locks can be tested
// without waiting.

#include <chrono>
#include <functional>

namespace web {

using SysTime = std::chrono::system_clock::time_point;
using WallClock = std::function<SysTime()>;

inline WallClock systemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace web
