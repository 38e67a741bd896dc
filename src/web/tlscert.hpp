#pragma once
// The gateway's TLS certificate: a pair the user gives, or a self-signed
// ECDSA P-256 certificate kept in the state directory's folder tls and reused
// until it expires or its files stop matching.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "web/clock.hpp"
#include "web/secret_codec.hpp"

namespace web {

// A loaded certificate chain with the private key that matches its leaf.
struct CertPair {
  std::string chain_pem;
  std::string key_pem;
  Bytes leaf_der;
};

struct LoadedCert {
  bool created = false;  // a self-signed pair was made now
  CertPair pair;
};

// With `certFile` (and `keyFile`) given, loads that pair; a failure is a
// ConfigError "TLS certificate: ...". Otherwise the pair in stateDir/tls,
// created anew when missing, damaged, mismatched or expired.
base::Result<LoadedCert> loadCertificate(const std::string& state_dir, const std::string& cert_file,
                                         const std::string& key_file);

struct SelfSignedPem {
  std::string cert;
  std::string key;  // PKCS #8
};

// The names a self-signed certificate covers.
struct CertNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

// "localhost" and the host name when it qualifies; the loopback addresses
// and the machine's addresses.
CertNames selfSignedNames(std::optional<std::string> host);
// The machine's host name, or none when it cannot be read.
std::optional<std::string> machineHostName();

base::Result<SelfSignedPem> selfSigned(SysTime now);
base::Result<SelfSignedPem> selfSigned(SysTime now, const CertNames& names);

bool validDNSName(std::string_view name);
// SHA-256 of the DER bytes as 32 upper-case hex pairs joined by ":".
std::string fingerprint(const Bytes& der);

}  // namespace web
