#pragma once
// A few threads for blocking work (API calls, password hashing, fsync). A
// handler awaits the result; the coroutine resumes on its own executor, so
// the I/O thread never blocks.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace web::http {

namespace asio = boost::asio;

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : pool_(threads) {}
  // Waits for the jobs already queued.
  ~WorkerPool() { pool_.join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn() on a worker; its exception, if any, is rethrown here.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
    using R = std::invoke_result_t<F&>;
    auto ex = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<R>) {
      co_await execute(ex, std::move(fn));
    } else {
      std::optional<R> out;
      // Named, not a temporary in the co_await: g++ 12 may destroy such
      // temporaries twice.
      auto job = [&out, fn = std::move(fn)]() mutable { out.emplace(fn()); };
      co_await execute(ex, std::move(job));
      co_return std::move(*out);
    }
  }

  // As run(fn), for work that returns a Result or Status: a job whose
  // context ended while it waited for a worker is skipped with its error.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(const base::Context& ctx, F fn) {
    using R = std::invoke_result_t<F&>;
    auto job = [ctx, fn = std::move(fn)]() mutable -> R {
      if (auto err = ctx.err()) return base::fail(*err);
      return fn();
    };
    co_return co_await run(std::move(job));
  }

 private:
  // A coroutine so that `job` lives in its frame until the initiation has
  // taken it: use_awaitable initiates only when awaited.
  template <class Executor, class Job>
  asio::awaitable<void> execute(Executor ex, Job job) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [this, ex](auto handler, Job& j) {
          asio::post(pool_, [handler = std::move(handler), j = std::move(j), ex]() mutable {
            std::exception_ptr e;
            try {
              j();
            } catch (...) {
              e = std::current_exception();
            }
            asio::post(ex, [handler = std::move(handler), e]() mutable { std::move(handler)(e); });
          });
        },
        asio::use_awaitable, std::ref(job));
  }

  asio::thread_pool pool_;
};

}  // namespace web::http
