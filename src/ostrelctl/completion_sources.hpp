#pragma once
// The lists that completion reads from Ostrel, each behind one function.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "ostrel/client.hpp"

namespace ostrelctl {

struct profileRef {
  long long id = 0;
  std::string name;
};
struct groupRef {
  long long id = 0;
  std::string name;
  bool subscription = false;
};
struct routeRef {
  long long id = 0;
  std::string name;
  bool active = false;
};
struct jobRef {
  long long id = 0;
  std::string kind;
  std::string state;
};

base::Result<std::vector<profileRef>> listProfiles(ostrel::Requester& api, const base::Context& ctx);
base::Result<std::vector<groupRef>> listGroups(ostrel::Requester& api, const base::Context& ctx);
base::Result<std::vector<routeRef>> listRoutes(ostrel::Requester& api, const base::Context& ctx);
base::Result<std::vector<jobRef>> listJobs(ostrel::Requester& api, const base::Context& ctx);
// The settings by name, each value as Ostrel sent it.
base::Result<base::json::Object> readSettings(ostrel::Requester& api, const base::Context& ctx);

}  // namespace ostrelctl
