// The updater's check of the names in an update archive: a name it accepts
// lands strictly below the folder it unpacks into, whatever ".." steps,
// slashes, backslashes or NUL bytes the name holds; a plain relative name
// is never refused.

#include <string>

#include "fuzz_support.hpp"
#include "updater/paths.hpp"

namespace {

using fuzz::check;

// The steps of a relative path; false when one is empty, "." or "..".
bool plainSteps(std::string_view path) {
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    auto step = path.substr(start, slash - start);
    if (step.empty() || step == "." || step == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void checkBelow(std::string_view dir, std::string_view name) {
  auto path = updater::entry_path(dir, name);
  bool plain = !name.empty() && name.find('\0') == std::string_view::npos && plainSteps(name);
  if (plain)
    check(path && *path == std::string(dir) + "/" + std::string(name), "plain name refused");
  if (!path) return;
  check(path->find('\0') == std::string::npos, "NUL byte accepted");
  check(path->starts_with(std::string(dir) + "/"), "accepted name lands outside the folder");
  check(plainSteps(std::string_view(*path).substr(dir.size() + 1)), "accepted path has dot steps");
  check(updater::clean(*path) == *path, "accepted path is not clean");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  // The updater's own scratch folder (relative) and an absolute one.
  checkBelow("Ostrel_update", name);
  checkBelow("/srv/ostrel/Ostrel_update", name);
  return 0;
}
