/*
 * Turns --group, --name and positional profile IDs into a selection: every profile of one group,
 * optionally filtered by name, or a list of profile IDs. Mixing --group with IDs, giving neither,
 * or giving --name without --group are usage errors.
 */
#include "ostrel/selection.hpp"

#include "ostrelctl/args.hpp"
#include "ostrelctl/cli.hpp"

namespace ostrelctl {

base::Result<ostrel::Selection> cli::selection(const optInt& group, const std::string& name, const Args& args) {
  if (group.set_ && !args.empty())
    return base::fail(makeUsageError("give --group or profile IDs, not both", cmd));
  if (group.set_) return ostrel::SelectGroup(group.v, name);
  if (args.empty()) return base::fail(makeUsageError("give --group or profile IDs", cmd));
  if (!name.empty()) return base::fail(makeUsageError("--name goes with --group", cmd));
  auto ids = parseIDs(args);
  if (!ids) return base::fail(makeUsageError(ids.error().text(), cmd));
  return ostrel::SelectProfiles(std::vector<std::int64_t>(ids->begin(), ids->end()));
}

}  // namespace ostrelctl
