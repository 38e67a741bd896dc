// The chunked archive transfers: Backup downloads an archive in 4 MiB
// chunks, checking its size and SHA-256; UploadRestore announces an archive
// by size and SHA-256, uploads it in chunks and waits for its inspection.
// Archives stream through a sink or a source and are never held whole.

#include "ostrel/transfer.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json_members.hpp"
#include "base/net.hpp"
#include "base/text.hpp"
#include "ostrel/answer.hpp"
#include "ostrel/client.hpp"

namespace ostrel {

namespace {

using std::chrono::seconds;
using Object = base::json::Object;

constexpr seconds kDiscardTimeout{10};
constexpr std::size_t kHashBuffer = 1 << 20;

// Reads the members of an answer object into fields; null and absent
// members leave them alone.
class MemberReader {
 public:
  explicit MemberReader(const base::json::Value& v) : obj_(v.as_object()) {
    if (!obj_ && !v.is_null()) st_ = NotAnObject(v);
  }
  template <class T>
  MemberReader& operator()(std::string_view name, T& field) {
    if (!st_ || !obj_) return *this;
    const auto* m = obj_->find(name);
    if (m && !m->is_null()) st_ = ReadMember(*m, field);
    return *this;
  }
  base::Status Outcome() const { return st_; }

 private:
  const base::json::Object* obj_;
  base::Status st_{};
};

struct BackupStarted {
  BackupInfo Info;
  std::string State;  // non-empty while the archive is still being made
};

base::Status from_json(const base::json::Value& v, BackupStarted& b) {
  if (auto st = from_json(v, b.Info); !st) return st;
  return MemberReader(v)("state", b.State).Outcome();
}

struct Chunk {
  std::int64_t Size = 0;
  std::string SHA256;
  std::vector<std::string> Parts;
  std::int64_t Offset = 0;
  std::span<const std::uint8_t> Data;  // decoded, in the download's buffer
  bool Eof = false;
};

const base::Error kIllegalData("illegal base64 data in member \"data\"");

// Decodes a chunk answer. The "data" member, MiB of base64, is decoded
// straight from the answer's text into a buffer that serves every chunk;
// the other members are small and read as in any answer. A body that this
// path does not take whole (escapes in "data", anything malformed) is parsed
// as any answer would be, so it is accepted or refused exactly as before.
class ChunkDest final : public Dest {
 public:
  ChunkDest(Chunk& c, std::vector<std::uint8_t>& buf) : c_(c), buf_(buf) {}

  base::Status Accept(int, std::string_view body) override {
    c_ = Chunk{};
    if (body.empty() || direct(body)) return {};
    c_ = Chunk{};
    if (auto st = parsed(body); !st) return base::fail(base::errorf("ostrel: decode response: {}", st.error()));
    return {};
  }

 private:
  base::Status members(const base::json::Value& v, std::string& text) {
    return MemberReader(v)("size", c_.Size)("sha256", c_.SHA256)("parts", c_.Parts)("offset", c_.Offset)(
                               "data", text)("eof", c_.Eof)
        .Outcome();
  }

  bool decode(std::string_view text) {
    buf_.resize(base::base64::max_decoded_size(text.size()));
    auto n = base::base64::decode(text, base::base64::Alphabet::Standard, true, buf_);
    if (!n) return false;
    c_.Data = std::span(buf_.data(), *n);
    return true;
  }

  // Every quoted "data" value stands in the object as an empty string and is
  // decoded from the text if it is the one that reading picks; base64 has no
  // escapes, so decoding refuses any that the text holds.
  bool direct(std::string_view body) {
    auto split = base::json::split_string_member(body, "data");
    if (!split) return false;
    std::string unused;
    base::json::Value v(std::move(split->rest));
    if (!members(v, unused)) return false;
    return !split->raw || decode(*split->raw);
  }

  base::Status parsed(std::string_view body) {
    auto v = base::json::parse(body, base::json::Utf8::Replace);
    TRY(v);
    std::string text;
    if (auto st = members(*v, text); !st) return st;
    if (!decode(text)) return base::fail(kIllegalData);
    return {};
  }

