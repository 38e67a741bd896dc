#pragma once
// The completion protocol: `ostrelctl __complete WORD...`.

#include "ostrelctl/cli.hpp"

namespace ostrelctl {

void completeWords(cli& c, const Args& words);

}  // namespace ostrelctl
