#pragma once
// The gateway's password: Argon2id hashes in PHC form, the rules for new
// passwords, the generated first password and plain-text password files.
// Hashing and verifying are blocking work; the server runs them on its
// worker pool.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "web/secret_codec.hpp"

namespace web {

// A parsed Argon2id hash.
struct phc {
  std::uint32_t memory = 0;  // KiB
  std::uint32_t time = 0;    // passes
  std::uint8_t threads = 0;  // lanes
  Bytes salt;
  Bytes key;  // the expected hash
};

// Parameters of new hashes.
inline constexpr std::uint32_t kArgonMemory = 19456;
inline constexpr std::uint32_t kArgonTime = 2;
inline constexpr std::uint32_t kArgonThreads = 1;

extern const base::Error kNotArgon2id;

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a fresh salt.
base::Result<std::string> HashPassword(std::string_view password);
base::Result<phc> parsePHC(std::string_view text);
// Whether `password` hashes to `hash`; compared in constant time.
bool matches(const phc& hash, std::string_view password);

// 20 characters from an unambiguous alphabet, in four groups of five.
base::Result<std::string> GeneratePassword();
// The rules for new passwords: 8 characters to 4096 bytes.
base::Status CheckPassword(std::string_view password);
// The password in a plain-text file: without a byte-order mark and one
// trailing line end; "the password file %s is empty" when nothing is left.
base::Result<std::string> plainPassword(const std::string& file_name, std::string_view bytes);

}  // namespace web
