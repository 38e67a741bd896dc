/*
 * Builds archives whose every byte is computed from its offset: a header of magic, a version byte,
 * a big-endian 32-bit description length and a JSON description, then filler taken from one block
 * of kBlockWords seeded words XORed with a value for each repetition of the block. The constructor
 * fixes the header, the size and the block once. fill is the only path that produces bytes, and it
 * serves both reads and sha256. inspectArchive parses the header back from the first bytes and
 * returns its fields.
 */
#include "sim/archive.hpp"

#include <algorithm>
#include <cstring>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "sim/rng.hpp"

namespace sim {

namespace {

constexpr char kVersion = 1;
// inspectArchive needs at least these 9 bytes before it can find the description's end.
constexpr std::size_t kPrefix = 4 + 1 + 4;  // magic, version, description length

// inspectArchive parses this text back, so the member names here must match the ones it looks up.
std::string describe(const ArchiveInfo& info) {
  base::json::Array parts;
  for (const auto& p : info.parts) parts.emplace_back(p);
  return base::json::write(base::json::Object{{"created_at", info.created_at},
                                              {"platform", info.platform},
                                              {"parts", std::move(parts)},
                                              {"seed", info.seed}});
}

// What sets each repetition of the block apart.
std::uint64_t variation(std::uint64_t repetition) {
  // word() and fill() both XOR this value into every word of the repetition, so a byte comes out
  // the same by either path.
  return splitmix64(repetition * 0xd1b54a32d192ed03ULL);
}

}  // namespace

Archive::Archive(const ArchiveInfo& info, std::uint64_t size) : seed_(info.seed) {
  std::string desc = describe(info);
  auto n = static_cast<std::uint32_t>(desc.size());
  header_.append(kArchiveMagic);
  header_ += kVersion;
  // Writes the length most significant byte first: a 300-byte description gives 00 00 01 2C, and
  // inspectArchive reassembles it in the same order.
  for (int shift = 24; shift >= 0; shift -= 8) header_ += static_cast<char>((n >> shift) & 0xff);
  header_ += desc;
  // A size of 0 still yields the whole header.
  size_ = std::max<std::uint64_t>(size, header_.size());
  block_.resize(kBlockWords);
  // Each block word depends only on seed_ and its index, so archives built with the same seed
  // share the same block.
  for (std::size_t i = 0; i < kBlockWords; i++) block_[i] = splitmix64(seed_ ^ (i * 0x9e3779b97f4a7c15ULL));
}

std::uint64_t Archive::word(std::uint64_t index) const {
  // Indices past the block wrap around: index 8195 takes block word 3 with the variation of
  // repetition 1.
  return block_[index % kBlockWords] ^ variation(index / kBlockWords);
}

// Filler byte i is byte (i % 8) of word (i / 8), so any range can be made
// without the bytes before it. Whole words go a block's run at a time, in a
// loop the compiler vectorises.
void Archive::fill(std::uint64_t offset, char* out, std::uint64_t n) const {
  std::uint64_t i = 0;
  // Filler uses absolute offsets, so the header covers the first filler words rather than pushing
  // the filler later: after a 100-byte header, byte 100 is byte 4 of word 12.
  for (; i < n && offset + i < header_.size(); i++) out[i] = header_[offset + i];
  while (i < n) {
    std::uint64_t pos = offset + i, index = pos / 8;
    // The fast path needs an 8-aligned position and at least one whole word left. It copies only
    // up to the end of the current repetition, because the variation changes there.
    if (pos % 8 == 0 && n - i >= 8) {
      std::uint64_t at = index % kBlockWords;
      // At word index 8190 with 40 bytes left, at is 8190 and words is min(2, 5) = 2; the next
      // pass starts repetition 1.
      std::uint64_t words = std::min<std::uint64_t>(kBlockWords - at, (n - i) / 8);
      std::uint64_t v = variation(index / kBlockWords);
      for (std::uint64_t k = 0; k < words; k++) {
        std::uint64_t w = block_[at + k] ^ v;
        // memcpy keeps the machine's byte order, as the slow path's byte pointer does, so both
        // paths agree on which byte of a word comes first.
        std::memcpy(out + i + 8 * k, &w, 8);
      }
      i += words * 8;
      continue;
    }
    // An unaligned start or a tail under 8 bytes takes part of one word: from position 13 with 20
    // bytes wanted, skip is 5 and take is 3, and after that the position is aligned.
    std::uint64_t w = word(index);
    std::size_t skip = pos % 8;
    std::size_t take = std::min<std::uint64_t>(8 - skip, n - i);
    std::memcpy(out + i, reinterpret_cast<const char*>(&w) + skip, take);
    i += take;
  }
}

std::string Archive::read(std::uint64_t offset, std::uint64_t length) const {
  // Reading 100 bytes at size - 10 returns 10 bytes.
  if (offset >= size_) return {};
  std::uint64_t n = std::min(length, size_ - offset);
  std::string out;
  // fill writes straight into the string's buffer, and returning n keeps all n bytes.
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    fill(offset, p, n);
    return n;
  });
  return out;
}

void Archive::read(std::uint64_t offset, std::span<char> out) const {
  fill(offset, out.data(), out.size());
}

std::optional<std::string> Archive::sha256(const std::atomic<bool>* stop) const {
  constexpr std::uint64_t kBlock = 1 << 16;  // made and hashed while in the cache
  base::crypto::Sha256 h;
  std::string buf(kBlock, '\0');
  // Each chunk is made into the same buffer and hashed at once, so memory stays at one chunk for
  // any size. stop is checked before each chunk.
  for (std::uint64_t off = 0; off < size_; off += kBlock) {
    if (stop && *stop) return std::nullopt;
    // The last chunk is short: for a size of 70000, the second pass hashes 4464 bytes.
    std::uint64_t n = std::min(kBlock, size_ - off);
    fill(off, buf.data(), n);
    h.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
  }
  auto d = h.finish();
  return base::crypto::hex(d);
}

// Checks run in this order: a complete prefix with the magic, then a known version, then a length
// that fits. Only after those does the JSON get parsed. Members that are absent or of another type
// keep their defaults instead of failing.
base::Result<ArchiveInfo> inspectArchive(std::string_view head) {
  const base::Error not_ours("not an Ostrel backup");
  if (head.size() < kPrefix || head.substr(0, 4) != kArchiveMagic) return base::fail(not_ours);
  if (head[4] != kVersion) return base::fail(base::Error("unknown backup format version"));
  std::uint32_t n = 0;
  // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending into the higher
  // bits.
  for (int i = 5; i < 9; i++) n = (n << 8) | static_cast<unsigned char>(head[i]);
  // head.size() - kPrefix cannot go below zero, because the first check required head.size() >=
  // kPrefix.
  if (n > head.size() - kPrefix) return base::fail(base::Error("the backup's description is damaged"));
  auto v = base::json::parse(head.substr(kPrefix, n));
  if (!v || !v->as_object()) return base::fail(base::Error("the backup's description is damaged"));
  const auto& o = *v->as_object();
  ArchiveInfo info;
  if (auto* c = o.find("created_at"); c && c->as_string()) info.created_at = *c->as_string();
  if (auto* p = o.find("platform"); p && p->as_string()) info.platform = *p->as_string();
  if (auto* s = o.find("seed"); s && s->as_uint64()) info.seed = *s->as_uint64();
  if (auto* ps = o.find("parts"); ps && ps->as_array())
    for (const auto& part : *ps->as_array())
      if (part.as_string()) info.parts.push_back(*part.as_string());
  return info;
}

}  // namespace sim
