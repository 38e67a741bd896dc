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

void noWait(FlagSet& fs, Scratch& v, const char* help) { fs.Bool("no-wait", &v.b1, false, help); }

}  // namespace



base::Status cmdTest(cli& c, FlagSet& fs, const Args& a) {
  Scratch v;
  fs.Var(std::make_shared<optInt>(), "group", "test the profiles of this group `ID`");
  fs.String("name", &v.s1, "", "with --group: only the profiles whose names match this `regex`");
  noWait(fs, v, "start the test and return at once");
  return notYet(c, fs, a);
}

base::Status cmdJobs(cli& c, FlagSet& fs, const Args& a) { return notYet(c, fs, a); }
base::Status cmdJob(cli& c, FlagSet& fs, const Args& a) { return notYet(c, fs, a); }
base::Status cmdCancel(cli& c, FlagSet& fs, const Args& a) { return notYet(c, fs, a); }

base::Status cmdClear(cli& c, FlagSet& fs, const Args& a) {
  Scratch v;
  fs.Var(std::make_shared<optInt>(), "group", "clear the results of this group `ID`");
  fs.String("name", &v.s1, "", "with --group: only the profiles whose names match this `regex`");
  return notYet(c, fs, a);
}

base::Status cmdLive(cli& c, FlagSet& fs, const Args& a) { return notYet(c, fs, a); }

base::Status cmdTraffic(cli& c, FlagSet& fs, const Args& a) {
  Scratch v;
  fs.String("by", &v.s1, "profile", "total by profile or app");
  fs.Var(std::make_shared<optDuration>(), "since",
         "total over this `duration` before now, such as 7d (default 24h)");
  return notYet(c, fs, a);
}

base::Status cmdSettings(cli& c, FlagSet& fs, const Args& a) { return notYet(c, fs, a); }

base::Status cmdRulesets(cli& c, FlagSet& fs, const Args& a) {
  Scratch v;
  noWait(fs, v, "return at once instead of waiting for the update");
  return notYet(c, fs, a);
}

base::Status cmdGeo(cli& c, FlagSet& fs, const Args& a) {
  Scratch v;
  fs.Bool("only-missing", &v.b2, false, "update: only the files that are missing");
  noWait(fs, v, "update: return at once instead of waiting for the downloads");
  return notYet(c, fs, a);
}

base::Status cmdRestart(cli& c, FlagSet& fs, const Args& a) { return notYet(c, fs, a); }

base::Status cmdShutdown(cli& c, FlagSet& fs, const Args& a) {
  Scratch v;
  fs.Bool("yes", &v.b1, false, "do not ask for confirmation");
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

base::Status cmdKeygen(cli& c, FlagSet& fs, const Args& a) {
  Scratch v;
  fs.String("o", &v.s1, "", "write the key to `file`, readable by you only, instead of printing it");
  return notYet(c, fs, a);
}

}  // namespace ostrelctl
