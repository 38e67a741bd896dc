#include "ostrel/key.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

const std::string kText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE"s;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

std::string utf16be(std::string_view ascii) {
  std::string out = "\xFE\xFF"s;
  for (char c : ascii) out += std::string{'\0', c};
  return out;
}

std::string utf32(std::string_view ascii, bool be) {
  std::string out = be ? "\0\0\xFE\xFF"s : "\xFF\xFE\0\0"s;
  for (char c : ascii) out += be ? std::string{'\0', '\0', '\0', c} : std::string{c, '\0', '\0', '\0'};
  return out;
}

class KeyFile : public ::testing::Test {
 protected:
  std::string write(const std::string& content) {
    std::ofstream(path_, std::ios::binary) << content;
    return path_;
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  std::string path_ = ::testing::TempDir() + "/key-" + std::to_string(::getpid());
};

TEST_F(KeyFile, AcceptsEveryEncoding) {
  const std::string cases[] = {
      kText,
      kText + "\n",
      "\xEF\xBB\xBF" + kText + "\r\n",
      "\n\n  " + kText + "  \n\n",
      utf16le(kText + "\n"),
      utf16be(kText),
      utf32(kText + "\n", true),
      utf32(kText, false),
      "\u00a0" + kText + "\u3000",  // Unicode spaces are trimmed too
  };
  for (const auto& content : cases) {
    auto key = ostrel::ReadKeyFile(write(content));
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->bytes()[31], 31);
    EXPECT_EQ(key->Text(), kText);
  }
}

TEST_F(KeyFile, RefusesWhatIsNoKey) {
  const std::string cases[] = {
      kText + "=",                              // padded: 44 characters
      kText.substr(0, 42) + "h",                // nonzero unused bits
      kText.substr(0, 42),                      // too short
      kText.substr(0, 20) + "+" + kText.substr(21),  // standard alphabet
      kText + " extra",
      "",
  };
  for (const auto& content : cases) {
    auto key = ostrel::ReadKeyFile(write(content));
    ASSERT_FALSE(key) << content;
    EXPECT_EQ(key.error().text(),
              "ostrel: invalid key in " + path_ + ": want the 43-character base64url text that Ostrel shows");
  }
}

// Room for blank lines around the key, up to a small bound; a larger file
// is refused without being read whole, whatever it holds.
TEST_F(KeyFile, SizeBound) {
  std::string padded = kText + std::string(4096 - kText.size(), '\n');
  auto key = ostrel::ReadKeyFile(write(padded));
  ASSERT_TRUE(key) << key.error().text();
  key = ostrel::ReadKeyFile(write(padded + "\n"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(),
            "ostrel: read key: " + path_ + " holds more than 4096 bytes, too many for a key file");
}

// Files that are no regular files are refused at once: a FIFO without a
// writer does not block, a device that never ends is not read.
TEST(Key, RefusesFilesOfOtherKinds) {
  std::string fifo = ::testing::TempDir() + "/key-fifo-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, kind;
  };
  const Case cases[] = {{fifo, "a FIFO"}, {"/dev/zero", "a device"}, {"/", "a directory"}};
  for (const auto& tc : cases) {
    auto key = ostrel::ReadKeyFile(tc.path);
    ASSERT_FALSE(key) << tc.path;
    EXPECT_EQ(key.error().text(),
              "ostrel: read key: " + tc.path + " is " + tc.kind + ", not a regular file");
  }
  ::unlink(fifo.c_str());
}

TEST(Key, MissingFileAndBadText) {
  auto missing = ostrel::ReadKeyFile("/nonexistent/key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "ostrel: read key: open /nonexistent/key: no such file or directory");
  auto bad = ostrel::ParseKey("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "ostrel: invalid key: want the 43-character base64url text that Ostrel shows");
}

TEST(Key, PrintsOnlyRedacted) {
  auto key = ostrel::ParseKey(kText);
  ASSERT_TRUE(key);
  std::ostringstream os;
  os << *key;
  EXPECT_EQ(os.str(), "ostrel.Key(redacted)");
  EXPECT_EQ(fmt::format("{}", *key), "ostrel.Key(redacted)");
  EXPECT_EQ(fmt::format("{:>30}", *key), "          ostrel.Key(redacted)");
}

TEST(Key, DecodeUTF16AndUTF32Replacements) {
  using namespace std::string_literals;
  // An unpaired high surrogate, then a pair (U+1F600), then an odd byte.
  EXPECT_EQ(ostrel::decodeUTF16("\x00\xD8\x41\x00\x3D\xD8\x00\xDE\x42"s, false),
            "\uFFFDA\U0001F600");
  // A surrogate and a value above U+10FFFF, then 3 trailing bytes.
  EXPECT_EQ(ostrel::decodeUTF32("\x00\x00\xD8\x00\x00\x11\x00\x00\x00\x00\x00\x41\x00\x00\x00"s, true),
            "\uFFFD\uFFFDA");
}

}  // namespace
