#pragma once
// The completion scripts compiled into the program, one per shell.

#include <string_view>
#include <vector>

namespace ostrelctl {

struct ShellScript {
  std::string_view name;  // the argument of `completion`
  std::string_view text;  // the script, byte for byte
};

// bash, zsh, fish and powershell, in this order.
const std::vector<ShellScript>& shellScripts();

}  // namespace ostrelctl
