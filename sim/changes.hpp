#pragma once
// The events cursor: every change of Ostrel's data advances it and records
// which kinds of data changed, so that a client that passes its cursor back
// learns what to reload.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim {

enum Topic : unsigned { Status = 1, Groups = 2, Profiles = 4, Tests = 8, Settings = 16 };
inline constexpr unsigned kAllTopics = Status | Groups | Profiles | Tests | Settings;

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
