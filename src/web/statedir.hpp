#pragma once
// The gateway's private state directory: it must exist, belong to the user
// running the gateway (or be handed over by root), be reached through no
// symbolic link of a third user, and be closed to group and others.

#include <string>

#include "base/error.hpp"
#include "web/logf.hpp"

namespace web {

// Creates the directory with its parents (0700) and secures it. `log` may be
// empty: a corrected mode is then not reported.
base::Status prepareStateDir(const std::string& dir, const LogFunc& log = nullptr);
base::Status securePrivateDir(const std::string& dir, const LogFunc& log);
// Creates a folder inside the state directory (0700, with its parents) and
// hands it to the state directory's owner when running as root.
base::Status makeDir(const std::string& dir);

// As root, gives `path` the owner and group of its folder (unless that folder
// belongs to root), so that files the gateway makes for a user stay theirs.
base::Status adoptOwner(const std::string& path);

// mkdir -p with mode 0700 for the folders it creates.
base::Status makeDirs(const std::string& dir);

}  // namespace web
