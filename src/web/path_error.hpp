#pragma once
// A failed file-system operation on a path: "op path: reason", with the
// operation, the path and errno kept testable.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace web {

struct PathError {
  std::string op;
  std::string path;
  int code = 0;
};

base::Error pathError(std::string_view op, const std::string& path, int code);

}  // namespace web
