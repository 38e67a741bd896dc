// The logs command: the last lines of Ostrel's log, and with -f every new
// line as Ostrel logs it, across lost connections and restarts.

#include <poll.h>

#include <algorithm>
#include <memory>

#include "base/duration.hpp"
#include "base/json.hpp"
#include "ostrel/api.hpp"
#include "ostrel/client.hpp"
#include "ostrelctl/commands.hpp"
#include "ostrelctl/show.hpp"

namespace ostrelctl {

namespace {

constexpr long long kMaxLines = 1000;
constexpr std::chrono::seconds kRetryInterval{2};
constexpr std::chrono::seconds kLongPoll{25};
// Between two polls that brought nothing, however soon Ostrel answered: a
// peer that does not hold the long poll open is not asked thousands of
// times a second.
constexpr std::chrono::milliseconds kMinPollSpacing{500};

// Removes terminal escape sequences: ESC "[", parameters (digits, ";",
// "?"), intermediates (" " to "/") and one final byte ("@" to "~").
// An escape that does not complete such a sequence is left for `clean`.
std::string stripEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) ++j;
      while (j < s.size() && s[j] >= ' ' && s[j] <= '/') ++j;
      if (j < s.size() && s[j] >= '@' && s[j] <= '~') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Turns the writer's \u003c, \u003e and \u0026 back into <, > and &, so
// that log lines read as they were logged. Escapes come in pairs, so an
// escaped backslash is never mistaken for the start of one.
std::string unescapeMarkup(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out.push_back(json[i]);
      continue;
    }
    std::string_view esc = json.substr(i, 6);
    char plain = esc == "\\u003c" ? '<' : esc == "\\u003e" ? '>' : esc == "\\u0026" ? '&' : '\0';
    if (plain) {
      out.push_back(plain);
      i += 5;
    } else {
      out.append(json.substr(i, 2));
      ++i;
    }
  }
  return out;
}

std::string jsonLine(const ostrel::LogLine& line) {
  std::string text;
  base::json::Writer w(text);
  w.begin_object();
  w.key("seq"), w.value(line.Seq);
  w.key("time"), w.value(line.Time);
  w.key("text"), w.value(line.Text);
  w.end_object();
  return unescapeMarkup(text) + "\n";
}

// All lines of a page in one write.
base::Status writeLogs(cli& c, const std::vector<ostrel::LogLine>& lines) {
  if (lines.empty()) return {};
  std::string text;
  for (const auto& line : lines) text += c.json ? jsonLine(line) : clean(stripEscapes(line.Text)) + "\n";
  return c.stdout_->write(text);
}

std::string followErrorText(const base::Error& err) {
  if (const auto* api = err.as<ostrel::APIError>()) return apiErrorText(*api);
  std::string_view text = err.text();
  if (text.starts_with("ostrel: ")) text.remove_prefix(8);
  return std::string(text);
}

// Waits `d`, or less when the context ends; false when it ended.
bool pause(const base::Context& ctx, std::chrono::milliseconds d) {
  auto until = base::Clock::now() + d;
  while (!ctx.done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now());
    if (left.count() <= 0) return true;
    pollfd p{ctx.cancel_fd(), POLLIN, 0};
    ::poll(&p, p.fd >= 0 ? 1 : 0, static_cast<int>(left.count()));
  }
  return false;
}

// What is left of the minimum spacing of polls that began at `started`.
std::chrono::milliseconds spacingLeft(base::Clock::time_point started) {
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - started);
  return std::max(kMinPollSpacing - spent, std::chrono::milliseconds::zero());
}

// The state of `logs -f` between pages.
class Follower {
 public:
  Follower(cli& c, ostrel::Client& api, base::Context signals, long long first)
      : c_(c), api_(api), signals_(std::move(signals)), limit_(first) {}
  ~Follower() {
    if (session_) (void)session_->Close();
  }
  base::Status run();

