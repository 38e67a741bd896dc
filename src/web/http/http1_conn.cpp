// HTTP/1.1 connections: Beast parses requests, we frame answers ourselves.
// One request at a time; between requests the read buffer is given back so
// that idle kept-alive connections cost little.

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "web/http/core.hpp"
#include "web/http/errors.hpp"
#include "web/http/target.hpp"

namespace web::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

// Room asked of buf_ for each socket read; wait_for_request shrinks buf_ again between requests.
constexpr std::size_t kReadBuffer = 16 * 1024;
// Unread body we still read past to keep a connection for the next request.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// How long a closing connection keeps reading so that a client still sending
// gets our answer instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

template <class Stream>
class Http1Conn;

// One request and its answer in one object. Body reads and answer writes go to the connection,
// which owns the parser and the framing; the fields below hold this exchange's body limit and
// progress, which Http1Conn reads and updates as a friend.
template <class Stream>
class Exchange final : public Request, public Response {
 public:
  Exchange(Http1Conn<Stream>& conn, bool head) : Response(head), conn_(conn) {}

  asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buf) override {
    return conn_.read_body(*this, buf);
  }
  void set_body_limit(std::uint64_t limit) override { limit_ = limit; }
  void set_read_deadline(std::optional<Clock::time_point> when) override { deadline_ = when; }

 protected:
  asio::awaitable<base::Status> emit(std::string_view body, bool last) override {
    return conn_.emit(*this, body, last);
  }

 private:
  friend class Http1Conn<Stream>;
  Http1Conn<Stream>& conn_;
  std::optional<std::uint64_t> limit_;
  // Body bytes handed to the handler, clamped to limit_ once it is passed.
  std::uint64_t consumed_ = 0;
  // Once set, every later read fails with kBodyTooLarge.
  bool over_limit_ = false;
  // Set when the parser has finished the body, so nothing is left on the socket for this request.
  bool body_done_ = false;
  std::optional<Clock::time_point> deadline_;
};

// Bytes 127 and above fail the test whether char is signed or not, because signed high bytes are
// negative. Only printable ASCII other than ':' passes.
bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c <= ' ' || c == ':' || c >= 127) return false;
  return true;
}

