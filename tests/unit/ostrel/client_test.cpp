/*
 * Drives ostrel::Client against an in-process sim::Server that shares its key, covering envelope
 * encoding, status and error mapping in do_, raw Send results, path checks made before dialing,
 * the 1048560-byte envelope limit, refused and closed connections, cancellation and deadlines, the
 * bound and timeoutFor helpers, and Dial sessions. Each test gets a server on an ephemeral port,
 * and the client is built from that server's address after start. Switches passed to the server
 * change its behaviour for later requests: canned replies, delays and forced closes. requests()
 * and connections() then show what the client sent and how many times it connected.
 */
#include "ostrel/client.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "sim/server.hpp"

namespace {

using namespace std::chrono_literals;

// Builds a 32-byte key with every byte set to fill; the fixture uses 7 on both sides, and any
// other fill gives a mismatched key.
ostrel::Key testKey(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return ostrel::Key(b);
}

// Decode target whose name starts as "unset", so a test can tell that no body was decoded into it.
struct Thing {
  std::string name = "unset";
};
// Copies "name" only when the value is an object holding a string there; any other shape leaves t
// unchanged and still succeeds.
base::Status from_json(const base::json::Value& v, Thing& t) {
  if (const auto* o = v.as_object())
    if (const auto* n = o->find("name"); n && n->as_string()) t.name = *n->as_string();
  return {};
}

class ClientTest : public ::testing::Test {
 protected:
  // /v1/echo answers with the request's own envelope, which the size-limit test relies on; every
  // other path gets one fixed body. Port 0 lets the system choose a free port, and address()
  // reports it.
  void SetUp() override {
    server_ = std::make_unique<sim::Server>(testKey(7), [](const sim::Request& r) {
      if (r.path == "/v1/echo") return sim::Reply::ok(r.envelope);
      return sim::Reply::ok(R"({"Name":"thing","extra":[1,2]})");
    });
    ASSERT_TRUE(server_->start("127.0.0.1:0"));
    client_ = std::make_unique<ostrel::Client>(server_->address(), testKey(7));
  }
  // Passes the server a fresh Switches holding only this reply for path.
  void canned(const std::string& path, sim::Reply r) {
    sim::Switches s;
    s.canned[path] = std::move(r);
    server_->setSwitches(s);
  }
  base::Context ctx() { return base::Context::background(); }

  std::unique_ptr<sim::Server> server_;
  std::unique_ptr<ostrel::Client> client_;
};

// WithRawBody captures the answer's body text while RecordDest decodes it into t, and one call
// fills both.
TEST_F(ClientTest, EnvelopesAndRawBody) {
  std::string raw;
  auto c = ostrel::WithRawBody(ctx(), &raw);
  Thing t;
  ostrel::RecordDest dest(t);
  ostrel::call plain{"GET", "/v1/thing", {}, std::nullopt, 10s};
  ASSERT_TRUE(client_->do_(c, plain, &dest));
  // The default reply spells the key "Name", and this expects from_json's lookup of "name" to find
  // it.
  EXPECT_EQ(t.name, "thing");
  EXPECT_EQ(raw, R"({"Name":"thing","extra":[1,2]})");
  ostrel::call full{"POST", "/v1/x", {{"b", "2"}, {"a", "<&>"}}, R"({ "n": 1e3, "s": "<" })", 10s};
  ASSERT_TRUE(client_->do_(c, full, nullptr));
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].envelope, R"({"method":"GET","path":"/v1/thing"})");
  EXPECT_EQ(reqs[1].envelope,
            R"({"method":"POST","path":"/v1/x","query":{"a":"\u003c\u0026\u003e","b":"2"},"body":{"n":1e3,"s":"\u003c"}})");
}

// 204 and a null body succeed without decoding, and "Status" is accepted in place of "status". A
// 3xx status is unexpected, and a 5xx without an error object gives only the number. An error
// object gives "code: message", or the code alone. Status 0, a missing or string status, a
// non-object error and text that is not JSON are all malformed.
TEST_F(ClientTest, StatusesAndAPIErrors) {
  struct Case {
    std::string envelope;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {R"({"status":204})", ""},
      {R"({"Status":200,"body":null})", ""},
      {R"({"status":302})", "ostrel: unexpected status 302 from Ostrel"},
      {R"({"status":500})", "ostrel: status 500"},
      {R"({"status":404,"error":{"code":"not_found","message":"no profile 9"}})", "ostrel: not_found: no profile 9"},
      {R"({"status":409,"error":{"code":"busy"}})", "ostrel: busy"},
      {R"({"status":0})", "ostrel: malformed response from Ostrel"},
      {R"({"body":{}})", "ostrel: malformed response from Ostrel"},
      {R"({"status":"200"})", "ostrel: malformed response from Ostrel"},
      {R"({"status":200,"error":"x"})", "ostrel: malformed response from Ostrel"},
      {"not json", "ostrel: malformed response from Ostrel"},
  };
  for (const auto& tc : cases) {
    sim::Reply r;
    r.raw_envelope = tc.envelope;
    canned("/v1/x", r);
    // A fresh Thing each round, so the "unset" check reflects only this case.
    Thing t;
    ostrel::RecordDest dest(t);
    auto st = client_->do_(ctx(), {"GET", "/v1/x", {}, std::nullopt, 10s}, &dest);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.envelope << ": " << st.error().text();
      EXPECT_EQ(t.name, "unset");
    } else {
      ASSERT_FALSE(st) << tc.envelope;
      EXPECT_EQ(st.error().text(), tc.error);
    }
  }
  sim::Reply r;
  r.raw_envelope = R"({"status":422,"error":{"code":"invalid_archive","message":"bad"}})";
  canned("/v1/x", r);
  auto st = client_->do_(ctx(), {"GET", "/v1/x", {}, std::nullopt, 10s}, nullptr);
  ASSERT_FALSE(st);
  // Beyond the text, the error can be recovered as an APIError that holds the status and code from
  // the envelope.
  const auto* api = st.error().as<ostrel::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 422);
  EXPECT_EQ(api->Code, "invalid_archive");
}

