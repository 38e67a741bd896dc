// HTTP/2 connections: nghttp2's server session driven by one reader and one
// writer coroutine over the TLS stream. Each stream's handler is its own
// coroutine; its answer is handed to nghttp2 through a deferred data source
// as the peer's window opens, from a small buffer per stream or straight from
// the handler's memory while its write waits, so a slow or streaming answer
// never holds up others and no stream holds more than the small buffer.
//
// Every wait on the peer has a deadline: the preface and first request count
// from accept, any later header block from its first byte (header timeout); a
// socket write must make progress (write timeout); a stream's data must move
// (stream write timeout); an idle connection is drained (idle timeout).

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "web/http/core.hpp"
#include "web/http/errors.hpp"
#include "web/http/h2_memory.hpp"
#include "web/http/h2_scan.hpp"
#include "web/http/target.hpp"

namespace web::http {

namespace {

using boost::system::error_code;

constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnWindow = 1 << 24;
// Answer bytes a stream copies; a larger write is sent from the handler's
// memory while the handler waits.
constexpr std::size_t kStreamBuffer = 64 * 1024;
// Bytes gathered from nghttp2 before they are written, and the most written
// at once (one TLS record).
constexpr std::size_t kWriteChunk = 64 * 1024;
// How long a connection stays idle before nghttp2's frame buffer goes back
// to the kernel. Not at once: handing pages back makes every processor
// flush its TLB, dear on a virtual machine, and a browser's next request
// usually comes within a moment.
constexpr auto kBufferRest = std::chrono::seconds(1);
constexpr std::size_t kRecord = 16 * 1024;
// Read buffer, held while a read is under way.
constexpr std::size_t kReadChunk = 16 * 1024;
// How long a draining connection waits for the answer to its PING before it
// sends the final GOAWAY anyway.
constexpr auto kDrainPingWait = std::chrono::seconds(1);

class H2Conn;

class H2Stream final : public Request, public Response {
 public:
  H2Stream(std::shared_ptr<H2Conn> conn, std::int32_t id)
      : Response(false), conn_(std::move(conn)), id_(id) {}

  asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buf) override;
  void set_body_limit(std::uint64_t limit) override { limit_ = limit; }
  void set_read_deadline(std::optional<Clock::time_point> when) override { deadline_ = when; }

  // nghttp2 asks for the next answer bytes; defers while none are queued.
  ssize_t take(uint8_t* buf, size_t length, uint32_t* flags);

 protected:
  asio::awaitable<base::Status> emit(std::string_view body, bool last) override;

 private:
  friend class H2Conn;
  std::size_t queued() const { return out_.size() - out_off_; }
  void buffer(std::string_view data) {
    if (out_off_ > 0 && out_.size() + data.size() > kStreamBuffer) {
      out_.erase(0, out_off_);
      out_off_ = 0;
    }
    out_.append(data);
  }
  void submit_head(bool last, bool has_body);
  void submit_refusal(int status);
  void end(bool reset);

  enum class HandlerState { None, Running, Done };

