// The event hub and the log follower against a scripted API, on an I/O
// context the test runs itself, with short times.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "scripted_api.hpp"
#include "web/calls.hpp"
#include "web/hub.hpp"
#include "web/logstream.hpp"
#include "web/sse.hpp"

namespace web {
namespace {

using namespace std::chrono_literals;
using test::scriptedAPI;

// An answer that keeps what is written to it.
class capturedResponse final : public http::Response {
 public:
  capturedResponse() : Response(false) {}
  // Collects every emitted chunk in order, so tests compare the exact SSE text.
  std::string body;

 protected:
  // Always succeeds and ignores the flag, so writes neither block nor fail.
  asio::awaitable<base::Status> emit(std::string_view b, bool) override {
    body.append(b);
    co_return base::Status{};
  }
};

// Short intervals, so retries, status polls, full refreshes and pings all happen well within the 3
// s that runUntil allows.
timing quick() {
  timing t;
  t.eventsWait = 1000ms;
  t.retry = 50ms;
  t.minPoll = 20ms;
  t.statusPoll = 20ms;
  t.fullRefresh = 300ms;
  t.ping = 100ms;
  return t;
}

const base::Error kRefused("ostrel: dial tcp 127.0.0.1:9: connect: connection refused");

// Builds an events answer from an instance id, a cursor and the raw JSON list of changed topic
// names.
std::string eventsBody(const std::string& instance, int cursor, const std::string& changes) {
  return R"({"instance":")" + instance + R"(","cursor":)" + std::to_string(cursor) +
         R"(,"changes":[)" + changes + "]}";
}

// A logs answer with lines `from`..`to` (none when from > to).
std::string logsBody(const std::string& instance, int from, int to, bool more = false,
                     int dropped = 0) {
  std::string lines;
  for (int i = from; i <= to; ++i)
    lines += (i == from ? "" : ",") + std::string(R"({"seq":)") + std::to_string(i) +
             R"(,"time":1,"text":"line )" + std::to_string(i) + R"("})";
  // The cursor is `to`, floored at 0; with from > to the page has no lines but still reports the
  // position reached, so 6 to 5 gives cursor 5.
  return R"({"instance":")" + instance + R"(","cursor":)" + std::to_string(std::max(to, 0)) +
         R"(,"more":)" + (more ? "true" : "false") + R"(,"dropped":)" + std::to_string(dropped) +
         R"(,"lines":[)" + lines + "]}";
}

// The seq numbers of a `lines` event's data, and its dropped count.
struct linesSeen {
  std::vector<int> seqs;
  // Stays -1 when the data is not a JSON object, so a parse failure shows up in the comparison.
  long dropped = -1;
};
linesSeen seen(const std::string& data) {
  linesSeen out;
  auto v = base::json::parse(data);
  if (!v || !v->as_object()) return out;
  const auto* o = v->as_object();
  // Reads the lines and dropped fields without checks; it is only given the data of lines events.
  for (const auto& l : *o->find("lines")->as_array())
    out.seqs.push_back(std::stoi(std::string(*l.as_object()->find("seq")->as_number_text())));
  out.dropped = std::stol(std::string(*o->find("dropped")->as_number_text()));
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

struct Streams : ::testing::Test {
  asio::io_context io;
  // One scripted API serves every request, so each test scripts the answers and counts the calls
  // of both pollers.
  std::shared_ptr<scriptedAPI> api = std::make_shared<scriptedAPI>();
  http::WorkerPool workers{2};
  tracked handle{api, "127.0.0.1:9", workers};
  base::Context server = base::Context::background();
  base::CancelFunc closeServer;
  std::shared_ptr<hub> events;
  std::shared_ptr<logFollower> logs;

  Streams() {
    // Replaces the background context with a cancellable one before the pollers are built, since
    // they take it at construction.
    std::tie(server, closeServer) = base::with_cancel(base::Context::background());
    events = std::make_shared<hub>(io.get_executor(), handle, server, quick());
    logs = std::make_shared<logFollower>(io.get_executor(), handle, server, quick());
  }
  ~Streams() override {
    // Cancels the pollers' context, then runs the I/O context briefly so their coroutines finish
    // before the members they use are destroyed.
    closeServer();
    io.run_for(200ms);
  }

  // Runs the I/O context until `done` holds or 3 s pass.
  bool runUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + 3s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      // restart is needed because run_for leaves the context stopped after it runs out of work.
      io.restart();
      io.run_for(5ms);
    }
    return done();
  }
  void runFor(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }

  // The events a log subscriber has queued, with the end flag.
  std::vector<std::pair<std::string, std::string>> queued(logSub& sub, bool* end = nullptr) {
    // take empties the subscriber's queue, so each call sees only what arrived since the previous
    // one.
    auto t = sub.take();
    if (end) *end = t.end;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : t.events) out.emplace_back(e.name, e.json());
    return out;
  }
  bool logsAnswered(int n) {
    // n answers given means n+1 calls: the last one is now waiting for the next scripted answer.
    return runUntil([&] { return api->calls("/v1/logs") == n + 1; });
  }

  // What the subscriber would write now.
  std::string written(eventSub& sub) {
    capturedResponse resp;
    sseWriter w(resp, 30s);
    bool done = false;
    // Runs sub.write on the test's I/O context and returns what it emitted; an empty string means
    // nothing was pending.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await sub.write(w));
          done = true;
        },
        asio::detached);
    runUntil([&] { return done; });
    return resp.body;
  }
};

// All five topics in their fixed order: what a subscriber must reload after starting or after
// recovery.
constexpr const char* kAll =
    "event: changes\ndata: {\"changes\":[\"status\",\"groups\",\"profiles\",\"tests\","
    "\"settings\"]}\n\n";

TEST(EventSub, CoalescesTopicsInTheFixedOrderAndDropsUnknownNames) {
  asio::io_context io;
  eventSub sub(io.get_executor());
  // Topic bits merge until taken: duplicates collapse, unknown or wrongly cased names map to no
  // bit, and the JSON lists topics in a fixed order, not in arrival order.
  sub.add(topicBits({"tests"}), {});
  sub.add(topicBits({"status", "bogus"}), {});
  sub.add(topicBits({"tests"}), {});
  auto p = sub.take();
  EXPECT_EQ(changesJSON(p.topics), R"({"changes":["status","tests"]})");
  EXPECT_EQ(topicBits({"bogus", "Status"}), 0u);
  EXPECT_EQ(sub.take().topics, 0u);
}

TEST_F(Streams, RecoveryGoesBeforeTheHintsAndFailureAfterThem) {
  eventSub sub(io.get_executor());
  sub.add(kStatusTopic, ostrelState{true, {}, {}});
  // The reachable state is written ahead of its topic; once written, nothing stays pending, as the
  // last write shows.
  EXPECT_EQ(written(sub),
            "event: ostrel\ndata: {\"reachable\":true}\n\n"
            "event: changes\ndata: {\"changes\":[\"status\"]}\n\n");
  sub.add(kGroupsTopic, ostrelState{false, "ostrel_unreachable", "a <b>"});
  sub.add(0, ostrelState{false, "ostrel_timeout", "late"});  // the latest state wins
  EXPECT_EQ(written(sub),
            "event: changes\ndata: {\"changes\":[\"groups\"]}\n\n"
            "event: ostrel\ndata: "
            "{\"reachable\":false,\"code\":\"ostrel_timeout\",\"message\":\"late\"}\n\n");
  EXPECT_EQ(written(sub), "");
}