 private:
  base::Result<ostrel::Logs> logsPage();
  bool fatal(const base::Error& err) const;
  base::Status print(const ostrel::Logs& page);
  void note(std::string_view text) { (void)c_.stderr_->write(fmt::format("ostrelctl: {}\n", text)); }

  cli& c_;
  ostrel::Client& api_;
  base::Context signals_;
  std::unique_ptr<ostrel::Session> session_;
  bool received_ = false;
  std::string instance_;
  std::int64_t cursor_ = 0;
  long long limit_;
  std::chrono::seconds wait_{0};
};

base::Status Follower::run() {
  bool failed_before = false;
  for (;;) {
    auto started = base::Clock::now();
    auto page = logsPage();
    if (signals_.done()) return {};
    if (!page) {
      if (fatal(page.error())) return base::fail(page.error());
      if (!failed_before)
        note(fmt::format("{}; trying again every {}", clean(followErrorText(page.error())),
                         base::format_duration(kRetryInterval)));
      failed_before = true;
      if (!pause(signals_, kRetryInterval)) return {};
      continue;
    }
    failed_before = false;
    if (auto st = print(*page); !st) return st;
    if (page->Lines.empty() && !pause(signals_, spacingLeft(started))) return {};
  }
}

// Only the first page and refusals other than "unavailable" end the command.
bool Follower::fatal(const base::Error& err) const {
  if (!received_) return true;
  const auto* api = err.as<ostrel::APIError>();
  return api && api->Status != 503;
}

base::Status Follower::print(const ostrel::Logs& page) {
  std::int64_t dropped = page.Dropped;
  if (received_ && page.Instance != instance_) {
    note("Ostrel restarted");
    if (!page.Lines.empty()) dropped = page.Lines.front().Seq - 1;
  }
  if (dropped == 1) note("1 line was dropped");
  if (dropped > 1) note(fmt::format("{} lines were dropped", dropped));
  if (auto st = writeLogs(c_, page.Lines); !st) return st;
  received_ = true;
  instance_ = page.Instance;
  cursor_ = page.Cursor;
  limit_ = kMaxLines;
  wait_ = kLongPoll;
  return {};
}

// One page on the open session, dialing one first when there is none. A
// transport error drops the session so that the next attempt dials afresh.
base::Result<ostrel::Logs> Follower::logsPage() {
  auto [ctx, cancel] = c_.timeout > std::chrono::nanoseconds::zero()
                           ? base::with_deadline(signals_, base::saturating_add(base::Clock::now() + wait_, c_.timeout))
                           : base::with_cancel(signals_);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  if (!session_) {
    auto dialed = api_.Dial(ctx);
    TRY(dialed);
    session_ = std::move(*dialed);
  }
  ostrel::LogQuery q{instance_, cursor_, limit_, wait_};
  auto page = session_->Logs(ctx, q);
  if (!page && !page.error().as<ostrel::APIError>()) {
    (void)session_->Close();
    session_.reset();
  }
  return page;
}

}  // namespace

base::Status cmdLogs(cli& c, FlagSet& fs, const Args& args) {
  long long n = 200;
  bool follow = false;
  fs.Int("n", &n, 200, "show the last `N` lines, 1 to 1000");
  fs.Bool("f", &follow, false, "then print new lines as Ostrel logs them, until interrupted");
  TRY(c.parse(fs, args, 0, 0));
  if (n < 1 || n > kMaxLines)
    return base::fail(makeUsageError(fmt::format("-n takes 1 to {}, not {}", kMaxLines, n), c.cmd));
  auto opened = c.open();
  TRY(opened);
  auto& [api, ctx] = *opened;
  if (follow) {
    // The loop has no overall deadline: each page gets its own.
    Follower f(c, *api, hooks().signal_context_from(base::Context::background()), n);
    return f.run();
  }
  auto page = api->Logs(ctx, ostrel::LogQuery{{}, 0, n, {}});
  TRY(page);
  return writeLogs(c, page->Lines);
}

}  // namespace ostrelctl
