// The command table: 33 commands in the order of the help listing.

#include "ostrelctl/cli.hpp"
#include "ostrelctl/commands.hpp"

namespace ostrelctl {

namespace {

// The long help text of the completion entry, which the table passes where other entries pass an
// inline literal. It is a constexpr string_view over a literal, so it refers to storage that lasts
// for the whole program.
constexpr std::string_view kCompletionHelp =
    "Print a shell completion script. It completes commands, flags and arguments, and the IDs of "
    "profiles, groups, routing profiles and tests when Ostrel answers within a second, at the "
    "address and with the key that other commands use. To load it:\n"
    "\n"
    "  bash        add this line to ~/.bashrc, or to ~/.bash_profile on macOS:\n"
    "                eval \"$(ostrelctl completion bash)\"\n"
    "              or save the script as ostrelctl in bash-completion's directory, such as\n"
    "              ~/.local/share/bash-completion/completions\n"
    "  zsh         add these lines to ~/.zshrc:\n"
    "                autoload -Uz compinit && compinit\n"
    "                source <(ostrelctl completion zsh)\n"
    "              or save the script as _ostrelctl in a directory that ~/.zshrc adds to $fpath\n"
    "              before it runs compinit\n"
    "  fish        save the script as ~/.config/fish/completions/ostrelctl.fish\n"
    "  powershell  add this line to $PROFILE:\n"
    "                ostrelctl completion powershell | Out-String | Invoke-Expression";

}  // namespace

// Builds the table once, on the first call, as a function-local static. C++ makes that
// initialization happen exactly once even if threads race, and every later call returns a
// reference to the same vector. Each entry gives, in order, the command name, its usage synopsis
// (empty when it takes no arguments), its help text and its handler.
const std::vector<command>& commands() {
  // findCommand scans this list front to back. If two entries ever shared a name, the earlier one
  // would shadow the later. A handler that is not listed here cannot be reached by name.
  static const std::vector<command> kTable{
      {"status", "", "Show the connection state.", cmdStatus},
      {"groups", "", "List the groups.", cmdGroups},
      {"profiles", "[--group N] [--name REGEX] [--ids 1,2]", "List profiles.", cmdProfiles},
      {"connect", "<id> | last | best [--group N] [--name REGEX] [--max-age 1h] [--restart] [--no-wait]",
       "Start a profile: by ID, the last one, or the one with the lowest latency.", cmdConnect},
      {"disconnect", "[--no-wait]", "Stop the running profile.", cmdDisconnect},
      {"toggle", "[--no-wait]", "Connect the last profile when idle, else disconnect.", cmdToggle},
      {"tun", "on | off | toggle [--no-wait]",
       "Switch Tun mode. Turning it on fails with needs_privileges when Ostrel lacks the privileges "
       "Tun needs, and with tun_conflict while something else on this computer holds Tun, such as "
       "another Ostrel: one Ostrel at a time can run Tun on a computer, and ostrelctl status shows "
       "the conflict.",
       cmdTun},
      {"proxy", "on | off | toggle [--no-wait]", "Switch the system proxy.", cmdProxy},
      {"routes", "", "List the routing profiles.", cmdRoutes},
      {"route", "<id> [--no-wait]", "Activate a routing profile.", cmdRoute},
      {"test", "latency | ip | speed (--group N [--name REGEX] | <id>...) [--no-wait]",
       "Test profiles and show the results. Tests can take minutes: raise --timeout, or use --no-wait.",
       cmdTest},
      {"jobs", "", "List the recent tests.", cmdJobs},
      {"job", "<id>", "Show a test and its results.", cmdJob},
      {"cancel", "<id>", "Stop a test.", cmdCancel},
      {"clear", "(--group N [--name REGEX] | <id>...)", "Clear the test results of profiles.", cmdClear},
      {"live", "", "Show the current traffic rates.", cmdLive},
      {"traffic", "[--by profile | app] [--since 24h]", "Show traffic totals.", cmdTraffic},
      {"logs", "[-n N] [-f]",
       "Show the last N lines of Ostrel's log, 200 by default, the log that Ostrel's window shows. "
       "With -f it then prints new lines as Ostrel logs them, until interrupted, also across lost "
       "connections and restarts of Ostrel. With --json each line is a JSON object of its seq, time "
       "and text. The log names the sites that connections went to, so this is an admin request.",
       cmdLogs},
      {"import", "[--group N] (FILE | - | --url URL) [--no-wait]",
       "Import profiles from a file, standard input or a URL. A file or standard input holds share "
       "links, a subscription body, a Clash, sing-box or Xray configuration, or a WireGuard or "
       "OpenVPN file, of at most 900 KiB; with --url Ostrel downloads the URL once.",
       cmdImport},
      {"sub", "add <url> [--name NAME] [--no-auto-update] [--no-update] | update (<id>... | --all) [--no-wait]",
       "Add a subscription group, or update subscriptions. A failed update makes the exit status 1.",
       cmdSub},
      {"group", "add <name> | rm <id> [--no-wait]", "Add a group, or delete one with its profiles.", cmdGroup},
      {"profile", "rm (<id>... | --group N [--name REGEX]) [--no-wait]", "Delete profiles.", cmdProfile},
      {"settings", "[get] [KEY...] | set KEY=VALUE...",
       "Show or change settings. A VALUE of true, false or a number is sent as one, anything else as text.",
       cmdSettings},
      {"backup", "create [-o FILE] [--parts LIST] | restore FILE [--parts LIST] [--yes]",
       "Back up Ostrel's data to a file, or restore it from one. Archives hold credentials in plain "
       "text. LIST is comma-separated parts: profiles, routes, settings, otp, ip_lists and icons. "
       "restore shows the archive and asks before it replaces anything; Ostrel then restarts.",
       cmdBackup},
      {"rulesets", "update [--no-wait]",
       "Update the remote rule-sets of the running profile. A failed rule-set makes the exit status 1.",
       cmdRulesets},
      {"geo", "[status] | update [geoip | geosite]... [--only-missing] [--no-wait]",
       "Show or update the geoip and geosite files. Downloads can take minutes: raise --timeout, or "
       "use --no-wait. A failed file makes the exit status 1.",
       cmdGeo},
      {"restart", "", "Restart Ostrel.", cmdRestart},
      {"shutdown", "[--yes]", "Make Ostrel exit. It asks first, unless --yes is given.", cmdShutdown},
      {"web",
       "[--listen ADDR] [--state-dir DIR] [--tls auto | on | off] [--tls-cert FILE --tls-key FILE] "
       "[--allow-host LIST] [--password-file FILE] | passwd [--state-dir DIR]",
       "Serve Ostrel's web UI, a browser front end for this Ostrel API, until interrupted. It listens "
       "on 127.0.0.1:9096 by default; reach it from elsewhere through an SSH tunnel, or listen on a "
       "network address, where it serves HTTPS with a self-signed certificate whose fingerprint it "
       "prints. Signing in takes a password: the first start creates one and prints it, and passwd "
       "sets a new one. The web UI can do what ostrelctl does, admin requests included, so give its "
       "password only to those who may manage Ostrel.",
       cmdWeb},
      {"keygen", "[-o FILE]", "Generate a new Ostrel API key. It does not connect to Ostrel.", cmdKeygen},
      {"call", "<METHOD> <PATH> [key=value ...] [--body JSON]", "Send any request and print the response body.",
       cmdCall},
      {"completion", "bash | zsh | fish | powershell", kCompletionHelp, cmdCompletion},
      {"version", "", "Print the version.", cmdVersion},
  };
  // The same object is returned on every call, so pointers into it taken by findCommand stay valid
  // for the life of the program.
  return kTable;
}

// A linear, exact and case-sensitive match on the name, with no prefix matching. For example,
// "job" finds only the job entry, never jobs.
const command* findCommand(std::string_view name) {
  // The loop binds by const reference, so the returned address is that of the static table element
  // itself. Iterating by value would return a pointer to a destroyed copy.
  for (const auto& c : commands())
    if (c.name == name) return &c;
  // An unknown or empty name gives nullptr, and callers must check for it before use.
  return nullptr;
}

}  // namespace ostrelctl