// Send returns the status and the body text exactly as received, spaces included; a null body
// becomes an empty string.
TEST_F(ClientTest, SendKeepsStatusAndBody) {
  sim::Reply r;
  r.raw_envelope = R"({"status":201,"body":{"a": 1}})";
  canned("/v1/x", r);
  auto resp = client_->Send(ctx(), "PUT", "/v1/x", {}, std::nullopt);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, R"({"a": 1})");
  r.raw_envelope = R"({"status":200,"body":null})";
  canned("/v1/x", r);
  EXPECT_EQ(client_->Send(ctx(), "GET", "/v1/x", {}, std::nullopt)->Body, "");
}

// A path must start with "/" and have no "?" or "#", and it must not be empty; each is rejected
// before dialing, so the server sees no connection.
TEST_F(ClientTest, InvalidPathsMakeNoConnection) {
  for (const char* path : {"v1/status", "/v1/status?x=1", "/v1#frag", ""}) {
    auto resp = client_->Send(ctx(), "GET", path, {}, std::nullopt);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), fmt::format("ostrel: invalid path \"{}\": want a path such as "
                                               "/v1/status, without a query string", path));
  }
  EXPECT_EQ(server_->connections(), 0);
}

// around is the envelope size with a 2-byte body. Replacing the body with quotes around
// 1048560-around x's grows the envelope by exactly 1048560-around bytes, to 1048560, which is
// accepted. One more x gives 1048561 bytes, rejected as kTooLarge without connecting.
TEST_F(ClientTest, EnvelopeSizeLimit) {
  ostrel::call at{"POST", "/v1/echo", {}, "\"\"", 10s};
  std::size_t around = at.encode()->size();
  at.body = "\"" + std::string(1048560 - around, 'x') + "\"";
  ASSERT_EQ(at.encode()->size(), 1048560u);
  ASSERT_TRUE(client_->do_(ctx(), at, nullptr));
  at.body = "\"" + std::string(1048561 - around, 'x') + "\"";
  int before = server_->connections();
  auto st = client_->do_(ctx(), at, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ostrel::wire::kTooLarge));
  EXPECT_EQ(st.error().text(), "ostrel: request of 1048561 bytes: wire: message too large for a frame");
  EXPECT_EQ(server_->connections(), before);
}

// Port 1 on loopback refuses the connection, so the error is a NetError from the dial step. A
// server that closes right after the handshake yields kConnClosed.
TEST_F(ClientTest, RefusedAndClosedConnections) {
  ostrel::Client nobody("127.0.0.1:1", testKey(7));
  auto st = nobody.do_(ctx(), {"GET", "/v1/status", {}, std::nullopt, 10s}, nullptr);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().as<base::NetError>(), nullptr);
  EXPECT_EQ(st.error().as<base::NetError>()->op, "dial");
  EXPECT_EQ(st.error().text(), "ostrel: dial tcp 127.0.0.1:1: connect: connection refused");

  sim::Switches s;
  s.close_after_handshake = true;
  server_->setSwitches(s);
  st = client_->do_(ctx(), {"GET", "/v1/status", {}, std::nullopt, 10s}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ostrel::kConnClosed));
}

// Each attempt with the mismatched key ends with the connection closed; after five, the server
// refuses this address even for the correct key.
TEST_F(ClientTest, WrongKeyAndRefusalAfterFiveFailures) {
  ostrel::Client wrong(server_->address(), testKey(8));
  for (int i = 0; i < 5; i++) {
    auto st = wrong.do_(ctx(), {"GET", "/v1/status", {}, std::nullopt, 10s}, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ostrel::kConnClosed));
  }
  // Now even the right key is refused from this address.
  auto st = client_->do_(ctx(), {"GET", "/v1/status", {}, std::nullopt, 10s}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ostrel::kConnClosed));
}

