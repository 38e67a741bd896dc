// HTTP/2 against a client that misbehaves on purpose: what a connection may
// hold, how long it may wait for the peer, and how many handlers it may run.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "h2_wire.hpp"
#include "harness.hpp"
#include "test_app.hpp"

namespace web::http::test {
namespace {

using namespace std::chrono_literals;

// Timeouts set to 300 ms keep the tests fast.
constexpr auto kShort = 300ms;

// VmRSS is given in kB, so it is multiplied by 1024; stoul skips the spaces after the label.
// Returns 0 when the line is absent.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

std::size_t connections(Harness& h) {
  std::size_t n = 0;
  h.on_io([&] { n = h.server().connections(); });
  return n;
}

// Reads until stream `stream` ends with a DATA or HEADERS frame carrying END_STREAM. Other frames
// are consumed and dropped; false on timeout or close.
bool answered(H2Wire& c, std::int32_t stream) {
  for (;;) {
    auto f = c.next();
    if (!f) return false;
    if (f->stream == stream && (f->type == h2::kData || f->type == h2::kHeaders) &&
        (f->flags & h2::kEndStream))
      return true;
  }
}

TEST(Http2Wire, ShutWindowHoldsNoCopyOfTheAnswers) {
  TestApp app;
  app.files.add("/big.bin", std::string(16 << 20, 'x'), "application/octet-stream");
  Harness h(true, app.handler());
  H2Wire c(h.port());
  // An initial stream window of 0 means no response body can start.
  c.start(0);  // no stream may send a byte of DATA yet
  auto before = static_cast<long>(resident_bytes());
  for (int i = 0; i < 32; ++i) c.get(1 + 2 * i, "/big.bin");
  // Response HEADERS are not flow-controlled, so all 32 arrive while the windows stay shut.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(c.next_of(h2::kHeaders)) << i;
  // A copy per stream would be 512 MiB.
  EXPECT_LT(static_cast<long>(resident_bytes()) - before, 16l << 20);
  // Opening stream 1 by 1000 lets exactly 1000 bytes out; the 65535-byte connection window is not
  // the limit here.
  c.window_update(1, 1000);
  auto data = c.next_of(h2::kData, 1);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, std::string(1000, 'x'));
}

TEST(Http2Wire, PeerThatTakesNothingIsCutAfterTheWriteTimeout) {
  TestApp app;
  app.files.add("/big.bin", std::string(32 << 20, 'x'), "application/octet-stream");
  Harness h(true, app.handler(), [](ServerOptions& o) { o.stream_write_timeout = kShort; });
  // A 4096-byte receive buffer and 1 GiB windows mean flow control never stops the server; only
  // the full socket buffers do.
  H2Wire c(h.port(), 4096);
  c.start(1u << 30);
  c.get(1, "/big.bin");
  ASSERT_TRUE(c.next_of(h2::kHeaders, 1));
  // The client reads nothing more; the socket buffers fill, then the server
  // gives up on the connection (its handler has returned by then).
  EXPECT_TRUE(eventually([&] { return connections(h) == 0; }, 10s));
}

TEST(Http2Wire, WriteDeadlineResetsAStreamWhoseWindowStaysShut) {
  TestApp app;
  Harness h(true, app.handler());  // the stream write timeout stays at 30 s
  H2Wire c(h.port());
  c.start(0);
  c.get(1, "/bounded");
  ASSERT_TRUE(c.next_of(h2::kHeaders, 1));
  auto reset = c.next_of(h2::kRstStream, 1);
  ASSERT_TRUE(reset);
  EXPECT_TRUE(eventually([&] { return app.bounded_failed_after >= 0; }));
  // The reset must come long before the 30 s write timeout, so the failure time recorded by the
  // app must lie in [300, 3000).
  EXPECT_GE(app.bounded_failed_after, 300);
  EXPECT_LT(app.bounded_failed_after, 3000);
}

struct HeaderCase {
  const char* name;
  std::function<void(H2Wire&)> send;
  bool cut;
};

TEST(Http2Wire, HeaderTimeoutCutsIncompleteHeadersOnly) {
  auto open_block = [](H2Wire& c, std::int32_t stream) {
    // HEADERS without END_HEADERS leaves the block open, so the server is left waiting for
    // CONTINUATION.
    c.frame(h2::kHeaders, h2::kEndStream, stream, c.block("/hello"));  // no END_HEADERS
  };
  const HeaderCase cases[] = {
      {"nothing after the handshake", [](H2Wire&) {}, true},
      {"preface without a request", [](H2Wire& c) { c.start(); }, true},
      {"open header block",
       [&](H2Wire& c) {
         c.start();
         open_block(c, 1);
       },
       true},
      {"open header block after an answer",
       [&](H2Wire& c) {
         c.start();
         c.get(1, "/hello");
         ASSERT_TRUE(answered(c, 1));
         open_block(c, 3);
       },
       true},
      {"quiet after an answer",
       [](H2Wire& c) {
         c.start();
         c.get(1, "/hello");
         ASSERT_TRUE(answered(c, 1));
       },
       false},
  };
  TestApp app;
  Harness h(true, app.handler(), [](ServerOptions& o) { o.header_timeout = kShort; });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    H2Wire c(h.port());
    tc.send(c);
    auto start = std::chrono::steady_clock::now();
    // Waits 4 × 300 = 1200 ms. Cut cases must close within it, and the quiet case must stay open.
    EXPECT_EQ(c.wait_closed(4 * kShort), tc.cut);
    if (tc.cut) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 4 * kShort);
    }
  }
}

