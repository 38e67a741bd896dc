/*
 * Tests how listen addresses, Host header names, host allow lists and Origin values are parsed and
 * normalised, and which URLs are printed for a listen address. ParseListen takes user input and
 * returns a normalised address with a loopback flag, while loopbackListen takes addresses already
 * in host:port form. hostName normalises a Host value, and allowList yields names in the same
 * form. hostAllowed then decides per Host header whether a loopback or network listener answers.
 */
#include "web/listen.hpp"

#include <gtest/gtest.h>

namespace {

using web::ParseListen;

TEST(ParseListen, AcceptedForms) {
  struct Case {
    const char* in;
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {
      {"9096", "127.0.0.1:9096", true},
      {":9096", ":9096", false},
      {"*:9096", ":9096", false},
      {"  0.0.0.0:80 \t", "0.0.0.0:80", false},
      {"127.4.5.6:1", "127.4.5.6:1", true},
      {"192.0.2.1:65535", "192.0.2.1:65535", false},
      {"[0:0:0:0:0:0:0:1]:9096", "[::1]:9096", true},
      {"[2001:DB8:0:0::5]:9096", "[2001:db8::5]:9096", false},
      {"[::ffff:127.0.0.1]:9096", "[::ffff:127.0.0.1]:9096", true},
      {"[::]:9096", "[::]:9096", false},
      {"09096", "127.0.0.1:9096", true},
  };
  for (const auto& c : cases) {
    auto got = ParseListen(c.in);
    // The streamed got.error() runs only when the assertion fails, that is only when parsing
    // failed.
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->address, c.addr) << c.in;
    EXPECT_EQ(got->loopback, c.loopback) << c.in;
  }
}

TEST(ParseListen, RefusedForms) {
  // Shared tail of every port error; the message quotes the trimmed input, so " \t" appears as "".
  const std::string portHint = " needs a port from 1 to 65535: PORT, IP:PORT, [IPv6]:PORT or *:PORT";
  struct Case {
    const char* in;
    std::string err;
  };
  // Refused: ports outside 1 to 65535, signs, hex, empty ports and 009096. Unbracketed IPv6 gets a
  // hint, and brackets must hold IPv6 without a zone. Host names and IPv4 forms with three parts
  // or leading-zero octets are not IP addresses.
  const Case cases[] = {
      {"0", "\"0\"" + portHint},
      {"65536", "\"65536\"" + portHint},
      {"+80", "\"+80\"" + portHint},
      {"-1", "\"-1\"" + portHint},
      {"0x50", "\"0x50\"" + portHint},
      {"127.0.0.1:99999", "\"127.0.0.1:99999\"" + portHint},
      {"1.2.3.4:", "\"1.2.3.4:\"" + portHint},
      {"009096", "\"009096\"" + portHint},
      {" \t", "\"\"" + portHint},
      {"::1:9096", "\"::1:9096\": write an IPv6 address in brackets, as in [::1]:9096"},
      {"[127.0.0.1]:9096", "\"[127.0.0.1]\" is not an IPv6 address"},
      {"[fe80::1%eth0]:9096", "\"[fe80::1%eth0]\" is not an IPv6 address"},
      {"[host]:9096", "\"[host]\" is not an IPv6 address"},
      {"localhost:9096", "\"localhost\" is not an IP address; host names are not accepted"},
      {"1.2.3:9096", "\"1.2.3\" is not an IP address; host names are not accepted"},
      // Spaces other than U+0020 are escaped in messages.
      {"\u3000\u00a0:9096", "\"\\u3000\\u00a0\" is not an IP address; host names are not accepted"},
      {"01.2.3.4:9096", "\"01.2.3.4\" is not an IP address; host names are not accepted"},
  };
  for (const auto& c : cases) {
    auto got = ParseListen(c.in);
    // got->address is evaluated only when the assertion fails, that is when parsing unexpectedly
    // succeeded.
    ASSERT_FALSE(got) << c.in << " gave " << got->address;
    EXPECT_EQ(got.error().text(), c.err) << c.in;
  }
}

TEST(LoopbackListen, NormalisedAddresses) {
  // Unlike ParseListen, loopbackListen needs host and port, accepts port 0, and returns an error
  // rather than false for input it cannot read.
  EXPECT_EQ(web::loopbackListen("127.0.0.1:9096"), true);
  EXPECT_EQ(web::loopbackListen("[::1]:9096"), true);
  EXPECT_EQ(web::loopbackListen(":9096"), false);
  EXPECT_EQ(web::loopbackListen("10.0.0.1:80"), false);
  EXPECT_EQ(web::loopbackListen("9096").error().text(),
            "listen address \"9096\": address 9096: missing port in address");
  EXPECT_EQ(web::loopbackListen("127.0.0.1:0"), true);
  EXPECT_EQ(web::loopbackListen("127.0.0.1:65536").error().text(),
            "listen address \"127.0.0.1:65536\": port \"65536\" is not a number from 0 to 65535");
  EXPECT_EQ(web::loopbackListen("example.com:80").error().text(),
            "listen address \"example.com:80\": \"example.com\" is not an IP address");
}

TEST(HostName, Normalises) {
  // Whitespace, case, one trailing dot, the port and IPv6 brackets are all removed; the empty
  // string stays empty.
  EXPECT_EQ(web::hostName(" LocalHost.:9096 "), "localhost");
  EXPECT_EQ(web::hostName("[::1]:9096"), "::1");
  EXPECT_EQ(web::hostName("[::1]"), "::1");
  EXPECT_EQ(web::hostName("::1"), "::1");
  EXPECT_EQ(web::hostName("Example.COM"), "example.com");
  EXPECT_EQ(web::hostName(""), "");
}

TEST(AllowList, NormalisesAndRefusesNonNames) {
  auto set = web::allowList({"Gate.Example.", "gate.example:443", "[2001:db8::1]"});
  ASSERT_TRUE(set);
  // Entries normalise as hostName does, so "Gate.Example." and "gate.example:443" collapse into
  // one.
  EXPECT_EQ(*set, (web::AllowSet{"gate.example", "2001:db8::1"}));
  // An empty entry, one holding '/', '@', '?' or '#', or a lone dot fails the whole list, quoting
  // the original text.
  for (std::string bad : {"", " ", "a/b", "user@host", "host?x", "host#x", "."}) {
    auto got = web::allowList({"ok", bad});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "\"" + bad + "\" is not a host name");
  }
}

