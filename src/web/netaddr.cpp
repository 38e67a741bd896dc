#include "web/netaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace web {
namespace {

base::Error addrError(std::string_view text, std::string_view why) {
  return base::errorf("address {}: {}", text, why);
}

// The first twelve bytes of an IPv4-mapped IPv6 address; the last four hold the IPv4 address.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

base::Result<HostPort> splitHostPort(std::string_view text) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::fail(addrError(text, kMissingPort));
  std::string_view host;
  std::size_t hostStart = 0, hostEnd = 0;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos)
      return base::fail(addrError(text, "missing ']' in address"));
    // "[::1]" ends at its bracket, so there is no port.
    if (close + 1 == text.size()) return base::fail(addrError(text, kMissingPort));
    // "[::1]:80:90" splits at its last colon and has ':' after the bracket, so too many colons;
    // "[::1]x:80" has 'x' there, so a missing port.
    if (close + 1 != colon)
      return base::fail(addrError(text, text[close + 1] == ':' ? kTooManyColons : kMissingPort));
    host = text.substr(1, close - 1);
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return base::fail(addrError(text, kTooManyColons));
  }
  // hostStart skips the opening bracket of the bracketed form, so only a second '[' is caught; in
  // the plain form any '[' is.
  if (text.find('[', hostStart) != std::string_view::npos)
    return base::fail(addrError(text, "unexpected '[' in address"));
  if (text.find(']', hostEnd) != std::string_view::npos)
    return base::fail(addrError(text, "unexpected ']' in address"));
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

std::optional<IPAddr> parseIP(std::string_view text) {
  std::string s(text);
  IPAddr ip;
  if (s.find(':') == std::string::npos) {
    ip.v4 = true;
    // inet_pton writes four bytes at the front; the other twelve stay zero from bytes{}.
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::string IPAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IPAddr::isMapped() const {
  return !v4 && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin());
}

IPAddr IPAddr::unmapped() const {
  if (!isMapped()) return *this;
  IPAddr ip;
  ip.v4 = true;
  std::copy(bytes.begin() + 12, bytes.end(), ip.bytes.begin());
  return ip;
}

bool IPAddr::isLoopback() const {
  IPAddr ip = unmapped();
  if (ip.v4) return ip.bytes[0] == 127;
  return std::all_of(ip.bytes.begin(), ip.bytes.end() - 1, [](auto b) { return b == 0; }) &&
         ip.bytes[15] == 1;
}

bool IPAddr::isUnspecified() const {
  IPAddr ip = unmapped();
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + static_cast<long>(ip.size()),
                     [](auto b) { return b == 0; });
}

bool IPAddr::isLinkLocalUnicast() const {
  IPAddr ip = unmapped();
  if (ip.v4) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  // fe80::/10: the top two bits of the second byte must be 10, so fe80 to febf qualify.
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

bool IPAddr::isMulticast() const {
  IPAddr ip = unmapped();
  if (ip.v4) return (ip.bytes[0] & 0xf0) == 0xe0;
  return ip.bytes[0] == 0xff;
}

}  // namespace web
