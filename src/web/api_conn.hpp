#pragma once
// An API connection that the I/O thread drives itself. A reading request on
// a connection kept from an earlier one is sealed, written, and its answer
// read and opened here, without the two hand-offs to and from a worker that
// a blocking call costs; new connections are still dialled on a worker.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ostrel/call.hpp"
#include "ostrel/client.hpp"

namespace web {

namespace asio = boost::asio;

class ApiConn {
 public:
  // Takes over the connection of an idle session (one that is Reusable());
  // null when its socket cannot be taken over.
  static std::unique_ptr<ApiConn> adopt(const asio::any_io_executor& ex,
                                        std::unique_ptr<ostrel::Session> session);
  ApiConn(const ApiConn&) = delete;
  ApiConn& operator=(const ApiConn&) = delete;

  // One request without a body, under the context (its cancellation and
  // deadline end the wait at once). On failure, `nothing_came` says that
  // the connection ended before any byte of the answer: Ostrel had closed
  // it, and a reading request may go once more on a new one.
  asio::awaitable<base::Result<ostrel::Response>> send(const base::Context& ctx,
                                                       const std::string& method,
                                                       const std::string& path,
                                                       const ostrel::Query& query,
                                                       bool& nothing_came);
  // Whether another request may go on it: nothing has failed, and Ostrel
  // has sent nothing since its last answer.
  bool reusable();

 private:
  ApiConn(asio::ip::tcp::socket sock, std::unique_ptr<ostrel::Session> session, std::string addr);
  base::Error ioError(const char* op, const boost::system::error_code& ec) const;

  asio::ip::tcp::socket sock_;
  std::unique_ptr<ostrel::Session> session_;  // the channel's keys and counters
  std::string addr_;                          // Ostrel's, for error texts
  bool broken_ = false;
  std::array<std::uint8_t, 4096> first_;  // an answer's first read
};

}  // namespace web
