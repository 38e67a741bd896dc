/*
 * Reads one pasted share link into a Profile, along with a list of problems. parseShareLink
 * lower-cases the scheme and maps it through kSchemes to the profile type, then cuts off the
 * #fragment. The address comes from the base64 JSON of an old-style vmess link, or else from the
 * authority of the link. A non-empty fragment then replaces the name. An error problem ends
 * parsing at once and can leave the profile partly filled, which is why callers test failed(). A
 * missing name only earns a warning and falls back to the address.
 */
#include "sim/share_link.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "sim/name_pattern.hpp"

namespace sim {

namespace {

// Scheme as written in links, protocol type as profiles show it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kSchemes{{
    {"vless", "vless"},         {"vmess", "vmess"},       {"trojan", "trojan"},
    {"ss", "shadowsocks"},      {"ssr", "shadowsocksr"},  {"hysteria2", "hysteria2"},
    {"hy2", "hysteria2"},       {"hysteria", "hysteria"}, {"tuic", "tuic"},
    {"wireguard", "wireguard"}, {"wg", "wireguard"},      {"socks", "socks"},
    {"socks5", "socks"},        {"ssh", "ssh"},
}};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    // A '%' is decoded only when two hex digits follow it; otherwise it is kept as it is, so
    // "A%2x" stays "A%2x", while "My%20Node+1" becomes "My Node 1".
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Tries standard then URL-safe digits, each padded then unpadded, and returns the first decoding
// that succeeds. Because decoding is strict, a link with its padding removed still decodes in the
// unpadded pass.
std::optional<std::string> decodeLoosely(std::string_view text) {
  for (auto alphabet : {base::base64::Alphabet::Standard, base::base64::Alphabet::Url})
    for (bool padded : {true, false})
      if (auto d = base::base64::decode(text, alphabet, padded)) return d;
  return std::nullopt;
}

// vmess links carry base64 JSON: {"ps": name, "add": host, "port": port}.
bool readVmess(std::string_view payload, Profile& p) {
  auto decoded = decodeLoosely(payload);
  if (!decoded) return false;
  auto v = base::json::parse(*decoded);
  if (!v || !v->as_object()) return false;
  const auto& o = *v->as_object();
  std::string host, port;
  if (auto* a = o.find("add"); a && a->as_string()) host = *a->as_string();
  // The port may be a JSON string or a number; a number keeps its text as written, so 443 gives
  // "443".
  if (auto* n = o.find("port")) port = n->as_string() ? *n->as_string() : n->as_number_text() ? *n->as_number_text() : "";
  if (auto* ps = o.find("ps"); ps && ps->as_string()) p.name = *ps->as_string();
  // Without "add" the address stays empty, and parseShareLink then reports that the link names no
  // server.
  if (!host.empty()) p.address = port.empty() ? host : host + ":" + port;
  return true;
}

// user@host:port/path?query: the host and port.
std::string authority(std::string_view rest) {
  // From "id@host:443/path?x=1", this keeps "host:443". rfind takes everything after the last '@',
  // so an '@' inside the user part is dropped along with the rest.
  auto end = rest.find_first_of("/?");
  rest = rest.substr(0, end);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

}  // namespace

bool ParsedLink::failed() const {
  return std::any_of(problems.begin(), problems.end(),
                     [](const LinkProblem& p) { return p.severity == "error"; });
}

ParsedLink parseShareLink(std::string_view line) {
  ParsedLink out;
  auto sep = line.find("://");
  // A line with no "://" gives an empty scheme, which no entry matches, so it is refused below.
  std::string scheme(line.substr(0, sep == std::string_view::npos ? 0 : sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto known = std::find_if(kSchemes.begin(), kSchemes.end(),
                            [&](const auto& s) { return s.first == scheme; });
  if (known == kSchemes.end()) {
    out.problems.push_back({"error", "link", "not a share link of a supported protocol"});
    return out;
  }
  out.profile.type = std::string(known->second);
  std::string_view rest = line.substr(sep + 3);
  std::string_view fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // A vmess link that has a user part is read like the other schemes, by its authority.
  if (scheme == "vmess" && rest.find('@') == std::string_view::npos) {
    if (!readVmess(rest, out.profile)) {
      out.problems.push_back({"error", "link", "the vmess link holds no readable JSON"});
      return out;
    }
  } else {
    out.profile.address = authority(rest);
  }
  if (!fragment.empty()) out.profile.name = percentDecode(fragment);
  // The name is checked before the address, so a bad name is reported even when the server is also
  // missing.
  if (auto st = checkName("name", out.profile.name); !st) {
    out.problems.push_back({"error", "name", st.error().text()});
    return out;
  }
  if (out.profile.address.empty()) {
    out.problems.push_back({"error", "address", "the link names no server"});
    return out;
  }
  if (out.profile.name.empty()) {
    out.profile.name = out.profile.address;
    out.problems.push_back({"warning", "name", "the link has no name; it is named after its server"});
  }
  return out;
}

}  // namespace sim
