// Tests of profiles: latency, exit address and speed, run as jobs whose
// results arrive one profile after another.

#include <fmt/format.h>

#include "sim/api_error.hpp"
#include "sim/data.hpp"
#include "sim/model.hpp"
#include "sim/sim_time.hpp"

namespace sim {

namespace {

// Beyond this many jobs, postTest drops the oldest.
constexpr std::size_t kKeptJobs = 50;

// Latency runs 1000 + 25 ms per profile, so 10 profiles take 1250 ms, capped at 2500. IP runs 1200
// + 40 ms per profile, capped at 2500. Speed runs 1500 + 300 ms per profile, capped at 3000 from 5
// profiles on.
std::chrono::milliseconds jobLength(const std::string& kind, std::size_t n) {
  auto count = static_cast<std::int64_t>(n);
  if (kind == "latency") return std::chrono::milliseconds(std::min<std::int64_t>(1000 + 25 * count, 2500));
  if (kind == "ip") return std::chrono::milliseconds(std::min<std::int64_t>(1200 + 40 * count, 2500));
  return std::chrono::milliseconds(std::min<std::int64_t>(1500 + 300 * count, 3000));
}

}  // namespace

Job* Model::job(std::int64_t id) {
  for (auto& j : jobs_)
    if (j.id == id) return &j;
  return nullptr;
}

// Results cover only profiles that still exist; a deleted profile stays in done but is left out
// here.
std::string Model::jobJson(const Job& j) {
  std::vector<Profile> results;
  for (auto id : j.done)
    if (const Profile* p = profile(id)) results.push_back(*p);
  std::string out;
  Writer w(out);
  writeJob(w, j, results);
  return out;
}

// Only a running job finishes, so a cancelled job stays cancelled when its last callback arrives.
void Model::finishJob(std::int64_t id) {
  Job* j = job(id);
  if (!j || j->state != "running") return;
  j->state = "done";
  j->finished_at = wallNow();
  log("INFO", fmt::format("test: {} test {} done, {} profiles", j->kind, j->id, j->done.size()));
  touch(Tests);
}

Reply Model::postTest(Call& c) {
  Fields f(c.body);
  auto kind = f.text("kind").value_or("");
  bool wants = f.flag("wait").value_or(false);
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  // The "wait" flag replaces whatever f.wait() set.
  w.wait = wants;
  if (kind != "latency" && kind != "ip" && kind != "speed")
    return badRequest(fmt::format("\"kind\" must be latency, ip or speed, not \"{}\"", kind));
  auto ids = select(c.body, false);
  if (!ids) return failureReply(ids.error());
  if (ids->empty()) return badRequest("the selection holds no profiles");

  Job j;
  j.id = next_job_++;
  j.kind = kind;
  j.profile_ids = *ids;
  j.started_at = wallNow();
  jobs_.push_back(j);
  while (jobs_.size() > kKeptJobs) jobs_.erase(jobs_.begin());
  auto length = jobLength(kind, ids->size());
  auto n = static_cast<std::int64_t>(ids->size());
  for (std::int64_t i = 0; i < n; i++) {
    auto pid = (*ids)[static_cast<std::size_t>(i)];
    // Results are spread evenly, and the last arrives exactly at length. Four latency profiles
    // take 1100 ms, giving results at 275, 550, 825 and 1100 ms.
    after(length * (i + 1) / n, [this, id = j.id, pid, kind] {
      Job* jj = job(id);
      Profile* p = profile(pid);
      // Callbacks for cancelled or trimmed jobs do nothing.
      if (!jj || jj->state != "running") return;
      if (p) {
        // The job id enters the seed, so rerunning a test on the same profile gives a new
        // measurement.
        auto seed = opt_.seed + static_cast<std::uint64_t>(pid) + static_cast<std::uint64_t>(id) * 7919;
        if (kind == "latency") measureLatency(*p, seed, wallNow());
        if (kind == "ip") measureIp(*p, seed);
        if (kind == "speed") measureSpeed(*p, seed);
        touch(Profiles);
      }
      // A deleted profile still counts as done, so the job can finish.
      jj->done.push_back(pid);
      if (jj->done.size() == jj->profile_ids.size()) finishJob(id);
    });
  }
  log("INFO", fmt::format("test: {} test {} started for {} profiles", kind, j.id, n));
  touch(Tests);
  auto id = j.id;
  // Waits until the job leaves "running" or is trimmed from jobs_.
  await(c, w, [&] { return job(id) == nullptr || job(id)->state != "running"; });
  if (!job(id)) return notFound(fmt::format("test {} is gone", id));
  return Reply::ok(jobJson(*job(id)));
}

Reply Model::getTests(Call&) {
  std::string out = "{\"jobs\":[";
  for (std::size_t i = 0; i < jobs_.size(); i++) {
    if (i) out += ',';
    out += jobJson(jobs_[i]);
  }
  out += "]}";
  return Reply::ok(std::move(out));
}

Reply Model::getTest(Call& c) {
  const Job* j = job(c.ids[0]);
  if (!j) return notFound(fmt::format("no test {}", c.ids[0]));
  return Reply::ok(jobJson(*j));
}

// Deleting cancels a running job but keeps it listed; a finished job is returned unchanged.
Reply Model::deleteTest(Call& c) {
  Job* j = job(c.ids[0]);
  if (!j) return notFound(fmt::format("no test {}", c.ids[0]));
  if (j->state == "running") {
    j->state = "cancelled";
    j->finished_at = wallNow();
    log("WARN", fmt::format("test: {} test {} cancelled", j->kind, j->id));
    touch(Tests);
  }
  return Reply::ok(jobJson(*j));
}

}  // namespace sim
