#pragma once
// TLS settings of the server: TLS 1.2 with forward-secret AEAD suites only
// (ECDHE with AES-GCM or ChaCha20-Poly1305) or TLS 1.3, one certificate chain
// and key given as PEM in memory, ALPN choosing "h2" over "http/1.1".

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"
#include "web/http/server.hpp"

namespace web::http {

base::Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const TlsOptions& options);

}  // namespace web::http