  std::shared_ptr<H2Conn> conn_;
  std::int32_t id_;
  std::string authority_, target_;  // :authority, :path
  std::size_t header_bytes_ = 0;
  bool headers_done_ = false;
  bool headers_too_large_ = false;
  std::string in_;
  std::size_t in_off_ = 0;
  std::string out_;
  std::size_t out_off_ = 0;
  // Bytes of the handler's pending write, taken in place until the rest fits
  // into out_.
  std::string_view lent_;
  Clock::time_point progress_{};  // when nghttp2 last took answer bytes
  bool out_eof_ = false;
  bool remote_closed_ = false;
  bool closed_ = false;
  bool reset_ = false;
  HandlerState handler_ = HandlerState::None;
  std::optional<std::uint64_t> limit_;
  std::uint64_t consumed_ = 0;
  bool over_limit_ = false;
  std::optional<Clock::time_point> deadline_;
  base::CancelFunc cancel_;
  std::optional<Signal> sig_;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::shared_ptr<ServerCore> core, std::shared_ptr<ConnRecord> rec,
         std::unique_ptr<TlsStream> stream, Clock::time_point header_deadline)
      : core_(std::move(core)),
        rec_(std::move(rec)),
        stream_(std::move(stream)),
        header_deadline_(header_deadline),
        wake_(core_->ex),
        reader_done_(core_->ex),
        handlers_done_(core_->ex),
        idle_(core_->ex, [this] { start_drain(); }),
        drain_wait_(core_->ex, [this] { send_final_goaway(); }),
        header_watch_(core_->ex, [this] { close_socket(); }),
        write_deadline_(core_->ex, [this] { close_socket(); }),
        rest_(core_->ex, [this] {
          if (streams_.empty()) memory_.release_idle();
        }) {}
  ~H2Conn() {
    closed_ = true;
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();

 private:
  friend class H2Stream;
  bool init();
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  void wake_writer() { wake_.notify(); }
  asio::awaitable<bool> write_out(std::string_view out);
  void watch_headers();
  void start_drain();
  void send_final_goaway();
  void close_socket();
  void dispatch(const std::shared_ptr<H2Stream>& st);
  asio::awaitable<void> serve_stream(std::shared_ptr<H2Stream> st);
  void handler_returned(H2Stream& st);
  void release(std::int32_t id);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                       const uint8_t*, size_t, uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);

  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<ConnRecord> rec_;
  std::unique_ptr<TlsStream> stream_;
  Clock::time_point header_deadline_;  // for the first request, counted from accept
  H2Memory memory_;
  nghttp2_session* session_ = nullptr;
  // A stream stays here, and counts against the stream limit, until nghttp2
  // has closed it and its handler (if one started) has returned.
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::size_t running_ = 0;  // handlers started and not returned
  HeaderBlockScan scan_;
  Signal wake_;
  Signal reader_done_;
  Signal handlers_done_;
  Watchdog idle_;
  Watchdog drain_wait_;
  Watchdog header_watch_;
  Watchdog write_deadline_;
  Watchdog rest_;  // gives the frame buffer back once idle for kBufferRest
  bool header_armed_ = false;  // header_watch_ runs
  bool reading_ = true;
  bool closed_ = false;
  bool draining_ = false;
  bool goaway_sent_ = false;
};

// --- the connection ---------------------------------------------------------

bool H2Conn::init() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Uploads are acknowledged as the handler reads them: flow control is the
  // back pressure that keeps a slow handler from buffering a whole body.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Closed streams are kept only for stream priorities, which we ignore.
  nghttp2_option_set_no_closed_streams(opt, 1);
  memory_.creating(true);
  int rv = nghttp2_session_server_new3(&session_, cbs, this, opt, memory_.mem());
  memory_.creating(false);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, core_->opts.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(core_->opts.max_header_bytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  return true;
}

asio::awaitable<void> H2Conn::run() {
  auto self = shared_from_this();
  std::weak_ptr<H2Conn> weak = self;
  rec_->close_now = [weak] {
    if (auto c = weak.lock()) c->close_socket();
  };
  rec_->drain = [weak] {
    if (auto c = weak.lock()) c->start_drain();
  };
  if (init()) {
    idle_.arm(Clock::now() + core_->opts.idle_timeout);
    watch_headers();
    if (core_->draining) start_drain();
    asio::co_spawn(
        core_->ex, [self]() -> asio::awaitable<void> { co_await self->reader(); }, asio::detached);
    co_await writer();
    close_socket();
    while (reading_) co_await reader_done_.wait();
    // The streams' contexts have ended; the connection counts until their
    // handlers have returned.
    while (running_ > 0) co_await handlers_done_.wait();
  }
  close_socket();
  idle_.disarm();
  core_->set_state(rec_, ConnState::Closed);
}

