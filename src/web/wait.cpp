/*
 * Suspends a coroutine until a steady-clock time or until any of several contexts ends, without
 * blocking its executor's thread. The end of each context posts a cancel of the shared timer back
 * to that executor. The posted cancel holds the timer only weakly, so one arriving after the wait
 * returned finds nothing to cancel. The registrations are stopped as soon as the wait completes.
 */
#include "web/wait.hpp"

#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace web {

namespace asio = boost::asio;

asio::awaitable<bool> sleepUntil(base::Clock::time_point when, std::vector<base::Context> ctxs) {
  for (const auto& c : ctxs)
    if (c.done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, when);
  // A context may end on any thread; the timer is only touched on ours.
  std::vector<base::Registration> regs;
  for (const auto& c : ctxs)
    regs.push_back(c.on_done([ex, weak = std::weak_ptr(timer)] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    }));
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  for (auto& r : regs) r.stop();
  // The contexts are checked again because a cancel and an expiry both simply end the wait.
  for (const auto& c : ctxs)
    if (c.done()) co_return false;
  co_return true;
}

asio::awaitable<bool> sleep(base::Context ctx, base::Clock::duration d) {
  std::vector<base::Context> one{std::move(ctx)};
  co_return co_await sleepUntil(base::Clock::now() + d, std::move(one));
}

}  // namespace web
