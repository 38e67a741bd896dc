#pragma once
// Ostrel's log as the API pages through it: numbered lines of one instance,
// the oldest dropped beyond a capacity, pages after a cursor.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim {

struct LogLine {
  std::int64_t seq = 0;
  std::int64_t time = 0;
  std::string text;
};

struct LogPage {
  std::int64_t cursor = 0;
  bool more = false;
  std::int64_t dropped = 0;
  std::vector<LogLine> lines;
};

class Logbook {
 public:
  explicit Logbook(std::size_t capacity = 2000) : capacity_(capacity) {}

  // A new instance: numbering starts again at 1.
  void reset();
  void add(std::int64_t time, std::string text);
  // The number of the newest line, 0 when there is none.
  std::int64_t lastSeq() const { return next_seq_ - 1; }

  // The last `limit` lines.
  LogPage tail(std::size_t limit) const;
  // Up to `limit` lines after line `after`, oldest first; `dropped` counts
  // the lines after `after` that are no longer kept.
  LogPage after(std::int64_t after, std::size_t limit) const;

 private:
  std::size_t capacity_;
  std::deque<LogLine> lines_;
  std::int64_t next_seq_ = 1;
};

}  // namespace sim
