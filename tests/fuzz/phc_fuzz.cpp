// The password file's hash: whatever parsePHC accepts has parameters within
// the bounds the gateway hashes with, and reads back the same once written
// in PHC form again. Nothing is hashed: a hash costs tens of milliseconds.

#include <string>

#include "fuzz_support.hpp"
#include "web/password.hpp"

namespace {

using fuzz::check;

std::string base64(const web::Bytes& b) {
  return web::base64Std(b.data(), b.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto hash = web::parsePHC(in);
  if (!hash) {
    check(hash.error().is(web::kNotArgon2id), "refused with another error");
    return 0;
  }
  check(hash->memory >= 8 && hash->memory <= 262144, "memory out of bounds");
  check(hash->time >= 1 && hash->time <= 16, "time out of bounds");
  check(hash->threads >= 1 && hash->threads <= 16, "lanes out of bounds");
  check(hash->salt.size() >= 8, "short salt accepted");
  check(hash->key.size() >= 16 && hash->key.size() <= 64, "hash of a wrong length accepted");
  std::string text = "$argon2id$v=19$m=" + std::to_string(hash->memory) +
                     ",t=" + std::to_string(hash->time) + ",p=" + std::to_string(hash->threads) +
                     "$" + base64(hash->salt) + "$" + base64(hash->key);
  auto again = web::parsePHC(text);
  check(again && again->memory == hash->memory && again->time == hash->time &&
            again->threads == hash->threads && again->salt == hash->salt && again->key == hash->key,
        "a written hash does not read back");
  return 0;
}
