/*
 * Turns one poller's view of the API into change hints for every open event stream. run repeats
 * pollEvents, or pollStatus once the API lacks events, and routes each outcome through reached,
 * lost and broadcast, which drop reports from a generation the poller slot no longer calls
 * current. broadcast marks topics and state on each eventSub and wakes its stream, whose loop
 * drains them with eventSub::write. down_ holds the last failure for new subscribers until the API
 * answers or the last subscriber leaves.
 */
#include "web/hub.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/json.hpp"
#include "ostrel/errors.hpp"
#include "web/wait.hpp"

namespace web {

namespace {

constexpr std::array<std::string_view, 5> kTopicNames{"status", "groups", "profiles", "tests",
                                                      "settings"};

}  // namespace

// A name's index in kTopicNames is its bit. Unknown names add nothing and repeats set the same
// bit, so {"groups", "tests", "logs"} gives 2 | 8 = 10.
unsigned topicBits(const std::vector<std::string>& names) {
  unsigned bits = 0;
  for (const auto& n : names)
    for (std::size_t i = 0; i < kTopicNames.size(); ++i)
      if (n == kTopicNames[i]) bits |= 1u << i;
  return bits;
}

std::string changesJSON(unsigned topics) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("changes");
  w.begin_array();
  // Names follow index order whatever set them, so 10 writes ["groups","tests"]. Bits above 16 are
  // ignored.
  for (std::size_t i = 0; i < kTopicNames.size(); ++i)
    if (topics & (1u << i)) w.value(kTopicNames[i]);
  w.end_array();
  w.end_object();
  return out;
}

void eventSub::add(unsigned topics, const std::optional<ostrelState>& state) {
  // Bits are ORed in, so reports between two writes merge. A missing state keeps the pending one.
  pending_.topics |= topics & kAllTopics;
  if (state) pending_.state = state;
  wake_->notify();
}

eventSub::Pending eventSub::take() {
  return std::exchange(pending_, {});
}

asio::awaitable<base::Status> eventSub::write(sseWriter& w) {
  auto p = take();
  // At most one of up and down holds. A failed write returns its status at once and the rest is
  // lost, because take already cleared it.
  bool up = p.state && p.state->reachable, down = p.state && !p.state->reachable;
  std::string state = p.state ? toJSON(*p.state) : "";
  std::string changes = p.topics ? changesJSON(p.topics) : "";
  if (up)
    if (auto st = co_await w.event("ostrel", state); !st) co_return st;
  if (p.topics)
    if (auto st = co_await w.event("changes", changes); !st) co_return st;
  if (down) co_return co_await w.event("ostrel", state);
  co_return base::Status{};
}

hub::hub(asio::any_io_executor ex, tracked& api, base::Context server_ctx, timing t)
    : ex_(std::move(ex)), api_(api), t_(t), poller_(std::move(server_ctx)) {}

std::shared_ptr<eventSub> hub::subscribe() {
  auto sub = std::make_shared<eventSub>(ex_);
  sub->add(kAllTopics, down_);
  subs_.push_back(sub);
  // run is handed shared_from_this, so the hub must be owned by a std::shared_ptr.
  poller_.start([&](base::Context ctx, std::uint64_t gen) {
    asio::co_spawn(ex_, run(shared_from_this(), std::move(ctx), gen), asio::detached);
  });
  return sub;
}

void hub::unsubscribe(const std::shared_ptr<eventSub>& sub) {
  std::erase(subs_, sub);
  // The poller stops only when the last subscriber leaves while it runs. Clearing down_ keeps a
  // stale failure from reaching the next subscriber.
  if (!subs_.empty() || !poller_.running()) return;
  poller_.stop();
  down_.reset();
}

// A poller that was stopped may still report what its last call brought;
// only the current generation's reports reach anyone.
void hub::broadcast(std::uint64_t gen, unsigned topics, const std::optional<ostrelState>& state) {
  if (!poller_.current(gen)) return;
  for (const auto& s : subs_) s->add(topics, state);
}

void hub::lost(std::uint64_t gen, const ostrelState& state) {
  // A repeated failure is not rebroadcast. Topics 0 sends only the state.
  if (!poller_.current(gen) || down_ == state) return;
  down_ = state;
  broadcast(gen, 0, state);
}

