#include "web/http/tls.hpp"

#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace web::http {

namespace {

// Wire form of the protocols we offer, in order of preference.
constexpr unsigned char kProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  int r = SSL_select_next_proto(&chosen, outlen, kProtocols, sizeof kProtocols, in, inlen);
  // A client offering neither gets no ALPN answer and speaks HTTP/1.1.
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

base::Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const TlsOptions& options) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(options.cert_chain_pem), ec);
  if (ec) return base::fail(base::errorf("http: load the TLS certificate: {}", ec.message()));
  ctx->use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem, ec);
  if (ec) return base::fail(base::errorf("http: load the TLS key: {}", ec.message()));
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return base::fail(base::Error("http: the TLS key does not match the certificate"));
  }
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  return ctx;
}

}  // namespace web::http
