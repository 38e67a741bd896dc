/*
 * Tests the framed message layer over an in-memory Stream: each message goes out in one write as a
 * 4-byte big-endian length, the message bytes and a 16-byte tag, with the length covering message
 * plus tag. Most tests pair two Conns on one MemStream, the second with mirrored limits and keys
 * so that it reads what the first wrote. They check sizes, limits, cut and altered frames,
 * reordering, and the end of the frame counter.
 */
#include "ostrel/wire/wire.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace {

using ostrel::wire::Key32;

// A byte pipe in memory that records every write call.
class MemStream : public ostrel::wire::Stream {
 public:
  // A read of a non-empty span at the very end gives kEOF, a clean end between frames. A shorter
  // remainder is consumed whole and gives kUnexpectedEOF, which is how a cut frame surfaces.
  base::Status ReadFull(std::span<std::uint8_t> out) override {
    if (pos_ == data_.size() && !out.empty()) return base::fail(base::kEOF);
    if (data_.size() - pos_ < out.size()) {
      pos_ = data_.size();
      return base::fail(base::kUnexpectedEOF);
    }
    std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    reads_++;
    return {};
  }
  // writes_ counts calls, so a test can check that a frame goes out in exactly one write.
  base::Status WriteAll(std::span<const std::uint8_t> d) override {
    data_.insert(data_.end(), d.begin(), d.end());
    writes_++;
    return {};
  }
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  int reads_ = 0;
  int writes_ = 0;
};

Key32 keyOf(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Fixed key and random inputs pin the derivation, and any change to DeriveKeys changes both
// expected digests.
TEST(Wire, DeriveKeysKnownAnswer) {
  Key32 key;
  ostrel::wire::Random16 server, client;
  for (int i = 0; i < 32; i++) key[i] = i;
  for (int i = 0; i < 16; i++) server[i] = 0x20 + i, client[i] = 0x30 + i;
  auto [c2s, s2c] = ostrel::wire::DeriveKeys(key, server, client);
  EXPECT_EQ(base::crypto::hex(c2s), "a037c6d4fad02197811a9e376765d6f45dd878721be01e26115b575c2ebdcba8");
  EXPECT_EQ(base::crypto::hex(s2c), "fa5f38cd953c051778fde91758aa930925eb0ac5b2548e5ce70b85df0b37869f");
}

TEST(Wire, MessagesRoundTripInOneWriteEach) {
  MemStream pipe;
  // b takes a's limits and keys in swapped order, so it reads with the keys and limits that a
  // writes with.
  ostrel::wire::Conn a(pipe, ostrel::wire::kClientLimit, ostrel::wire::kServerLimit, keyOf(1), keyOf(2));
  ostrel::wire::Conn b(pipe, ostrel::wire::kServerLimit, ostrel::wire::kClientLimit, keyOf(2), keyOf(1));
  ASSERT_TRUE(a.WriteMessage(bytesOf("hello")));
  ASSERT_TRUE(a.WriteMessage({}));
  EXPECT_EQ(pipe.writes_, 2);
  // "hello" makes 4 + 5 + 16 bytes and the empty message 4 + 0 + 16, since an empty message still
  // carries a tag.
  EXPECT_EQ(pipe.data_.size(), 4u + 5 + 16 + 4 + 16);
  EXPECT_EQ(pipe.data_[3], 21);  // length field: message + tag
  auto first = b.ReadMessage();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->begin(), first->end()), "hello");
  auto empty = b.ReadMessage();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto eof = b.ReadMessage();
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is(base::kEOF));
}

TEST(Wire, SendLimitIsExact) {
  MemStream pipe;
  ostrel::wire::Conn a(pipe, ostrel::wire::kClientLimit, ostrel::wire::kServerLimit, keyOf(1), keyOf(2));
  // 1048560 bytes is the largest message accepted under the client send limit, and one more byte
  // is refused.
  std::vector<std::uint8_t> big(1048560, 'x');
  ASSERT_TRUE(a.WriteMessage(big));
  pipe.data_.clear();
  big.push_back('x');
  auto st = a.WriteMessage(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ostrel::wire::kTooLarge));
  // The refusal comes before any write, and the counter stays at 1 because only the accepted
  // message used a frame number.
  EXPECT_TRUE(pipe.data_.empty());
  EXPECT_EQ(a.SendHalf().counter(), 1u);
}

