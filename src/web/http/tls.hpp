#pragma once
// TLS settings of the server: TLS 1.2 or later, one certificate chain and key
// given as PEM in memory, ALPN choosing "h2" over "http/1.1".

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"
#include "web/http/server.hpp"

namespace web::http {

base::Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const TlsOptions& options);

}  // namespace web::http
