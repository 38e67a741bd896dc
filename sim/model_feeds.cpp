// The two long polls: events (what changed since a cursor) and the log.

#include <fmt/format.h>

#include "sim/api_error.hpp"
#include "sim/model.hpp"

namespace sim {

namespace {

// A missing parameter yields an empty string, which getEvents and getLogs treat as a first poll.
std::string queryText(const Request& req, const char* name) {
  auto it = req.query.find(name);
  return it == req.query.end() ? std::string() : it->second;
}

// The "timeout" query: how long a long poll may wait, at most 300 s.
base::Result<Wait> pollWait(const Request& req) {
  auto t = intQuery(req.query, "timeout");
  TRY(t);
  // A missing or zero timeout gives a Wait that does not block. Negative values clamp to 0 and
  // large ones to 300. Example: timeout=900 waits up to 300 s.
  std::int64_t seconds = std::clamp<std::int64_t>(t->value_or(0), 0, 300);
  return Wait{seconds > 0, std::chrono::seconds(seconds)};
}

std::string logsJson(const std::string& instance, const LogPage& page) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("instance"), w.value(instance);
  w.key("cursor"), w.value(page.cursor);
  w.key("more"), w.value(page.more);
  w.key("dropped"), w.value(page.dropped);
  w.key("lines"), w.begin_array();
  for (const auto& l : page.lines) {
    w.begin_object();
    w.key("seq"), w.value(l.seq);
    w.key("time"), w.value(l.time);
    w.key("text"), w.value(l.text);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace

Reply Model::getEvents(Call& c) {
  if (!events_) return notFound("no such API path: /v1/events");
  auto after = intQuery(c.req.query, "after");
  if (!after) return failureReply(after.error());
  auto w = pollWait(c.req);
  if (!w) return failureReply(w.error());
  std::string inst = queryText(c.req, "instance");
  std::int64_t from = after->value_or(0);
  std::vector<std::string> changes;
  if (inst.empty()) {
    // A first poll learns the instance and cursor.
  } else if (inst != instance_) {
    // The client's cursor belongs to another instance, so every topic is reported at once without
    // waiting.
    changes = topicNames(kAllTopics);
  } else {
    // Waits until the change cursor passes the client's, or the instance changes during the wait;
    // the second case again reports every topic.
    await(c, *w, [&] { return instance_ != inst || changes_.cursor() > from; });
    changes = instance_ != inst ? topicNames(kAllTopics) : changes_.since(from);
  }
  std::string out;
  Writer wr(out);
  wr.begin_object();
  wr.key("instance"), wr.value(instance_);
  wr.key("cursor"), wr.value(changes_.cursor());
  wr.key("changes"), writeTextList(wr, changes);
  wr.end_object();
  return Reply::ok(std::move(out));
}

Reply Model::getLogs(Call& c) {
  if (!logs_available_) return Reply::error(503, "unavailable", "Ostrel cannot serve its log right now");
  auto limit = intQuery(c.req.query, "limit");
  auto after = intQuery(c.req.query, "after");
  if (!limit) return failureReply(limit.error());
  if (!after) return failureReply(after.error());
  auto w = pollWait(c.req);
  if (!w) return failureReply(w.error());
  // limit defaults to 100 and is clamped to 1..1000, so limit=0 returns one line.
  auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(limit->value_or(100), 1, 1000));
  std::string inst = queryText(c.req, "instance");
  // Without an instance the latest n lines come back at once, giving the client a cursor to poll
  // from.
  if (inst.empty()) return Reply::ok(logsJson(instance_, logbook_.tail(n)));
  // A cursor from another instance is meaningless here, so reading starts from 0.
  std::int64_t from = inst == instance_ ? after->value_or(0) : 0;
  // Only waits when no line newer than the cursor exists. The wait also ends if the log becomes
  // unavailable, which is then answered with 503.
  if (inst == instance_ && logbook_.lastSeq() <= from)
    await(c, *w, [&] { return instance_ != inst || logbook_.lastSeq() > from || !logs_available_; });
  if (!logs_available_) return Reply::error(503, "unavailable", "Ostrel cannot serve its log right now");
  // The instance may have changed during the wait, so the cursor is reset again.
  if (instance_ != inst) from = 0;
  return Reply::ok(logsJson(instance_, logbook_.after(from, n)));
}

}  // namespace sim
