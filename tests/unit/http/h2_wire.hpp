#pragma once
// A hand-driven HTTP/2 client over TLS for what real clients never do: stop
// reading, leave a header block open, reset a stream at once, shut windows.
// Blocking, one connection, frames written and read as they are.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::http::test {

namespace h2 {
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6,
                       kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
constexpr std::uint32_t kRefusedStream = 0x7, kCancel = 0x8;
}  // namespace h2

using Fields = std::vector<std::pair<std::string, std::string>>;

struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
  Fields fields;  // a HEADERS frame's, decoded
  // The first 32-bit field of the payload (GOAWAY's last stream, an error code).
  std::uint32_t word(std::size_t index = 0) const;
};

class H2Wire {
 public:
  // Connects and negotiates h2; `receive_buffer` (bytes) shrinks the
  // socket's receive buffer before connecting, so that a peer that stops
  // reading blocks the server soon.
  explicit H2Wire(std::uint16_t port, int receive_buffer = 0);
  ~H2Wire();
  H2Wire(const H2Wire&) = delete;
  H2Wire& operator=(const H2Wire&) = delete;

  // The client preface and SETTINGS with this initial stream window; a
  // larger connection window when `window` is over the default.
  void start(std::uint32_t window = 65535);
  static std::string encode(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                            std::string_view payload = {});
  void frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
             std::string_view payload = {});
  // Bytes in one TLS record, so that the server reads them at once.
  void send(std::string_view bytes);
  // The encoded header block of a GET for `path` (plus `extra` fields).
  std::string block(std::string_view path, const Fields& extra = {});
  // The encoded header block of `fields` alone (trailers).
  std::string block(const Fields& fields);
  // A header block as HEADERS and CONTINUATION frames of at most 16 KiB;
  // `flags` for HEADERS (END_HEADERS goes on the last frame).
  void headers(std::int32_t stream, std::string_view block, std::uint8_t flags);
  void get(std::int32_t stream, std::string_view path, const Fields& extra = {});
  void reset(std::int32_t stream, std::uint32_t code = h2::kCancel);
  void window_update(std::int32_t stream, std::uint32_t increment);

  // The next frame; none when `limit` passes first or the server closed.
  std::optional<H2Frame> next(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads frames until one matches; none on timeout or close.
  std::optional<H2Frame> next_of(std::uint8_t type, std::int32_t stream = -1,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True once the server closed (or broke) the connection.
  bool closed() const { return closed_; }
  // Reads and drops frames until the server closes; false at `limit`.
  bool wait_closed(std::chrono::milliseconds limit);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  void decode(H2Frame& f);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  void* deflater_ = nullptr;
  void* inflater_ = nullptr;
  std::string in_;
  bool closed_ = false;
};

}  // namespace web::http::test
