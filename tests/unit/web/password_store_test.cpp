/*
 * Tests opening, changing and watching the password store kept in a state directory, all inside a
 * temporary directory. With an empty second argument, openPasswordStore uses the argon2id hash in
 * state/password and creates one with a generated password on first open. Given a secret file, it
 * takes that file's text as a plain password and never writes it. changed rereads the file and
 * reports a new hash only when the content differs from what was last loaded or set.
 */
#include "web/password_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "temp_dir.hpp"
#include "web/config_error.hpp"
#include "web/statedir.hpp"

namespace {

struct PasswordStore : ::testing::Test {
  webtest::TempDir tmp;
  std::string state = tmp / "state";

  // Moves the file's time forward so that the next stat sees a change even
  // within the file system's time resolution.
  void bumpTime(const std::string& path, int seconds) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps the access time and moves only the modification time.
    utimbuf t{st.st_atime, st.st_mtime + seconds};
    ::utime(path.c_str(), &t);
  }
};

TEST_F(PasswordStore, FirstOpenCreatesAndReturnsAPassword) {
  ASSERT_TRUE(web::prepareStateDir(state));
  auto opened = web::openPasswordStore(state, "");
  ASSERT_TRUE(opened) << opened.error().text();
  // Four groups of five characters joined by three dashes: 4 × 5 + 3 = 23.
  ASSERT_EQ(opened->generated.size(), 23u);
  std::string file = webtest::readAll(state + "/password");
  // The 97-character hash plus one newline, 98 bytes.
  ASSERT_EQ(file.size(), 98u);
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(file.find('\n'), 97u);
  EXPECT_EQ(webtest::modeOf(state + "/password"), 0600u);
  EXPECT_TRUE(web::matches(opened->store->current(), opened->generated));
  EXPECT_FALSE(opened->store->plain());

  // A second open finds the hash, generates nothing and leaves the file as it was.
  auto again = web::openPasswordStore(state, "");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->generated.empty());
  EXPECT_EQ(webtest::readAll(state + "/password"), file);
}

TEST_F(PasswordStore, HashFileWithCRLFAndFurtherLinesLoads) {
  ASSERT_TRUE(web::StorePassword(state, "first password"));
  std::string line = webtest::readAll(state + "/password");
  // Drops the newline so the hash line can be rewritten with CRLF and a further line; only the
  // first line is read.
  line.pop_back();
  webtest::writeAll(state + "/password", line + "\r\nsecond line\n");
  auto opened = web::openPasswordStore(state, "");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(web::matches(opened->store->current(), "first password"));
}

TEST_F(PasswordStore, MalformedOrUnreadableFilesAreConfigErrors) {
  ASSERT_TRUE(web::prepareStateDir(state));
  // This hash lacks the p parameter; the error names the file and the command that sets a new
  // password.
  webtest::writeAll(state + "/password", "$argon2id$v=19$m=19456,t=2$x$y\n");
  auto bad = web::openPasswordStore(state, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(web::isConfigError(bad.error()));
  EXPECT_EQ(bad.error().text(),
            state + "/password: not an argon2id hash of the form "
                    "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>; set a new password with "
                    "'ostrelctl web passwd'");

  auto missing = web::openPasswordStore(state, tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(web::isConfigError(missing.error()));
  EXPECT_EQ(missing.error().text(), "stat " + (tmp / "nope") + ": no such file or directory");

  // A file holding only a newline is empty once its line end is stripped.
  webtest::writeAll(tmp / "empty", "\n");
  auto empty = web::openPasswordStore(state, tmp / "empty");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(web::isConfigError(empty.error()));
  EXPECT_EQ(empty.error().text(), "the password file " + (tmp / "empty") + " is empty");
}

TEST_F(PasswordStore, PlainFileIsNeverWritten) {
  // A byte order mark and one CRLF are stripped; the surrounding spaces are kept.
  webtest::writeAll(tmp / "secret", "\xEF\xBB\xBF mounted secret \r\n");
  auto opened = web::openPasswordStore(state, tmp / "secret");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->generated.empty());
  EXPECT_TRUE(opened->store->plain());
  EXPECT_TRUE(web::matches(opened->store->current(), " mounted secret "));
  EXPECT_FALSE(std::filesystem::exists(state + "/password"));
}

TEST_F(PasswordStore, ChangedSeesContentNotTouches) {
  ASSERT_TRUE(web::StorePassword(state, "first password"));
  auto opened = web::openPasswordStore(state, "");
  ASSERT_TRUE(opened);
  auto& store = *opened->store;
  std::string file = state + "/password";

  // changed gives false for no change, true for a new hash, and an error when the file cannot be
  // read or parsed.
  EXPECT_EQ(store.changed(), false);
  bumpTime(file, 10);  // touched, same content
  EXPECT_EQ(store.changed(), false);

  ASSERT_TRUE(web::writePasswordHash(state, "second password"));
  bumpTime(file, 20);
  // changed loads the new hash itself, so the following call reports false.
  EXPECT_EQ(store.changed(), true);
  EXPECT_TRUE(web::matches(store.current(), "second password"));
  EXPECT_EQ(store.changed(), false);

  std::string saved = webtest::readAll(file);
  std::filesystem::remove(file);
  // A removed or unparseable file is an error, and the last good password stays current.
  auto gone = store.changed();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "stat " + file + ": no such file or directory");
  EXPECT_TRUE(web::matches(store.current(), "second password"));

  webtest::writeAll(file, "garbage\n");
  bumpTime(file, 30);
  ASSERT_FALSE(store.changed());
  EXPECT_TRUE(web::matches(store.current(), "second password"));

  // Restoring the bytes last loaded is no change, even after failed checks in between.
  webtest::writeAll(file, saved);  // restored: same bytes as loaded
  bumpTime(file, 40);
  EXPECT_EQ(store.changed(), false);
}

TEST_F(PasswordStore, SetIsNotSeenAsAnOutsideChange) {
  ASSERT_TRUE(web::prepareStateDir(state));
  auto opened = web::openPasswordStore(state, "");
  ASSERT_TRUE(opened);
  auto& store = *opened->store;
  // set writes the new hash and records it as loaded, so changed sees no outside change.
  ASSERT_TRUE(store.set(state, "changed in the browser"));
  EXPECT_TRUE(web::matches(store.current(), "changed in the browser"));
  EXPECT_EQ(store.changed(), false);
}

TEST_F(PasswordStore, StorePasswordPreparesTheDirectory) {
  std::filesystem::create_directories(state);
  ::chmod(state.c_str(), 0755);
  // StorePassword tightens an existing 0755 directory to 0700.
  ASSERT_TRUE(web::StorePassword(state, "a new password"));
  EXPECT_EQ(webtest::modeOf(state), 0700u);
  auto opened = web::openPasswordStore(state, "");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(web::matches(opened->store->current(), "a new password"));
}

}  // namespace
