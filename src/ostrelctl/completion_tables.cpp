// Which values each flag takes, what each command's positional arguments
// are, and which flags replace them.

#include <map>

#include "ostrelctl/complete.hpp"
#include "ostrelctl/completion_scripts.hpp"

namespace ostrelctl {

namespace {

// Returns a pointer into the table, or nullptr when the key is absent; the pointers stay valid
// because every table here is a function-local static.
template <class T>
const T* find(const std::map<std::string_view, T>& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// Live profile IDs, shared by the flag table and several commands.
values profileIDs() { return fromOstrel(LiveSource::Profiles); }

}  // namespace

// Keys are flag names without dashes, looked up for whatever command uses the flag, so "group" or
// "o" gets the same values everywhere. The table is built on first call, and unknown flags return
// nullptr.
const values* flagValues(std::string_view flag) {
  static const std::map<std::string_view, values> kTable{
      {"key-file", fileNames()},
      {"o", fileNames()},
      {"tls-cert", fileNames()},
      {"tls-key", fileNames()},
      {"password-file", fileNames()},
      {"state-dir", dirNames()},
      {"group", fromOstrel(LiveSource::Groups)},
      {"ids", commaList(profileIDs())},
      {"by", fixed({{"profile", ""}, {"app", ""}})},
      {"parts", commaList(backupPartNames())},
      {"route", fromOstrel(LiveSource::Routes)},
      {"tls", fixed({{"auto", ""}, {"on", ""}, {"off", ""}})},
  };
  return find(kTable, flag);
}

const PositionalFn* positionalFor(std::string_view command) {
  // Built by a lambda that runs once, so on_off and the shell names (taken from shellScripts in
  // its order) can be shared locals. Under "test", the first word offers test kinds and every
  // later word offers comma-separated profile IDs.
  static const std::map<std::string_view, PositionalFn> kTable = [] {
    values on_off = fixed({{"on", ""}, {"off", ""}, {"toggle", ""}});
    std::vector<candidate> shells;
    for (const auto& s : shellScripts()) shells.push_back({std::string(s.name), ""});
    return std::map<std::string_view, PositionalFn>{
        {"connect", first(either({fixed({{"last", "the profile that ran last"},
                                         {"best", "the profile with the lowest latency"}}),
                                  profileIDs()}))},
        {"tun", first(on_off)},
        {"proxy", first(on_off)},
        {"route", first(fromOstrel(LiveSource::Routes))},
        {"test",
         [kinds = fixed({{"latency", ""}, {"ip", ""}, {"speed", ""}}), ids = commaList(profileIDs())](
             const Args& words) { return words.empty() ? kinds : ids; }},
        {"job", first(fromOstrel(LiveSource::Tests))},
        {"cancel", first(fromOstrel(LiveSource::RunningTests))},
        {"clear", each(commaList(profileIDs()))},
        {"import", first(either({fixed({{"-", "standard input"}}), fileNames()}))},
        {"sub", subcommands({{"add", "Add a subscription group", {}},
                             {"update", "Update subscription groups",
                              each(commaList(fromOstrel(LiveSource::SubscriptionGroups)))}})},
        {"group", subcommands({{"add", "Add a group", {}},
                               {"rm", "Delete a group with its profiles", first(fromOstrel(LiveSource::Groups))}})},
        {"profile", subcommands({{"rm", "Delete profiles", each(commaList(profileIDs()))}})},
        {"settings", settingsArgs()},
        {"backup", subcommands({{"create", "Back up to a file", {}},
                                {"restore", "Restore from a file", first(fileNames())}})},
        {"rulesets", subcommands({{"update", "Update the remote rule-sets", {}}})},
        {"geo", subcommands({{"status", "Show the geo files", {}},
                             {"update", "Download the geo files", each(fixed({{"geoip", ""}, {"geosite", ""}}))}})},
        {"web", subcommands({{"passwd", "Set the web UI password", {}}})},
        {"call", callArgs()},
        {"completion", first(fixed(std::move(shells)))},
    };
  }();
  return find(kTable, command);
}

// Each command here is paired with a number and a list of flag names, for example import with 0
// and url; any other command returns nullptr.
const alternative* alternativeFor(std::string_view command) {
  static const std::map<std::string_view, alternative> kTable{
      {"test", {1, {"group", "name"}}},
      {"clear", {0, {"group", "name"}}},
      {"profile", {1, {"group", "name"}}},
      {"sub", {1, {"all"}}},
      {"import", {0, {"url"}}},
      {"web", {0, {"listen", "tls", "tls-cert", "tls-key", "allow-host", "password-file"}}},
  };
  return find(kTable, command);
}

}  // namespace ostrelctl
