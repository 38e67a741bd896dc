#pragma once
// A flag parser with the command line's rules: one or two dashes, "-f=v" or
// "-f v" (booleans only "-f" or "-f=v"), parsing stops at the first non-flag
// and after "--", and -h/-help ask for help when no such flag is defined.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ostrelctl {

// "flag: help requested": the usage has been printed.
extern const base::Error kHelpRequested;

// Where output goes: standard output or error, or a buffer in tests.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status write(std::string_view s) = 0;
};

// A value a flag sets from its text.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // On failure the text after "invalid value %q for flag -%s: ".
  virtual base::Status set(std::string_view text) = 0;
  virtual std::string str() const = 0;
  virtual bool isBool() const { return false; }
  // The word the listing shows when the usage names none.
  virtual std::string_view typeWord() const { return "value"; }
  // The text of this kind's zero value: a default equal to it is not shown.
  virtual std::string zeroText() const { return ""; }
  virtual bool quotedDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string def;  // the default as text
  std::shared_ptr<FlagValue> value;
};

class FlagSet {
 public:
  FlagSet(std::string name, Writer& out) : name_(std::move(name)), out_(&out) {}

  void Bool(std::string_view name, bool* p, bool def, std::string help);
  void String(std::string_view name, std::string* p, std::string def, std::string help);
  void Int(std::string_view name, long long* p, long long def, std::string help);
  void Duration(std::string_view name, std::chrono::nanoseconds* p, std::chrono::nanoseconds def,
                std::string help);
  void Var(std::shared_ptr<FlagValue> v, std::string_view name, std::string help);

  // Parses flags until the first non-flag or "--"; returns the rest.
  // Errors: kHelpRequested, or the parse error (already printed with the usage).
  base::Result<std::vector<std::string>> parse(const std::vector<std::string>& args);
  // Whether the last parse stopped right after a "--".
  bool stoppedAtDashes() const { return dashes_; }
  // The names of the flags that parsing set, even to their default or an
  // empty value, in name order; a set stays over several parse calls.
  const std::set<std::string, std::less<>>& given() const { return given_; }

  const Flag* lookup(std::string_view name) const;
  std::vector<const Flag*> sorted() const;
  const std::string& name() const { return name_; }
  Writer& output() const { return *out_; }

  std::function<void()> usage;
  // Writes the listing of the flags (all, or those `keep` accepts).
  std::string defaults(const std::function<bool(const Flag&)>& keep = nullptr) const;

 private:
  base::Status fail(std::string msg);
  std::string name_;
  Writer* out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> given_;
  bool dashes_ = false;
};

// "name" and usage text without its back-quotes, as the listing shows them.
std::pair<std::string, std::string> unquoteUsage(const Flag& f);
// " (default ...)" after the usage text, or nothing for a zero default.
std::string defaultNote(const Flag& f);

// Parses a Go-style boolean: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view s);

}  // namespace ostrelctl
