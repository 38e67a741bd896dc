/*
 * Runs one ostrelctl invocation from its arguments to an exit code. run wraps both output writers
 * so that failed writes are remembered, takes the default address from OSTREL_ADDR, and hands
 * either to completion or to main. main reads the global flags, then dispatches to help or to a
 * command through runCommand. Commands call parse, which registers the global flags again so they
 * also work after the command word, and then open, which checks the port, resolves the key and
 * makes a client with a fresh context. Every context's cancel is kept in cancels until
 * endContexts, and exit turns the final error into a message and a code from 0 to 3.
 */
#include "ostrelctl/cli.hpp"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/netaddr.hpp"
#include "base/text.hpp"
#include "ostrelctl/complete.hpp"
#include "ostrelctl/format.hpp"

#ifndef OSTRELCTL_VERSION
#define OSTRELCTL_VERSION "dev"
#endif
#ifndef OSTRELCTL_SOURCE_VERSION
#define OSTRELCTL_SOURCE_VERSION ""
#endif

namespace ostrelctl {

// A sentinel for errors the flag set has already printed. exit returns 2 for it without printing
// anything more.
const base::Error kUsageReported("usage error reported");

namespace {

constexpr std::string_view kOstrelPrefix = "ostrel: ";

constexpr std::string_view kKeySources =
    "The key comes from OSTREL_KEY, the file OSTREL_KEY_FILE names, or --key-file. In Ostrel,\n"
    "Preferences > Integration Settings > Ostrel API > Copy for scripts copies OSTREL_ADDR and\n"
    "OSTREL_KEY. For headless Ostrel, eval \"$(Ostrel --print-connection)\" exports OSTREL_ADDR\n"
    "and OSTREL_KEY_FILE; sudo drops them, so under sudo pass --key-file.";

constexpr std::string_view kNoKey =
    "no key: set OSTREL_KEY or OSTREL_KEY_FILE, or pass --key-file. In Ostrel, Preferences > "
    "Integration Settings > Ostrel API > Copy for scripts copies OSTREL_ADDR and OSTREL_KEY; for "
    "headless Ostrel, eval the output of Ostrel --print-connection, or under sudo pass --key-file";

// exit writes this text unchanged, with code 3, when Ostrel closes the connection without
// answering.
constexpr std::string_view kConnClosedAdvice =
    "error: Ostrel closed the connection without a response: the key is probably wrong. Copy it "
    "again in Ostrel: Preferences > Integration Settings > Ostrel API > Copy for scripts; for "
    "headless Ostrel, Ostrel --print-connection names its key file. From another device, check "
    "that its address is allowed there. After 5 failed attempts from one address, Ostrel refuses "
    "every connection from it for 60 s, so another client at this address that still has an old "
    "key locks this one out.\n";

// Removes the prefix once: "ostrel: ostrel: x" becomes "ostrel: x".
std::string stripOstrel(std::string_view s) {
  if (s.substr(0, kOstrelPrefix.size()) == kOstrelPrefix) s.remove_prefix(kOstrelPrefix.size());
  return std::string(s);
}

// Unlisted codes give an empty phrase, and apiErrorText then shows only the number.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Remembers the first failed write, so that output lost on a full disk or
// a closed descriptor fails the run even where nothing else looks.
class RecordingWriter final : public Writer {
 public:
  explicit RecordingWriter(Writer& inner) : inner_(inner) {}
  // Keeps only the first error, and still passes every error back to the caller.
  base::Status write(std::string_view s) override {
    auto st = inner_.write(s);
    if (!st && !failed) failed = st.error();
    return st;
  }
  std::optional<base::Error> failed;

