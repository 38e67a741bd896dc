/*
 * Follows HTTP/2 framing without keeping any payload. feed skips the 24-byte preface, then gathers
 * each 9-byte frame header, which may arrive split over several calls, and skips that frame's
 * payload by count. begin_frame decodes each header; end_frame closes a header block and counts
 * it.
 */
#include "web/http/h2_scan.hpp"

#include <algorithm>

namespace web::http {

namespace {

constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kContinuation = 0x9;
constexpr std::uint8_t kEndHeaders = 0x4;

}  // namespace

void HeaderBlockScan::feed(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t n = 0;
    if (preface_left_ > 0) {
      n = std::min(preface_left_, data.size());
      preface_left_ -= n;
    } else if (!in_frame_) {
      n = std::min(sizeof head_ - head_len_, data.size());
      std::copy_n(data.begin(), n, head_ + head_len_);
      head_len_ += n;
      if (head_len_ == sizeof head_) begin_frame();
    } else {
      n = std::min(payload_left_, data.size());
      payload_left_ -= n;
      if (payload_left_ == 0) end_frame();
    }
    data = data.subspan(n);
  }
}

void HeaderBlockScan::begin_frame() {
  head_len_ = 0;
  // The first three header bytes are a big-endian 24-bit length: 00 40 00 gives 16384.
  std::size_t length = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
  std::uint8_t type = head_[3];
  if (type == kHeaders) in_block_ = true;
  // A CONTINUATION counts only inside a block that a HEADERS frame opened; any other frame is
  // skipped and leaves in_block_ as it was.
  block_frame_ = type == kHeaders || (type == kContinuation && in_block_);
  ends_block_ = (head_[4] & kEndHeaders) != 0;
  in_frame_ = true;
  payload_left_ = length;
  // An empty frame gets no payload bytes that would end it, so it ends here.
  if (length == 0) end_frame();
}

void HeaderBlockScan::end_frame() {
  in_frame_ = false;
  if (block_frame_ && ends_block_) {
    in_block_ = false;
    ++blocks_;
  }
  block_frame_ = false;
}

}  // namespace web::http
