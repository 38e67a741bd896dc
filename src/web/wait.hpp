#pragma once
// Waiting on the I/O thread for a time or for the end of contexts, whichever
// comes first, without blocking the thread.

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"

namespace web {

// True when `when` passed; false as soon as one of the contexts has ended.
boost::asio::awaitable<bool> sleepUntil(base::Clock::time_point when,
                                        std::vector<base::Context> ctxs);
// Waits `d` or until `ctx` ends, whichever comes first; true when `d` passed.
boost::asio::awaitable<bool> sleep(base::Context ctx, base::Clock::duration d);

}  // namespace web
