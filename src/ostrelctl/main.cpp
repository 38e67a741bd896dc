// ostrelctl: controls Ostrel through the Ostrel API.

#include <malloc.h>

#include <cstdlib>

#include "ostrelctl/cli.hpp"

int main(int argc, char** argv) {
  // Transfers reuse buffers of a few MiB per chunk; without these the
  // allocator maps and unmaps each one, and page faults dominate a backup.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  ostrelctl::Args args(argv + 1, argv + argc);
  ostrelctl::FdReader in(0);
  ostrelctl::FdWriter out(1), err(2);
  return ostrelctl::run(args, in, out, err, [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
}
