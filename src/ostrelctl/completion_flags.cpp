// What completion knows of flags: each command's flag set, learned from the
// handler itself so that completion never drifts from the commands, and the
// helpers that read a flag's scope and normalise list items.

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "ostrelctl/complete.hpp"

namespace ostrelctl {

namespace {

class Discard final : public Writer {
 public:
  base::Status write(std::string_view) override { return {}; }
};

class EmptyReader final : public Reader {
 public:
  std::optional<std::string> readLine() override { return std::nullopt; }
  base::Result<std::size_t> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
};

Discard& discard() {
  static Discard d;
  return d;
}

// The state the handlers run against: no input, output discarded, an empty
// environment. It outlives the flag sets whose values point into it.
cli& silentCli() {
  static EmptyReader in;
  static cli c = [] {
    cli s;
    s.stdin_ = &in;
    s.stdout_ = &discard();
    s.stderr_ = &discard();
    s.getenv = [](std::string_view) { return std::string(); };
    return s;
  }();
  return c;
}

}  // namespace

// The handler's parse stops at "-h" after it has declared every flag. Its
// locals are gone by then: afterwards only names, usage texts and value
// kinds are read from the set, never the values.
const FlagSet& commandFlags(const command& cmd) {
  static std::map<std::string_view, std::unique_ptr<FlagSet>> cache;
  auto& fs = cache[cmd.name];
  if (!fs) {
    fs = std::make_unique<FlagSet>(fmt::format("ostrelctl {}", cmd.name), discard());
    cli& c = silentCli();
    c.cmd = &cmd;
    (void)cmd.run(c, *fs, {"-h"});
  }
  return *fs;
}

const FlagSet& globalFlagSet() {
  static const std::unique_ptr<FlagSet> kFs = [] {
    auto s = std::make_unique<FlagSet>("ostrelctl", discard());
    silentCli().globalFlags(*s);
    return s;
  }();
  return *kFs;
}

std::optional<std::string> scope(const Flag& f) {
  auto colon = f.usage.find(": ");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string_view word = std::string_view(f.usage).substr(0, colon);
  if (!std::all_of(word.begin(), word.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; })) return std::nullopt;
  return std::string(word);
}

std::string listItem(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  s = s.substr(b, s.find_last_not_of(kSpace) - b + 1);
  std::string out(s);
  for (char& ch : out) {
    if (ch == '-') ch = '_';
    else if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string expandHome(std::string_view path, const Getenv& getenv) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  std::string home = getenv ? getenv("HOME") : "";
  if (home.empty()) return std::string(path);
  return home + std::string(path.substr(1));
}

}  // namespace ostrelctl