asio::awaitable<void> H2Conn::reader() {
  std::unique_ptr<std::uint8_t[]> buf;
  while (!closed_) {
    error_code ec;
    if (!stream_->pending()) {
      // Waiting on the socket holds no buffer, also while long-lived
      // streams (event streams) keep the connection busy.
      buf.reset();
      co_await stream_->lowest_layer().async_wait(tcp::socket::wait_read,
                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_) break;
    }
    if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
    std::size_t n = co_await stream_->async_read_some(
        asio::buffer(buf.get(), kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) break;
    scan_.feed({buf.get(), n});
    if (nghttp2_session_mem_recv(session_, buf.get(), n) < 0) break;
    watch_headers();
    wake_writer();
  }
  reading_ = false;
  reader_done_.notify();
  wake_writer();
}

// The header deadline runs while the first request or a later header block
// is incomplete; the first one counts from accept.
void H2Conn::watch_headers() {
  bool waiting = scan_.blocks() == 0 || scan_.in_block();
  if (waiting == header_armed_) return;
  header_armed_ = waiting;
  if (!waiting) return header_watch_.disarm();
  header_watch_.arm(scan_.blocks() == 0 ? header_deadline_
                                        : Clock::now() + core_->opts.header_timeout);
}

asio::awaitable<void> H2Conn::writer() {
  std::string out;
  while (!closed_) {
    while (out.size() < kWriteChunk) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      memory_.touched();
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      if (!co_await write_out(out)) co_return;
      out.clear();
      continue;
    }
    if (streams_.empty()) {  // idle: the write buffer goes, the frame buffer later
      std::string().swap(out);
      rest_.arm(Clock::now() + kBufferRest);
    }
    if (!reading_ || (goaway_sent_ && streams_.empty())) co_return;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
    co_await wake_.wait();
  }
}

// Writes `out` whole, a TLS record at a time; false when the socket failed or
// the peer took no record for the write timeout (the watchdog then closed
// the connection), so a slow reader that keeps reading is not cut off.
asio::awaitable<bool> H2Conn::write_out(std::string_view out) {
  while (!out.empty()) {
    write_deadline_.arm(Clock::now() + core_->opts.stream_write_timeout);
    error_code ec;
    std::size_t n =
        co_await stream_->async_write_some(asio::buffer(out.data(), std::min(out.size(), kRecord)),
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) break;
    out.remove_prefix(n);
  }
  write_deadline_.disarm();
  co_return out.empty();
}

// Graceful close in two steps: a GOAWAY that still admits every stream and a
// PING, then, once the PING is answered (so the client has seen the first
// GOAWAY), the GOAWAY naming the last stream that will be served.
void H2Conn::start_drain() {
  if (closed_) return;
  if (draining_) return send_final_goaway();
  draining_ = true;
  idle_.disarm();
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  drain_wait_.arm(Clock::now() + kDrainPingWait);
  wake_writer();
}

void H2Conn::send_final_goaway() {
  if (closed_ || goaway_sent_) return;
  goaway_sent_ = true;
  drain_wait_.disarm();
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  wake_writer();
}

void H2Conn::close_socket() {
  if (!closed_) {
    closed_ = true;
    error_code ec;
    stream_->lowest_layer().close(ec);
    header_watch_.disarm();
    write_deadline_.disarm();
    drain_wait_.disarm();
  }
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) st->end(true);
  wake_writer();
}

void H2Conn::dispatch(const std::shared_ptr<H2Stream>& st) {
  auto target = parse_target(st->target_);
  if (st->method_.empty() || !target) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  st->path_ = std::move(target->path);
  st->raw_path_ = std::move(target->raw_path);
  st->raw_query_ = std::move(target->raw_query);
  st->head_only_ = st->method_ == "HEAD";
  if (!st->authority_.empty() && !st->headers_.has("Host"))
    st->headers_.add("Host", st->authority_);
  st->remote_ = rec_->remote_address();
  st->tls_ = true;
  st->alpn_ = "h2";
  st->protocol_ = "HTTP/2.0";
  if (st->remote_closed_) {
    st->content_length_ = 0;
  } else if (auto cl = st->headers_.get("Content-Length")) {
    std::uint64_t n = 0;
    if (std::from_chars(cl->data(), cl->data() + cl->size(), n).ec == std::errc())
      st->content_length_ = n;
  }
  auto [ctx, cancel] = base::with_cancel(core_->ctx);
  st->ctx_ = ctx;
  st->cancel_ = cancel;
  st->handler_ = H2Stream::HandlerState::Running;
  ++running_;
  // Not from inside nghttp2's callback: the handler starts on the next turn,
  // unless the stream was reset in the meantime.
  asio::post(core_->ex, [self = shared_from_this(), st] {
    if (st->closed_ || self->closed_) return self->handler_returned(*st);
    asio::co_spawn(self->core_->ex, self->serve_stream(st), asio::detached);
  });
}

