#pragma once
// The lists that completion reads from Ostrel, each behind one function.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "ostrel/client.hpp"

namespace ostrelctl {

struct ProfileRef {
  long long id = 0;
  std::string name;
};
struct GroupRef {
  long long id = 0;
  std::string name;
  bool subscription = false;
};
struct RouteRef {
  long long id = 0;
  std::string name;
  bool active = false;
};
struct JobRef {
  long long id = 0;
  std::string kind;
  std::string state;
};

base::Result<std::vector<ProfileRef>> listProfiles(ostrel::Requester& api, const base::Context& ctx);
base::Result<std::vector<GroupRef>> listGroups(ostrel::Requester& api, const base::Context& ctx);
base::Result<std::vector<RouteRef>> listRoutes(ostrel::Requester& api, const base::Context& ctx);
base::Result<std::vector<JobRef>> listJobs(ostrel::Requester& api, const base::Context& ctx);
// The settings by name, each value as Ostrel sent it.
base::Result<base::json::Object> readSettings(ostrel::Requester& api, const base::Context& ctx);

}  // namespace ostrelctl
