#pragma once
// What the fuzz targets share: stopping the run when a property breaks, and
// reading one input as several fields.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

// Stops the run, so that libFuzzer keeps the input, when a property that the
// target relies on does not hold.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// The input's lines (split at line feeds), at least `least` of them: the
// missing ones are empty.
inline std::vector<std::string_view> lines(std::string_view in, std::size_t least) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto nl = in.find('\n', start);
    parts.push_back(in.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  parts.resize(std::max(parts.size(), least));
  return parts;
}

}  // namespace fuzz
