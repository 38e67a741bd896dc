/*
 * Tests for base's address helpers: splitting and joining host:port text, parsing port numbers,
 * and parsing IP addresses along with their classification predicates. Error texts are compared
 * exactly, and every accepted split must join back to its input unchanged.
 */
#include "base/netaddr.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SplitHostPort, FormsAndRefusals) {
  struct Case {
    std::string_view in, host, port, err;
  } cases[] = {
      {"127.0.0.1:9095", "127.0.0.1", "9095", ""},
      {":9095", "", "9095", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"host:", "host", "", ""},
      {"9095", "", "", "address 9095: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = base::split_host_port(c.in);
    // An empty err marks an input that must split.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
    // Joining puts the brackets back around a host holding colons, so "[::1]:80", "host:" and
    // ":9095" all round-trip.
    EXPECT_EQ(base::join_host_port(got->host, got->port), c.in);
  }
}

TEST(ParsePort, OnlyDecimalNumbersUpTo65535) {
  // A leading zero is taken in "09095", yet "000080" below is refused, as are signs, hex, spaces
  // and values above 65535.
  for (auto [in, want] : {std::pair{"0", 0}, {"80", 80}, {"09095", 9095}, {"65535", 65535}}) {
    auto got = base::parse_port(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
  for (std::string_view in : {"99999", "65536", "-1", "+80", "0x50", "", "http", " 80", "000080"}) {
    auto got = base::parse_port(in);
    ASSERT_FALSE(got) << in << " gave " << *got;
    // The message quotes the input as given, empty input included.
    EXPECT_EQ(got.error().text(), fmt::format("port \"{}\" is not a number from 0 to 65535", in));
  }
}

TEST(IpAddr, Properties) {
  struct Case {
    std::string_view in, text;
    bool v4, loopback, unspecified, link_local, multicast;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true, true, false, false, false},
      {"::1", "::1", false, true, false, false, false},
      {"::ffff:127.1.2.3", "127.1.2.3", true, true, false, false, false},
      {"0.0.0.0", "0.0.0.0", true, false, true, false, false},
      {"::", "::", false, false, true, false, false},
      {"169.254.0.1", "169.254.0.1", true, false, false, true, false},
      {"FE80::1", "fe80::1", false, false, false, true, false},
      {"224.0.0.1", "224.0.0.1", true, false, false, false, true},
      {"ff02::1", "ff02::1", false, false, false, false, true},
      {"2001:db8:0::5", "2001:db8::5", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = base::parse_ip(c.in);
    ASSERT_TRUE(ip) << c.in;
    auto plain = ip->unmapped();
    // Text is lowercased with the longest zero run compressed: "FE80::1" gives "fe80::1" and
    // "2001:db8:0::5" gives "2001:db8::5".
    EXPECT_EQ(plain.text(), c.text);
    EXPECT_EQ(plain.v4, c.v4) << c.in;
    EXPECT_EQ(ip->is_loopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->is_unspecified(), c.unspecified) << c.in;
    EXPECT_EQ(ip->is_link_local_unicast(), c.link_local) << c.in;
    EXPECT_EQ(ip->is_multicast(), c.multicast) << c.in;
  }
  // parse_ip takes a bare address only: zones, brackets, names, short forms and leading zeros are
  // refused.
  for (std::string_view bad : {"", "localhost", "1.2.3", "01.2.3.4", "fe80::1%eth0", "[::1]"})
    EXPECT_FALSE(base::parse_ip(bad)) << bad;
}

}  // namespace
