/*
 * Response buffers body writes, checks them against any declared Content-Length, and passes data
 * to emit through send. Small writes collect in pending_ until kBufferLimit is reached, while a
 * large write goes straight out when nothing is pending. Once a send fails, the error is kept in
 * failed_ and every later write, flush or finish returns it. finish sends whatever remains as the
 * last piece, and a second call succeeds without sending anything.
 */
#include "web/http/response.hpp"

#include <charconv>
#include <string>

#include "web/http/errors.hpp"

namespace web::http {

namespace {

// Large enough that small answers go out in one write, small enough that an
// idle stream holds little.
constexpr std::size_t kBufferLimit = 16 * 1024;

// Empty text, a non-number or trailing characters yield none; for example "12" gives 12 and "12x"
// gives none.
std::optional<std::uint64_t> parse_length(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

bool status_forbids_body(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void Response::set_status(int status) {
  if (!head_sent_) status_ = status;
}

bool Response::body_allowed() const {
  return !head_only_ && !status_forbids_body(status_);
}

void Response::prepare_head(bool last) {
  declared_ = parse_length(resp_headers_.get("Content-Length"));
  if (!declared_) resp_headers_.remove("Content-Length");
  resp_headers_.remove("Transfer-Encoding");
  if (status_forbids_body(status_)) {
    resp_headers_.remove("Content-Length");
    declared_.reset();
    return;
  }
  // On the last send with no declared length, the total written becomes Content-Length; a
  // head-only answer with nothing written gets none.
  if (!declared_ && last && (written_ > 0 || !head_only_)) {
    declared_ = written_;
    resp_headers_.set("Content-Length", std::to_string(written_));
  }
}

// Before the head is sent, this resets the answer to a bare 500; afterwards it does nothing.
void Response::discard() {
  if (head_sent_) return;
  resp_headers_.clear();
  pending_.clear();
  written_ = 0;
  status_ = 500;
}

asio::awaitable<base::Status> Response::write(std::string_view data) {
  if (finished_) co_return base::fail(kResponseFinished);
  if (failed_) co_return base::fail(*failed_);
  // Before the head goes out, the limit comes from the header as it stands now; afterwards, from
  // the value prepare_head fixed.
  auto limit = head_sent_ ? declared_ : parse_length(resp_headers_.get("Content-Length"));
  if (limit && !status_forbids_body(status_) && written_ + data.size() > *limit)
    co_return base::fail(kContentTooLong);
  // Bytes are counted even when the body is suppressed, so a head-only answer can still report the
  // length its body would have had.
  written_ += data.size();
  if (!body_allowed() || data.empty()) co_return base::Status{};
  if (pending_.empty() && data.size() >= kBufferLimit) co_return co_await send(data, false);
  pending_.append(data);
  if (pending_.size() < kBufferLimit) co_return base::Status{};
  co_return co_await send(pending_, false);
}

asio::awaitable<base::Status> Response::flush() {
  if (finished_) co_return base::fail(kResponseFinished);
  co_return co_await send(pending_, false);
}

asio::awaitable<base::Status> Response::finish() {
  if (finished_) co_return base::Status{};
  auto r = co_await send(pending_, true);
  finished_ = true;
  co_return r;
}

asio::awaitable<base::Status> Response::send(std::string_view body, bool last) {
  if (failed_) co_return base::fail(*failed_);
  // `body` may be pending_ itself: emit copies or sends it before returning.
  auto r = co_await emit(body, last);
  // pending_ is cleared whether emit succeeded or failed.
  pending_.clear();
  if (!r) failed_ = r.error();
  co_return r;
}

}  // namespace web::http
