// The web command: settings from flags and environment, the gateway's
// configuration, serving until SIGINT or SIGTERM, and `web passwd`.

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "ostrelctl/commands.hpp"
#include "web/config_error.hpp"
#include "web/listen.hpp"
#include "web/password.hpp"
#include "web/password_store.hpp"
#include "web/server.hpp"

namespace ostrelctl {

namespace {

// Raw flag values. An empty string counts as not given, so pick falls back to the environment
// variable.
struct webFlags {
  std::string listen, stateDir, tls, cert, key, allow, passwordFile;
};

// A setting's value and where it came from, for messages.
struct Setting {
  std::string value;
  std::string source;
};

// A non-empty flag wins over the environment variable. The source, such as "--tls-cert" or
// "OSTREL_WEB_TLS_CERT", names where the value came from in error messages. An explicitly empty
// flag cannot be told apart from an absent one.
Setting pick(cli& c, const std::string& flag_value, std::string_view flag, std::string_view env) {
  if (!flag_value.empty()) return {flag_value, "--" + std::string(flag)};
  return {c.getenv(env), std::string(env)};
}

base::Error usage(cli& c, std::string msg) {
  return makeUsageError(std::move(msg), c.cmd);
}

// Every flag is a string defaulting to "", which is what lets pick consult the environment when a
// flag is unset.
void declare(FlagSet& fs, webFlags& f) {
  auto add = [&](std::string_view name, std::string* p, std::string help) {
    fs.String(name, p, "", std::move(help));
  };
  add("listen", &f.listen,
      "listen on `ADDR`: PORT, IP:PORT, [IPv6]:PORT, or *:PORT for every address (default "
      "127.0.0.1:9096; $OSTREL_WEB_LISTEN)");
  add("state-dir", &f.stateDir,
      "keep the password hash and the TLS certificate in `DIR` (default $STATE_DIRECTORY, else "
      "ostrelctl/web in the user configuration directory; $OSTREL_WEB_STATE_DIR)");
  add("tls", &f.tls,
      "serve HTTPS: `MODE` auto, on or off; auto is on unless the listen address is a loopback one "
      "(default auto; $OSTREL_WEB_TLS)");
  add("tls-cert", &f.cert,
      "TLS certificate chain `FILE` in PEM, with --tls-key, instead of a self-signed certificate "
      "($OSTREL_WEB_TLS_CERT)");
  add("tls-key", &f.key, "TLS private key `FILE` in PEM ($OSTREL_WEB_TLS_KEY)");
  add("allow-host", &f.allow,
      "also accept these host `names`, separated by commas or spaces, in the Host header; on a "
      "network address only they, loopback names and IP addresses are then accepted "
      "($OSTREL_WEB_ALLOW_HOST)");
  add("password-file", &f.passwordFile,
      "take the password in plain text from `FILE`, such as a Docker secret, instead of the "
      "stored hash ($OSTREL_WEB_PASSWORD_FILE)");
}

// $XDG_CONFIG_HOME is used if set, and it must be absolute; a relative one is an error rather than
// a reason to fall back. Otherwise the result is $HOME/.config, so HOME=/home/u gives
// /home/u/.config.
base::Result<std::string> userConfigDir(cli& c) {
  if (std::string xdg = c.getenv("XDG_CONFIG_HOME"); !xdg.empty()) {
    if (xdg.front() != '/') return base::fail(base::Error("path in $XDG_CONFIG_HOME is relative"));
    return xdg;
  }
  std::string home = c.getenv("HOME");
  if (home.empty())
    return base::fail(base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return home + "/.config";
}

// Commas and whitespace both separate names, and runs of them yield no empty entries. For example,
// "a, b,,c" gives a, b and c.
std::vector<std::string> splitHosts(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (ch == ',' || std::isspace(static_cast<unsigned char>(ch))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

base::Result<bool> tlsMode(cli& c, const Setting& mode, const Setting& cert, bool loopback) {
  std::string lower = mode.value;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  bool have_cert = !cert.value.empty();
  if (lower == "on") return true;
  if (lower == "off") {
    if (have_cert)
      return base::fail(usage(c, fmt::format("{} gives a certificate, but {} turns TLS off",
                                             cert.source, mode.source)));
    return false;
  }
  if (lower == "auto" || lower.empty()) return have_cert || !loopback;
  return base::fail(usage(
      c, fmt::format("{}: want auto, on or off, not {}", mode.source, base::quote(mode.value))));
}

// One line at a time on standard error, whichever task logs.
web::LogFunc gatewayLog(cli& c) {
  // The mutex sits behind a shared_ptr so that every copy of the returned function locks the same
  // one. The lambda captures the stderr handle itself, not c, and write errors are ignored.
  auto mu = std::make_shared<std::mutex>();
  return [mu, w = c.stderr_](const std::string& line) {
    std::lock_guard lock(*mu);
    (void)w->write("ostrelctl web: " + line + "\n");
  };
}

// Prompts go to standard error, with a newline after each answer. The strength check runs before
// the second prompt, so a rejected password fails without being asked for again. Answers that
// differ give a usage error.
base::Result<std::string> readNewPassword(cli& c) {
  auto ask = [&](std::string_view prompt) -> base::Result<std::string> {
    (void)c.stderr_->write(prompt);
    auto line = hooks().read_password(*c.stdin_);
    (void)c.stderr_->write("\n");
    return line;
  };
  auto first = ask("New web UI password: ");
  if (!first) return first;
  if (auto st = web::CheckPassword(*first); !st) return base::fail(usage(c, st.error().text()));
  auto second = ask("Repeat it: ");
  if (!second) return second;
  if (*first != *second) return base::fail(usage(c, "the passwords differ"));
  return first;
}

// Reads the first line of standard input and removes one trailing \n and then one \r, so CRLF
// input works. At end of input the result is "", which CheckPassword then judges.
std::string pipedPassword(cli& c) {
  std::string line = c.stdin_->readLine().value_or("");
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// The directory is chosen in this order: the flag, OSTREL_WEB_STATE_DIR, the first entry of
// STATE_DIRECTORY, then the user configuration directory plus /ostrelctl/web. The result is made
// absolute against the working directory and lexically normalized; if that fails, the path is
// returned as chosen.
base::Result<std::string> webStateDir(cli& c, const std::string& flag_value) {
  std::string dir = flag_value;
  if (dir.empty()) dir = c.getenv("OSTREL_WEB_STATE_DIR");
  if (dir.empty()) {
    std::string all = c.getenv("STATE_DIRECTORY");
    // STATE_DIRECTORY may hold colon-separated paths, so "/var/lib/a:/var/lib/b" gives /var/lib/a.
    // With no colon, find returns npos and substr keeps the whole string.
    dir = all.substr(0, all.find(':'));
  }
  if (dir.empty()) {
    auto config = userConfigDir(c);
    if (!config)
      return base::fail(usage(
          c, fmt::format("no state directory: pass --state-dir ({})", config.error().text())));
    dir = *config + "/ostrelctl/web";
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  return abs.lexically_normal().string();
}

// The listen address is parsed first, because tlsMode needs its loopback flag. The certificate and
// key must both be given or both be absent, and each may come from a flag or from the environment
// independently.
base::Result<web::Config> webConfig(cli& c, const webFlags& f) {
  web::Config cfg;
  Setting listen = pick(c, f.listen, "listen", "OSTREL_WEB_LISTEN");
  auto parsed = web::ParseListen(listen.value.empty() ? "127.0.0.1:9096" : listen.value);
  if (!parsed)
    return base::fail(usage(c, fmt::format("{}: {}", listen.source, parsed.error().text())));
  cfg.Listen = parsed->address;
  auto dir = webStateDir(c, f.stateDir);
  TRY(dir);
  cfg.StateDir = *dir;
  Setting cert = pick(c, f.cert, "tls-cert", "OSTREL_WEB_TLS_CERT");
  Setting key = pick(c, f.key, "tls-key", "OSTREL_WEB_TLS_KEY");
  if (!cert.value.empty() && key.value.empty())
    return base::fail(
        usage(c, fmt::format("{} needs a key too: --tls-key or OSTREL_WEB_TLS_KEY", cert.source)));
  if (cert.value.empty() && !key.value.empty())
    return base::fail(usage(
        c,
        fmt::format("{} needs a certificate too: --tls-cert or OSTREL_WEB_TLS_CERT", key.source)));
  auto tls = tlsMode(c, pick(c, f.tls, "tls", "OSTREL_WEB_TLS"), cert, parsed->loopback);
  TRY(tls);
  cfg.TLS = *tls;
  cfg.TLSCert = cert.value;
  cfg.TLSKey = key.value;
  // Nothing given leaves AllowHosts empty.
  cfg.AllowHosts = splitHosts(pick(c, f.allow, "allow-host", "OSTREL_WEB_ALLOW_HOST").value);
  cfg.PasswordFile = pick(c, f.passwordFile, "password-file", "OSTREL_WEB_PASSWORD_FILE").value;
  return cfg;
}

// Only the environment variable is checked here, because cmdWeb already rejects --password-file
// with passwd. A terminal gets two prompts; piped input gives one line. Configuration errors from
// storing become usage errors, and other errors are wrapped.
base::Status webPasswd(cli& c, const std::string& state_dir_flag) {
  if (std::string file = c.getenv("OSTREL_WEB_PASSWORD_FILE"); !file.empty())
    return base::fail(
        usage(c, fmt::format("OSTREL_WEB_PASSWORD_FILE is set, so the web UI takes its "
                             "password from {}: change that file instead",
                             file)));
  auto dir = webStateDir(c, state_dir_flag);
  TRY(dir);
  std::string password;
  if (hooks().stdin_is_terminal(*c.stdin_)) {
    auto typed = readNewPassword(c);
    TRY(typed);
    password = std::move(*typed);
  } else {
    password = pipedPassword(c);
  }
  if (auto st = web::CheckPassword(password); !st) return base::fail(usage(c, st.error().text()));
  if (auto st = web::StorePassword(*dir, password); !st) {
    if (web::isConfigError(st.error())) return base::fail(usage(c, st.error().text()));
    return base::fail(base::errorf("save the password: {}", st.error()));
  }
  return print(*c.stderr_, fmt::format("ostrelctl web: saved the new password in {}; a running "
                                       "ostrelctl web signs every session out within 5 seconds\n",
                                       *dir));
}

}  // namespace

// Takes at most one positional, which may only be passwd. Otherwise it gets the API key, builds
// the configuration, creates the server with its own Ostrel client and serves until the signal
// context ends.
base::Status cmdWeb(cli& c, FlagSet& fs, const Args& a) {
  webFlags f;
  declare(fs, f);
  auto pos = c.parse(fs, a, 0, 1);
  TRY(pos);
  if (!pos->empty()) {
    if ((*pos)[0] != "passwd")
      return base::fail(
          usage(c, fmt::format("unexpected argument {}: the only subcommand is passwd",
                               base::quote((*pos)[0]))));
    std::vector<std::string> extra;
    // The global flags and --state-dir go with passwd; the gateway's do not.
    static constexpr std::array<std::string_view, 5> kFit = {"addr", "json", "key-file", "state-dir", "timeout"};
    // given lists the flags set on the command line. Anything outside kFit is refused, so "web
    // passwd --listen :80" fails with "--listen does not go with passwd".
    for (const auto& name : fs.given())
      if (std::ranges::find(kFit, name) == kFit.end()) extra.push_back("--" + name);
    if (!extra.empty())
      return base::fail(
          usage(c, fmt::format("{} does not go with passwd", fmt::join(extra, ", "))));
    return webPasswd(c, f.stateDir);
  }
  // The key is fetched before the configuration is built, so a key error is reported ahead of any
  // configuration error.
  auto key = c.key();
  TRY(key);
  auto cfg = webConfig(c, f);
  TRY(cfg);
  cfg->Ostrel = std::make_shared<ostrel::Client>(c.addr, *key);
  cfg->OstrelAddr = c.addr;
  cfg->Version = versionString();
  cfg->Logf = gatewayLog(c);
  auto srv = web::Server::New(std::move(*cfg));
  if (!srv) {
    // Configuration errors from server creation are reported as usage errors; others pass through
    // unchanged.
    if (web::isConfigError(srv.error())) return base::fail(usage(c, srv.error().text()));
    return base::fail(srv.error());
  }
  base::Context stop = hooks().signal_context();
  // ListenAndServe blocks until the stop context ends. A failure gets a hint to pick another
  // address.
  if (auto st = (*srv)->ListenAndServe(stop); !st)
    return base::fail(base::errorf("{}; --listen picks another address", st.error()));
  return {};
}

}  // namespace ostrelctl