TEST_F(Streams, PollerStartsWithTheFirstSubscriberAndStopsWithTheLast) {
  // Without a subscriber, the events path is never polled.
  runFor(50ms);
  EXPECT_EQ(api->calls("/v1/events"), 0);
  auto a = events->subscribe();
  auto b = events->subscribe();
  // Two subscribers share one long poll.
  ASSERT_TRUE(runUntil([&] { return api->waiting("/v1/events") == 1; }));
  EXPECT_EQ(api->lastQuery("/v1/events").count("instance"), 0u);
  // The first answer only tells the instance: nothing is broadcast.
  api->ok("/v1/events", eventsBody("i1", 4, R"("profiles")"));
  ASSERT_TRUE(runUntil([&] { return api->calls("/v1/events") == 2; }));
  // The next poll resumes after the cursor of the instance just learned.
  EXPECT_EQ(api->lastQuery("/v1/events").at("instance"), "i1");
  EXPECT_EQ(api->lastQuery("/v1/events").at("after"), "4");
  // A new subscriber starts with every topic pending, which is what this first write returns, not
  // the profiles change.
  EXPECT_EQ(written(*a), kAll);
  api->ok("/v1/events", eventsBody("i1", 5, R"("tests","nonsense")"));
  ASSERT_TRUE(runUntil([&] { return api->calls("/v1/events") == 3; }));
  // The unknown name in the changes list is dropped.
  EXPECT_EQ(written(*a), "event: changes\ndata: {\"changes\":[\"tests\"]}\n\n");

  events->unsubscribe(a);
  EXPECT_TRUE(events->polling());
  events->unsubscribe(b);
  EXPECT_FALSE(events->polling());
  // The pending long poll is cancelled with the poller.
  EXPECT_TRUE(runUntil([&] { return api->waiting("/v1/events") == 0; }));
  runFor(100ms);
  // No further call is made after the last subscriber left.
  EXPECT_EQ(api->calls("/v1/events"), 3);
}

TEST_F(Streams, FailuresAreAnnouncedOnceEachAndRecoveryReloadsEverything) {
  auto a = events->subscribe();
  ASSERT_TRUE(runUntil([&] { return api->waiting("/v1/events") == 1; }));
  EXPECT_EQ(written(*a), kAll);
  api->fail("/v1/events", kRefused);
  api->fail("/v1/events", kRefused);
  // Two equal refusals produce a single unreachable event for the subscriber.
  ASSERT_TRUE(runUntil([&] { return api->calls("/v1/events") == 3; }));
  const std::string refused =
      "event: ostrel\ndata: {\"reachable\":false,\"code\":\"ostrel_unreachable\",\"message\":"
      "\"Ostrel at 127.0.0.1:9 is not reachable: dial tcp 127.0.0.1:9: connect: connection "
      "refused\"}\n\n";
  EXPECT_EQ(written(*a), refused);

  // A new stream hears of the failure after its reload hints.
  auto b = events->subscribe();
  // A new subscriber gets the reload hints first and then the current failure state.
  EXPECT_EQ(written(*b), kAll + refused);

  api->refuse("/v1/events", 503, "restarting", "Ostrel is restarting");
  ASSERT_TRUE(runUntil([&] { return api->calls("/v1/events") == 4; }));
  // A different failure is announced too, with the API's own code and message.
  EXPECT_EQ(written(*a),
            "event: ostrel\ndata: {\"reachable\":false,\"code\":\"restarting\",\"message\":"
            "\"Ostrel is restarting\"}\n\n");

  // After a failure the poller starts over: its first answer is not a
  // change, but the recovery is.
  api->ok("/v1/events", eventsBody("i2", 1, R"("groups")"));
  ASSERT_TRUE(runUntil([&] { return api->calls("/v1/events") == 5; }));
  EXPECT_EQ(api->lastQuery("/v1/events").at("instance"), "i2");
  // Recovery comes first, then every topic, since any changes made while the API was down are
  // unknown.
  EXPECT_EQ(written(*a), std::string("event: ostrel\ndata: {\"reachable\":true}\n\n") + kAll);
  events->unsubscribe(a);
  events->unsubscribe(b);
}

