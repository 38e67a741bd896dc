#pragma once

#include <string>

namespace updater {

// Starts the program at path, if this user may execute it, as a process of
// its own session with the same environment and working directory and its
// standard streams on /dev/null, and does not wait for it. Whether it
// started is not reported: the update is complete either way.
void start_detached(const std::string& path);

}  // namespace updater
