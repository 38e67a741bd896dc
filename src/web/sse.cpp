/*
 * Writes a server-sent event stream to an HTTP response. startSSE sends the status and headers and
 * flushes them at once, then returns a writer that wraps the response. event and ping both go
 * through send, which arms a write deadline, writes the text and flushes. flush clears the
 * deadline whatever the outcome, so no deadline stays set between writes.
 */
#include "web/sse.hpp"

#include <string>

namespace web {

asio::awaitable<base::Result<sseWriter>> startSSE(http::Response& resp,
                                                  std::chrono::milliseconds write_timeout) {
  resp.headers().set("Content-Type", "text/event-stream");
  resp.headers().set("Cache-Control", "no-store");
  // Proxies in front of the gateway must not hold events back.
  resp.headers().set("X-Accel-Buffering", "no");
  resp.set_status(200);
  sseWriter w(resp, write_timeout);
  // The head is flushed before the writer is returned, so the client sees the stream open before
  // the first event.
  auto st = co_await w.flush();
  CO_TRY(st);
  co_return w;
}

// With name "tick" and json {"n":1}, this writes "event: tick\ndata: {\"n\":1}\n\n". The 16
// reserved bytes cover the fixed text.
asio::awaitable<base::Status> sseWriter::event(std::string_view name, std::string_view json) {
  std::string text;
  text.reserve(name.size() + json.size() + 16);
  text.append("event: ").append(name).append("\ndata: ").append(json).append("\n\n");
  co_return co_await send(text);
}

asio::awaitable<base::Status> sseWriter::ping() {
  // A line that begins with ':' is a comment in the event stream format, so clients ignore it
  // while it keeps the connection busy.
  co_return co_await send(": ping\n\n");
}

asio::awaitable<base::Status> sseWriter::send(std::string_view text) {
  resp_.set_write_deadline(base::Clock::now() + timeout_);
  auto st = co_await resp_.write(text);
  // After a failed write the flush is skipped, so the deadline is cleared here instead.
  if (!st) {
    resp_.set_write_deadline(std::nullopt);
    co_return st;
  }
  co_return co_await flush();
}

asio::awaitable<base::Status> sseWriter::flush() {
  auto st = co_await resp_.flush();
  resp_.set_write_deadline(std::nullopt);
  co_return st;
}

}  // namespace web
