#pragma once
// The answer side of one exchange, the same for HTTP/1.1 and HTTP/2.
//
// Writes are buffered until flush(), until the buffer fills, or until
// finish(). An answer finished before anything was flushed gets a
// Content-Length; a streamed one is chunked (HTTP/1.1) or sent as DATA
// frames (HTTP/2). Set "Content-Length" yourself to stream a known length.
// For HEAD the body is counted and dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "web/http/headers.hpp"

namespace web::http {

namespace asio = boost::asio;

class Response {
 public:
  virtual ~Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Headers& headers() { return resp_headers_; }
  // Ignored once the head has been sent.
  void set_status(int status);
  int status() const { return status_; }
  bool head_sent() const { return head_sent_; }
  bool finished() const { return finished_; }
  // Close the connection after this answer (HTTP/1.x; HTTP/2 ignores it).
  void close_after() { close_after_ = true; }
  // The time by which the writes that follow must complete, beside the
  // server's stream write timeout (which counts from the last progress);
  // none clears it. A write that misses it fails, and the answer with it.
  void set_write_deadline(std::optional<base::Clock::time_point> when) { write_deadline_ = when; }

  asio::awaitable<base::Status> write(std::string_view data);
  // Sends the head and everything written so far.
  asio::awaitable<base::Status> flush();
  // Ends the answer; the server calls it when the handler did not.
  asio::awaitable<base::Status> finish();

 protected:
  explicit Response(bool head_only) : head_only_(head_only) {}

  // Sends the head unless sent, then `body`; `last` ends the answer.
  virtual asio::awaitable<base::Status> emit(std::string_view body, bool last) = 0;

  // Decides the framing when the head is about to go out: drops a body the
  // status forbids, fills in Content-Length for a complete answer.
  void prepare_head(bool last);
  bool body_allowed() const;
  // Forgets an answer that was never sent, for an error answer instead.
  void discard();
  // The declared length (from the header), once prepare_head has run.
  std::optional<std::uint64_t> declared_length() const { return declared_; }
  std::uint64_t body_bytes() const { return written_; }

  Headers resp_headers_;
  int status_ = 200;
  bool head_sent_ = false;
  bool finished_ = false;
  bool close_after_ = false;
  bool head_only_ = false;
  std::optional<base::Error> failed_;
  std::optional<base::Clock::time_point> write_deadline_;

 private:
  asio::awaitable<base::Status> send(std::string_view body, bool last);

  std::string pending_;
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> declared_;
};

// Statuses whose answers carry no body.
bool status_forbids_body(int status);

}  // namespace web::http
