#include "web/tlscert.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "temp_dir.hpp"
#include "web/config_error.hpp"
#include "web/listen.hpp"

namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string opensslFingerprint(const std::string& certFile) {
  std::string out = run("openssl x509 -noout -fingerprint -sha256 -in " + certFile);
  auto eq = out.find('=');
  return eq == std::string::npos ? out : out.substr(eq + 1, out.find('\n') - eq - 1);
}

struct TLSCert : ::testing::Test {
  webtest::TempDir tmp;
  std::string tls = tmp / "tls";
};

TEST_F(TLSCert, CreatedOnceThenReused) {
  auto first = web::loadCertificate(tmp.path(), "", "");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(webtest::modeOf(tls), 0700u);
  EXPECT_EQ(webtest::modeOf(tls + "/key.pem"), 0600u);
  EXPECT_EQ(webtest::modeOf(tls + "/cert.pem"), 0600u);
  EXPECT_TRUE(webtest::readAll(tls + "/key.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));
  std::string fp = web::fingerprint(first->pair.leaf_der);
  EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << fp;
  EXPECT_EQ(fp, opensslFingerprint(tls + "/cert.pem"));

  auto second = web::loadCertificate(tmp.path(), "", "");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(web::fingerprint(second->pair.leaf_der), fp);
  // Only the two files: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tls), {}), 2);
}

TEST_F(TLSCert, MissingOrMismatchedFilesAreReplaced) {
  auto first = web::loadCertificate(tmp.path(), "", "");
  ASSERT_TRUE(first);
  std::filesystem::remove(tls + "/cert.pem");
  auto second = web::loadCertificate(tmp.path(), "", "");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->created);
  EXPECT_NE(web::fingerprint(second->pair.leaf_der), web::fingerprint(first->pair.leaf_der));

  webtest::writeAll(tls + "/key.pem", first->pair.key_pem);  // the old key: no longer matching
  auto third = web::loadCertificate(tmp.path(), "", "");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->created);
}

TEST_F(TLSCert, ExpiredCertificateIsReplaced) {
  auto old = web::selfSigned(std::chrono::system_clock::now() - 3651 * 24h);
  ASSERT_TRUE(old);
  std::filesystem::create_directory(tls);
  webtest::writeAll(tls + "/cert.pem", old->cert);
  webtest::writeAll(tls + "/key.pem", old->key);
  auto got = web::loadCertificate(tmp.path(), "", "");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->created);
  EXPECT_NE(webtest::readAll(tls + "/cert.pem"), old->cert);
}

TEST_F(TLSCert, Contents) {
  web::CertNames names{{"localhost", "gate.example"}, {"127.0.0.1", "::1", "192.0.2.7", "2001:db8::5"}};
  // 2030-01-01 00:00:00 UTC
  auto now = std::chrono::system_clock::from_time_t(1893456000);
  auto pem = web::selfSigned(now, names);
  ASSERT_TRUE(pem);
  webtest::writeAll(tmp / "cert.pem", pem->cert);
  std::string text = run("openssl x509 -noout -text -in " + (tmp / "cert.pem"));
  for (const char* want :
       {"Issuer: CN = Ostrel web UI\n", "Subject: CN = Ostrel web UI\n",
        "Not Before: Dec 31 23:00:00 2029 GMT", "Not After : Dec 30 00:00:00 2039 GMT",
        "id-ecPublicKey", "NIST CURVE: P-256", "ecdsa-with-SHA256",
        "X509v3 Key Usage: critical\n                Digital Signature\n",
        "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
        "X509v3 Basic Constraints: critical\n                CA:FALSE\n",
        "DNS:localhost, DNS:gate.example, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, "
        "IP Address:192.0.2.7, IP Address:2001:DB8:0:0:0:0:0:5\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n--- in ---\n" << text;

  BIO* bio = BIO_new_mem_buf(pem->cert.data(), static_cast<int>(pem->cert.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(cert, nullptr);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_LE(BN_num_bits(serial), 127);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);
  X509_free(cert);
  BIO_free(bio);

  auto other = web::selfSigned(now, names);
  ASSERT_TRUE(other);
  EXPECT_NE(other->key, pem->key);
}

TEST(SelfSignedNames, HostNameRules) {
  struct Case {
    std::optional<std::string> host;
    std::vector<std::string> dns;
  };
  const Case cases[] = {
      {"Gate.Example.", {"localhost", "gate.example"}},
      {"my_host", {"localhost"}},
      {"LOCALHOST.", {"localhost"}},
      {std::nullopt, {"localhost"}},
      {"", {"localhost"}},
  };
  for (const auto& c : cases) EXPECT_EQ(web::selfSignedNames(c.host).dns, c.dns);
  auto ips = web::selfSignedNames(std::nullopt).ips;
  ASSERT_GE(ips.size(), 2u);
  EXPECT_EQ(ips[0], "127.0.0.1");
  EXPECT_EQ(ips[1], "::1");
  EXPECT_EQ(std::vector<std::string>(ips.begin() + 2, ips.end()), web::interfaceAddrs(false));
}

TEST(ValidDNSName, Labels) {
  for (const std::string& ok : std::vector<std::string>{"a", "localhost", "gate-1.example", "x." + std::string(63, 'a'),
                         "0.1.2.3"})
    EXPECT_TRUE(web::validDNSName(ok)) << ok;
  std::string long254;
  while (long254.size() < 254) long254 += "abcdefghi.";
  long254.resize(254);
  for (const std::string& bad : std::vector<std::string>{"", "Gate", "under_score", ".lead", "trail.", "dou..ble", "-a", "a-",
                          std::string(64, 'a'), long254, "sp ace", "ü.example"})
    EXPECT_FALSE(web::validDNSName(bad)) << bad;
}

TEST_F(TLSCert, UserPairIsUsedAsGiven) {
  auto a = web::selfSigned(std::chrono::system_clock::now() - 4000 * 24h);  // expired: still used
  auto b = web::selfSigned(std::chrono::system_clock::now());
  ASSERT_TRUE(a && b);
  webtest::writeAll(tmp / "a.crt", a->cert + b->cert);
  webtest::writeAll(tmp / "a.key", a->key);
  webtest::writeAll(tmp / "b.key", b->key);

  auto got = web::loadCertificate(tmp / "state", tmp / "a.crt", tmp / "a.key");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->created);
  EXPECT_EQ(got->pair.chain_pem, a->cert + b->cert);
  EXPECT_EQ(web::fingerprint(got->pair.leaf_der), opensslFingerprint(tmp / "a.crt"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "state"));

  struct Case {
    std::string cert, key, err;
  };
  webtest::writeAll(tmp / "junk", "not pem");
  const Case cases[] = {
      {tmp / "a.crt", tmp / "b.key",
       "TLS certificate: the private key in " + (tmp / "b.key") +
           " does not belong to the certificate in " + (tmp / "a.crt")},
      {tmp / "none.crt", tmp / "a.key",
       "TLS certificate: open " + (tmp / "none.crt") + ": no such file or directory"},
      {tmp / "junk", tmp / "a.key", "TLS certificate: no certificate in " + (tmp / "junk")},
      {tmp / "a.crt", tmp / "junk", "TLS certificate: no unencrypted private key in " + (tmp / "junk")},
  };
  for (const auto& c : cases) {
    auto bad = web::loadCertificate(tmp / "state", c.cert, c.key);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(web::isConfigError(bad.error()));
    EXPECT_EQ(bad.error().text(), c.err);
  }
}

}  // namespace
