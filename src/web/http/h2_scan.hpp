#pragma once
// Follows the frame boundaries of the bytes an HTTP/2 client sends, as far as
// the header deadline needs them: whether a header block (HEADERS and its
// CONTINUATION frames) is partly received. nghttp2 keeps this to itself.

#include <cstddef>
#include <cstdint>
#include <span>

namespace web::http {

class HeaderBlockScan {
 public:
  // The bytes that follow those fed before, the connection preface first.
  void feed(std::span<const std::uint8_t> data);
  // A header block has begun and its last frame is not complete yet.
  bool in_block() const { return in_block_; }
  // Header blocks received whole.
  std::uint64_t blocks() const { return blocks_; }

 private:
  void begin_frame();
  void end_frame();

  std::size_t preface_left_ = 24;
  std::uint8_t head_[9] = {};
  std::size_t head_len_ = 0;
  std::size_t payload_left_ = 0;
  bool in_frame_ = false;
  bool block_frame_ = false;  // the current frame belongs to a header block
  bool ends_block_ = false;   // ... and carries END_HEADERS
  bool in_block_ = false;
  std::uint64_t blocks_ = 0;
};

}  // namespace web::http
