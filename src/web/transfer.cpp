// The backup and restore endpoints: whole archives between a browser and
// Ostrel, always through a temporary file in the state directory, never
// whole in memory. The disk is used from the workers only.

#include "web/transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/files.hpp"
#include "web/body.hpp"
#include "web/http/errors.hpp"
#include "web/server.hpp"

namespace web {

namespace {

// Large enough that a worker's turn costs little per byte, small enough
// that a transfer stays a few MiB of the gateway's memory.
constexpr std::size_t kCopyChunk = 1 << 20;

// Reads at most out.size() bytes and retries when a signal interrupts the call. A return of 0
// means end of file, and any other failure becomes a system error. The read blocks, so sendFile
// runs it on a worker through pool_->run.
base::Result<std::size_t> readSome(int fd, std::span<char> out) {
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sys_error(errno));
    return static_cast<std::size_t>(n);
  }
}

// Views the same memory as unsigned bytes without copying, so the characters read from the request
// can go straight to fileWriter::Write.
std::span<const std::uint8_t> bytes(std::span<const char> s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// writeTransferError and restoreFrom test for this with is() to tell a failed write to the
// temporary file apart from an Ostrel or body failure.
const base::Error errWrite("write");

// Loops until every byte is stored, because write may accept fewer bytes than asked. For example,
// a 1 MiB span accepted as 700 KiB takes a second call for the remaining 324 KiB. written_ grows
// by each partial count and data moves past it. An interrupted call is simply retried.
base::Status fileWriter::Write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved at once, because building the message calls functions that may change it.
      int code = errno;
      return base::fail(base::Error::with(base::SysError{code},
                                          "write: " + base::sys_error(code).text(), &errWrite));
    }
    written_ += n;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::string downloadName(SysTime now) {
  // localtime_r fills a tm owned by the caller, so concurrent handlers do not share the static
  // buffer that localtime uses. The stamp is 15 characters, well inside the 32-byte buffer.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return fmt::format("ostrel-backup-{}.ostbackup", stamp);
}

// Returns false only when "parts" is present, not null, and is not an array of strings. For
// example, {"parts":["profiles",3]} fails at 3. The caller's vector is assigned only on success,
// so when the field is absent it keeps its value, which is empty in handleBackup.
bool backupParts(const base::json::Object& body, std::vector<std::string>& parts) {
  const base::json::Value* v = body.find("parts");
  if (!v || v->is_null()) return true;
  const base::json::Array* list = v->as_array();
  if (!list) return false;
  std::vector<std::string> names;
  for (const auto& e : *list) {
    const std::string* s = e.as_string();
    if (!s) return false;
    names.push_back(*s);
  }
  parts = std::move(names);
  return true;
}

asio::awaitable<base::Result<base::TempFile>> Server::createTemp(std::string prefix) {
  // Creating the file touches the disk, so it runs on a worker. The file goes in the state
  // directory with mode 0600 and the given name prefix.
  auto job = [this, prefix] { return base::TempFile::create(cfg_.StateDir, prefix, 0600); };
  co_return co_await pool_->run(std::move(job));
}

// Should the handler end some other way (the server tears it down), the
// file's destructor removes it instead.
asio::awaitable<void> Server::removeTemp(base::TempFile& file) {
  // Capturing the file by reference holds because this coroutine waits for the job before it
  // returns.
  auto job = [&file] { file.discard(); };
  co_await pool_->run(std::move(job));
}

asio::awaitable<void> Server::handleBackup(http::Request& req, http::Response& resp,
                                           std::shared_ptr<session>) {
  // The body is parsed before any file exists, so a refused body leaves nothing to clean up.
  // backupInto writes its own answers rather than returning errors, so the file is removed after
  // it whatever the outcome.
  std::vector<std::string> parts;
  JsonDecoder decode = [&parts](const base::json::Object& o) { return backupParts(o, parts); };
  if (!co_await readOptionalJSON(req, resp, kBackupBodyLimit, decode)) co_return;
  auto file = co_await createTemp(".backup-");
  if (!file) {
    std::string msg = "Could not create a temporary file: " + file.error().text();
    co_return co_await writeError(resp, 500, "internal", msg);
  }
  co_await backupInto(req, resp, *file, std::move(parts));
  co_await removeTemp(*file);
}

