#pragma once
// Where the gateway listens, the URLs it prints, and which Host and Origin
// headers it accepts.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace web {

struct Listen {
  std::string address;  // normalised: "127.0.0.1:9096", ":9096", "[::1]:9096"
  bool loopback = false;
};

// PORT, :PORT, *:PORT, IPv4:PORT or [IPv6]:PORT; never a host name.
base::Result<Listen> ParseListen(std::string_view text);

// Whether a normalised listen address is a loopback one.
base::Result<bool> loopbackListen(std::string_view address);

// The URLs under which a listener at `actual` (host:port) can be reached.
std::vector<std::string> serveURLs(std::string_view actual, bool tls);

// The machine's addresses in the system's order, without loopback,
// link-local, multicast and unspecified ones; empty when they cannot be listed.
std::vector<std::string> interfaceAddrs(bool ipv4_only);

using AllowSet = std::set<std::string, std::less<>>;

// The extra accepted host names, normalised; "%q is not a host name" otherwise.
base::Result<AllowSet> allowList(const std::vector<std::string>& names);

// Lower-cased, trimmed, without port, brackets and one trailing dot.
std::string hostName(std::string_view text);

// Whether a request's Host header names this gateway.
bool hostAllowed(std::string_view host, bool loopback, const AllowSet& allow);

// Whether a state-changing request's Origin header is the gateway's own.
bool originOK(std::string_view origin, std::string_view host, bool tls);

}  // namespace web
