// Maintenance commands: settings, rulesets, geo, restart, shutdown, keygen.

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "ostrel/api.hpp"
#include "ostrel/key.hpp"
#include "ostrelctl/commands.hpp"
#include "ostrelctl/new_file.hpp"
#include "ostrelctl/show.hpp"
#include "ostrelctl/writers.hpp"

namespace ostrelctl {

namespace {

// The six ASCII whitespace characters. settingValue uses it so that a text ending in one of them
// stays a string instead of becoming a number.
bool isBlank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

// Adds NoWait only when asked. geoUpdate appends OnlyMissing to the same list, so both options can
// travel in one request.
ostrel::Options waitOption(bool no_wait) {
  ostrel::Options opts;
  if (no_wait) opts.push_back(ostrel::NoWait());
  return opts;
}

// true and false are booleans, number-shaped texts numbers (kept as typed),
// anything else a string: 08, 1. and +1 stay texts.
base::json::Value settingValue(std::string_view text) {
  // Only these exact lowercase spellings become booleans; "True" or "TRUE" stays a string.
  if (text == "true") return true;
  if (text == "false") return false;
  // The first character must be '-' or a digit, and the last must not be blank. So "-3" becomes a
  // number, while " 3", "3 " and the empty text (which "a=" produces) stay strings.
  bool numeric = !text.empty() &&
                 (text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) &&
                 !isBlank(text.back()) && base::json::valid_number(text);
  if (numeric) return base::json::Value::number(std::string(text));
  return std::string(text);
}

}  // namespace

// A string prints unquoted and cleaned, except the empty string, which prints as "" so it still
// shows as a value. Every other value, including the default Value used for a missing name, prints
// as its JSON text.
std::string settingText(const base::json::Value& v) {
  if (const auto* s = v.as_string()) return s->empty() ? "\"\"" : clean(*s);
  std::string text;
  base::json::Writer w(text);
  w.value(v);
  return text;
}

// Rows follow the order of `names`, duplicates included. A name absent from `settings` still gets
// a row, with the text of a default Value.
void writeSettings(Writer& w, const base::json::Object& settings,
                   const std::vector<std::string>& names) {
  if (names.empty()) {
    out(w, "No settings.\n");
    return;
  }
  out(w, "SETTING\tVALUE\n");
  for (const auto& name : names) {
    const auto* v = settings.find_exact(name);
    out(w, "{}\t{}\n", clean(name), settingText(v ? *v : base::json::Value()));
  }
}

// `Changed` decides which rows appear. When `Settings` is not an object, those names are looked up
// in an empty object. The restart hint depends only on RestartNeeded, so it can follow "Nothing
// changed."
void writeSettingsChange(Writer& w, const ostrel::SettingsChange& ch) {
  if (!ch.Changed.empty()) {
    const auto* settings = ch.Settings.as_object();
    writeSettings(w, settings ? *settings : base::json::Object(), ch.Changed);
  } else {
    out(w, "Nothing changed.\n");
  }
  if (ch.RestartNeeded)
    out(w,
        "\nRestart the running profile to apply the changes: ostrelctl connect last --restart\n");
}

// While the state is "updating", the count and failures are not shown.
void writeRuleSets(Writer& w, const ostrel::RuleSetUpdate& u) {
  if (u.State == "updating") {
    out(w, "The update is still running in Ostrel.\n");
    return;
  }
  out(w, "Updated {} rule-sets.\n", u.Updated);
  if (u.Failures.empty()) return;
  out(w, "\nTAG\tERROR\n");
  for (const auto& f : u.Failures) out(w, "{}\t{}\n", dash(f.Tag), dash(f.Error));
}

// A missing file shows "-" for its size; when() and dash() give "-" for a zero time or an empty
// URL.
void writeGeoAssets(Writer& w, const std::vector<ostrel::GeoAsset>& files) {
  if (files.empty()) {
    out(w, "No geo files.\n");
    return;
  }
  out(w, "NAME\tPRESENT\tSIZE\tUPDATED\tURL\n");
  for (const auto& f : files)
    out(w, "{}\t{}\t{}\t{}\t{}\n", clean(f.Name), f.Present ? "yes" : "no",
        f.Present ? size(f.Size) : "-", when(f.UpdatedAt), dash(f.URL));
}

void writeGeoUpdate(Writer& w, const ostrel::GeoUpdate& u) {
  if (u.State == "downloading") {
    out(w, "The downloads are still running in Ostrel; see them with: ostrelctl geo\n");
    return;
  }
  out(w, "NAME\tRESULT\n");
  // Failure is checked first, so a file that is not OK reads "failed" even when Skipped is also
  // set.
  for (const auto& f : u.Files) {
    std::string result = !f.OK       ? "failed: " + dash(f.Error)
                         : f.Skipped ? "present, skipped"
                                     : "updated";
    out(w, "{}\t{}\n", clean(f.Name), result);
  }
}

namespace {

// Every assignment is checked before Ostrel is contacted. Each one splits at its first '=', so
// "a=b=c" sets a to "b=c". An empty key or a key given twice fails as a usage error.
base::Status settingsSet(cli& c, const Args& assignments) {
  if (assignments.empty()) return base::fail(makeUsageError("missing KEY=VALUE", c.cmd));
  base::json::Object changes;
  for (const auto& a : assignments) {
    auto eq = a.find('=');
    if (eq == std::string::npos || eq == 0)
      return base::fail(
          makeUsageError(fmt::format("want settings as KEY=VALUE, not {}", base::quote(a)), c.cmd));
    std::string key = a.substr(0, eq);
    if (changes.find_exact(key))
      return base::fail(
          makeUsageError(fmt::format("setting {} given twice", base::quote(key)), c.cmd));
    changes.add(std::move(key), settingValue(std::string_view(a).substr(eq + 1)));
  }
  auto change = withClient(c, [&](ostrel::Client& api, const base::Context& ctx) {
    return api.SetSettings(ctx, changes);
  });
  TRY(change);
  return show(c, [&](Writer& w) { writeSettingsChange(w, *change); });
}

// {"settings":{...}} with only the named settings, for --json.
std::string namedSettingsJSON(const base::json::Object& settings,
                              const std::vector<std::string>& names) {
  base::json::Object picked;
  // The lookup is not checked: cmdSettings rejects unknown names before calling this. `set` keeps
  // one entry per name, so a name given twice appears once here but twice in the table.
  for (const auto& name : names) picked.set(name, *settings.find_exact(name));
  std::string body;
  base::json::Writer w(body);
  w.begin_object();
  w.key("settings");
  ostrel::WriteMap(w, picked);
  w.end_object();
  return body;
}

}  // namespace

// "set" and "get" count only as the first word. "settings get x" is read like "settings x", so a
// setting literally named get must come after "get".
base::Status cmdSettings(cli& c, FlagSet& fs, const Args& args) {
  auto pos = c.parse(fs, args, 0, -1);
  TRY(pos);
  std::vector<std::string> names = *pos;
  if (!names.empty() && names.front() == "set")
    return settingsSet(c, Args(names.begin() + 1, names.end()));
  if (!names.empty() && names.front() == "get") names.erase(names.begin());
  auto settings = withClient(
      c, [](ostrel::Client& api, const base::Context& ctx) { return api.Settings(ctx); });
  TRY(settings);
  // Names are checked against the fetched settings, so an unknown name costs one request before
  // the usage error.
  for (const auto& name : names)
    if (!settings->find_exact(name))
      return base::fail(
          makeUsageError(fmt::format("no setting {} here; run 'ostrelctl settings' for the list",
                                     base::quote(name)),
                         c.cmd));
  if (names.empty()) {
    // With no names, every setting is listed in ascending name order through the std::set. With
    // names and --json, c.raw gets a body holding only those names.
    std::set<std::string> all;
    for (const auto& [name, value] : *settings) all.insert(name);
    names.assign(all.begin(), all.end());
  } else if (c.json) {
    c.raw = namedSettingsJSON(*settings, names);
  }
  return show(c, [&](Writer& w) { writeSettings(w, *settings, names); });
}

base::Status cmdRulesets(cli& c, FlagSet& fs, const Args& args) {
  bool no_wait = false;
  fs.Bool("no-wait", &no_wait, false, "return at once instead of waiting for the update");
  // Exactly one positional word is accepted, and it must be "update".
  auto pos = c.parse(fs, args, 1, 1);
  TRY(pos);
  if ((*pos)[0] != "update")
    return base::fail(
        makeUsageError(fmt::format("want update, not {}", base::quote((*pos)[0])), c.cmd));
  auto update = withClient(c, [&](ostrel::Client& api, const base::Context& ctx) {
    return api.UpdateRuleSets(ctx, waitOption(no_wait));
  });
  TRY(update);
  if (auto st = show(c, [&](Writer& w) { writeRuleSets(w, *update); }); !st) return st;
  // The report is shown before failures turn into an error, so the table of failed tags is printed
  // even when the command fails.
  if (!update->Failures.empty())
    return base::fail(
        makeFailure(fmt::format("{} rule-sets failed to update", update->Failures.size())));
  return {};
}

namespace {

base::Status geoUpdate(cli& c, const Args& files, bool only_missing, bool no_wait) {
  std::vector<std::string> names;
  for (const auto& f : files) {
    if (f != "geoip" && f != "geosite")
      return base::fail(
          makeUsageError(fmt::format("want geoip or geosite, not {}", base::quote(f)), c.cmd));
    // Repeats are dropped while the first order is kept; "geoip geoip" asks once.
    if (std::find(names.begin(), names.end(), f) == names.end()) names.push_back(f);
  }
  ostrel::Options opts = waitOption(no_wait);
  if (only_missing) opts.push_back(ostrel::OnlyMissing());
  auto update = withClient(c, [&](ostrel::Client& api, const base::Context& ctx) {
    return api.UpdateGeoAssets(ctx, names, opts);
  });
  TRY(update);
  if (auto st = show(c, [&](Writer& w) { writeGeoUpdate(w, *update); }); !st) return st;
  // Only results that are not OK count as failures; skipped files do not.
  auto failed = std::count_if(update->Files.begin(), update->Files.end(),
                              [](const auto& f) { return !f.OK; });
  if (failed > 0)
    return base::fail(
        makeFailure(fmt::format("{} of {} files failed to update", failed, update->Files.size())));
  return {};
}

}  // namespace

base::Status cmdGeo(cli& c, FlagSet& fs, const Args& args) {
  bool only_missing = false, no_wait = false;
  fs.Bool("only-missing", &only_missing, false, "update: only the files that are missing");
  fs.Bool("no-wait", &no_wait, false,
          "update: return at once instead of waiting for the downloads");
  auto pos = c.parse(fs, args, 0, -1);
  TRY(pos);
  // "update" is matched before the flag checks, so --only-missing and --no-wait are rejected only
  // with status or no word.
  if (!pos->empty() && (*pos)[0] == "update")
    return geoUpdate(c, Args(pos->begin() + 1, pos->end()), only_missing, no_wait);
  if (!pos->empty() && (*pos)[0] != "status")
    return base::fail(makeUsageError(
        fmt::format("want status or update, not {}", base::quote((*pos)[0])), c.cmd));
  if (only_missing || no_wait)
    return base::fail(makeUsageError("--only-missing and --no-wait go with geo update", c.cmd));
  if (pos->size() > 1)
    return base::fail(
        makeUsageError(fmt::format("unexpected argument {}", base::quote((*pos)[1])), c.cmd));
  auto files = withClient(
      c, [](ostrel::Client& api, const base::Context& ctx) { return api.GeoAssets(ctx); });
  TRY(files);
  return show(c, [&](Writer& w) { writeGeoAssets(w, *files); });
}

base::Status cmdRestart(cli& c, FlagSet& fs, const Args& args) {
  TRY(c.parse(fs, args, 0, 0));
  // The boolean answer only picks which sentence is printed.
  auto resume =
      withClient(c, [](ostrel::Client& api, const base::Context& ctx) { return api.Restart(ctx); });
  TRY(resume);
  return show(c, [&](Writer& w) {
    out(w, "{}\n",
        *resume ? "Ostrel is restarting; it starts the running profile again."
                : "Ostrel is restarting.");
  });
}

base::Status cmdShutdown(cli& c, FlagSet& fs, const Args& args) {
  bool yes = false;
  fs.Bool("yes", &yes, false, "do not ask for confirmation");
  TRY(c.parse(fs, args, 0, 0));
  if (auto st = c.canConfirm(yes, "shut Ostrel down"); !st) return st;
  // Opening loads the key, so a missing key shows before the question.
  auto o = c.open();
  TRY(o);
  auto& client = o->first;
  // The question is skipped only when --yes was given. An unconfirmed answer fails so that the
  // command does not report success.
  if (!yes && !c.ask("Shut Ostrel down?"))
    return base::fail(makeFailure("not confirmed; Ostrel keeps running"));
  // The deadline counts from the answer, not from before the question.
  if (auto st = client->Shutdown(c.context()); !st) return st;
  return show(c, [](Writer& w) { out(w, "Ostrel is exiting.\n"); });
}

base::Status cmdKeygen(cli& c, FlagSet& fs, const Args& args) {
  std::string path;
  fs.String("o", &path, "",
            "write the key to `file`, readable by you only, instead of printing it");
  TRY(c.parse(fs, args, 0, 0));
  // 32 bytes from the system's random source make a key. The byte array is zeroed once its text
  // exists, but `text` still holds the key until the function returns.
  std::array<std::uint8_t, 32> bytes;
  base::crypto::random_bytes(bytes);
  std::string text = ostrel::Key(bytes).Text() + "\n";
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  if (path.empty()) return print(*c.stdout_, text);
  // writeNewFile reports kFileExists rather than replacing a file. That case gets its own message,
  // and any other error is returned as it came.
  if (auto st = writeNewFile(path, text); !st) {
    if (st.error().is(kFileExists))
      return base::fail(base::errorf("{} exists; keygen does not overwrite it", path));
    return st;
  }
  return print(*c.stdout_, fmt::format("Wrote a new key to {}.\n", path));
}

}  // namespace ostrelctl
