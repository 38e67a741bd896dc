// ostrelctl: controls Ostrel through the Ostrel API.

#include <cstdlib>

#include "ostrelctl/cli.hpp"

int main(int argc, char** argv) {
  ostrelctl::Args args(argv + 1, argv + argc);
  ostrelctl::FdReader in(0);
  ostrelctl::FdWriter out(1), err(2);
  return ostrelctl::run(args, in, out, err, [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
}
