/*
 * Runs a program with standard input from /dev/null and its standard output and error on pipes, so
 * a test can read both while the program keeps running, and on destruction kills and reaps it.
 * Every read goes through waitUntil: waitOut, waitErr, drain and wait only pass it a different
 * condition, and it appends what arrives to the public out and err strings. Each pipe is closed
 * and its descriptor set to -1 once it reaches end of file. wait reads both pipes to their end
 * before it reaps the process. The destructor reads for up to one more second and fails the
 * running test when standard error holds a sanitizer report.
 */
#include "child.hpp"
#include "proc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>

namespace testing_proc {

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below still give the
  // child descriptors 1 and 2, because dup2 clears close-on-exec on the new descriptor.
  if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::map<std::string, std::string> vars = env;
  // The write end is the very pipe the child gets as descriptor 2, so its fstat device and inode
  // are the ones the child sees on its standard error.
  if (auto it = vars.find("JOURNAL_STREAM"); it != vars.end() && it->second == "@stderr") {
    struct stat st {};
    ::fstat(err_pipe[1], &st);
    it->second = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  int rc = testing_proc::spawnProgram(&pid_, program, args, vars, &fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // spawnProgram returns an errno value rather than setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
}

namespace {

// UBSan in g++'s ASan builds writes to standard error whatever log_path
// says, and a long-running child's last words are read by no test.
bool sanitizerReport(const std::string& err) {
  // Plain substring marks, so a report anywhere in the collected standard error counts.
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                           ": runtime error: "}) {
    if (err.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Child::~Child() {
  // pid_ is still positive only when wait() has not reaped the child.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Collects the child's last output, so a sanitizer report written as it dies is still seen.
  drain(std::chrono::seconds(1));
  if (sanitizerReport(err)) ADD_FAILURE() << "sanitizer report from a child:\n" << err;
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Child::waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Ends with false when time is up, or when both pipes are closed and `done` still does not
    // hold.
    if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(left.count()));
    int* fd[2] = {&out_fd_, &err_fd_};
    std::string* to[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      // A hang-up also sets revents; the read then returns 0 (or fails) and that stream is closed.
      ssize_t n = ::read(*fd[i], buf, sizeof buf);
      if (n > 0) {
        to[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(*fd[i]);
        *fd[i] = -1;
      }
    }
  }
  return true;
}

bool Child::waitOut(const std::string& text, std::chrono::milliseconds limit) {
  return waitUntil(limit, [&] { return out.find(text) != std::string::npos; });
}

bool Child::waitErr(const std::string& text, std::chrono::milliseconds limit) {
  return waitUntil(limit, [&] { return err.find(text) != std::string::npos; });
}

// The condition never holds, so this reads for the whole of `d` unless both pipes close first.
void Child::drain(std::chrono::milliseconds d) { waitUntil(d, [] { return false; }); }

void Child::signal(int sig) { ::kill(pid_, sig); }

int Child::wait(std::chrono::milliseconds limit) {
  // Reading to end of file comes first, so a child that fills a pipe cannot block before it exits;
  // the reap below has its own `limit`, so a call can take up to twice that time.
  waitUntil(limit, [&] { return out_fd_ < 0 && err_fd_ < 0; });
  int status = 0;
  auto until = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // Returns -1 and keeps pid_, so the destructor still kills and reaps the child.
    if (std::chrono::steady_clock::now() > until) return -1;
    ::usleep(10000);
  }
  pid_ = -1;
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testing_proc
