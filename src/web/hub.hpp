#pragma once
// The event stream's source: one poller for all browsers, which long-polls
// the API's events (or, where the API has none, its status) and tells every
// subscriber which kinds of data changed and whether the API answers.
//
// The hub and its subscribers live on the I/O thread; the poller's API calls
// run on the API handle's workers and resume here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "web/calls.hpp"
#include "web/feed.hpp"
#include "web/http/request.hpp"
#include "web/sse.hpp"
#include "web/timing.hpp"

namespace web {

// Kinds of data a browser reloads, one bit each, in the order browsers see them.
inline constexpr unsigned kStatusTopic = 1, kGroupsTopic = 2, kProfilesTopic = 4, kTestsTopic = 8,
                          kSettingsTopic = 16;
inline constexpr unsigned kAllTopics = 31;
// The bits of the names among the five; other names are dropped.
unsigned topicBits(const std::vector<std::string>& names);
// {"changes":["status",...]} in the fixed order.
std::string changesJSON(unsigned topics);

// One open event stream: the topics and the reachability not yet written.
class eventSub {
 public:
  explicit eventSub(const asio::any_io_executor& ex) : wake_(std::make_shared<StreamWake>(ex)) {}
  // Marks the topics; a state replaces the one pending. Wakes the stream.
  void add(unsigned topics, const std::optional<ostrelState>& state);
  struct Pending {
    unsigned topics = 0;
    std::optional<ostrelState> state;
  };
  // What is pending, which is then cleared.
  Pending take();
  // Writes what is pending: a recovery before the change hints, a failure
  // after them, so that the last hints arrive before the bad news.
  asio::awaitable<base::Status> write(sseWriter& w);
  const std::shared_ptr<StreamWake>& wake() const { return wake_; }

 private:
  Pending pending_;
  std::shared_ptr<StreamWake> wake_;
};

class hub : public std::enable_shared_from_this<hub> {
 public:
  // `api` and `server_ctx` outlive the hub's poller: the poller ends with
  // the server's context.
  hub(asio::any_io_executor ex, tracked& api, base::Context server_ctx, timing t);

  // A new subscriber with every topic pending (and the failure, when the API
  // is known to be unreachable); the first one starts the poller.
  std::shared_ptr<eventSub> subscribe();
  // The last one stops the poller, which forgets what it knew.
  void unsubscribe(const std::shared_ptr<eventSub>& sub);
  bool polling() const { return poller_.running(); }

 private:
  struct PollState {
    std::string instance;
    std::int64_t cursor = 0;
    bool status_mode = false;
    std::optional<std::string> last_body;
    base::Clock::time_point last_refresh{};
  };

  // The coroutine holds the hub while it runs.
  asio::awaitable<void> run(std::shared_ptr<hub> /*self*/, base::Context ctx, std::uint64_t gen);
  asio::awaitable<base::Status> pollEvents(const base::Context& ctx, std::uint64_t gen,
                                           PollState& ps);
  asio::awaitable<base::Status> pollStatus(const base::Context& ctx, std::uint64_t gen,
                                           PollState& ps);
  void broadcast(std::uint64_t gen, unsigned topics, const std::optional<ostrelState>& state);
  void lost(std::uint64_t gen, const ostrelState& state);
  void reached(std::uint64_t gen);

  asio::any_io_executor ex_;
  tracked& api_;
  timing t_;
  std::vector<std::shared_ptr<eventSub>> subs_;
  PollerSlot poller_;
  std::optional<ostrelState> down_;
};

// GET /api/events for a signed-in browser.
struct StreamContext {
  sessionStore& sessions;
  std::shared_ptr<session> s;
  base::Context closing;
  timing t;
};
asio::awaitable<void> handleEvents(hub& h, http::Request& req, http::Response& resp,
                                   StreamContext sc);

}  // namespace web
