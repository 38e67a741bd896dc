// The completion engine: walks the words typed so far, then asks the flag,
// flag-value or positional tables for the candidates of the current word.

#include "ostrelctl/complete.hpp"

#include <algorithm>
#include <utility>

#include "ostrelctl/args.hpp"
#include "ostrelctl/format.hpp"

namespace ostrelctl {

namespace {

// What the walk over the preceding words found.
struct LineState {
  // Starts as the global flag set and switches to the command's own set once the command word is
  // found.
  const FlagSet* flags = nullptr;
  const command* cmd = nullptr;
  bool help = false;
  // Set by "--": from then on every word is positional; reset when the command word is found, so
  // the command gets its own "--".
  bool dashes = false;
  Args pos;
  const Flag* value_flag = nullptr;  // the flag whose value is the current word
};

// A flag word: its name after the leading dashes, and its "=" value if any.
std::pair<std::string, std::optional<std::string>> splitFlag(std::string_view word) {
  // Clamping to the size keeps an all-dash word from throwing: `find_first_not_of` gives npos, so
  // the name becomes empty.
  word.remove_prefix(std::min(word.find_first_not_of('-'), word.size()));
  auto eq = word.find('=');
  if (eq == std::string_view::npos) return {std::string(word), std::nullopt};
  return {std::string(word.substr(0, eq)), std::string(word.substr(eq + 1))};
}

// Only these two globals matter here, so later live lookups reach the same server with the same
// key the finished command would.
void applyGlobal(completer& cp, std::string_view name, const std::string& value) {
  if (name == "addr") cp.c.addr = value;
  if (name == "key-file") cp.c.keyFile = expandHome(value, cp.c.getenv);
}

// Returns false when a word names no command: then there is nothing to offer.
bool walk(completer& cp, const Args& preceding, LineState& st) {
  st.flags = &globalFlagSet();
  for (std::size_t i = 0; i < preceding.size(); i++) {
    const std::string& w = preceding[i];
    if (!st.dashes && !st.help) {
      if (w == "--") {
        st.dashes = true;
        continue;
      }
      if (w.size() >= 2 && w[0] == '-') {
        auto [name, value] = splitFlag(w);
        cp.seen.insert(name);
        const Flag* f = st.flags->lookup(name);
        if (!f || f->value->isBool()) continue;
        if (!value) {
          // The flag is the last typed word, so the word being completed is its value.
          if (i + 1 == preceding.size()) {
            st.value_flag = f;
            continue;
          }
          value = preceding[++i];
        }
        applyGlobal(cp, name, *value);
        continue;
      }
    }
    if (st.cmd || st.help) {
      st.pos.push_back(w);
    } else if (w == "help") {
      st.help = true;
    } else {
      st.cmd = findCommand(w);
      // An unknown command word leaves no table to ask, so there is nothing to offer.
      if (!st.cmd) return false;
      st.flags = &commandFlags(*st.cmd);
      st.dashes = false;
    }
  }
  return true;
}

// A one-letter name gets one dash and a longer one two: "h" gives "-h", "json" gives "--json".
std::string flagWord(std::string_view name) { return (name.size() == 1 ? "-" : "--") + std::string(name); }

completion flagCandidates(const completer& cp, const LineState& st) {
  const alternative* alt = st.cmd ? alternativeFor(st.cmd->name) : nullptr;
  completion out;
  for (const Flag* f : st.flags->sorted()) {
    // Flags already on the line are offered again only when their value is an `idList`.
    if (cp.seen.contains(f->name) && !dynamic_cast<const idList*>(f->value.get())) continue;
    if (auto sc = scope(*f); sc && !st.pos.empty() && *sc != st.pos[0]) continue;
    // Once more positionals than `alt->from` are typed, the flags that stand in for them are
    // dropped.
    if (alt && st.pos.size() > alt->from &&
        std::find(alt->flags.begin(), alt->flags.end(), f->name) != alt->flags.end())
      continue;
    out.cands.push_back({flagWord(f->name), unquoteUsage(*f).second});
  }
  return out;
}

completion commandNames(bool help) {
  completion out;
  for (const auto& c : commands()) out.cands.push_back({std::string(c.name), c.summary()});
  if (!help) out.cands.push_back({"help", "Describe a command"});
  return out;
}

// Whether a flag of `alt` is on the line once its positions are reached.
bool alternativeTaken(const completer& cp, const alternative* alt, const Args& pos) {
  if (!alt || pos.size() < alt->from) return false;
  return std::any_of(alt->flags.begin(), alt->flags.end(), [&](std::string_view f) { return cp.seen.contains(f); });
}

// Splits every positional on commas and normalises each item, so "a,B-c" yields {"a", "b_c"}.
std::set<std::string> usedItems(const Args& pos) {
  std::set<std::string> used;
  for (const auto& w : pos) {
    std::size_t start = 0;
    for (;;) {
      auto comma = w.find(',', start);
      used.insert(listItem(std::string_view(w).substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return used;
}

completion positional(completer& cp, const LineState& st, std::string_view cur) {
  // Without a command, only the first positional word gets command names.
  if (!st.cmd) return st.pos.empty() ? commandNames(st.help) : completion{};
  const PositionalFn* gen = positionalFor(st.cmd->name);
  if (!gen || alternativeTaken(cp, alternativeFor(st.cmd->name), st.pos)) return {};
  std::vector<std::string> scopes;
  for (const auto& name : cp.seen)
    if (const Flag* f = st.flags->lookup(name))
      if (auto sc = scope(*f)) scopes.push_back(*sc);
  std::set<std::string> used = usedItems(st.pos);
  values v = (*gen)(st.pos);
  if (!v) return {};
  completion got = v(cp, cur);
  std::erase_if(got.cands, [&](const candidate& cand) {
    // When the first positional is due and scope flags are on the line, a candidate survives only
    // if it equals every scope seen.
    if (st.pos.empty() && std::any_of(scopes.begin(), scopes.end(), [&](const auto& s) { return s != cand.text; }))
      return true;
    // For comma lists only the last item is compared, so items already typed anywhere are not
    // offered again.
    auto comma = cand.text.rfind(',');
    return used.contains(listItem(comma == std::string::npos ? cand.text : cand.text.substr(comma + 1)));
  });
  return got;
}

// "--flag=partial": the flag's values, each behind "--flag=".
completion joinedValue(completer& cp, const LineState& st, std::string_view cur) {
  // For "--addr=12" the generator sees "12", and each candidate gets "--addr=" put back in front.
  auto eq = cur.find('=');
  auto [name, value] = splitFlag(cur);
  const Flag* f = st.flags->lookup(name);
  const values* gen = flagValues(name);
  if (!f || f->value->isBool() || !gen || !*gen) return {};
  completion got = (*gen)(cp, *value);
  for (auto& cand : got.cands) cand.text.insert(0, cur.substr(0, eq + 1));
  return got;
}

completion candidates(completer& cp, const LineState& st, std::string_view cur) {
  if (st.value_flag) {
    const values* gen = flagValues(st.value_flag->name);
    return gen && *gen ? (*gen)(cp, cur) : completion{};
  }
  // A word starting with '-' is a flag only before "--" and outside help.
  bool flag_like = !cur.empty() && cur[0] == '-' && !st.dashes && !st.help;
  if (!flag_like) return positional(cp, st, cur);
  if (cur.find('=') != std::string_view::npos) return joinedValue(cp, st, cur);
  completion out = flagCandidates(cp, st);
  // A lone "-" may also be a positional value, so both sets are offered and the positional
  // directive wins.
  if (cur == "-") {
    completion more = positional(cp, st, cur);
    out.cands.insert(out.cands.end(), more.cands.begin(), more.cands.end());
    out.directive = more.directive;
  }
  return out;
}

// Keeps only candidates that extend the typed word; joined values already carry their "--flag="
// prefix.
void keep(completion& comp, std::string_view cur) {
  std::erase_if(comp.cands, [&](const candidate& c) { return !c.text.starts_with(cur); });
}

}  // namespace

completion complete(cli& c, const Args& words) {
  // One deadline bounds every live request of this completion; `release` ends it before returning.
  auto [ctx, release] = base::with_timeout(base::Context::background(), std::chrono::seconds(1));
  completer cp{c, ctx, {}, nullptr, false};
  // The last word is the one being completed, possibly empty; all others are walked first.
  std::string cur = words.empty() ? "" : words.back();
  Args preceding = words.empty() ? Args{} : Args(words.begin(), words.end() - 1);
  LineState st;
  completion out;
  if (walk(cp, preceding, st)) {
    out = candidates(cp, st, cur);
    keep(out, cur);
  }
  release();
  return out;
}

namespace {

class Discard final : public Writer {
 public:
  base::Status write(std::string_view) override { return {}; }
};

// One line per candidate, the description after a tab, then ":" and the directive.
std::string render(const completion& comp) {
  std::string out;
  for (const auto& cand : comp.cands) {
    out += clean(cand.text);
    if (!cand.desc.empty()) out += "\t" + clean(cand.desc);
    out += '\n';
  }
  out += ":" + std::to_string(comp.directive) + "\n";
  return out;
}

}  // namespace

void completeWords(cli& c, const Args& words) {
  // The shell shows whatever reaches the terminal: nothing may go to standard error.
  Discard quiet;
  // Standard error is swapped out only for the duration and put back afterwards.
  Writer* saved = std::exchange(c.stderr_, &quiet);
  std::string out;
  try {
    out = render(complete(c, words));
  } catch (...) {
    // Any exception still yields a well-formed answer: no candidates and directive 0.
    out = ":0\n";
  }
  (void)c.stdout_->write(out);
  c.stderr_ = saved;
}

}  // namespace ostrelctl
