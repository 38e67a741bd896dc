#include "base/context.hpp"

#include <csignal>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace base {

const Error kCanceled("context canceled");
const Error kDeadlineExceeded("context deadline exceeded");

namespace detail {

struct ValueNode {
  std::shared_ptr<const ValueNode> next;
  const void* key;
  std::any value;
};

using EndFn = std::function<void(const Error&)>;

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;  // a callback has finished
  std::atomic<bool> ended{false};
  std::optional<Error> err;
  Clock::time_point ended_at;
  std::optional<Clock::time_point> deadline;  // fixed when the state is made
  // Callbacks not yet started, in the order they came. Each stays here
  // until it starts, so that stop() can always tell "never runs" from "runs
  // or ran".
  std::map<unsigned long, EndFn> callbacks;
  unsigned long next_id = 1;
  unsigned long running = 0;  // id of the callback being run, 0 if none
  std::thread::id runner;     // the thread that ended the state
  int efd = -1;
  bool timer_armed = false;
  std::shared_ptr<CancelState> parent;
  unsigned long parent_id = 0;

  ~CancelState() {
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parent_id);
    }
    if (efd >= 0) ::close(efd);
  }

  bool deadline_passed() const { return deadline && Clock::now() >= *deadline; }

  // Ends the state once and runs its callbacks here, one by one, outside
  // the lock. A deadline that passed before a cancellation stays the reason,
  // since err() has been saying so.
  void end(const Error& why) {
    std::unique_lock lock(mu);
    if (ended.load()) return;
    ended_at = Clock::now();
    err = deadline && *deadline <= ended_at ? kDeadlineExceeded : why;
    ended.store(true);
    runner = std::this_thread::get_id();
    if (efd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
    }
    const Error reason = *err;
    while (!callbacks.empty()) {
      auto next = callbacks.extract(callbacks.begin());
      running = next.key();
      lock.unlock();
      {
        EndFn fn = std::move(next.mapped());
        fn(reason);
      }  // what it holds is gone before stop() may return
      lock.lock();
      running = 0;
      cv.notify_all();
    }
  }

  // Adds a callback, or runs it at once, on this thread, when the state is
  // done already; the state itself is left as it is. Returns its id (0 when
  // it ran at once).
  unsigned long add(EndFn fn) {
    std::unique_lock lock(mu);
    if (ended.load() || deadline_passed()) {
      Error why = ended.load() ? *err : kDeadlineExceeded;
      lock.unlock();
      fn(why);
      return 0;
    }
    unsigned long id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }
};

// One thread for every deadline that has an end callback waiting on it.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer;  // lives until exit
    return *timer;
  }
  void arm(const std::shared_ptr<CancelState>& st, Clock::time_point when) {
    if (when == Clock::time_point::max()) return;  // never comes
    std::lock_guard lock(mu_);
    // The thread sleeps until the first deadline: only a new first one
    // needs to wake it (a request's deadline usually comes after those
    // already waiting, and a wake-up per request costs two switches).
    bool first = queue_.empty() || when < queue_.top().when;
    queue_.push({when, st});
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    if (first) cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<CancelState> st;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Clock::time_point when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto st = queue_.top().st.lock();
      queue_.pop();
      if (!st) continue;
      lock.unlock();
      st->end(kDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  std::thread thread_;
};

}  // namespace detail

using detail::CancelState;

Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    stop();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Registration::~Registration() { stop(); }

bool Registration::stop() {
  if (!state_ || id_ == 0) return false;
  auto st = std::move(state_);
  unsigned long id = std::exchange(id_, 0);
  std::unique_lock lock(st->mu);
  if (st->callbacks.erase(id)) return true;
  // It has started: wait until it has finished, unless it runs on this
  // very thread and is what called us.
  if (st->runner != std::this_thread::get_id()) st->cv.wait(lock, [&] { return st->running != id; });
  return false;
}

Context Context::background() { return Context(); }

bool Context::done() const {
  if (cancel_ && cancel_->ended.load()) return true;
  auto d = deadline();
  return d && Clock::now() >= *d;
}

std::optional<Error> Context::err() const {
  if (cancel_ && cancel_->ended.load()) {
    std::lock_guard lock(cancel_->mu);
    if (limit_ && *limit_ <= cancel_->ended_at) return kDeadlineExceeded;  // it came first
    return cancel_->err;
  }
  auto d = deadline();
  if (d && Clock::now() >= *d) return kDeadlineExceeded;
  return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> d = cancel_ ? cancel_->deadline : std::nullopt;
  if (limit_ && (!d || *limit_ < *d)) d = limit_;
  return d;
}

