// Commands whose work is still to come: each declares its flags (help and
// completion read them) and parses, then reports that it is not built yet.

#include "ostrelctl/commands.hpp"

namespace ostrelctl {

namespace {

// Parsing comes first, so flag and argument errors are reported as they are for working commands.
// Only a parse that succeeds reaches the not-available failure.
base::Status notYet(cli& c, FlagSet& fs, const Args& args) {
  if (auto pos = c.parse(fs, args, 0, -1); !pos) return base::fail(pos.error());
  return base::fail(makeFailure(std::string(c.cmd->name) + " is not available in this build yet"));
}

}  // namespace

// The flags are still declared here, so help and completion list them, and so does the manual
// page, which reads the same flag sets.
base::Status cmdWeb(cli& c, FlagSet& fs, const Args& a) {
  std::string listen, state_dir, tls, cert, key, allow, password_file;
  // The manual page scans usage texts for each $NAME in capitals and lists it under ENVIRONMENT,
  // so $OSTREL_WEB_LISTEN gets an entry there.
  fs.String("listen", &listen, "",
            "listen on `ADDR`: PORT, IP:PORT, [IPv6]:PORT, or *:PORT for every address (default 127.0.0.1:9096; "
            "$OSTREL_WEB_LISTEN)");
  // $STATE_DIRECTORY matches the same pattern as the other variables, so it gets an ENVIRONMENT
  // entry too, unless the page already describes it by hand.
  fs.String("state-dir", &state_dir, "",
            "keep the password hash and the TLS certificate in `DIR` (default $STATE_DIRECTORY, else ostrelctl/web "
            "in the user configuration directory; $OSTREL_WEB_STATE_DIR)");
  fs.String("tls", &tls, "",
            "serve HTTPS: `MODE` auto, on or off; auto is on unless the listen address is a loopback one (default "
            "auto; $OSTREL_WEB_TLS)");
  fs.String("tls-cert", &cert, "",
            "TLS certificate chain `FILE` in PEM, with --tls-key, instead of a self-signed certificate "
            "($OSTREL_WEB_TLS_CERT)");
  fs.String("tls-key", &key, "", "TLS private key `FILE` in PEM ($OSTREL_WEB_TLS_KEY)");
  fs.String("allow-host", &allow, "",
            "also accept these host `names`, separated by commas or spaces, in the Host header; on a network "
            "address only they, loopback names and IP addresses are then accepted ($OSTREL_WEB_ALLOW_HOST)");
  fs.String("password-file", &password_file, "",
            "take the password in plain text from `FILE`, such as a Docker secret, instead of the stored hash "
            "($OSTREL_WEB_PASSWORD_FILE)");
  return notYet(c, fs, a);
}

}  // namespace ostrelctl
