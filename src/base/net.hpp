#pragma once
// Blocking TCP connections whose waits are poll() on the socket and on a
// cancellation descriptor, so that either or a deadline ends a blocked read
// or write at once.

#include <chrono>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"

namespace base {

extern const Error kEOF;            // "EOF"
extern const Error kUnexpectedEOF;  // "unexpected EOF"
extern const Error kNetClosed;      // "use of closed network connection"
extern const Error kIOTimeout;      // "i/o timeout": the connection's own deadline passed

// A failed network operation: "dial tcp 127.0.0.1:9095: connect: connection refused".
struct NetError {
  std::string op;      // "dial", "read", "write", "listen", "accept"
  std::string net;     // "tcp"
  std::string source;  // local address, may be empty
  std::string addr;    // remote address
};
Error net_error(std::string op, std::string source, std::string addr, const Error& cause);

class TcpConn {
 public:
  TcpConn() = default;
  explicit TcpConn(int fd) : sock_(fd) {}
  // A moved-from connection is closed.
  TcpConn(TcpConn&& o) noexcept = default;
  TcpConn& operator=(TcpConn&& o) noexcept = default;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn() = default;

  // Connects to "host:port" until `ctx` ends (its deadline and cancellation).
  static Result<TcpConn> dial(const Context& ctx, std::string_view addr);

  // Reads and writes fail with kIOTimeout once the deadline has passed and
  // with kIOTimeout at once when `interrupt` (a descriptor) becomes readable.
  void set_deadline(std::optional<Clock::time_point> when) { deadline_ = when; }
  void set_interrupt(int fd) { interrupt_ = fd; }

  // Reads up to out.size() bytes (at least one); end of stream is kEOF.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // Reads exactly out.size() bytes: kEOF if nothing came, kUnexpectedEOF if some.
  Status read_full(std::span<std::uint8_t> out);
  Status write_all(std::span<const std::uint8_t> data);
  // Writes `out` and reads exactly `in` in one poll loop, neither waiting for the other.
  Status exchange(std::span<const std::uint8_t> out, std::span<std::uint8_t> in);

  Status close();
  void shutdown_write();
  bool is_open() const { return sock_.fd >= 0; }
  int fd() const { return sock_.fd; }
  std::string local_address() const;
  std::string remote_address() const;

 private:
  friend class TcpListener;
  enum class Wait { Ready, Timeout, Interrupted };
  Wait wait(short events, short* revents = nullptr) const;
  Error io_error(const char* op, const Error& cause) const;
  // A read of a few bytes (a frame's length) also takes what follows, up
  // to kReadAhead bytes, so that a short frame arrives in one system call.
  ssize_t receive(std::span<std::uint8_t> out, bool may_block);
  // The first read after a write, when the peer's answer is due. On a
  // dialled connection, whose peer (a server on this machine, mostly)
  // answers within microseconds, it asks again for up to kSpin: cheaper than
  // sleeping and being woken, which is dear when the peer runs on another
  // processor. Otherwise, and without another processor, it asks nothing
  // and fails with EAGAIN: waiting first saves a read that would find
  // nothing. A server does not spin: its next request comes at the
  // client's pace, if at all.
  ssize_t receive_due(std::span<std::uint8_t> out);
  static constexpr std::chrono::microseconds kSpin{50};
  // No deadline and no interrupt: a read may block in the kernel.
  bool waits_in_kernel() const { return !deadline_ && interrupt_ < 0; }
  static constexpr std::size_t kSmallRead = 64;
  static constexpr std::size_t kReadAhead = 16384;
  // The descriptor, closed with its owner; a move leaves -1 behind, so
  // that the connection's moves are those of its members.
  struct Socket {
    int fd = -1;
    Socket() = default;
    explicit Socket(int f) : fd(f) {}
    Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Socket& operator=(Socket&& o) noexcept;
    ~Socket();
  };
  Socket sock_;
  int interrupt_ = -1;
  std::optional<Clock::time_point> deadline_;
  // The peer's address is kept from the start, so that errors name it after
  // the peer is gone; the local one is looked up when first needed.
  mutable std::string local_;
  std::string remote_;
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::size_t ahead_pos_ = 0, ahead_len_ = 0;
  bool wrote_ = false;  // the last step was a write
  bool spin_ = false;   // dialled: answers are awaited by asking again for a while
};

class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&& o) noexcept;
  ~TcpListener();
  static Result<TcpListener> listen(std::string_view addr);
  // Waits for a connection; fails with kNetClosed once close() has been
  // called. Several threads may wait at once: each connection wakes one.
  Result<TcpConn> accept();
  // Stops listening: waiting and later accepts fail, new connections are
  // refused, and the address can be bound again.
  void close();
  std::string address() const;  // "host:port" actually bound
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> closed_{false};
};

}  // namespace base
