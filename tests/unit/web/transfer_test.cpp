// The transfer endpoints' own pieces, and the faults a process test cannot
// make: an upload that stalls (with a short idle time) and a disk that
// refuses the archive (a file-size limit on this process).

#include "web/transfer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "temp_dir.hpp"
#include "web/server.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Transfer, DownloadNameIsLocalTime) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 2025-03-14 08:15:02 UTC is 09:15:02 in Berlin.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1741940102));
  EXPECT_EQ(web::downloadName(t), "ostrel-backup-20250314-091502.ostbackup");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Transfer, BackupParts) {
  const std::pair<const char*, std::optional<std::vector<std::string>>> cases[] = {
      {"{}", std::vector<std::string>{"keep"}},
      {R"({"parts":null})", std::vector<std::string>{"keep"}},
      {R"({"parts":[]})", std::vector<std::string>{}},
      {R"({"PARTS":["settings","profiles"]})", std::vector<std::string>{"settings", "profiles"}},
      {R"({"parts":"settings"})", std::nullopt},
      {R"({"parts":["settings",1]})", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    std::vector<std::string> parts{"keep"};
    auto v = base::json::parse(body);
    ASSERT_TRUE(v && v->as_object()) << body;
    bool ok = web::backupParts(*v->as_object(), parts);
    EXPECT_EQ(ok, want.has_value()) << body;
    if (want) {
      EXPECT_EQ(parts, *want) << body;
    }
  }
}

TEST(Transfer, AFailedWriteSaysWriteAndKeepsItsCause) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  web::fileWriter w(fd);
  const std::uint8_t data[3] = {1, 2, 3};
  auto st = w.Write(data);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(web::errWrite));
  EXPECT_EQ(st.error().text(), "write: " + base::sys_error(EBADF).text());
  ASSERT_NE(st.error().as<base::SysError>(), nullptr);
  EXPECT_EQ(st.error().as<base::SysError>()->code, EBADF);
  EXPECT_EQ(w.written(), 0);
}

// An API whose every call fails: these uploads never get that far.
class downAPI final : public ostrel::Requester {
 public:
  base::Status do_(const base::Context&, const ostrel::call&, ostrel::Dest*) override {
    return base::fail(base::Error("ostrel: dial tcp 127.0.0.1:9: connect: connection refused"));
  }
};

// The gateway in this process, plain HTTP on a loopback port, signed in.
class liveGateway {
 public:
  explicit liveGateway(web::timing t) {
    std::ofstream(dir_.path() + "/password") << "correct horse battery staple\n";
    web::Config cfg;
    cfg.Ostrel = std::make_shared<downAPI>();
    cfg.OstrelAddr = "127.0.0.1:9";
    cfg.Version = "test";
    cfg.StateDir = dir_.path() + "/state";
    cfg.PasswordFile = dir_.path() + "/password";
    cfg.times = t;
    int fd = listenLoopback();
    cfg.Listen = "127.0.0.1:" + std::to_string(port_);
    auto s = web::Server::New(std::move(cfg));
    if (!s) throw std::runtime_error(s.error().text());
    server_ = std::move(*s);
    std::tie(ctx_, stop_) = base::with_cancel(base::Context::background());
    serving_ = std::thread([this, fd] { (void)server_->Serve(ctx_, fd); });
    signIn();
  }
  ~liveGateway() {
    stop_();
    serving_.join();
  }

  std::string stateDir() const { return dir_.path() + "/state"; }
  int connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect");
    return fd;
  }
  // A request head with the session, for a body of `length` bytes.
  std::string head(const std::string& target, std::uint64_t length) const {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nCookie: " + cookie_ + "\r\nX-CSRF-Token: " + csrf_ +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  static void send(int fd, const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // The answer, until the server closes or `limit` passes.
  static std::string answer(int fd, std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char b[4096];
    for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) {
      out.append(b, static_cast<std::size_t>(n));
      auto end = out.find("\r\n\r\n");
      std::smatch m;
      if (end != std::string::npos &&
          std::regex_search(out, m, std::regex("Content-Length: (\\d+)")) &&
          out.size() >= end + 4 + std::stoul(m[1]))
        break;
    }
    return out;
  }
  bool noTempFiles() const {
    for (const auto& e : fs::directory_iterator(stateDir())) {
      auto name = e.path().filename().string();
      if (name.starts_with(".restore-") || name.starts_with(".backup-")) return false;
    }
    return true;
  }

 private:
  int listenLoopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return fd;
  }
  void signIn() {
    int fd = connect();
    std::string body = R"({"password":"correct horse battery staple"})";
    send(fd, "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string a = answer(fd, 10s);
    ::close(fd);
    std::smatch m;
    if (std::regex_search(a, m, std::regex("Set-Cookie: (ostrel_web=[^;]+)"))) cookie_ = m[1];
    if (std::regex_search(a, m, std::regex("\"csrf\":\"([^\"]+)\""))) csrf_ = m[1];
    if (cookie_.empty() || csrf_.empty()) throw std::runtime_error("sign-in failed: " + a);
  }

  webtest::TempDir dir_;
  int port_ = 0;
  std::string cookie_, csrf_;
  std::unique_ptr<web::Server> server_;
  base::Context ctx_ = base::Context::background();
  base::CancelFunc stop_;
  std::thread serving_;
};

TEST(TransferFaults, AStalledUploadTimesOut) {
  web::timing t;
  t.upload_idle = 300ms;
  liveGateway gw(t);
  int fd = gw.connect();
  liveGateway::send(fd, gw.head("/api/restore", 1 << 20) + std::string(100000, 'x'));
  auto start = std::chrono::steady_clock::now();
  std::string a = liveGateway::answer(fd, 5s);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(a.starts_with("HTTP/1.1 408")) << a;
  EXPECT_NE(
      a.find(R"({"error":{"code":"request_timeout","message":"The body did not arrive in time"}})"),
      std::string::npos)
      << a;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(gw.noTempFiles());
}

// A full disk as this process can make it: a limit on the size of the files
// it writes (and SIGXFSZ ignored, so that the write fails instead).
TEST(TransferFaults, ADiskThatRefusesTheArchive) {
  liveGateway gw(web::timing{});
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 256 << 10;
  ::setrlimit(RLIMIT_FSIZE, &small);
  int fd = gw.connect();
  liveGateway::send(fd, gw.head("/api/restore", 4 << 20) + std::string(4 << 20, 'x'));
  std::string a = liveGateway::answer(fd, 10s);
  ::close(fd);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_TRUE(a.starts_with("HTTP/1.1 500")) << a;
  EXPECT_NE(a.find("\"Could not store the archive: write: " + base::sys_error(EFBIG).text() + "\""),
            std::string::npos)
      << a;
  EXPECT_TRUE(gw.noTempFiles());
}

}  // namespace
