#include "sim/model.hpp"

namespace sim {

Model::Model() : instance_("sim-1") {}

Reply Model::handle(const Request& req) {
  std::lock_guard lock(mu_);
  if (req.method == "GET" && req.path == "/v1/status")
    return Reply::ok(
        R"({"state":"idle","profile":null,"last_profile_id":-1,"tun":false,"system_proxy":false,)"
        R"("tun_conflict":null,"route":{"id":1,"name":"Default","active":true,"in_use":false,)"
        R"("source_group_id":-1},"kill_switch":"off","kill_switch_error":null,"core":false,)"
        R"("inbound":{"enabled":true,"address":"127.0.0.1","port":2080},"version":"sim",)"
        R"("capabilities":{"tun":true,"kill_switch":true,"headless":true},"restart_needed":false,)"
        R"("degraded":""})");
  return Reply::error(404, "not_found", "no such API path: " + req.path);
}

}  // namespace sim
