#pragma once
// The request side of one exchange, the same for HTTP/1.1 and HTTP/2.
// Handlers see only this and Response; the connection code fills it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "web/http/headers.hpp"

namespace web::http {

namespace asio = boost::asio;

class Request {
 public:
  virtual ~Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string_view method() const { return method_; }
  // Percent-decoded path, always beginning with "/" (or "*").
  std::string_view path() const { return path_; }
  // The path with its percent-escapes as received.
  std::string_view raw_path() const { return raw_path_; }
  // The query as it came, without "?".
  std::string_view raw_query() const { return raw_query_; }
  const Headers& headers() const { return headers_; }
  // Host header (HTTP/1.1) or :authority (HTTP/2).
  std::string_view host() const { return headers_.value("Host"); }
  // The peer as "host:port" ("[v6]:port").
  std::string_view remote_address() const { return remote_; }
  bool tls() const { return tls_; }
  // Negotiated by ALPN: "h2", "http/1.1", or empty.
  std::string_view alpn() const { return alpn_; }
  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0".
  std::string_view protocol() const { return protocol_; }
  bool http2() const { return protocol_ == "HTTP/2.0"; }
  // Declared body length; none when unknown (chunked, or HTTP/2 without one).
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  // Ends when the client goes away, the stream is reset, the server closes,
  // or the handler has returned.
  const base::Context& context() const { return ctx_; }

  // Reads body bytes into `buf`; 0 means the body has ended. Fails with
  // kBodyTooLarge past the body limit (the connection then closes after the
  // answer), kReadTimeout past the read deadline, or a transport error.
  virtual asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buf) = 0;
  // Bytes of body the handler accepts; beyond, reading fails.
  virtual void set_body_limit(std::uint64_t limit) = 0;
  // The time by which the next body reads must complete; none clears it.
  virtual void set_read_deadline(std::optional<base::Clock::time_point> when) = 0;

 protected:
  Request() = default;

  std::string method_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  Headers headers_;
  std::string remote_;
  bool tls_ = false;
  std::string alpn_;
  std::string protocol_;
  std::optional<std::uint64_t> content_length_;
  base::Context ctx_ = base::Context::background();
};

}  // namespace web::http
