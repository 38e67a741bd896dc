#pragma once
// Which profiles an operation applies to: a list of IDs, or a group and a
// name pattern (a regular expression that Ostrel interprets).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace ostrel {

struct Selection {
  // Absent and empty differ: an empty list selects no profile at all.
  std::optional<std::vector<std::int64_t>> IDs;
  std::optional<std::int64_t> Group;
  std::string Name;  // empty: no pattern

  // Adds "profiles" (when the list is present), "group" and "name" to a body.
  void fields(base::json::Object& body) const;
};

Selection SelectGroup(std::optional<std::int64_t> group, std::string name);
Selection SelectProfiles(std::vector<std::int64_t> ids);

}  // namespace ostrel
