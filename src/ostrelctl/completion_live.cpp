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
struct KeySlot {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<ostrel::Key> key;
  bool closed = false;
};

// The key file the resolution would read, when one is named.
std::string namedKeyFile(const std::string& key_file, const Getenv& getenv) {
  if (!key_file.empty()) return key_file;
  if (!getenv("OSTREL_KEY").empty()) return "";
  return getenv("OSTREL_KEY_FILE");
}

base::Result<ostrel::Key> loadKey(const std::string& key_file, const Getenv& getenv) {
  if (std::string named = namedKeyFile(key_file, getenv); !named.empty()) {
    struct stat st;
    if (::stat(named.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return base::fail(base::Error("no regular key file"));
  }
  cli c;
  c.getenv = getenv;
  c.keyFile = key_file;
  return c.key();
}

// The thread owns copies of what it reads: the process may end before it does.
std::optional<ostrel::Key> awaitKey(const cli& c, const base::Context& ctx) {
  auto slot = std::make_shared<KeySlot>();
  std::thread([slot, key_file = c.keyFile, getenv = c.getenv] {
    auto key = loadKey(key_file, getenv);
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
completion fromList(base::Result<std::vector<T>> list, F to_candidate) {
  completion out;
  if (!list) return out;
  for (const auto& rec : *list)
    if (auto cand = to_candidate(rec)) out.cands.push_back(std::move(*cand));
  return out;
}

completion live(LiveSource src, ostrel::Requester& api, const base::Context& ctx) {
  auto id = [](long long n) { return std::to_string(n); };
  switch (src) {
    case LiveSource::Profiles:
      return fromList(listProfiles(api, ctx), [&](const ProfileRef& p) { return std::optional<candidate>({id(p.id), p.name}); });
    case LiveSource::Groups:
    case LiveSource::SubscriptionGroups:
      return fromList(listGroups(api, ctx), [&](const GroupRef& g) -> std::optional<candidate> {
        if (src == LiveSource::SubscriptionGroups && !g.subscription) return std::nullopt;
        return candidate{id(g.id), g.name};
      });
    case LiveSource::Routes:
      return fromList(listRoutes(api, ctx), [&](const RouteRef& r) {
        return std::optional<candidate>({id(r.id), r.active ? r.name + " (active)" : r.name});
      });
    case LiveSource::Tests:
      return fromList(listJobs(api, ctx), [&](const JobRef& j) {
        return std::optional<candidate>({id(j.id), fmt::format("{} test, {}", j.kind, j.state)});
      });
    case LiveSource::RunningTests:
      return fromList(listJobs(api, ctx), [&](const JobRef& j) -> std::optional<candidate> {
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

values fromOstrel(LiveSource src) {
  return [src](completer& cp, std::string_view text) {
    if (!digitsOnly(text)) return completion{};
    ostrel::Requester* api = cp.api();
    return api ? live(src, *api, cp.ctx) : completion{};
  };
}

}  // namespace ostrelctl