asio::awaitable<void> H2Conn::serve_stream(std::shared_ptr<H2Stream> st) {
  bool served = co_await core_->call_handler(*st, *st, *rec_);
  if (!served) {
    if (st->head_sent() && !st->closed_ && !closed_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_INTERNAL_ERROR);
      wake_writer();
    }
    st->discard();
  }
  if (!st->finished()) (void)co_await st->finish();  // the answer records its own failure
  handler_returned(*st);
}

void H2Conn::handler_returned(H2Stream& st) {
  st.handler_ = H2Stream::HandlerState::Done;
  if (--running_ == 0) handlers_done_.notify();
  if (st.cancel_) st.cancel_();
  if (st.closed_ || closed_) return release(st.id_);
  // Body the handler left unread no longer holds the peer's window.
  std::size_t unread = st.in_.size() - st.in_off_;
  if (unread) nghttp2_session_consume(session_, st.id_, unread);
  st.in_.clear();
  st.in_off_ = 0;
  wake_writer();
}

void H2Conn::release(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const auto& st = *it->second;
  if (!st.closed_ || st.handler_ == H2Stream::HandlerState::Running) return;
  auto keep = std::move(it->second);  // its callers may still hold it
  streams_.erase(it);
  if (streams_.empty() && !closed_) {
    core_->set_state(rec_, ConnState::Idle);
    if (!draining_) idle_.arm(Clock::now() + core_->opts.idle_timeout);
    wake_writer();
  }
}

// --- nghttp2 callbacks --------------------------------------------------------

H2Stream* stream_of(nghttp2_session* s, std::int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
}

int H2Conn::on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // nghttp2 frees a stream's slot when it closes; ours is freed only when
  // its handler has returned as well, so running handlers stay bounded.
  if (c->streams_.size() >= c->core_->opts.max_concurrent_streams) {
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto st = std::make_shared<H2Stream>(c->shared_from_this(), frame->hd.stream_id);
  st->sig_.emplace(c->core_->ex);
  nghttp2_session_set_stream_user_data(s, frame->hd.stream_id, st.get());
  bool was_idle = c->streams_.empty();
  c->streams_.emplace(frame->hd.stream_id, std::move(st));
  if (was_idle) {
    c->idle_.disarm();
    c->core_->set_state(c->rec_, ConnState::Active);
  }
  return 0;
}

int H2Conn::on_header(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  H2Stream* st = stream_of(s, frame->hd.stream_id);
  if (!st || st->headers_too_large_) return 0;
  // Each field counts as in SETTINGS_MAX_HEADER_LIST_SIZE; trailers count too.
  st->header_bytes_ += namelen + valuelen + 32;
  if (st->header_bytes_ > c->core_->opts.max_header_bytes) {
    st->headers_too_large_ = true;
    if (!st->headers_done_) st->headers_ = Headers();
    return 0;
  }
  if (st->headers_done_) return 0;  // trailers are dropped
  std::string_view n(reinterpret_cast<const char*>(name), namelen),
      v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method")
    st->method_ = v;
  else if (n == ":path")
    st->target_ = v;
  else if (n == ":authority")
    st->authority_ = v;
  else if (!n.starts_with(':'))
    st->headers_.add(n, v);
  return 0;
}