asio::awaitable<void> Server::backupInto(http::Request& req, http::Response& resp,
                                         base::TempFile& file, std::vector<std::string> parts) {
  const auto& ctx = req.context();
  // The slots are held only while Ostrel writes the archive. They are released before the download
  // begins, so a slow browser does not keep them.
  auto slots = co_await gates_.acquire(ctx, true);
  if (!slots) co_return;  // the browser has gone
  fileWriter out(file.fd());
  auto info = co_await ostrel_->Backup(ctx, out, std::move(parts));
  slots->release();
  if (!info) {
    // Once the request's context is done, no answer is written.
    if (ctx.done()) co_return;
    co_return co_await writeTransferError(resp, info.error());
  }
  // The archive was written through this same descriptor, so its offset sits at the end. Rewinding
  // lets sendFile read from the first byte.
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) {
    std::string msg =
        "Could not read the archive: " + base::path_error("seek", file.path(), errno).text();
    co_return co_await writeError(resp, 500, "internal", msg);
  }
  resp.headers().set("Content-Type", "application/octet-stream");
  resp.headers().set("Content-Disposition",
                     "attachment; filename=\"" + downloadName(now_()) + "\"");
  // The length comes from the size the backup reports, and sendFile stops after exactly that many
  // bytes.
  resp.headers().set("Content-Length", std::to_string(info->Size));
  resp.set_status(200);
  co_await sendFile(req, resp, file.fd(), info->Size);
}

// A failed write into the temporary file is the gateway's own trouble, not
// Ostrel's: it must not read as an unreachable Ostrel.
asio::awaitable<void> Server::writeTransferError(http::Response& resp, const base::Error& err) {
  // Only an error that both carries a SysError and wraps errWrite counts as the gateway's own
  // write failure. Every other error goes to ostrel_->classify.
  if (const auto* sys = err.as<base::SysError>(); sys && err.is(errWrite)) {
    std::string msg = "Could not store the archive: write: " + base::sys_error(sys->code).text();
    co_return co_await writeError(resp, 500, "internal", msg);
  }
  auto failure = ostrel_->classify(err);
  co_await writeOstrelError(resp, failure);
}

// Errors are not reported: the browser may have gone.
asio::awaitable<void> Server::sendFile(const http::Request& req, http::Response& resp, int fd,
                                       std::int64_t size) {
  // Each turn reads at most one chunk on a worker and writes it to the response. For example, 2.5
  // MiB goes out as 1 MiB, 1 MiB and 0.5 MiB. A short read only shortens that turn's write. A read
  // error, a zero read, a failed write or an ended context stops the loop.
  std::vector<char> buf(kCopyChunk);
  while (size > 0 && !req.context().done()) {
    std::span<char> room(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(
                                         size, static_cast<std::int64_t>(buf.size()))));
    auto job = [fd, room] { return readSome(fd, room); };
    auto n = co_await pool_->run(std::move(job));
    if (!n || *n == 0) co_return;
    if (!co_await resp.write(std::string_view(buf.data(), *n))) co_return;
    size -= static_cast<std::int64_t>(*n);
  }
}

asio::awaitable<void> Server::handleRestore(http::Request& req, http::Response& resp,
                                            std::shared_ptr<session>) {
  // Only one upload may run at a time; a second one gets 409 at once instead of waiting. Its body
  // has not been read, which is why closeUnread comes before the answer.
  if (!restore_.try_acquire()) {
    closeUnread(resp, req);
    co_return co_await writeError(resp, 409, "busy", "Another archive is being uploaded");
  }
  // The slot is held for the rest of the handler, through every return below.
  http::Gate::Slot uploading(&restore_);
  // A declared length over the limit is refused before a byte is stored.
  if (auto n = req.content_length(); n && *n > static_cast<std::uint64_t>(kRestoreLimit)) {
    co_return co_await writeBodyError(req, resp, http::kBodyTooLarge, kRestoreLimit);
  }
  // The file is created only after the size check, so an oversized declared length never touches
  // the disk.
  auto file = co_await createTemp(".restore-");
  if (!file) {
    closeUnread(resp, req);
    std::string msg = "Could not create a temporary file: " + file.error().text();
    co_return co_await writeError(resp, 500, "internal", msg);
  }
  co_await restoreFrom(req, resp, *file);
  co_await removeTemp(*file);
}

