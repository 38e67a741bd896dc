/*
 * TCP connections and listeners over POSIX sockets, with errors formatted as "op tcp
 * source->address: cause". TcpConn waits in poll() under an optional deadline and an interrupt
 * descriptor. A small read can also fill a read-ahead buffer in the same recvmsg, and that buffer
 * is drained before the socket is read again. After a write, the next read may spin briefly for
 * the reply. TcpListener binds the first resolved address and accepts in blocking mode; close()
 * only shuts the socket down, and the destructor releases the descriptor.
 */
#include "base/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <initializer_list>

namespace base {

// Callers match these with Error::is, as read_full does with kEOF.
const Error kEOF("EOF");
const Error kUnexpectedEOF("unexpected EOF");
const Error kNetClosed("use of closed network connection");
const Error kIOTimeout("i/o timeout");

Error net_error(std::string op, std::string source, std::string addr, const Error& cause) {
  std::string text = op + " tcp ";
  if (!source.empty()) text += source + "->";
  text += addr + ": " + cause.text();
  return Error::with(NetError{std::move(op), "tcp", std::move(source), std::move(addr)},
                     std::move(text), &cause);
}

namespace {

// The text becomes "call: system message", and the inner error stays attached for matching.
Error syscall_error(const char* call, int code) {
  Error inner = sys_error(code);
  return Error::wrap(fmt::format("{}: {}", call, inner.text()), inner);
}

std::string sockaddr_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    // Families other than IPv4 and IPv6 give an empty text.
    return "";
  }
  return join_host_port(host, std::to_string(port));
}

