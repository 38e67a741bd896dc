// Cookie and CSRF token reading: a Cookie header, an X-CSRF-Token header and
// a stream's query (split at line feeds) against a store that holds one
// session. Only the session's own cookie with its own token may pass, and a
// cookie the gateway sets must read back as its value.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "web/session.hpp"

namespace {

using fuzz::check;

struct Fixture {
  web::sessionStore store;
  web::sessionStore::Created created = store.create();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parts = fuzz::lines(in, 3);
  auto& f = fixture();
  const auto& s = f.created.s;

  auto value = web::cookieValue(parts[0], web::kSessionCookie);
  if (value) check(value->find(';') == std::string::npos, "cookie value runs past its ';'");
  auto who = web::authorized(f.store, parts[0], parts[1], parts[2]);
  if (who) {
    check(who == s, "an unknown session was authorized");
    check(value && *value == f.created.token, "authorized without the session's cookie");
  }
  // Whatever the header carries, the session's own cookie and token pass.
  std::string header = std::string(parts[0]);
  if (header.find(web::kSessionCookie) == std::string::npos) {
    std::string own = header + (header.empty() ? "" : "; ") + std::string(web::kSessionCookie) +
                      "=" + f.created.token;
    check(web::authorized(f.store, own, s->csrf) == s, "the session's own cookie was refused");
  }
  // A token without separators reads back from the cookie the gateway sets.
  if (in.find_first_of("; \t\"\r\n,") == std::string_view::npos && !in.empty()) {
    std::string set = web::sessionCookie(in, true);
    auto back = web::cookieValue(set, web::kSessionCookie);
    check(back && *back == in, "the set cookie does not read back");
  }
  return 0;
}
