/*
 * Keeps the password in force in a passwordStore, loaded either from the Argon2id hash file
 * "password" in the state directory or from a plain-text file that is hashed anew on each load.
 * load reads and parses outside the lock and swaps hash, raw bytes and file signature together
 * under mu_, so current sees a consistent set. changed compares the stat signature first and the
 * bytes second, reloading only when the content differs. set and changed share fileMu_, so a write
 * and its reload never interleave with a check.
 */
#include "web/password_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "web/config_error.hpp"
#include "web/statedir.hpp"

namespace web {
namespace {

std::string hashFile(const std::string& state_dir) { return state_dir + "/password"; }

bool exists(const std::string& path) {
  struct stat st {};
  // Any stat failure other than ENOENT counts as existing, so a file that cannot be checked is not
  // replaced by a generated password; load then reports the failure.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

struct Loaded {
  phc hash;
  std::string raw;
  fileSig sig;
};

base::Result<phc> parseFile(const std::string& file, bool plain, std::string_view raw) {
  if (plain) {
    auto password = plainPassword(file, raw);
    TRY(password);
    auto text = HashPassword(*password);
    TRY(text);
    // A fresh salt on every load, so each load of the same plain file yields a different phc that
    // verifies the same password.
    return parsePHC(*text);
  }
  // Only the first line counts; without a newline find gives npos and the whole text is taken.
  auto line = raw.substr(0, raw.find('\n'));
  auto hash = parsePHC(line);
  if (!hash)
    return base::fail(base::errorf("{}: {}; set a new password with 'ostrelctl web passwd'", file,
                                   hash.error()));
  return hash;
}

base::Result<Loaded> readStore(const std::string& file, bool plain) {
  auto sig = statSig(file);
  TRY(sig);
  auto raw = base::read_file(file);
  TRY(raw);
  auto hash = parseFile(file, plain, *raw);
  TRY(hash);
  return Loaded{std::move(*hash), std::move(*raw), *sig};
}

}  // namespace

base::Result<fileSig> statSig(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::path_error("stat", path, errno));
  // Seconds and nanoseconds folded into one nanosecond count.
  return fileSig{st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_size};
}

base::Status writeFileAtomic(const std::string& path, std::string_view prefix,
                             std::string_view bytes) {
  return base::write_file_atomic(path, bytes, 0600, {.temp_prefix = prefix, .folder_owner = true});
}

base::Status writePasswordHash(const std::string& state_dir, std::string_view password) {
  auto text = HashPassword(password);
  TRY(text);
  TRY(writeFileAtomic(hashFile(state_dir), ".password-", *text + "\n"));
  (void)::unlink(firstPasswordFile(state_dir).c_str());  // mostly there is none
  return {};
}

std::string firstPasswordFile(const std::string& state_dir) { return state_dir + "/first-password"; }

base::Status keepFirstPassword(const std::string& state_dir, std::string_view password) {
  return writeFileAtomic(firstPasswordFile(state_dir), ".password-", std::string(password) + "\n");
}

base::Status StorePassword(const std::string& state_dir, std::string_view password) {
  // The state directory is prepared before the hash file is written into it.
  if (auto ok = prepareStateDir(state_dir); !ok) return ok;
  return writePasswordHash(state_dir, password);
}

base::Status passwordStore::load() {
  auto got = readStore(file_, plain_);
  TRY(got);
  // Only the swap is locked; reading and hashing run outside mu_.
  std::lock_guard lock(mu_);
  hash_ = std::move(got->hash);
  raw_ = std::move(got->raw);
  sig_ = got->sig;
  return {};
}

phc passwordStore::current() const {
  std::lock_guard lock(mu_);
  return hash_;
}

base::Result<bool> passwordStore::changed() {
  std::lock_guard file(fileMu_);
  auto sig = statSig(file_);
  std::string raw;
  {
    std::lock_guard lock(mu_);
    // A matching signature means unchanged without reading. A failed stat skips this test and is
    // returned by the TRY below, outside mu_.
    if (sig && *sig == sig_) return false;
    raw = raw_;
  }
  TRY(sig);
  auto bytes = base::read_file(file_);
  TRY(bytes);
  // Same bytes under a new signature: the signature is recorded so the next check stops at the
  // stat.
  if (*bytes == raw) {
    std::lock_guard lock(mu_);
    sig_ = *sig;
    return false;
  }
  // load takes mu_ itself, so it runs only after the inner lock is released; fileMu_ is still
  // held.
  TRY(load());
  return true;
}

base::Status passwordStore::set(const std::string& state_dir, std::string_view password) {
  std::lock_guard file(fileMu_);
  if (auto ok = writePasswordHash(state_dir, password); !ok) return ok;
  return load();
}

base::Result<OpenedStore> openPasswordStore(const std::string& state_dir,
                                            const std::string& plain_file) {
  OpenedStore out;
  // A plain file takes precedence; nothing is generated or written in the state directory.
  if (!plain_file.empty()) {
    out.store = std::make_unique<passwordStore>(plain_file, true);
  } else {
    out.store = std::make_unique<passwordStore>(hashFile(state_dir), false);
    if (!exists(out.store->file())) {
      auto generated = GeneratePassword();
      if (!generated) return base::fail(base::errorf("save the password: {}", generated.error()));
      // The generated password is hashed and written before load reads it back, and is returned
      // only once that write succeeded.
      if (auto ok = writePasswordHash(state_dir, *generated); !ok)
        return base::fail(base::errorf("save the password: {}", ok.error()));
      out.generated = std::move(*generated);
    }
  }
  // Load failures at start-up are reported as configuration errors.
  if (auto ok = out.store->load(); !ok) return base::fail(configError(ok.error().text(), &ok.error()));
  return out;
}

}  // namespace web
