#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "web/http/h2_memory.hpp"

namespace web::http {
namespace {

// Resident pages of the paged block `i`.
std::size_t resident(const H2Memory& m, std::size_t i, std::size_t len) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> vec((len + page - 1) / page);
  if (::mincore(const_cast<void*>(m.paged_block(i)), len, vec.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

std::string send_all(nghttp2_session* s, H2Memory& m) {
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(s, &data);
    if (n <= 0) break;
    m.touched();
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return out;
}

// An idle session's frame buffer leaves memory, and the session packs frames
// into it as before once it is needed again.
TEST(H2Memory, IdleSessionGivesItsFrameBufferBackAndKeepsWorking) {
  H2Memory memory;
  nghttp2_session_callbacks* cbs = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&cbs), 0);
  nghttp2_session* session = nullptr;
  memory.creating(true);
  ASSERT_EQ(nghttp2_session_server_new3(&session, cbs, nullptr, nullptr, memory.mem()), 0);
  memory.creating(false);
  nghttp2_session_callbacks_del(cbs);
  const std::size_t len = memory.paged_bytes();
  ASSERT_GE(len, 16u * 1024) << "the frame buffer is paged";
  ASSERT_NE(memory.paged_block(0), nullptr);

  // A PING with an 8-byte payload, packed into the frame buffer.
  const std::uint8_t opaque[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto ping = [&] {
    EXPECT_EQ(nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, opaque), 0);
    return send_all(session, memory);
  };
  const std::string expected = std::string("\0\0\x08\x06\0\0\0\0\0", 9) +
                               std::string(reinterpret_cast<const char*>(opaque), 8);
  EXPECT_EQ(ping(), expected);
  EXPECT_GT(resident(memory, 0, len), 0u);

  memory.release_idle();
  EXPECT_EQ(resident(memory, 0, len), 0u);
  EXPECT_EQ(ping(), expected) << "after release, frames are packed as before";
  EXPECT_GT(resident(memory, 0, len), 0u);

  nghttp2_session_del(session);
  EXPECT_EQ(memory.paged_bytes(), 0u) << "the session's end unmaps the block";
}

// Only blocks made while the session is created are paged: the buffers of
// later frames come from the heap and are freed there.
TEST(H2Memory, AfterCreationAllocatesFromTheHeap) {
  H2Memory memory;
  nghttp2_mem* mem = memory.mem();
  void* big = mem->malloc(64 * 1024, mem->mem_user_data);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(memory.paged_bytes(), 0u);
  big = mem->realloc(big, 128 * 1024, mem->mem_user_data);
  ASSERT_NE(big, nullptr);
  std::memset(big, 1, 128 * 1024);
  mem->free(big, mem->mem_user_data);

  memory.creating(true);
  void* paged = mem->realloc(nullptr, 20 * 1024, mem->mem_user_data);
  void* small = mem->calloc(4, 16, mem->mem_user_data);
  memory.creating(false);
  EXPECT_EQ(memory.paged_bytes(), 20u * 1024);
  std::memset(paged, 7, 20 * 1024);
  // Growing a paged block keeps its bytes.
  paged = mem->realloc(paged, 24 * 1024, mem->mem_user_data);
  ASSERT_NE(paged, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(paged)[20 * 1024 - 1], 7);
  mem->free(paged, mem->mem_user_data);
  mem->free(small, mem->mem_user_data);
  EXPECT_EQ(memory.paged_bytes(), 0u);
}

}  // namespace
}  // namespace web::http
