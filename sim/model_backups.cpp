// Backups: made in the background (answering "busy" until ready), then
// served in chunks computed on demand.

#include <ctime>

#include <fmt/ranges.h>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "sim/api_error.hpp"
#include "sim/model.hpp"
#include "sim/sim_time.hpp"

namespace sim {

namespace {

constexpr std::int64_t kMaxChunk = 4 << 20;
const std::vector<std::string> kParts{"profiles", "routes", "settings", "otp", "ip_lists", "icons"};

std::string isoTime(std::int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

constexpr std::string_view kOkHead = R"({"status":200,"body":)";

// The base64 of archive bytes [from, from + n), appended to `out`. The bytes
// are made and encoded a piece at a time, so they stay in the cache; pieces
// of whole 3-byte groups keep the padding at the very end.
void appendData(std::string& out, const Archive& archive, std::int64_t from, std::int64_t n) {
  constexpr std::size_t kPiece = 3 << 14;
  auto total = static_cast<std::size_t>(n);
  std::vector<char> piece(std::min(kPiece, total));
  std::size_t at = out.size();
  std::size_t size = at + base::base64::encoded_size(total, true);
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    for (std::size_t done = 0; done < total; done += piece.size()) {
      std::size_t len = std::min(piece.size(), total - done);
      archive.read(static_cast<std::uint64_t>(from) + done, std::span(piece.data(), len));
      base::base64::encode_to(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), len),
                              base::base64::Alphabet::Standard, true, p + at);
      at += base::base64::encoded_size(len, true);
    }
    return size;
  });
}

// The whole answer envelope of a chunk, written in one buffer: the data goes
// straight into its place instead of through a body that the envelope copies.
std::string chunkEnvelope(const Archive& archive, const std::string& sha256, const std::vector<std::string>& parts,
                          std::int64_t from, std::int64_t n) {
  auto size = static_cast<std::int64_t>(archive.size());
  std::string out;
  out.reserve(base::base64::encoded_size(static_cast<std::size_t>(n), true) + 512);
  out += kOkHead;
  Writer w(out);
  w.begin_object();
  w.key("size"), w.value(size);
  w.key("sha256"), w.value(sha256);
  w.key("parts"), writeTextList(w, parts);
  w.key("offset"), w.value(from);
  // Base64 needs no escaping, so the text goes in as it is; the writer goes
  // on after it with the comma that the next member needs.
  out += R"(,"data":")";
  appendData(out, archive, from, n);
  out += '"';
  w.key("eof"), w.value(from + n == size);
  w.end_object();
  out += '}';
  return out;
}

}  // namespace

Reply Model::postBackup(Call& c) {
  Fields f(c.body);
  auto parts = f.texts("parts").value_or(std::vector<std::string>{});
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  for (const auto& p : parts)
    if (std::find(kParts.begin(), kParts.end(), p) == kParts.end())
      return badRequest(fmt::format("no part \"{}\"; the parts are {}", p, fmt::join(kParts, ", ")));
  if (parts.empty()) parts = kParts;
  auto id = next_transfer_++;
  auto archive = std::make_shared<const Archive>(ArchiveInfo{isoTime(wallNow()), "linux-amd64", parts, opt_.seed},
                                                 opt_.backup_size);
  backups_[id] = Backup{id, archive, parts, "", false};
  after(opt_.backup_pending, [this, id] {
    if (auto it = backups_.find(id); it != backups_.end()) it->second.made = true;
  });
  std::erase_if(workers_, [](const std::future<void>& done) {
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  workers_.push_back(std::async(std::launch::async, [this, id, archive] {
    auto sha = archive->sha256(&halt_workers_);
    std::lock_guard lock(mu_);
    if (auto it = backups_.find(id); sha && it != backups_.end()) {
      it->second.sha256 = *sha;
      log("INFO", fmt::format("backup: backup {} is ready, SHA-256 {}", id, *sha));
    }
    changed_.notify_all();
  }));
  log("INFO", fmt::format("backup: making backup {} of {} bytes", id, archive->size()));
  await(c, w, [&] { return !backups_.contains(id) || backups_.at(id).ready(); });
  if (!backups_.contains(id)) return Reply::error(503, "restarting", "Ostrel restarted while making the backup");
  const Backup& b = backups_.at(id);
  std::string out;
  Writer wr(out);
  wr.begin_object();
  wr.key("id"), wr.value(id);
  wr.key("size"), wr.value(b.archive->size());
  wr.key("sha256"), wr.value(b.sha256);
  wr.key("parts"), writeTextList(wr, b.parts);
  wr.key("state"), wr.value(b.ready() ? "" : "pending");
  wr.end_object();
  return Reply::ok(std::move(out));
}

Reply Model::getBackup(Call& c) {
  auto it = backups_.find(c.ids[0]);
  if (it == backups_.end()) return notFound(fmt::format("no backup {}", c.ids[0]));
  if (!it->second.ready()) return Reply::error(409, "busy", "the backup is still being made");
  auto offset = intQuery(c.req.query, "offset");
  auto length = intQuery(c.req.query, "length");
  if (!offset) return failureReply(offset.error());
  if (!length) return failureReply(length.error());
  Backup b = it->second;
  auto size = static_cast<std::int64_t>(b.archive->size());
  std::int64_t from = offset->value_or(0), n = length->value_or(kMaxChunk);
  if (from < 0 || from > size) return badRequest(fmt::format("\"offset\" must be 0 to {}, not {}", size, from));
  if (n <= 0) return badRequest("\"length\" must be positive");
  n = std::min({n, kMaxChunk, size - from});
  // The bytes are made and encoded without the lock: other requests go on.
  c.lock.unlock();
  std::string out = chunkEnvelope(*b.archive, b.sha256, b.parts, from, n);
  c.lock.lock();
  Reply r;
  r.raw_envelope = std::move(out);
  return r;
}

Reply Model::deleteBackup(Call& c) {
  if (!backups_.erase(c.ids[0])) return notFound(fmt::format("no backup {}", c.ids[0]));
  return Reply::ok("");
}

}  // namespace sim
