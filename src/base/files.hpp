#pragma once
// Files: whole reads and atomic writes.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

Result<std::string> read_file(const std::string& path);
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace base
