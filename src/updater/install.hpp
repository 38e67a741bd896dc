#pragma once

#include <string>

#include "updater/paths.hpp"

namespace updater {

// Moves the file or directory tree source over destination, file by file:
// each file replaces its namesake in one step and becomes rwxr-xr-x. The
// source's directories are left behind and empty ones are not carried over.
// Stops at the first failure, leaving what was moved so far in place.
Status mv(const std::string& source, const std::string& destination);

// Unlinks every file that matches the glob pattern ("*" also matches a
// leading dot); directories and failures are passed over.
void remove_all(const std::string& pattern);

// Removes path with everything below it, as far as it can.
void remove_tree(const std::string& path);

}  // namespace updater
