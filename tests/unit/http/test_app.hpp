#pragma once
// The handlers the server tests drive, with what they observed.

#include <atomic>
#include <mutex>
#include <string>

#include "web/http/handler.hpp"
#include "web/http/static_content.hpp"
#include "web/http/worker_pool.hpp"

namespace web::http::test {

struct TestApp {
  TestApp();
  ~TestApp();
  Handler handler();

  StaticContent files;
  WorkerPool pool{2};
  std::string upload_path;           // where /upload stores the body, in a folder of its own
  std::atomic<bool> release{false};  // lets /stream send its second line
  std::atomic<int> ctx_ended{0};     // /slow handlers that saw their context end
  std::atomic<int> slow_started{0};
  std::atomic<int> active{0}, max_active{0}, held{0};  // /hold
  std::atomic<int> big_failed{0};                      // /big answers whose write failed
  std::atomic<long> bounded_failed_after{-1};          // ms until /bounded's write failed
};

}  // namespace web::http::test
