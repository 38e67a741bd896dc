// Commands whose work is still to come: each declares its flags (help and
// completion read them) and parses, then reports that it is not built yet.

#include <memory>

#include "ostrelctl/args.hpp"
#include "ostrelctl/commands.hpp"

namespace ostrelctl {

namespace {

base::Status notYet(cli& c, FlagSet& fs, const Args& args) {
  if (auto pos = c.parse(fs, args, 0, -1); !pos) return base::fail(pos.error());
  return base::fail(makeFailure(std::string(c.cmd->name) + " is not available in this build yet"));
}

struct Scratch {
  bool b1 = false, b2 = false, b3 = false, b4 = false, b5 = false, b6 = false;
  std::string s1, s2, s3, s4, s5, s6, s7;
  long long n = 0;
};

}  // namespace

base::Status cmdLogs(cli& c, FlagSet& fs, const Args& a) {
  Scratch v;
  fs.Int("n", &v.n, 200, "show the last `N` lines, 1 to 1000");
  fs.Bool("f", &v.b1, false, "then print new lines as Ostrel logs them, until interrupted");
  return notYet(c, fs, a);
}

base::Status cmdBackup(cli& c, FlagSet& fs, const Args& a) {
  Scratch v;
  fs.String("o", &v.s1, "", "create: write the archive to `file` (default: ostrel-backup-<time>.ostbackup here)");
  fs.String("parts", &v.s2, "",
            "the parts, a comma-separated `list` (default: create every part, restore profiles,routes,otp,ip_lists)");
  fs.Bool("yes", &v.b1, false, "restore: do not ask for confirmation");
  return notYet(c, fs, a);
}

base::Status cmdWeb(cli& c, FlagSet& fs, const Args& a) {
  Scratch v;
  fs.String("listen", &v.s1, "",
            "listen on `ADDR`: PORT, IP:PORT, [IPv6]:PORT, or *:PORT for every address (default 127.0.0.1:9096; "
            "$OSTREL_WEB_LISTEN)");
  fs.String("state-dir", &v.s2, "",
            "keep the password hash and the TLS certificate in `DIR` (default $STATE_DIRECTORY, else ostrelctl/web "
            "in the user configuration directory; $OSTREL_WEB_STATE_DIR)");
  fs.String("tls", &v.s3, "",
            "serve HTTPS: `MODE` auto, on or off; auto is on unless the listen address is a loopback one (default "
            "auto; $OSTREL_WEB_TLS)");
  fs.String("tls-cert", &v.s4, "",
            "TLS certificate chain `FILE` in PEM, with --tls-key, instead of a self-signed certificate "
            "($OSTREL_WEB_TLS_CERT)");
  fs.String("tls-key", &v.s5, "", "TLS private key `FILE` in PEM ($OSTREL_WEB_TLS_KEY)");
  fs.String("allow-host", &v.s6, "",
            "also accept these host `names`, separated by commas or spaces, in the Host header; on a network "
            "address only they, loopback names and IP addresses are then accepted ($OSTREL_WEB_ALLOW_HOST)");
  fs.String("password-file", &v.s7, "",
            "take the password in plain text from `FILE`, such as a Docker secret, instead of the stored hash "
            "($OSTREL_WEB_PASSWORD_FILE)");
  return notYet(c, fs, a);
}

base::Status cmdCompletion(cli& c, FlagSet& fs, const Args& a) { return notYet(c, fs, a); }

}  // namespace ostrelctl
