/*
 * With --json writes c.raw; otherwise runs write into aligned columns and flushes them.
 */
#include "ostrelctl/show.hpp"

namespace ostrelctl {

base::Status show(cli& c, const std::function<void(Writer&)>& write) {
  if (c.json) return writeJSON(*c.stdout_, c.raw);
  Columns cols(*c.stdout_);
  write(cols);
  return cols.flush();
}

}  // namespace ostrelctl
