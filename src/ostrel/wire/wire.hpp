#pragma once
// The secured channel: a handshake that swaps two randoms, keys derived from
// the shared API key, and length-prefixed ChaCha20-Poly1305 frames, one per
// message, with a counter nonce per direction.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/net.hpp"

namespace ostrel::wire {

extern const base::Error kCounterExhausted;  // "wire: frame counter exhausted"
extern const base::Error kTooLarge;          // "wire: message too large for a frame"
extern const base::Error kLengthOutOfRange;  // "wire: frame length out of range"
extern const base::Error kAuthFailed;        // "wire: frame failed authentication"

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::uint32_t kClientLimit = 1 << 20;  // largest L a client sends
inline constexpr std::uint32_t kServerLimit = 1 << 26;  // largest L a server sends
inline constexpr std::size_t kMaxClientMessage = kClientLimit - kTagSize;

using Key32 = std::array<std::uint8_t, 32>;
using Random16 = std::array<std::uint8_t, 16>;

// Bytes of a frame or a message. Its storage is not zeroed first, because
// a frame of several MiB is overwritten whole at once (by the socket read or
// the cipher); a zeroing pass would cost as much as a copy.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t size)
      : data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  operator std::span<const std::uint8_t>() const { return {data(), size_}; }
  operator std::span<std::uint8_t>() { return {data(), size_}; }
  std::string_view Text() const { return {reinterpret_cast<const char*>(data()), size_}; }
  // Drops bytes at the end (the tag after opening a frame in place).
  void Shrink(std::size_t size) { size_ = size < size_ ? size : size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// The byte stream under the channel (a TCP connection; a buffer in tests).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::Status ReadFull(std::span<std::uint8_t> out) = 0;
  virtual base::Status WriteAll(std::span<const std::uint8_t> data) = 0;
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(base::TcpConn& c) : c_(c) {}
  base::Status ReadFull(std::span<std::uint8_t> out) override { return c_.read_full(out); }
  base::Status WriteAll(std::span<const std::uint8_t> d) override { return c_.write_all(d); }

 private:
  base::TcpConn& c_;
};

// One direction of a connection.
class half {
 public:
  half(std::uint32_t limit, std::span<const std::uint8_t, 32> key) : aead_(key), limit_(limit) {}
  base::Result<Buffer> seal(std::span<const std::uint8_t> message);
  base::Result<Buffer> read(Stream& in);
  // read() in two steps, for a caller that reads the stream itself: the
  // length of the body that follows a frame's 4-byte header, checked
  // against the limit; then that body opened in place (the message, its
  // tag dropped).
  base::Result<std::uint32_t> FrameLength(std::span<const std::uint8_t, 4> header) const;
  base::Result<Buffer> Open(std::span<const std::uint8_t, 4> header, Buffer body);
  std::uint64_t counter() const { return counter_; }
  // For tests of the counter's end.
  void SetCounter(std::uint64_t c) { counter_ = c; }

 private:
  std::array<std::uint8_t, 12> nonce() const;
  void advance();
  base::crypto::Aead aead_;
  std::uint64_t counter_ = 0;
  bool spent_ = false;
  std::uint32_t limit_;
};

class Conn {
 public:
  Conn(Stream& nc, std::uint32_t send_limit, std::uint32_t recv_limit, const Key32& send_key,
       const Key32& recv_key)
      : nc_(nc), send_(send_limit, send_key), recv_(recv_limit, recv_key) {}
  // Seals the message into one frame and writes it with one write.
  base::Status WriteMessage(std::span<const std::uint8_t> message);
  base::Result<Buffer> ReadMessage();
  half& SendHalf() { return send_; }
  half& RecvHalf() { return recv_; }

 private:
  Stream& nc_;
  half send_;
  half recv_;
};

// Client-to-server key first.
std::pair<Key32, Key32> DeriveKeys(std::span<const std::uint8_t, 32> key, const Random16& server,
                                   const Random16& client);

using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;
base::Status SystemRandom(std::span<std::uint8_t> out);

// Swaps hellos over `nc` (writing ours while reading theirs) and returns the channel.
base::Result<std::unique_ptr<Conn>> clientHandshake(base::TcpConn& nc, TcpStream& stream,
                                                    std::span<const std::uint8_t, 32> key,
                                                    const RandomSource& random = SystemRandom);
// The server's side, as Ostrel runs it (used by the simulator).
base::Result<std::unique_ptr<Conn>> ServerHandshake(base::TcpConn& nc, TcpStream& stream,
                                                    std::span<const std::uint8_t, 32> key,
                                                    const RandomSource& random = SystemRandom);

}  // namespace ostrel::wire
