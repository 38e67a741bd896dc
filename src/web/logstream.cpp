/*
 * Follows the API's log and fans new lines out to every open log stream. A LogPage encodes a batch
 * once, and LineList holds runs pointing into shared pages, so the ring of recent lines and each
 * subscriber's queue share the bytes. run polls the Logs operation and hands each answer to got,
 * which updates the ring and pushes events to every logSub, whose write drains its queue into the
 * SSE stream.
 */
#include "web/logstream.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/json.hpp"
#include "base/json_error.hpp"
#include "ostrel/errors.hpp"
#include "web/wait.hpp"

namespace web {

std::shared_ptr<const LogPage> LogPage::encode(const std::vector<ostrel::LogLine>& lines) {
  auto page = std::make_shared<LogPage>();
  page->ends.reserve(lines.size());
  for (const auto& l : lines) {
    // A writer per line, so that no separator goes between the objects.
    base::json::Writer w(page->json);
    ostrel::to_json(w, l);
    page->ends.push_back(static_cast<std::uint32_t>(page->json.size()));
  }
  return page;
}

void LineList::append(std::shared_ptr<const LogPage> page) {
  auto n = static_cast<std::uint32_t>(page->ends.size());
  if (n == 0) return;
  runs_.push_back({std::move(page), 0, n});
  size_ += n;
}

void LineList::append(const LineList& more) {
  runs_.insert(runs_.end(), more.runs_.begin(), more.runs_.end());
  size_ += more.size_;
}

std::int64_t LineList::keepLast(std::size_t n) {
  std::int64_t gone = 0;
  // Cuts from the oldest run first: runs of 3 and 5 with n = 4 drop the first run whole and one
  // line of the second, leaving first 1 and count 4, and return 4.
  while (size_ > n) {
    auto& r = runs_.front();
    auto cut = static_cast<std::uint32_t>(std::min<std::size_t>(r.count, size_ - n));
    r.first += cut;
    r.count -= cut;
    size_ -= cut;
    gone += cut;
    if (r.count == 0) runs_.pop_front();
  }
  return gone;
}

void LineList::writeJSON(std::string& out) const {
  out.push_back('[');
  bool first = true;
  for (const auto& r : runs_) {
    const auto& ends = r.page->ends;
    for (std::uint32_t i = r.first; i < r.first + r.count; ++i) {
      // Offsets come from the whole page, so a run trimmed to start past 0 still finds its slice.
      std::uint32_t start = i == 0 ? 0 : ends[i - 1];
      if (!first) out.push_back(',');
      first = false;
      out.append(r.page->json, start, ends[i] - start);
    }
  }
  out.push_back(']');
}

std::string LogEvent::json() const {
  if (name != "lines") return data;
  std::string out = "{\"lines\":";
  lines.writeJSON(out);
  out += ",\"dropped\":" + std::to_string(dropped) + "}";
  return out;
}

void logSub::push(LogEvent e) {
  // Merging needs a lines event last in the queue, so an ostrel or reset event in between keeps
  // its place.
  if (e.name == "lines" && !queue_.empty() && queue_.back().name == "lines") {
    // A slow browser gets the newest lines and a count of the others.
    auto& last = queue_.back();
    last.lines.append(e.lines);
    // dropped adds the new event's count to what keepLast cuts beyond kLogLines.
    last.dropped += e.dropped + last.lines.keepLast(kLogLines);
  } else {
    queue_.push_back(std::move(e));
  }
  wake_->notify();
}

void logSub::finish(const std::string& code, const std::string& message) {
  std::string data;
  base::json::Writer w(data);
  base::json::write_error_object(w, code, message);
  // The error bypasses merging, and end_ makes write return false once it is sent.
  queue_.push_back({"error", std::move(data), {}, 0});
  end_ = true;
  wake_->notify();
}

logSub::Taken logSub::take() {
  return {std::exchange(queue_, {}), end_};
}

asio::awaitable<bool> logSub::write(sseWriter& w) {
  auto t = take();
  writing_ = true;
  bool ok = true;
  for (const auto& e : t.events) {
    std::string data = e.json();
    if (!(ok = (co_await w.event(e.name, data)).has_value())) break;
  }
  writing_ = false;
  if (idle()) {
    lagging = false;
    written_->notify();
  }
  // Returns false when a write failed, leaving the rest of the taken events unwritten, or after
  // finish.
  co_return ok && !t.end;
}

logFollower::logFollower(asio::any_io_executor ex, tracked& api, base::Context server_ctx, timing t)
    : ex_(std::move(ex)),
      api_(api),
      t_(t),
      poller_(std::move(server_ctx)),
      written_(std::make_shared<StreamWake>(ex_)) {}

std::shared_ptr<logSub> logFollower::subscribe() {
  auto sub = std::make_shared<logSub>(ex_, written_);
  // A subscriber arriving after the first load gets the whole ring as one lines event.
  if (loaded_) sub->push({"lines", {}, ring_, 0});
  if (down_) sub->push({"ostrel", toJSON(*down_), {}, 0});
  subs_.push_back(sub);
  poller_.start([&](base::Context ctx, std::uint64_t gen) {
    asio::co_spawn(ex_, run(shared_from_this(), std::move(ctx), gen), asio::detached);
  });
  return sub;
}

void logFollower::unsubscribe(const std::shared_ptr<logSub>& sub) {
  std::erase(subs_, sub);
  if (subs_.empty()) halt();
}

// A later subscriber starts from an empty ring with a new poller.
void logFollower::halt() {
  poller_.stop();
  ring_ = LineList();
  loaded_ = false;
  down_.reset();
}

void logFollower::pushAll(const LogEvent& e) {
  for (const auto& s : subs_) s->push(e);
}

asio::awaitable<void> logFollower::run(std::shared_ptr<logFollower>, base::Context ctx,
                                       std::uint64_t gen) {
  std::string instance;
  std::int64_t cursor = 0;
  bool more = false;
  while (!ctx.done()) {
    ostrel::LogQuery q{instance, cursor, static_cast<std::int64_t>(kLogLines), {}};
    // The API waits only once the instance is known and nothing more is pending, so the first call
    // and a catch-up answer at once.
    if (!instance.empty() && !more) q.Wait = t_.eventsWait;
    auto start = base::Clock::now();
    auto r = co_await api_.Logs(ctx, std::move(q));
    if (ctx.done()) break;
    if (!r) {
      auto e = api_.classify(r.error());
      const auto* refused = r.error().as<ostrel::APIError>();
      // An API error other than 503 ends every stream with that error. Anything else, a 503
      // included, counts as unreachable and is retried from the same cursor.
      if (refused && refused->Status != 503) {
        fail(gen, e.code, e.message);
        break;
      }
      // Unreachable or restarting: resume from the same cursor.
      lost(gen, ostrelState{false, e.code, e.message});
      (void)co_await sleep(ctx, t_.retry);
      continue;
    }
    // got runs before instance changes, so it compares the answer with the previous instance.
    got(gen, instance, *r);
    more = r->More;
    instance = r->Instance;
    cursor = r->Cursor;
    if (more) co_await letStreamsCatchUp();
    if (more || !r->Lines.empty()) continue;
    if (base::Clock::now() - start < t_.minPoll) (void)co_await sleep(ctx, t_.minPoll);
  }
}

// A burst of pages would otherwise merge in the queue of a browser that
// is still writing the last one, and its lines would be dropped; only a
// browser that cannot keep up for long loses lines (and learns how many).
asio::awaitable<void> logFollower::letStreamsCatchUp() {
  auto until = base::Clock::now() + t_.minPoll;
  for (;;) {
    bool behind = false;
    for (const auto& s : subs_) behind |= !s->lagging && !s->idle();
    if (!behind) co_return;
    // A wake before until re-checks. A timeout marks each non-idle subscriber lagging, so later
    // pages stop waiting for it until write finds it idle.
    if (co_await written_->wait(until) != StreamWake::Woke::Time) continue;
    for (const auto& s : subs_) s->lagging = !s->idle();
    co_return;
  }
}

void logFollower::got(std::uint64_t gen, const std::string& previous, const ostrel::Logs& answer) {
  if (!poller_.current(gen)) return;
  if (down_) {
    down_.reset();
    pushAll({"ostrel", toJSON(ostrelState{true, {}, {}}), {}, 0});
  }
  auto page = LogPage::encode(answer.Lines);
  // A first load, or an answer from another instance, replaces the ring. After a restart, reset
  // goes out before the new lines.
  if (!loaded_ || answer.Instance != previous) {
    bool restarted = loaded_;
    ring_ = LineList(page);
    (void)ring_.keepLast(kLogLines);
    loaded_ = true;
    if (restarted) pushAll({"reset", "{}", {}, 0});
    pushAll({"lines", {}, ring_, 0});
    return;
  }
  // For the same instance only the new page goes out, with the API's dropped count. An answer with
  // neither lines nor drops sends nothing.
  if (answer.Lines.empty() && answer.Dropped <= 0) return;
  ring_.append(page);
  (void)ring_.keepLast(kLogLines);
  pushAll({"lines", {}, LineList(page), answer.Dropped});
}

void logFollower::lost(std::uint64_t gen, const ostrelState& state) {
  if (!poller_.current(gen) || down_ == state) return;
  down_ = state;
  pushAll({"ostrel", toJSON(state), {}, 0});
}

void logFollower::fail(std::uint64_t gen, const std::string& code, const std::string& message) {
  if (!poller_.current(gen)) return;
  // Each stream gets the error and ends after writing it. Clearing and halting let the next
  // subscriber start afresh.
  for (const auto& s : subs_) s->finish(code, message);
  subs_.clear();
  halt();
}

asio::awaitable<void> handleLogs(logFollower& f, http::Request& req, http::Response& resp,
                                 StreamContext sc) {
  auto w = co_await startSSE(resp, sc.t.streamWrite);
  if (!w) co_return;
  auto sub = f.subscribe();
  struct Leave {
    logFollower& f;
    const std::shared_ptr<logSub>& sub;
    ~Leave() { f.unsubscribe(sub); }
  } guard{f, sub};
  auto write_pending = [&]() -> asio::awaitable<bool> { co_return co_await sub->write(*w); };
  // Named: g++ 12 mishandles braced temporaries in a co_await.
  StreamLoop loop{*w,   sub->wake(),   write_pending, sc.sessions,
                  sc.s, req.context(), sc.closing,    sc.t.ping};
  co_await runStream(std::move(loop));
}

}  // namespace web
