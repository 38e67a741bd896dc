#pragma once
// Server-sent events: the stream's head, one event or keep-alive comment at
// a time, each under its own write deadline and flushed at once.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "web/http/response.hpp"

namespace web {

namespace asio = boost::asio;

class sseWriter {
 public:
  sseWriter(http::Response& resp, std::chrono::milliseconds write_timeout)
      : resp_(resp), timeout_(write_timeout) {}

  // "event: NAME\ndata: JSON\n\n"; `json` is compact, one line.
  asio::awaitable<base::Status> event(std::string_view name, std::string_view json);
  // ": ping\n\n"
  asio::awaitable<base::Status> ping();
  // Flushes and clears the write deadline.
  asio::awaitable<base::Status> flush();

 private:
  asio::awaitable<base::Status> send(std::string_view text);

  http::Response& resp_;
  std::chrono::milliseconds timeout_;
};

// Status 200 with the stream's headers, flushed at once. A failed flush
// returns its error and the handler ends without writing more.
asio::awaitable<base::Result<sseWriter>> startSSE(http::Response& resp,
                                                  std::chrono::milliseconds write_timeout);

}  // namespace web
