#pragma once
// Share links as users paste them (vless://, vmess://, trojan://, ss://,
// hysteria2://, tuic://, wireguard://, socks://, ssh://...), read loosely:
// the protocol, the server address and the name from the #fragment.

#include <string>
#include <string_view>
#include <vector>

#include "sim/state.hpp"

namespace sim {

struct LinkProblem {
  std::string severity;  // "error" or "warning"
  std::string field;
  std::string message;
};

struct ParsedLink {
  Profile profile;                // id and group unset
  std::vector<LinkProblem> problems;  // an error means no profile
  bool failed() const;
};

ParsedLink parseShareLink(std::string_view line);

}  // namespace sim
