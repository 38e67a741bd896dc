// Test and traffic commands: test, jobs, job, cancel, clear, live, traffic.

#include <chrono>
#include <memory>

#include "base/text.hpp"
#include "ostrel/api.hpp"
#include "ostrelctl/args.hpp"
#include "ostrelctl/commands.hpp"
#include "ostrelctl/show.hpp"
#include "ostrelctl/writers.hpp"

namespace ostrelctl {

// Prints one job as tab-separated label and value lines, then its per-profile results through the
// shared profile table writer.
void writeJob(Writer& w, const ostrel::Job& j) {
  out(w, "Job:\t{}\n", j.ID);
  out(w, "Kind:\t{}\n", clean(j.Kind));
  out(w, "State:\t{}\n", clean(j.State));
  out(w, "Profiles:\t{}\n", j.ProfileIDs.size());
  out(w, "Started:\t{}\n", when(j.StartedAt));
  // A FinishedAt of 0 means no finish time, and then the line is left out.
  if (j.FinishedAt != 0) out(w, "Finished:\t{}\n", when(j.FinishedAt));
  if (j.State == "running")
    out(w, "\nThe test is still running; see it with: ostrelctl job {}\n", j.ID);
  // The results section, after a blank line, appears only when the job carries results.
  if (j.Results.empty()) return;
  out(w, "\n");
  writeProfiles(w, j.Results);
}

// Unlike writeJob, each row always has a FINISHED cell; an unfinished job passes its 0 time to
// when.
void writeJobs(Writer& w, const std::vector<ostrel::Job>& jobs) {
  if (jobs.empty()) {
    out(w, "No tests.\n");
    return;
  }
  out(w, "ID\tKIND\tSTATE\tPROFILES\tSTARTED\tFINISHED\n");
  for (const auto& j : jobs)
    out(w, "{}\t{}\t{}\t{}\t{}\t{}\n", j.ID, clean(j.Kind), clean(j.State), j.ProfileIDs.size(),
        when(j.StartedAt), when(j.FinishedAt));
}

void writeLive(Writer& w, const ostrel::LiveStats& s) {
  out(w, "\tUP\tDOWN\n");
  out(w, "Proxy\t{}/s\t{}/s\n", size(s.Proxy.Up), size(s.Proxy.Down));
  out(w, "Direct\t{}/s\t{}/s\n", size(s.Direct.Up), size(s.Direct.Down));
}

// The ID column appears unless totals are grouped by app. TOTAL is Up plus Down, so 3 MiB up and 5
// MiB down shows 8 MiB.
void writeTraffic(Writer& w, const ostrel::TrafficStats& t) {
  out(w, "By {}, {} to {}\n", clean(t.By), when(t.From), when(t.To));
  if (t.Items.empty()) {
    out(w, "No traffic.\n");
    return;
  }
  // Any grouping other than exactly "app" gets the ID column.
  bool ids = t.By != "app";
  out(w, "{}NAME\tUP\tDOWN\tTOTAL\n", ids ? "ID\t" : "");
  for (const auto& item : t.Items) {
    // An item without an ID prints "-" so the columns stay aligned.
    if (ids) out(w, "{}\t", item.ID ? std::to_string(*item.ID) : std::string("-"));
    out(w, "{}\t{}\t{}\t{}\n", clean(item.Name), size(item.Up), size(item.Down),
        size(item.Up + item.Down));
  }
}

namespace {

// job and cancel: one job by its ID.
base::Status jobCommand(cli& c, FlagSet& fs, const Args& args,
                        base::Result<ostrel::Job> (ostrel::Requester::*op)(const base::Context&,
                                                                           std::int64_t)) {
  // Exactly one positional, converted by c.id, then the given member function is called on the
  // client. Both Job and CancelJob return a Job, so cancel prints the job as Ostrel returned it.
  auto pos = c.parse(fs, args, 1, 1);
  TRY(pos);
  auto id = c.id((*pos)[0]);
  TRY(id);
  return fetchAndShow(
      c, [&](ostrel::Client& api, const base::Context& ctx) { return (api.*op)(ctx, *id); },
      writeJob);
}

}  // namespace

base::Status cmdTest(cli& c, FlagSet& fs, const Args& args) {
  auto group = std::make_shared<optInt>();
  std::string name;
  bool no_wait = false;
  fs.Var(group, "group", "test the profiles of this group `ID`");
  fs.String("name", &name, "", "with --group: only the profiles whose names match this `regex`");
  fs.Bool("no-wait", &no_wait, false, "start the test and return at once");
  // At least one positional (the kind) and no upper limit (-1); the rest are profile IDs.
  auto pos = c.parse(fs, args, 1, -1);
  TRY(pos);
  const std::string& kind = pos->front();
  if (kind != "latency" && kind != "ip" && kind != "speed")
    return base::fail(
        makeUsageError(fmt::format("want latency, ip or speed, not {}", base::quote(kind)), c.cmd));
  // The arguments after the kind are profile IDs, which selection combines with --group and
  // --name.
  auto sel = c.selection(*group, name, Args(pos->begin() + 1, pos->end()));
  TRY(sel);
  // StartTest returns as soon as Ostrel has created the job, and that job is printed as it stands.
  if (no_wait)
    return fetchAndShow(
        c,
        [&](ostrel::Client& api, const base::Context& ctx) {
          return api.StartTest(ctx, kind, *sel);
        },
        writeJob);
  ostrel::Job job;
  job.ID = -1;  // stays so unless Ostrel started the test
  auto ran = withClient(c, [&](ostrel::Client& api, const base::Context& ctx) {
    return api.RunTest(ctx, kind, *sel, job);
  });
  // A failure with the ID still at -1 means no test exists in Ostrel, so the error is returned
  // unchanged. Otherwise a hint with the job ID is appended, so the test can be followed with the
  // job command.
  if (!ran) {
    if (job.ID < 0) return ran;
    return base::fail(
        base::errorf("{}\nTest {} is still running in Ostrel; see it with: ostrelctl job {}",
                     ran.error(), job.ID, job.ID));
  }
  // On success the job holds its final state and results as filled in by RunTest.
  return show(c, [&](Writer& w) { writeJob(w, job); });
}

base::Status cmdJobs(cli& c, FlagSet& fs, const Args& args) {
  TRY(c.parse(fs, args, 0, 0));
  return fetchAndShow(
      c, [](ostrel::Client& api, const base::Context& ctx) { return api.Jobs(ctx); }, writeJobs);
}

base::Status cmdJob(cli& c, FlagSet& fs, const Args& args) {
  return jobCommand(c, fs, args, &ostrel::Requester::Job);
}

base::Status cmdCancel(cli& c, FlagSet& fs, const Args& args) {
  return jobCommand(c, fs, args, &ostrel::Requester::CancelJob);
}

// Zero or more IDs; selection decides how they combine with --group. The printed number is the
// count that ClearResults returns.
base::Status cmdClear(cli& c, FlagSet& fs, const Args& args) {
  auto group = std::make_shared<optInt>();
  std::string name;
  fs.Var(group, "group", "clear the results of this group `ID`");
  fs.String("name", &name, "", "with --group: only the profiles whose names match this `regex`");
  auto pos = c.parse(fs, args, 0, -1);
  TRY(pos);
  auto sel = c.selection(*group, name, *pos);
  TRY(sel);
  return fetchAndShow(
      c, [&](ostrel::Client& api, const base::Context& ctx) { return api.ClearResults(ctx, *sel); },
      [](Writer& w, std::int64_t n) { out(w, "Cleared the results of {} profiles.\n", n); });
}

base::Status cmdLive(cli& c, FlagSet& fs, const Args& args) {
  TRY(c.parse(fs, args, 0, 0));
  return fetchAndShow(
      c, [](ostrel::Client& api, const base::Context& ctx) { return api.LiveStats(ctx); },
      writeLive);
}

// --by defaults to profile and is checked only after parsing. Without --since, both from and to
// stay 0 and are sent as such.
base::Status cmdTraffic(cli& c, FlagSet& fs, const Args& args) {
  std::string by;
  auto since = std::make_shared<optDuration>();
  fs.String("by", &by, "profile", "total by profile or app");
  fs.Var(since, "since", "total over this `duration` before now, such as 7d (default 24h)");
  TRY(c.parse(fs, args, 0, 0));
  if (by != "profile" && by != "app")
    return base::fail(
        makeUsageError(fmt::format("--by takes profile or app, not {}", base::quote(by)), c.cmd));
  ostrel::Time from = 0, to = 0;
  if (since->set_) {
    // Both times are Unix seconds. With --since 7d at now = 1,000,000, to is 1,000,000 and from is
    // 1,000,000 - 604,800 = 395,200.
    auto now = std::chrono::system_clock::now();
    to = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    from = to - std::chrono::duration_cast<std::chrono::seconds>(since->d).count();
  }
  return fetchAndShow(
      c,
      [&](ostrel::Client& api, const base::Context& ctx) { return api.Traffic(ctx, by, from, to); },
      writeTraffic);
}

}  // namespace ostrelctl