int Context::cancel_fd() const {
  if (!cancel_) return -1;
  std::lock_guard lock(cancel_->mu);
  if (cancel_->efd < 0)
    cancel_->efd = ::eventfd(cancel_->ended.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  return cancel_->efd;
}

Registration Context::on_done(std::function<void()> fn) const {
  Registration reg;
  if (limit_) {
    // Only a state can be ended by the timer: make one for this callback.
    // The registration keeps it alive.
    Context plain = *this;
    plain.limit_.reset();
    auto [ended_by_deadline, unused] = with_deadline(plain, *limit_);
    return ended_by_deadline.on_done(std::move(fn));
  }
  if (!cancel_) return reg;
  if (cancel_->deadline) {
    std::unique_lock lock(cancel_->mu);
    if (!cancel_->timer_armed && !cancel_->ended.load()) {
      cancel_->timer_armed = true;
      lock.unlock();
      detail::DeadlineTimer::instance().arm(cancel_, *cancel_->deadline);
    }
  }
  reg.id_ = cancel_->add([fn = std::move(fn)](const Error&) { fn(); });
  if (reg.id_) reg.state_ = cancel_;
  return reg;
}

const std::any* Context::value(const void* key) const {
  for (const detail::ValueNode* n = values_.get(); n; n = n->next.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

namespace {

std::shared_ptr<CancelState> child_state(const std::shared_ptr<CancelState>& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto st = std::make_shared<CancelState>();
  st->deadline = deadline;
  if (parent) {
    if (parent->deadline && (!st->deadline || *parent->deadline < *st->deadline))
      st->deadline = parent->deadline;
    std::weak_ptr<CancelState> weak = st;
    unsigned long id = parent->add([weak](const Error& why) {
      if (auto child = weak.lock()) child->end(why);
    });
    if (id) {
      st->parent = parent;
      st->parent_id = id;
    }
  }
  return st;
}

}  // namespace

std::pair<Context, CancelFunc> with_cancel(const Context& parent) {
  Context ctx;
  ctx.values_ = parent.values_;
  ctx.cancel_ = child_state(parent.cancel_, parent.limit_);
  std::weak_ptr<CancelState> weak = ctx.cancel_;
  return {ctx, [weak] {
            if (auto st = weak.lock()) st->end(kCanceled);
          }};
}

std::pair<Context, CancelFunc> with_deadline(const Context& parent, Clock::time_point when) {
  Context ctx;
  ctx.values_ = parent.values_;
  ctx.cancel_ = child_state(parent.cancel_, parent.limit_ && *parent.limit_ < when ? *parent.limit_ : when);
  std::weak_ptr<CancelState> weak = ctx.cancel_;
  return {ctx, [weak] {
            if (auto st = weak.lock()) st->end(kCanceled);
          }};
}

std::pair<Context, CancelFunc> with_timeout(const Context& parent, Clock::duration d) {
  return with_deadline(parent, saturating_add(Clock::now(), d));
}

Context with_deadline_only(const Context& parent, Clock::time_point when) {
  Context ctx = parent;
  if (!ctx.limit_ || when < *ctx.limit_) ctx.limit_ = when;
  return ctx;
}

Context with_value(const Context& parent, const void* key, std::any value) {
  Context ctx = parent;
  ctx.values_ = std::make_shared<const detail::ValueNode>(
      detail::ValueNode{parent.values_, key, std::move(value)});
  return ctx;
}

Context without_cancel(const Context& parent) {
  Context ctx;
  ctx.values_ = parent.values_;
  return ctx;
}

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  char b = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &b, 1);
}

}  // namespace

Context signal_context() {
  static Context ctx = [] {
    auto [c, cancel] = with_cancel(Context::background());
    if (::pipe2(signal_pipe, O_CLOEXEC) == 0) {
      std::thread([cancel = cancel] {
        char b;
        while (::read(signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
        }
        cancel();
      }).detach();
      struct sigaction sa {};
      sa.sa_handler = on_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(SIGINT, &sa, nullptr);
      ::sigaction(SIGTERM, &sa, nullptr);
      // A closed terminal ends the work the same way; under nohup the
      // signal stays ignored.
      struct sigaction hup {};
      if (::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN)
        ::sigaction(SIGHUP, &sa, nullptr);
    }
    return c;
  }();
  return ctx;
}

}  // namespace base