asio::awaitable<void> Server::restoreFrom(http::Request& req, http::Response& resp,
                                          base::TempFile& file) {
  auto stored = co_await storeUpload(req, file.fd());
  // Failures other than errWrite belong to the body itself (its limit, its reads or its deadline),
  // so writeBodyError reports them against kRestoreLimit. After a failed disk write the rest of
  // the body is still unread, so closeUnread comes before the 500.
  if (!stored) {
    if (!stored.error().is(errWrite))
      co_return co_await writeBodyError(req, resp, stored.error(), kRestoreLimit);
    closeUnread(resp, req);
    std::string msg = "Could not store the archive: " + stored.error().text();
    co_return co_await writeError(resp, 500, "internal", msg);
  }
  // Zero stored bytes means an empty body; it is refused before Ostrel is contacted or any slot is
  // taken.
  if (*stored == 0) co_return co_await writeError(resp, 400, "bad_request", "The archive is empty");
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) {
    std::string msg =
        "Could not read the archive: " + base::path_error("seek", file.path(), errno).text();
    co_return co_await writeError(resp, 500, "internal", msg);
  }
  const auto& ctx = req.context();
  // The slots are taken only after the whole upload is on disk, so a slow browser never holds
  // them.
  auto slots = co_await gates_.acquire(ctx, true);
  if (!slots) co_return;
  // The source reads the rewound file from its start.
  ostrel::FdSource in(file.fd());
  auto upload = co_await ostrel_->UploadRestore(ctx, in);
  slots->release();
  if (!upload) {
    if (ctx.done()) co_return;
    auto failure = ostrel_->classify(upload.error());
    co_return co_await writeOstrelError(resp, failure);
  }
  std::string out;
  base::json::Writer w(out);
  to_json(w, *upload);
  co_await writeJSON(resp, 200, out);
}

// The body into the file, in chunks written by a worker. Each read may wait
// upload_idle for the browser, so a slow upload may take as long as it needs.
asio::awaitable<base::Result<std::int64_t>> Server::storeUpload(http::Request& req, int fd) {
  // The limit holds even when no length was declared, so more than 512 MiB read this way fails the
  // read.
  req.set_body_limit(static_cast<std::uint64_t>(kRestoreLimit));
  fileWriter out(fd);
  std::vector<char> buf(kCopyChunk);
  std::size_t filled = 0;
  std::optional<base::Error> failed;
  for (;;) {
    // The deadline is renewed before every read. upload_idle therefore bounds each wait for the
    // browser, not the whole upload.
    req.set_read_deadline(base::Clock::now() + t_.upload_idle);
    auto n = co_await req.read_some(std::span(buf).subspan(filled));
    if (!n) {
      failed = n.error();
      break;
    }
    filled += *n;
    // The buffer is handed to a worker only when it is full or when the body ends with a zero
    // read. For example, reads of 64 KiB fill the 1 MiB buffer in 16 turns and then cost one
    // write.
    if (*n != 0 && filled < buf.size()) continue;
    auto data = bytes(std::span(buf.data(), filled));
    // data views buf, and the buffer is not touched again until the job finishes, because the
    // coroutine waits for it. At the end of the body an empty span makes Write return at once.
    auto job = [&out, data] { return out.Write(data); };
    if (auto st = co_await pool_->run(std::move(job)); !st) {
      failed = st.error();
      break;
    }
    filled = 0;
    if (*n == 0) break;
  }
  // The deadline is cleared on every exit path, failures included, so no later read on this
  // request inherits it.
  req.set_read_deadline(std::nullopt);
  if (failed) co_return base::fail(*failed);
  // This is the count of stored bytes, which restoreFrom checks for zero.
  co_return out.written();
}

}  // namespace web
