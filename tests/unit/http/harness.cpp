/*
 * Runs a Server on its own io_context thread for tests and offers blocking clients to use against
 * it. The constructor builds the options, including a fresh self-signed certificate when tls is
 * set, and lets tweak adjust them. It then listens on an ephemeral loopback port and starts the
 * thread under a work guard. on_io and await post work to that thread and block the caller until
 * it finishes. The destructor closes the server, waits up to 2 s for its connections to drain,
 * then stops the loop, joins and destroys the server. raw_exchange, tls_exchange and eventually
 * stand apart from the Harness and need only a port.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace web::http::test {

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so the string copies it before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

int listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left 0, so the kernel picks a free one, later read back through server_->port().
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0)
    throw std::runtime_error("listen");
  return fd;
}

}  // namespace

TlsOptions make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which the subjectAltName extension needs.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to a day ahead, so small clock differences do not matter.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, and the certificate is signed below with its own key: self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  BIO* kb = BIO_new(BIO_s_mem());
  // The key is written as unencrypted PEM, with no cipher and no passphrase.
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(cert);
  EVP_PKEY_free(key);
  return TlsOptions{bio_text(cb), bio_text(kb)};
}

Harness::Harness(bool tls, Handler handler, std::function<void(ServerOptions&)> tweak) : tls_(tls) {
  ServerOptions opts;
  if (tls) opts.tls = make_certificate();
  if (tweak) tweak(opts);
  auto s = Server::create(io_, std::move(opts), std::move(handler));
  if (!s) throw std::runtime_error(s.error().text());
  server_ = std::move(*s);
  // The server takes the listening socket bound above; port_ is read only after serve succeeds.
  if (!server_->serve(listen_loopback())) throw std::runtime_error("serve");
  port_ = server_->port();
  thread_ = std::thread([this] {
    // Without the guard, run would return as soon as no handlers were pending, and later posts
    // from on_io would never run. The loop now ends only at io_.stop().
    auto guard = boost::asio::make_work_guard(io_);
    io_.run();
  });
}

Harness::~Harness() {
  // The server is touched only on the I/O thread.
  on_io([this] { server_->close(); });
  // Let the closes run before the loop stops.
  eventually(
      [this] {
        std::size_t n = 0;
        on_io([&] { n = server_->connections(); });
        return n == 0;
      },
      std::chrono::seconds(2));
  // If connections have not reached zero within 2 s, the loop is stopped anyway.
  io_.stop();
  thread_.join();
  // Destroyed after the join, so no handler can run against it meanwhile.
  server_.reset();
}

std::string Harness::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

void Harness::on_io(std::function<void()> fn) {
  std::promise<void> done;
  // Capturing locals by reference holds because the caller blocks until set_value. For the same
  // reason, this must not be called from the I/O thread itself, which would wait on work only it
  // could run.
  boost::asio::post(io_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

template <class T>
T Harness::await(std::function<boost::asio::awaitable<T>()> fn) {
  std::promise<T> done;
  // An exception from the coroutine is stored and rethrown by get() in the calling thread.
  boost::asio::co_spawn(io_, fn(), [&](std::exception_ptr e, T v) {
    if (e)
      done.set_exception(e);
    else
      done.set_value(std::move(v));
  });
  return done.get_future().get();
}
// The template is defined in this file, so only this bool instantiation is available to tests.
template bool Harness::await<bool>(std::function<boost::asio::awaitable<bool>()>);

Run run(const std::string& command) {
  Run r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // The exit code, or -1 when the command ended by a signal. A failed popen also leaves -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawResult raw_exchange(std::uint16_t port, const std::string& send, std::chrono::milliseconds limit,
                       std::chrono::milliseconds send_after) {
  RawResult r;
  auto start = std::chrono::steady_clock::now();
  int fd = connect_loopback(port);
  if (fd < 0) return r;
  // The deadline counts from before connect, so send_after uses up part of limit.
  std::this_thread::sleep_for(send_after);
  std::size_t off = 0;
  auto deadline = start + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // POLLOUT is asked for only while bytes remain; otherwise poll would wake at once on every
    // pass.
    if (off < send.size()) p.events |= POLLOUT;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A poll timeout or error ends the loop with closed left false.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    if ((p.revents & POLLOUT) && off < send.size()) {
      ssize_t n = ::send(fd, send.data() + off, send.size() - off, MSG_NOSIGNAL);
      if (n > 0) off += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // recv of 0 (orderly close) or an error counts as the server closing.
      if (n <= 0) {
        r.closed = true;
        break;
      }
      r.data.append(buf, static_cast<std::size_t>(n));
    }
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ::close(fd);
  return r;
}

RawResult tls_exchange(std::uint16_t port, const std::string& send, std::chrono::milliseconds limit,
                       std::chrono::milliseconds send_after, const std::string& alpn) {
  RawResult r;
  auto start = std::chrono::steady_clock::now();
  int fd = connect_loopback(port);
  if (fd < 0) return r;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!alpn.empty())
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
  // limit is split for SO_RCVTIMEO, e.g. 1500 ms gives 1 s and 500000 µs. Each blocking read, the
  // handshake's included, then fails after that long.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (SSL_connect(ssl) == 1) {
    std::this_thread::sleep_for(send_after);
    if (!send.empty()) SSL_write(ssl, send.data(), static_cast<int>(send.size()));
    char buf[65536];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        r.data.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A timeout (EAGAIN) is the client giving up; anything else is a close.
      r.closed = !(SSL_get_error(ssl, n) == SSL_ERROR_SYSCALL && errno == EAGAIN);
      break;
    }
  } else {
    // A failed handshake counts as the server closing.
    r.closed = true;
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return r;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a predicate that turns true at the very end still
  // counts.
  return pred();
}

}  // namespace web::http::test
