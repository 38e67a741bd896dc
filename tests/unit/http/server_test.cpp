// The server against real clients: curl (HTTP/1.1 and HTTP/2 over TLS),
// nghttp, and raw sockets for what clients hide.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "harness.hpp"
#include "test_app.hpp"

namespace web::http::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shared curl prefix. -sS hides the progress meter but still prints errors, -k skips verification
// of the harness certificate, and --max-time 30 bounds each run so that a server that hangs fails
// the test instead of stalling it.
const std::string kCurl = "curl -sS -k --max-time 30 ";

// One protocol variant. name is the test-name suffix and the temp-file suffix, tls selects the
// harness mode, flags go to curl, and version is what curl prints for this variant.
struct Proto {
  const char* name;
  bool tls;
  const char* flags;
  const char* version;  // curl's %{http_version}
};
// Each TEST_P of Protocols runs once for every entry here, which is three times in all.
const Proto kProtos[] = {
    {"plain", false, "--http1.1", "1.1"},
    {"tls_http1", true, "--http1.1", "1.1"},
    {"tls_http2", true, "--http2", "2"},
};

// Members are built in declaration order, so app, log_mu and log already exist when h is
// constructed from app.handler() and an options callback that captures this.
class Protocols : public ::testing::TestWithParam<Proto> {
 protected:
  // The trailing space lets callers append the next argument directly.
  std::string curl() const { return kCurl + GetParam().flags + " "; }
  TestApp app;
  std::mutex log_mu;
  std::vector<std::string> log;
  // Every append takes log_mu, the same lock the tests take before reading log.
  Harness h{GetParam().tls, app.handler(), [this](ServerOptions& o) {
              o.error_log = [this](std::string_view line) {
                std::lock_guard lock(log_mu);
                log.emplace_back(line);
              };
            }};
};

