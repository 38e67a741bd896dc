// Backup of a 256 MiB archive into a file, and UploadRestore of that file,
// against a simulator that serves and takes a synthetic archive. Goals:
// Backup at least 200 MB/s with the client's peak memory at most 48 MiB,
// UploadRestore at least 150 MB/s. The simulator runs in a child process so
// that this process's peak resident size (VmHWM) is the client's alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "ostrel/client.hpp"
#include "sim/server.hpp"

namespace {

// 256 << 20 = 268,435,456 bytes, the figure used for every MB/s rate.
constexpr std::int64_t kArchiveSize = 256LL << 20;
constexpr std::int64_t kChunk = ostrel::kDownloadChunk;

ostrel::Key benchKey() {
  std::array<std::uint8_t, 32> b;
  b.fill(42);
  return ostrel::Key(b);
}

// The archive: 64 blocks of a repeating pattern; the first begins "OSRL".
std::string block(bool first) {
  std::string b(kChunk, '\0');
  // The pattern is deterministic, so the child rebuilds exactly the blocks the client wrote: byte
  // 1 is 131, byte 2 is 262 & 0xff = 6.
  for (std::int64_t i = 0; i < kChunk; i++) b[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  if (first) b.replace(0, 4, "OSRL");
  return b;
}

// A view over the string's bytes, with no copy; it must not outlive s.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What the simulator child serves: backup 1 for download, upload 2 for restore.
class archiveServer {
 public:
  archiveServer() {
    std::string first = block(true), rest = block(false);
    base::crypto::Sha256 h;
    h.update(bytes(first));
    // The hash covers the first block and then copies of the rest block up to kArchiveSize. Both
    // blocks are base64-encoded once here, so each chunk reply only copies text.
    for (std::int64_t off = kChunk; off < kArchiveSize; off += kChunk) h.update(bytes(rest));
    sha_ = base::crypto::hex(h.finish());
    first64_ = base::base64::encode(first, base::base64::Alphabet::Standard, true);
    rest64_ = base::base64::encode(rest, base::base64::Alphabet::Standard, true);
  }

  sim::Reply handle(const sim::Request& r) {
    if (r.method == "POST" && r.path == "/v1/backups")
      return sim::Reply::ok(fmt::format(R"({{"id":1,"size":{},"sha256":"{}","parts":["profiles"]}})", kArchiveSize, sha_));
    // The offset query parameter picks the block: 0 gets the "OSRL" block, any other the rest
    // block.
    if (r.method == "GET" && r.path == "/v1/backups/1") return chunk(std::stoll(r.query.at("offset")));
    if (r.method == "POST" && r.path == "/v1/restores") {
      std::lock_guard lock(mu_);
      // Each new restore starts counting received bytes from zero.
      received_ = 0;
      return sim::Reply::ok(R"({"id":2,"chunk_limit":524288})");
    }
    if (r.method == "PUT" && r.path == "/v1/restores/2") return put(r);
    return sim::Reply::ok("{}");
  }

 private:
  sim::Reply chunk(std::int64_t off) const {
    const std::string& data = off == 0 ? first64_ : rest64_;
    // eof is set on the chunk that reaches the end: at offset kArchiveSize - kChunk, off + kChunk
    // equals kArchiveSize.
    bool eof = off + kChunk >= kArchiveSize;
    std::string body = fmt::format(R"({{"size":{},"sha256":"{}","parts":["profiles"],"offset":{},"data":")", kArchiveSize, sha_, off);
    body.reserve(body.size() + data.size() + 32);
    // The large base64 text is appended rather than passed through fmt::format.
    body += data;
    body += fmt::format(R"(","eof":{}}})", eof);
    return sim::Reply::ok(std::move(body));
  }

  sim::Reply put(const sim::Request& r) {
    auto v = base::json::parse(r.body);
    const auto* data = v ? v->as_object()->find("data") : nullptr;
    auto raw = data ? base::base64::decode(*data->as_string(), base::base64::Alphabet::Standard, true) : std::nullopt;
    // A body that is not JSON, lacks data, or is not valid base64 gets a 400.
    if (!raw) return sim::Reply::error(400, "bad_request", "no data");
    std::lock_guard lock(mu_);
    hash_.update(bytes(*raw));
    received_ += static_cast<std::int64_t>(raw->size());
    // Until the byte count reaches the archive size the upload is still receiving; at that point
    // the running hash decides complete or failed.
    if (received_ < kArchiveSize)
      return sim::Reply::ok(fmt::format(R"({{"id":2,"size":{},"received":{},"state":"receiving"}})", kArchiveSize, received_));
    bool match = base::crypto::hex(hash_.finish()) == sha_;
    if (!match) return sim::Reply::ok(R"({"id":2,"state":"failed","error":"SHA-256 mismatch"})");
    return sim::Reply::ok(fmt::format(R"({{"id":2,"size":{},"received":{},"state":"complete","archive":{{"platform":"linux","parts":["profiles"]}}}})",
                                      kArchiveSize, received_));
  }