int H2Conn::on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) && c->draining_) {
    c->send_final_goaway();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* st = stream_of(s, frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st->remote_closed_ = true;
    st->sig_->notify();
  }
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (st->headers_too_large_ && st->handler_ == H2Stream::HandlerState::Running) {
    // Trailers over the limit: the body is cut off.
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_PROTOCOL_ERROR);
    return 0;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  st->headers_done_ = true;
  if (st->headers_too_large_) {
    st->submit_refusal(431);
    return 0;
  }
  auto it = c->streams_.find(frame->hd.stream_id);
  if (it != c->streams_.end()) c->dispatch(it->second);
  return 0;
}

int H2Conn::on_data_chunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                          void*) {
  H2Stream* st = stream_of(s, id);
  if (!st || st->handler_ != H2Stream::HandlerState::Running) {
    nghttp2_session_consume(s, id, len);
    return 0;
  }
  st->in_.append(reinterpret_cast<const char*>(data), len);
  st->sig_->notify();
  return 0;
}

int H2Conn::on_stream_close(nghttp2_session* s, int32_t id, uint32_t error, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (c->closed_) return 0;  // the session is going away with the connection
  H2Stream* st = stream_of(s, id);
  if (!st) return 0;
  std::size_t unread = st->in_.size() - st->in_off_;
  if (unread) nghttp2_session_consume_connection(s, unread);
  st->end(error != NGHTTP2_NO_ERROR || !st->finished());
  c->release(id);
  return 0;
}

int H2Conn::on_frame_send(nghttp2_session* s, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  H2Stream* st = stream_of(s, frame->hd.stream_id);
  // The answer is complete while the client still sends: it need not.
  if (st && !st->remote_closed_)
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

ssize_t read_answer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                    nghttp2_data_source* source, void*);

// --- the stream ---------------------------------------------------------------

void H2Stream::end(bool reset) {
  closed_ = true;
  reset_ = reset_ || reset;
  lent_ = {};
  if (reset && cancel_) cancel_();
  sig_->notify();
}

ssize_t H2Stream::take(uint8_t* buf, size_t length, uint32_t* flags) {
  std::size_t n = std::min(length, queued());
  std::memcpy(buf, out_.data() + out_off_, n);
  out_off_ += n;
  if (out_off_ == out_.size()) {
    out_.clear();
    out_off_ = 0;
  }
  std::size_t more = std::min(length - n, lent_.size());
  // An empty lent view may hold no pointer at all, and memcpy takes none.
  if (more > 0) std::memcpy(buf + n, lent_.data(), more);
  lent_.remove_prefix(more);
  n += more;
  if (n > 0) {
    progress_ = Clock::now();
    sig_->notify();
  }
  if (queued() == 0 && lent_.empty() && out_eof_)
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  else if (n == 0)
    return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

asio::awaitable<base::Result<std::size_t>> H2Stream::read_some(std::span<char> buf) {
  for (;;) {
    if (over_limit_) co_return base::fail(kBodyTooLarge);
    std::size_t avail = in_.size() - in_off_;
    if (avail > 0 && !buf.empty()) {
      std::size_t room = buf.size();
      if (limit_)
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *limit_ - consumed_ + 1));
      std::size_t n = std::min(avail, room);
      std::memcpy(buf.data(), in_.data() + in_off_, n);
      in_off_ += n;
      if (in_off_ == in_.size()) {
        in_.clear();
        in_off_ = 0;
      }
      if (!closed_ && !conn_->closed_) {
        nghttp2_session_consume(conn_->session_, id_, n);
        conn_->wake_writer();
      }
      consumed_ += n;
      if (limit_ && consumed_ > *limit_) {
        over_limit_ = true;
        std::size_t within = n - static_cast<std::size_t>(consumed_ - *limit_);
        consumed_ = *limit_;
        if (within == 0) co_return base::fail(kBodyTooLarge);
        co_return within;
      }
      co_return n;
    }
    if (remote_closed_ || buf.empty()) co_return 0;
    if (reset_ || conn_->closed_) co_return base::fail(conn_->closed_ ? kConnClosed : kStreamReset);
    if (!co_await sig_->wait(deadline_)) co_return base::fail(kReadTimeout);
  }
}

