// ostrelctl-man TEMPLATE OUTPUT: writes a manual page, its placeholders
// filled from the command table (run by the build, not installed).

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "ostrelctl/man_page.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ostrelctl-man TEMPLATE OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "ostrelctl-man: cannot read %s\n", argv[1]);
    return 1;
  }
  auto page = ostrelctl::manPage(text.str());
  if (!page) {
    std::fprintf(stderr, "ostrelctl-man: %s: %s\n", argv[1], page.error().text().c_str());
    return 1;
  }
  if (auto st = base::write_file_atomic(argv[2], *page, 0644); !st) {
    std::fprintf(stderr, "ostrelctl-man: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
