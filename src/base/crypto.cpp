/*
 * Wraps libsodium and OpenSSL behind the primitives declared in the header. Each libsodium-backed
 * constructor and random_bytes call ensure_sodium first. The OpenSSL digest and cipher are looked
 * up once into function-local statics. Aead decides per message through bulk(), which builds its
 * keyed OpenSSL context on demand. seal and open then hand that context to openssl_seal or
 * openssl_open; these install only the nonce and stream the additional data and text through
 * cipher_update in int-sized pieces.
 */
#include "base/crypto.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include <openssl/evp.h>
#include <sodium/core.h>
#include <sodium/crypto_aead_chacha20poly1305.h>
#include <sodium/randombytes.h>
#include <sodium/utils.h>

namespace base::crypto {

namespace {

// sodium_init picks the fastest implementations for this CPU; without it
// libsodium runs its portable code. Done once, on first use.
void ensure_sodium() {
  // If sodium_init throws, the static stays uninitialised, so the next call runs the lambda again
  // instead of caching the failure.
  static const bool kReady = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    return true;
  }();
  (void)kReady;
}

// Fetching the digest once avoids OpenSSL's implicit per-call lookup.
const EVP_MD* sha256_md() {
  // The fetched digest is kept for the process lifetime. A failed fetch throws and leaves the
  // static uninitialised, so later calls fetch again.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) throw std::runtime_error("OpenSSL has no SHA-256");
    return m;
  }();
  return md;
}

// OpenSSL's ChaCha20-Poly1305, fetched once; null if the library has none.
const EVP_CIPHER* chacha20_poly1305() {
  // A failed fetch is cached as null and never retried; bulk() reads null as "let libsodium do
  // it".
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// EVP counts in int: long messages go through in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// For example, 3 GiB goes in as three 1 GiB slices. A null `out` feeds additional data rather than
// text. The output position advances by the input length, not by outl, because the cipher writes
// one byte out for each byte in.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    std::size_t len = std::min(kPiece, n - done);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &outl, in + done, static_cast<int>(len)) != 1) return false;
    done += len;
  }
  return true;
}

bool cipher_start(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, std::span<const std::uint8_t> ad, int encrypt) {
  // Null cipher and key keep what Aead::cipher() set up, so only the nonce and direction change.
  // The additional data must go in before any text.
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, encrypt) == 1 &&
         cipher_update(ctx, nullptr, ad.data(), ad.size());
}

void openssl_seal(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plain, std::uint8_t* out) {
  int outl = 0;
  // Final must run before GET_TAG, since the tag exists only once the message is finished. The tag
  // lands right after the ciphertext, matching libsodium's layout.
  bool ok = cipher_start(ctx, nonce, ad, 1) && cipher_update(ctx, out, plain.data(), plain.size()) &&
            EVP_CipherFinal_ex(ctx, out + plain.size(), &outl) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + plain.size()) == 1;
  // Only a broken library fails here; sending a frame without its tag is no way out.
  if (!ok) throw std::runtime_error("OpenSSL failed to seal a message");
}

bool openssl_open(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                  std::span<std::uint8_t> text, std::uint8_t* tag) {
  int outl = 0;
  // The expected tag is set before EVP_CipherFinal_ex, which is where it is checked. A false
  // result therefore covers both a library failure and a tag mismatch.
  return cipher_start(ctx, nonce, ad, 0) && cipher_update(ctx, text.data(), text.data(), text.size()) &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
         EVP_CipherFinal_ex(ctx, text.data() + text.size(), &outl) == 1;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without calling sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) {
  ensure_sodium();
  crypto_auth_hmacsha256_init(&state_, key.data(), key.size());
}

HmacSha256::~HmacSha256() {
  // Wipes the keyed state so nothing derived from the key stays behind in freed memory.
  sodium_memzero(&state_, sizeof state_);
}

void HmacSha256::update(std::span<const std::uint8_t> data) {
  crypto_auth_hmacsha256_update(&state_, data.data(), data.size());
}

std::array<std::uint8_t, 32> HmacSha256::finish() {
  std::array<std::uint8_t, 32> out;
  crypto_auth_hmacsha256_final(&state_, out.data());
  return out;
}

Aead::Aead(std::span<const std::uint8_t, kKeySize> key, Engine engine) : engine_(engine) {
  ensure_sodium();
  // The key is copied in, so the caller may wipe its own buffer right after construction.
  std::copy(key.begin(), key.end(), key_.begin());
}

// The copy makes its own cipher context when it needs one.
Aead::Aead(const Aead& other) : key_(other.key_), engine_(other.engine_) {}

Aead& Aead::operator=(const Aead& other) {
  if (this == &other) return *this;
  // The old context is freed rather than rekeyed; cipher() builds a fresh one from the new key on
  // the next bulk message.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  key_ = other.key_;
  engine_ = other.engine_;
  return *this;
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(ctx_);  // wipes the key schedule it holds
  sodium_memzero(key_.data(), key_.size());
}

// Under Auto, a 300 KiB message goes to OpenSSL and a 100 KiB one to libsodium. Even under
// OpenSsl, a null cipher falls back to libsodium. Calling cipher() here is what creates ctx_, so
// seal and open use ctx_ only after bulk() returned true.
bool Aead::bulk(std::size_t size) const {
  if (engine_ == Engine::Sodium) return false;
  if (engine_ == Engine::Auto && size < kBulkSize) return false;
  return cipher() != nullptr;
}

// Keyed once; each message then only sets its nonce. Null when OpenSSL
// cannot provide the cipher, in which case libsodium does all the work.
evp_cipher_ctx_st* Aead::cipher() const {
  if (ctx_) return ctx_;
  const EVP_CIPHER* c = chacha20_poly1305();
  if (!c) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) throw std::bad_alloc();
  // ctx_ is set only after keying succeeds; a failed init frees the context and returns null, and
  // the next large message tries again.
  if (EVP_CipherInit_ex(ctx, c, nullptr, key_.data(), nullptr, 1) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  ctx_ = ctx;
  return ctx_;
}

void Aead::seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> plain, std::uint8_t* out) const {
  if (bulk(plain.size())) {
    openssl_seal(ctx_, nonce.data(), ad, plain, out);
    return;
  }
  // The detached form writes the ciphertext at `out` and the tag at out + plain.size(), the same
  // layout as openssl_seal.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                     plain.size(), ad.data(), ad.size(), nullptr,
                                                     nonce.data(), key_.data());
}

bool Aead::open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> ad,
                std::span<std::uint8_t> sealed_in_place) const {
  // Checked before the subtraction, so n cannot wrap. A 16-byte input gives n = 0, and only the
  // tag is checked.
  if (sealed_in_place.size() < kTagSize) return false;
  std::size_t n = sealed_in_place.size() - kTagSize;
  std::uint8_t* p = sealed_in_place.data();
  if (bulk(n)) return openssl_open(ctx_, nonce.data(), ad, std::span(p, n), p + n);
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
             p, nullptr, p, n, p + n, ad.data(), ad.size(), nonce.data(), key_.data()) == 0;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A failed allocation and a failed init are both reported as bad_alloc.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(ctx_, data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  // Reinitialising reuses the same context instead of allocating a new one.
  EVP_DigestInit_ex(ctx_, sha256_md(), nullptr);
  return out;
}

// Each byte becomes two digits, high nibble first: 0x3a gives "3a".
std::string hex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

}  // namespace base::crypto
