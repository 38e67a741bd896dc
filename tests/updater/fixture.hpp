#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

struct Entry {
  enum class Kind {
    file,
    directory,
    encrypted,    // AES-256, password unknown to the updater
    corrupt,      // stored, one byte of its data changed so its checksum fails
    unsupported,  // stored, then marked as compressed with a method nobody reads here
  };
  std::string name;
  std::string content;
  Kind kind = Kind::file;
};

// Writes a zip archive of entries to path with libzip.
void make_zip(const fs::path& path, const std::vector<Entry>& entries);

void write_file(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644));
std::string read_file(const fs::path& path);
unsigned mode_of(const fs::path& path);

// Every file below dir (relative path → content); directories as "name/".
std::map<std::string, std::string> snapshot(const fs::path& dir);

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// A scratch root holding an installation folder and a folder of stand-in tools.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return root_; }
  fs::path install() const { return root_ / "inst"; }
  fs::path tools() const { return root_ / "tools"; }
  fs::path archive() const { return install() / "Ostrel.zip"; }

  // Puts a dialog tool of that name into tools() that records its arguments
  // and exits with status.
  void add_dialog_tool(const std::string& name, int status = 0) const;
  // The recorded call: the tool's name, then its arguments; empty when no tool ran.
  std::vector<std::string> dialog_call() const;

  // Runs the updater in install() with exactly env as its environment.
  Outcome run(const std::vector<std::string>& env) const;
  // With a display and only the stand-in tools on PATH.
  Outcome run() const;

 private:
  fs::path root_;
};

}  // namespace updater_test
