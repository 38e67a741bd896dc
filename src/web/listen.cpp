/*
 * Parses the listen address, lists the URLs a listener answers at, and checks Host and Origin
 * headers. ParseListen splits at the last colon and checks the port; parseHost accepts only IP
 * literals and normalises them. hostName gives allow-list entries and Host headers one form, so
 * hostAllowed compares like with like. originOK compares an Origin's authority with the Host text.
 */
#include "web/listen.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstring>

#include "base/netaddr.hpp"
#include "base/text.hpp"

namespace web {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Each char goes through unsigned char, so bytes above 127 never reach std::tolower as negative
  // values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

base::Result<Listen> parseHost(std::string_view input, std::string_view host, unsigned port) {
  if (host.empty() || host == "*") return Listen{fmt::format(":{}", port), false};
  // A bracketed host must be IPv6: "[::1]" with port 9096 gives "[::1]:9096", marked loopback.
  if (host.front() == '[' && host.back() == ']' && host.size() >= 2) {
    auto inner = host.substr(1, host.size() - 2);
    auto ip = base::parse_ip(inner);
    if (!ip || ip->v4)
      return base::fail(base::errorf("{} is not an IPv6 address", base::quote(host)));
    return Listen{fmt::format("[{}]:{}", ip->text(), port), ip->is_loopback()};
  }
  // An unbracketed colon means bare IPv6, as in "::1:9096", whose last colon left host "::1".
  if (host.find(':') != std::string_view::npos)
    return base::fail(base::errorf("{}: write an IPv6 address in brackets, as in [::1]:9096",
                                   base::quote(input)));
  auto ip = base::parse_ip(host);
  // Only IPv4 remains, so localhost is refused here.
  if (!ip || !ip->v4)
    return base::fail(
        base::errorf("{} is not an IP address; host names are not accepted", base::quote(host)));
  return Listen{fmt::format("{}:{}", ip->text(), port), ip->is_loopback()};
}

std::string urlFor(std::string_view scheme, const base::IpAddr& ip, std::string_view port) {
  if (ip.v4) return fmt::format("{}://{}:{}/", scheme, ip.text(), port);
  return fmt::format("{}://[{}]:{}/", scheme, ip.text(), port);
}

}  // namespace

base::Result<Listen> ParseListen(std::string_view text) {
  std::string_view input = base::trim_space(text);
  std::string_view host = "127.0.0.1", port_text = input;
  if (auto colon = input.rfind(':'); colon != std::string_view::npos) {
    host = input.substr(0, colon);
    port_text = input.substr(colon + 1);
  }
  // Port 0 would listen wherever the system picks: no use for a gateway.
  auto port = base::parse_port(port_text);
  if (!port || *port == 0)
    return base::fail(
        base::errorf("{} needs a port from 1 to 65535: PORT, IP:PORT, [IPv6]:PORT or *:PORT",
                     base::quote(input)));
  return parseHost(input, host, *port);
}

base::Result<bool> loopbackListen(std::string_view address) {
  auto hp = base::split_host_port(address);
  if (!hp)
    return base::fail(base::errorf("listen address {}: {}", base::quote(address), hp.error()));
  if (auto port = base::parse_port(hp->port); !port)
    return base::fail(base::errorf("listen address {}: {}", base::quote(address), port.error()));
  // An empty host, as in ":9096", means every address, so it is not loopback.
  if (hp->host.empty()) return false;
  auto ip = base::parse_ip(hp->host);
  if (!ip)
    return base::fail(base::errorf("listen address {}: {} is not an IP address",
                                   base::quote(address), base::quote(hp->host)));
  return ip->is_loopback();
}

std::vector<std::string> serveURLs(std::string_view actual, bool tls) {
  std::string_view scheme = tls ? "https" : "http";
  auto hp = base::split_host_port(actual);
  std::optional<base::IpAddr> ip;
  if (hp) ip = base::parse_ip(hp->host);
  // Text that does not split, or whose host is not an IP, is printed as given in one URL.
  if (!ip || hp->port.empty()) return {fmt::format("{}://{}/", scheme, actual)};
  base::IpAddr addr = ip->unmapped();
  // A specific address gives one URL. An unspecified one gives localhost plus each interface
  // address, and only IPv4 ones when the unspecified address is IPv4.
  if (!addr.is_unspecified()) return {urlFor(scheme, addr, hp->port)};
  std::vector<std::string> urls{fmt::format("{}://localhost:{}/", scheme, hp->port)};
  for (const auto& text : interfaceAddrs(addr.v4))
    urls.push_back(urlFor(scheme, *base::parse_ip(text), hp->port));
  return urls;
}

std::vector<std::string> interfaceAddrs(bool ipv4_only) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    base::IpAddr ip;
    if (it->ifa_addr->sa_family == AF_INET) {
      ip.v4 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      // A v4-mapped address is unmapped, so it is filtered and printed as IPv4.
      ip = ip.unmapped();
    } else {
      continue;
    }
    if (ip.is_loopback() || ip.is_link_local_unicast() || ip.is_multicast() ||
        ip.is_unspecified() || (ipv4_only && !ip.v4))
      continue;
    out.push_back(ip.text());
  }
  freeifaddrs(list);
  return out;
}

base::Result<AllowSet> allowList(const std::vector<std::string>& names) {
  AllowSet set;
  for (const auto& name : names) {
    std::string host = hostName(name);
    // The first bad entry fails the whole list. Names that are equal after normalising share one
    // entry.
    if (host.empty() || host.find_first_of("/@?#") != std::string::npos)
      return base::fail(base::errorf("{} is not a host name", base::quote(name)));
    set.insert(std::move(host));
  }
  return set;
}

std::string hostName(std::string_view text) {
  // " Example.COM.:443 " gives "example.com". When split_host_port rejects the text, only the
  // brackets are stripped, so "[::1]" gives "::1".
  std::string name = lower(base::trim_space(text));
  if (auto hp = base::split_host_port(name)) {
    name = hp->host;
  } else if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool hostAllowed(std::string_view host, bool loopback, const AllowSet& allow) {
  std::string name = hostName(host);
  // An empty Host passes only on a non-loopback listener with no allow list.
  if (name.empty()) return !loopback && allow.empty();
  if (allow.contains(name) || name == "localhost" || name == "127.0.0.1" || name == "::1")
    return true;
  // On a loopback listener nothing else passes, so Host "other.example:9096" is refused. Elsewhere
  // an empty allow list admits any name, and a non-empty one admits only its names and IP
  // literals.
  if (loopback) return false;
  return allow.empty() || base::parse_ip(name).has_value();
}

bool originOK(std::string_view origin, std::string_view host, bool tls) {
  if (origin.empty()) return true;
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || !url->has_authority() || url->encoded_host().empty() || !url->path().empty() ||
      url->has_query() || url->has_fragment())
    return false;
  std::string scheme = lower(url->scheme());
  if (scheme != "https" && !(scheme == "http" && !tls)) return false;
  return lower(url->encoded_host_and_port()) == lower(host);
}

}  // namespace web
