/*
 * Checks the crypto wrappers against published test vectors and against each other. The AEAD class
 * runs once per choice in kEngines, sealing into a buffer that holds the ciphertext followed by a
 * 16-byte tag, and opening that same buffer in place. HMAC-SHA256 and SHA-256 must give the same
 * digest whether input arrives whole or in pieces, and after a copy or a finish. The helpers bytes
 * and unhex turn literals into the byte spans the API takes.
 */
#include "base/crypto.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using base::crypto::hex;

// Views the characters as bytes without copying, so the span is usable only while the viewed
// characters live.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads two hex digits per byte; the loop condition drops an odd final digit, so "abc" yields the
// single byte 0xab.
std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8439, section 2.8.2.
struct Rfc8439 {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 12> nonce{7, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  std::vector<std::uint8_t> ad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string_view plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::string_view cipher_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116";
  std::string_view tag_hex = "1ae10b594f09e26a7e902ecbd0600691";
  // Sets key[i] to 0x80 + i, so the 32 key bytes run from 0x80 to 0x9f.
  Rfc8439() {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  }
};

using Engine = base::crypto::Aead::Engine;
// Each AEAD test loops over all three, so every assertion runs with each backend forced and with
// Auto, which the trace labels "by size".
constexpr Engine kEngines[] = {Engine::Sodium, Engine::OpenSsl, Engine::Auto};

// Label for SCOPED_TRACE, so a failure names the engine it came from.
const char* name(Engine e) {
  return e == Engine::Sodium ? "libsodium" : e == Engine::OpenSsl ? "OpenSSL" : "by size";
}

TEST(Aead, SealsRfc8439VectorAndOpensInPlace) {
  Rfc8439 v;
  for (Engine e : kEngines) {
    SCOPED_TRACE(name(e));
    base::crypto::Aead aead(v.key, e);
    // Sized for the ciphertext plus the 16-byte tag; the two hex checks below split it at
    // plain.size().
    std::vector<std::uint8_t> buf(v.plain.size() + 16);
    aead.seal(v.nonce, v.ad, bytes(v.plain), buf.data());
    EXPECT_EQ(hex(std::span(buf).first(v.plain.size())), v.cipher_hex);
    EXPECT_EQ(hex(std::span(buf).last(16)), v.tag_hex);

    // open decrypts in place and leaves the plaintext in the first plain.size() bytes of buf.
    ASSERT_TRUE(aead.open(v.nonce, v.ad, buf));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), v.plain.size()), v.plain);

    std::vector<std::uint8_t> in_place(bytes(v.plain).begin(), bytes(v.plain).end());
    in_place.resize(in_place.size() + 16);
    // The input span starts at the output pointer, so sealing over its own plaintext must give the
    // same bytes as sealing from a separate buffer.
    aead.seal(v.nonce, v.ad, std::span(in_place).first(v.plain.size()), in_place.data());
    EXPECT_EQ(hex(in_place), std::string(v.cipher_hex) + std::string(v.tag_hex));
  }
}

TEST(Aead, OpenRefusesTamperedInput) {
  Rfc8439 v;
  for (Engine e : kEngines) {
    SCOPED_TRACE(name(e));
    base::crypto::Aead aead(v.key, e);
    std::vector<std::uint8_t> sealed(v.plain.size() + 16);
    aead.seal(v.nonce, v.ad, bytes(v.plain), sealed.data());

    // The positions are the first ciphertext byte, the last ciphertext byte and the last tag byte.
    // Each round copies sealed afresh because open writes into buf.
    for (std::size_t pos : {std::size_t{0}, v.plain.size() - 1, sealed.size() - 1}) {
      auto buf = sealed;
      buf[pos] ^= 0x01;
      EXPECT_FALSE(aead.open(v.nonce, v.ad, buf)) << "bit flipped at " << pos;
    }
    auto buf = sealed;
    auto other_ad = v.ad;
    other_ad[0] ^= 0x80;
    EXPECT_FALSE(aead.open(v.nonce, other_ad, buf));
    buf = sealed;
    auto other_nonce = v.nonce;
    other_nonce[11] ^= 1;
    EXPECT_FALSE(aead.open(other_nonce, v.ad, buf));
    // Fifteen bytes is one short of a tag, so there is no whole tag to check.
    std::array<std::uint8_t, 15> short_input{};
    EXPECT_FALSE(aead.open(v.nonce, v.ad, short_input));
    std::array<std::uint8_t, 16> tag_only{};
    // With empty plaintext and empty ad, seal writes only the 16-byte tag.
    aead.seal(v.nonce, {}, {}, tag_only.data());
    EXPECT_TRUE(aead.open(v.nonce, {}, tag_only)) << "an empty message is just a tag";
  }
}

