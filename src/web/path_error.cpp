/*
 * Builds an "op path: reason" error from errno `code`, with the system error as cause and a
 * PathError attached.
 */
#include "web/path_error.hpp"

namespace web {

base::Error pathError(std::string_view op, const std::string& path, int code) {
  base::Error sys = base::sys_error(code);
  return base::Error::with(PathError{std::string(op), path, code},
                           fmt::format("{} {}: {}", op, path, sys.text()), &sys);
}

}  // namespace web
