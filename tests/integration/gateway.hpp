#pragma once
// ostrelctl web as a running process against a simulator, with curl and raw
// sockets as its clients.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child.hpp"
#include "proc.hpp"

namespace testing_proc {

using Env = std::map<std::string, std::string>;

// A loopback port that was free a moment ago.
int freePort();
// A TCP connection from a chosen loopback address, or -1.
int connectFrom(const std::string& source, int port);
// Whether the server closed the connection within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit);

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::chrono::milliseconds took{};
  std::string header(const std::string& name) const;
};

// The text of the string member `name` of a JSON object, found by pattern.
std::string member(const std::string& json, const std::string& name);

struct Signin {
  std::string cookie;  // "ostrel_web=..."
  std::string csrf;
};

class Gateway {
 public:
  Gateway(const SimFixture& sim, std::vector<std::string> flags = {}, Env more = {});

  std::string url(const std::string& path) const;
  Reply curl(std::vector<std::string> args, const std::string& path) const;
  Reply login(const std::string& pw, std::vector<std::string> more = {}) const;
  Signin signIn() const;
  // curl arguments that send the session.
  static std::vector<std::string> with(const Signin& s, std::vector<std::string> more = {});

  Child& child() { return *child_; }
  int port() const { return port_; }
  const std::string& state() const { return state_; }
  const Env& env() const { return env_; }
  std::string password;

 private:
  int port_;
  bool tls_ = false;
  std::string state_;
  Env env_;
  std::unique_ptr<Child> child_;
};

}  // namespace testing_proc
