/*
 * Runs a program as a child process with an argument list and an environment built from a map plus
 * any sanitizer settings, then collects its output and exit status, either through pipes or on a
 * pseudo-terminal. SimFixture owns a temporary directory, a random key written to a key file, a
 * simulator model, and a server that answers through that model. It remembers the address the
 * server bound, so startServer can bind that same address after stopServer. Canned replies and
 * other switches live in the fixture and are pushed to the server on every change and every start,
 * so they survive a restart.
 */
#include "proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/crypto.hpp"

namespace testing_proc {

namespace {

// Strings with the null-ended array of pointers to them that exec takes.
class CStrings {
 public:
  // Pointers are taken only after the strings sit in strings_, and copying is deleted, so each
  // pointer refers to a string this object owns. The trailing null ends the array as exec expects.
  explicit CStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (auto& s : strings_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> ptrs_;
};

// argv[0] is the program path itself; for example, program /bin/x with args {"a"} gives {"/bin/x",
// "a", null}.
CStrings argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  return CStrings(std::move(all));
}

// The sanitizers' settings of a sanitized test run reach every program the
// tests start, so that a report there halts it and is logged where the run
// looks for reports.
constexpr const char* kSanitizerSettings[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                              "TSAN_OPTIONS"};

// Only the map's entries and the sanitizer variables set in this process are passed. A map entry
// wins over an inherited one, so env {"ASAN_OPTIONS": "x"} sends only x.
CStrings envOf(const std::map<std::string, std::string>& env) {
  std::vector<std::string> all;
  for (const auto& [k, v] : env) all.push_back(k + "=" + v);
  for (const char* name : kSanitizerSettings) {
    const char* value = std::getenv(name);
    if (value && !env.contains(name)) all.push_back(std::string(name) + "=" + value);
  }
  return CStrings(std::move(all));
}

}  // namespace

int spawnProgram(pid_t* pid, const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const posix_spawn_file_actions_t* fa) {
  auto argv = argvOf(program, args);
  auto envp = envOf(env);
  // The signals the tests send end or interrupt the program as they would
  // in a terminal, whatever the test runner ignores (nohup, a background job).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // posix_spawn returns an errno value rather than -1, and pid is meaningful only when rc is 0.
  int rc = posix_spawn(pid, program.c_str(), fa, &attr, argv.get(), envp.get());
  posix_spawnattr_destroy(&attr);
  return rc;
}

Outcome runProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& input) {
  // Every pipe end is close-on-exec, so the child keeps only the copies dup2 puts on 0, 1 and 2,
  // which do not carry the flag.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  int rc = spawnProgram(&pid, program, args, env, &fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  std::size_t written = 0;
  int in_fd = in[1];
  // With no input, stdin is closed at once, so the child reads end of file instead of waiting.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  Outcome r;
  bool out_open = true, err_open = true;
  char buf[65536];
  // The loop ends only when both output pipes reach end of file. Writing stdin in the same loop
  // keeps a child that fills its output pipe before reading all its input from blocking against
  // the parent. poll skips entries whose descriptor is -1.
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    ::poll(fds, 3, -1);
    // Any event, including POLLHUP, leads to a read; a read of 0 or an error marks that pipe
    // finished.
    if (fds[0].revents) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) out_open = false; else r.out.append(buf, static_cast<std::size_t>(n));
    }
    if (fds[1].revents) {
      ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) err_open = false; else r.err.append(buf, static_cast<std::size_t>(n));
    }
    // A short write advances written and waits for the next POLLOUT. Stdin is closed after its
    // last byte or on a failed write, which shows the child its input has ended.
    if (in_fd >= 0 && fds[2].revents) {
      ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal maps to 128 plus the signal number, as shells report it: SIGTERM (15) gives
  // 143.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

SimFixture::SimFixture(sim::ModelOptions options) {
  char tmpl[] = "/tmp/ostrel-test-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  std::array<std::uint8_t, 32> bytes;
  // The text form of the 32 random bytes goes both into the key file, followed by a newline, and
  // into OSTREL_KEY in env().
  base::crypto::random_bytes(bytes);
  ostrel::Key key(bytes);
  key_text_ = key.Text();
  key_file_ = dir_ + "/api.key";
  std::ofstream(key_file_) << key_text_ << "\n";
  key_ = key;
  model_ = std::make_unique<sim::Model>(options);
  // Port 0 lets the server choose; addr_ is then replaced by what server_->address() reports, so a
  // later startServer uses the same port.
  addr_ = "127.0.0.1:0";
  startServer();
  addr_ = server_->address();
}

void SimFixture::stopServer() { server_->stop(); }

void SimFixture::startServer() {
  // The old server is destroyed before the new one is built. The handler captures this, so model_
  // must outlive server_. switches_ are sent again so canned replies survive a restart.
  server_.reset();
  server_ = std::make_unique<sim::Server>(key_, [this](const sim::Request& r) { return model_->handle(r); });
  if (!server_->start(addr_)) throw std::runtime_error("simulator did not start");
  server_->setSwitches(switches_);
}

SimFixture::~SimFixture() {
  // The error_code overload of remove_all keeps a failed removal from throwing inside the
  // destructor.
  server_->stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::map<std::string, std::string> SimFixture::env() const {
  // Only these four variables, plus sanitizer settings from envOf, reach ostrelctl. The fixed PATH
  // and the UTC time zone keep its output independent of the caller's environment.
  return {{"OSTREL_ADDR", addr_}, {"OSTREL_KEY", key_text_}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
}

Outcome SimFixture::ctl(const std::vector<std::string>& args, const std::string& input) const {
  return runProcess(OSTRELCTL_PATH, args, env(), input);
}

void SimFixture::answer(const std::string& path, const std::string& body) {
  sim::Reply r;
  // body is spliced in as raw JSON text, not quoted, so the envelope is valid JSON only if body
  // is.
  r.raw_envelope = R"({"status":200,"body":)" + body + "}";
  reply(path, std::move(r));
}

void SimFixture::reply(const std::string& path, sim::Reply r) {
  // A later reply for the same path replaces the earlier one, and the whole switches_ set is sent
  // each time.
  switches_.canned[path] = std::move(r);
  server_->setSwitches(switches_);
}

void SimFixture::change(const std::function<void(sim::Switches&)>& f) {
  f(switches_);
  server_->setSwitches(switches_);
}

std::vector<std::string> SimFixture::takeRequests() {
  std::vector<std::string> out;
  // Clearing after copying means each call returns only the requests that arrived since the
  // previous call.
  for (const auto& r : server_->requests()) out.push_back(r.envelope);
  server_->clearRequests();
  return out;
}

Outcome SimFixture::onTerminal(const std::vector<std::string>& args, const std::string& typed,
                               std::chrono::milliseconds think) const {
  // Made before the fork: the child only calls exec.
  auto argv = argvOf(OSTRELCTL_PATH, args);
  auto envp = envOf(env());
  int master = -1;
  // forkpty makes the terminal the child's stdin, stdout and stderr, so both output streams land
  // in r.out and r.err stays empty.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  // Status 127 marks a failed exec; _exit skips the atexit handlers and stdio buffers copied from
  // the parent.
  if (pid == 0) {
    ::execve(OSTRELCTL_PATH, argv.get(), envp.get());
    ::_exit(127);
  }
  Outcome r;
  bool answered = false;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Twenty seconds without output ends the loop, so a hung prompt fails the test instead of
    // blocking it.
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    r.out.append(buf, static_cast<std::size_t>(n));
    // The prompt is searched in all the output so far, since it may arrive split across reads, and
    // the answer is typed only once.
    if (!answered && r.out.find("[y/N] ") != std::string::npos) {
      std::this_thread::sleep_for(think);
      (void)!::write(master, typed.data(), typed.size());
      answered = true;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace testing_proc