 private:
  Writer& inner_;
};

// Accepts the same text as parseDecimal. Example: "+7" gives 7 and "-0" gives 0, while " 7", "7x"
// and "" are refused.
bool isDecimal(std::string_view s, long long& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (s[0] == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// True only when the reader is the process's own standard input and descriptor 0 is a character
// device, which a terminal is.
bool stdinIsCharDevice(const Reader& r) {
  struct stat st;
  return r.isProcessStdin() && ::fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
}

// Echo is turned off and canonical mode forced on, so input arrives as whole lines that are not
// shown. TCSAFLUSH also discards input typed before the prompt. errno is saved before the terminal
// settings are restored, because the restore could change it. A trailing '\r' from a "\r\n" ending
// is dropped, and end of input without a newline returns what was read.
base::Result<std::string> readPasswordNoEcho(const Reader& r) {
  if (!stdinIsCharDevice(r)) return base::fail(base::Error("standard input is not a terminal"));
  termios old{};
  if (::tcgetattr(0, &old) != 0) return base::fail(base::sys_error(errno));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  if (::tcsetattr(0, TCSAFLUSH, &quiet) != 0) return base::fail(base::sys_error(errno));
  std::string line;
  char c;
  ssize_t n;
  while ((n = ::read(0, &c, 1)) == 1 && c != '\n') line += c;
  int saved = errno;
  ::tcsetattr(0, TCSAFLUSH, &old);
  if (n < 0) return base::fail(base::sys_error(saved));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The child context is cancelled with its parent or when base::signal_context() is done. The
// registration is stored as a value under the address of kHold, which serves only as a unique key,
// so it lives exactly as long as the returned context.
base::Context signalContextFrom(const base::Context& parent) {
  auto [ctx, cancel] = base::with_cancel(parent);
  // The registration lives as long as the context does.
  auto reg = std::make_shared<base::Registration>(base::signal_context().on_done(cancel));
  static const int kHold = 0;
  return base::with_value(ctx, &kHold, reg);
}

}  // namespace

// Callers reach these functions through one mutable static table, so replacing an entry changes
// them for every caller.
Hooks& hooks() {
  static Hooks h{stdinIsCharDevice, readPasswordNoEcho, signalContextFrom,
                 [] { return signalContextFrom(base::Context::background()); }};
  return h;
}

// The message is kept twice: as the usageError payload that exit reads and as the error's text.
base::Error makeUsageError(std::string msg, const command* cmd) {
  std::string text = msg;
  return base::Error::with(usageError{std::move(msg), cmd}, std::move(text));
}

base::Error makeFailure(std::string msg) {
  std::string text = msg;
  return base::Error::with(failure{std::move(msg)}, std::move(text));
}

// Keeps the first sentence of the help without its final period: "Lists groups. Takes flags."
// gives "Lists groups".
std::string command::summary() const {
  std::string_view s = help;
  if (auto cut = s.find(". "); cut != std::string_view::npos) s = s.substr(0, cut);
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// Trailing spaces are trimmed for commands with empty args: "ostrelctl version " becomes
// "ostrelctl version".
std::string command::synopsis() const {
  std::string s = fmt::format("ostrelctl {} {}", name, args);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A failed read is treated like end of input. After that, fill always returns false.
bool FdReader::fill() {
  if (eof_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
  }
}

// Each line keeps its '\n'. A last line without one is returned as it is, and nullopt comes only
// when nothing at all is left.
std::optional<std::string> FdReader::readLine() {
  std::string line;
  for (;;) {
    if (pos_ == len_ && !fill()) return line.empty() ? std::nullopt : std::optional(line);
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : len_ - pos_;
    line.append(start, take);
    pos_ += take;
    if (nl) return line;
  }
}

// Bytes already buffered by readLine are returned first, so none are lost; only an empty buffer
// reads the descriptor directly. A result of 0 means end of input.
base::Result<std::size_t> FdReader::read(std::span<std::uint8_t> out) {
  if (pos_ < len_) {
    std::size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_ + pos_, n);
    pos_ += n;
    return n;
  }
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errorf("read /dev/stdin: {}", base::sys_error(errno)));
    return static_cast<std::size_t>(n);
  }
}

// Loops over short writes and retries after EINTR. The error names /dev/stdout for descriptor 1
// and /dev/stderr for any other descriptor.
base::Status FdWriter::write(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd_, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errorf("write {}: {}", fd_ == 1 ? "/dev/stdout" : "/dev/stderr",
                                     base::sys_error(errno)));
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status print(Writer& w, std::string_view s) { return w.write(s); }

// Code and Message are joined whenever either is set, even if the other is empty. Otherwise status
// 404 gives "Ostrel answered 404 Not Found", and an unlisted 418 gives "Ostrel answered 418".
std::string apiErrorText(const ostrel::APIError& e) {
  if (!e.Code.empty() || !e.Message.empty()) return e.Code + ": " + e.Message;
  std::string_view reason = reasonPhrase(e.Status);
  if (reason.empty()) return fmt::format("Ostrel answered {}", e.Status);
  return fmt::format("Ostrel answered {} {}", e.Status, reason);
}

// The defaults are the fields' current values. A second registration, from parse on a command's
// flag set, therefore keeps OSTREL_ADDR and any values set before the command word.
void cli::globalFlags(FlagSet& fs) {
  fs.String("addr", &addr, addr, "Ostrel API `host:port`; $OSTREL_ADDR sets the default");
  fs.String("key-file", &keyFile, keyFile,
            "read the key from `file` instead of $OSTREL_KEY or $OSTREL_KEY_FILE");
  fs.Bool("json", &json, json, "print the response body as JSON");
  fs.Duration("timeout", &timeout, timeout,
              "give up after this `duration`; 0 waits as long as Ostrel may take");
}

std::string_view keySources() { return kKeySources; }

// Must name exactly the flags that globalFlags registers; otherwise a command's help would list
// the global flags as its own.
bool isGlobalFlag(std::string_view name) {
  return name == "addr" || name == "key-file" || name == "json" || name == "timeout";
}

void cli::usage(Writer& w) {
  std::string out =
      "ostrelctl controls Ostrel through the Ostrel API.\n\nUsage: ostrelctl [flags] <command> "
      "[arguments]\n\nCommands:\n";
  for (const auto& c : commands()) out += fmt::format("  {:<11} {}.\n", c.name, c.summary());
  out += fmt::format("\n{}\n\nFlags (also accepted after the command):\n", kKeySources);
  // A scratch set over copies, so that listing the defaults changes nothing.
  cli scratch;
  scratch.addr = addr;
  scratch.keyFile = keyFile;
  scratch.json = json;
  scratch.timeout = timeout;
  FlagSet fs("ostrelctl", w);
  scratch.globalFlags(fs);
  out += fs.defaults();
  out += "\nRun 'ostrelctl help <command>' for the arguments of a command.\n";
  (void)w.write(out);
}

base::Status cli::main(const Args& args) {
  FlagSet fs("ostrelctl", *stderr_);
  fs.usage = [this] { usage(*stderr_); };
  globalFlags(fs);
  auto rest = fs.parse(args);
  // Parse errors have already been printed by the flag set, so only a sentinel is returned. A help
  // request leads to exit code 0.
  if (!rest) return base::fail(rest.error().is(kHelpRequested) ? kHelpRequested : kUsageReported);
  if (rest->empty()) {
    usage(*stderr_);
    return base::fail(kUsageReported);
  }
  // The first remaining word chooses the command, and the rest go to it.
  Args tail(rest->begin() + 1, rest->end());
  const std::string& word = rest->front();
  if (word == "help") return help(tail);
  if (const command* c = findCommand(word)) return runCommand(*c, tail, *stderr_);
  return base::fail(makeUsageError(
      fmt::format("unknown command {}; run 'ostrelctl help' for the list", base::quote(word)), nullptr));
}

base::Status cli::help(const Args& args) {
  if (args.empty()) {
    usage(*stdout_);
    return {};
  }
  // The command parses "-h" and writes its usage to standard output, which ends with code 0.
  if (const command* c = findCommand(args[0])) return runCommand(*c, {"-h"}, *stdout_);
  return base::fail(makeUsageError(fmt::format("unknown command {}", base::quote(args[0])), nullptr));
}

base::Status cli::runCommand(const command& c, const Args& args, Writer& w) {
  // Set first, so that usage errors from parse name this command and show its synopsis.
  cmd = &c;
  FlagSet fs(fmt::format("ostrelctl {}", c.name), w);
  fs.usage = [&fs, &c, &w] {
    std::string out = fmt::format("Usage: {}\n\n{}\n", c.synopsis(), c.help);
    // Only the command's own flags are listed here; the global ones are mentioned in a single
    // sentence.
    std::string own = fs.defaults([](const Flag& f) { return !isGlobalFlag(f.name); });
    if (!own.empty()) out += "\nFlags:\n" + own;
    out += "\nThe global flags --addr, --key-file, --json and --timeout work here too; see "
           "'ostrelctl help'.\n";
    (void)w.write(out);
  };
  return c.run(*this, fs, args);
}

// The loop lets flags and positionals mix. Each parse stops at a word that is not a flag; that
// word moves to pos, and parsing resumes after it. Example: "a --json b" gives pos [a, b] with
// json set. Once parsing stops at "--", everything that remains is positional.
base::Result<Args> cli::parse(FlagSet& fs, const Args& args, int min, int max) {
  globalFlags(fs);
  Args pos;
  Args rest = args;
  for (;;) {
    auto r = fs.parse(rest);
    if (!r) return base::fail(r.error().is(kHelpRequested) ? kHelpRequested : kUsageReported);
    if (fs.stoppedAtDashes()) {
      pos.insert(pos.end(), r->begin(), r->end());
      break;
    }
    if (r->empty()) break;
    pos.push_back(r->front());
    rest.assign(r->begin() + 1, r->end());
  }
  auto n = static_cast<int>(pos.size());
  if (n < min) return base::fail(makeUsageError("missing argument", cmd));
  // A max below zero means no upper limit. pos[max] is the first extra argument: with max 2 and
  // three arguments, the third one is named.
  if (max >= 0 && n > max)
    return base::fail(makeUsageError(
        fmt::format("unexpected argument {}", base::quote(pos[static_cast<std::size_t>(max)])), cmd));
  return pos;
}

// Each call starts a fresh deadline, counted from this moment. A timeout of zero or less gives
// only cancellation, with no deadline. The raw-body pointer is attached to every context made
// here.
base::Context cli::context() {
  base::Context ctx = ostrel::WithRawBody(base::Context::background(), &raw);
  auto [made, cancel] = timeout > std::chrono::nanoseconds::zero()
                            ? base::with_timeout(ctx, std::chrono::duration_cast<base::Clock::duration>(timeout))
                            : base::with_cancel(ctx);
  cancels.push_back(std::move(cancel));
  return made;
}

void cli::endContexts() {
  for (auto& cancel : cancels) cancel();
  cancels.clear();
}

std::optional<std::string> cli::credentialKey() {
  std::string dir = getenv("CREDENTIALS_DIRECTORY");
  if (dir.empty()) return std::nullopt;
  // The slash test avoids a doubled '/'. Only the file's existence is checked here; any read error
  // comes from ReadKeyFile.
  std::string path = dir.back() == '/' ? dir + "api.key" : dir + "/api.key";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

// The order is --key-file, then OSTREL_KEY, then OSTREL_KEY_FILE, then the credentials directory.
// An OSTREL_KEY that is set but invalid fails at once, without trying the later sources. Every
// failure becomes a usage error with no command, so exit prints "ostrelctl: msg" and returns 2.
base::Result<ostrel::Key> cli::key() {
  auto resolved = [&]() -> base::Result<ostrel::Key> {
    if (!keyFile.empty()) return ostrel::ReadKeyFile(keyFile);
    if (std::string k = getenv("OSTREL_KEY"); !k.empty()) {
      if (auto parsed = ostrel::ParseKey(k)) return parsed;
      return base::fail(base::Error(
          "OSTREL_KEY does not hold a valid key: want the 43-character text that Ostrel shows"));
    }
    if (std::string f = getenv("OSTREL_KEY_FILE"); !f.empty()) return ostrel::ReadKeyFile(f);
    if (auto path = credentialKey()) return ostrel::ReadKeyFile(*path);
    return base::fail(base::Error(std::string(kNoKey)));
  }();
  if (!resolved) return base::fail(makeUsageError(stripOstrel(resolved.error().text()), nullptr));
  return resolved;
}

base::Result<std::pair<std::unique_ptr<ostrel::Client>, base::Context>> cli::open() {
  // The system's lookup would read port 99999 as 34463.
  if (auto hp = base::split_host_port(addr))
    if (auto port = base::parse_port(hp->port); !port)
      return base::fail(
          makeUsageError(fmt::format("--addr {}: {}", base::quote(addr), port.error()), nullptr));
  // The port is checked before the key is read, so a bad --addr is reported first. An address that
  // does not split into host and port skips the port check.
  auto k = key();
  TRY(k);
  return std::pair{std::make_unique<ostrel::Client>(addr, *k), context()};
}

// The question goes to standard error. End of input means no, and only "y" or "yes", in any case
// and with surrounding whitespace, means yes.
bool cli::ask(std::string_view question) {
  (void)stderr_->write(fmt::format("{} [y/N] ", question));
  auto line = stdin_->readLine();
  if (!line) return false;
  std::string_view s = *line;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "y" || lower == "yes";
}

// Refuses when --yes is not given and standard input is no terminal, since no answer could be
// read.
base::Status cli::canConfirm(bool yes, std::string_view action) {
  if (!yes && !hooks().stdin_is_terminal(*stdin_))
    return base::fail(makeUsageError(
        fmt::format("standard input is not a terminal to confirm on: add --yes to {} without asking", action),
        cmd));
  return {};
}

base::Result<long long> cli::id(std::string_view text) {
  long long v;
  if (!isDecimal(text, v)) return base::fail(makeUsageError(fmt::format("not an ID: {}", base::quote(text)), cmd));
  return v;
}

// The checks run in this order. No error or a help request gives 0, a usage error 2, a failure or
// an API error 1, and a closed connection, a failed dial or any other error 3.
int cli::exit(const std::optional<base::Error>& err) {
  if (!err || err->is(kHelpRequested)) return 0;
  if (err->is(kUsageReported)) return 2;
  if (const auto* u = err->as<usageError>()) {
    if (u->cmd)
      (void)stderr_->write(fmt::format("ostrelctl {}: {}\nUsage: {}\n", u->cmd->name, u->msg, u->cmd->synopsis()));
    else
      (void)stderr_->write(fmt::format("ostrelctl: {}\n", u->msg));
    return 2;
  }
  if (const auto* f = err->as<failure>()) {
    (void)stderr_->write(fmt::format("error: {}\n", f->msg));
    return 1;
  }
  if (const auto* api = err->as<ostrel::APIError>()) {
    (void)stderr_->write(fmt::format("error: {}\n", clean(apiErrorText(*api))));
    return 1;
  }
  if (err->is(ostrel::kConnClosed)) {
    (void)stderr_->write(kConnClosedAdvice);
    return 3;
  }
  if (const auto* net = err->as<base::NetError>(); net && net->op == "dial") {
    (void)stderr_->write(fmt::format("error: {}\nIs Ostrel running, with the Ostrel API enabled for {}?\n",
                                     stripOstrel(err->text()), addr));
    return 3;
  }
  (void)stderr_->write(fmt::format("error: {}\n", stripOstrel(err->text())));
  return 3;
}

std::string versionString() {
  std::string_view v = OSTRELCTL_VERSION;
  std::string_view src = OSTRELCTL_SOURCE_VERSION;
  // A "dev" build with a source version reports the source version; any other build reports its
  // own version.
  if (v == "dev" && !src.empty()) return std::string(src);
  return std::string(v);
}

int run(const Args& args, Reader& in, Writer& out, Writer& err, Getenv getenv) {
  RecordingWriter out_rec(out), err_rec(err);
  cli c;
  c.stdin_ = &in;
  c.stdout_ = &out_rec;
  c.stderr_ = &err_rec;
  c.getenv = std::move(getenv);
  // Set before main, so it becomes the default of --addr, and --addr still overrides it.
  if (std::string a = c.getenv("OSTREL_ADDR"); !a.empty()) c.addr = a;
  // Completion skips main and the write checks, and always exits 0.
  if (!args.empty() && args[0] == "__complete") {
    completeWords(c, Args(args.begin() + 1, args.end()));
    c.endContexts();
    return 0;
  }
  auto st = c.main(args);
  std::optional<base::Error> failed;
  if (!st) failed = st.error();
  // Output that could not be written (help included) is a failure, not a success.
  if (!failed || failed->is(kHelpRequested))
    failed = out_rec.failed ? out_rec.failed : err_rec.failed;
  int code = c.exit(failed);
  c.endContexts();
  return code;
}

}  // namespace ostrelctl
