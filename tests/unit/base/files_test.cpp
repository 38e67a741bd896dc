/*
 * Tests atomic writes, TempFile and read_file in a fresh mkdtemp directory per test, which
 * TearDown makes writable and removes. The checks cover the exact mode despite the umask, the
 * absence of leftover temporary files after a failure, error texts shaped as operation, path and
 * reason, and ownership handed to the folder's owner when running as root.
 */
#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/files_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, and dir_ keeps the resulting path.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Errors go into ec and are ignored, so cleanup never throws from TearDown.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // directory_iterator also lists dot files, so a leftover temporary file shows up. Sorting makes
  // the comparison with a literal vector independent of directory order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  mode_t mode_of(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Keeps the permission and setuid, setgid and sticky bits, dropping the file-type bits.
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(Files, WriteAtomicSetsContentAndExactMode) {
  std::string path = dir_ + "/key";
  // A umask of 077 would strip group and other bits from a plain create, so getting 0644 back
  // shows the mode is applied in spite of it.
  mode_t old_umask = ::umask(077);
  auto st = base::write_file_atomic(path, "first", 0644);
  ::umask(old_umask);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(base::read_file(path), "first");

  ASSERT_TRUE(base::write_file_atomic(path, std::string(200'000, 'x'), 0600));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(base::read_file(path)->size(), 200'000u);
  ASSERT_TRUE(base::write_file_atomic(path, "", 0600));
  EXPECT_EQ(base::read_file(path), "");
  // None of the three writes left a temporary file behind.
  EXPECT_EQ(names(), std::vector<std::string>{"key"});
}

TEST_F(Files, FailedWriteLeavesNothingBehind) {
  fs::create_directory(dir_ + "/target");
  // Writing onto a directory fails at the rename. The error names the temporary file,
  // ".target.tmp-" plus a suffix, and then the destination.
  auto onto_dir = base::write_file_atomic(dir_ + "/target", "data", 0600);
  ASSERT_FALSE(onto_dir);
  EXPECT_TRUE(onto_dir.error().text().starts_with("rename " + dir_ + "/.target.tmp-"))
      << onto_dir.error().text();
  EXPECT_TRUE(onto_dir.error().text().ends_with(" " + dir_ + "/target: is a directory"))
      << onto_dir.error().text();
  EXPECT_EQ(names(), std::vector<std::string>{"target"});

  auto no_dir = base::write_file_atomic(dir_ + "/missing/key", "data", 0600);
  ASSERT_FALSE(no_dir);
  // When open fails, the path shows a literal * in place of the temporary name's varying part. The
  // error can be read both as a PathError and as a SysError, each with ENOENT.
  EXPECT_EQ(no_dir.error().text(),
            "open " + dir_ + "/missing/.key.tmp-*: no such file or directory");
  ASSERT_NE(no_dir.error().as<base::SysError>(), nullptr);
  EXPECT_EQ(no_dir.error().as<base::SysError>()->code, ENOENT);
  const auto* path = no_dir.error().as<base::PathError>();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->op, "open");
  EXPECT_EQ(path->code, ENOENT);

  // A named temporary file goes as well when the rename fails.
  auto named =
      base::write_file_atomic(dir_ + "/target", "data", 0600, {.temp_prefix = ".password-"});
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().text().starts_with("rename " + dir_ + "/.password-"))
      << named.error().text();
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

TEST_F(Files, RootHandsNewFilesToTheFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Any uid and gid other than root's would do.
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  struct stat st {};
  fs::create_directory(dir_ + "/user");
  ASSERT_EQ(::chown((dir_ + "/user").c_str(), kUser, kGroup), 0);
  // With folder_owner, the new file takes the directory's uid and gid while keeping mode 0600.
  // Without it (next line), the file stays root's.
  ASSERT_TRUE(base::write_file_atomic(dir_ + "/user/given", "x", 0600, {.temp_prefix = ".g-", .folder_owner = true}));
  ASSERT_TRUE(base::write_file_atomic(dir_ + "/user/kept", "x", 0600));
  ASSERT_TRUE(base::write_file_atomic(dir_ + "/mine", "x", 0600, {.temp_prefix = ".m-", .folder_owner = true}));

  ASSERT_EQ(::stat((dir_ + "/user/given").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/user/kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // A folder of root's keeps its files root's.
  ASSERT_EQ(::stat((dir_ + "/mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Files, UnwritableDirectoryIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  fs::create_directory(dir_ + "/ro");
  // Read and search without write, so creating the temporary file fails at open and the directory
  // stays empty.
  fs::permissions(dir_ + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto st = base::write_file_atomic(dir_ + "/ro/key", "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + dir_ + "/ro/.key.tmp-*: permission denied");
  EXPECT_TRUE(fs::is_empty(dir_ + "/ro"));
}

TEST_F(Files, TempFileIsRemovedUnlessCommitted) {
  std::string kept_path;
  {
    auto tmp = base::TempFile::create(dir_, "upload-", 0640);
    ASSERT_TRUE(tmp) << tmp.error().text();
    kept_path = tmp->path();
    EXPECT_TRUE(kept_path.starts_with(dir_ + "/upload-"));
    EXPECT_EQ(mode_of(kept_path), 0640u);
    ASSERT_TRUE(tmp->write("partial"));
    // Moving must not remove the file. Both objects are destroyed at the block's end, and the file
    // goes with them.
    base::TempFile moved = std::move(*tmp);
    EXPECT_TRUE(fs::exists(kept_path));
  }
  EXPECT_FALSE(fs::exists(kept_path));

  auto tmp = base::TempFile::create(dir_, "upload-", 0600);
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->write("whole"));
  // commit renames the file to archive, so afterward only archive remains.
  ASSERT_TRUE(tmp->commit(dir_ + "/archive"));
  tmp->discard();  // harmless after a commit
  EXPECT_EQ(base::read_file(dir_ + "/archive"), "whole");
  EXPECT_EQ(names(), std::vector<std::string>{"archive"});
}

TEST_F(Files, ReadFileErrors) {
  auto missing = base::read_file(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/nope: no such file or directory");
  // Opening a directory succeeds and reading it fails, so the error names read, not open.
  auto directory = base::read_file(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "read " + dir_ + ": is a directory");
}

}  // namespace
