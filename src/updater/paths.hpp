#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

// Lexical form of a path: no "." steps, ".." steps resolved where they can
// be, no repeated or trailing separators; "" becomes ".".
std::string clean(std::string_view path);

// clean(base + "/" + name).
std::string join(std::string_view base, std::string_view name);

// Whether the clean path lies strictly below the clean directory dir.
bool is_inside(std::string_view path, std::string_view dir);

// Where the archive entry `name` unpacks below the clean directory dir: the
// clean path of it, or none when it would land on dir itself or outside it,
// or holds a NUL byte (the system would cut the path there).
std::optional<std::string> entry_path(std::string_view dir, std::string_view name);

// The path up to and including its last separator, trailing separators
// ignored; "" when it has none.
std::string dir_part(std::string_view path);

// Success, or the description of what failed.
using Status = std::expected<void, std::string>;

// Creates dir and its missing parents (an empty dir stands for the working
// directory, which exists).
Status make_dirs(const std::string& dir);

// "op path: reason", the way failures are described to the user.
std::string describe(std::string_view op, std::string_view path, int err);

}  // namespace updater
