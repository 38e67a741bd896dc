#pragma once
// The log stream's source: one follower for all browsers, which pages
// through the API's log, keeps the last 500 lines for browsers that arrive
// later, and queues every new line for each open stream.
//
// The follower and its subscribers live on the I/O thread; the follower's
// API calls run on the API handle's workers and resume here. Lines are
// encoded once, when they arrive, and shared by the ring and every queue.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "ostrel/types.hpp"
#include "web/calls.hpp"
#include "web/feed.hpp"
#include "web/hub.hpp"
#include "web/sse.hpp"
#include "web/timing.hpp"

namespace web {

// The ring's size and the page size of every logs request.
inline constexpr std::size_t kLogLines = 500;

// The lines of one answer, each encoded as its JSON object.
struct LogPage {
  std::string json;                 // the objects back to back
  std::vector<std::uint32_t> ends;  // where each one ends in `json`
  static std::shared_ptr<const LogPage> encode(const std::vector<ostrel::LogLine>& lines);
};

// Log lines, oldest first, as runs of shared pages.
class LineList {
 public:
  LineList() = default;
  explicit LineList(std::shared_ptr<const LogPage> page) { append(std::move(page)); }
  void append(std::shared_ptr<const LogPage> page);
  void append(const LineList& more);
  // Keeps the newest `n` lines; returns how many went.
  std::int64_t keepLast(std::size_t n);
  std::size_t size() const { return size_; }
  // [{...},{...}]
  void writeJSON(std::string& out) const;

 private:
  struct Run {
    std::shared_ptr<const LogPage> page;
    std::uint32_t first = 0, count = 0;
  };
  std::deque<Run> runs_;
  std::size_t size_ = 0;
};

// One event waiting in a log stream's queue: `lines` carries its lines and
// dropped count, the others their data as JSON.
struct LogEvent {
  std::string name;
  std::string data;
  LineList lines;
  std::int64_t dropped = 0;
  std::string json() const;
};

// One open log stream: its queue of events.
class logSub {
 public:
  // `written` is told whenever the stream has written all it had.
  logSub(const asio::any_io_executor& ex, std::shared_ptr<StreamWake> written)
      : wake_(std::make_shared<StreamWake>(ex)), written_(std::move(written)) {}
  // Queues the event; a run of `lines` events merges into one of at most
  // 500 lines, the oldest counted as dropped. Wakes the stream.
  void push(LogEvent e);
  // Queues `error` and ends the stream after it.
  void finish(const std::string& code, const std::string& message);
  struct Taken {
    std::deque<LogEvent> events;
    bool end = false;
  };
  Taken take();
  // Writes the queue; false when the stream must end (a write failed, or
  // it was finished).
  asio::awaitable<bool> write(sseWriter& w);
  const std::shared_ptr<StreamWake>& wake() const { return wake_; }
  // Nothing queued and nothing being written.
  bool idle() const { return queue_.empty() && !writing_; }
  // Did not catch up while the follower paged on; not waited for until idle.
  bool lagging = false;

 private:
  std::deque<LogEvent> queue_;
  bool end_ = false;
  bool writing_ = false;
  std::shared_ptr<StreamWake> wake_;
  std::shared_ptr<StreamWake> written_;
};

class logFollower : public std::enable_shared_from_this<logFollower> {
 public:
  logFollower(asio::any_io_executor ex, tracked& api, base::Context server_ctx, timing t);

  // A new subscriber, with the ring's lines queued when the follower holds
  // a page of the current log (and the failure, when the API is known to
  // be unreachable); the first one starts the poller.
  std::shared_ptr<logSub> subscribe();
  // The last one halts the poller, which forgets its ring.
  void unsubscribe(const std::shared_ptr<logSub>& sub);
  bool polling() const { return poller_.running(); }

 private:
  void halt();
  // Waits until the streams have written the last page, for at most
  // `minPoll`; a stream that has not by then is left to lag.
  asio::awaitable<void> letStreamsCatchUp();
  asio::awaitable<void> run(std::shared_ptr<logFollower> /*self*/, base::Context ctx,
                            std::uint64_t gen);
  void got(std::uint64_t gen, const std::string& previous, const ostrel::Logs& answer);
  void lost(std::uint64_t gen, const ostrelState& state);
  void fail(std::uint64_t gen, const std::string& code, const std::string& message);
  void pushAll(const LogEvent& e);

  asio::any_io_executor ex_;
  tracked& api_;
  timing t_;
  std::vector<std::shared_ptr<logSub>> subs_;
  PollerSlot poller_;
  LineList ring_;
  bool loaded_ = false;
  std::optional<ostrelState> down_;
  std::shared_ptr<StreamWake> written_;
};

// GET /api/logs for a signed-in browser.
asio::awaitable<void> handleLogs(logFollower& f, http::Request& req, http::Response& resp,
                                 StreamContext sc);

}  // namespace web
