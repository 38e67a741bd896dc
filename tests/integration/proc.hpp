#pragma once
// Runs the built ostrelctl as a process against an in-process simulator.

#include <spawn.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/model.hpp"
#include "sim/server.hpp"

namespace testing_proc {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Starts `program` with `args` and exactly the environment `env`; returns
// posix_spawn's result.
int spawnProgram(pid_t* pid, const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const posix_spawn_file_actions_t* fa);

// Runs `program` with `args`, exactly the environment `env`, and `input` on
// standard input (closed when empty).
Outcome runProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& input = "");

// A simulator on an ephemeral port with a fresh key, and a key file for it.
class SimFixture {
 public:
  explicit SimFixture(sim::ModelOptions options = {});
  ~SimFixture();
  sim::Server& server() { return *server_; }
  sim::Model& model() { return *model_; }
  const std::string& addr() const { return addr_; }
  const std::string& keyText() const { return key_text_; }
  const std::string& keyFile() const { return key_file_; }
  const std::string& dir() const { return dir_; }
  // The environment that points ostrelctl at this simulator.
  std::map<std::string, std::string> env() const;
  Outcome ctl(const std::vector<std::string>& args, const std::string& input = "") const;
  // Runs ostrelctl on a pseudo-terminal, types `typed` `think` after its
  // question ("[y/N] ") shows, and returns everything the terminal showed.
  Outcome onTerminal(const std::vector<std::string>& args, const std::string& typed,
                     std::chrono::milliseconds think = {}) const;
  // Fixed answers for "METHOD /path" or "/path": a 200 with `body`, or any reply.
  void answer(const std::string& path, const std::string& body);
  void reply(const std::string& path, sim::Reply r);
  // Turns other switches (delays, closing); canned answers stay.
  void change(const std::function<void(sim::Switches&)>& f);
  // The envelopes that reached the simulator since the last call.
  std::vector<std::string> takeRequests();
  // Takes the server away (its connections close, new ones are refused)
  // and brings it back on the same address, with the same state.
  void stopServer();
  void startServer();

 private:
  std::string dir_;
  std::string key_text_;
  ostrel::Key key_;
  std::string key_file_;
  std::string addr_;
  std::unique_ptr<sim::Model> model_;
  std::unique_ptr<sim::Server> server_;
  sim::Switches switches_;
};

}  // namespace testing_proc
