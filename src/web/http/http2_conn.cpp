// HTTP/2 connections: nghttp2's server session driven by one reader and one
// writer coroutine over the TLS stream. Each stream's handler is its own
// coroutine; its answer is queued per stream and handed to nghttp2 through a
// deferred data source, so a slow or streaming answer never holds up others.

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
#include "web/http/target.hpp"

namespace web::http {

namespace {

using boost::system::error_code;

constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnWindow = 1 << 24;
// Queued answer bytes per stream before write() waits for the peer.
constexpr std::size_t kHighWater = 64 * 1024;
// Bytes gathered from nghttp2 before one socket write.
constexpr std::size_t kWriteChunk = 64 * 1024;

class H2Conn;

class H2Stream final : public Request, public Response {
 public:
  H2Stream(std::shared_ptr<H2Conn> conn, std::int32_t id)
      : Response(false), conn_(std::move(conn)), id_(id) {}

  asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buf) override;
  void set_body_limit(std::uint64_t limit) override { limit_ = limit; }
  void set_read_deadline(std::optional<Clock::time_point> when) override { deadline_ = when; }

  // nghttp2 asks for the next answer bytes; defers while none are queued.
  ssize_t take(uint8_t* buf, size_t length, uint32_t* flags) {
    std::size_t n = std::min(length, queued());
    std::memcpy(buf, out_.data() + out_off_, n);
    out_off_ += n;
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
    } else if (out_off_ >= kHighWater) {
      out_.erase(0, out_off_);
      out_off_ = 0;
    }
    if (n > 0) sig_->notify();
    if (queued() == 0 && out_eof_)
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    else if (n == 0)
      return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

 protected:
  asio::awaitable<base::Status> emit(std::string_view body, bool last) override;

 private:
  friend class H2Conn;
  std::size_t queued() const { return out_.size() - out_off_; }
  void submit_head(bool last, bool has_body);
  void end(bool reset);

  std::shared_ptr<H2Conn> conn_;
  std::int32_t id_;
  std::string authority_, raw_path_;
  std::size_t header_bytes_ = 0;
  std::string in_;
  std::size_t in_off_ = 0;
  std::string out_;
  std::size_t out_off_ = 0;
  bool out_eof_ = false;
  bool remote_closed_ = false;
  bool closed_ = false;
  bool reset_ = false;
  bool handler_done_ = false;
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
        idle_(core_->ex, [this] { start_drain(); }) {}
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
  void start_drain();
  void close_socket();
  void dispatch(const std::shared_ptr<H2Stream>& st);
  asio::awaitable<void> serve_stream(std::shared_ptr<H2Stream> st);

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
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::size_t open_ = 0;
  Signal wake_;
  Signal reader_done_;
  Watchdog idle_;
  bool reading_ = true;
  bool closed_ = false;
  bool draining_ = false;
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
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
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
    idle_.arm(header_deadline_);  // the first request must come by then
    if (core_->draining) start_drain();
    asio::co_spawn(
        core_->ex, [self]() -> asio::awaitable<void> { co_await self->reader(); }, asio::detached);
    co_await writer();
    close_socket();
    while (reading_) co_await reader_done_.wait();
  }
  close_socket();
  idle_.disarm();
  core_->set_state(rec_, ConnState::Closed);
}

asio::awaitable<void> H2Conn::reader() {
  std::vector<std::uint8_t> buf(16 * 1024);
  while (!closed_) {
    error_code ec;
    std::size_t n = co_await stream_->async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) break;
    if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;
    wake_writer();
  }
  reading_ = false;
  reader_done_.notify();
  wake_writer();
}

asio::awaitable<void> H2Conn::writer() {
  std::string out;
  while (!closed_) {
    while (out.size() < kWriteChunk) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      error_code ec;
      co_await asio::async_write(*stream_, asio::buffer(out),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      out.clear();
      continue;
    }
    if (!reading_ || (draining_ && open_ == 0)) co_return;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
    co_await wake_.wait();
  }
}

void H2Conn::start_drain() {
  if (draining_ || closed_) return;
  draining_ = true;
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
  }
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) st->end(true);
  wake_writer();
}

