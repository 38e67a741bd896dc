#pragma once
// Cryptographic primitives. The channel's primitives (random bytes,
// HMAC-SHA-256, ChaCha20-Poly1305) come from libsodium, which starts in
// microseconds; bulk SHA-256 and the sealing of large frames come from
// OpenSSL, whose start-up costs milliseconds and is paid only by callers
// that hash or move megabytes.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <sodium/crypto_auth_hmacsha256.h>

struct evp_md_ctx_st;
struct evp_cipher_ctx_st;

namespace base::crypto {

// Fills `out` from the system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

// Compares in time independent of the contents; false if the sizes differ.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// HMAC-SHA-256 over input given in parts; a key of any length.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  // A copy carries on from the same state: keying once serves several
  // messages under one key.
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = delete;
  ~HmacSha256();

  void update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 32> finish();

 private:
  crypto_auth_hmacsha256_state state_;
};

// ChaCha20-Poly1305 in its IETF form (RFC 8439). Messages below
// kBulkSize go through libsodium; larger ones through OpenSSL's assembly
// code, several times faster here than libsodium's portable code, whose
// context is made on the first large message so that short exchanges never
// start OpenSSL. Both compute the same bytes. The key is wiped when the
// object goes away. An object seals or opens on one thread at a time.
class Aead {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  // Large enough that a command exchanging a few small answers never pays
  // OpenSSL's start-up; small enough that chunks of transfers pass above it.
  static constexpr std::size_t kBulkSize = 256 * 1024;

  // Which implementation handles a message; Auto picks by size.
  enum class Engine { Auto, Sodium, OpenSsl };

  explicit Aead(std::span<const std::uint8_t, kKeySize> key, Engine engine = Engine::Auto);
  Aead(const Aead& other);
  Aead& operator=(const Aead& other);
  ~Aead();

  // Writes plain.size() + kTagSize bytes to `out`; `out` may be plain.data().
  void seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
            std::span<const std::uint8_t> plain, std::uint8_t* out) const;

  // Authenticates and decrypts ciphertext followed by its tag in place: the
  // plaintext is left in the first size - kTagSize bytes. False when the
  // input is shorter than a tag or does not authenticate; the buffer's
  // contents are then unspecified.
  bool open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
            std::span<std::uint8_t> sealed_in_place) const;

 private:
  bool bulk(std::size_t size) const;
  evp_cipher_ctx_st* cipher() const;
  std::array<std::uint8_t, kKeySize> key_;
  Engine engine_;
  mutable evp_cipher_ctx_st* ctx_ = nullptr;  // made on first use
};

// SHA-256 over input given in parts (OpenSSL, hardware-accelerated).
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::span<const std::uint8_t> data);
  // The digest; the object then starts over for a new message.
  std::array<std::uint8_t, 32> finish();

 private:
  evp_md_ctx_st* ctx_;
};

// Lower-case hexadecimal.
std::string hex(std::span<const std::uint8_t> data);

}  // namespace base::crypto
