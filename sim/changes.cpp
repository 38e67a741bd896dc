/*
 * Counts changes and keeps the topic bits of the last 1000, so since can tell a client holding an
 * older count which topics to reload.
 */
#include "sim/changes.hpp"

namespace sim {

namespace {
constexpr std::size_t kHistory = 1000;
}

std::vector<std::string> topicNames(unsigned topics) {
  std::vector<std::string> out;
  const std::pair<unsigned, const char*> names[] = {
      {Status, "status"}, {Groups, "groups"}, {Profiles, "profiles"}, {Tests, "tests"}, {Settings, "settings"}};
  for (auto [bit, name] : names)
    if (topics & bit) out.emplace_back(name);
  return out;
}

void Changes::reset() {
  cursor_ = 0;
  history_.clear();
}

void Changes::touch(unsigned topics) {
  history_.push_back({++cursor_, topics});
  while (history_.size() > kHistory) history_.pop_front();
}

std::vector<std::string> Changes::since(std::int64_t after) const {
  if (after >= cursor_) return {};
  // When entries after `after` were dropped, every topic is reported: with entries 5 to 1004 kept,
  // after = 3 gives all topics, while after = 4 reads the history.
  if (history_.empty() || after + 1 < history_.front().cursor) return topicNames(kAllTopics);
  unsigned topics = 0;
  for (auto it = history_.rbegin(); it != history_.rend() && it->cursor > after; ++it) topics |= it->topics;
  return topicNames(topics);
}

}  // namespace sim