// Each CR, LF or NUL becomes a space, so "a\r\nb" is written as "a  b" and stays on one line.
void append_value(std::string& out, std::string_view value) {
  // A value must not break out of its line.
  for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

enum class Coding { None, Chunked, Other };

// The request's transfer coding: none, "chunked" alone, or something we do
// not decode (any other coding, or chunked twice).
Coding transfer_coding(const bhttp::request<bhttp::buffer_body>& req) {
  // Only spaces and tabs count as padding around a list item.
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  Coding c = Coding::None;
  for (const auto& f : req) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view rest(f.value().data(), f.value().size());
    bool named = false;  // a field must name at least one coding
    // Example: "chunked" gives Chunked. "gzip, chunked" gives Other at gzip. A second field naming
    // chunked again gives Other. " , " names nothing and gives Other. Empty items between commas
    // are skipped.
    for (;;) {
      auto comma = rest.find(',');
      auto item = trim(rest.substr(0, comma));
      if (!item.empty()) {
        if (!iequals(item, "chunked") || c != Coding::None) return Coding::Other;
        c = Coding::Chunked;
        named = true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!named) return Coding::Other;
  }
  return c;
}

template <class Stream>
class Http1Conn : public std::enable_shared_from_this<Http1Conn<Stream>> {
  // Any stream other than a plain socket is handled as TLS.
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

 public:
  // wd_ is declared after stream_, so stream_ already holds the stream when the watchdog's lambda
  // takes the address of its lowest layer. Reordering these members would break that.
  Http1Conn(std::shared_ptr<ServerCore> core, std::shared_ptr<ConnRecord> rec,
            std::unique_ptr<Stream> stream, std::string alpn, Clock::time_point header_deadline)
      : core_(std::move(core)),
        rec_(std::move(rec)),
        stream_(std::move(stream)),
        alpn_(std::move(alpn)),
        header_deadline_(header_deadline),
        wd_(core_->ex,
            [s = &lowest()] {
              // The watchdog only cancels pending operations, so the socket stays open for a
              // reject or a graceful close.
              error_code ec;
              s->cancel(ec);
            }),
        peer_check_(core_->ex) {}

  // The record gets weak pointers, so it can close or drain the connection but never keeps it
  // alive.
  asio::awaitable<void> run() {
    std::weak_ptr<Http1Conn> weak = this->weak_from_this();
    rec_->close_now = [weak] {
      if (auto c = weak.lock()) c->close_socket();
    };
    rec_->drain = [weak] {
      if (auto c = weak.lock()) c->start_drain();
    };
    // Draining from the start means the loop never runs, and the connection goes straight to a
    // graceful close.
    if (core_->draining) start_drain();
    bool first = true;
    while (!draining_ && !closed_) {
      if (!co_await wait_for_request(first)) break;
      // Only the first request keeps the deadline counted from accept; each later head gets the
      // header timeout from the moment its first bytes are ready.
      if (!first) header_deadline_ = Clock::now() + core_->opts.header_timeout;
      first = false;
      core_->set_state(rec_, ConnState::Active);
      // A failed or closing exchange, or a drain that began during it, ends the loop before the
      // connection counts as idle again.
      if (!co_await serve_one() || draining_) break;
      core_->set_state(rec_, ConnState::Idle);
    }
    co_await close_gracefully();
    core_->set_state(rec_, ConnState::Closed);
  }

  asio::awaitable<base::Result<std::size_t>> read_body(Exchange<Stream>& ex, std::span<char> out);
  asio::awaitable<base::Status> emit(Exchange<Stream>& ex, std::string_view body, bool last);

 private:
  tcp::socket& lowest() { return beast::get_lowest_layer(*stream_); }

  // closed_ is set before the close, so coroutines woken with an error see it. cancel_req_ ends a
  // running handler's context.
  void close_socket() {
    closed_ = true;
    error_code ec;
    lowest().close(ec);
    if (cancel_req_) cancel_req_();
  }

  // An idle connection is closed at once. A busy one finishes its exchange: emit then answers with
  // Connection: close, and run leaves its loop.
  void start_drain() {
    draining_ = true;
    if (idle_) close_socket();
  }

  asio::awaitable<bool> wait_for_request(bool first);
  asio::awaitable<error_code> read_head();
  asio::awaitable<bool> serve_one();
  asio::awaitable<bool> run_handler(Exchange<Stream>& ex);
  bool fill(Exchange<Stream>& ex);
  asio::awaitable<void> reject(int status, std::string_view text);
  asio::awaitable<bool> discard_body(Exchange<Stream>& ex);
  asio::awaitable<base::Status> send_continue();
  template <class Buffers>
  asio::awaitable<error_code> write(const Buffers& bufs,
                                    std::optional<Clock::time_point> limit = std::nullopt);
  void build_head(Exchange<Stream>& ex, bool closing);
  enum class Peer { Here, Gone, Unsure };
  void watch_peer();
  void recheck_peer();
  void on_peer(Peer p);
  Peer peer_state();
  asio::awaitable<void> close_gracefully();

  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<ConnRecord> rec_;
  std::unique_ptr<Stream> stream_;
  std::string alpn_;
  Clock::time_point header_deadline_;  // of the request being read
  Watchdog wd_;
  asio::steady_timer peer_check_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string head_;
  base::CancelFunc cancel_req_;
  std::uint64_t gen_ = 0;  // current exchange, for the peer watch
  bool idle_ = false;
  bool closed_ = false;
  bool draining_ = false;
  bool keep_ = true;  // this connection may serve another request
  bool http11_ = true;
  bool chunked_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool unread_input_ = false;
  std::optional<base::Error> read_failed_;
};

template <class Stream>
asio::awaitable<bool> Http1Conn<Stream>::wait_for_request(bool first) {
  // Bytes left from the previous read are the next request's head, so there is nothing to wait
  // for.
  if (buf_.size() > 0) co_return true;  // pipelined
  // While idle_ is set, start_drain closes the socket directly.
  idle_ = true;
  buf_.shrink_to_fit();
  // The first request waits against the deadline from accept; a kept-alive connection waits for
  // the idle timeout.
  wd_.arm(first ? header_deadline_ : Clock::now() + core_->opts.idle_timeout);
  error_code ec;
  // Waiting on the socket holds no buffer; bytes the TLS layer already took
  // from the socket (a pipelined request) would not wake it.
  bool ready = false;
  if constexpr (kTls) ready = stream_->pending();
  if (!ready)
    co_await lowest().async_wait(tcp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
  if constexpr (kTls) {
    // What came may be the client's close_notify rather than a request: read
    // it before the connection counts as active.
    if (!ec) {
      std::size_t n = co_await stream_->async_read_some(
          buf_.prepare(kReadBuffer), asio::redirect_error(asio::use_awaitable, ec));
      buf_.commit(n);
    }
  }
  wd_.disarm();
  idle_ = false;
  // True only when bytes arrived in time and the connection was not closed meanwhile. A TLS
  // close_notify ends the read with an error, and that also yields false.
  co_return !ec && !wd_.fired() && !closed_;
}

// Every byte of the head counts against the header limit, the request line
// too: Beast's own limit starts again after that line.
template <class Stream>
asio::awaitable<error_code> Http1Conn<Stream>::read_head() {
  const std::size_t limit = core_->opts.max_header_bytes;
  std::size_t taken = 0;  // head bytes the parser consumed
  for (;;) {
    error_code ec;
    // put stops where the head ends, so body bytes stay in buf_ for read_body.
    if (buf_.size() > 0) {
      std::size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      taken += n;
      if (parser_->is_header_done())
        co_return taken > limit ? error_code(bhttp::error::header_limit) : error_code();
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    // Checked before each read. Example: limit 8192, 8000 bytes taken and 300 still unparsed gives
    // 8300, which is 8192 or more, so the head fails without reading on.
    if (taken + buf_.size() >= limit) co_return bhttp::error::header_limit;
    std::size_t n = co_await stream_->async_read_some(
        buf_.prepare(kReadBuffer), asio::redirect_error(asio::use_awaitable, ec));
    // A close before any byte is an ordinary end between requests (end_of_stream, which is not
    // answered); a close inside a head is a partial message.
    if (ec == asio::error::eof)
      co_return taken + buf_.size() > 0 ? bhttp::error::partial_message
                                        : bhttp::error::end_of_stream;
    if (ec) co_return ec;
    buf_.commit(n);
  }
}

template <class Stream>
asio::awaitable<bool> Http1Conn<Stream>::serve_one() {
  // A fresh parser for each request. The body is unbounded here because read_body enforces the
  // handler's limit itself.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->opts.max_header_bytes));
  parser_->body_limit(boost::none);
  wd_.arm(header_deadline_);
  error_code ec = co_await read_head();
  wd_.disarm();
  if (ec) {
    // Oversized heads always get a 431. Other errors get a 400 only when the client may still be
    // there to read it, so not after a timeout, a close or a reset.
    if (ec == bhttp::error::header_limit)
      co_await reject(431, "Request Header Fields Too Large");
    else if (!wd_.fired() && !closed_ && ec != bhttp::error::end_of_stream &&
             ec != asio::error::eof && ec != asio::error::connection_reset &&
             ec != asio::error::operation_aborted)
      co_await reject(400, "Bad Request");
    parser_.reset();
    co_return false;
  }
  if (auto coding = transfer_coding(parser_->get()); coding == Coding::Other) {
    // The body's end is unknown: reading on would take it for the next request.
    co_await reject(501, "Not Implemented");
    parser_.reset();
    co_return false;
  } else if (coding != Coding::None && parser_->get().version() < 11) {
    co_await reject(400, "Bad Request");  // framing HTTP/1.0 does not have
    parser_.reset();
    co_return false;
  }
  // A HEAD request makes the answer head-only.
  Exchange<Stream> ex(*this, parser_->get().method() == bhttp::verb::head);
  if (!fill(ex)) {
    co_await reject(400, "Bad Request");
    parser_.reset();
    co_return false;
  }
  // Beast derives this from the version and the Connection header.
  keep_ = parser_->keep_alive();
  bool ok = co_await run_handler(ex);
  // A body the handler left unread must be read off before the next request can be parsed. This is
  // skipped when the exchange failed, the connection will close anyway, or 100-continue was due
  // and never sent, since such a client may not send the body at all. Then the connection closes
  // and lingers.
  if (!ex.body_done_) {
    bool drained =
        ok && keep_ && !(expect_continue_ && !continue_sent_) && co_await discard_body(ex);
    if (!drained) {
      keep_ = false;
      unread_input_ = true;
    }
  }
  parser_.reset();
  co_return ok&& keep_ && !closed_;
}

template <class Stream>
asio::awaitable<bool> Http1Conn<Stream>::run_handler(Exchange<Stream>& ex) {
  // Each exchange gets its own child context; cancel_req_ lets close_socket, a failed read and the
  // peer watch end it.
  auto [ctx, cancel] = base::with_cancel(core_->ctx);
  ex.ctx_ = ctx;
  cancel_req_ = cancel;
  continue_sent_ = false;
  read_failed_.reset();
  // With the body already complete, nothing more will be read, so the socket can be watched for
  // the client leaving.
  if (parser_->is_done()) {
    ex.body_done_ = true;
    watch_peer();
  }
  // A handler that failed leaves an answer that is thrown away, and the connection closes
  // afterwards.
  bool served = co_await core_->call_handler(ex, ex, *rec_);
  if (!served) {
    keep_ = false;
    ex.discard();
  }
  if (!ex.finished()) (void)co_await ex.finish();  // the answer records its own failure
  // A new generation makes peer-watch callbacks still pending from this exchange do nothing.
  ++gen_;
  cancel_req_ = nullptr;
  cancel();
  co_return !ex.failed_ && !closed_;
}

template <class Stream>
bool Http1Conn<Stream>::fill(Exchange<Stream>& ex) {
  auto& req = parser_->get();
  auto target = parse_target(std::string_view(req.target().data(), req.target().size()));
  if (!target) return false;
  http11_ = req.version() >= 11;
  // HTTP/1.1 needs exactly one Host. HTTP/1.0 may omit it but not repeat it.
  if (http11_ && req.find(bhttp::field::host) == req.end()) return false;
  if (req.count(bhttp::field::host) > 1) return false;
  ex.method_.assign(req.method_string());
  ex.path_ = std::move(target->path);
  ex.raw_path_ = std::move(target->raw_path);
  ex.raw_query_ = std::move(target->raw_query);
  for (const auto& f : req) ex.headers_.add(f.name_string(), f.value());
  ex.remote_ = rec_->remote_address();
  ex.tls_ = kTls;
  ex.alpn_ = alpn_;
  ex.protocol_ = http11_ ? "HTTP/1.1" : "HTTP/1.0";
  // Chunked means the length is unknown; otherwise it is the declared Content-Length, or 0 when
  // there is none.
  if (parser_->chunked())
    ex.content_length_.reset();
  else
    ex.content_length_ = parser_->content_length().value_or(0);
  expect_continue_ = http11_ && iequals(ex.headers_.value("Expect"), "100-continue");
  return true;
}

template <class Stream>
asio::awaitable<base::Result<std::size_t>> Http1Conn<Stream>::read_body(Exchange<Stream>& ex,
                                                                        std::span<char> out) {
  // Over-limit and earlier read failures are sticky: every later call returns the same error.
  if (ex.over_limit_) co_return base::fail(kBodyTooLarge);
  if (read_failed_) co_return base::fail(*read_failed_);
  if (ex.body_done_ || out.empty()) co_return 0;
  // 100 Continue goes out lazily, on the first body read, and only if the answer's head has not
  // already been sent.
  if (expect_continue_ && !continue_sent_ && !ex.head_sent()) {
    auto sent = co_await send_continue();
    CO_TRY(sent);
  }
  std::size_t room = out.size();
  // One byte past the limit is allowed in, so overflow is seen. Example: limit 100 and 90 consumed
  // give room 11. If 11 bytes arrive, consumed becomes 101, within is 10, and 10 is returned; the
  // next read fails with kBodyTooLarge.
  if (ex.limit_)
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *ex.limit_ - ex.consumed_ + 1));
  for (;;) {
    if (parser_->is_done()) {
      ex.body_done_ = true;
      watch_peer();
      co_return 0;
    }
    // buffer_body makes the parser write body bytes straight into out and shrink body.size as it
    // fills.
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = room;
    body.more = true;
    // Without a deadline of the handler's, a client that sends nothing for
    // the idle timeout ends the read as well.
    wd_.arm(ex.deadline_.value_or(Clock::now() + core_->opts.idle_timeout));
    error_code ec;
    co_await bhttp::async_read_some(*stream_, buf_, *parser_,
                                    asio::redirect_error(asio::use_awaitable, ec));
    wd_.disarm();
    // need_buffer only means out is full.
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t n = room - body.size;
    if (ec) {
      // The parser's place in the stream is lost after an error, so the connection cannot serve
      // another request.
      keep_ = false;
      unread_input_ = true;
      if (wd_.fired()) {
        read_failed_ = kReadTimeout;
      } else {
        read_failed_ = base::Error::wrap(
            fmt::format("http: read the request body: {}", ec.message()), kConnClosed);
        if (cancel_req_) cancel_req_();  // the client is gone or broke the framing
      }
      co_return base::fail(*read_failed_);
    }
    // A read may parse only framing, such as chunk-size lines, and deliver no body, so read again.
    if (n == 0) continue;  // framing only (chunk sizes)
    ex.consumed_ += n;
    if (ex.limit_ && ex.consumed_ > *ex.limit_) {
      ex.over_limit_ = true;
      // The rest of the body stays unread, so the answer closes the connection.
      ex.close_after();
      std::size_t within = n - static_cast<std::size_t>(ex.consumed_ - *ex.limit_);
      ex.consumed_ = *ex.limit_;
      if (within == 0) co_return base::fail(kBodyTooLarge);
      co_return within;
    }
    co_return n;
  }
}

template <class Stream>
asio::awaitable<base::Status> Http1Conn<Stream>::send_continue() {
  // Marked before the write, so a failed write is not tried again. The failure is kept in
  // read_failed_ for every later read.
  continue_sent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (auto ec = co_await write(asio::buffer(kContinue.data(), kContinue.size()))) {
    read_failed_ =
        base::Error::wrap(fmt::format("http: write the response: {}", ec.message()), kConnClosed);
    co_return base::fail(*read_failed_);
  }
  co_return base::Status{};
}

template <class Stream>
asio::awaitable<bool> Http1Conn<Stream>::discard_body(Exchange<Stream>& ex) {
  // The handler's limit no longer applies. One header timeout from now bounds the whole drain, not
  // each read.
  ex.limit_.reset();
  ex.deadline_ = Clock::now() + core_->opts.header_timeout;
  std::vector<char> scratch(16 * 1024);
  std::uint64_t total = 0;
  // Up to kDrainLimit plus one scratch read is drained. With full 16 KiB reads, the 17th read
  // brings the total to 278528, which is over the limit, so the connection closes instead.
  while (total <= kDrainLimit) {
    auto n = co_await read_body(ex, scratch);
    if (!n) co_return false;
    if (*n == 0) co_return true;
    total += *n;
  }
  co_return false;
}

template <class Stream>
void Http1Conn<Stream>::build_head(Exchange<Stream>& ex, bool closing) {
  head_.clear();
  head_ += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  head_ += std::to_string(ex.status());
  // A code Beast does not know yields text starting with '<', which is left out, so only the
  // number is sent.
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(ex.status()));
  if (!reason.empty() && reason.front() != '<') {
    head_ += ' ';
    head_.append(reason.data(), reason.size());
  }
  head_ += "\r\n";
  for (const auto& [name, value] : ex.resp_headers_) {
    // Connection and Transfer-Encoding are written below from the connection's own state, so the
    // handler's copies are dropped.
    if (!valid_field_name(name) || iequals(name, "Connection") ||
        iequals(name, "Transfer-Encoding"))
      continue;
    head_ += name;
    head_ += ": ";
    append_value(head_, value);
    head_ += "\r\n";
  }
  if (!ex.resp_headers_.has("Date")) {
    head_ += "Date: ";
    head_ += core_->date();
    head_ += "\r\n";
  }
  if (chunked_) head_ += "Transfer-Encoding: chunked\r\n";
  // HTTP/1.0 closes by default, so keeping the connection open must be stated.
  if (closing)
    head_ += "Connection: close\r\n";
  else if (!http11_)
    head_ += "Connection: keep-alive\r\n";
  head_ += "\r\n";
}

