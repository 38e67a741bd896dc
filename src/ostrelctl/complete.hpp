#pragma once
// The completion protocol: `ostrelctl __complete WORD... CURRENT` answers one
// line per candidate ("text" or "text\tdescription") and a last line ":N"
// with the directive for the shell script.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "ostrel/client.hpp"
#include "ostrelctl/cli.hpp"

namespace ostrelctl {

// Directive bits for the script.
inline constexpr int kNoSpace = 1;
inline constexpr int kFileNames = 2;
inline constexpr int kDirNames = 4;

struct candidate {
  std::string text;
  std::string desc;
};

struct completion {
  std::vector<candidate> cands;
  int directive = 0;
};

struct completer;
// A value generator: the text being completed to its candidates. An empty
// function means "no candidates".
using values = std::function<completion(completer&, std::string_view)>;
// The generator for the next positional argument, given the positional
// words so far (an empty function: none).
using PositionalFn = std::function<values(const Args&)>;

// Flags that stand in for a command's positional arguments from `from` on.
struct alternative {
  std::size_t from = 0;
  std::vector<std::string_view> flags;
};

struct sub {
  std::string_view name;
  std::string_view desc;
  PositionalFn args;  // empty: nothing further
};

// The state of one completion.
struct completer {
  cli& c;
  base::Context ctx;  // one-second deadline shared by every request
  std::set<std::string, std::less<>> seen;
  std::unique_ptr<ostrel::Client> client;
  bool opened = false;

  // The API client, made on the first call from the key loaded in the
  // background; null when there is no key within the deadline.
  ostrel::Requester* api();
};

// Writes the protocol's answer for `words` with one write; never fails.
void completeWords(cli& c, const Args& words);
completion complete(cli& c, const Args& words);

// Tables (built once).
const values* flagValues(std::string_view flag);
const PositionalFn* positionalFor(std::string_view command);
const alternative* alternativeFor(std::string_view command);

// A command's flags (its own and the global ones), learned by running its
// handler with "-h" against a silent state; cached per command.
const FlagSet& commandFlags(const command& cmd);
const FlagSet& globalFlagSet();

// The flag's sub-command: its help text before the first ": ", when that is
// one word of lower-case letters.
std::optional<std::string> scope(const Flag& f);
// Trimmed, lower-cased, "-" replaced by "_".
std::string listItem(std::string_view s);
std::string expandHome(std::string_view path, const Getenv& getenv);

// Generator makers.
values fixed(std::vector<candidate> cands);
values fileNames();
values dirNames();
values either(std::vector<values> gens);
values commaList(values inner);
PositionalFn first(values v);
PositionalFn each(values v);
PositionalFn subcommands(std::vector<sub> subs);

// Live IDs from Ostrel.
enum class LiveSource { Profiles, Groups, SubscriptionGroups, Routes, Tests, RunningTests };
values fromOstrel(LiveSource src);

// Special generators.
values backupPartNames();
values settingValues(bool set_mode, Args used);
PositionalFn settingsArgs();
PositionalFn callArgs();

}  // namespace ostrelctl