using AddrList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// Looks "host:port" up for `op`, trying each set of getaddrinfo flags in
// turn (numeric addresses before names).
Result<AddrList> resolve(const char* op, std::string_view addr, std::initializer_list<int> attempts) {
  auto hp = split_host_port(addr);
  if (!hp) return fail(net_error(op, "", std::string(addr), hp.error()));
  // getaddrinfo would take 99999 as 99999 mod 65536.
  if (auto p = parse_port(hp->port); !p)
    return fail(net_error(op, "", std::string(addr), p.error()));
  const auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // EAI_NONAME is the error reported if `attempts` is empty.
  int rc = EAI_NONAME;
  for (int flags : attempts) {
    hints.ai_flags = flags;
    // A null node with AI_PASSIVE means the wildcard address; without it, getaddrinfo uses
    // loopback.
    rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc == 0) return AddrList(res, ::freeaddrinfo);
  }
  // With EAI_SYSTEM the cause is in errno, not in the return code.
  Error inner(fmt::format("lookup {}: {}", host, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  return fail(net_error(op, "", std::string(addr), inner));
}

// No deadline gives -1, meaning poll waits forever, and a past deadline gives 0. Rounding up turns
// 0.3 ms left into a 1 ms wait instead of a busy 0. Values are clamped to fit poll's int.
int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

// The old descriptor is closed first, and o is left at -1 so that exactly one object closes each
// descriptor.
TcpConn::Socket& TcpConn::Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

TcpConn::Socket::~Socket() {
  if (fd >= 0) ::close(fd);
}

// A second close reports kNetClosed. fd is set to -1 even when ::close fails.
Status TcpConn::close() {
  if (sock_.fd < 0) return fail(kNetClosed);
  int rc = ::close(std::exchange(sock_.fd, -1));
  if (rc != 0) return fail(syscall_error("close", errno));
  return {};
}

// Buffered read-ahead bytes, readable data, a peer hang-up (POLLRDHUP) or a poll error all make
// this false.
bool TcpConn::idle() const {
  if (sock_.fd < 0 || ahead_pos_ < ahead_len_) return false;
  pollfd pfd{sock_.fd, POLLIN | POLLRDHUP, 0};
  int n = ::poll(&pfd, 1, 0);
  return n == 0;
}

std::string TcpConn::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The first successful lookup is cached in local_; after close, the cached text or "" is
  // returned.
  if (local_.empty() && sock_.fd >= 0 &&
      ::getsockname(sock_.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    local_ = sockaddr_text(ss);
  return local_;
}

std::string TcpConn::remote_address() const { return remote_; }

// The timeout is recomputed on each EINTR retry, so retries never extend the deadline. Activity on
// the interrupt descriptor wins even when the socket is ready too.
TcpConn::Wait TcpConn::wait(short events) const {
  for (;;) {
    pollfd fds[2] = {{sock_.fd, events, 0}, {interrupt_, POLLIN, 0}};
    int n = ::poll(fds, interrupt_ >= 0 ? 2 : 1, poll_timeout_ms(deadline_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Ready;  // the following syscall reports the trouble
    }
    if (interrupt_ >= 0 && fds[1].revents) return Wait::Interrupted;
    if (n == 0) return Wait::Timeout;
    return Wait::Ready;
  }
}

Error TcpConn::io_error(const char* op, const Error& cause) const {
  return net_error(op, local_address(), remote_address(), cause);
}

namespace {

// EAGAIN and EWOULDBLOCK may be the same value on some systems.
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// Spinning only pays when the peer can run at the same time.
bool peer_may_run_alongside() {
  // The affinity is checked once per process, on first use.
  static const bool kYes = [] {
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return kYes;
}

}  // namespace

// Bytes left from read-ahead always come first, since the kernel has already consumed them.
// Ask::Now never waits. Ask::Answer, on a socket that does not block, either spins or returns
// EAGAIN at once so that the caller goes straight to poll.
ssize_t TcpConn::receive(std::span<std::uint8_t> out, Ask ask) {
  if (ahead_pos_ < ahead_len_) {
    std::size_t n = std::min(out.size(), ahead_len_ - ahead_pos_);
    std::memcpy(out.data(), ahead_.get() + ahead_pos_, n);
    ahead_pos_ += n;
    return static_cast<ssize_t>(n);
  }
  // Only a socket in blocking mode blocks: a dialled one never does.
  if (ask != Ask::Now && blocks_in_kernel()) return receive_once(out, 0);
  if (ask == Ask::Answer) {
    if (latency_.spin_for_answer && peer_may_run_alongside()) return spin_for_answer(out);
    errno = EAGAIN;
    return -1;
  }
  return receive_once(out, MSG_DONTWAIT);
}

ssize_t TcpConn::receive_once(std::span<std::uint8_t> out, int flags) {
  // Reads of kSmallRead bytes or more go directly to the caller's buffer.
  if (!latency_.read_ahead || out.size() >= kSmallRead) return ::recv(sock_.fd, out.data(), out.size(), flags);
  if (!ahead_) ahead_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
  // Bytes beyond out.size() land in ahead_. For example, out of 5 bytes with recvmsg returning 105
  // gives ahead_pos_ 0, ahead_len_ 100, and a return of 5. Callers reach this only with ahead_
  // drained, so nothing buffered is overwritten.
  iovec iov[2] = {{out.data(), out.size()}, {ahead_.get(), kReadAhead}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  ssize_t n = ::recvmsg(sock_.fd, &mh, flags);
  if (n > static_cast<ssize_t>(out.size())) {
    ahead_pos_ = 0;
    ahead_len_ = static_cast<std::size_t>(n) - out.size();
    n = static_cast<ssize_t>(out.size());
  }
  return n;
}

// Nonblocking reads repeat until data, EOF or a hard error arrives, or until kSpin has passed. The
// EAGAIN afterwards sends the caller to poll.
ssize_t TcpConn::spin_for_answer(std::span<std::uint8_t> out) {
  auto until = Clock::now() + kSpin;
  for (;;) {
    ssize_t n = receive_once(out, MSG_DONTWAIT);
    if (n >= 0 || (errno != EINTR && !would_block(errno))) return n;
    if (Clock::now() >= until) break;
  }
  errno = EAGAIN;
  return -1;
}

Result<std::size_t> TcpConn::read(std::span<std::uint8_t> out) {
  if (sock_.fd < 0) return fail(io_error("read", kNetClosed));
  // Only the first attempt after a write asks for an answer; retries may block.
  Ask ask = std::exchange(wrote_, false) ? Ask::Answer : Ask::MayBlock;
  for (;;) {
    ssize_t n = receive(out, std::exchange(ask, Ask::MayBlock));
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(kEOF);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return fail(io_error("read", syscall_error("read", errno)));
    // Both a timeout and an interrupt are reported as kIOTimeout.
    if (wait(POLLIN) != Wait::Ready) return fail(io_error("read", kIOTimeout));
  }
}

Status TcpConn::read_full(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = read(out.subspan(got));
    if (!n) {
      // EOF before any byte stays kEOF; EOF midway becomes kUnexpectedEOF. An empty `out` succeeds
      // without reading.
      if (n.error().is(kEOF) && got > 0) return fail(kUnexpectedEOF);
      return fail(n.error());
    }
    got += *n;
  }
  return {};
}

Status TcpConn::write_all(std::span<const std::uint8_t> data) {
  return exchange(data, {});
}

// Sends until the kernel would block, then drains input without waiting (Ask::Now) while output
// remains, so that neither side stalls on full buffers. Once everything is sent, the first read
// asks for an answer. Only then does it poll for whichever direction is still unfinished.
Status TcpConn::exchange(std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
  if (sock_.fd < 0) return fail(io_error(out.empty() ? "read" : "write", kNetClosed));
  std::size_t sent = 0, got = 0;
  bool answer_due = !out.empty();  // as in read()
  while (sent < out.size() || got < in.size()) {
    if (sent < out.size()) {
      ssize_t n = ::send(sock_.fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EINTR && !would_block(errno))
        return fail(io_error("write", syscall_error("write", errno)));
    }
    if (got < in.size()) {
      Ask ask = sent < out.size()                   ? Ask::Now
                : std::exchange(answer_due, false) ? Ask::Answer
                                                   : Ask::MayBlock;
      ssize_t n = receive(in.subspan(got), ask);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      // An EOF is returned unwrapped, without the connection's addresses.
      if (n == 0) return fail(got > 0 ? kUnexpectedEOF : kEOF);
      if (errno != EINTR && !would_block(errno)) return fail(io_error("read", syscall_error("read", errno)));
    }
    short events = (sent < out.size() ? POLLOUT : 0) | (got < in.size() ? POLLIN : 0);
    if (wait(events) != Wait::Ready)
      return fail(io_error(got < in.size() ? "read" : "write", kIOTimeout));
  }
  // A completed write makes the next read() expect a reply.
  wrote_ = !out.empty();
  return {};
}

Result<TcpConn> TcpConn::dial(const Context& ctx, std::string_view addr) {
  // Numeric host and port are tried first; otherwise names are looked up, limited to address
  // families configured on this host.
  auto res = resolve("dial", addr, {AI_NUMERICHOST | AI_NUMERICSERV, AI_ADDRCONFIG});
  if (!res) return fail(res.error());
  Error last = kIOTimeout;
  for (addrinfo* ai = res->get(); ai; ai = ai->ai_next) {
    if (ctx.done()) {
      last = kIOTimeout;
      break;
    }
    // Nonblocking from the start, so connect returns at once.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = syscall_error("socket", errno);
      continue;
    }
    // conn owns fd, so every `continue` below closes the failed socket.
    TcpConn conn(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = syscall_error("connect", errno);
        continue;
      }
    }
    // A connection over loopback is usually made by the time connect
    // returns: asking again says so without a wait.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EISCONN) {
      if (errno != EALREADY && errno != EINPROGRESS) {
        last = syscall_error("connect", errno);
        continue;
      }
      conn.set_deadline(ctx.deadline());
      conn.set_interrupt(ctx.cancel_fd());
      if (conn.wait(POLLOUT) != Wait::Ready) {
        last = kIOTimeout;
        // A timeout or cancellation ends the dial instead of trying the next address.
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = syscall_error("connect", err);
        continue;
      }
      // The returned connection has no deadline or interrupt left from ctx.
      conn.set_deadline(std::nullopt);
      conn.set_interrupt(-1);
    }
    sockaddr_storage ss{};
    // The copy is bounded by the storage size.
    std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof ss));
    conn.remote_ = sockaddr_text(ss);
    return conn;
  }
  return fail(net_error("dial", "", std::string(addr), last));
}

