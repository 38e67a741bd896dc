#include "ostrelctl/complete.hpp"

namespace ostrelctl {

void completeWords(cli& c, const Args&) { (void)c.stdout_->write(":4\n"); }

}  // namespace ostrelctl