void H2Conn::dispatch(const std::shared_ptr<H2Stream>& st) {
  auto target = parse_target(st->raw_path_);
  if (st->method_.empty() || !target) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  st->path_ = std::move(target->path);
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
  // Not from inside nghttp2's callback: the handler starts on the next turn.
  asio::post(core_->ex, [self = shared_from_this(), st] {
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
  if (!st->finished()) co_await st->finish();
  st->handler_done_ = true;
  if (!st->closed_ && !closed_) {
    // Body the handler left unread no longer holds the peer's window.
    std::size_t unread = st->in_.size() - st->in_off_;
    if (unread) nghttp2_session_consume(session_, st->id_, unread);
    st->in_.clear();
    st->in_off_ = 0;
    wake_writer();
  }
  if (st->cancel_) st->cancel_();
}

// --- nghttp2 callbacks --------------------------------------------------------

H2Stream* stream_of(nghttp2_session* s, std::int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
}

int H2Conn::on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>(c->shared_from_this(), frame->hd.stream_id);
  st->sig_.emplace(c->core_->ex);
  nghttp2_session_set_stream_user_data(s, frame->hd.stream_id, st.get());
  c->streams_.emplace(frame->hd.stream_id, std::move(st));
  if (c->open_++ == 0) {
    c->idle_.disarm();
    c->core_->set_state(c->rec_, ConnState::Active);
  }
  return 0;
}

int H2Conn::on_header(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  H2Stream* st = stream_of(s, frame->hd.stream_id);
  if (!st || st->path_.size()) return 0;  // trailers are dropped
  st->header_bytes_ += namelen + valuelen + 32;
  if (st->header_bytes_ > c->core_->opts.max_header_bytes)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen),
      v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method")
    st->method_ = v;
  else if (n == ":path")
    st->raw_path_ = v;
  else if (n == ":authority")
    st->authority_ = v;
  else if (!n.starts_with(':'))
    st->headers_.add(n, v);
  return 0;
}

int H2Conn::on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* st = stream_of(s, frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st->remote_closed_ = true;
    st->sig_->notify();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto it = c->streams_.find(frame->hd.stream_id);
    if (it != c->streams_.end()) c->dispatch(it->second);
  }
  return 0;
}

int H2Conn::on_data_chunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                          void*) {
  H2Stream* st = stream_of(s, id);
  if (!st || st->handler_done_) {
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
  auto it = c->streams_.find(id);
  if (it != c->streams_.end()) {
    auto keep = std::move(it->second);  // the handler may still hold it
    c->streams_.erase(it);
  }
  if (--c->open_ == 0) {
    c->core_->set_state(c->rec_, ConnState::Idle);
    c->idle_.arm(Clock::now() + c->core_->opts.idle_timeout);
    c->wake_writer();
  }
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
  if (reset && cancel_) cancel_();
  sig_->notify();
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

asio::awaitable<base::Status> H2Stream::emit(std::string_view body, bool last) {
  if (conn_->closed_) co_return base::fail(kConnClosed);
  if (closed_) co_return base::fail(kStreamReset);
  bool provider = true;
  if (!head_sent_) {
    provider = body_allowed() && !(last && body.empty());
    submit_head(last, provider);
  }
  out_.append(body);
  if (last) out_eof_ = true;
  if (provider) nghttp2_session_resume_data(conn_->session_, id_);
  conn_->wake_writer();
  auto deadline = Clock::now() + conn_->core_->opts.stream_write_timeout;
  std::size_t allowed = last ? 0 : kHighWater;
  while (queued() > allowed) {
    if (conn_->closed_) co_return base::fail(kConnClosed);
    if (closed_) co_return base::fail(kStreamReset);
    if (!co_await sig_->wait(deadline)) {
      nghttp2_submit_rst_stream(conn_->session_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
      conn_->wake_writer();
      co_return base::fail(kWriteTimeout);
    }
  }
  if (last && declared_length() && body_allowed() && body_bytes() < *declared_length() &&
      !closed_) {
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
