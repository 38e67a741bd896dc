/*
 * Keeps numbered lines in a bounded deque whose numbers keep rising after old lines drop, so a
 * line's position is its number minus the oldest kept number.
 */
#include "sim/logbook.hpp"

#include <algorithm>

namespace sim {

void Logbook::reset() {
  lines_.clear();
  next_seq_ = 1;
}

void Logbook::add(std::int64_t time, std::string text) {
  lines_.push_back({next_seq_++, time, std::move(text)});
  while (lines_.size() > capacity_) lines_.pop_front();
}

LogPage Logbook::tail(std::size_t limit) const {
  LogPage page;
  page.cursor = lastSeq();
  std::size_t n = std::min(limit, lines_.size());
  page.lines.assign(lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end());
  return page;
}

LogPage Logbook::after(std::int64_t after, std::size_t limit) const {
  LogPage page;
  after = std::clamp<std::int64_t>(after, 0, lastSeq());
  std::int64_t first = lines_.empty() ? next_seq_ : lines_.front().seq;
  page.dropped = std::max<std::int64_t>(0, first - (after + 1));
  auto start = std::max(after + 1, first) - first;
  auto available = static_cast<std::int64_t>(lines_.size()) - start;
  auto n = std::min<std::int64_t>(available, static_cast<std::int64_t>(limit));
  auto begin = lines_.begin() + static_cast<std::ptrdiff_t>(start);
  page.lines.assign(begin, begin + static_cast<std::ptrdiff_t>(n));
  page.more = available > n;
  // An empty page leaves the cursor at `after`, or moves it past the dropped lines, so the next
  // call does not count them again.
  page.cursor = page.lines.empty() ? std::max(after, first - 1) : page.lines.back().seq;
  return page;
}

}  // namespace sim
