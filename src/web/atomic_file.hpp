#pragma once
// Private files written atomically: readers see the old file or the new one,
// never a part, and a failed write leaves no temporary file behind.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace web {

// Writes `bytes` to a new file named `prefix` + random suffix beside `path`
// (mode 0600), flushes it to stable storage, hands it to the folder's owner
// when running as root, and renames it over `path`.
base::Status writeFileAtomic(const std::string& path, std::string_view prefix,
                             std::string_view bytes);

// The whole file; errors read "open PATH: reason" or "read PATH: reason".
base::Result<std::string> readFile(const std::string& path);

}  // namespace web