// The server holds its answer for 10s, the context is cancelled at 50ms, and the call must return
// well before 5s. A 100ms timeout must instead report that the deadline was exceeded.
TEST_F(ClientTest, CancellationEndsABlockedReadAtOnce) {
  sim::Switches s;
  s.delay = 10s;
  server_->setSwitches(s);
  auto [c, cancel] = base::with_cancel(ctx());
  // The init-capture copies cancel into the thread because a structured binding cannot be captured
  // directly before C++20.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = client_->do_(c, {"GET", "/v1/status", {}, std::nullopt, 10s}, nullptr);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ostrel: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto [d, cancel_d] = base::with_timeout(ctx(), 100ms);
  st = client_->do_(d, {"GET", "/v1/status", {}, std::nullopt, 10s}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ostrel: context deadline exceeded");
}

// An answer is first awaited by asking again for a few microseconds; one
// that takes longer is then waited for, under the request's deadline.
TEST_F(ClientTest, LateAnswersAreWaitedFor) {
  // A 30ms delay outlasts the brief re-asking, so both the one-off Send and two calls on a session
  // must get their answers through the deadline-bound wait.
  sim::Switches s;
  s.delay = 30ms;
  server_->setSwitches(s);
  auto resp = client_->Send(ctx(), "GET", "/v1/status", {}, std::nullopt);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->Status, 200);

  auto [d, cancel] = base::with_timeout(ctx(), 2s);
  auto session = client_->Dial(d);
  ASSERT_TRUE(session) << session.error().text();
  for (int i = 0; i < 2; i++) {
    auto st = (*session)->do_(d, {"GET", "/v1/status", {}, std::nullopt, 10s}, nullptr);
    ASSERT_TRUE(st) << st.error().text();
  }
}

// bound gives a context without a deadline one 180s out when called with 120s, and leaves an
// existing deadline unchanged. timeoutFor is empty without a deadline. Otherwise it returns the
// remaining seconds minus two, rounded down, at least 1 and at most 300: 45000ms leaves just under
// 45s, so 42.99 becomes 42.
TEST(Transport, BoundAndTimeoutFor) {
  auto b = ostrel::bound(base::Context::background(), 120s);
  ASSERT_TRUE(b.deadline());
  auto left = *b.deadline() - base::Clock::now();
  EXPECT_GT(left, 179s);
  EXPECT_LE(left, 180s);
  auto [withDeadline, c2] = base::with_timeout(base::Context::background(), 45s);
  EXPECT_EQ(ostrel::bound(withDeadline, 120s).deadline(), withDeadline.deadline());

  EXPECT_FALSE(ostrel::timeoutFor(base::Context::background()));
  struct Case {
    std::chrono::milliseconds left;
    long long want;
  };
  for (auto [ms, want] : {Case{45000ms, 42}, Case{2500ms, 1}, Case{1000ms, 1}, Case{3600000ms, 300}}) {
    auto [t, c3] = base::with_timeout(base::Context::background(), ms);
    EXPECT_EQ(ostrel::timeoutFor(t), want) << ms.count();
  }
}

// Three calls share one connection. An API error leaves the session usable. After Close, calls
// fail with "session closed", and a second Close still succeeds.
TEST_F(ClientTest, SessionLifecycle) {
  auto session = client_->Dial(ctx());
  ASSERT_TRUE(session);
  auto& s = **session;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(s.do_(ctx(), {"GET", "/v1/a", {}, std::nullopt, 10s}, nullptr));
  EXPECT_EQ(server_->connections(), 1);

  // An API error does not poison the session.
  canned("/v1/missing", sim::Reply::error(404, "not_found", "no"));
  EXPECT_FALSE(s.do_(ctx(), {"GET", "/v1/missing", {}, std::nullopt, 10s}, nullptr));
  EXPECT_TRUE(s.do_(ctx(), {"GET", "/v1/a", {}, std::nullopt, 10s}, nullptr));

  ASSERT_TRUE(s.Close());
  auto st = s.do_(ctx(), {"GET", "/v1/a", {}, std::nullopt, 10s}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ostrel: session closed: use of closed network connection");
  EXPECT_TRUE(s.Close());
}

// The server closes after its first answer, so the second call fails with EOF. From then on the
// session refuses calls with an error naming the earlier failure, while Close still succeeds.
TEST_F(ClientTest, LostSessionIsPoisoned) {
  sim::Switches sw;
  sw.close_after_answers = 1;
  server_->setSwitches(sw);
  auto session = client_->Dial(ctx());
  ASSERT_TRUE(session);
  auto& s = **session;
  ASSERT_TRUE(s.do_(ctx(), {"GET", "/v1/a", {}, std::nullopt, 10s}, nullptr));
  auto lost = s.do_(ctx(), {"GET", "/v1/a", {}, std::nullopt, 10s}, nullptr);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "ostrel: connection lost: EOF");
  auto again = s.do_(ctx(), {"GET", "/v1/a", {}, std::nullopt, 10s}, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "ostrel: session closed after an earlier error: use of closed network connection");
  EXPECT_TRUE(s.Close());
}

}  // namespace