void hub::reached(std::uint64_t gen) {
  // Only the move from down to up is broadcast; ordinary successes send nothing here.
  if (!poller_.current(gen) || !down_) return;
  down_.reset();
  // Browsers hear that the API is back, then reload everything.
  broadcast(gen, kAllTopics, ostrelState{true, {}, {}});
}

asio::awaitable<void> hub::run(std::shared_ptr<hub>, base::Context ctx, std::uint64_t gen) {
  PollState ps;
  while (!ctx.done()) {
    base::Status st;
    if (ps.status_mode)
      st = co_await pollStatus(ctx, gen, ps);
    else
      st = co_await pollEvents(ctx, gen, ps);
    // This is checked first, so a call cut short by the ending context is not reported as a lost
    // API.
    if (ctx.done()) break;
    if (st) continue;
    auto e = api_.classify(st.error());
    lost(gen, ostrelState{false, e.code, e.message});
    // After a failure the events operation is tried again from scratch.
    ps = PollState{};
    (void)co_await sleep(ctx, t_.retry);
  }
}

asio::awaitable<base::Status> hub::pollEvents(const base::Context& ctx, std::uint64_t gen,
                                              PollState& ps) {
  auto start = base::Clock::now();
  ostrel::EventsQuery q{ps.instance, ps.cursor, t_.eventsWait};
  auto r = co_await api_.Events(ctx, std::move(q));
  if (!r) {
    // Only an API error coded not_found switches to polling status, and that answer counts as
    // reaching the API. last_refresh starts now, so the first status answers only compare bodies.
    const auto* api = r.error().as<ostrel::APIError>();
    if (!api || api->Code != "not_found") co_return base::fail(r.error());
    reached(gen);
    ps.status_mode = true;
    ps.last_refresh = base::Clock::now();
    co_return base::Status{};
  }
  reached(gen);
  // Subscribers start with every topic pending, so the first answer of a
  // poller (which only learns the instance) tells nothing new.
  if (!ps.instance.empty() && !r->Changes.empty()) broadcast(gen, topicBits(r->Changes), {});
  ps.instance = std::move(r->Instance);
  ps.cursor = r->Cursor;
  // An API that answers at once must not drive a busy loop.
  if (r->Changes.empty() && base::Clock::now() - start < t_.minPoll)
    (void)co_await sleep(ctx, t_.minPoll);
  co_return base::Status{};
}

asio::awaitable<base::Status> hub::pollStatus(const base::Context& ctx, std::uint64_t gen,
                                              PollState& ps) {
  ostrel::Query none;
  auto r = co_await api_.Send(ctx, "GET", "/v1/status", std::move(none), std::nullopt);
  CO_TRY(r);
  reached(gen);
  auto now = base::Clock::now();
  // Within t_.fullRefresh, only a changed body hints at status, and the first body has nothing to
  // compare with. After that interval every topic is hinted and the interval restarts.
  if (now - ps.last_refresh < t_.fullRefresh) {
    if (ps.last_body && *ps.last_body != r->Body) broadcast(gen, kStatusTopic, {});
  } else {
    ps.last_refresh = now;
    broadcast(gen, kAllTopics, {});
  }
  ps.last_body = std::move(r->Body);
  (void)co_await sleep(ctx, t_.statusPoll);
  co_return base::Status{};
}

asio::awaitable<void> handleEvents(hub& h, http::Request& req, http::Response& resp,
                                   StreamContext sc) {
  auto w = co_await startSSE(resp, sc.t.streamWrite);
  if (!w) co_return;
  auto sub = h.subscribe();
  // guard is declared after sub, so it is destroyed first, with its reference still valid, and
  // unsubscribes on any exit.
  struct Leave {
    hub& h;
    const std::shared_ptr<eventSub>& sub;
    ~Leave() { h.unsubscribe(sub); }
  } guard{h, sub};
  auto write_pending = [&]() -> asio::awaitable<bool> {
    auto st = co_await sub->write(*w);
    co_return st.has_value();
  };
  // Named: g++ 12 mishandles braced temporaries in a co_await.
  StreamLoop loop{*w,   sub->wake(),   write_pending, sc.sessions,
                  sc.s, req.context(), sc.closing,    sc.t.ping};
  co_await runStream(std::move(loop));
}

}  // namespace web