TEST(Http2Wire, HeaderLimitCountsEveryField) {
  TestApp app;
  Harness h(true, app.handler());
  H2Wire c(h.port());
  c.start();
  // Each field counts its name, its value and 32; the request's own four
  // pseudo-header fields take about 180 of the 65536 bytes.
  auto fields = [](std::size_t value_bytes) {
    Fields f;
    for (char n = 'a'; n < 'e'; ++n)
      f.emplace_back(std::string("x-") + n, std::string(value_bytes, 'v'));
    return f;
  };
  c.get(1, "/hello", fields(16000));
  auto ok = c.next_of(h2::kHeaders, 1);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(answered(c, 1));
  c.get(3, "/hello", fields(16400));
  auto refused = c.next_of(h2::kHeaders, 3);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->fields.empty());
  EXPECT_EQ(refused->fields[0], (std::pair<std::string, std::string>{":status", "431"}));
  // Trailers count as well: the upload is cut off.
  c.frame(h2::kHeaders, h2::kEndHeaders, 5, c.block("/limit"));
  c.frame(h2::kData, 0, 5, "body");
  c.headers(5, c.block(fields(17000)), h2::kEndHeaders | h2::kEndStream);
  auto rst = c.next_of(h2::kRstStream, 5);
  ASSERT_TRUE(rst);
  // An oversized trailer resets only its stream; the connection stays open.
  EXPECT_FALSE(c.closed());
}

TEST(Http2Wire, StreamResetBeforeItsHandlerStartsRunsNone) {
  TestApp app;
  Harness h(true, app.handler());
  H2Wire c(h.port());
  c.start();
  // HEADERS and RST_STREAM with CANCEL (8) go in one send, so the server reads both before
  // starting the handler.
  c.send(H2Wire::encode(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1, c.block("/hold")) +
         H2Wire::encode(h2::kRstStream, 0, 1, std::string("\0\0\0\x08", 4)));
  c.get(3, "/hello");
  EXPECT_TRUE(answered(c, 3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app.max_active, 0);
}

TEST(Http2Wire, HandlersOfResetStreamsStillCount) {
  TestApp app;
  Harness h(true, app.handler());
  H2Wire c(h.port());
  c.start();
  // Waits for the server's SETTINGS before opening streams.
  ASSERT_TRUE(c.next_of(h2::kSettings));
  for (int i = 0; i < 32; ++i) c.get(1 + 2 * i, "/hold");
  ASSERT_TRUE(eventually([&] { return app.active == 32; }));
  // /hold ignores its context: reset, its handler runs on for a while.
  for (int i = 0; i < 32; ++i) c.reset(1 + 2 * i);
  // New streams 65 to 127; only refusals of these (stream > 63) are counted.
  for (int i = 32; i < 64; ++i) c.get(1 + 2 * i, "/hold");
  int refused = 0;
  // Reads until 1 s passes with no frame.
  while (auto f = c.next(1s))
    if (f->type == h2::kRstStream && f->stream > 63 && f->word() == h2::kRefusedStream) ++refused;
  // The reset handlers still count, so the active count never exceeds 32 and new streams are
  // refused instead.
  EXPECT_EQ(app.max_active, 32);
  EXPECT_GT(refused, 0);
}

TEST(Http2Wire, ShutdownSendsGoawayInTwoSteps) {
  TestApp app;
  Harness h(true, app.handler());
  H2Wire c(h.port());
  c.start();
  c.get(1, "/hello");
  ASSERT_TRUE(answered(c, 1));
  bool clean = false;
  // await blocks until shutdown finishes, so it runs on another thread while this one keeps
  // reading frames.
  std::thread stop([&] { clean = h.await<bool>([&] { return h.server().shutdown(5s); }); });
  std::vector<std::uint32_t> last_ids;
  std::optional<H2Frame> ping;
  // The first GOAWAY carries last stream 2^31-1 and comes with a PING. The final GOAWAY, after the
  // ack, names stream 3.
  while (!ping || last_ids.empty()) {
    auto f = c.next();
    ASSERT_TRUE(f);
    if (f->type == h2::kGoaway) last_ids.push_back(f->word() & 0x7fffffff);
    if (f->type == h2::kPing) ping = f;
  }
  // A request that crossed the first GOAWAY is still served.
  c.get(3, "/hello");
  // Echoing the PING as an ack completes the first step of the shutdown.
  c.frame(h2::kPing, h2::kAck, 0, ping->payload);
  bool served = false;
  // Ends when next returns nothing: the server closed or 5 s passed.
  while (auto f = c.next()) {
    if (f->type == h2::kGoaway) last_ids.push_back(f->word() & 0x7fffffff);
    served = served || (f->stream == 3 && (f->flags & h2::kEndStream));
  }
  stop.join();
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(served);
  EXPECT_EQ(last_ids, (std::vector<std::uint32_t>{0x7fffffff, 3}));
  EXPECT_TRUE(clean);
}

}  // namespace
}  // namespace web::http::test
