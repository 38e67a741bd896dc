// updater: installs the update archive that Ostrel downloaded into its
// installation directory (the working directory) and starts Ostrel again.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "updater/install.hpp"
#include "updater/launch.hpp"
#include "updater/message_box.hpp"
#include "updater/unpack.hpp"

namespace updater {
namespace {

constexpr const char* kArchive = "./Ostrel.zip";
constexpr const char* kScratch = "Ostrel_update";
constexpr const char* kNewInstallation = "./Ostrel_update/Ostrel";
constexpr const char* kProgram = "./Ostrel";

int fail(const std::string& message) {
  message_box("Ostrel Updater", message, DialogKind::Ok, Icon::Error, 0);
  return 1;
}

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// The working directory is only checked for: every path used is relative.
Status check_working_directory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(std::string(std::strerror(errno)));
    buffer.resize(buffer.size() + 4096);
  }
  return {};
}

int run() {
  if (!exists(kArchive)) return fail("No update");
  std::printf("updating from %s\n", kArchive);
  if (auto cwd = check_working_directory(); !cwd) {
    return fail("Failed to get working directory: " + cwd.error());
  }
  remove_tree("./usr");  // left by an older installation layout
  remove_tree(kScratch);
  if (!unpack(kArchive, kScratch)) return fail("Failed to extract zip");
  remove_all("./*.dll");
  remove_all("./*.dmp");
  if (!exists(kNewInstallation)) return fail("Ostrel_update/Ostrel does not exist");
  if (auto moved = mv(kNewInstallation, "./"); !moved) {
    // The archive stays, so running the updater again repeats the update.
    return fail(
        "Update failed. Please close the running instance and run the updater again.\nError: " +
        moved.error());
  }
  remove_tree(kArchive);
  remove_tree(kScratch);
  start_detached(kProgram);
  return 0;
}

}  // namespace
}  // namespace updater

int main() {
  return updater::run();
}