TEST_F(Streams, WithoutEventsTheStatusIsPolled) {
  auto a = events->subscribe();
  ASSERT_TRUE(runUntil([&] { return api->waiting("/v1/events") == 1; }));
  (void)written(*a);
  // A 404 for the events path makes the hub poll the status path instead.
  api->refuse("/v1/events", 404, "not_found", "no such API path: /v1/events");
  api->ok("/v1/status", R"({"state":"idle"})");
  api->ok("/v1/status", R"({"state":"idle"})");
  // Two identical idle answers announce nothing; the third call is now waiting.
  ASSERT_TRUE(runUntil([&] { return api->calls("/v1/status") == 3; }));
  EXPECT_EQ(written(*a), "");
  api->ok("/v1/status", R"({"state":"running"})");
  ASSERT_TRUE(runUntil([&] { return api->calls("/v1/status") == 4; }));
  // A changed status body is announced as a status change.
  EXPECT_EQ(written(*a), "event: changes\ndata: {\"changes\":[\"status\"]}\n\n");
  // Every full-refresh period all topics are announced, changed or not.
  for (int i = 0; i < 20; ++i) api->ok("/v1/status", R"({"state":"running"})");
  ASSERT_TRUE(runUntil([&] { return api->calls("/v1/status") == 24; }));
  EXPECT_EQ(written(*a), kAll);
  // The events path is not asked again once it was found missing.
  EXPECT_EQ(api->calls("/v1/events"), 1);
  events->unsubscribe(a);
}

TEST(LogSub, SlowBrowserGetsTheNewest500LinesAndACountOfTheRest) {
  asio::io_context io;
  logSub sub(io.get_executor(), std::make_shared<StreamWake>(io.get_executor()));
  auto page = [](int from, int to) {
    std::vector<ostrel::LogLine> lines;
    for (int i = from; i <= to; ++i) lines.push_back({i, 1, "x"});
    return LineList(LogPage::encode(lines));
  };
  // Each push carries a page and its own dropped count; lines pushed while nothing is taken merge
  // into one event.
  sub.push({"lines", {}, page(1, 400), 3});
  sub.push({"lines", {}, page(401, 700), 4});
  sub.push({"ostrel", R"({"reachable":true})", {}, 0});
  sub.push({"lines", {}, page(701, 701), 0});
  auto t = sub.take();
  ASSERT_EQ(t.events.size(), 3u);
  auto merged = seen(t.events[0].json());
  // Of the 700 merged lines, only the newest 500, 201 to 700, remain; dropped is 3 + 4 from the
  // pages plus the 200 cut, 207.
  EXPECT_EQ(merged.seqs, range(201, 700));
  EXPECT_EQ(merged.dropped, 207);
  // A non-lines event ends the merge, so the line pushed after it starts a new event.
  EXPECT_EQ(t.events[1].name, "ostrel");
  EXPECT_EQ(seen(t.events[2].json()).seqs, std::vector<int>{701});
  EXPECT_FALSE(t.end);
  EXPECT_TRUE(
      t.events[0].json().starts_with(R"({"lines":[{"seq":201,"time":1,"text":"x"},{"seq":202,)"))
      << t.events[0].json();
  EXPECT_TRUE(t.events[0].json().ends_with(R"("text":"x"}],"dropped":207})"));
}

