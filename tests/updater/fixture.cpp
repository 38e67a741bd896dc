#include "fixture.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace updater_test {
namespace {

// PPMd: a method the zip format defines but the updater's reader does not decode.
constexpr std::uint16_t kUnreadableMethod = 98;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

zip_int64_t add_entry(zip_t* archive, const Entry& entry) {
  if (entry.kind == Entry::Kind::directory) return zip_dir_add(archive, entry.name.c_str(), 0);
  zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
  check(source != nullptr, "zip source");
  const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) zip_source_free(source);
  check(index >= 0, "add " + entry.name);
  const auto i = static_cast<zip_uint64_t>(index);
  switch (entry.kind) {
    case Entry::Kind::encrypted:
      check(zip_file_set_encryption(archive, i, ZIP_EM_AES_256, "secret") == 0, "encrypt");
      break;
    case Entry::Kind::corrupt:
    case Entry::Kind::unsupported:
      check(zip_set_file_compression(archive, i, ZIP_CM_STORE, 0) == 0, "store");
      break;
    default:
      break;
  }
  return index;
}

void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Changes the archive's bytes after libzip wrote them, for the entry kinds
// that libzip will not produce by itself.
void damage(std::string& bytes, const Entry& entry) {
  if (entry.kind == Entry::Kind::corrupt) {
    const std::size_t at = bytes.find(entry.content);
    check(at != std::string::npos && !entry.content.empty(), "find data of " + entry.name);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  } else if (entry.kind == Entry::Kind::unsupported) {
    // The name follows the local header at 30 and the central header at 46;
    // the method sits at 8 and 10 in them.
    for (std::size_t at = bytes.find(entry.name); at != std::string::npos;
         at = bytes.find(entry.name, at + 1)) {
      if (at >= 30 && bytes.compare(at - 30, 4, "PK\3\4") == 0) {
        put_u16(bytes, at - 30 + 8, kUnreadableMethod);
      }
      if (at >= 46 && bytes.compare(at - 46, 4, "PK\1\2") == 0) {
        put_u16(bytes, at - 46 + 10, kUnreadableMethod);
      }
    }
  }
}

}  // namespace

void make_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  check(archive != nullptr, "create " + path.string());
  for (const Entry& entry : entries) add_entry(archive, entry);
  check(zip_close(archive) == 0, "write " + path.string());
  std::string bytes = read_file(path);
  for (const Entry& entry : entries) damage(bytes, entry);
  write_file(path, bytes);
}

void write_file(const fs::path& path, const std::string& content, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  check(in.good(), "read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_directory()) {
      files[name + "/"] = "";
    } else {
      files[name] = read_file(entry.path());
    }
  }
  return files;
}

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  root_ = pattern;
  fs::create_directory(install());
  fs::create_directory(tools());
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void Sandbox::add_dialog_tool(const std::string& name, int status) const {
  // NUL-separated, since the message holds line feeds.
  write_file(tools() / name,
             "#!/bin/sh\nprintf '%s\\0' \"${0##*/}\" \"$@\" > '" + (root_ / "dialog").string() +
                 "'\nexit " + std::to_string(status) + "\n",
             fs::perms(0755));
}

std::vector<std::string> Sandbox::dialog_call() const {
  std::vector<std::string> call;
  if (!fs::exists(root_ / "dialog")) return call;
  const std::string recorded = read_file(root_ / "dialog");
  std::size_t start = 0;
  for (std::size_t end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1) {
    call.push_back(recorded.substr(start, end - start));
  }
  return call;
}

Outcome Sandbox::run(const std::vector<std::string>& env) const {
  const fs::path out = root_ / "stdout";
  const fs::path err = root_ / "stderr";
  // A sanitized test run's settings reach the updater too.
  std::vector<std::string> vars = env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) vars.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (const std::string& var : vars) envp.push_back(const_cast<char*>(var.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (out_fd < 0 || err_fd < 0 || null_fd < 0 || ::chdir(install().c_str()) != 0) _exit(126);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    char* argv[] = {const_cast<char*>("updater"), nullptr};
    ::execve(UPDATER_PATH, argv, envp.data());
    _exit(127);
  }
  int status = 0;
  check(::waitpid(pid, &status, 0) == pid, "wait");
  Outcome result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

Outcome Sandbox::run() const {
  return run({"PATH=" + tools().string(), "DISPLAY=:99"});
}

}  // namespace updater_test
