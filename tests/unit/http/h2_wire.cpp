/*
 * Implements a blocking HTTP/2 test client: a TCP socket under OpenSSL that offers only h2 through
 * ALPN, with one nghttp2 HPACK deflater and one inflater kept for the connection's life. Outgoing
 * frames are built by encode and written by send, one SSL_write per call. Incoming bytes collect
 * in in_ through fill, and next cuts whole frames off the front, decodes HEADERS and acknowledges
 * SETTINGS. Both HPACK objects carry dynamic-table state, so header blocks must be sent in the
 * order they were built and every HEADERS frame must be decoded in arrival order. closed_ is set
 * by a failed write or read and makes fill return false from then on.
 */
#include "h2_wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace web::http::test {

namespace {

// Big-endian four bytes, e.g. 65535 gives 00 00 FF FF.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

}  // namespace

std::string H2Wire::encode(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                           std::string_view payload) {
  // 9-byte frame header: 24-bit payload length, type, flags, then 32-bit stream id. For example, a
  // PING with 8 bytes on stream 0 gives 00 00 08 06 00 00 00 00 00.
  std::string f(9, '\0');
  auto n = payload.size();
  f[0] = static_cast<char>(n >> 16);
  f[1] = static_cast<char>(n >> 8);
  f[2] = static_cast<char>(n);
  f[3] = static_cast<char>(type);
  f[4] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) f[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
  f.append(payload);
  return f;
}

std::uint32_t H2Frame::word(std::size_t index) const {
  std::uint32_t v = 0;
  // Reads the four bytes at index*4 big-endian. Bytes past the payload's end are simply not
  // shifted in, so a 2-byte tail 01 02 yields 0x0102.
  for (std::size_t i = 0; i < 4 && index * 4 + i < payload.size(); ++i)
    v = (v << 8) | static_cast<unsigned char>(payload[index * 4 + i]);
  return v;
}

H2Wire::H2Wire(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, so the small buffer governs the connection from the start.
  if (receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  ctx_ = SSL_CTX_new(TLS_client_method());
  // ALPN wire form is a length byte followed by the name; only h2 is offered.
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
  nghttp2_hd_deflater* d = nullptr;
  // 4096 is the default HTTP/2 header table size, matching what the server assumes before any
  // SETTINGS change it.
  nghttp2_hd_deflate_new(&d, 4096);
  deflater_ = d;
  nghttp2_hd_inflater* i = nullptr;
  nghttp2_hd_inflate_new(&i);
  inflater_ = i;
}

H2Wire::~H2Wire() {
  nghttp2_hd_deflate_del(static_cast<nghttp2_hd_deflater*>(deflater_));
  nghttp2_hd_inflate_del(static_cast<nghttp2_hd_inflater*>(inflater_));
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  ::close(fd_);
}

void H2Wire::send(std::string_view bytes) {
  // A failed write marks the connection closed instead of throwing, so tests see it through
  // closed() or an empty next.
  if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) closed_ = true;
}

void H2Wire::start(std::uint32_t window) {
  // One SETTINGS entry: 16-bit id 4 (INITIAL_WINDOW_SIZE) then the 32-bit value. start(0) sends 00
  // 04 00 00 00 00.
  std::string settings = std::string("\x00\x04", 2) + be32(window);
  send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + encode(h2::kSettings, 0, 0, settings));
  // SETTINGS does not change the connection window, which starts at 65535, so the excess goes in a
  // stream-0 WINDOW_UPDATE. For 1<<30 the increment is 1073676289.
  if (window > 65535) frame(h2::kWindowUpdate, 0, 0, be32(window - 65535));
}

void H2Wire::frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                   std::string_view payload) {
  send(encode(type, flags, stream, payload));
}

std::string H2Wire::block(std::string_view path, const Fields& extra) {
  Fields fields = {{":method", "GET"},
                   {":scheme", "https"},
                   {":path", std::string(path)},
                   {":authority", "localhost"}};
  // Pseudo-header fields must precede regular ones, so extra is appended after the four.
  fields.insert(fields.end(), extra.begin(), extra.end());
  return block(fields);
}

