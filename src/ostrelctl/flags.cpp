/*
 * A small command-line flag parser. Typed FlagValue adapters for bool, string, integer and
 * duration write parsed text straight into variables the caller owns. FlagSet keeps each
 * registered flag with its help text and the default rendered at registration. parse consumes the
 * leading flags and returns the remaining words, and defaults renders the help listing from the
 * same records. Flags must be registered before parse, because parse only knows names already in
 * flags_, and the caller's variables must outlive the FlagSet's use. Every parse error is written
 * to out_ and then runs the usage hook.
 */
#include "ostrelctl/flags.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/text.hpp"

namespace ostrelctl {

// Returned when -h or -help appears and no flag of that name is defined; by then the usage hook
// has already run.
const base::Error kHelpRequested("flag: help requested");

namespace {

// Generic failure from the value setters; parse embeds its text in the messages it prints.
const base::Error kParseError("parse error");

// isBool lets parse accept a bare -flag as true, and zeroText "false" keeps a false default out of
// the help note.
class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  base::Status set(std::string_view t) override {
    auto b = parseBool(t);
    if (!b) return base::fail(kParseError);
    *p_ = *b;
    return {};
  }
  std::string str() const override { return *p_ ? "true" : "false"; }
  bool isBool() const override { return true; }
  std::string zeroText() const override { return "false"; }

 private:
  bool* p_;
};

// Accepts any text; quotedDefault makes the help show the default in quotes.
class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  base::Status set(std::string_view t) override {
    p_->assign(t);
    return {};
  }
  std::string str() const override { return *p_; }
  std::string_view typeWord() const override { return "string"; }
  bool quotedDefault() const override { return true; }

 private:
  std::string* p_;
};

class IntValue final : public FlagValue {
 public:
  explicit IntValue(long long* p) : p_(p) {}
  // Handles one optional sign, then a 0x, 0b or 0o prefix, or a bare leading 0 for octal: "-0x10"
  // gives -16 and "010" gives 8. "0" stays base 10 because it is one character long, while "0x"
  // alone falls to the octal branch with "x" left over and fails.
  base::Status set(std::string_view t) override {
    // Base prefixes as the usual integer flags accept them.
    std::string_view s = t;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
    else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.remove_prefix(2);
    else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, s.remove_prefix(2);
    else if (s.size() > 1 && s[0] == '0') base = 8, s.remove_prefix(1);
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // from_chars rejects a sign, so a second sign such as "--5" fails here.
    if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size())
      return base::fail(kParseError);
    // The limit is one higher for negatives so that -9223372036854775808 fits; 0 - v is computed
    // unsigned before the cast.
    if (ec == std::errc::result_out_of_range || v > (neg ? 9223372036854775808ULL : 9223372036854775807ULL))
      return base::fail(base::Error("value out of range"));
    *p_ = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    return {};
  }
  std::string str() const override { return std::to_string(*p_); }
  std::string_view typeWord() const override { return "int"; }
  std::string zeroText() const override { return "0"; }

 private:
  long long* p_;
};

// Parses with base::parse_duration, and str uses format_duration, so defaults print in the same
// form they are typed.
class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  base::Status set(std::string_view t) override {
    auto d = base::parse_duration(t);
    if (!d) return base::fail(kParseError);
    *p_ = *d;
    return {};
  }
  std::string str() const override { return base::format_duration(*p_); }
  std::string_view typeWord() const override { return "duration"; }
  std::string zeroText() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

}  // namespace

// Accepts only these exact spellings; "yes" or "TrUe" give nullopt.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The default text is taken from the variable's current value, which is why the typed helpers
// assign def first. Registering the same name again replaces the earlier entry.
void FlagSet::Var(std::shared_ptr<FlagValue> v, std::string_view name, std::string help) {
  std::string def = v->str();
  flags_[std::string(name)] = Flag{std::string(name), std::move(help), std::move(def), std::move(v)};
}

void FlagSet::Bool(std::string_view name, bool* p, bool def, std::string help) {
  *p = def;
  Var(std::make_shared<BoolValue>(p), name, std::move(help));
}

void FlagSet::String(std::string_view name, std::string* p, std::string def, std::string help) {
  *p = std::move(def);
  Var(std::make_shared<StringValue>(p), name, std::move(help));
}

void FlagSet::Int(std::string_view name, long long* p, long long def, std::string help) {
  *p = def;
  Var(std::make_shared<IntValue>(p), name, std::move(help));
}

