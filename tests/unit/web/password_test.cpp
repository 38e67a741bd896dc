/*
 * Tests argon2id password hashing in PHC string form, its parser, the password rules, password
 * generation and the reading of plain password files. HashPassword's output must round-trip
 * through parsePHC and verify with matches. parsePHC accepts one shape with bounded parameters and
 * reports every failure with kNotArgon2id and a single message.
 */
#include "web/password.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "temp_dir.hpp"

namespace {

const std::string kSalt16 = "c2FsdHNhbHRzYWx0c2FsdA";  // 16 bytes
const std::string kHash32 = "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

TEST(HashPassword, WritesTheParametersAndVerifies) {
  auto text = web::HashPassword("correct horse");
  ASSERT_TRUE(text);
  // The 31-character prefix through its last $, a 22-character salt, a $, and a 43-character key:
  // 31 + 22 + 1 + 43 = 97; unpadded base64 of 16 and 32 bytes.
  EXPECT_EQ(text->size(), 97u);
  EXPECT_TRUE(std::regex_match(
      *text, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *text;
  auto phc = web::parsePHC(*text);
  ASSERT_TRUE(phc);
  EXPECT_EQ(phc->memory, 19456u);
  EXPECT_EQ(phc->time, 2u);
  EXPECT_EQ(phc->threads, 1u);
  EXPECT_EQ(phc->salt.size(), 16u);
  EXPECT_EQ(phc->key.size(), 32u);
  EXPECT_TRUE(web::matches(*phc, "correct horse"));
  EXPECT_FALSE(web::matches(*phc, "correct horsE"));
  EXPECT_FALSE(web::matches(*phc, ""));
  // Each call draws a fresh salt, so the same password hashes differently.
  EXPECT_NE(web::HashPassword("correct horse"), text);  // fresh salt
}

TEST(Matches, ReferenceVector) {
  // The Argon2id reference implementation's own test vector (v=19).
  auto phc = web::parsePHC(
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc");
  ASSERT_TRUE(phc);
  EXPECT_TRUE(web::matches(*phc, "password"));
  EXPECT_FALSE(web::matches(*phc, "passwore"));
}

TEST(ParsePHC, AcceptsWhatTheFormatAllows) {
  const std::string tail = "$" + kSalt16 + "$" + kHash32;
  // Parameters may come in any order and with leading zeros, and a repeated key is accepted. The
  // accepted values shown run from 8 to 262144 for m and up to 16 for t and p.
  for (std::string params : {"m=19456,t=2,p=1", "t=2,m=19456,p=1", "p=1,t=2,m=19456",
                             "m=8,t=1,p=1", "m=262144,t=16,p=16", "m=1,m=64,t=2,p=1",
                             "m=019456,t=2,p=1"}) {
    EXPECT_TRUE(web::parsePHC("$argon2id$v=19$" + params + tail)) << params;
  }
  // Surrounding whitespace and a trailing CRLF are trimmed.
  auto crlf = web::parsePHC("  $argon2id$v=19$m=19456,t=2,p=1" + tail + "\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->salt.size(), 16u);
}

TEST(ParsePHC, RejectsEverythingElseWithOneText) {
  const std::string tail = "$" + kSalt16 + "$" + kHash32;
  // Sizes are decoded byte counts by length: 87 base64 characters carry 522 bits, 65 whole bytes,
  // and 19 carry 14.
  const std::string salt7 = "c2FsdHNhbA";  // 7 bytes
  const std::string hash65(87, 'A');        // 65 bytes
  const std::string hash15 = "aGFzaGhhc2hoYXNoaGE";  // 14 bytes
  // Refused: a wrong variant or version, a missing leading $, or a missing, unknown or valueless
  // parameter. Also refused are m of 4 or 2^32, t or p of 17, p of 256, a sign, a 7-byte salt, a
  // 65- or 14-byte key, base64 padding, and anything after the key.
  const std::string bad[] = {
      "",
      "$argon2i$v=19$m=19456,t=2,p=1" + tail,
      "$argon2id$v=16$m=19456,t=2,p=1" + tail,
      "argon2id$v=19$m=19456,t=2,p=1" + tail,
      "$argon2id$v=19$m=19456,t=2" + tail,
      "$argon2id$v=19$m=4,t=2,p=1" + tail,
      "$argon2id$v=19$m=19456,t=17,p=1" + tail,
      "$argon2id$v=19$m=19456,t=2,p=17" + tail,
      "$argon2id$v=19$m=19456,t=2,p=256" + tail,
      "$argon2id$v=19$m=19456,t=2,p=1,x=1" + tail,
      "$argon2id$v=19$m=19456,t=2,p" + tail,
      "$argon2id$v=19$m=+19456,t=2,p=1" + tail,
      "$argon2id$v=19$m=4294967296,t=2,p=1" + tail,
      "$argon2id$v=19$mm=19456,t=2,p=1" + tail,
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt7 + "$" + kHash32,
      "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt16 + "$" + hash65,
      "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt16 + "$" + hash15,
      "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt16 + "==$" + kHash32,
      "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt16 + "$" + kHash32 + "$",
      "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt16 + "$" + kHash32 + "\n$x",
  };
  for (const auto& text : bad) {
    auto got = web::parsePHC(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().is(web::kNotArgon2id));
    EXPECT_EQ(got.error().text(),
              "not an argon2id hash of the form $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>");
  }
}

TEST(CheckPassword, Rules) {
  // The minimum counts characters and the maximum counts bytes: eight two-byte letters pass, seven
  // fail, and 4096 bytes pass but 4097 fail.
  EXPECT_EQ(web::CheckPassword("1234567").error().text(), "the password needs at least 8 characters");
  EXPECT_EQ(web::CheckPassword("").error().text(), "the password needs at least 8 characters");
  EXPECT_TRUE(web::CheckPassword("12345678"));
  EXPECT_TRUE(web::CheckPassword("äöüßéèêë"));  // 8 characters, 16 bytes
  EXPECT_FALSE(web::CheckPassword("äöüßéèê"));
  EXPECT_TRUE(web::CheckPassword(std::string(4096, 'x')));
  EXPECT_EQ(web::CheckPassword(std::string(4097, 'x')).error().text(),
            "the password is longer than 4096 bytes");
}

TEST(GeneratePassword, FourGroupsFromTheAlphabet) {
  // Four groups of five joined by dashes, from lowercase letters and digits without i, l, o, 0 and
  // 1.
  std::regex shape("([a-hjkmnp-z2-9]{5}-){3}[a-hjkmnp-z2-9]{5}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto pw = web::GeneratePassword();
    ASSERT_TRUE(pw);
    EXPECT_TRUE(std::regex_match(*pw, shape)) << *pw;
    EXPECT_EQ(pw->find_first_of("ilo01"), std::string::npos);
    seen.insert(*pw);
  }
  // Fifty draws with no repeat.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PlainPassword, StripsOnlyTheMarkAndOneLineEnd) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // Only a leading byte order mark and one final "\n" or "\r\n" are removed: a lone "\r" stays,
  // and of "\r\r\n" only the "\r\n" goes.
  const Case cases[] = {
      {"\xEF\xBB\xBFsecret pw\r\n", "secret pw"},
      {" spaced \n", " spaced "},
      {"line\n\n", "line\n"},
      {"cr only\r", "cr only\r"},
      {"a\r\r\n", "a\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::plainPassword("f", c.bytes), c.want) << c.bytes;
  // Input that is empty after stripping is an error naming the file.
  for (std::string empty : {"", "\n", "\r\n", "\xEF\xBB\xBF\n"})
    EXPECT_EQ(web::plainPassword("/run/pw", empty).error().text(), "the password file /run/pw is empty");
}

}  // namespace
