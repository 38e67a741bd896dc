#pragma once
// Output: the JSON printer, the column writer and the shared formatters.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelctl/flags.hpp"

namespace ostrelctl {

// Prints a JSON body re-indented by two spaces ("null" when empty; as it
// came when it is not valid JSON; bytes that are not UTF-8 copied as they
// are), with one line feed, in one write unless the text runs to MiB: then
// in parts, so that deep nesting never costs its indented size in memory.
base::Status writeJSON(Writer& w, std::string_view body);

// Aligns tab-terminated cells into columns (padding 2, widths in code
// points) and writes everything at flush.
class Columns final : public Writer {
 public:
  explicit Columns(Writer& out) : out_(out) {}
  base::Status write(std::string_view s) override {
    buf_.append(s);
    return {};
  }
  base::Status flush();
  // The aligned text, for callers that write it themselves.
  static std::string align(std::string_view text);

 private:
  Writer& out_;
  std::string buf_;
};

std::string clean(std::string_view s);
std::string dash(std::string_view s);
std::string list(const std::vector<std::string>& items, std::string_view fallback);
std::string latency(long long ms);
std::string speed(long long bps);
std::string size(long long bytes);
std::string when(long long unix_seconds);

}  // namespace ostrelctl