// Frames sealed by one implementation open with the other, both ways, at
// sizes around the switch between them and across OpenSSL's block sizes;
// a flipped bit anywhere is refused by both. One context serves many
// messages, so the nonce and state must reset between them.
TEST(Aead, ImplementationsInteroperate) {
  Rfc8439 v;
  base::crypto::Aead sodium(v.key, Engine::Sodium), openssl(v.key, Engine::OpenSsl), sized(v.key);
  constexpr std::size_t kBulk = base::crypto::Aead::kBulkSize;
  for (std::size_t size : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1000},
                           kBulk - 1, kBulk, kBulk + 17, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + size);
    auto nonce = v.nonce;
    // Gives each size its own nonce within the shared contexts. The byte is size mod 256, so 3 <<
    // 20 sets it to 0.
    nonce[4] = static_cast<std::uint8_t>(size);
    std::vector<std::uint8_t> a(size + 16), b(size + 16), c(size + 16);
    sodium.seal(nonce, v.ad, plain, a.data());
    openssl.seal(nonce, v.ad, plain, b.data());
    sized.seal(nonce, v.ad, plain, c.data());
    ASSERT_EQ(a, b);
    ASSERT_EQ(a, c);

    for (const auto* opener : {&sodium, &openssl, &sized}) {
      auto buf = a;
      ASSERT_TRUE(opener->open(nonce, v.ad, buf));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
      // The positions are the first byte, the middle one and size + 15, which is the last tag
      // byte.
      for (std::size_t pos : {std::size_t{0}, size / 2, size + 15}) {
        buf = a;
        buf[pos] ^= 0x20;
        EXPECT_FALSE(opener->open(nonce, v.ad, buf)) << "bit flipped at " << pos;
      }
    }
  }
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than a block).
TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    std::string key, msg, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    const base::crypto::HmacSha256 keyed(bytes(c.key));
    base::crypto::HmacSha256 whole = keyed;  // a copy carries on from the keyed state
    whole.update(bytes(c.msg));
    EXPECT_EQ(hex(whole.finish()), c.want);
    base::crypto::HmacSha256 parts = keyed;
    // Splitting after three bytes checks that two update calls give the same MAC as one.
    parts.update(bytes(c.msg).first(3));
    parts.update(bytes(c.msg).subspan(3));
    EXPECT_EQ(hex(parts.finish()), c.want);
  }
}

// The second digest holds only if finish left the object ready for a new message, built here from
// "a" and then "bc".
TEST(Sha256, KnownDigestsAndRestart) {
  base::crypto::Sha256 h;
  EXPECT_EQ(hex(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  h.update(bytes("a"));
  h.update(bytes("bc"));
  EXPECT_EQ(hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, EqualAndRandom) {
  EXPECT_TRUE(base::crypto::equal(bytes("abc"), bytes("abc")));
  EXPECT_FALSE(base::crypto::equal(bytes("abc"), bytes("abd")));
  // A length mismatch must be unequal, not a comparison of the shared prefix.
  EXPECT_FALSE(base::crypto::equal(bytes("abc"), bytes("ab")));
  std::array<std::uint8_t, 32> a{}, b{};
  base::crypto::random_bytes(a);
  base::crypto::random_bytes(b);
  // Relies on two 32-byte draws differing, and a collision is astronomically unlikely.
  EXPECT_NE(a, b);
}

}  // namespace