template <class Stream>
asio::awaitable<base::Status> Http1Conn<Stream>::emit(Exchange<Stream>& ex, std::string_view body,
                                                      bool last) {
  if (closed_) co_return base::fail(kConnClosed);
  bool with_head = !ex.head_sent_;
  if (with_head) {
    ex.prepare_head(last);
    chunked_ = false;
    // No declared length and a body that can follow: HTTP/1.1 sends chunks, and HTTP/1.0 ends the
    // body by closing.
    if (!ex.declared_length() && !status_forbids_body(ex.status()) && !ex.head_only_) {
      if (http11_)
        chunked_ = true;
      else
        keep_ = false;  // the body ends when the connection does
    }
    if (iequals(ex.resp_headers_.value("Connection"), "close")) ex.close_after();
    if (ex.close_after_ || draining_) keep_ = false;
    build_head(ex, !keep_);
    ex.head_sent_ = true;
  }
  // Holds the hex chunk size and its CRLF: a 300-byte body gives "12c\r\n".
  char size_line[24];
  // At most five buffers: head, size line, body, its CRLF, and the final zero chunk.
  std::array<asio::const_buffer, 5> bufs{};
  std::size_t nb = 0;
  if (with_head) bufs[nb++] = asio::buffer(head_);
  if (!body.empty()) {
    if (chunked_)
      bufs[nb++] = asio::buffer(
          size_line, fmt::format_to_n(size_line, sizeof size_line, "{:x}\r\n", body.size()).size);
    bufs[nb++] = asio::buffer(body.data(), body.size());
    if (chunked_) bufs[nb++] = asio::buffer("\r\n", 2);
  }
  if (last && chunked_) bufs[nb++] = asio::buffer("0\r\n\r\n", 5);
  if (last && ex.declared_length() && ex.body_allowed() && ex.body_bytes() < *ex.declared_length())
    keep_ = false;  // the client waits for bytes that will not come
  // A non-final empty write after the head has nothing to send.
  if (nb == 0) co_return base::Status{};
  // The handler's write deadline caps the per-progress timeout in write.
  if (auto ec = co_await write(std::span(bufs.data(), nb), ex.write_deadline_)) {
    keep_ = false;
    if (cancel_req_) cancel_req_();
    co_return base::fail(
        base::Error::wrap(fmt::format("http: write the response: {}", ec.message()), kConnClosed));
  }
  co_return base::Status{};
}

