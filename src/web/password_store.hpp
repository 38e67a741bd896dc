#pragma once
// The password in force: loaded from the hash file in the state directory or
// from a plain-text password file, re-read when the file changes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "web/password.hpp"

namespace web {

// What tells a changed file apart cheaply (following symbolic links).
struct fileSig {
  std::int64_t mod = 0;  // modification time, nanoseconds since the epoch
  std::int64_t size = 0;
  bool operator==(const fileSig&) const = default;
};

base::Result<fileSig> statSig(const std::string& path);

// Replaces `path` with `bytes` (mode 0600) through a temporary file whose name
// starts with `prefix`, which start-up clears; as root the file is handed to
// its folder's owner (adoptOwner) before it takes the target's place.
base::Status writeFileAtomic(const std::string& path, std::string_view prefix,
                             std::string_view bytes);
// Hashes the password and writes the hash file "password" in `stateDir`;
// a kept first password goes with the password it was.
base::Status writePasswordHash(const std::string& state_dir, std::string_view password);
// Where a generated first password is kept, owner-only, when it must not be
// logged (standard error is the system journal, which keeps what it gets).
std::string firstPasswordFile(const std::string& state_dir);
base::Status keepFirstPassword(const std::string& state_dir, std::string_view password);
// Prepares the state directory, then writes the hash file (`web passwd`).
base::Status StorePassword(const std::string& state_dir, std::string_view password);

class passwordStore {
 public:
  passwordStore(std::string file, bool plain) : file_(std::move(file)), plain_(plain) {}

  // Reads the file; on failure the password in force stays as it was.
  base::Status load();
  phc current() const;
  // Whether the file changed since it was last loaded; a file touched or
  // rewritten with the same content is no change.
  base::Result<bool> changed();
  // Stores a new password (hash file only) and loads it, so that the
  // watcher does not see the change as one from outside.
  base::Status set(const std::string& state_dir, std::string_view password);

  const std::string& file() const { return file_; }
  bool plain() const { return plain_; }

 private:
  const std::string file_;
  const bool plain_;
  std::mutex fileMu_;  // serialises changed and set
  mutable std::mutex mu_;
  phc hash_;
  std::string raw_;
  fileSig sig_;
};

struct OpenedStore {
  std::unique_ptr<passwordStore> store;
  std::string generated;  // the first password, when one was created now
};

// The store over `plainFile`, or over the hash file in `stateDir`, which is
// created with a generated password when there is none.
base::Result<OpenedStore> openPasswordStore(const std::string& state_dir,
                                            const std::string& plain_file);

}  // namespace web
