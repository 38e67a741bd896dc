#pragma once
// A file that appears complete or not at all and never replaces another:
// written under a temporary name beside it, then hard-linked into place.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrelctl {

// The target already exists (returned as is, for the caller to phrase).
extern const base::Error kFileExists;

// Creates `path` with exactly mode 0600 holding `data`. On any failure no
// file is left behind and an existing file is untouched.
base::Status writeNewFile(const std::string& path, std::string_view data);

}  // namespace ostrelctl
