#pragma once
// Address texts: splitting "host:port" and parsing literal IP addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace web {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port"; errors read
// "address X: missing port in address" and the like.
base::Result<HostPort> splitHostPort(std::string_view text);

// A literal IPv4 or IPv6 address. IPv4 keeps its four bytes in front.
struct IPAddr {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};

  // The text form: dotted decimal, or compressed lower-case IPv6.
  std::string text() const;
  // An IPv4-mapped IPv6 address as the IPv4 address; others unchanged.
  IPAddr unmapped() const;
  bool isMapped() const;
  bool isLoopback() const;
  bool isUnspecified() const;
  bool isLinkLocalUnicast() const;
  bool isMulticast() const;
  std::size_t size() const { return v4 ? 4 : 16; }
};

// Dotted-decimal IPv4 or IPv6 without a zone; anything else is none.
std::optional<IPAddr> parseIP(std::string_view text);

}  // namespace web