TEST(HostAllowed, LoopbackListen) {
  web::AllowSet none;
  for (auto host : {"localhost:9096", "LOCALHOST.", "127.0.0.1:9096", "[::1]:9096"})
    EXPECT_TRUE(web::hostAllowed(host, true, none)) << host;
  for (auto host : {"127.0.0.2", "evil.example", "", "192.0.2.1:9096"})
    EXPECT_FALSE(web::hostAllowed(host, true, none)) << host;
  web::AllowSet allow{"gate.example"};
  // An allow list adds its names but no further IP literals.
  EXPECT_TRUE(web::hostAllowed("Gate.Example:9096", true, allow));
  EXPECT_FALSE(web::hostAllowed("192.0.2.1", true, allow));
}

TEST(HostAllowed, NetworkListen) {
  web::AllowSet none;
  // On a network listener an empty allow list passes every Host, even an empty one.
  for (auto host : {"anything.example", "192.0.2.1:9096", ""})
    EXPECT_TRUE(web::hostAllowed(host, false, none)) << host;
  web::AllowSet allow{"gate.example"};
  // With a list, its names, localhost and any IP literal pass; other names and an empty Host fail.
  for (auto host : {"gate.example", "localhost", "192.0.2.1:9096", "[2001:db8::1]:9096"})
    EXPECT_TRUE(web::hostAllowed(host, false, allow)) << host;
  for (auto host : {"other.example", ""}) EXPECT_FALSE(web::hostAllowed(host, false, allow)) << host;
}

TEST(OriginOK, SchemeHostAndPort) {
  struct Case {
    const char* origin;
    const char* host;
    bool tls;
    bool ok;
  };
  // An empty Origin passes, and with tls set the scheme must be https, while without TLS either
  // http or https is accepted. Host and port must match exactly, ignoring case. Any path, even
  // "/", the "null" origin and other schemes fail.
  const Case cases[] = {
      {"", "gate:9096", true, true},
      {"https://gate:9096", "gate:9096", true, true},
      {"HTTPS://Gate:9096", "gate:9096", true, true},
      {"http://gate:9096", "gate:9096", true, false},
      {"https://gate:9096", "gate:9096", false, true},
      {"http://gate:9096", "gate:9096", false, true},
      {"https://gate:9097", "gate:9096", true, false},
      {"https://gate", "gate:9096", true, false},
      {"https://[::1]:9096", "[::1]:9096", true, true},
      {"https://gate:9096/", "gate:9096", true, false},
      {"https://gate:9096/x", "gate:9096", true, false},
      {"null", "gate:9096", true, false},
      {"ftp://gate:9096", "gate:9096", false, false},
      {"https://other:9096", "gate:9096", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::originOK(c.origin, c.host, c.tls), c.ok) << c.origin << " vs " << c.host;
}

TEST(ServeURLs, OneAddress) {
  // IPv4-mapped addresses print as plain IPv4, and host names pass through unchanged.
  EXPECT_EQ(web::serveURLs("127.0.0.1:9096", false),
            std::vector<std::string>{"http://127.0.0.1:9096/"});
  EXPECT_EQ(web::serveURLs("[2001:db8::5]:9096", true),
            std::vector<std::string>{"https://[2001:db8::5]:9096/"});
  EXPECT_EQ(web::serveURLs("[::ffff:192.0.2.1]:80", false),
            std::vector<std::string>{"http://192.0.2.1:80/"});
  EXPECT_EQ(web::serveURLs("gate.example:9096", false),
            std::vector<std::string>{"http://gate.example:9096/"});
}

// Builds what serveURLs should give for a wildcard on port 9096: a localhost URL first, then one
// per interface address, bracketing addresses that contain a colon.
std::vector<std::string> expectedURLs(const std::string& scheme, bool ipv4Only) {
  std::vector<std::string> want{scheme + "://localhost:9096/"};
  for (const auto& a : web::interfaceAddrs(ipv4Only))
    want.push_back(a.find(':') == std::string::npos ? scheme + "://" + a + ":9096/"
                                                    : scheme + "://[" + a + "]:9096/");
  return want;
}

TEST(ServeURLs, EveryAddress) {
  EXPECT_EQ(web::serveURLs("[::]:9096", true), expectedURLs("https", false));
  EXPECT_EQ(web::serveURLs("0.0.0.0:9096", false), expectedURLs("http", true));
}

TEST(InterfaceAddrs, LeavesOutLoopbackAndLinkLocal) {
  // The result depends on the machine's interfaces and may be empty, in which case the loops check
  // nothing.
  auto all = web::interfaceAddrs(false);
  for (const auto& a : all) {
    EXPECT_NE(a, "127.0.0.1");
    EXPECT_NE(a, "::1");
    EXPECT_FALSE(a.starts_with("fe80:")) << a;
    EXPECT_FALSE(a.starts_with("169.254.")) << a;
  }
  for (const auto& a : web::interfaceAddrs(true)) EXPECT_EQ(a.find(':'), std::string::npos) << a;
}

}  // namespace
