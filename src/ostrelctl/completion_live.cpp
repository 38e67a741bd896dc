// Live IDs: the API client of a completion, with the key loaded on a
// background thread so that a slow key source (a FIFO, a hung network
// mount) cannot hold the shell past the one-second deadline.

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ostrelctl/complete.hpp"
#include "ostrelctl/completion_sources.hpp"

namespace ostrelctl {

namespace {

// A channel that holds one key; closed by the loader when it is done.
struct keySlot {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<ostrel::Key> key;
  bool closed = false;
};

// The key file the resolution would read, when one is named.
std::string namedKeyFile(const std::string& keyFile, const Getenv& getenv) {
  if (!keyFile.empty()) return keyFile;
  if (!getenv("OSTREL_KEY").empty()) return "";
  return getenv("OSTREL_KEY_FILE");
}

base::Result<ostrel::Key> loadKey(const std::string& keyFile, const Getenv& getenv) {
  if (std::string named = namedKeyFile(keyFile, getenv); !named.empty()) {
    struct stat st;
    if (::stat(named.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return base::fail(base::Error("no regular key file"));
  }
  cli c;
  c.getenv = getenv;
  c.keyFile = keyFile;
  return c.key();
}

// The thread owns copies of what it reads: the process may end before it does.
std::optional<ostrel::Key> awaitKey(const cli& c, const base::Context& ctx) {
  auto slot = std::make_shared<keySlot>();
  std::thread([slot, keyFile = c.keyFile, getenv = c.getenv] {
    auto key = loadKey(keyFile, getenv);
    std::lock_guard lock(slot->mu);
    if (key) slot->key = *key;
    slot->closed = true;
    slot->ready.notify_all();
  }).detach();
  std::unique_lock lock(slot->mu);
  auto deadline = ctx.deadline().value_or(base::Clock::now() + std::chrono::seconds(1));
  slot->ready.wait_until(lock, deadline, [&] { return slot->closed; });
  return slot->key;
}

bool digitsOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

template <class T, class F>
completion fromList(base::Result<std::vector<T>> list, F toCandidate) {
  completion out;
  if (!list) return out;
  for (const auto& rec : *list)
    if (auto cand = toCandidate(rec)) out.cands.push_back(std::move(*cand));
  return out;
}

completion live(liveSource src, ostrel::Requester& api, const base::Context& ctx) {
  auto id = [](long long n) { return std::to_string(n); };
  switch (src) {
    case liveSource::profiles:
      return fromList(listProfiles(api, ctx), [&](const profileRef& p) { return std::optional<candidate>({id(p.id), p.name}); });
    case liveSource::groups:
    case liveSource::subscriptionGroups:
      return fromList(listGroups(api, ctx), [&](const groupRef& g) -> std::optional<candidate> {
        if (src == liveSource::subscriptionGroups && !g.subscription) return std::nullopt;
        return candidate{id(g.id), g.name};
      });
    case liveSource::routes:
      return fromList(listRoutes(api, ctx), [&](const routeRef& r) {
        return std::optional<candidate>({id(r.id), r.active ? r.name + " (active)" : r.name});
      });
    case liveSource::tests:
      return fromList(listJobs(api, ctx), [&](const jobRef& j) {
        return std::optional<candidate>({id(j.id), fmt::format("{} test, {}", j.kind, j.state)});
      });
    case liveSource::runningTests:
      return fromList(listJobs(api, ctx), [&](const jobRef& j) -> std::optional<candidate> {
        if (j.state != "running") return std::nullopt;
        return candidate{id(j.id), fmt::format("{} test", j.kind)};
      });
  }
  return {};
}

}  // namespace

ostrel::Requester* completer::api() {
  if (!opened) {
    opened = true;
    try {
      if (auto key = awaitKey(c, ctx)) client = std::make_unique<ostrel::Client>(c.addr, *key);
    } catch (const std::system_error&) {
      // No thread to load the key on: no live values, like no key.
    }
  }
  return client.get();
}

values fromOstrel(liveSource src) {
  return [src](completer& cp, std::string_view text) {
    if (!digitsOnly(text)) return completion{};
    ostrel::Requester* api = cp.api();
    return api ? live(src, *api, cp.ctx) : completion{};
  };
}

}  // namespace ostrelctl