// The closed flag moves with the descriptor, and o is left owning nothing.
TcpListener::TcpListener(TcpListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), closed_(o.closed_.load()) {}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    // close() shuts down this socket's own descriptor before it is released and replaced.
    close();
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    closed_ = o.closed_.load();
  }
  return *this;
}

TcpListener::~TcpListener() {
  close();
  if (fd_ >= 0) ::close(fd_);
}

Result<TcpListener> TcpListener::listen(std::string_view addr) {
  // An empty host binds the wildcard address. Only the first result is used.
  auto list = resolve("listen", addr, {AI_PASSIVE | AI_NUMERICSERV});
  if (!list) return fail(list.error());
  const addrinfo* res = list->get();
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(net_error("listen", "", std::string(addr), syscall_error("socket", errno)));
  // From here on, l owns fd, so each failure return closes it.
  TcpListener l;
  l.fd_ = fd;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0)
    return fail(net_error("listen", "", std::string(addr), syscall_error("bind", errno)));
  if (::listen(fd, 512) != 0)
    return fail(net_error("listen", "", std::string(addr), syscall_error("listen", errno)));
  return l;
}

Result<TcpConn> TcpListener::accept() {
  for (;;) {
    if (fd_ < 0 || closed_.load()) return fail(kNetClosed);
    // A blocking accept: the kernel wakes one waiting thread per connection,
    // and close() ends every wait by shutting the socket down.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // No SOCK_NONBLOCK is passed, so accepted connections are in blocking mode.
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Checked before errno, so a failure caused by close() reads as kNetClosed.
      if (closed_.load()) return fail(kNetClosed);
      // A peer that went away before being accepted (ECONNABORTED) and interrupted calls are
      // retried.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return fail(net_error("accept", "", address(), syscall_error("accept", errno)));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    TcpConn conn(fd);
    conn.remote_ = sockaddr_text(peer);
    return conn;
  }
}

void TcpListener::close() {
  // Safe to call more than once; later accepts fail at the closed_ check.
  closed_ = true;
  // The descriptor stays open until destruction, so that a concurrent
  // accept never uses a reused number.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::string TcpListener::address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // After destruction-time close, or on a getsockname failure, the address is "".
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddr_text(ss);
}

}  // namespace base
