// The gateway's backup and restore endpoints as a process against the
// simulator, with curl over HTTP/1.1 and HTTP/2 and raw sockets for the
// uploads that stop half-way: what reaches Ostrel, what the browser gets,
// and that no temporary file outlives its request.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "gateway.hpp"

namespace {

using namespace std::chrono_literals;
using testing_proc::connectFrom;
using testing_proc::Gateway;
using testing_proc::member;
using testing_proc::Reply;
using testing_proc::Signin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// 3 << 20 is 3 MiB, 3145728 bytes: the size of every backup the simulator serves in this suite.
constexpr std::uint64_t kArchive = 3 << 20;

// Simulator options giving each backup kArchive bytes, with backup_pending set to zero.
sim::ModelOptions bigBackups() {
  sim::ModelOptions o;
  o.backup_size = kArchive;
  o.backup_pending = 0ms;
  return o;
}

class Transfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // The temporary files of transfers in the state directory.
  static std::vector<std::string> leftovers(const Gateway& gw) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(gw.state())) {
      auto name = e.path().filename().string();
      if (name.starts_with(".backup-") || name.starts_with(".restore-")) out.push_back(name);
    }
    return out;
  }
  // Handlers end a moment after their client: wait for their files to go.
  static bool cleanWithin(const Gateway& gw, std::chrono::milliseconds limit) {
    // Polls every 20 ms until the limit. One last check after the deadline still counts a cleanup
    // that lands at the end.
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
      if (leftovers(gw).empty()) return true;
    return leftovers(gw).empty();
  }
  // Returns the simulator's recorded requests with this method and path, then clears the whole
  // log. Each call therefore sees only requests made since the previous call; empty arguments just
  // clear the log.
  std::vector<sim::Request> forwarded(const std::string& method, const std::string& path) {
    std::vector<sim::Request> out;
    for (auto& r : sim.server().requests())
      if (r.method == method && r.path == path) out.push_back(r);
    sim.server().clearRequests();
    return out;
  }

  // A raw HTTP/1.1 upload to /api/restore that sends its head and `sent`
  // bytes of a body of `length`, then keeps the connection as it is.
  static int startUpload(const Gateway& gw, const Signin& s, std::uint64_t length,
                         std::size_t sent) {
    // The head carries the session cookie, the CSRF token and the declared Content-Length,
    // followed by sent bytes of 'x'.
    int fd = connectFrom("127.0.0.1", gw.port());
    std::string head =
        "POST /api/restore HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gw.port()) +
        "\r\nCookie: " + s.cookie + "\r\nX-CSRF-Token: " + s.csrf +
        "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    std::string data = head + std::string(sent, 'x');
    // Repeats send until everything is out, since send may take only part. MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE, and an error or zero return stops the loop.
    for (std::size_t off = 0; off < data.size();) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    return fd;
  }
  // Reads until recv returns 0 or fails; SO_RCVTIMEO bounds each wait.
  static std::string readAll(int fd, std::chrono::milliseconds limit) {
    std::string out;
    timeval tv{0, static_cast<suseconds_t>(limit.count() * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[4096];
    for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;)
      out.append(b, static_cast<std::size_t>(n));
    return out;
  }

  // Built from bigBackups, so every backup in this suite is kArchive bytes.
  testing_proc::SimFixture sim{bigBackups()};
};