TEST(Wire, LengthFieldOutOfRangeIsRefusedBeforeTheBody) {
  // 15 is below the 16-byte tag size, 0 is empty, and the last value exceeds the receive limit;
  // each is refused from the header alone.
  for (std::uint32_t length : {15u, 0u, ostrel::wire::kServerLimit + 1}) {
    MemStream pipe;
    pipe.data_ = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                  std::uint8_t(length), 9, 9, 9};
    ostrel::wire::Conn c(pipe, ostrel::wire::kClientLimit, ostrel::wire::kServerLimit, keyOf(1), keyOf(2));
    auto m = c.ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "wire: frame length out of range");
    EXPECT_EQ(pipe.pos_, 4u);  // nothing read past the header
  }
}

TEST(Wire, CutFramesAndTampering) {
  MemStream pipe;
  ostrel::wire::Conn a(pipe, ostrel::wire::kClientLimit, ostrel::wire::kServerLimit, keyOf(1), keyOf(2));
  ASSERT_TRUE(a.WriteMessage(bytesOf("abc")));
  MemStream cut;
  // Dropping the final byte leaves a frame whose body cannot be read in full.
  cut.data_.assign(pipe.data_.begin(), pipe.data_.end() - 1);
  ostrel::wire::Conn b(cut, ostrel::wire::kServerLimit, ostrel::wire::kClientLimit, keyOf(2), keyOf(1));
  auto m = b.ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "unexpected EOF");

  MemStream flipped;
  flipped.data_ = pipe.data_;
  // Byte 5 lies in the frame body, after the 4-byte length, so the frame fails authentication; the
  // receive counter stays 0, so a failed frame uses up no frame number.
  flipped.data_[5] ^= 1;
  ostrel::wire::Conn c(flipped, ostrel::wire::kServerLimit, ostrel::wire::kClientLimit, keyOf(2), keyOf(1));
  auto f = c.ReadMessage();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "wire: frame failed authentication");
  EXPECT_EQ(c.RecvHalf().counter(), 0u);
}

TEST(Wire, ReorderedFramesFailAuthentication) {
  MemStream one, two;
  ostrel::wire::Conn a(one, ostrel::wire::kClientLimit, ostrel::wire::kServerLimit, keyOf(1), keyOf(2));
  ASSERT_TRUE(a.WriteMessage(bytesOf("first")));
  std::size_t split = one.data_.size();
  ASSERT_TRUE(a.WriteMessage(bytesOf("second")));
  // The second frame comes first; it was sealed under frame number 1 while the receiver expects 0,
  // so it fails authentication.
  two.data_.assign(one.data_.begin() + split, one.data_.end());
  two.data_.insert(two.data_.end(), one.data_.begin(), one.data_.begin() + split);
  ostrel::wire::Conn b(two, ostrel::wire::kServerLimit, ostrel::wire::kClientLimit, keyOf(2), keyOf(1));
  auto m = b.ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ostrel::wire::kAuthFailed));
}

TEST(Wire, CounterEndsAfterTheLastNonce) {
  MemStream pipe;
  ostrel::wire::Conn a(pipe, ostrel::wire::kClientLimit, ostrel::wire::kServerLimit, keyOf(1), keyOf(2));
  ostrel::wire::Conn b(pipe, ostrel::wire::kServerLimit, ostrel::wire::kClientLimit, keyOf(2), keyOf(1));
  // UINT64_MAX is the last usable frame number: one more frame passes each way, and the next one
  // is refused.
  a.SendHalf().SetCounter(UINT64_MAX);
  b.RecvHalf().SetCounter(UINT64_MAX);
  ASSERT_TRUE(a.WriteMessage(bytesOf("last")));
  auto again = a.WriteMessage(bytesOf("more"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "wire: frame counter exhausted");
  ASSERT_TRUE(b.ReadMessage());
  // Only one frame is in the pipe, yet the reader reports kCounterExhausted instead of EOF, so the
  // counter is checked before anything is read.
  auto after = b.ReadMessage();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ostrel::wire::kCounterExhausted));
}

}  // namespace