// A client that takes no byte of an answer for the write timeout loses its
// connection; one that keeps taking bytes may take as long as it likes,
// unless the handler set a limit for the write.
template <class Stream>
template <class Buffers>
asio::awaitable<error_code> Http1Conn<Stream>::write(const Buffers& bufs,
                                                     std::optional<Clock::time_point> limit) {
  // buffers_suffix tracks what is still unsent across partial writes. The watchdog is re-armed
  // before each write, so the timeout measures a stall, not the whole answer.
  beast::buffers_suffix<Buffers> rest(bufs);
  error_code ec;
  while (!ec && beast::buffer_bytes(rest) > 0) {
    wd_.arm(std::min(Clock::now() + core_->opts.stream_write_timeout,
                     limit.value_or(Clock::time_point::max())));
    std::size_t n =
        co_await stream_->async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
    rest.consume(n);
  }
  wd_.disarm();
  // A timed-out connection is closed, because an answer cut off mid-stream cannot be continued.
  // The aborted operation's error is reported as timed_out.
  if (wd_.fired()) {
    ec = asio::error::timed_out;
    close_socket();
  }
  co_return ec;
}

template <class Stream>
asio::awaitable<void> Http1Conn<Stream>::reject(int status, std::string_view text) {
  // head_ holds the text because the buffer must outlive the asynchronous write. The answer always
  // closes the connection.
  head_ = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}",
      status, text, status, text);
  co_await write(asio::buffer(head_));
  // The client may still be sending, so the close lingers.
  unread_input_ = true;
}

