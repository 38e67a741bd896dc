#pragma once
// The frame every command runs in: the state of one run, the command table,
// the global flags, key resolution, the per-command context, confirmation
// and the rendering of errors into exit statuses.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ostrel/client.hpp"
#include "ostrel/errors.hpp"
#include "ostrel/key.hpp"
#include "ostrel/selection.hpp"
#include "ostrelctl/flags.hpp"

namespace ostrelctl {

struct cli;
class optInt;
using Args = std::vector<std::string>;

struct command {
  std::string_view name;
  std::string_view args;
  std::string_view help;
  std::function<base::Status(cli&, FlagSet&, const Args&)> run;

  std::string summary() const;
  std::string synopsis() const;
};

// The command line is wrong; `cmd` (may be null) names the command.
struct usageError {
  std::string msg;
  const command* cmd = nullptr;
};
// The command ran but failed, or the user declined.
struct failure {
  std::string msg;
};
// The flag parser has printed its message and the usage already.
extern const base::Error kUsageReported;

base::Error makeUsageError(std::string msg, const command* cmd);
base::Error makeFailure(std::string msg);

// Reads standard input through a 4096-byte buffer.
class Reader {
 public:
  virtual ~Reader() = default;
  // One line up to and including "\n", or to the end of input; nullopt at the end.
  virtual std::optional<std::string> readLine() = 0;
  virtual base::Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // The process's own standard input (for the terminal test).
  virtual bool isProcessStdin() const { return false; }
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  std::optional<std::string> readLine() override;
  base::Result<std::size_t> read(std::span<std::uint8_t> out) override;
  bool isProcessStdin() const override { return fd_ == 0; }

 private:
  bool fill();
  int fd_;
  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status write(std::string_view s) override;

 private:
  int fd_;
};

using Getenv = std::function<std::string(std::string_view)>;

// Process-wide hooks that tests replace.
struct Hooks {
  std::function<bool(const Reader&)> stdin_is_terminal;
  std::function<base::Result<std::string>(const Reader&)> read_password;
  std::function<base::Context(const base::Context&)> signal_context_from;
  std::function<base::Context()> signal_context;
};
Hooks& hooks();

struct cli {
  Reader* stdin_ = nullptr;
  Writer* stdout_ = nullptr;
  Writer* stderr_ = nullptr;
  Getenv getenv;
  std::string addr = "127.0.0.1:9095";
  std::string keyFile;
  bool json = false;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  const command* cmd = nullptr;
  std::string raw;
  // The cancel functions of the contexts that context() made: the run owns
  // them and ends them all when it ends (endContexts).
  std::vector<base::CancelFunc> cancels;

  base::Status main(const Args& args);
  base::Status help(const Args& args);
  void usage(Writer& w);
  base::Status runCommand(const command& c, const Args& args, Writer& w);
  base::Result<Args> parse(FlagSet& fs, const Args& args, int min, int max);
  base::Result<std::pair<std::unique_ptr<ostrel::Client>, base::Context>> open();
  // A new context under --timeout, counted from now; earlier ones go on.
  base::Context context();
  void endContexts();
  base::Result<ostrel::Key> key();
  std::optional<std::string> credentialKey();
  bool ask(std::string_view question);
  base::Status canConfirm(bool yes, std::string_view action);
  int exit(const std::optional<base::Error>& err);
  base::Result<long long> id(std::string_view text);
  base::Result<ostrel::Selection> selection(const optInt& group, const std::string& name, const Args& args);
  void globalFlags(FlagSet& fs);
};

// The whole run: returns the exit status.
int run(const Args& args, Reader& in, Writer& out, Writer& err, Getenv getenv);

const std::vector<command>& commands();
const command* findCommand(std::string_view name);
bool isGlobalFlag(std::string_view name);
// The main usage's paragraph on where the key comes from.
std::string_view keySources();
std::string versionString();

// "code: message", or when the answer had neither, its status:
// "Ostrel answered 500 Internal Server Error".
std::string apiErrorText(const ostrel::APIError& e);

// Writes `s` and returns its error as the command's.
base::Status print(Writer& w, std::string_view s);

}  // namespace ostrelctl
