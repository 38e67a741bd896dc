#pragma once
// A running ostrelctl whose output the test reads while it runs, for
// commands that go on until they are interrupted.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_proc {

class Child {
 public:
  // An environment value "@stderr" of JOURNAL_STREAM becomes the device and
  // inode of the child's standard error, as systemd names its journal stream.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads until standard output (or error) holds `text` or `limit` passes.
  bool waitOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool waitErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until `done` holds or `limit` passes; whether it holds.
  bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done);
  // Reads whatever arrives during `d`.
  void drain(std::chrono::milliseconds d);
  void signal(int sig);
  // Reads to the end and returns the exit status (128 + signal when killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::string out, err;

 private:
  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
};

}  // namespace testing_proc
