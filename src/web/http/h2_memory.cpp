#include "web/http/h2_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace web::http {

namespace {

// nghttp2's frame buffer holds a frame header, a padding byte and the largest
// payload (16 KiB). Nothing else it makes with a session is this large.
constexpr std::size_t kPagedMin = 16 * 1024;

}  // namespace

void* H2Memory::map(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  paged_.push_back({p, n});
  return p;
}

bool H2Memory::unmap(void* p) {
  auto it = std::find_if(paged_.begin(), paged_.end(), [p](const Block& b) { return b.p == p; });
  if (it == paged_.end()) return false;
  ::munmap(it->p, it->len);
  paged_.erase(it);
  return true;
}

std::size_t H2Memory::length_of(const void* p) const {
  for (const Block& b : paged_)
    if (b.p == p) return b.len;
  return 0;
}

void* H2Memory::allocate(std::size_t n, void* self) {
  auto* m = static_cast<H2Memory*>(self);
  if (m->creating_ && n >= kPagedMin) return m->map(n);
  return std::malloc(n);
}

void H2Memory::release(void* p, void* self) {
  if (p && !static_cast<H2Memory*>(self)->unmap(p)) std::free(p);
}

void* H2Memory::allocate_zeroed(std::size_t count, std::size_t n, void* self) {
  auto* m = static_cast<H2Memory*>(self);
  if (m->creating_ && n != 0 && count <= SIZE_MAX / n && count * n >= kPagedMin)
    return m->map(count * n);  // fresh mappings are zeroed
  return std::calloc(count, n);
}

// nghttp2 makes its buffers through realloc(nullptr, n) and grows them in place.
void* H2Memory::reallocate(void* p, std::size_t n, void* self) {
  auto* m = static_cast<H2Memory*>(self);
  std::size_t old = p ? m->length_of(p) : 0;
  if (!p || old == 0) {
    if (!p) return allocate(n, self);
    return std::realloc(p, n);
  }
  void* q = m->creating_ && n >= kPagedMin ? m->map(n) : std::malloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(old, n));
  m->unmap(p);
  return q;
}

void H2Memory::release_idle() {
  if (!touched_) return;
  touched_ = false;
  for (const Block& b : paged_) ::madvise(b.p, b.len, MADV_DONTNEED);
}

std::size_t H2Memory::paged_bytes() const {
  std::size_t n = 0;
  for (const Block& b : paged_) n += b.len;
  return n;
}

}  // namespace web::http
