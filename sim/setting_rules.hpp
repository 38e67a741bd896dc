#pragma once
// What each setting accepts and when a change of it takes effect.

#include <optional>
#include <string>

#include "base/json.hpp"

namespace sim {

enum class Applies { Now, ProfileRestart };

// Nothing when `value` is acceptable for the known setting `key`, else the
// reason, which names the key.
std::optional<std::string> checkSetting(const std::string& key, const base::json::Value& value);
Applies settingApplies(const std::string& key);

}  // namespace sim
