// Restarting and shutting down the simulated Ostrel.

#include "sim/model.hpp"

namespace sim {

namespace {
constexpr std::chrono::milliseconds kAnswerFirst{50};
constexpr std::chrono::milliseconds kExit{100};
}  // namespace

Reply Model::postRestart(Call&) {
  // A resume is asked for only when the state is not idle and remember_enable is on.
  bool resume = state_ != "idle" && data_.settings.find("remember_enable")->as_bool().value_or(false);
  log("INFO", "api: restart requested");
  // The reboot is delayed by kAnswerFirst, so this reply goes out first.
  after(kAnswerFirst, [this, resume] { reboot(resume); });
  return Reply::ok(resume ? R"({"resume":true})" : R"({"resume":false})");
}

Reply Model::postShutdown(Call&) {
  log("INFO", "api: shutdown requested");
  // Set before the delayed exit_, so the model reads as exiting during the kExit delay.
  unavailable_ = "exiting";
  after(kExit, [this] { exit_(); });
  return Reply::ok("");
}

}  // namespace sim