void FlagSet::Duration(std::string_view name, std::chrono::nanoseconds* p,
                       std::chrono::nanoseconds def, std::string help) {
  *p = def;
  Var(std::make_shared<DurationValue>(p), name, std::move(help));
}

// Returns nullptr for an unregistered name.
const Flag* FlagSet::lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

std::vector<const Flag*> FlagSet::sorted() const {
  std::vector<const Flag*> out;
  for (const auto& [name, f] : flags_) out.push_back(&f);
  return out;
}

// The write result is ignored. The message is printed, the usage hook runs if one is set, and an
// error with the same text is returned.
base::Status FlagSet::fail(std::string msg) {
  (void)out_->write(msg + "\n");
  if (usage) usage();
  return base::fail(base::Error(std::move(msg)));
}

// Stops at the first word that is not a flag, at a lone "-", or at "--", which is consumed and
// sets dashes_. With -v defined, ["-v", "x", "-y"] returns ["x", "-y"]. A value after '=' keeps
// any later '=' characters, and each flag that is set is recorded in given_.
base::Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
  dashes_ = false;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        dashes_ = true;
        i++;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(minuses);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      auto st = fail("bad flag syntax: " + arg);
      return base::fail(st.error());
    }
    i++;
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help mean help only when no flag of that name is registered.
      if (name == "help" || name == "h") {
        if (usage) usage();
        return base::fail(kHelpRequested);
      }
      return base::fail(fail(fmt::format("flag provided but not defined: -{}", name)).error());
    }
    FlagValue& fv = *it->second.value;
    // Boolean flags never take the next word, so "-restart false" leaves "false" as a positional.
    if (fv.isBool()) {
      if (value) {
        if (auto st = fv.set(*value); !st)
          return base::fail(fail(fmt::format("invalid boolean value {} for -{}: {}", base::quote(*value), name,
                                             st.error().text())).error());
      } else if (auto st = fv.set("true"); !st) {
        return base::fail(fail(fmt::format("invalid boolean flag {}: {}", name, st.error().text())).error());
      }
      given_.insert(it->first);
      continue;
    }
    std::string next;
    // A non-boolean flag without '=' takes the next word as its value, even one that starts with
    // '-'.
    if (!value && i < args.size()) {
      next = args[i++];
      value = next;
    }
    if (!value) return base::fail(fail(fmt::format("flag needs an argument: -{}", name)).error());
    if (auto st = fv.set(*value); !st)
      return base::fail(fail(fmt::format("invalid value {} for flag -{}: {}", base::quote(*value), name,
                                         st.error().text())).error());
    given_.insert(it->first);
  }
  return std::vector<std::string>(args.begin() + static_cast<long>(i), args.end());
}

// The first backquoted word becomes the value name and loses its quotes in the text: "pick from
// this group `ID`" gives ID and "pick from this group ID". Without backquotes, the name is the
// type word, or empty for booleans.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const std::string& u = f.usage;
  auto open = u.find('`');
  if (open != std::string::npos) {
    auto close = u.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = u.substr(open + 1, close - open - 1);
      return {name, u.substr(0, open) + name + u.substr(close + 1)};
    }
  }
  return {f.value->isBool() ? "" : std::string(f.value->typeWord()), u};
}

// Omitted when the default equals the value's zero text; otherwise e.g. " (default \"x\")" for a
// string, quoted as quotedDefault asks.
std::string defaultNote(const Flag& f) {
  if (f.def == f.value->zeroText()) return "";
  return " (default " + (f.value->quotedDefault() ? base::quote(f.def) : f.def) + ")";
}

// keep filters the flags shown. "  -x" is four characters, so a one-letter flag with no value name
// keeps its help on the same line after a tab; longer lines break and indent, and newlines inside
// the help are re-indented.
std::string FlagSet::defaults(const std::function<bool(const Flag&)>& keep) const {
  std::string out;
  for (const auto& [n, f] : flags_) {
    if (keep && !keep(f)) continue;
    std::string line = "  -" + f.name;
    auto [vname, usage_text] = unquoteUsage(f);
    if (!vname.empty()) line += " " + vname;
    if (line.size() <= 4)
      line += "\t";
    else
      line += "\n    \t";
    for (char c : usage_text) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    out += line + defaultNote(f) + "\n";
  }
  return out;
}

}  // namespace ostrelctl
