/*
 * Implements the framed, encrypted channel. Each frame is a 4-byte big-endian length L, the length
 * of the sealed body, followed by that body of L bytes, the message plus a 16-byte tag. The length
 * header is passed to the cipher along with the message. Each direction is a `half` with its own
 * key, byte limit and 64-bit counter that forms the nonce. A successful seal or open moves the
 * counter on by one, so both ends must process frames in the same order. The handshakes swap
 * randoms and derive the two direction keys from the shared key with HMAC-SHA256.
 */
#include "ostrel/wire/wire.hpp"

#include <cstring>

namespace ostrel::wire {

const base::Error kCounterExhausted("wire: frame counter exhausted");
const base::Error kTooLarge("wire: message too large for a frame");
const base::Error kLengthOutOfRange("wire: frame length out of range");
const base::Error kAuthFailed("wire: frame failed authentication");

namespace {

constexpr std::string_view kLabelC2S = "ostrel-api/1 c2s";
constexpr std::string_view kLabelS2C = "ostrel-api/1 s2c";
// deriveFrom copies exactly 16 label bytes, so both labels must stay 16 bytes long.
static_assert(kLabelC2S.size() == 16 && kLabelS2C.size() == 16);

void putBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

std::uint32_t getBe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

std::array<std::uint8_t, 12> half::nonce() const {
  std::array<std::uint8_t, 12> n{};
  // The first 4 nonce bytes stay zero and the last 8 hold the counter, big-endian. For example,
  // counter 1 sets only n[11] to 1.
  for (int i = 0; i < 8; i++) n[4 + i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
  return n;
}

void half::advance() {
  // The counter never wraps to 0. The last value is used once, after which every call on this half
  // fails with kCounterExhausted.
  if (counter_ == UINT64_MAX)
    spent_ = true;
  else
    counter_++;
}

base::Result<Buffer> half::seal(std::span<const std::uint8_t> message) {
  if (spent_) return base::fail(kCounterExhausted);
  // L counts the tag. With the client limit of 1048576 bytes, the largest message is 1048560
  // bytes, which is kMaxClientMessage.
  if (message.size() + kTagSize > limit_) return base::fail(kTooLarge);
  auto length = static_cast<std::uint32_t>(message.size() + kTagSize);
  Buffer frame(4 + length);
  putBe32(frame.data(), length);
  aead_.seal(nonce(), std::span(frame.data(), 4), message, frame.data() + 4);
  // The counter moves on only after a frame is built, so a rejected message does not use up a
  // nonce.
  advance();
  return frame;
}

base::Result<std::uint32_t> half::FrameLength(std::span<const std::uint8_t, 4> header) const {
  if (spent_) return base::fail(kCounterExhausted);
  std::uint32_t length = getBe32(header.data());
  // L must leave room for the tag and stay within this direction's limit. A server receiving
  // checks against kClientLimit.
  if (length < kTagSize || length > limit_) return base::fail(kLengthOutOfRange);
  return length;
}

base::Result<Buffer> half::Open(std::span<const std::uint8_t, 4> header, Buffer body) {
  if (spent_) return base::fail(kCounterExhausted);
  if (body.size() < kTagSize) return base::fail(kLengthOutOfRange);
  if (!aead_.open(nonce(), header, body)) return base::fail(kAuthFailed);
  // A frame that fails authentication does not move the counter on.
  advance();
  // Dropping the 16 tag bytes leaves the message at the front of the same storage, so nothing is
  // copied.
  body.Shrink(body.size() - kTagSize);
  return body;
}

base::Result<Buffer> half::read(Stream& in) {
  std::array<std::uint8_t, 4> header;
  if (spent_) return base::fail(kCounterExhausted);
  // An end-of-stream on the header is passed on as it is; only a stream that ends inside a body
  // becomes kUnexpectedEOF below.
  TRY(in.ReadFull(header));
  auto length = FrameLength(header);
  TRY(length);
  Buffer body(*length);
  if (auto st = in.ReadFull(body); !st) {
    if (st.error().is(base::kEOF)) return base::fail(base::kUnexpectedEOF);
    return base::fail(st.error());
  }
  return Open(header, std::move(body));
}

base::Status Conn::WriteMessage(std::span<const std::uint8_t> message) {
  auto frame = send_.seal(message);
  TRY(frame);
  // The counter has already advanced, so a failed write still uses up that frame's nonce.
  return nc_.WriteAll(*frame);
}

base::Result<Buffer> Conn::ReadMessage() { return recv_.read(nc_); }

namespace {

// The keyed HMAC is taken by value, so each label starts from the same keyed state. The input is
// 48 bytes: label, server random, client random.
Key32 deriveFrom(base::crypto::HmacSha256 mac, std::string_view label, const Random16& server,
                  const Random16& client) {
  std::uint8_t msg[48];
  std::memcpy(msg, label.data(), 16);
  std::memcpy(msg + 16, server.data(), 16);
  std::memcpy(msg + 32, client.data(), 16);
  mac.update(msg);
  return mac.finish();
}

}  // namespace

std::pair<Key32, Key32> DeriveKeys(std::span<const std::uint8_t, 32> key, const Random16& server,
                                   const Random16& client) {
  const base::crypto::HmacSha256 keyed(key);  // both directions start from it
  return {deriveFrom(keyed, kLabelC2S, server, client), deriveFrom(keyed, kLabelS2C, server, client)};
}

base::Status SystemRandom(std::span<std::uint8_t> out) {
  // The result is always success; a RandomSource that can fail is supported only through the
  // parameter.
  base::crypto::random_bytes(out);
  return {};
}

base::Result<std::unique_ptr<Conn>> clientHandshake(base::TcpConn& nc, TcpStream& stream,
                                                    std::span<const std::uint8_t, 32> key,
                                                    const RandomSource& random) {
  // The hello is 17 bytes: the version byte followed by the client's 16 random bytes. The server
  // answers with its 16 random bytes and no version.
  std::array<std::uint8_t, 17> hello;
  hello[0] = kVersion;
  Random16 client, server;
  TRY(random(client));
  std::memcpy(hello.data() + 1, client.data(), 16);
  TRY(nc.exchange(hello, server));
  auto [c2s, s2c] = DeriveKeys(key, server, client);
  // The client sends with the c2s key under the client limit and receives with the s2c key under
  // the server limit.
  return std::make_unique<Conn>(stream, kClientLimit, kServerLimit, c2s, s2c);
}

base::Result<std::unique_ptr<Conn>> ServerHandshake(base::TcpConn& nc, TcpStream& stream,
                                                    std::span<const std::uint8_t, 32> key,
                                                    const RandomSource& random) {
  Random16 server, client;
  std::array<std::uint8_t, 17> hello;
  TRY(random(server));
  TRY(nc.exchange(server, hello));
  // The version is checked before any key is derived, and an unknown version ends the handshake.
  if (hello[0] != kVersion) return base::fail(base::Error("wire: unsupported version"));
  std::memcpy(client.data(), hello.data() + 1, 16);
  auto [c2s, s2c] = DeriveKeys(key, server, client);
  // The keys are swapped relative to the client, so each side's send key is the other side's
  // receive key.
  return std::make_unique<Conn>(stream, kServerLimit, kClientLimit, s2c, c2s);
}

}  // namespace ostrel::wire