// While a handler runs with the body read, a client that closes its side
// ends the request's context.
template <class Stream>
void Http1Conn<Stream>::watch_peer() {
  // The handler holds a shared pointer, which keeps the connection alive while the wait is
  // pending. Any readable byte or a FIN wakes it.
  lowest().async_wait(tcp::socket::wait_read,
                      [self = this->shared_from_this(), gen = gen_](error_code ec) {
                        if (ec || gen != self->gen_ || !self->cancel_req_ || self->closed_) return;
                        self->on_peer(self->peer_state());
                      });
}

// TLS 1.3 sends its alerts as application data, so bytes that wait may be a
// close_notify whose end of stream is yet to come: look again shortly, for
// as long as the handler runs.
template <class Stream>
void Http1Conn<Stream>::recheck_peer() {
  peer_check_.expires_after(std::chrono::milliseconds(100));
  peer_check_.async_wait([self = this->shared_from_this(), gen = gen_](error_code ec) {
    if (ec || gen != self->gen_ || !self->cancel_req_ || self->closed_) return;
    self->on_peer(self->peer_state());
  });
}

template <class Stream>
void Http1Conn<Stream>::on_peer(Peer p) {
  // Here leaves the waiting bytes unread for the next request.
  if (p == Peer::Gone) cancel_req_();
  if (p == Peer::Unsure) recheck_peer();
}

