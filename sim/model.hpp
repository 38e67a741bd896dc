#pragma once
// The simulated Ostrel's state and its answers to the API's operations.

#include <mutex>
#include <string>

#include "sim/server.hpp"

namespace sim {

class Model {
 public:
  Model();
  Reply handle(const Request& req);

 private:
  std::mutex mu_;
  std::string instance_;
};

}  // namespace sim
