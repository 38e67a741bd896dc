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

// The latency tricks a connection plays, chosen by its owner for the
// traffic it carries. System calls and wake-ups are dear on this kind of
// machine, and the tricks save some. None of them changes what ends a wait:
// the deadline and the interrupt always do.
struct Latency {
  // A read of a few bytes (a frame's length) also takes what follows, up to
  // 16 KiB, so that a short frame arrives in one system call.
  bool read_ahead = false;
  // The first read after a write, when the peer's answer is due, asks again
  // for up to 50 µs before it waits, when the process may run on more than
  // one processor: a peer on this machine answers within microseconds, and
  // sleeping and being woken costs more. Without it such a read waits
  // first, since asking at once would find nothing.
  bool spin_for_answer = false;
  // While the connection has neither deadline nor interrupt, a read blocks
  // in the kernel instead of in poll() first: one system call, not two.
  bool block_in_kernel = false;
};
// Waits in poll(), then reads what is there.
inline constexpr Latency kPlainLatency{};
// A client's: it awaits answers from a server that is probably local.
inline constexpr Latency kClientLatency{.read_ahead = true, .spin_for_answer = true};
// A server's: its next request comes at the client's pace, if at all, so
// spinning would only burn a processor.
inline constexpr Latency kServerLatency{.read_ahead = true, .block_in_kernel = true};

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
  void set_latency(Latency l) { latency_ = l; }

  // Reads up to out.size() bytes (at least one); end of stream is kEOF.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // Reads exactly out.size() bytes: kEOF if nothing came, kUnexpectedEOF if some.
  Status read_full(std::span<std::uint8_t> out);
  Status write_all(std::span<const std::uint8_t> data);
  // Writes `out` and reads exactly `in` in one poll loop, neither waiting for the other.
  Status exchange(std::span<const std::uint8_t> out, std::span<std::uint8_t> in);

  Status close();
  // Whether the peer has neither closed nor sent anything unread: between
  // requests a server sends nothing, so anything else means the connection
  // is no longer fit for another request.
  bool idle() const;
  int fd() const { return sock_.fd; }
  std::string local_address() const;
  std::string remote_address() const;

 private:
  friend class TcpListener;
  enum class Wait { Ready, Timeout, Interrupted };
  Wait wait(short events) const;
  Error io_error(const char* op, const Error& cause) const;
  // How a read asks the socket: Now never blocks; MayBlock blocks in the
  // kernel where the latency policy lets it; Answer is the first read after
  // a write, with the peer's answer due.
  enum class Ask { Now, MayBlock, Answer };
  // One read as the policy has it: -1 with EAGAIN when nothing is there yet
  // (the caller then waits in poll()).
  ssize_t receive(std::span<std::uint8_t> out, Ask ask);
  ssize_t receive_once(std::span<std::uint8_t> out, int flags);
  ssize_t spin_for_answer(std::span<std::uint8_t> out);
  bool blocks_in_kernel() const { return latency_.block_in_kernel && !deadline_ && interrupt_ < 0; }
  static constexpr std::chrono::microseconds kSpin{50};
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
  Latency latency_;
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
