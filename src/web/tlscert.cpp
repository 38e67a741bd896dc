/*
 * Provides the gateway's TLS certificate and key. loadCertificate reads a configured pair,
 * reporting problems as configuration errors, or else the pair under the state directory's tls
 * folder; when that pair is missing, unreadable or past its notAfter time, it generates a
 * self-signed P-256 certificate, saves key and certificate, and parses them back. parsePair checks
 * that the key matches the first certificate and keeps its DER encoding. fillCertificate builds
 * the certificate in fixed steps and signs it last; fingerprint hashes a DER certificate.
 */
#include "web/tlscert.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "base/files.hpp"
#include "base/netaddr.hpp"
#include "web/config_error.hpp"
#include "web/listen.hpp"
#include "web/password_store.hpp"
#include "web/statedir.hpp"

namespace web {
namespace {

// Adapts an OpenSSL free function to unique_ptr, so each handle below is freed on every return
// path.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

constexpr long kHour = 3600;
constexpr long kValidDays = 3650;

// The reason of the latest OpenSSL failure, for error texts.
std::string sslReason() {
  // Takes the newest error code, then clears the queue so it cannot show up in a later message.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("OpenSSL error {:x}", code);
}

base::Error sslError(std::string_view what) {
  return base::errorf("{}: {}", what, sslReason());
}

// Key files with a passphrase are refused rather than prompted for.
int noPassphrase(char*, int, int, void*) { return -1; }

std::string toPEM(const std::function<int(BIO*)>& write) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // Any failure yields an empty string, which selfSigned treats as an encoding error.
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct ParsedPair {
  CertPair pair;
  X509Ptr leaf;
};

base::Result<ParsedPair> parsePair(const std::string& chain_pem, const std::string& key_pem,
                                   std::string_view cert_name, std::string_view key_name) {
  BIOPtr cert_bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  // Reads the first certificate in the chain, which is checked against the key; the error queue is
  // cleared after each read so failures are reported by the file names.
  X509Ptr leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  if (!leaf) return base::fail(base::errorf("no certificate in {}", cert_name));
  BIOPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  if (!key) return base::fail(base::errorf("no unencrypted private key in {}", key_name));
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::fail(base::errorf("the private key in {} does not belong to the certificate in {}",
                                   key_name, cert_name));
  }
  // i2d_X509 is called twice: first for the length, then to write into der through out, which it
  // advances.
  int len = i2d_X509(leaf.get(), nullptr);
  Bytes der(static_cast<std::size_t>(std::max(len, 0)));
  unsigned char* out = der.data();
  i2d_X509(leaf.get(), &out);
  return ParsedPair{CertPair{chain_pem, key_pem, std::move(der)}, std::move(leaf)};
}

base::Result<ParsedPair> loadPair(const std::string& cert_file, const std::string& key_file) {
  auto chain = base::read_file(cert_file);
  TRY(chain);
  auto key = base::read_file(key_file);
  TRY(key);
  return parsePair(*chain, *key, cert_file, key_file);
}

bool validAt(X509* cert, SysTime now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  // Compares only notAfter: true while now is before the expiry time.
  return X509_cmp_time(X509_get0_notAfter(cert), &t) > 0;
}

base::Result<LoadedCert> createSelfSigned(const std::string& tls_dir) {
  auto pem = selfSigned(std::chrono::system_clock::now());
  if (!pem) return base::fail(base::errorf("create a TLS certificate: {}", pem.error()));
  if (auto ok = makeDir(tls_dir); !ok)
    return base::fail(base::errorf("create a TLS certificate: {}", ok.error()));
  // The key is written before the certificate, and both go through writeFileAtomic. The new PEM is
  // then parsed again to get the DER and check that key and certificate match.
  if (auto ok = writeFileAtomic(tls_dir + "/key.pem", ".key-", pem->key); !ok)
    return base::fail(base::errorf("save the TLS key: {}", ok.error()));
  if (auto ok = writeFileAtomic(tls_dir + "/cert.pem", ".cert-", pem->cert); !ok)
    return base::fail(base::errorf("save the TLS certificate: {}", ok.error()));
  auto pair = parsePair(pem->cert, pem->key, "the new certificate", "the new key");
  if (!pair) return base::fail(base::errorf("create a TLS certificate: {}", pair.error()));
  // The first field is true here and false for pairs that were loaded.
  return LoadedCert{true, std::move(pair->pair)};
}

base::Status setSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::fail(sslError("serial number"));
  // Clearing the top bit keeps the serial a positive INTEGER of at most 16 bytes.
  bytes[0] &= 0x7f;  // [0, 2^127)
  BNPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)))
    return base::fail(sslError("serial number"));
  return {};
}

base::Status setName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // The subject is also set as the issuer, which makes the certificate self-signed.
  const auto* cn = reinterpret_cast<const unsigned char*>("Ostrel web UI");
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) ||
      !X509_set_issuer_name(cert, name))
    return base::fail(sslError("certificate name"));
  return {};
}

base::Status setValidity(X509* cert, SysTime now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  // notBefore is one hour before now, so clients whose clock runs up to an hour behind still
  // accept it; notAfter is now plus 3650 days.
  if (!ASN1_TIME_adj(X509_getm_notBefore(cert), t, 0, -kHour) ||
      !ASN1_TIME_adj(X509_getm_notAfter(cert), t, static_cast<int>(kValidDays), 0))
    return base::fail(sslError("certificate validity"));
  return {};
}