std::string H2Wire::block(const Fields& const_fields) {
  // Copied because nghttp2_nv holds non-const pointers into the strings.
  Fields fields = const_fields;
  std::vector<nghttp2_nv> nv;
  for (auto& [n, v] : fields)
    nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                  n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  auto* d = static_cast<nghttp2_hd_deflater*>(deflater_);
  // Sized to the deflater's worst-case bound, then shrunk to the bytes written. Each call also
  // updates the deflater's table.
  std::string out(nghttp2_hd_deflate_bound(d, nv.data(), nv.size()), '\0');
  auto n = nghttp2_hd_deflate_hd(d, reinterpret_cast<uint8_t*>(out.data()), out.size(), nv.data(),
                                 nv.size());
  if (n < 0) throw std::runtime_error("hpack");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void H2Wire::headers(std::int32_t stream, std::string_view block, std::uint8_t flags) {
  constexpr std::size_t kMaxFrame = 16384;
  std::uint8_t type = h2::kHeaders;
  // do-while sends one HEADERS frame even for an empty block.
  do {
    auto part = block.substr(0, kMaxFrame);
    block.remove_prefix(part.size());
    // END_HEADERS goes only on the last piece, and the caller's other flags only on the first. A
    // 40000-byte block gives HEADERS 16384, CONTINUATION 16384 and CONTINUATION 7232 with
    // END_HEADERS.
    std::uint8_t f = block.empty() ? flags | h2::kEndHeaders : flags & ~h2::kEndHeaders;
    frame(type, f, stream, part);
    type = h2::kContinuation;
    flags = 0;
  } while (!block.empty());
}

void H2Wire::get(std::int32_t stream, std::string_view path, const Fields& extra) {
  headers(stream, block(path, extra), h2::kEndHeaders | h2::kEndStream);
}

void H2Wire::reset(std::int32_t stream, std::uint32_t code) {
  frame(h2::kRstStream, 0, stream, be32(code));
}

void H2Wire::window_update(std::int32_t stream, std::uint32_t increment) {
  frame(h2::kWindowUpdate, 0, stream, be32(increment));
}

bool H2Wire::fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  // Bytes OpenSSL has already decrypted are read without polling. Otherwise poll waits out the
  // remaining time, and a timeout returns false without marking the connection closed.
  if (SSL_pending(ssl_) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  char buf[16384];
  int n = SSL_read(ssl_, buf, sizeof buf);
  if (n <= 0) {
    int err = SSL_get_error(ssl_, n);
    // An incomplete record reports WANT_READ; returning true makes the caller check in_ and poll
    // again.
    if (err == SSL_ERROR_WANT_READ) return true;
    closed_ = true;
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Responses are small: one HEADERS frame, unpadded, without priority.
void H2Wire::decode(H2Frame& f) {
  auto* in = static_cast<nghttp2_hd_inflater*>(inflater_);
  auto* p = reinterpret_cast<const uint8_t*>(f.payload.data());
  std::size_t left = f.payload.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // in_final is 1 because the whole block is in this one frame, so the inflater reaches FINAL
    // within the payload.
    auto n = nghttp2_hd_inflate_hd2(in, &nv, &flags, p, left, 1);
    if (n < 0) throw std::runtime_error("hpack");
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT)
      f.fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
  }
  // Ends the block so the inflater is ready for the next HEADERS frame.
  nghttp2_hd_inflate_end_headers(in);
}

std::optional<H2Frame> H2Wire::next(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (in_.size() >= 9) {
      std::size_t len = (static_cast<unsigned char>(in_[0]) << 16) |
                        (static_cast<unsigned char>(in_[1]) << 8) |
                        static_cast<unsigned char>(in_[2]);
      if (in_.size() >= 9 + len) {
        H2Frame f;
        f.type = static_cast<std::uint8_t>(in_[3]);
        f.flags = static_cast<std::uint8_t>(in_[4]);
        // payload briefly holds the four stream-id bytes so word() can parse them; the reserved
        // top bit is masked off.
        f.payload = in_.substr(5, 4);
        f.stream = static_cast<std::int32_t>(f.word() & 0x7fffffff);
        f.payload = in_.substr(9, len);
        in_.erase(0, 9 + len);
        if (f.type == h2::kHeaders) decode(f);
        // Acknowledge what a client must, as a real one would.
        if (f.type == h2::kSettings && !(f.flags & h2::kAck)) frame(h2::kSettings, h2::kAck, 0);
        return f;
      }
    }
    // On timeout or close nothing is returned, but a partly received frame stays in in_ for a
    // later call.
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<H2Frame> H2Wire::next_of(std::uint8_t type, std::int32_t stream,
                                       std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at zero; next still returns a frame already buffered, since it checks in_ before
    // polling.
    auto f = next(std::max(left, std::chrono::milliseconds(0)));
    if (!f) return std::nullopt;
    // A stream of -1 matches any stream. Other frames are dropped, though next has already
    // acknowledged SETTINGS among them.
    if (f->type == type && (stream < 0 || f->stream == stream)) return f;
  }
}

bool H2Wire::wait_closed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) {
    // Received frames are discarded unparsed. fill's result is ignored because closed_ alone
    // answers the question.
    in_.clear();
    fill(deadline);
  }
  return closed_;
}

}  // namespace web::http::test
