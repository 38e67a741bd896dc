// The building blocks of the model: the log's paging and the archives.

#include <gtest/gtest.h>

#include "sim/archive.hpp"
#include "sim/logbook.hpp"

namespace {

TEST(SimLogbook, PagesCountDroppedLinesAndMore) {
  sim::Logbook log(5);
  for (int i = 1; i <= 8; i++) log.add(i, "line");  // keeps 4..8
  struct Case {
    std::int64_t after;
    std::size_t limit;
    std::int64_t first, cursor, dropped;
    bool more;
  } cases[] = {
      {0, 10, 4, 8, 3, false},  // 1..3 are gone
      {2, 2, 4, 5, 1, true},
      {5, 10, 6, 8, 0, false},
      {8, 10, 0, 8, 0, false},  // nothing new
      {99, 10, 0, 8, 0, false},  // past the end counts as the end
  };
  for (const auto& c : cases) {
    auto p = log.after(c.after, c.limit);
    // An empty page is reported as first seq 0.
    EXPECT_EQ(p.lines.empty() ? 0 : p.lines.front().seq, c.first) << c.after;
    EXPECT_EQ(p.cursor, c.cursor) << c.after;
    EXPECT_EQ(p.dropped, c.dropped) << c.after;
    EXPECT_EQ(p.more, c.more) << c.after;
  }
  EXPECT_EQ(log.tail(2).lines.front().seq, 7);
  // After reset the sequence starts again at 1, whatever add's first argument is.
  log.reset();
  log.add(9, "again");
  EXPECT_EQ(log.tail(10).lines.front().seq, 1);
}

TEST(SimArchive, BytesDependOnlyOnOffsetAndHeaderReadsBack) {
  sim::ArchiveInfo info{"2025-01-02T03:04:05Z", "linux-amd64", {"profiles", "icons"}, 42};
  sim::Archive a(info, 100'000);
  std::string whole = a.read(0, a.size());
  ASSERT_EQ(whole.size(), 100'000u);
  // Any slice read alone equals the same slice of the whole; a read running past the end is cut
  // short, just as substr cuts it.
  for (std::uint64_t off : {0ull, 1ull, 7ull, 8ull, 4093ull, 99'990ull})
    EXPECT_EQ(a.read(off, 13), whole.substr(off, 13)) << off;
  EXPECT_EQ(a.read(100'000, 10), "");
  EXPECT_EQ(a.sha256(), sim::Archive(info, 100'000).sha256());
  EXPECT_NE(a.sha256(), sim::Archive(info, 100'001).sha256());

  // The header fits in the first 4096 bytes.
  auto back = sim::inspectArchive(whole.substr(0, 4096));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->platform, "linux-amd64");
  EXPECT_EQ(back->parts, info.parts);
  EXPECT_EQ(back->seed, 42u);
  EXPECT_GT(sim::Archive(info, 10).size(), 10u);  // never shorter than its header
  EXPECT_FALSE(sim::inspectArchive("OSRX"));
  EXPECT_FALSE(sim::inspectArchive(whole.substr(0, 12)));  // cut inside the description
}

}  // namespace
