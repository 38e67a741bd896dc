#pragma once
// Address texts: "host:port" split and joined, port numbers, and literal IP
// addresses with the properties that listeners and limits ask about.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written; see parse_port
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port"; errors read
// "address X: missing port in address" and the like.
Result<HostPort> split_host_port(std::string_view hostport);
std::string join_host_port(std::string_view host, std::string_view port);

// A port written as 1 to 5 decimal digits with a value from 0 to 65535:
// no sign, no other base, no service name. Anything else reads
// `port "99999" is not a number from 0 to 65535`.
Result<std::uint16_t> parse_port(std::string_view text);

// A literal IPv4 or IPv6 address. IPv4 keeps its four bytes in front.
struct IpAddr {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};

  // The text form: dotted decimal, or compressed lower-case IPv6.
  std::string text() const;
  // An IPv4-mapped IPv6 address as the IPv4 address; others unchanged.
  IpAddr unmapped() const;
  bool is_mapped() const;
  bool is_loopback() const;
  bool is_unspecified() const;
  bool is_link_local_unicast() const;
  bool is_multicast() const;
  std::size_t size() const { return v4 ? 4 : 16; }
};

// Dotted-decimal IPv4 or IPv6 without a zone; anything else is none.
std::optional<IpAddr> parse_ip(std::string_view text);

}  // namespace base
