// Everyday operations: state, connection, routing, tests, statistics, events.

#include "ostrel/api.hpp"

#include <poll.h>

#include <algorithm>

#include <fmt/format.h>

#include "ostrel/answer.hpp"
#include "ostrel/client.hpp"

namespace ostrel {

namespace {

using std::chrono::seconds;
using Object = base::json::Object;

// Only a true restart option adds "restart". The body otherwise goes to waiting with a 30 s server
// wait, shared by both connect forms and ConnectLowestLatency.
call connection(const base::Context& ctx, Object body, const options& o) {
  if (o.restart) body.set("restart", true);
  return waiting(ctx, "PUT", "/v1/connection", std::move(body), seconds(30), o);
}

}  // namespace

// The pause ends at the earlier of one second from now and the context's deadline. Cancellation
// wakes the poll through the context's cancel descriptor.
base::Status Pause(const base::Context& ctx) {
  auto until = base::Clock::now() + seconds(1);
  for (;;) {
    // This is checked at the top of every pass, so a cancellation that woke the poll, or a
    // deadline that has passed, is reported on the next turn.
    if (auto err = ctx.err()) return base::fail(base::errorf("ostrel: {}", *err));
    auto now = base::Clock::now();
    auto end = until;
    if (auto dl = ctx.deadline()) end = std::min(end, *dl);
    if (now >= end) {
      // end came from the deadline before the full second elapsed, so the loop goes round until
      // ctx.err() turns the deadline into the returned error.
      if (now < until) continue;  // the deadline passed: ctx.err() reports it
      return {};
    }
    // Rounding up keeps a wait below 1 ms from becoming a zero-timeout poll that returns at once.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    // With no cancel descriptor (fd < 0), poll gets zero entries and only sleeps for ms.
    pollfd pfd{ctx.cancel_fd(), POLLIN, 0};
    ::poll(&pfd, pfd.fd >= 0 ? 1 : 0, static_cast<int>(ms));
  }
}

Result<ostrel::Status> Requester::Status(const base::Context& ctx) {
  return fetch<ostrel::Status>(ctx, Get("/v1/status"));
}

Result<std::vector<Group>> Requester::Groups(const base::Context& ctx) {
  return MemberOf<std::vector<Group>>(*this, ctx, Get("/v1/groups"), "groups");
}

Result<std::vector<Profile>> Requester::Profiles(const base::Context& ctx, const Selection& sel) {
  // An explicitly empty ID list matches nothing, so it answers at once without a request. An
  // absent list (no IDs field) means no ID filter.
  if (sel.IDs && sel.IDs->empty()) return std::vector<Profile>{};
  call c = Get("/v1/profiles");
  if (sel.Group) c.query["group"] = std::to_string(*sel.Group);
  if (!sel.Name.empty()) c.query["name"] = sel.Name;
  // IDs 3, 9 and 12 give the query value "3,9,12".
  if (sel.IDs) c.query["ids"] = fmt::format("{}", fmt::join(*sel.IDs, ","));
  return MemberOf<std::vector<Profile>>(*this, ctx, c, "profiles");
}

Result<ostrel::Status> Requester::Connect(const base::Context& ctx, std::int64_t id, const Options& opts) {
  return fetch<ostrel::Status>(ctx, connection(ctx, Object{{"profile", id}}, Apply(opts)));
}

Result<ostrel::Status> Requester::ConnectLast(const base::Context& ctx, const Options& opts) {
  return fetch<ostrel::Status>(ctx, connection(ctx, Object{{"select", "last"}}, Apply(opts)));
}

Result<ostrel::Status> Requester::ConnectLowestLatency(const base::Context& ctx, const Selection& sel,
                                                       const Options& opts) {
  // This is rejected before Apply or any request, since this selection sends only group and name
  // fields.
  if (sel.IDs)
    return base::fail(base::Error("ostrel: ConnectLowestLatency selects by group and name, not by IDs"));
  auto o = Apply(opts);
  Object body{{"select", "lowest_latency"}};
  sel.fields(body);
  // max_age is sent only when the applied options set it.
  if (o.maxAge) body.set("max_age", *o.maxAge);
  return fetch<ostrel::Status>(ctx, connection(ctx, std::move(body), o));
}

Result<ostrel::Status> Requester::Disconnect(const base::Context& ctx, const Options& opts) {
  return fetch<ostrel::Status>(ctx, waiting(ctx, "DELETE", "/v1/connection", {}, seconds(30), Apply(opts)));
}

Result<ostrel::Status> Requester::SetModes(const base::Context& ctx, const Modes& modes,
                                           const Options& opts) {
  Object body;
  if (modes.Tun) body.set("tun", *modes.Tun);
  if (modes.SystemProxy) body.set("system_proxy", *modes.SystemProxy);
  return fetch<ostrel::Status>(ctx, waiting(ctx, "PUT", "/v1/modes", std::move(body), seconds(30), Apply(opts)));
}

Result<std::vector<Route>> Requester::Routes(const base::Context& ctx) {
  return MemberOf<std::vector<Route>>(*this, ctx, Get("/v1/routes"), "routes");
}

Result<ostrel::Status> Requester::SetRoute(const base::Context& ctx, std::int64_t id, const Options& opts) {
  return fetch<ostrel::Status>(
      ctx, waiting(ctx, "PUT", "/v1/routes/active", Object{{"id", id}}, seconds(30), Apply(opts)));
}

Result<ostrel::Job> Requester::StartTest(const base::Context& ctx, const TestKind& kind,
                                         const Selection& sel) {
  Object body{{"kind", kind}};
  sel.fields(body);
  return fetch<ostrel::Job>(ctx, call{"POST", "/v1/tests", {}, EncodeBody(body), seconds(0)});
}

base::Status Requester::RunTest(const base::Context& ctx, const TestKind& kind, const Selection& sel,
                                ostrel::Job& job) {
  // "wait": true asks the server to hold the answer. The timeout from timeoutFor is the time left
  // before the context's deadline minus 2 s, clamped to 1 to 300 s, and it is omitted when there
  // is no deadline.
  Object body{{"kind", kind}, {"wait", true}};
  sel.fields(body);
  if (auto secs = timeoutFor(ctx)) body.set("timeout", *secs);
  // The call's 300 s wait matches the longest timeout the body can ask for.
  auto first = fetch<ostrel::Job>(ctx, call{"POST", "/v1/tests", {}, EncodeBody(body), seconds(300)});
  TRY(first);
  // job is written only after the first answer succeeds, and it is rewritten after each successful
  // poll. On a failed poll, it keeps the last job seen.
  job = std::move(*first);
  // Polls once a second through Pause and Job until the state is anything but "running". A
  // cancelled context ends the loop with Pause's error.
  while (job.State == "running") {
    if (auto st = Pause(ctx); !st) return st;
    auto next = Job(ctx, job.ID);
    TRY(next);
    job = std::move(*next);
  }
  return {};
}

Result<std::vector<ostrel::Job>> Requester::Jobs(const base::Context& ctx) {
  return MemberOf<std::vector<ostrel::Job>>(*this, ctx, Get("/v1/tests"), "jobs");
}

Result<ostrel::Job> Requester::Job(const base::Context& ctx, std::int64_t id) {
  return fetch<ostrel::Job>(ctx, Get(IDPath("/v1/tests/", id)));
}

Result<ostrel::Job> Requester::CancelJob(const base::Context& ctx, std::int64_t id) {
  // Cancelling lets the server take up to 10 s, unlike the plain GETs, which have a wait of 0.
  return fetch<ostrel::Job>(ctx, call{"DELETE", IDPath("/v1/tests/", id), {}, std::nullopt, seconds(10)});
}

Result<std::int64_t> Requester::ClearResults(const base::Context& ctx, const Selection& sel) {
  Object body;
  sel.fields(body);
  // The answer's "cleared" member holds the count. An answer without it, or with null, returns 0.
  return MemberOf<std::int64_t>(*this, ctx, call{"DELETE", "/v1/results", {}, EncodeBody(body), seconds(0)},
                                "cleared");
}

Result<ostrel::LiveStats> Requester::LiveStats(const base::Context& ctx) {
  return fetch<ostrel::LiveStats>(ctx, Get("/v1/stats/live"));
}

Result<TrafficStats> Requester::Traffic(const base::Context& ctx, const std::string& by, Time from,
                                        Time to) {
  call c = Get("/v1/stats/traffic");
  if (!by.empty()) c.query["by"] = by;
  // 0 omits the bound, so Traffic(ctx, "", 0, 0) sends no query at all.
  if (from != 0) c.query["from"] = std::to_string(from);
  if (to != 0) c.query["to"] = std::to_string(to);
  return fetch<TrafficStats>(ctx, c);
}

Result<ostrel::Events> Requester::Events(const base::Context& ctx, const EventsQuery& q) {
  call c = Get("/v1/events");
  // "after" is sent only together with an instance. With no instance, the events start from now,
  // and After is ignored.
  if (!q.Instance.empty()) {
    c.query["instance"] = q.Instance;
    c.query["after"] = std::to_string(q.After);
  }
  // Below one second, no timeout is sent and c.wait stays 0.
  if (auto secs = WaitSeconds(q.Wait)) {
    c.query["timeout"] = std::to_string(*secs);
    // c.wait sets how long the transport allows when the caller has no deadline: for example, a
    // 300 s wait allows 360 s.
    c.wait = seconds(*secs);
  }
  return fetch<ostrel::Events>(ctx, c);
}

}  // namespace ostrel