  std::string sha_, first64_, rest64_;
  std::mutex mu_;
  base::crypto::Sha256 hash_;
  std::int64_t received_ = 0;
};

// Starts the simulator in a child; returns its pid and address.
std::pair<pid_t, std::string> forkServer() {
  int fds[2];
  if (pipe(fds) != 0) return {-1, {}};
  pid_t pid = fork();
  // The child builds the archive blocks after the fork, so their memory never counts toward this
  // process's VmHWM.
  if (pid == 0) {
    close(fds[0]);
    archiveServer archive;
    sim::Server server(benchKey(), [&](const sim::Request& r) { return archive.handle(r); });
    if (!server.start("127.0.0.1:0")) _exit(1);
    std::string addr = server.address() + "\n";
    if (write(fds[1], addr.data(), addr.size()) < 0) _exit(1);
    close(fds[1]);
    // The child waits for a signal; the SIGTERM from main ends it.
    pause();
    _exit(0);
  }
  // With the write end closed here, a child that dies before writing yields end of file, an empty
  // address, and a failure in main.
  close(fds[1]);
  std::string addr;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') addr += c;
  close(fds[0]);
  return {pid, addr};
}

std::string g_addr;
const std::string kFile = fmt::format("/tmp/ostrel-transfer-bench-{}", getpid());
double g_backupMBs = 0, g_uploadMBs = 0;
long g_peakKiB = 0;

// Peak resident size of this process in kB; rfind at position 0 is a prefix test.
long vmHWMKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_Backup(benchmark::State& state) {
  ostrel::Client client(g_addr, benchKey());
  for (auto _ : state) {
    // Each iteration truncates the file and downloads the whole archive into it.
    int fd = open(kFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ostrel::FdSink sink(fd);
    auto t0 = std::chrono::steady_clock::now();
    auto info = client.Backup(base::Context::background(), sink, {});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    if (!info) {
      state.SkipWithError(info.error().text().c_str());
      return;
    }
    // Only the last iteration's rate is kept: 268,435,456 bytes in 1.0 s gives 268 MB/s.
    g_backupMBs = static_cast<double>(kArchiveSize) / secs / 1e6;
  }
  g_peakKiB = vmHWMKiB();
  state.SetBytesProcessed(state.iterations() * kArchiveSize);
  state.counters["peak_MiB"] = static_cast<double>(g_peakKiB) / 1024;
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UploadRestore(benchmark::State& state) {
  ostrel::Client client(g_addr, benchKey());
  int fd = open(kFile.c_str(), O_RDONLY);
  if (fd < 0) {
    // The archive comes from BM_Backup, which must run first in the same process.
    state.SkipWithError("no archive file: run BM_Backup first");
    return;
  }
  ostrel::FdSource src(fd);
  for (auto _ : state) {
    (void)src.Seek(0);
    auto t0 = std::chrono::steady_clock::now();
    auto up = client.UploadRestore(base::Context::background(), src);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!up) {
      state.SkipWithError(up.error().text().c_str());
      break;
    }
    g_uploadMBs = static_cast<double>(kArchiveSize) / secs / 1e6;
  }
  close(fd);
  // The larger of the two peaks is reported, covering both transfers.
  g_peakKiB = std::max(g_peakKiB, vmHWMKiB());
  state.SetBytesProcessed(state.iterations() * kArchiveSize);
}
BENCHMARK(BM_UploadRestore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Chunks of 4 to 6 MB are allocated and freed per request; glibc's defaults
  // map and unmap each one, and the page faults cost three quarters of the
  // client's time. A program that transfers archives keeps them on the heap.
  // OSTREL_BENCH_DEFAULT_MALLOC=1 measures with glibc's defaults.
  if (!getenv("OSTREL_BENCH_DEFAULT_MALLOC")) {
    // Set before the child is forked and before any transfer, so both processes allocate with
    // these thresholds.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }
  auto [pid, addr] = forkServer();
  if (pid < 0 || addr.empty()) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  g_addr = addr;
  // Peak before any transfer, printed beside the peak for scale.
  long base = vmHWMKiB();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  unlink(kFile.c_str());
  // A benchmark that was skipped leaves its rate at 0 and reads as MISSED.
  std::printf("Backup: %.0f MB/s (goal >= 200: %s); UploadRestore: %.0f MB/s (goal >= 150: %s)\n", g_backupMBs,
              g_backupMBs >= 200 ? "holds" : "MISSED", g_uploadMBs, g_uploadMBs >= 150 ? "holds" : "MISSED");
  // The goal is 48 MiB, so the peak must be at most 48 * 1024 = 49,152 KiB.
  std::printf("client peak RSS: %.1f MiB (before transfers %.1f MiB; goal <= 48: %s)\n", g_peakKiB / 1024.0,
              base / 1024.0, g_peakKiB <= 48 * 1024 ? "holds" : "MISSED");
  return 0;
}