TEST_F(Streams, LogFollowerQueuesLinesInOrderAndResetsOnANewInstance) {
  auto a = logs->subscribe();
  ASSERT_TRUE(runUntil([&] { return api->waiting("/v1/logs") == 1; }));
  // The first poll asks only for the newest 500 lines, with no position and no instance.
  EXPECT_EQ(api->lastQuery("/v1/logs"), (ostrel::Query{{"limit", "500"}}));
  EXPECT_TRUE(queued(*a).empty());
  // The first answer: lines, no reset. Pages follow at once while there are more.
  api->ok("/v1/logs", logsBody("i1", 1, 3, true));
  ASSERT_TRUE(logsAnswered(1));
  // While the answer reports more, the next page is asked for at once from its cursor and
  // instance.
  EXPECT_EQ(api->lastQuery("/v1/logs"),
            (ostrel::Query{{"after", "3"}, {"instance", "i1"}, {"limit", "500"}}));
  api->ok("/v1/logs", logsBody("i1", 4, 5, false, 2));
  ASSERT_TRUE(logsAnswered(2));
  EXPECT_EQ(api->lastQuery("/v1/logs").at("timeout"), "1");  // a long poll, now
  auto q = queued(*a);
  ASSERT_EQ(q.size(), 1u);  // merged while the browser did not read
  EXPECT_EQ(seen(q[0].second).seqs, range(1, 5));
  // The second page's dropped count is carried into the merged event.
  EXPECT_EQ(seen(q[0].second).dropped, 2);

  // Only a dropped count; then nothing at all.
  api->ok("/v1/logs", logsBody("i1", 6, 5, false, 5));
  api->ok("/v1/logs", logsBody("i1", 6, 5));
  ASSERT_TRUE(logsAnswered(4));
  q = queued(*a);
  ASSERT_EQ(q.size(), 1u);
  // A page with no lines still queues its dropped count; an empty page without one queues nothing.
  EXPECT_EQ(q[0].second, R"({"lines":[],"dropped":5})");

  // A browser that comes later gets the ring at once, from memory.
  auto b = logs->subscribe();
  q = queued(*b);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(seen(q[0].second).seqs, range(1, 5));
  EXPECT_EQ(seen(q[0].second).dropped, 0);

  api->ok("/v1/logs", logsBody("i2", 1, 2));
  ASSERT_TRUE(logsAnswered(5));
  for (auto* sub : {a.get(), b.get()}) {
    q = queued(*sub);
    ASSERT_EQ(q.size(), 2u);
    // A new instance id gives every subscriber a reset before that instance's lines.
    EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"reset", "{}"}));
    EXPECT_EQ(seen(q[1].second).seqs, range(1, 2));
  }
  // Six calls: five answered and one now waiting.
  EXPECT_EQ(api->calls("/v1/logs"), 6);
  logs->unsubscribe(a);
  logs->unsubscribe(b);
  EXPECT_FALSE(logs->polling());

  // The ring went with the poller: a new browser waits for a new first answer.
  auto c = logs->subscribe();
  EXPECT_TRUE(queued(*c).empty());
  ASSERT_TRUE(runUntil([&] { return api->calls("/v1/logs") == 7; }));
  // The restarted poller again sends no instance.
  EXPECT_EQ(api->lastQuery("/v1/logs").count("instance"), 0u);
  logs->unsubscribe(c);
}