template <class Stream>
typename Http1Conn<Stream>::Peer Http1Conn<Stream>::peer_state() {
  int fd = lowest().native_handle();
  unsigned char b[8];
  // MSG_PEEK leaves the bytes for the later read. MSG_DONTWAIT keeps this from blocking the I/O
  // thread.
  ssize_t n = ::recv(fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return Peer::Gone;
  if (n < 0)
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR ? Peer::Gone : Peer::Here;
  // Plain bytes are a pipelined request. Under TLS an alert record (TLS 1.2)
  // means the client is done, and so does a shut reading side behind data.
  if constexpr (!kTls) return Peer::Here;
  if (b[0] == 21) return Peer::Gone;
  pollfd p{fd, POLLRDHUP, 0};
  // A zero timeout polls without waiting; a shut reading side shows as POLLRDHUP.
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return Peer::Gone;
  return Peer::Unsure;
}

template <class Stream>
asio::awaitable<void> Http1Conn<Stream>::close_gracefully() {
  // The context ends first, so a handler still running stops even when the socket is already
  // closed.
  if (cancel_req_) cancel_req_();
  if (closed_) co_return;
  error_code ec;
  // Our side is shut and the client's bytes are read and dropped for up to kLinger. The loop ends
  // on the client's close, an error, or the watchdog's cancel.
  if (unread_input_) {
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    wd_.arm(Clock::now() + kLinger);
    std::vector<char> scratch(4096);
    while (!ec && !closed_)
      co_await lowest().async_read_some(asio::buffer(scratch),
                                        asio::redirect_error(asio::use_awaitable, ec));
    wd_.disarm();
  }
  closed_ = true;
  lowest().close(ec);
}

// The protocol the TLS handshake selected, copied into every exchange's alpn_.
std::string alpn_of(TlsStream& s) {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

// A plain socket has no ALPN, so exchanges on it get an empty protocol name.
asio::awaitable<void> serve_http1(std::shared_ptr<ServerCore> core, std::shared_ptr<ConnRecord> rec,
                                  tcp::socket sock, Clock::time_point header_deadline) {
  auto conn = std::make_shared<Http1Conn<tcp::socket>>(
      std::move(core), std::move(rec), std::make_unique<tcp::socket>(std::move(sock)), "",
      header_deadline);
  co_await conn->run();
}

asio::awaitable<void> serve_http1(std::shared_ptr<ServerCore> core, std::shared_ptr<ConnRecord> rec,
                                  std::unique_ptr<TlsStream> stream,
                                  Clock::time_point header_deadline) {
  std::string alpn = alpn_of(*stream);
  auto conn = std::make_shared<Http1Conn<TlsStream>>(std::move(core), std::move(rec),
                                                     std::move(stream), alpn, header_deadline);
  co_await conn->run();
}

}  // namespace web::http
