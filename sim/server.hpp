#pragma once
// The server side of Ostrel's control API as the simulator runs it: the
// handshake and frames, the refusal of an address after repeated failures,
// one answer per request in order, and switches that tests turn.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/net.hpp"
#include "ostrel/key.hpp"

namespace sim {

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::string body;  // raw JSON, empty when absent
  std::string envelope;  // the request envelope as received
  std::string remote;    // peer address
  base::Context ctx;     // ends when the simulator stops
};

struct Reply {
  int status = 200;
  std::string body;  // raw JSON; empty: no "body" member
  std::string code;  // error object when non-empty
  std::string message;
  // Written as the whole response envelope instead of the above when set.
  std::optional<std::string> raw_envelope;

  static Reply ok(std::string body) { return Reply{200, std::move(body), {}, {}, {}}; }
  static Reply error(int status, std::string code, std::string message) {
    return Reply{status, {}, std::move(code), std::move(message), {}};
  }
  std::string envelope() const;
};

using Handler = std::function<Reply(const Request&)>;

struct Switches {
  // Answers for "METHOD /path" (or "/path" for any method) before any handler.
  std::map<std::string, Reply> canned;
  // Wait this long before answering each request.
  std::chrono::milliseconds delay{0};
  // Waits for "METHOD /path" or "/path" only, in place of `delay`.
  std::map<std::string, std::chrono::milliseconds> delays;
  // Close every connection right after the handshake.
  bool close_after_handshake = false;
  // Close a connection after this many answers (0: never).
  int close_after_answers = 0;
};

class Server {
 public:
  Server(ostrel::Key key, Handler handler);
  ~Server();

  // Listens on "host:port" (port 0 for any) and serves on background threads.
  base::Status start(const std::string& addr);
  void stop();
  std::string address() const { return address_; }

  // Switches and records for tests.
  void setSwitches(Switches s);
  // Every request received, in order; envelopes and bodies longer than
  // 64 KiB are recorded cut to their first 64 KiB.
  std::vector<Request> requests() const;
  void clearRequests();
  // Connections accepted since the start.
  int connections() const { return connections_.load(); }
  // Connections open now.
  std::size_t openConnections() const;
  // The most connections at once since the last reset that were in their
  // handshake or a request: one whose answer is going out no longer counts,
  // though its client's close may not have been read yet.
  std::size_t peakConnections() const;
  void resetPeakConnections();
  void setRequestLog(std::function<void(const Request&)> log);

 private:
  void serve(base::TcpConn conn);
  bool refused(const std::string& host);
  void failed(const std::string& host);
  Reply answer(const Request& req);

  mutable std::mutex mu_;
  const ostrel::Key key_;
  Handler handler_;
  Switches switches_;
  std::vector<Request> requests_;
  std::function<void(const Request&)> log_;
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point refused_until{};
  };
  std::map<std::string, Failures> failures_;
  std::set<int> open_fds_;
  std::size_t busy_ = 0;
  std::size_t peak_ = 0;
  // Every thread of the pool accepts and then serves the connection it got,
  // so that a connection is never handed from one thread to another (each
  // hand-over costs a wake-up); a connection wakes one waiting thread. The
  // pool starts a thread when the last idle one takes a connection
  // (followers hold theirs for long), and a thread that would be one idle
  // too many ends after serving.
  void acceptor();
  void spawnLocked();
  std::condition_variable drained_;
  int workers_ = 0;
  int idle_ = 0;
  bool stopping_ = false;

  base::TcpListener listener_;
  std::string address_;
  bool started_ = false;
  std::atomic<int> connections_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// The request envelope as the server reads it.
base::Result<Request> parseRequest(std::string_view envelope);

}  // namespace sim
