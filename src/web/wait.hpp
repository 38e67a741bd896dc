#pragma once
// Waiting on the I/O thread for a time or for the end of contexts, whichever
// comes first, without blocking the thread.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"

namespace web {

// True when `when` passed; false as soon as one of the contexts has ended.
boost::asio::awaitable<bool> sleepUntil(base::Clock::time_point when,
                                        std::vector<base::Context> ctxs);

}  // namespace web
