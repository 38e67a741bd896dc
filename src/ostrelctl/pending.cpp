// Commands whose handlers are still to come: they parse and report that.

#include "ostrelctl/commands.hpp"

namespace ostrelctl {

namespace {

base::Status notYet(cli& c, FlagSet& fs, const Args& args) {
  if (auto pos = c.parse(fs, args, 0, -1); !pos) return base::fail(pos.error());
  return base::fail(makeFailure(std::string(c.cmd->name) + " is not available in this build yet"));
}

}  // namespace

base::Status cmdStatus(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdGroups(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdProfiles(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdConnect(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdDisconnect(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdToggle(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdTun(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdProxy(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdRoutes(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdRoute(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdTest(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdJobs(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdJob(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdCancel(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdClear(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdLive(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdTraffic(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdLogs(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdImport(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdSub(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdGroup(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdProfile(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdSettings(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdBackup(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdRulesets(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdGeo(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdRestart(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdShutdown(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdWeb(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdKeygen(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }
base::Status cmdCompletion(cli& c, FlagSet& fs, const Args& args) { return notYet(c, fs, args); }

}  // namespace ostrelctl
