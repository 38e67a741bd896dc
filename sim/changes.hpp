#pragma once
// The events cursor: every change of Ostrel's data advances it and records
// which kinds of data changed, so that a client that passes its cursor back
// learns what to reload.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim {

enum Topic : unsigned { kStatus = 1, kGroups = 2, kProfiles = 4, kTests = 8, kSettings = 16 };
inline constexpr unsigned kAllTopics = kStatus | kGroups | kProfiles | kTests | kSettings;

class Changes {
 public:
  // A new instance: the cursor starts again.
  void reset();
  void touch(unsigned topics);
  std::int64_t cursor() const { return cursor_; }
  // The topic names changed after `after`, in a fixed order; every topic
  // when the history no longer reaches back that far.
  std::vector<std::string> since(std::int64_t after) const;

 private:
  struct Entry {
    std::int64_t cursor;
    unsigned topics;
  };
  std::int64_t cursor_ = 0;
  std::deque<Entry> history_;
};

std::vector<std::string> topicNames(unsigned topics);

}  // namespace sim
