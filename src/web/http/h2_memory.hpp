#pragma once
// nghttp2's allocator for one session. The largest thing an idle HTTP/2
// connection holds is nghttp2's outbound frame buffer (16 KiB, made with the
// session and kept for its life). It is scratch between frames, so it gets
// pages of its own, and a connection that stays idle hands them back to the
// kernel, which gives zeroed pages again when the next frame is packed.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace web::http {

class H2Memory {
 public:
  H2Memory() = default;
  H2Memory(const H2Memory&) = delete;
  H2Memory& operator=(const H2Memory&) = delete;

  // Pass to nghttp2_session_server_new3 between creating(true) and
  // creating(false): blocks of a frame buffer's size made meanwhile are paged.
  nghttp2_mem* mem() { return &mem_; }
  void creating(bool on) { creating_ = on; }

  // After nghttp2 packed frames (nghttp2_session_mem_send returned bytes).
  void touched() { touched_ = true; }
  // Once nghttp2 has nothing left to send and no stream is open: the paged
  // blocks hold nothing then. Cheap when nothing was packed since the last call.
  void release_idle();

  // Bytes of paged blocks, for tests.
  std::size_t paged_bytes() const;
  const void* paged_block(std::size_t i) const { return i < paged_.size() ? paged_[i].p : nullptr; }

 private:
  struct Block {
    void* p;
    std::size_t len;
  };
  static void* allocate(std::size_t n, void* self);
  static void release(void* p, void* self);
  static void* allocate_zeroed(std::size_t count, std::size_t n, void* self);
  static void* reallocate(void* p, std::size_t n, void* self);

  void* map(std::size_t n);
  bool unmap(void* p);  // false: not ours
  std::size_t length_of(const void* p) const;

  std::vector<Block> paged_;
  bool creating_ = false;
  bool touched_ = false;
  nghttp2_mem mem_{this, &H2Memory::allocate, &H2Memory::release, &H2Memory::allocate_zeroed,
                   &H2Memory::reallocate};
};

}  // namespace web::http
