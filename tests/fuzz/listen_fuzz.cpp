// The gateway's address checks: the listen address of its command line, the
// Host header and the Origin header. The input is split at line feeds into
// a listen address, a Host and an Origin; each parser also sees the whole.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "web/listen.hpp"

namespace {

using fuzz::check;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A normalised address reads back as itself.
void checkListen(std::string_view text) {
  auto listen = web::ParseListen(text);
  if (!listen) return;
  auto again = web::ParseListen(listen->address);
  check(again && again->address == listen->address && again->loopback == listen->loopback,
        "normalised listen address does not read back as itself");
  auto loopback = web::loopbackListen(listen->address);
  check(loopback && *loopback == listen->loopback, "loopbackListen disagrees with ParseListen");
}

void checkHost(std::string_view host) {
  web::AllowSet none;
  bool local = web::hostAllowed(host, true, none);
  std::string name = web::hostName(host);
  if (local)
    check(name == "localhost" || name == "127.0.0.1" || name == "::1",
          "a loopback gateway accepted a foreign Host");
  check(!local || web::hostAllowed(host, false, none), "network gateway refused a loopback Host");
  auto allow = web::allowList({std::string(host)});
  if (!allow) return;
  check(allow->size() == 1 && allow->contains(name), "allow list holds another name");
  check(web::hostAllowed(host, true, *allow), "an allowed host was refused");
}

void checkOrigin(std::string_view origin, std::string_view host) {
  bool tls = web::originOK(origin, host, true);
  bool plain = web::originOK(origin, host, false);
  check(!tls || plain, "an origin good under TLS was refused without it");
  if (origin.empty()) return;
  if (tls) check(lower(origin).starts_with("https://"), "TLS gateway accepted a plain origin");
  if (plain) check(lower(origin).ends_with(lower(host)), "origin of another host accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parts = fuzz::lines(in, 3);
  checkListen(in);
  checkListen(parts[0]);
  checkHost(in);
  checkHost(parts[1]);
  checkOrigin(parts[2], parts[1]);
  checkOrigin(in, parts[1]);
  return 0;
}