bool addName(GENERAL_NAMES* names, int type, const unsigned char* data, int len) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  // DNS names are IA5 strings; IP addresses are raw octets, 4 for IPv4 and 16 for IPv6.
  ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  if (!gn || !s || !ASN1_STRING_set(s, data, len)) {
    GENERAL_NAME_free(gn);
    ASN1_STRING_free(s);
    return false;
  }
  // From here the name owns s, and once pushed the stack owns the name; a failed push frees the
  // name and s with it.
  GENERAL_NAME_set0_value(gn, type, s);
  if (!sk_GENERAL_NAME_push(names, gn)) {
    GENERAL_NAME_free(gn);
    return false;
  }
  return true;
}

base::Status setAltNames(X509* cert, const CertNames& want) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  bool ok = names != nullptr;
  for (const auto& dns : want.dns)
    ok = ok && addName(names.get(), GEN_DNS, reinterpret_cast<const unsigned char*>(dns.data()),
                       static_cast<int>(dns.size()));
  // Addresses that do not parse are skipped. Once ok is false, the && stops any further addName
  // call.
  for (const auto& text : want.ips) {
    auto ip = base::parse_ip(text);
    if (!ip) continue;
    ok = ok && addName(names.get(), GEN_IPADD, ip->bytes.data(), static_cast<int>(ip->size()));
  }
  if (!ok || X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return base::fail(sslError("certificate names"));
  return {};
}

base::Status addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are both the certificate, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  bool ok = ext && X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return base::fail(sslError("certificate extension"));
  return {};
}

base::Status fillCertificate(X509* cert, EVP_PKEY* key, SysTime now, const CertNames& names) {
  if (!X509_set_version(cert, X509_VERSION_3) || !X509_set_pubkey(cert, key))
    return base::fail(sslError("certificate"));
  // The steps run in order and the first failure is returned. Signing comes last because the
  // signature covers every field set before it.
  const std::function<base::Status()> steps[] = {
      [&] { return setSerial(cert); },
      [&] { return setName(cert); },
      [&] { return setValidity(cert, now); },
      [&] { return addExtension(cert, NID_key_usage, "critical,digitalSignature"); },
      [&] { return addExtension(cert, NID_ext_key_usage, "serverAuth"); },
      [&] { return addExtension(cert, NID_basic_constraints, "critical,CA:FALSE"); },
      [&] { return setAltNames(cert, names); },
  };
  for (const auto& step : steps)
    if (auto ok = step(); !ok) return ok;
  if (X509_sign(cert, key, EVP_sha256()) == 0) return base::fail(sslError("sign the certificate"));
  return {};
}

}  // namespace

base::Result<LoadedCert> loadCertificate(const std::string& state_dir, const std::string& cert_file,
                                         const std::string& key_file) {
  if (!cert_file.empty()) {
    auto pair = loadPair(cert_file, key_file);
    if (!pair) {
      return base::fail(
          configError(fmt::format("TLS certificate: {}", pair.error().text()), &pair.error()));
    }
    return LoadedCert{false, std::move(pair->pair)};
  }
  std::string tls_dir = state_dir + "/tls";
  auto pair = loadPair(tls_dir + "/cert.pem", tls_dir + "/key.pem");
  if (pair && validAt(pair->leaf.get(), std::chrono::system_clock::now()))
    return LoadedCert{false, std::move(pair->pair)};
  return createSelfSigned(tls_dir);
}

std::optional<std::string> machineHostName() {
  // One byte is kept back, so the name stays terminated even if gethostname cuts it short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

CertNames selfSignedNames(std::optional<std::string> host) {
  CertNames names{{"localhost"}, {"127.0.0.1", "::1"}};
  if (host) {
    std::string h = *host;
    if (!h.empty() && h.back() == '.') h.pop_back();
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (validDNSName(h) && h != "localhost") names.dns.push_back(h);
  }
  for (auto& ip : interfaceAddrs(false)) names.ips.push_back(std::move(ip));
  return names;
}

base::Result<SelfSignedPem> selfSigned(SysTime now) {
  return selfSigned(now, selfSignedNames(machineHostName()));
}

base::Result<SelfSignedPem> selfSigned(SysTime now, const CertNames& names) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::fail(sslError("generate the key"));
  X509Ptr cert(X509_new());
  if (!cert) return base::fail(sslError("certificate"));
  TRY(fillCertificate(cert.get(), key.get(), now, names));
  SelfSignedPem pem;
  pem.cert = toPEM([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  pem.key = toPEM([&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (pem.cert.empty() || pem.key.empty()) return base::fail(sslError("encode the certificate"));
  return pem;
}

// At most 253 characters in all; each label is 1 to 63 characters of lowercase letters, digits and
// hyphens, not starting or ending with a hyphen. "web-1.lan" passes; "a..b" fails on its empty
// label, and uppercase fails.
bool validDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (;;) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// Hex pairs of the SHA-256 digest, uppercase and joined by colons: 32 bytes give 95 characters.
std::string fingerprint(const Bytes& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

}  // namespace web