void H2Stream::submit_head(bool last, bool has_body) {
  prepare_head(last);
  std::vector<std::string> names;
  names.reserve(resp_headers_.size() + 2);
  std::vector<nghttp2_nv> nv;
  nv.reserve(resp_headers_.size() + 2);
  std::string status = std::to_string(status_);
  auto add = [&](std::string_view n, std::string_view v) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  for (auto& [name, value] : resp_headers_) {
    static constexpr std::string_view kHop[] = {"connection", "keep-alive", "proxy-connection",
                                                "transfer-encoding", "upgrade"};
    std::string lower(name);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool bad = lower.empty() || std::any_of(lower.begin(), lower.end(),
                                            [](char ch) { return ch <= ' ' || ch == ':'; });
    if (bad || std::find(std::begin(kHop), std::end(kHop), lower) != std::end(kHop)) continue;
    if (value.find_first_of("\r\n", 0) != std::string::npos) continue;
    names.push_back(std::move(lower));
    add(names.back(), value);
  }
  std::string date;
  if (!resp_headers_.has("Date")) {
    date = conn_->core_->date();
    add("date", date);
  }
  // names never reallocates: reserved above.
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = read_answer;
  nghttp2_submit_response(conn_->session_, id_, nv.data(), nv.size(),
                          has_body ? &provider : nullptr);
  head_sent_ = true;
}

// An answer the connection gives without a handler (the request head was too
// large to take in).
void H2Stream::submit_refusal(int status) {
  status_ = status;
  submit_head(true, false);
}

asio::awaitable<base::Status> H2Stream::emit(std::string_view body, bool last) {
  if (conn_->closed_) co_return base::fail(kConnClosed);
  if (closed_) co_return base::fail(kStreamReset);
  bool provider = true;
  if (!head_sent_) {
    provider = body_allowed() && !(last && body.empty());
    submit_head(last, provider);
  }
  if (queued() + body.size() <= kStreamBuffer)
    buffer(body);
  else
    lent_ = body;  // the caller's memory: taken in place while we wait below
  bool short_body =
      last && declared_length() && body_allowed() && body_bytes() < *declared_length();
  if (last && !short_body) out_eof_ = true;
  if (provider) nghttp2_session_resume_data(conn_->session_, id_);
  conn_->wake_writer();
  // Wait until the lent bytes fit into the buffer (for the last write, until
  // nghttp2 has taken everything), as long as the stream's data keeps moving.
  progress_ = Clock::now();
  for (;;) {
    if (!lent_.empty() && !last && queued() + lent_.size() <= kStreamBuffer) {
      buffer(lent_);
      lent_ = {};
    }
    if (lent_.empty() && (!last || queued() == 0)) break;
    if (conn_->closed_ || closed_) {
      lent_ = {};
      co_return base::fail(conn_->closed_ ? kConnClosed : kStreamReset);
    }
    auto until = std::min(progress_ + conn_->core_->opts.stream_write_timeout,
                          write_deadline_.value_or(Clock::time_point::max()));
    if (!co_await sig_->wait(until)) {
      lent_ = {};
      nghttp2_submit_rst_stream(conn_->session_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
      conn_->wake_writer();
      co_return base::fail(kWriteTimeout);
    }
  }
  if (short_body && !closed_) {
    // Short of its declared length: the client must not take it as complete.
    nghttp2_submit_rst_stream(conn_->session_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
    conn_->wake_writer();
  }
  co_return base::Status{};
}

ssize_t read_answer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                    nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  return st->take(buf, length, flags);
}

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<ServerCore> core, std::shared_ptr<ConnRecord> rec,
                                  std::unique_ptr<TlsStream> stream,
                                  Clock::time_point header_deadline) {
  auto conn =
      std::make_shared<H2Conn>(std::move(core), std::move(rec), std::move(stream), header_deadline);
  co_await conn->run();
}

}  // namespace web::http