TEST_P(Protocols, ServesRequestFields) {
  // The path and the query each carry a %20. -D - prints the response headers to stdout ahead of
  // the body, and -w adds the HTTP version in brackets after it, so the output ends with, for
  // example, "hello\n[1.1]".
  auto r = run(curl() + "-D - -w '[%{http_version}]' '" + h.url("/hello%20there?a=1&b=%20") + "'");
  EXPECT_EQ(r.status, 0);
  // Because the body and the -w suffix sit next to each other, one search checks both the exact
  // body and the negotiated version.
  EXPECT_NE(r.out.find("hello\n[" + std::string(GetParam().version) + "]"), std::string::npos)
      << r.out;
  // HTTP/2 sends header names in lowercase and HTTP/1.1 here does not, so the output is lowercased
  // before any field is matched.
  for (char& c : r.out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string tls = GetParam().tls ? "yes" : "no";
  // The handler echoes req.protocol(), which is expected to read "HTTP/2.0" over h2 and "HTTP/1.1"
  // otherwise.
  std::string proto = std::string(GetParam().version) == "2" ? "HTTP/2.0" : "HTTP/1.1";
  for (char& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The path arrives percent-decoded as "/hello there", while the raw query keeps its %20. A
  // content-length of 6 is the length of "hello\n".
  for (std::string want :
       std::vector<std::string>{"x-protocol: " + proto, "x-tls: " + tls, "x-path: /hello there",
                                "x-query: a=1&b=%20", "content-length: 6"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

TEST_P(Protocols, StreamsWhileWriting) {
  // popen lets the test read the body line by line while the handler is still running. -N turns
  // off curl's output buffering.
  FILE* p = ::popen((curl() + "-N " + h.url("/stream")).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  // stream() waits for release for up to ten seconds, so this line arriving first proves that its
  // flush sent the data before the handler returned.
  EXPECT_STREQ(line, "first\n");  // arrived while the handler still waits
  // Ends the wait loop in stream(), which then writes its second line.
  app.release = true;
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_STREQ(line, "second\n");
  ::pclose(p);
}

TEST_P(Protocols, StreamsLargeUploadToFile) {
  // The upload directory is the per-TestApp temp directory that the destructor removes, so the
  // input file is removed along with it.
  fs::path dir = fs::path(app.upload_path).parent_path();
  std::string in = (dir / "in").string();
  {
    std::ofstream f(in, std::ios::binary);
    // One block holds 65536 four-byte words, which is 256 KiB. 400 blocks make 100 MiB, and each
    // word i*65536+j occurs only once in the file, so cmp catches any bytes that were reordered or
    // dropped.
    std::vector<std::uint32_t> block(1 << 16);
    for (std::uint32_t i = 0; i < 400; ++i) {  // 100 MiB of distinct words
      for (std::uint32_t j = 0; j < block.size(); ++j) block[j] = i * 65536 + j;
      f.write(reinterpret_cast<const char*>(block.data()), block.size() * 4);
    }
  }
  auto r = run(curl() + "--data-binary @" + in + " -H 'Content-Type: application/octet-stream' " +
               h.url("/upload"));
  // 100 << 20 is 104857600, the total that upload() counted and sent back as its body.
  EXPECT_EQ(r.out, std::to_string(100 << 20));
  // cmp exits with 0 only when the stored file matches the input byte for byte.
  EXPECT_EQ(run("cmp " + in + " " + app.upload_path).status, 0);
}

TEST_P(Protocols, ServesByteRangesAndHead) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // digits.txt holds the ten bytes "0123456789". -r 2-4 asks for the inclusive bytes 2 to 4, which
  // are "234". -i prints the headers ahead of the body.
  auto r = run(curl() + "-i -r 2-4 " + h.url("/digits.txt"));
  r.out = lower(r.out);
  EXPECT_NE(r.out.find(" 206"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ontent-range: bytes 2-4/10"), std::string::npos) << r.out;
  // The body comes after the headers, so it is the last three bytes of the output.
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "234");
  r = run(curl() + "-I " + h.url("/digits.txt"));
  r.out = lower(r.out);
  EXPECT_NE(r.out.find(" 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ontent-length: 10"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ccept-ranges: bytes"), std::string::npos) << r.out;
  // The HEAD answer for this file must carry no Last-Modified field.
  EXPECT_EQ(r.out.find("ast-modified"), std::string::npos) << r.out;
  // Bytes 50 to 60 lie entirely past the end of the 10-byte file, so the range cannot be
  // satisfied.
  r = run(curl() + "-o /dev/null -w '%{http_code}' -r 50-60 " + h.url("/digits.txt"));
  EXPECT_EQ(r.out, "416");
}

TEST_P(Protocols, ClientLeavingEndsRequestContext) {
  // curl gives up after half a second while /slow keeps writing a tick every 20 ms. The nonzero
  // status is curl's own timeout.
  auto r = run(curl() + "--max-time 0.5 " + h.url("/slow"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("tick"), std::string::npos);
  // slow() counts ctx_ended only if the request context reports done within about a second after
  // its writes stop, so this checks that the context ends once the client leaves.
  EXPECT_TRUE(eventually([&] { return app.ctx_ended == 1; }));
}

TEST_P(Protocols, BodyOverLimitGets413) {
  // The pid and the variant name keep the files of parallel runs and of the three instantiations
  // apart.
  std::string file =
      fs::temp_directory_path() / ("http_limit_" + std::to_string(::getpid()) + GetParam().name);
  // 5000 bytes is over the 1000-byte body limit that limited() sets.
  std::ofstream(file) << std::string(5000, 'x');
  auto r =
      run(curl() + "-o /dev/null -w '%{http_code}' --data-binary @" + file + " " + h.url("/limit"));
  EXPECT_EQ(r.out, "413");
  // Overwrites the same file with 10 bytes, which is under the limit, so the handler replies with
  // the count it read.
  std::ofstream(file) << std::string(10, 'x');
  r = run(curl() + "--data-binary @" + file + " " + h.url("/limit"));
  EXPECT_EQ(r.out, "10");
  fs::remove(file);
}

TEST_P(Protocols, ShutdownWaitsForRunningRequest) {
  // /hold sleeps for 300 ms before it answers "ok".
  FILE* p = ::popen((curl() + h.url("/hold")).c_str(), "r");
  // Shutdown starts only once the handler is known to be running.
  ASSERT_TRUE(eventually([&] { return app.active == 1; }));
  // The 300 ms hold finishes well inside the 5 s grace period, so shutdown is expected to report
  // true.
  bool clean = h.await<bool>([&] { return h.server().shutdown(5s); });
  EXPECT_TRUE(clean);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_STREQ(line, "ok\n");
  ::pclose(p);
  // A fresh connection after shutdown must fail.
  EXPECT_NE(run(curl() + h.url("/hello")).status, 0);  // no longer accepting
}

TEST_P(Protocols, ShutdownClosesOpenStreamAtLimit) {
  // /slow keeps writing as long as its context is live, so it cannot finish within the shutdown
  // limit. stderr is discarded because curl complains when the connection is cut.
  FILE* p = ::popen((curl() + "-N " + h.url("/slow") + " 2>/dev/null").c_str(), "r");
  char line[32] = {};
  // The first tick shows that the handler is running.
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  auto start = std::chrono::steady_clock::now();
  bool clean = h.await<bool>([&] { return h.server().shutdown(300ms); });
  // false means the 300 ms limit ran out while the stream was still open.
  EXPECT_FALSE(clean);
  // 3 s leaves room for slow machines and is still far below curl's 30 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(eventually([&] { return app.ctx_ended == 1; }));
  // Reads until end of file so that curl can finish before pclose waits for it.
  while (std::fgets(line, sizeof line, p)) {
  }
  ::pclose(p);
}

TEST_P(Protocols, HandlerExceptionIsLoggedAndAnswered) {
  // /throw raises a std::runtime_error from inside the handler.
  auto r = run(curl() + "-o /dev/null -w '%{http_code}' " + h.url("/throw"));
  EXPECT_EQ(r.out, "500");
  std::lock_guard lock(log_mu);
  // The exception produces exactly one log line.
  ASSERT_EQ(log.size(), 1u);
  // The line starts with the peer address and ends with the exception's message.
  EXPECT_TRUE(log[0].starts_with("http: panic serving 127.0.0.1:")) << log[0];
  EXPECT_TRUE(log[0].ends_with(": handler failed")) << log[0];
  // The server goes on serving.
  EXPECT_EQ(run(curl() + h.url("/hello")).out, "hello\n");
}

// The name generator yields test names such as ServesRequestFields/tls_http2.
INSTANTIATE_TEST_SUITE_P(All, Protocols, ::testing::ValuesIn(kProtos),
                         [](const auto& i) { return i.param.name; });

// --- HTTP/1.1 details seen on the wire ------------------------------------------

struct RawCase {
  // Printed with any failed expectation for this case.
  const char* name;
  std::string send;
  const char* expect;  // in the answer ("" for none)
  bool closes;         // the server closes well before the client gives up
};

// A 300 ms header timeout and a 500 ms idle timeout keep every case under 2500 ms. The client's 4
// s limit tells a close by the server apart from the client giving up.
TEST(Http1Wire, TimeoutsLimitsAndClose) {
  TestApp app;
  Harness h(false, app.handler(), [](ServerOptions& o) {
    o.header_timeout = 300ms;
    o.idle_timeout = 500ms;
  });
  // A single 30000-byte field, used in combination. Alongside a 40000-byte query, or as three
  // copies, the totals of about 70 KB and 90 KB are expected to draw 431.
  const std::string big_field = "X-Big: " + std::string(30000, 'a') + "\r\n";
  // The "body too slow" case sends 3 of 100 bytes, and limited()'s 300 ms read deadline answers
  // 408. The "body stalls" case on /upload has no handler deadline, and upload() answers the read
  // error with 400. An unknown Range unit is ignored, giving a full 200. The chunked body is 3 + 2
  // = 5 bytes, so the answer's body is "5". The keep-alive case expects two answers one after the
  // other.
  const RawCase cases[] = {
      {"headers never finish", "GET /hello HTTP/1.1\r\nHost: x\r\n", "", true},
      {"idle after an answer", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "hello\n", true},
      {"keep-alive: second request served",
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "hello\nHTTP/1.1 200", true},
      {"body over its limit",
       "POST /limit HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
       "HTTP/1.1 413", true},
      {"body too slow", "POST /limit HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
       "HTTP/1.1 408", true},
      {"headers too large",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", true},
      {"request line and fields too large together",
       "GET /hello?" + std::string(40000, 'q') + " HTTP/1.1\r\nHost: x\r\n" + big_field + "\r\n",
       "HTTP/1.1 431", true},
      {"fields over the limit together",
       "GET /hello HTTP/1.1\r\nHost: x\r\n" + big_field + big_field + big_field + "\r\n",
       "HTTP/1.1 431", true},
      {"body stalls with no deadline of the handler's",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", "HTTP/1.1 400", true},
      {"host twice", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400", true},
      {"range of an unknown unit",
       "GET /digits.txt HTTP/1.1\r\nHost: x\r\nRange: items=0-1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      {"unknown file", "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "404 page not found\n", true},
      {"POST to a file", "POST /digits.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "Allow: GET, HEAD", true},
      {"missing host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400", true},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", true},
      {"connection close honoured", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "Connection: close", true},
      {"chunked upload",
       "POST /limit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "\r\n\r\n5", true},
  };
  for (const auto& c : cases) {
    // Each case opens its own connection, and the client gives up after 4 s.
    auto r = raw_exchange(h.port(), c.send, 4s);
    // closed reports whether the server closed the connection before the client's limit.
    EXPECT_EQ(r.closed, c.closes) << c.name;
    EXPECT_LT(r.elapsed, 2500ms) << c.name;
    if (*c.expect) {
      EXPECT_NE(r.data.find(c.expect), std::string::npos) << c.name << ":\n" << r.data;
    }
  }
}

// The first request's header is due one header timeout after accept, however
// the time is spent: in the handshake, before the first byte, or in the header.
TEST(Deadlines, FirstHeaderIsDueFromAccept) {
  TestApp app;
  const std::string partial = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  // Runs once over plain TCP and once over TLS, each with a fresh harness and a 1 s header
  // timeout.
  for (bool tls : {false, true}) {
    Harness h(tls, app.handler(), [](ServerOptions& o) { o.header_timeout = 1s; });
    auto r = tls ? tls_exchange(h.port(), partial, 4s, 700ms)
                 : raw_exchange(h.port(), partial, 4s, 700ms);
    EXPECT_TRUE(r.closed) << tls;
    EXPECT_LT(r.elapsed, 1500ms) << tls;  // not 700 ms and then a fresh timeout
  }
  // An ALPN list with the single entry h2, in the length-prefixed wire form. The client completes
  // the handshake and then sends nothing.
  Harness h(true, app.handler(), [](ServerOptions& o) { o.header_timeout = 1s; });
  auto r = tls_exchange(h.port(), "", 4s, {}, std::string("\x02h2", 3));
  EXPECT_TRUE(r.closed);
  EXPECT_LT(r.elapsed, 1500ms);  // an HTTP/2 connection that never asks
}

// A body whose end we cannot find must not be read as the next request.
TEST(Http1Wire, UnknownTransferCodingIsRefused) {
  TestApp app;
  Harness h(false, app.handler());
  // A complete GET placed after the POST. If the server ever parsed it as a second request,
  // "hello\n" would appear in the answer.
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string fields;
    const char* status;
  };
  // Any coding other than a single chunked coding in the final position, an empty value included,
  // is expected to get 501. Two separate Transfer-Encoding fields are expected to get 400.
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", "501"},
      {"Transfer-Encoding: identity\r\n", "501"},
      {"Transfer-Encoding: chunked, gzip\r\n", "501"},
      {"Transfer-Encoding: gzip, chunked\r\n", "501"},
      {"Transfer-Encoding: chunked, chunked\r\n", "501"},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "501"},
      {"Transfer-Encoding: \r\n", "501"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "400"},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(h.port(),
                          "POST /hello HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + smuggled, 4s);
    EXPECT_TRUE(r.data.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.fields << r.data;
    // The end of the body is unknown, so the connection must close rather than go on parsing.
    EXPECT_TRUE(r.closed) << c.fields;
    EXPECT_EQ(r.data.find("hello\n"), std::string::npos) << c.fields << r.data;
  }
  // A chunked body in an HTTP/1.0 request is refused with 400, and the status line still reads
  // HTTP/1.1.
  auto r = raw_exchange(h.port(),
                        "POST /hello HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 4s);
  EXPECT_TRUE(r.data.starts_with("HTTP/1.1 400")) << r.data;
}

TEST(Http1Wire, StalledReaderLosesTheConnection) {
  TestApp app;
  // Writes that make no progress give up after 300 ms.
  Harness h(false, app.handler(), [](ServerOptions& o) { o.stream_write_timeout = 300ms; });
  // The test never reads from this socket.
  int fd = connect_loopback(h.port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // The client reads nothing: once the socket's buffers are full the server
  // makes no progress, gives up after the write timeout and lets go.
  EXPECT_TRUE(eventually([&] { return app.big_failed == 1; }));
  EXPECT_TRUE(eventually([&] {
    // Starts at 1, so only a reported count of zero ends the wait.
    std::size_t n = 1;
    h.on_io([&] { n = h.server().connections(); });
    return n == 0;
  }));
  ::close(fd);
}

TEST(Http1Wire, WriteDeadlineEndsAStalledWriteBeforeTheTimeout) {
  TestApp app;
  // bounded() sets its own 300 ms write deadline, so a failure between 300 ms and 3 s shows that
  // the deadline ended the write, not the 30 s timeout.
  Harness h(false, app.handler());  // the stream write timeout stays at 30 s
  int fd = connect_loopback(h.port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /bounded HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // The wait ends once bounded() has stored a non-negative elapsed time.
  EXPECT_TRUE(eventually([&] { return app.bounded_failed_after >= 0; }));
  EXPECT_GE(app.bounded_failed_after, 300);
  EXPECT_LT(app.bounded_failed_after, 3000);
  ::close(fd);
}

TEST(Http1Wire, StreamedAnswerIsChunked) {
  TestApp app;
  // Set before the request so that stream() writes both lines without waiting.
  app.release = true;
  Harness h(false, app.handler());
  auto r =
      raw_exchange(h.port(), "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 4s);
  EXPECT_NE(r.data.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r.data;
  // "first\n" is 6 bytes, so its chunk is framed as "6\r\nfirst\n\r\n".
  EXPECT_NE(r.data.find("6\r\nfirst\n\r\n"), std::string::npos) << r.data;
  // The zero-length last chunk ends the body.
  EXPECT_TRUE(r.data.ends_with("0\r\n\r\n")) << r.data;
}

// --- HTTP/2 -----------------------------------------------------------------------

TEST(Http2, AtMost32StreamsAtOnce) {
  TestApp app;
  Harness h(true, app.handler());
  std::string uris;
  // A distinct query makes each of the 40 URIs different, and nghttp sends all of them over one
  // connection.
  for (int i = 0; i < 40; ++i) uris += " " + h.url("/hold?" + std::to_string(i));
  // -n discards the bodies, and -v prints the frames, including the server's SETTINGS.
  auto r = run("nghttp -n -v" + uris);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):32"), std::string::npos);
  // A client may send all 40 before our SETTINGS arrive; the server then
  // refuses the streams over 32 (REFUSED_STREAM) instead of running them.
  EXPECT_EQ(app.max_active, 32);
  // held counts the holds that ran to completion, so at least 32 streams were served.
  EXPECT_GE(app.held, 32);
}

TEST(Http2, SlowStreamDoesNotHoldOthers) {
  TestApp app;
  Harness h(true, app.handler());
  // One connection: a stream that waits for us, and a normal one beside it.
  FILE* p = ::popen(("nghttp " + h.url("/stream") + " " + h.url("/hello")).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char line[64];
  // The first two lines must both arrive while /stream still waits, in either order.
  for (int i = 0; i < 2 && std::fgets(line, sizeof line, p); ++i) got += line;
  // release is still false, so those lines came before the test let /stream go on.
  EXPECT_FALSE(app.release);
  EXPECT_TRUE(got == "first\nhello\n" || got == "hello\nfirst\n") << got;
  app.release = true;
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_STREQ(line, "second\n");
  ::pclose(p);
}

// --- connection hooks and TLS errors ----------------------------------------------------

TEST(Hooks, ReportStatesAndRefuseAtAdmission) {
  TestApp app;
  std::mutex mu;
  std::vector<ConnState> states;
  std::atomic<bool> refuse{false};
  Harness h(true, app.handler(), [&](ServerOptions& o) {
    // Returning false refuses the connection at admission.
    o.hooks.admit = [&](const std::shared_ptr<ConnHandle>&) { return !refuse; };
    o.hooks.state = [&](const std::shared_ptr<ConnHandle>&, ConnState s) {
      std::lock_guard lock(mu);
      states.push_back(s);
    };
  });
  auto snapshot = [&] {
    std::lock_guard lock(mu);
    return states;
  };
  using S = ConnState;
  // One curl run with two URLs reuses one HTTP/1.1 connection. That gives New, then Active and
  // Idle for each request, then Closed: six states in all.
  run(kCurl + "--http1.1 " + h.url("/hello") + " " + h.url("/hello"));
  EXPECT_TRUE(eventually([&] { return snapshot().size() == 6; }));
  EXPECT_EQ(snapshot(),
            (std::vector<S>{S::New, S::Active, S::Idle, S::Active, S::Idle, S::Closed}));
  auto clear = [&] {
    std::lock_guard lock(mu);
    states.clear();
  };
  clear();
  // A single HTTP/2 request reports New, Active, Idle and Closed, four states in all.
  run(kCurl + "--http2 " + h.url("/hello"));
  EXPECT_TRUE(eventually([&] { return snapshot().size() == 4; }));
  EXPECT_EQ(snapshot(), (std::vector<S>{S::New, S::Active, S::Idle, S::Closed}));
  clear();
  refuse = true;
  EXPECT_NE(run(kCurl + h.url("/hello") + " 2>/dev/null").status, 0);
  // A refused connection reports no state at all, not even New.
  EXPECT_TRUE(snapshot().empty());
}

TEST(Tls, HandshakeErrorsGoToTheLog) {
  TestApp app;
  std::mutex mu;
  std::vector<std::string> lines;
  Harness h(true, app.handler(), [&](ServerOptions& o) {
    o.error_log = [&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  });
  // Plain HTTP sent to the TLS port makes the handshake fail.
  raw_exchange(h.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !lines.empty();
  }));
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("http: TLS handshake error from 127.0.0.1:")) << lines[0];
}

TEST(Tls, OffersOnlyTls12AndLater) {
  TestApp app;
  Harness h(true, app.handler());
  // A client limited to TLS 1.1 fails to connect, and one limited to TLS 1.2 succeeds.
  EXPECT_NE(run(kCurl + "--tlsv1.1 --tls-max 1.1 " + h.url("/hello") + " 2>/dev/null").status, 0);
  EXPECT_EQ(run(kCurl + "--tlsv1.2 --tls-max 1.2 " + h.url("/hello")).out, "hello\n");
}

TEST(Tls, NegotiatesOnlyOurProtocolsAndForwardSecretAeadSuites) {
  TestApp app;
  Harness h(true, app.handler());
  struct Case {
    const char* offer;   // s_client flags
    const char* expect;  // in its output; none: the handshake fails
  };
  // The server must pick h2 or http/1.1 by ALPN and refuse other protocol lists. Over TLS 1.2 it
  // must accept only ECDHE suites with AEAD ciphers.
  const Case cases[] = {
      {"", "No ALPN negotiated"},  // no ALPN at all: HTTP/1.1
      {"-alpn h2", "ALPN protocol: h2"},
      {"-alpn http/1.1", "ALPN protocol: http/1.1"},
      {"-alpn spdy/3,http/1.1", "ALPN protocol: http/1.1"},
      {"-alpn spdy/3", nullptr},
      {"-tls1_3", "TLSv1.3"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", nullptr},  // no AEAD
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA", nullptr},
      {"-tls1_2 -cipher AES128-GCM-SHA256", nullptr},  // no forward secrecy
  };
  for (const auto& c : cases) {
    // Input from /dev/null makes s_client close right after the handshake, and 2>&1 merges its
    // errors into the output that is searched.
    auto r = run("openssl s_client -connect 127.0.0.1:" + std::to_string(h.port()) + " " + c.offer +
                 " </dev/null 2>&1");
    if (!c.expect) {
      EXPECT_NE(r.status, 0) << c.offer << "\n" << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.offer << "\n" << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.offer << "\n" << r.out;
  }
  // Repeats the refused ALPN offer to check the alert text.
  auto r = run("openssl s_client -connect 127.0.0.1:" + std::to_string(h.port()) +
               " -alpn spdy/3 </dev/null 2>&1");
  EXPECT_NE(r.out.find("no application protocol"), std::string::npos) << r.out;
}

TEST(Tls, RejectsKeyThatDoesNotMatch) {
  boost::asio::io_context io;
  ServerOptions o;
  o.tls = make_certificate();
  // The key from a second make_certificate() call replaces the first certificate's key, and create
  // is expected to fail because they do not match.
  o.tls->key_pem = make_certificate().key_pem;
  auto s = Server::create(io, std::move(o),
                          [](Request&, Response&) -> boost::asio::awaitable<void> { co_return; });
  // create's result tests false on failure and carries the error through error().
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("http: load the TLS key: ")) << s.error().text();
}

}  // namespace
}  // namespace web::http::test
