/*
 * Shows a message to the user in a desktop dialog when a display is set, and otherwise on standard
 * error. message_box first checks DISPLAY and WAYLAND_DISPLAY. It then builds argument lists for
 * zenity, kdialog and xmessage, and runs the first of them found on PATH as a child process,
 * waiting until it exits. When no display is set, no tool is found, or the tool does not exit with
 * status 0, the title and message are printed to standard error as "title: message".
 */
#include "updater/message_box.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

// The process environment is passed to the spawned tool, so it sees DISPLAY, WAYLAND_DISPLAY and
// the rest of ours.
extern char** environ;

namespace updater {
namespace {

using Args = std::vector<std::string>;

// True when either variable is set to a non-empty value; an empty DISPLAY counts as no display.
bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The tool's full path when an executable of that name is on PATH.
std::optional<std::string> find_on_path(std::string_view tool) {
  const char* path = std::getenv("PATH");
  // With PATH unset a fixed system list is searched instead.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH element means the working directory, so "/usr/bin::/bin" tries
    // /usr/bin/zenity, ./zenity, then /bin/zenity.
    if (dir.empty()) dir = ".";
    std::string candidate = std::string(dir) + "/" + std::string(tool);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    // Skips past the colon so the next loop pass reads the following directory; the last element
    // has no colon and ends the search above.
    dirs.remove_prefix(colon + 1);
  }
}

Args zenity_args(const std::string& title, const std::string& message, Icon icon) {
  // Maps the icon onto zenity's dialog types; anything but Error or Warning is shown as info.
  const char* mode = icon == Icon::Error     ? "--error"
                     : icon == Icon::Warning ? "--warning"
                                             : "--info";
  // The message is plain text: file names may hold markup characters.
  return {"zenity", mode, "--no-markup", "--title=" + title, "--text=" + message};
}

Args kdialog_args(const std::string& title, const std::string& message, Icon icon) {
  // kdialog names its warning box "--sorry" and its plain box "--msgbox".
  const char* mode = icon == Icon::Error     ? "--error"
                     : icon == Icon::Warning ? "--sorry"
                                             : "--msgbox";
  return {"kdialog", "--title", title, mode, message};
}

Args xmessage_args(const std::string& title, const std::string& message, int default_button) {
  Args args{"xmessage", "-title", title, "-center", "-buttons", "OK:0"};
  // Only button 0 exists, so only that value marks OK as the default that Enter presses.
  if (default_button == 0) {
    args.insert(args.end(), {"-default", "OK"});
  }
  args.push_back(message);
  return args;
}

// Runs the tool at path with args, its standard output kept off ours, and
// waits for it; false unless it ended with success. A tool that cannot reach
// the display fails, and the message must not be lost then.
bool run_tool(const std::string& path, const Args& args) {
  std::vector<char*> argv;
  // The pointers point into args, which stays alive until the child has been waited for.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  // A wait cut short by a signal is retried; any other wait failure counts as the tool failing.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool show_with_tool(const std::string& title, const std::string& message, Icon icon,
                    int default_button) {
  // The order of this table is the order of preference.
  const std::pair<const char*, Args> tools[] = {
      {"zenity", zenity_args(title, message, icon)},
      {"kdialog", kdialog_args(title, message, icon)},
      {"xmessage", xmessage_args(title, message, default_button)},
  };
  for (const auto& [tool, args] : tools) {
    // Only the first tool found is run, and its result is final: a failing zenity does not lead on
    // to kdialog.
    if (auto path = find_on_path(tool)) return run_tool(*path, args);
  }
  return false;
}

}  // namespace

void message_box(const std::string& title, const std::string& message, DialogKind /*kind*/,
                 Icon icon, int default_button) {
  // Flushing first keeps earlier output ahead of the dialog or the standard error line.
  std::fflush(stdout);
  if (has_display() && show_with_tool(title, message, icon, default_button)) return;
  std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
}

}  // namespace updater
