/*
 * Hashes and verifies passwords with Argon2id in PHC string form, generates first passwords and
 * checks or cleans the text of new and plain-file passwords. HashPassword and matches both go
 * through argon2id, which fills an argon2_context from a phc and has the library take its working
 * memory through mmap and give it back with munmap. parsePHC accepts only six '$' fields naming
 * argon2id and v=19, and bounds the cost parameters, salt and key length before matches hashes
 * with them.
 */
#include "web/password.hpp"

#include <argon2.h>
#include <sys/mman.h>

#include <array>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace web {

// Returned for any text parsePHC refuses, whatever the reason.
const base::Error kNotArgon2id(
    "not an argon2id hash of the form $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>");

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kMinChars = 8;
constexpr std::size_t kMaxBytes = 4096;
// 31 characters with no i, l, o, 0 or 1.
constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// Always at least one part: "" gives one empty part and "a,,b" gives "a", "" and "b"; a leading
// '$' gives the empty first field parsePHC requires.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<std::uint32_t> parseU32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n never exceeds 0xFFFFFFFF before the next *10 and cannot wrap;
    // "4294967296" is refused.
    if (n > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// "m=..,t=..,p=.." in any order; the last of a repeated key wins.
bool parseParams(std::string_view field, phc& out) {
  // Collected as 32 bits and capped at 255 before the narrowing cast, which would otherwise turn
  // p=257 into 1.
  std::uint32_t threads = 0;
  for (auto item : split(field, ',')) {
    if (item.size() < 2 || item[1] != '=') return false;
    auto value = parseU32(item.substr(2));
    if (!value) return false;
    switch (item[0]) {
      case 'm': out.memory = *value; break;
      case 't': out.time = *value; break;
      case 'p':
        if (*value > 255) return false;
        threads = *value;
        break;
      default: return false;
    }
  }
  // A key that never appears keeps phc's zero and fails the bounds, so "t=2,p=1" alone is refused;
  // "m=19456,t=2,p=1" passes.
  out.threads = static_cast<std::uint8_t>(threads);
  return out.memory >= 8 && out.memory <= 262144 && out.time >= 1 && out.time <= 16 &&
         out.threads >= 1 && out.threads <= 16;
}

// Argon2id's 19 MiB come straight from the kernel and go back to it after
// each hash: through malloc, every thread that ever hashed (the main one at
// the first start, each worker) would keep its arena that large.
int mapMemory(std::uint8_t** memory, std::size_t bytes) {
  // MAP_POPULATE faults every page in at once, before argon2 fills them.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  // Argon2's own error code, so argon2_ctx fails and argon2id returns false.
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

void unmapMemory(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

// The output length comes from the caller: matches passes the stored key's length, so a 64-byte
// key is recomputed at 64 bytes. Lanes and threads both take params.threads.
bool argon2id(const phc& params, std::string_view password, std::uint8_t* out, std::size_t len) {
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = static_cast<std::uint32_t>(len);
  // Read only: no flag asks argon2 to clear the password.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(params.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(params.salt.size());
  ctx.t_cost = params.time;
  ctx.m_cost = params.memory;
  ctx.lanes = params.threads;
  ctx.threads = params.threads;
  // Version 0x13 is 19, the only one parsePHC accepts.
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = mapMemory;
  ctx.free_cbk = unmapMemory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so two-byte "é" counts once;
// invalid UTF-8 is not rejected.
std::size_t countCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  phc params{kArgonMemory, kArgonTime, kArgonThreads, Bytes(kSaltBytes), Bytes(kHashBytes)};
  randomBytes(params.salt.data(), params.salt.size());
  if (!argon2id(params, password, params.key.data(), params.key.size()))
    return base::fail(base::Error("hash the password: argon2id failed"));
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, kArgonMemory,
                     kArgonTime, kArgonThreads, base64Std(params.salt.data(), params.salt.size()),
                     base64Std(params.key.data(), params.key.size()));
}

base::Result<phc> parsePHC(std::string_view text) {
  // Trimming lets a stored hash carry a trailing newline or surrounding spaces.
  auto fields = split(base::trim_space(text), '$');
  if (fields.size() != 6 || !fields[0].empty() || fields[1] != "argon2id" || fields[2] != "v=19")
    return base::fail(kNotArgon2id);
  phc out;
  if (!parseParams(fields[3], out)) return base::fail(kNotArgon2id);
  auto salt = decodeBase64Std(fields[4]);
  auto key = decodeBase64Std(fields[5]);
  // The salt needs at least 8 bytes and the key 16 to 64.
  if (!salt || salt->size() < 8 || !key || key->size() < 16 || key->size() > 64)
    return base::fail(kNotArgon2id);
  out.salt = std::move(*salt);
  out.key = std::move(*key);
  return out;
}

bool matches(const phc& hash, std::string_view password) {
  Bytes got(hash.key.size());
  // A phc without a key, such as a default one, never matches.
  if (got.empty() || !argon2id(hash, password, got.data(), got.size())) return false;
  std::uint8_t diff = 0;
  // Every byte is compared with no early exit, so the time taken does not depend on where the
  // first difference is.
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<std::uint8_t>(got[i] ^ hash.key[i]);
  return diff == 0;
}

base::Result<std::string> GeneratePassword() {
  std::string out;
  for (int i = 0; i < 20; ++i) {
    // A dash before characters 5, 10 and 15 gives "xxxxx-xxxxx-xxxxx-xxxxx", 23 characters.
    if (i > 0 && i % 5 == 0) out += '-';
    out += kAlphabet[randomBelow(static_cast<std::uint32_t>(kAlphabet.size()))];
  }
  return out;
}

base::Status CheckPassword(std::string_view password) {
  // The minimum counts code points and the maximum counts bytes, so eight two-byte characters pass
  // the first test.
  if (countCodePoints(password) < kMinChars)
    return base::fail(base::errorf("the password needs at least {} characters", kMinChars));
  if (password.size() > kMaxBytes)
    return base::fail(base::errorf("the password is longer than {} bytes", kMaxBytes));
  return {};
}

base::Result<std::string> plainPassword(const std::string& file_name, std::string_view bytes) {
  // Strips a UTF-8 byte-order mark and only one "\n" or "\r\n", so "pw\n\n" leaves "pw\n"; spaces
  // are kept.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
  }
  if (bytes.empty()) return base::fail(base::errorf("the password file {} is empty", file_name));
  return std::string(bytes);
}

}  // namespace web