  Chunk& c_;
  std::vector<std::uint8_t>& buf_;
};

struct UploadStarted {
  std::int64_t ID = 0;
  std::int64_t ChunkLimit = 0;
};

base::Status from_json(const base::json::Value& v, UploadStarted& u) {
  return MemberReader(v)("id", u.ID)("chunk_limit", u.ChunkLimit).Outcome();
}

// A chunk must belong to the same archive and continue where the last ended.
base::Status checkChunk(const Chunk& got, const BackupInfo& info, std::int64_t offset) {
  auto n = static_cast<std::int64_t>(got.Data.size());
  if (got.Size != info.Size || !base::equal_fold(got.SHA256, info.SHA256))
    return base::fail(base::Error("ostrel: the backup changed during the download"));
  if (got.Offset != offset)
    return base::fail(base::Error(fmt::format("ostrel: backup chunk at offset {}, want {}", got.Offset, offset)));
  if (offset + n > info.Size)
    return base::fail(base::Error(
        fmt::format("ostrel: backup chunk ends at {}, past the size of {} bytes", offset + n, info.Size)));
  if (n == 0 && !got.Eof)
    return base::fail(base::Error(fmt::format("ostrel: empty backup chunk at offset {}", offset)));
  return {};
}

base::json::Value textList(const std::vector<std::string>& items) {
  return base::json::Array(items.begin(), items.end());
}

bool isBusy(const base::Error& err) {
  const auto* api = err.as<APIError>();
  return api && api->Code == "busy";
}

// Asks for the chunk at `offset`, again while a pending backup is busy.
base::Status fetchChunk(Requester& r, const base::Context& ctx, const std::string& path, std::int64_t offset,
                        bool pending, Chunk& got, std::vector<std::uint8_t>& buf) {
  call c = Get(path);
  c.query["offset"] = std::to_string(offset);
  c.query["length"] = std::to_string(kDownloadChunk);
  ChunkDest dest(got, buf);
  auto st = r.do_(ctx, c, &dest);
  while (!st && pending && isBusy(st.error())) {
    if (auto paused = Pause(ctx); !paused) return paused;
    st = r.do_(ctx, c, &dest);
  }
  return st;
}

base::Error readError(const base::Error& err) {
  return base::errorf("ostrel: read archive: {}", err);
}

// Reads exactly out.size() bytes; an early end is an error.
base::Status readFull(ByteSource& in, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = in.Read(out);
    TRY(n);
    if (*n == 0) return base::fail(base::kUnexpectedEOF);
    out = out.subspan(*n);
  }
  return {};
}

// {"data":"...","offset":N} and "timeout" when given: the members sorted, as
// in every body. The base64 is written straight into the text. The body is
// made in two steps, so that the part that takes time can be made ahead and
// the timeout still counts from when the chunk is sent.
std::string chunkStart(std::span<const std::uint8_t> piece, std::int64_t offset) {
  using base::base64::Alphabet;
  std::string body;
  body.reserve(base::base64::encoded_size(piece.size(), true) + 64);  // room for the rest
  body = R"({"data":")";
  std::size_t at = body.size();
  std::size_t size = at + base::base64::encoded_size(piece.size(), true);
  body.resize_and_overwrite(size, [&](char* p, std::size_t) {
    base::base64::encode_to(piece, Alphabet::Standard, true, p + at);
    return size;
  });
  body += fmt::format(R"(","offset":{})", offset);
  return body;
}

void chunkEnd(std::string& body, std::optional<long long> timeout) {
  if (timeout) body += fmt::format(R"(,"timeout":{})", *timeout);
  body += '}';
}

struct Measured {
  std::int64_t Size = 0;
  std::string SHA256;
};

// Hashes the source from its position to its end. A large archive takes
// seconds, so the context bounds this local work as it bounds the requests.
base::Result<Measured> measure(const base::Context& ctx, ByteSource& in) {
  base::crypto::Sha256 digest;
  std::vector<std::uint8_t> buf(kHashBuffer);
  Measured m;
  for (;;) {
    if (auto ended = ctx.err()) return base::fail(*ended);
    auto n = in.Read(buf);
    TRY(n);
    if (*n == 0) break;
    digest.update(std::span(buf.data(), *n));
    m.Size += static_cast<std::int64_t>(*n);
  }
  auto sum = digest.finish();
  m.SHA256 = base::crypto::hex(sum);
  return m;
}

}  // namespace

std::int64_t ChunkSize(std::int64_t limit) {
  return limit >= 1 && limit <= kUploadChunk ? limit : kUploadChunk;
}

base::Status FdSink::Write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sys_error(errno));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::size_t> FdSource::Read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sys_error(errno));
    return static_cast<std::size_t>(n);
  }
}

base::Result<std::int64_t> FdSource::Tell() {
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return base::fail(base::sys_error(errno));
  return static_cast<std::int64_t>(pos);
}

base::Status FdSource::Seek(std::int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return base::fail(base::sys_error(errno));
  return {};
}

Result<BackupInfo> Requester::Backup(const base::Context& ctx, ByteSink& out,
                                     const std::vector<std::string>& parts, const Options& opts) {
  std::string* caller_slot = RawBodySlot(ctx);
  // A slot of its own keeps the chunks' bodies out of the caller's.
  auto inner = WithRawBody(ctx, nullptr);
  Object body;
  if (!parts.empty()) body.set("parts", textList(parts));
  auto started = fetch<BackupStarted>(inner, waiting(inner, "POST", "/v1/backups", std::move(body),
                                                     seconds(120), Apply(opts)));
  TRY(started);
  BackupInfo info = std::move(started->Info);
  auto path = IDPath("/v1/backups/", info.ID);
  auto st = download(inner, out, path, info, !started->State.empty());
  discard(inner, path);
  TRY(st);
  if (caller_slot) *caller_slot = ToJSONText(info);
  return info;
}

