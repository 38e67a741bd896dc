#pragma once
// Routing profiles: the sample set, the rule schema the route editor is
// driven by, and edits.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "sim/state.hpp"

namespace sim {

// `fastest_profile` is the auto-selector profile that a sample rule sends to.
std::vector<Route> sampleRoutes(std::int64_t fastest_profile);
// A routing profile imported from a subscription group.
Route importedRoute(std::int64_t id, const Group& g);
// A new routing profile of a kind; nothing when the kind is unknown.
std::optional<Route> newRoute(std::int64_t id, const std::string& kind, const std::string& name);
// The rule schema answer.
std::string routeSchema();
// Applies the editable members present in `edit`; the error text of a member
// of the wrong type, else nothing.
std::optional<std::string> editRoute(Route& r, const base::json::Object& edit);

}  // namespace sim
