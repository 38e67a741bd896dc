#pragma once
// The parts of Ostrel's data that a backup archive can hold.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ostrelctl {

struct BackupPart {
  std::string_view name;
  std::string_view description;  // what completion shows
};

// The six parts, in Ostrel's order.
const std::vector<BackupPart>& backupParts();

// Parses a comma-separated part list: items are trimmed, lower-cased and
// "-" becomes "_"; repeats are kept once, in the order of first mention.
base::Result<std::vector<std::string>> parseParts(std::string_view text);

}  // namespace ostrelctl
