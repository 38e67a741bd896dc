#include "base/net.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct Pair {
  base::TcpConn dialled, accepted;
};

Pair connected() {
  auto l = base::TcpListener::listen("127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().text();
  auto d = base::TcpConn::dial(base::Context::background(), l->address());
  EXPECT_TRUE(d) << d.error().text();
  auto a = l->accept();
  EXPECT_TRUE(a) << a.error().text();
  return {std::move(*d), std::move(*a)};
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Policy {
  const char* name;
  base::Latency latency;
};
const Policy kPolicies[] = {
    {"plain", base::kPlainLatency}, {"client", base::kClientLatency}, {"server", base::kServerLatency}};

// Whatever the latency policy, on either end, a waiting read ends at its
// deadline and at once when the interrupt fires, the read right after a
// write (an answer due) included.
TEST(TcpConn, WaitsEndOnDeadlineAndInterruptUnderEveryPolicy) {
  for (const auto& policy : kPolicies) {
    for (bool dialled : {true, false}) {
      for (bool after_write : {false, true}) {
        SCOPED_TRACE(testing::Message() << policy.name << (dialled ? " dialled" : " accepted")
                                        << (after_write ? " after a write" : ""));
        Pair p = connected();
        base::TcpConn& conn = dialled ? p.dialled : p.accepted;
        conn.set_latency(policy.latency);
        std::array<std::uint8_t, 4> buf{};

        conn.set_deadline(base::Clock::now() + 30ms);
        if (after_write) {
          ASSERT_TRUE(conn.write_all(bytes("ping")));
        }
        auto start = base::Clock::now();
        auto r = conn.read(buf);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(base::kIOTimeout)) << r.error().text();
        EXPECT_GE(base::Clock::now() - start, 25ms);

        int fd = ::eventfd(0, EFD_CLOEXEC);
        conn.set_deadline(std::nullopt);
        conn.set_interrupt(fd);
        std::thread fire([fd] {
          std::this_thread::sleep_for(20ms);
          std::uint64_t one = 1;
          EXPECT_EQ(::write(fd, &one, sizeof one), 8);
        });
        // exchange() awaits its answer as read() does after a write.
        std::optional<base::Error> err;
        if (after_write) {
          if (auto s = conn.exchange(bytes("ping"), buf); !s) err = s.error();
        } else if (auto n = conn.read(buf); !n) {
          err = n.error();
        }
        fire.join();
        ::close(fd);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->is(base::kIOTimeout)) << err->text();
      }
    }
  }
}

// The tricks change how bytes are asked for, never which arrive: small
// reads (a frame's length) and large ones, in any mix, see the stream as it
// was written.
TEST(TcpConn, EveryPolicyDeliversTheStreamAsWritten) {
  std::string answer;
  for (int i = 0; i < 3000; i++) answer += static_cast<char>('a' + i % 26);
  for (const auto& client : kPolicies) {
    for (const auto& server : kPolicies) {
      SCOPED_TRACE(testing::Message() << client.name << " client, " << server.name << " server");
      Pair p = connected();
      p.dialled.set_latency(client.latency);
      p.accepted.set_latency(server.latency);
      std::thread peer([&] {
        std::array<std::uint8_t, 5> req{};
        EXPECT_TRUE(p.accepted.read_full(req));
        // Two frames in one write: a small read must not lose the second.
        std::string frames = "4:" + answer.substr(0, 4) + "9:" + answer.substr(4);
        EXPECT_TRUE(p.accepted.write_all(bytes(frames)));
      });
      std::array<std::uint8_t, 2> head{};
      std::vector<std::uint8_t> got(answer.size() + 2);
      ASSERT_TRUE(p.dialled.exchange(bytes("hello"), head));
      EXPECT_EQ(std::string(head.begin(), head.end()), "4:");
      ASSERT_TRUE(p.dialled.read_full(std::span(got).first(6)));
      ASSERT_TRUE(p.dialled.read_full(std::span(got).subspan(6)));
      peer.join();
      EXPECT_EQ(std::string(got.begin(), got.end()), answer.substr(0, 4) + "9:" + answer.substr(4));
    }
  }
}

}  // namespace
