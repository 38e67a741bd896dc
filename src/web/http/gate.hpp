#pragma once
// A counting gate on the I/O thread: at most `capacity` holders at once;
// acquire waits in arrival order until a slot frees or the context ends.

#include <cstddef>
#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace web::http {

namespace asio = boost::asio;

class Gate {
 public:
  // Gives its slot back when destroyed.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(Gate* gate) : gate_(gate) {}
    Slot(Slot&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        reset();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    ~Slot() { reset(); }
    void reset() {
      if (gate_) std::exchange(gate_, nullptr)->release();
    }

   private:
    Gate* gate_ = nullptr;
  };

  Gate(asio::any_io_executor ex, std::size_t capacity);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Fails with the context's error when it ends before a slot is free.
  asio::awaitable<base::Status> acquire(const base::Context& ctx);
  asio::awaitable<base::Result<Slot>> enter(const base::Context& ctx);
  bool try_acquire();
  void release();
  std::size_t available() const { return free_; }

 private:
  struct Waiter;
  asio::any_io_executor ex_;
  std::size_t free_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace web::http
