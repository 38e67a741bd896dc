#pragma once
// `show`: a command's result as an aligned table, or with --json the body of
// the last answer (or the record the command composed into `raw`).

#include <functional>
#include <type_traits>

#include "ostrelctl/cli.hpp"
#include "ostrelctl/format.hpp"

namespace ostrelctl {

base::Status show(cli& c, const std::function<void(Writer&)>& write);

// Opens the client and runs one operation with it, `call(client, ctx)`,
// returning what the operation returns.
template <class Call>
auto withClient(cli& c, Call&& call)
    -> std::invoke_result_t<Call&, ostrel::Client&, const base::Context&> {
  auto opened = c.open();
  TRY(opened);
  auto& [client, ctx] = *opened;
  return call(*client, ctx);
}

// What most commands do: open the client, run one operation and show its
// result with `write(w, result)`.
template <class Call, class Write>
base::Status fetchAndShow(cli& c, Call&& call, Write&& write) {
  auto result = withClient(c, call);
  TRY(result);
  return show(c, [&](Writer& w) { write(w, *result); });
}

// Writes formatted text to a writer whose errors surface at its flush.
template <class... A>
void out(Writer& w, fmt::format_string<A...> f, A&&... args) {
  (void)w.write(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace ostrelctl