base::Status Requester::download(const base::Context& ctx, ByteSink& out, const std::string& path,
                                 BackupInfo& info, bool pending) {
  base::crypto::Sha256 digest;
  std::vector<std::uint8_t> bufs[2];  // chunks decode into these in turn
  // A chunk is written and hashed while the next one is fetched; declared
  // after what it uses, so that leaving early waits for it first.
  std::future<base::Status> stored;
  auto store = [&out, &digest](std::span<const std::uint8_t> data) -> base::Status {
    if (auto written = out.Write(data); !written)
      return base::fail(base::errorf("ostrel: write backup: {}", written.error()));
    digest.update(data);
    return {};
  };
  std::int64_t offset = 0;
  for (int turn = 0;; turn ^= 1) {
    Chunk got;
    auto st = fetchChunk(*this, ctx, path, offset, pending, got, bufs[turn]);
    // The chunk before failed first if it failed at all.
    if (stored.valid())
      if (auto before = stored.get(); !before) return before;
    if (!st) return st;
    if (pending) {
      info.Size = got.Size;
      info.SHA256 = got.SHA256;
      info.Parts = got.Parts;
    }
    if (st = checkChunk(got, info, offset); !st) return st;
    offset += static_cast<std::int64_t>(got.Data.size());
    if (!got.Eof) {
      pending = false;
      stored = std::async(std::launch::async, store, got.Data);
      continue;
    }
    if (st = store(got.Data); !st) return st;
    if (offset != info.Size)
      return base::fail(base::Error(fmt::format("ostrel: the backup ended after {} of {} bytes", offset, info.Size)));
    if (!base::equal_fold(base::crypto::hex(digest.finish()), info.SHA256))
      return base::fail(base::Error("ostrel: the backup does not match its SHA-256"));
    return {};
  }
}

void Requester::discard(const base::Context& ctx, const std::string& path) {
  auto [dctx, cancel] = base::with_timeout(base::without_cancel(ctx), kDiscardTimeout);
  (void)do_(dctx, call{"DELETE", path, {}, std::nullopt, seconds(0)}, nullptr);
  cancel();
}

Result<RestoreUpload> Requester::UploadRestore(const base::Context& ctx, ByteSource& in) {
  auto start = in.Tell();
  if (!start) return base::fail(readError(start.error()));
  auto m = measure(ctx, in);
  if (!m) return base::fail(readError(m.error()));
  if (m->Size == 0) return base::fail(base::Error("ostrel: the archive is empty"));
  if (auto st = in.Seek(*start); !st) return base::fail(readError(st.error()));
  Object body{{"size", m->Size}, {"sha256", m->SHA256}};
  auto started = fetch<UploadStarted>(ctx, call{"POST", "/v1/restores", {}, EncodeBody(body), seconds(0)});
  TRY(started);
  auto path = IDPath("/v1/restores/", started->ID);
  auto result = upload(ctx, in, path, m->Size, ChunkSize(started->ChunkLimit));
  if (result && !result->Archive) result = inspected(ctx, started->ID);
  if (!result) {
    discard(ctx, path);
    return result;
  }
  if (result->State.empty()) result->State = "complete";
  return result;
}

Result<RestoreUpload> Requester::upload(const base::Context& ctx, ByteSource& in, const std::string& path,
                                        std::int64_t size, std::int64_t chunk_len) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(size, chunk_len)));
  auto prepare = [&](std::int64_t offset) -> Result<std::string> {
    auto piece = std::span(buf.data(), static_cast<std::size_t>(std::min(size - offset, chunk_len)));
    if (auto st = readFull(in, piece); !st) return base::fail(readError(st.error()));
    return chunkStart(piece, offset);
  };
  // The next chunk is read and encoded while the server takes this one;
  // declared after what it uses, so that leaving early waits for it first.
  std::future<Result<std::string>> next = std::async(std::launch::async, prepare, 0);
  RestoreUpload last;
  for (std::int64_t sent = 0; sent < size;) {
    auto body = next.get();
    TRY(body);
    auto n = std::min(size - sent, chunk_len);
    // The last chunk waits for the inspection as any waiting request does.
    bool final = sent + n == size;
    if (!final) next = std::async(std::launch::async, prepare, sent + n);
    chunkEnd(*body, final ? timeoutFor(ctx) : std::nullopt);
    call c{"PUT", path, {}, std::move(*body), final ? seconds(120) : seconds(0)};
    c.Compact = true;
    auto got = fetch<RestoreUpload>(ctx, c);
    TRY(got);
    last = std::move(*got);
    sent += n;
  }
  return last;
}

Result<RestoreUpload> Requester::inspected(const base::Context& ctx, std::int64_t id) {
  for (;;) {
    auto up = RestoreStatus(ctx, id);
    if (!up) return up;
    if (up->State == "complete" && up->Archive) return up;
    if (up->State == "failed") return base::fail(apiError(422, "invalid_archive", up->Error));
    if (up->State != "inspecting")
      return base::fail(base::Error(
          fmt::format("ostrel: upload {} is {} after its last chunk", id, base::quote(up->State))));
    TRY(Pause(ctx));
  }
}

}  // namespace ostrel
