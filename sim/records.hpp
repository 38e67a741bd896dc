#pragma once
// The API's records as the simulated Ostrel writes them: members in the
// order clients expect, lists never absent.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "sim/state.hpp"

namespace sim {

using base::json::Writer;

void writeProfile(Writer& w, const Profile& p, bool running);
void writeGroup(Writer& w, const Group& g, std::int64_t profile_count);
// The list record of a routing profile.
void writeRoute(Writer& w, const Route& r, bool active, bool in_use);
// The routing profile with everything the route editor reads.
void writeRouteDetail(Writer& w, const Route& r, bool active, bool in_use);
void writeJob(Writer& w, const Job& j, const std::vector<Profile>& results);
void writeConnection(Writer& w, const Connection& c);
void writeIntList(Writer& w, const std::vector<std::int64_t>& ids);
void writeTextList(Writer& w, const std::vector<std::string>& texts);

struct UpdateResult {
  bool ok = true;
  std::string error;
  std::int64_t added = 0, updated = 0, removed = 0, kept = 0;
};
// The members of an update result, written into an object already open.
void writeUpdateMembers(Writer& w, const UpdateResult& u);

}  // namespace sim