TEST_F(Streams, LogFollowerRetriesWhileUnreachableAndEndsOnRefusal) {
  auto a = logs->subscribe();
  api->ok("/v1/logs", logsBody("i1", 1, 2));
  api->refuse("/v1/logs", 503, "unavailable", "Ostrel cannot serve its log right now");
  api->refuse("/v1/logs", 503, "unavailable", "Ostrel cannot serve its log right now");
  ASSERT_TRUE(logsAnswered(3));
  // The same place is asked for again.
  EXPECT_EQ(api->lastQuery("/v1/logs").at("after"), "2");
  auto q = queued(*a);
  ASSERT_EQ(q.size(), 2u);
  // After the lines comes one unreachable event for the two equal refusals.
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{
                      "ostrel", R"({"reachable":false,"code":"unavailable","message":"Ostrel )"
                                R"(cannot serve its log right now"})"}));
  api->ok("/v1/logs", logsBody("i1", 3, 3));
  ASSERT_TRUE(logsAnswered(4));
  q = queued(*a);
  ASSERT_EQ(q.size(), 2u);
  // On recovery the reachable event comes before the new line.
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"ostrel", R"({"reachable":true})"}));
  EXPECT_EQ(seen(q[1].second).seqs, std::vector<int>{3});

  api->refuse("/v1/logs", 403, "forbidden", "this API key has no admin rights on Ostrel");
  // A 403 ends the follower by itself: polling stops, and the subscriber gets an error event and
  // the end flag.
  ASSERT_TRUE(runUntil([&] { return !logs->polling(); }));
  bool end = false;
  q = queued(*a, &end);
  EXPECT_TRUE(end);
  EXPECT_EQ(
      q, (std::vector<std::pair<std::string, std::string>>{
             {"error",
              R"({"code":"forbidden","message":"this API key has no admin rights on Ostrel"})"}}));
  logs->unsubscribe(a);  // the stream's own way out, after the follower let it go
  EXPECT_FALSE(logs->polling());
}

struct StreamRun {
  // request and closing are separate cancellable contexts, so a case can end the stream either by
  // the browser leaving or by the server closing.
  base::Context request, closing;
  base::CancelFunc goAway, close;
  sessionStore store;
  std::shared_ptr<session> s;
  capturedResponse resp;
  sseWriter w{resp, 30s};
  int writes = 0;
  bool ended = false;

  StreamRun(asio::io_context& io, WallClock clock) : store(std::move(clock)) {
    std::tie(request, goAway) = base::with_cancel(base::Context::background());
    std::tie(closing, close) = base::with_cancel(base::Context::background());
    s = store.create().s;
    auto wake = std::make_shared<StreamWake>(io.get_executor());
    // Stands in for writing queued events and only counts its calls.
    auto write_pending = [this]() -> asio::awaitable<bool> {
      ++writes;
      co_return true;
    };
    // 100 ms is passed as the loop's tick; the loop also watches the session in the store.
    StreamLoop loop{w, wake, write_pending, store, s, request, closing, 100ms};
    asio::co_spawn(
        io,
        [this, loop]() -> asio::awaitable<void> {
          co_await runStream(loop);
          ended = true;
        },
        asio::detached);
    for (int i = 0; i < 3; ++i) wake->notify();  // coalesce into one wake-up
  }
};

TEST_F(Streams, StreamPingsKeepsItsSessionAndEndsWithIt) {
  auto now = std::chrono::system_clock::now();
  // The store reads this clock, so moving `now` ages the stream's session.
  WallClock clock = [&now] { return now; };
  struct Case {
    const char* name;
    std::function<void(StreamRun&)> end;
    std::size_t pings;  // written after the end
  };
  const Case cases[] = {
      {"signed out", [](StreamRun& r) { r.store.remove(r.s); }, 0},
      {"server closing", [](StreamRun& r) { r.close(); }, 0},
      {"browser gone", [](StreamRun& r) { r.goAway(); }, 0},
      // Found dead at the next tick, which writes no ping.
      {"idle too long", [&now](StreamRun&) { now += 13h; }, 0},
  };
  for (const auto& c : cases) {
    StreamRun r(io, clock);
    // Two pings mean two ticks have passed with the stream still alive.
    ASSERT_TRUE(runUntil([&] { return r.resp.body == ": ping\n\n: ping\n\n"; })) << c.name;
    // At the start, once for the three wake-ups, and after each tick.
    EXPECT_EQ(r.writes, 4) << c.name;
    EXPECT_FALSE(r.ended) << c.name;
    // The body size before the end, to show that nothing is written afterwards.
    auto pinged = r.resp.body.size();
    c.end(r);
    EXPECT_TRUE(runUntil([&] { return r.ended; })) << c.name;
    EXPECT_EQ(r.resp.body.size(), pinged) << c.name;
  }
}

}  // namespace
}  // namespace web
