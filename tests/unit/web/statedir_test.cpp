/*
 * Checks how the state directory is prepared. Missing folders are made with mode 0700, and an
 * existing directory has its group and other bits cleared, with a log line naming both modes.
 * Symbolic links are followed only when owned by root or by this user, and another user's
 * directory is refused unless the process is root. isConfigError separates configuration problems
 * from system errors. Root-only cases skip otherwise; they also check that files written with
 * folder_owner take the directory's owner.
 */
#include "web/statedir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/files.hpp"
#include "temp_dir.hpp"
#include "web/config_error.hpp"

namespace {

using webtest::modeOf;
using webtest::ownerOf;

// Each test gets its own temporary directory; lines logged by the code under test are collected in
// `lines`.
struct StateDir : ::testing::Test {
  webtest::TempDir tmp;
  std::vector<std::string> lines;
  web::LogFunc log = [this](const std::string& line) { lines.push_back(line); };

  // Makes a direct child of the temp directory, then sets its mode with chmod, because
  // create_directory's mode is reduced by the umask.
  std::string made(const std::string& name, mode_t mode) {
    std::string dir = tmp / name;
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), mode);
    return dir;
  }
};

TEST_F(StateDir, CreatesMissingFoldersPrivately) {
  std::string dir = tmp / "a/b/state";
  ASSERT_TRUE(web::prepareStateDir(dir, log));
  // Intermediate folders get 0700 too, and creating folders logs nothing; only correcting an
  // existing mode is logged.
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(StateDir, OpenModeIsCorrectedAndLogged) {
  std::string dir = made("state", 0755);
  ASSERT_TRUE(web::prepareStateDir(dir, log));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(lines, std::vector<std::string>{"made the state directory " + dir +
                                            " private: mode 0700, was 0755"});
  lines.clear();
  // A second run on a directory that is already private logs nothing.
  ASSERT_TRUE(web::prepareStateDir(dir, log));
  EXPECT_TRUE(lines.empty());
  // A null log function is allowed, and the mode is still corrected.
  ASSERT_TRUE(web::prepareStateDir(made("quiet", 0770), nullptr));
  EXPECT_EQ(modeOf(tmp / "quiet"), 0700u);
}

TEST_F(StateDir, FileInPlaceOfTheDirectory) {
  webtest::writeAll(tmp / "file", "x");
  auto got = web::prepareStateDir(tmp / "file", log);
  ASSERT_FALSE(got);
  // The same path fails in two ways: prepareStateDir reports its mkdir failure as a system error,
  // while securePrivateDir reports a configuration error.
  EXPECT_EQ(got.error().text(),
            "create the state directory: mkdir " + (tmp / "file") + ": not a directory");
  EXPECT_FALSE(web::isConfigError(got.error()));

  auto secured = web::securePrivateDir(tmp / "file", log);
  ASSERT_FALSE(secured);
  EXPECT_TRUE(web::isConfigError(secured.error()));
  EXPECT_EQ(secured.error().text(), "the state directory " + (tmp / "file") + " is not a directory");
}

TEST_F(StateDir, LinkOfThisUserIsFollowedAndTheResolvedPathReported) {
  std::string real = made("real", 0755);
  std::filesystem::create_directory_symlink("real", tmp / "link");
  // The relative link is resolved, and the log names the real directory rather than the link.
  ASSERT_TRUE(web::prepareStateDir(tmp / "link", log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "made the state directory " + real + " private: mode 0700, was 0755");
}

TEST_F(StateDir, LinkOfAThirdUserIsRefused) {
  // lchown gives away the link itself, not its target, which only root can do.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link away";
  made("real", 0700);
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  ASSERT_EQ(::lchown((tmp / "link").c_str(), webtest::kOtherUser, webtest::kOtherGroup), 0);
  auto got = web::prepareStateDir(tmp / "link", log);
  ASSERT_FALSE(got);
  EXPECT_TRUE(web::isConfigError(got.error()));
  EXPECT_EQ(got.error().text(), "the state directory " + (tmp / "link") +
                                    " goes through the symbolic link " + (tmp / "link") +
                                    " of user 65534, neither root nor this user (0)");
}

TEST_F(StateDir, LinkLoopIsAnError) {
  std::filesystem::create_symlink("loop", tmp / "loop");
  auto got = web::securePrivateDir(tmp / "loop", log);
  ASSERT_FALSE(got);
  // A link loop fails inside the filesystem calls, so the error carries the prefix but is not a
  // configuration error.
  EXPECT_TRUE(got.error().text().starts_with("state directory: ")) << got.error().text();
  EXPECT_FALSE(web::isConfigError(got.error()));
}

TEST_F(StateDir, AnotherUsersDirectoryIsRefusedToAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  std::string dir = made("state", 0700);
  ASSERT_EQ(::chown(dir.c_str(), webtest::kOtherUser, webtest::kOtherGroup), 0);
  // A third user, neither root nor the owner.
  int status = webtest::runAs(65533, 65533, [&] {
    auto got = web::prepareStateDir(dir, nullptr);
    if (got) return 1;
    if (!web::isConfigError(got.error())) return 2;
    std::string want = "the state directory " + dir + " belongs to user 65534, not to this user (65533)";
    return got.error().text() == want ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  // The refused directory keeps its mode untouched.
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(StateDir, OrdinaryUserSecuresOwnDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  std::string dir = made("state", 0755);
  ASSERT_EQ(::chown(dir.c_str(), webtest::kOtherUser, webtest::kOtherGroup), 0);
  int status = webtest::runAs(webtest::kOtherUser, webtest::kOtherGroup, [&] {
    if (!web::prepareStateDir(dir, nullptr)) return 1;
    // Not root: files keep their creator as owner, nothing to hand over.
    if (!base::write_file_atomic(dir + "/f", "x", 0600,
                                 {.temp_prefix = ".f-", .folder_owner = true}))
      return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(modeOf(dir), 0700u);
  // The file written with folder_owner is owned by its creator, which here is also the directory's
  // owner.
  EXPECT_EQ(ownerOf(dir + "/f"), webtest::kOtherUser);
}

TEST_F(StateDir, RootTakesAnotherUsersDirectoryAndHandsNewFilesToIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Both a group-readable and a world-readable mode are narrowed to 0700, while the directory
  // stays the other user's.
  for (mode_t mode : {0750u, 0755u}) {
    std::string dir = made(fmt::format("state{:o}", mode), mode);
    ASSERT_EQ(::chown(dir.c_str(), webtest::kOtherUser, webtest::kOtherGroup), 0);
    ASSERT_TRUE(web::prepareStateDir(dir, log));
    EXPECT_EQ(modeOf(dir), 0700u);

    ASSERT_TRUE(web::makeDir(dir + "/tls"));
    ASSERT_TRUE(base::write_file_atomic(dir + "/tls/key.pem", "k", 0600,
                                        {.temp_prefix = ".key-", .folder_owner = true}));
    ASSERT_TRUE(base::write_file_atomic(dir + "/password", "p", 0600,
                                        {.temp_prefix = ".password-", .folder_owner = true}));
    // The folder made by makeDir and the files written with folder_owner all belong to the
    // directory's owner, not to root, and makeDir uses mode 0700.
    for (auto path : {dir + "/tls", dir + "/tls/key.pem", dir + "/password"}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, webtest::kOtherUser) << path;
      EXPECT_EQ(st.st_gid, webtest::kOtherGroup) << path;
    }
    EXPECT_EQ(modeOf(dir + "/tls"), 0700u);
  }
}

TEST_F(StateDir, RootKeepsOnlyTheOwnerBitsOfAnotherUsersDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string dir = made("state", 0550);
  ASSERT_EQ(::chown(dir.c_str(), webtest::kOtherUser, webtest::kOtherGroup), 0);
  ASSERT_TRUE(web::prepareStateDir(dir, log));
  // Only group and other bits are cleared: 0550 becomes 0500, and the owner's missing write bit is
  // not added.
  EXPECT_EQ(modeOf(dir), 0500u);
  EXPECT_EQ(lines, std::vector<std::string>{"made the state directory " + dir +
                                            " private: mode 0500, was 0550"});
}

TEST_F(StateDir, RootLeavesFilesInItsOwnFoldersAlone) {
  // This has no root check and runs as whoever runs the tests; the folder is that user's own, so
  // folder_owner leaves the file with its creator.
  std::string dir = made("mine", 0700);
  ASSERT_TRUE(
      base::write_file_atomic(dir + "/f", "x", 0600, {.temp_prefix = ".f-", .folder_owner = true}));
  EXPECT_EQ(ownerOf(dir + "/f"), ::geteuid());
}

}  // namespace
