// The `completion` command: prints one of the embedded shell scripts.

#include <fmt/format.h>

#include "base/text.hpp"
#include "ostrelctl/commands.hpp"
#include "ostrelctl/completion_scripts.hpp"

namespace ostrelctl::scripts {
const std::vector<std::pair<std::string_view, std::string_view>>& files();
}

namespace ostrelctl {

namespace {

// Searches the embedded files by name; an unknown name gives an empty view.
std::string_view embedded(std::string_view file) {
  for (const auto& [name, bytes] : scripts::files())
    if (name == file) return bytes;
  return {};
}

}  // namespace

const std::vector<ShellScript>& shellScripts() {
  // Built once, on the first call.
  static const std::vector<ShellScript> kTable{
      {"bash", embedded("ostrelctl.bash")},
      {"zsh", embedded("ostrelctl.zsh")},
      {"fish", embedded("ostrelctl.fish")},
      {"powershell", embedded("ostrelctl.ps1")},
  };
  return kTable;
}

base::Status cmdCompletion(cli& c, FlagSet& fs, const Args& args) {
  auto pos = c.parse(fs, args, 1, 1);
  TRY(pos);
  const auto& shells = shellScripts();
  for (const auto& s : shells)
    if (s.name == (*pos)[0]) return print(*c.stdout_, s.text);
  std::string names;
  // Joins every name except the last with ", ", so the message reads "want bash, zsh, fish or
  // powershell, not " followed by the quoted word.
  for (std::size_t i = 0; i + 1 < shells.size(); i++) names += (i ? ", " : "") + std::string(shells[i].name);
  return base::fail(makeUsageError(
      fmt::format("want {} or {}, not {}", names, shells.back().name, base::quote((*pos)[0])), c.cmd));
}

}  // namespace ostrelctl
