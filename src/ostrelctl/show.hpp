#pragma once
// `show`: a command's result as an aligned table, or with --json the body of
// the last answer (or the record the command composed into `raw`).

#include <functional>

#include "ostrelctl/cli.hpp"
#include "ostrelctl/format.hpp"

namespace ostrelctl {

base::Status show(cli& c, const std::function<void(Writer&)>& write);

// Writes formatted text to a writer whose errors surface at its flush.
template <class... A>
void out(Writer& w, fmt::format_string<A...> f, A&&... args) {
  (void)w.write(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace ostrelctl
