#pragma once
// A TLS connection on a non-blocking TCP socket. OpenSSL reads and writes the
// socket itself, so the stream keeps no buffers of its own; with
// SSL_MODE_RELEASE_BUFFERS an idle connection holds little more than its SSL
// object. Reads, writes and the handshake wait on the socket's readiness,
// so cancelling or closing the socket ends them.
//
// One read and one write may be pending at once (HTTP/2 reads while it
// writes); every call is on the socket's executor.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace web::http {

namespace asio = boost::asio;

class TlsStream {
 public:
  using tcp = asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;
  using error_code = boost::system::error_code;

  // Takes `sock` over; the SSL object is made from `ctx` for the server side.
  TlsStream(tcp::socket sock, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& next_layer() { return sock_; }
  tcp::socket& lowest_layer() { return sock_; }
  SSL* native_handle() { return ssl_; }
  // Decrypted or received bytes wait inside OpenSSL: a read may complete
  // without the socket becoming readable again.
  bool pending() const;

  template <class Token>
  auto async_handshake(Token&& token) {
    return start(Io{this,
                    [](SSL* s, std::size_t& n) {
                      n = 0;
                      return SSL_do_handshake(s);
                    }},
                 std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer b = first(buffers);
    return start(Io{this,
                    [b](SSL* s, std::size_t& n) {
                      n = 0;
                      return b.size() == 0 ? 1 : SSL_read_ex(s, b.data(), b.size(), &n);
                    }},
                 std::forward<Token>(token));
  }

  // Writes some of `buffers`. Small leading buffers (a head before its body)
  // are gathered into one record, so they cost one write, not one each.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return start(Io{this,
                    [buffers](SSL* s, std::size_t& n) {
                      unsigned char gathered[kGather];
                      asio::const_buffer b = gather(buffers, gathered);
                      n = 0;
                      return b.size() == 0 ? 1 : SSL_write_ex(s, b.data(), b.size(), &n);
                    }},
                 std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t kGather = 16 * 1024;

  enum class Want { None, Read, Write };
  struct Outcome {
    error_code ec;
    std::size_t n = 0;
    Want want = Want::None;
  };
  // Runs one OpenSSL call and reads its result: done, or waiting for the socket.
  Outcome attempt(int (*call)(SSL*, std::size_t&, const void*), const void* arg);

  template <class Call>
  struct Io {
    TlsStream* s;
    Call call;
    bool waited = false;  // completion is then no longer inside the initiating call
    bool posted = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (posted) return self.complete(ec, n);
      Outcome o;
      if (ec)
        o.ec = ec;
      else
        o = s->attempt([](SSL* ssl, std::size_t& got,
                          const void* arg) { return (*static_cast<const Call*>(arg))(ssl, got); },
                       &call);
      if (o.want != Want::None) {
        waited = true;
        auto what = o.want == Want::Read ? tcp::socket::wait_read : tcp::socket::wait_write;
        return s->sock_.async_wait(what, std::move(self));
      }
      if (waited) return self.complete(o.ec, o.n);
      // Never complete inside the initiating call: a coroutine reading in a
      // loop would otherwise nest one frame deeper on every read.
      posted = true;
      auto ex = s->sock_.get_executor();
      asio::post(ex, asio::append(std::move(self), o.ec, o.n));
    }
  };
  // Spelled out for compilers without deduction for aggregates (clang 16).
  template <class Call>
  Io(TlsStream*, Call) -> Io<Call>;

  template <class Op, class Token>
  auto start(Op op, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(std::move(op), token, sock_);
  }

  template <class Buffers>
  static asio::mutable_buffer first(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it)
      if (asio::mutable_buffer b(*it); b.size() > 0) return b;
    return {};
  }

  template <class Buffers>
  static asio::const_buffer gather(const Buffers& buffers, unsigned char* out) {
    auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
    while (it != end && asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    asio::const_buffer head(*it);
    if (std::next(it) == end || head.size() >= kGather) return head;
    std::size_t n = 0;
    for (; it != end && n < kGather; ++it) {
      asio::const_buffer b(*it);
      std::size_t take = std::min(b.size(), kGather - n);
      std::memcpy(out + n, b.data(), take);
      n += take;
    }
    return {out, n};
  }

  tcp::socket sock_;
  SSL* ssl_;
};

}  // namespace web::http
