/*
 * Parses and formats address texts and classifies literal IP addresses. join_host_port adds the
 * brackets that split_host_port removes. parse_ip keeps an IPv4 address in the first four of the
 * sixteen bytes with v4 set. Each IpAddr predicate first calls unmapped(), so an IPv4-mapped IPv6
 * address is judged as the IPv4 address it carries.
 */
#include "base/netaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "base/text.hpp"

namespace base {
namespace {

Error address_error(std::string_view text, std::string_view why) {
  return errorf("address {}: {}", text, why);
}

// The first twelve bytes of an IPv4-mapped IPv6 address; the IPv4 address fills the last four.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

Result<HostPort> split_host_port(std::string_view text) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon separates the port. "[::1]:80" gives colon 5 and close 4, so host "::1" and
  // port "80". "[::1]80" fails as missing port, and "[::1]::80" as too many colons. "host:" passes
  // with an empty port, which parse_port later refuses.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(address_error(text, kMissingPort));
  std::string_view host;
  std::size_t host_start = 0, host_end = 0;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail(address_error(text, "missing ']' in address"));
    if (close + 1 == text.size()) return fail(address_error(text, kMissingPort));
    if (close + 1 != colon)
      return fail(address_error(text, text[close + 1] == ':' ? kTooManyColons : kMissingPort));
    host = text.substr(1, close - 1);
    host_start = 1;
    host_end = close + 1;
  } else {
    host = text.substr(0, colon);
    // Without brackets, a colon left in the host means an IPv6 literal was written unbracketed, as
    // in "a:b:c".
    if (host.find(':') != std::string_view::npos) return fail(address_error(text, kTooManyColons));
  }
  // Searching from just inside the brackets, or from the start when there are none, refuses stray
  // brackets anywhere else.
  if (text.find('[', host_start) != std::string_view::npos)
    return fail(address_error(text, "unexpected '[' in address"));
  if (text.find(']', host_end) != std::string_view::npos)
    return fail(address_error(text, "unexpected ']' in address"));
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 host, so "::1" and "80" give "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::uint16_t> parse_port(std::string_view text) {
  unsigned n = 0;
  // At most five digits keeps n from overflowing before the range check. "99999" passes the digit
  // test and then fails it. Leading zeros are allowed, so "00080" is 80.
  bool digits = !text.empty() && text.size() <= 5 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits)
    for (char c : text) n = n * 10 + static_cast<unsigned>(c - '0');
  if (!digits || n > 65535)
    return fail(errorf("port {} is not a number from 0 to 65535", quote(text)));
  return static_cast<std::uint16_t>(n);
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  std::string s(text);
  IpAddr ip;
  // A colon picks IPv6; anything else is tried as dotted IPv4.
  ip.v4 = s.find(':') == std::string::npos;
  if (inet_pton(ip.v4 ? AF_INET : AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IpAddr::is_mapped() const {
  return !v4 && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin());
}

IpAddr IpAddr::unmapped() const {
  if (!is_mapped()) return *this;
  IpAddr ip;
  ip.v4 = true;
  std::copy(bytes.begin() + 12, bytes.end(), ip.bytes.begin());
  return ip;
}

bool IpAddr::is_loopback() const {
  IpAddr ip = unmapped();
  if (ip.v4) return ip.bytes[0] == 127;
  return std::all_of(ip.bytes.begin(), ip.bytes.end() - 1, [](auto b) { return b == 0; }) &&
         ip.bytes[15] == 1;
}

bool IpAddr::is_unspecified() const {
  IpAddr ip = unmapped();
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + static_cast<long>(ip.size()),
                     [](auto b) { return b == 0; });
}

bool IpAddr::is_link_local_unicast() const {
  IpAddr ip = unmapped();
  if (ip.v4) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  // fe80::/10: the top ten bits are 1111111010.
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

bool IpAddr::is_multicast() const {
  IpAddr ip = unmapped();
  if (ip.v4) return (ip.bytes[0] & 0xf0) == 0xe0;
  return ip.bytes[0] == 0xff;
}

}  // namespace base
