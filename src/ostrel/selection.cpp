/*
 * Writes a profile selection into a request body. Each of the two constructors fills either the ID
 * list or the group and pattern, never both.
 */
#include "ostrel/selection.hpp"

namespace ostrel {

void Selection::fields(base::json::Object& body) const {
  if (IDs) {
    base::json::Array ids(IDs->begin(), IDs->end());
    body.set("profiles", std::move(ids));
  }
  if (Group) body.set("group", *Group);
  if (!Name.empty()) body.set("name", Name);
}

Selection SelectGroup(std::optional<std::int64_t> group, std::string name) {
  return Selection{std::nullopt, group, std::move(name)};
}

Selection SelectProfiles(std::vector<std::int64_t> ids) {
  return Selection{std::move(ids), std::nullopt, {}};
}

}  // namespace ostrel
