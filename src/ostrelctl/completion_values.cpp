// Value generators: fixed lists, file and directory names by directive,
// comma lists, sub-commands, and the fixed data of backup parts and `call`.

#include <algorithm>
#include <array>

#include "ostrelctl/backup.hpp"
#include "ostrelctl/complete.hpp"

namespace ostrelctl {

// Returns the same candidates, with no directive, whatever text was typed.
values fixed(std::vector<candidate> cands) {
  return [cands = std::move(cands)](completer&, std::string_view) { return completion{cands, 0}; };
}

// Offers no candidates of its own and only sets the kFileNames directive; dirNames below does the
// same with kDirNames.
values fileNames() {
  return [](completer&, std::string_view) { return completion{{}, kFileNames}; };
}

values dirNames() {
  return [](completer&, std::string_view) { return completion{{}, kDirNames}; };
}

// Concatenates the candidates of each generator in order and ORs their directives, so import's "-"
// plus fileNames yields "-" together with kFileNames.
values either(std::vector<values> gens) {
  return [gens = std::move(gens)](completer& cp, std::string_view text) {
    completion out;
    for (const auto& g : gens) {
      completion got = g(cp, text);
      out.cands.insert(out.cands.end(), got.cands.begin(), got.cands.end());
      out.directive |= got.directive;
    }
    return out;
  };
}

// Completes only the part after the last comma. For "3,5,7", the prefix is "3,5," and taken holds
// listItem of 3 and 5. The inner generator sees "7", candidates matching a taken item by listItem
// are dropped, and the rest get "3,5," prepended so each still matches the whole word.
values commaList(values inner) {
  return [inner = std::move(inner)](completer& cp, std::string_view text) {
    auto cut = text.rfind(',');
    std::string_view prefix = cut == std::string_view::npos ? std::string_view() : text.substr(0, cut + 1);
    std::vector<std::string> taken;
    // The prefix always ends with ',', so each find lands inside it and the loop ends exactly at
    // prefix.size().
    for (std::size_t start = 0; start < prefix.size();) {
      auto comma = prefix.find(',', start);
      taken.push_back(listItem(prefix.substr(start, comma - start)));
      start = comma + 1;
    }
    completion got = inner(cp, text.substr(prefix.size()));
    std::erase_if(got.cands, [&](const candidate& c) {
      return std::find(taken.begin(), taken.end(), listItem(c.text)) != taken.end();
    });
    for (auto& c : got.cands) c.text.insert(0, prefix);
    return got;
  };
}

// Values apply to the first positional only; every later position gets an empty values.
PositionalFn first(values v) {
  return [v = std::move(v)](const Args& words) { return words.empty() ? v : values(); };
}

// The same values apply at every position.
PositionalFn each(values v) {
  return [v = std::move(v)](const Args&) { return v; };
}

// The first word offers the sub-command names with their descriptions. Later words go to the
// matching sub's args with its name stripped, and an unknown sub or one with empty args gives an
// empty values.
PositionalFn subcommands(std::vector<sub> subs) {
  std::vector<candidate> names;
  for (const auto& s : subs) names.push_back({std::string(s.name), std::string(s.desc)});
  return [subs = std::move(subs), names = fixed(std::move(names))](const Args& words) -> values {
    if (words.empty()) return names;
    for (const auto& s : subs)
      if (s.name == words[0] && s.args) return s.args(Args(words.begin() + 1, words.end()));
    return {};
  };
}

// The part list is built once. Typing a word that starts with "ip-" also offers "ip-lists", which
// takes its description from the part at index 4.
values backupPartNames() {
  static const std::vector<candidate> kParts = [] {
    std::vector<candidate> out;
    for (const auto& p : backupParts()) out.push_back({std::string(p.name), std::string(p.description)});
    return out;
  }();
  return [](completer&, std::string_view text) {
    completion out{kParts, 0};
    if (text.starts_with("ip-")) out.cands.push_back({"ip-lists", kParts[4].desc});
    return out;
  };
}

namespace {

struct MethodPaths {
  std::string_view method;
  std::vector<std::string_view> paths;
};

const std::array<MethodPaths, 4>& knownPaths() {
  static const std::array<MethodPaths, 4> kTable{{
      {"GET",
       {"/v1/status", "/v1/groups", "/v1/profiles", "/v1/routes", "/v1/routes/schema", "/v1/warp", "/v1/tests",
        "/v1/stats/live", "/v1/stats/traffic", "/v1/connections", "/v1/settings", "/v1/geo-assets", "/v1/logs",
        "/v1/events"}},
      {"POST",
       {"/v1/import", "/v1/groups", "/v1/groups/update", "/v1/routes", "/v1/warp/register", "/v1/tests",
        "/v1/rule-sets/update", "/v1/geo-assets/update", "/v1/backups", "/v1/restores", "/v1/restart",
        "/v1/shutdown"}},
      {"PUT", {"/v1/connection", "/v1/modes", "/v1/routes/active", "/v1/warp", "/v1/settings"}},
      {"DELETE", {"/v1/profiles", "/v1/connection", "/v1/results", "/v1/connections"}},
  }};
  return kTable;
}

// Only ASCII letters change case, both here and in lower.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Non-empty text that equals its own lowercase form gets lowercase methods: "g" gives get, post,
// put and delete, while "" or "G" gives them in uppercase.
completion callMethods(std::string_view text) {
  bool low = !text.empty() && lower(text) == text;
  completion out;
  for (const auto& m : knownPaths()) out.cands.push_back({low ? lower(m.method) : std::string(m.method), ""});
  return out;
}

// The method must match exactly, in uppercase. When the text does not start with '/', the leading
// slash is dropped, so "v1/st" can complete to v1/status.
completion callPaths(std::string_view method, std::string_view text) {
  bool bare = !text.empty() && text[0] != '/';
  completion out;
  for (const auto& m : knownPaths())
    if (m.method == method)
      for (auto p : m.paths) out.cands.push_back({std::string(bare ? p.substr(1) : p), ""});
  return out;
}

}  // namespace

// The first word is the method, and the second is a path for that method upper-cased, so "get"
// finds the GET paths; no further words are completed.
PositionalFn callArgs() {
  return [](const Args& words) -> values {
    if (words.empty()) return [](completer&, std::string_view text) { return callMethods(text); };
    if (words.size() > 1) return {};
    return [method = upper(words[0])](completer&, std::string_view text) { return callPaths(method, text); };
  };
}

}  // namespace ostrelctl