TEST_F(Transfer, BackupDownloadsTheArchive) {
  Gateway gw(sim, {"--tls", "on"});
  Signin s = gw.signIn();
  std::string file = sim.dir() + "/archive.ostbackup";
  struct Case {
    std::vector<std::string> body;
    std::string parts;  // the request body that reached Ostrel
  };
  // An empty POST, a whitespace body and parts null must all forward no parts field. The key
  // spelled Parts must still be forwarded as parts with its list.
  const Case cases[] = {
      {{"-X", "POST"}, ""},
      {{"--data-binary", "  \n"}, ""},
      {{"--data-binary", R"({"parts":null})"}, ""},
      {{"--data-binary", R"({"Parts":["settings","profiles"]})"},
       R"({"parts":["settings","profiles"]})"},
  };
  for (const char* proto : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      // With --no-include and -D, curl writes the headers to their own file and only the archive
      // goes to file.
      std::vector<std::string> args{proto, "--no-include", "-D", sim.dir() + "/head", "-o", file};
      args.insert(args.end(), c.body.begin(), c.body.end());
      gw.curl(Gateway::with(s, args), "/api/backup");
      std::ifstream h(sim.dir() + "/head");
      std::string head((std::istreambuf_iterator<char>(h)), {});
      EXPECT_NE(head.find(" 200"), std::string::npos) << proto << head;
      // A Reply holding only the saved head, so its header lookup can be used.
      Reply r;
      r.head = head;
      EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
      EXPECT_TRUE(std::regex_match(
          r.header("Content-Disposition"),
          std::regex(R"(attachment; filename="ostrel-backup-\d{8}-\d{6}\.ostbackup")")))
          << r.header("Content-Disposition");
      EXPECT_EQ(r.header("Content-Length"), std::to_string(kArchive));
      EXPECT_EQ(fs::file_size(file), kArchive);
      std::ifstream a(file, std::ios::binary);
      char magic[4] = {};
      a.read(magic, 4);
      // The archive must begin with the four magic bytes.
      EXPECT_EQ(std::string(magic, 4), "OSRL");
      auto sent = forwarded("POST", "/v1/backups");
      // Each download makes exactly one backup request to the simulator.
      ASSERT_EQ(sent.size(), 1U);
      if (c.parts.empty())
        EXPECT_EQ(sent[0].body.find("parts"), std::string::npos) << sent[0].body;
      else
        EXPECT_NE(sent[0].body.find(c.parts.substr(1, c.parts.size() - 2)), std::string::npos)
            << sent[0].body;
      EXPECT_TRUE(cleanWithin(gw, 2s));
    }
  }
}

TEST_F(Transfer, BackupFailures) {
  Gateway gw(sim);
  Signin s = gw.signIn();
  // parts given as a string instead of a list is rejected with 400.
  Reply notObject =
      gw.curl(Gateway::with(s, {"--data-binary", R"({"parts":"all"})"}), "/api/backup");
  EXPECT_EQ(notObject.status, 400);
  EXPECT_EQ(member(notObject.body, "message"), "The body is not the expected JSON object");
  Reply get = gw.curl(Gateway::with(s), "/api/backup");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("Allow"), "POST");
  // The simulator's refusal must come back to the browser with the same status and error body.
  sim.reply("POST /v1/backups", sim::Reply::error(403, "forbidden", "the key lacks admin rights"));
  Reply refused = gw.curl(Gateway::with(s, {"-X", "POST"}), "/api/backup");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"forbidden","message":"the key lacks admin rights"}})");
  // A refused backup must not go on to fetch backup 1.
  EXPECT_TRUE(forwarded("GET", "/v1/backups/1").empty());
  EXPECT_TRUE(cleanWithin(gw, 2s));
}

TEST_F(Transfer, ABrowserThatLeavesMidDownloadLeavesNoFile) {
  Gateway gw(sim);
  Signin s = gw.signIn();
  // 3 MiB at 256 KiB/s: gone well before the end.
  Reply cut = gw.curl(Gateway::with(s, {"-X", "POST", "--limit-rate", "256K", "--max-time", "1",
                                        "-o", "/dev/null"}),
                      "/api/backup");
  // --max-time 1 stops curl after one second, about 256 KiB of the 3 MiB. The full archive would
  // take 12 s at this rate.
  EXPECT_LT(cut.took, 2s);
  EXPECT_TRUE(cleanWithin(gw, 3s)) << leftovers(gw).size();
  // Its slots came back before the download began.
  Reply next = gw.curl(Gateway::with(s, {"-X", "POST", "-o", "/dev/null", "-w", "%{http_code}"}),
                       "/api/backup");
  // A second full backup succeeds afterwards.
  EXPECT_NE(next.head.find("200"), std::string::npos) << next.head;
}

