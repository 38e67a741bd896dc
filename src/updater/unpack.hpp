#pragma once

#include <string>

namespace updater {

// Unpacks the zip archive at archive below dir, entry by entry. An entry
// that cannot be unpacked (unsupported, unreadable, or naming a path outside
// dir) is left out and reported as "BAD ERROR" on standard output. False
// when the archive itself cannot be read.
bool unpack(const std::string& archive, const std::string& dir);

}  // namespace updater
