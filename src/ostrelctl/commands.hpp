/*
 * Declares the handler of each entry in the command table; every one has the signature of
 * `command::run`, taking the run's state, the flag set it declares its flags into, and the words
 * after the command name. Completion learns a handler's flags by running it with "-h" against a
 * silent state, so flags must be declared before the handler parses.
 */
#pragma once
// The handlers of the command table.

#include "ostrelctl/cli.hpp"

namespace ostrelctl {

// Each handler returns a `base::Status`, which `cli::exit` turns into the exit status.
base::Status cmdStatus(cli& c, FlagSet& fs, const Args& args);
base::Status cmdGroups(cli& c, FlagSet& fs, const Args& args);
base::Status cmdProfiles(cli& c, FlagSet& fs, const Args& args);
base::Status cmdConnect(cli& c, FlagSet& fs, const Args& args);
base::Status cmdDisconnect(cli& c, FlagSet& fs, const Args& args);
base::Status cmdToggle(cli& c, FlagSet& fs, const Args& args);
base::Status cmdTun(cli& c, FlagSet& fs, const Args& args);
base::Status cmdProxy(cli& c, FlagSet& fs, const Args& args);
base::Status cmdRoutes(cli& c, FlagSet& fs, const Args& args);
base::Status cmdRoute(cli& c, FlagSet& fs, const Args& args);
base::Status cmdTest(cli& c, FlagSet& fs, const Args& args);
base::Status cmdJobs(cli& c, FlagSet& fs, const Args& args);
base::Status cmdJob(cli& c, FlagSet& fs, const Args& args);
base::Status cmdCancel(cli& c, FlagSet& fs, const Args& args);
base::Status cmdClear(cli& c, FlagSet& fs, const Args& args);
base::Status cmdLive(cli& c, FlagSet& fs, const Args& args);
base::Status cmdTraffic(cli& c, FlagSet& fs, const Args& args);
base::Status cmdLogs(cli& c, FlagSet& fs, const Args& args);
base::Status cmdImport(cli& c, FlagSet& fs, const Args& args);
base::Status cmdSub(cli& c, FlagSet& fs, const Args& args);
base::Status cmdGroup(cli& c, FlagSet& fs, const Args& args);
base::Status cmdProfile(cli& c, FlagSet& fs, const Args& args);
base::Status cmdSettings(cli& c, FlagSet& fs, const Args& args);
base::Status cmdBackup(cli& c, FlagSet& fs, const Args& args);
base::Status cmdRulesets(cli& c, FlagSet& fs, const Args& args);
base::Status cmdGeo(cli& c, FlagSet& fs, const Args& args);
base::Status cmdRestart(cli& c, FlagSet& fs, const Args& args);
base::Status cmdShutdown(cli& c, FlagSet& fs, const Args& args);
base::Status cmdWeb(cli& c, FlagSet& fs, const Args& args);
base::Status cmdKeygen(cli& c, FlagSet& fs, const Args& args);
base::Status cmdCall(cli& c, FlagSet& fs, const Args& args);
// Takes exactly one positional, the shell name, and prints that shell's embedded script.
base::Status cmdCompletion(cli& c, FlagSet& fs, const Args& args);
base::Status cmdVersion(cli& c, FlagSet& fs, const Args& args);

}  // namespace ostrelctl