TEST_F(Transfer, RestoreUploadsAndAnswersTheInspectedUpload) {
  Gateway gw(sim, {"--tls", "on"});
  Signin s = gw.signIn();
  std::string archive = sim.dir() + "/archive.ostbackup";
  // Downloads a real archive to upload back.
  gw.curl(Gateway::with(s, {"--no-include", "-X", "POST", "-o", archive}), "/api/backup");
  ASSERT_EQ(fs::file_size(archive), kArchive);
  std::ofstream(sim.dir() + "/junk") << "not an archive";
  for (const char* proto : {"--http1.1", "--http2"}) {
    // The empty Expect header keeps curl from waiting for 100-continue, so the body is sent
    // straight away.
    Reply ok = gw.curl(Gateway::with(s, {proto, "-H", "Expect:", "--data-binary", "@" + archive}),
                       "/api/restore");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(member(ok.body, "state"), "complete") << ok.body;
    EXPECT_NE(ok.body.find("\"size\":" + std::to_string(kArchive)), std::string::npos) << ok.body;
    EXPECT_NE(ok.body.find("\"archive\":{"), std::string::npos) << ok.body;

    // Clears the log so the next check sees only the empty upload.
    forwarded("", "");
    Reply empty = gw.curl(Gateway::with(s, {proto, "-X", "POST"}), "/api/restore");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"error":{"code":"bad_request","message":"The archive is empty"}})");
    // An empty archive is refused before any restore request reaches the simulator.
    EXPECT_TRUE(forwarded("POST", "/v1/restores").empty());
    Reply junk = gw.curl(Gateway::with(s, {proto, "--data-binary", "@" + sim.dir() + "/junk"}),
                         "/api/restore");
    // Content that is not an archive gets 422 with code invalid_archive.
    EXPECT_EQ(junk.status, 422) << junk.body;
    EXPECT_EQ(member(junk.body, "code"), "invalid_archive");
    EXPECT_TRUE(cleanWithin(gw, 2s));
  }
}

TEST_F(Transfer, OneUploadAtATime) {
  Gateway gw(sim);
  Signin s = gw.signIn();
  // Declares 1 MiB and sends 64 KiB, then stalls with the connection open.
  int first = startUpload(gw, s, 1 << 20, 64 << 10);
  std::this_thread::sleep_for(200ms);  // its handler holds the gate
  // The second is refused before any of its body is read.
  int second = startUpload(gw, s, 1 << 20, 0);
  // The second upload sends no body and must still get a full reply within 2 s.
  std::string answer = readAll(second, 2s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 409")) << answer;
  EXPECT_NE(
      answer.find(R"({"error":{"code":"busy","message":"Another archive is being uploaded"}})"),
      std::string::npos);
  // The reply asks to close the connection, since the declared body was never read.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  ::close(second);
  // The first, cut off mid-body, leaves nothing behind and frees the gate.
  ::close(first);
  // Closing the first upload mid-body must remove its temporary file within 3 s.
  EXPECT_TRUE(cleanWithin(gw, 3s));
  // A new empty upload reaches the empty-archive check instead of 409 busy, so the gate was
  // released.
  Reply after = gw.curl(Gateway::with(s, {"-X", "POST"}), "/api/restore");
  EXPECT_EQ(member(after.body, "message"), "The archive is empty");
}

TEST_F(Transfer, AnUploadOverTheLimitIsRefused) {
  Gateway gw(sim);
  Signin s = gw.signIn();
  // Declares one byte more than 512 MiB and sends no body; the refusal rests on Content-Length
  // alone.
  int fd = startUpload(gw, s, (std::uint64_t{512} << 20) + 1, 0);
  std::string answer = readAll(fd, 3s);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_NE(answer.find(R"("The body is larger than 512 MiB")"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  // Nothing was written, so no temporary file may appear.
  EXPECT_TRUE(cleanWithin(gw, 1s));
}

}  // namespace
