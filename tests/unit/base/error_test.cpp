/*
 * Checks that errors wrapped by errorf keep their causes. text() joins the messages, and is() and
 * as() search down the chain. sys_error turns errno values into lower-case messages that carry the
 * code.
 */
#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

const base::Error kSentinel("sentinel");

struct Payload {
  int n;
};

TEST(Error, WrapKeepsChainTestable) {
  // Error::with attaches a typed payload, which as<Payload>() finds through two wrappings.
  // as<int>() is null because no int payload is in the chain.
  base::Error inner = base::Error::with(Payload{7}, "inner");
  base::Error mid = base::errorf("mid: {}", inner);
  base::Error outer = base::errorf("outer {}: {}", 3, mid);
  EXPECT_EQ(outer.text(), "outer 3: mid: inner");
  ASSERT_NE(outer.as<Payload>(), nullptr);
  EXPECT_EQ(outer.as<Payload>()->n, 7);
  EXPECT_EQ(outer.as<int>(), nullptr);
  EXPECT_TRUE(outer.is(inner));
  // is() searches only downward, so an inner error never matches its wrapper.
  EXPECT_FALSE(inner.is(outer));
  ASSERT_TRUE(outer.cause());
  EXPECT_EQ(outer.cause()->text(), "mid: inner");
}

TEST(Error, SentinelIsIdentityNotText) {
  base::Error same_text("sentinel");
  EXPECT_FALSE(same_text.is(kSentinel));
  EXPECT_TRUE(base::errorf("x: {}", kSentinel).is(kSentinel));
  EXPECT_FALSE(base::Error("plain").cause());
}

}  // namespace

namespace {

TEST(Error, SysErrorReadsAsPartOfASentence) {
  base::Error e = base::sys_error(EACCES);
  EXPECT_EQ(e.text(), "permission denied");
  ASSERT_NE(e.as<base::SysError>(), nullptr);
  EXPECT_EQ(e.as<base::SysError>()->code, EACCES);
  EXPECT_EQ(base::sys_error(ENOENT).text(), "no such file or directory");
}

}  // namespace
