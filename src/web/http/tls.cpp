#include "web/http/tls.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/ssl/error.hpp>

#include "web/http/tls_stream.hpp"

namespace web::http {

namespace {

// Wire form of the protocols we offer, in order of preference.
constexpr unsigned char kProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Key exchange that forgets its keys, ciphers that authenticate: HTTP/2 may
// run over any of these, and nothing else is offered.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  int r = SSL_select_next_proto(&chosen, outlen, kProtocols, sizeof kProtocols, in, inlen);
  // A client that offers ALPN but none of ours gets the no_application_protocol
  // alert; one that offers no ALPN at all never comes here and speaks HTTP/1.1.
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when
// the client has gone; this one sends with MSG_NOSIGNAL, as Asio does.
int fd_of(BIO* b) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}

bool retry(ssize_t n) {
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd_of(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (retry(n)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fd_of(b), data, static_cast<std::size_t>(len), 0);
  if (retry(n)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO* socket_bio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  BIO* b = BIO_new(method);
  if (!b) return nullptr;
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(b, 1);
  return b;
}

}  // namespace

base::Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const TlsOptions& options) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // A client that closes without close_notify reads as an end of stream:
  // HTTP frames its own messages, so nothing is taken for complete that isn't.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                  SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1) {
    ERR_clear_error();
    return base::fail(base::Error("http: set the TLS ciphers"));
  }
  // Idle connections give their record buffers back; writes may end after a
  // whole record and go on from a moved buffer (see TlsStream).
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Take what the socket has in one read rather than a record header first.
  SSL_CTX_set_read_ahead(native, 1);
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

TlsStream::TlsStream(tcp::socket sock, SSL_CTX* ctx) : sock_(std::move(sock)), ssl_(SSL_new(ctx)) {
  BIO* bio = ssl_ ? socket_bio(static_cast<int>(sock_.native_handle())) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  SSL_set_bio(ssl_, bio, bio);
  error_code ec;
  sock_.non_blocking(true, ec);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

bool TlsStream::pending() const {
  return SSL_has_pending(ssl_) == 1;
}

TlsStream::Outcome TlsStream::attempt(int (*call)(SSL*, std::size_t&, const void*),
                                      const void* arg) {
  Outcome o;
  // A closed socket's descriptor may already belong to another connection.
  if (!sock_.is_open()) {
    o.ec = asio::error::bad_descriptor;
    return o;
  }
  ERR_clear_error();
  errno = 0;
  int r = call(ssl_, o.n, arg);
  if (r > 0) return o;
  o.n = 0;
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      o.want = Want::Read;
      break;
    case SSL_ERROR_WANT_WRITE:
      o.want = Want::Write;
      break;
    case SSL_ERROR_ZERO_RETURN:
      o.ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      o.ec = errno != 0 ? error_code(errno, boost::system::system_category())
                        : error_code(asio::error::eof);
      break;
    default:
      if (unsigned long e = ERR_peek_last_error(); e != 0)
        o.ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
      else
        o.ec = error_code(EPROTO, boost::system::system_category());
  }
  ERR_clear_error();
  return o;
}

}  // namespace web::http
