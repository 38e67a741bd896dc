#include "ostrelctl/man_page.hpp"

#include <map>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "ostrelctl/cli.hpp"
#include "ostrelctl/complete.hpp"

namespace ostrelctl {
namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// Help texts wrap by hand for the terminal; roff fills prose itself, keeps
// indented lines as they stand and starts a paragraph at an empty line.
std::string helpText(std::string_view help) {
  std::string out;
  bool verbatim = false;
  for (std::string_view line : lines(help)) {
    bool indented = line.starts_with(' ');
    if (verbatim && !indented) out += ".fi\n";
    if (!verbatim && indented) out += ".nf\n";
    verbatim = indented;
    out += line.empty() ? ".PP\n" : roff(line) + "\n";
  }
  if (verbatim) out += ".fi\n";
  return out;
}

// The flag as users type it: one-letter flags with one dash, the rest with two.
std::string flagName(const Flag& f) {
  return (f.name.size() == 1 ? "\\-" : "\\-\\-") + roff(f.name);
}

std::string flagItem(const Flag& f) {
  auto [value, usage] = unquoteUsage(f);
  std::string head = "\\fB" + flagName(f) + "\\fR";
  if (!value.empty()) head += " \\fI" + roff(value) + "\\fR";
  std::string text = usage + defaultNote(f);
  std::string body;
  for (std::string_view line : lines(text)) {
    if (!body.empty()) body += ".br\n";
    body += roff(line) + "\n";
  }
  return ".TP\n" + head + "\n" + body;
}

std::string flagItems(const FlagSet& fs, bool own_only) {
  std::string out;
  for (const Flag* f : fs.sorted())
    if (!own_only || !isGlobalFlag(f->name)) out += flagItem(*f);
  return out;
}

std::string commandSections() {
  std::string out;
  for (const command& c : commands()) {
    out += ".SS " + roff(c.name) + "\n";
    out += "\\fBostrelctl " + roff(c.name) + "\\fR";
    if (!c.args.empty()) out += " " + roff(c.args);
    out += "\n.PP\n" + helpText(c.help);
    out += flagItems(commandFlags(c), true);
  }
  return out;
}

// Which flags of which command each $VARIABLE of a usage text belongs to.
std::map<std::string, std::vector<std::pair<const command*, const Flag*>>> variablesInFlags() {
  static const std::regex kVariable(R"(\$([A-Z_][A-Z0-9_]*))");
  std::map<std::string, std::vector<std::pair<const command*, const Flag*>>> found;
  auto scan = [&](const command* c, const Flag& f) {
    for (std::sregex_iterator it(f.usage.begin(), f.usage.end(), kVariable), end; it != end; ++it)
      found[(*it)[1].str()].emplace_back(c, &f);
  };
  for (const Flag* f : globalFlagSet().sorted()) scan(nullptr, *f);
  for (const command& c : commands())
    for (const Flag* f : commandFlags(c).sorted())
      if (!isGlobalFlag(f->name)) scan(&c, *f);
  return found;
}

// Variables the page describes by hand are left to it; the others say
// which flag they set the default of.
std::string environment(std::string_view page) {
  std::string out;
  for (const auto& [name, uses] : variablesInFlags()) {
    if (page.find(".B " + name + "\n") != std::string_view::npos) continue;
    std::vector<std::string> flags;
    for (const auto& [c, f] : uses) {
      std::string where = c ? fmt::format(" of \\fBostrelctl {}\\fR", roff(c->name)) : "";
      flags.push_back("\\fB" + flagName(*f) + "\\fR" + where);
    }
    out += fmt::format(".TP\n.B {}\nThe default of {}.\n", name, fmt::join(flags, " and "));
  }
  return out;
}

std::string prose(std::string_view text) {
  std::string joined(text);
  for (char& c : joined)
    if (c == '\n') c = ' ';
  return roff(joined) + "\n";
}

}  // namespace

std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

base::Result<std::string> manPage(std::string_view page) {
  static const std::regex kPlaceholder("@([A-Z_]+)@");
  const std::string_view whole = page;
  std::string out;
  std::match_results<std::string_view::const_iterator> m;
  while (std::regex_search(page.begin(), page.end(), m, kPlaceholder)) {
    out += page.substr(0, static_cast<std::size_t>(m.position(0)));
    std::string name = m[1].str();
    std::string fill;
    if (name == "VERSION")
      fill = roff(versionString());
    else if (name == "KEY_SOURCES")
      fill = prose(keySources());
    else if (name == "GLOBAL_FLAGS")
      fill = flagItems(globalFlagSet(), false);
    else if (name == "COMMANDS")
      fill = commandSections();
    else if (name == "ENVIRONMENT")
      fill = environment(whole);
    else
      return base::fail(base::Error(fmt::format("unknown placeholder @{}@", name)));
    page.remove_prefix(static_cast<std::size_t>(m.position(0) + m.length(0)));
    // A block on a line of its own brings its own line ends: an empty line
    // would be a blank line on the page.
    if ((fill.empty() || fill.ends_with('\n')) && page.starts_with('\n')) page.remove_prefix(1);
    out += fill;
  }
  out += page;
  return out;
}

}  // namespace ostrelctl
