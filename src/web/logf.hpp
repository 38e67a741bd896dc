#pragma once
// The gateway's log sink: one formatted message per call, without the
// "ostrelctl web: " prefix and the line feed, which the sink adds.

#include <functional>
#include <string>

namespace web {

using LogFunc = std::function<void(const std::string& line)>;

}  // namespace web
