// Restores: an archive uploaded in chunks, hashed as it arrives, inspected
// from its first bytes, then applied, after which Ostrel restarts.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "sim/api_error.hpp"
#include "sim/data.hpp"
#include "sim/model.hpp"
#include "sim/routes.hpp"
#include "sim/sim_time.hpp"

namespace sim {

namespace {
// Largest decoded chunk that putRestore accepts, 512 × 1024 = 524,288 bytes; postRestore hands
// this value to the client so it can size its chunks.
constexpr std::int64_t kChunkLimit = 512 * 1024;
// Upper bound on the declared archive size: 4 shifted left by 30 is 4,294,967,296 bytes. The
// 64-bit literal keeps the shift from overflowing an int.
constexpr std::int64_t kMaxArchive = std::int64_t{4} << 30;
// Delay between the last verified chunk and inspectRestore running.
constexpr std::chrono::milliseconds kInspecting{300};
// Length of the queued work that applies a restore.
constexpr std::chrono::milliseconds kApplying{500};

// Accepts exactly 64 hex digits of either case. postRestore lowercases the digest only after this
// check, so the stored value is always lowercase.
bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
         });
}

// Lowercases byte by byte. The cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}
}  // namespace


// Builds the body of every restore reply. "archive" is null until inspectRestore succeeds, and
// "error" appears only after a failed hash check or a failed inspection.
std::string Model::restoreJson(const Restore& r) const {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("id"), w.value(r.id);
  w.key("size"), w.value(r.size);
  w.key("received"), w.value(r.received);
  w.key("state"), w.value(r.state);
  w.key("archive");
  if (r.archive) {
    w.begin_object();
    w.key("created_at"), w.value(r.archive->created_at);
    w.key("platform"), w.value(r.archive->platform);
    w.key("parts"), writeTextList(w, r.archive->parts);
    w.end_object();
  } else {
    w.null();
  }
  if (!r.error.empty()) w.key("error"), w.value(r.error);
  w.end_object();
  return out;
}

// Opens an upload: it checks the declared size and digest, takes the next id from next_transfer_
// and stores the restore in restores_. The state is left at the Restore default, and putRestore
// takes chunks only while that reads "receiving".
Reply Model::postRestore(Call& c) {
  Fields f(c.body);
  // A missing size becomes 0, which the range check below rejects, so a missing size and a zero
  // size get the same answer.
  auto size = f.num("size").value_or(0);
  auto sha = f.text("sha256").value_or("");
  // Field parse errors are answered before any range check.
  if (f.error()) return failureReply(*f.error());
  if (size <= 0 || size > kMaxArchive) return badRequest(fmt::format("\"size\" must be 1 to {} bytes", kMaxArchive));
  if (!lowerHex64(sha)) return badRequest("\"sha256\" must be 64 hexadecimal digits");
  auto r = std::make_unique<Restore>();
  r->id = next_transfer_++;
  r->size = size;
  r->sha256 = lower(sha);
  auto id = r->id;
  restores_[id] = std::move(r);
  log("INFO", fmt::format("restore: receiving upload {} of {} bytes", id, size));
  // For example, the reply carries "chunk_limit":524288 next to the new id.
  return Reply::ok(fmt::format(R"({{"id":{},"chunk_limit":{}}})", id, kChunkLimit));
}

Reply Model::getRestore(Call& c) {
  auto it = restores_.find(c.ids[0]);
  if (it == restores_.end()) return notFound(fmt::format("no upload {}", c.ids[0]));
  return Reply::ok(restoreJson(*it->second));
}

// Runs as a timer callback from putRestore, so the upload may have been deleted by then; in that
// case nothing happens. Only the kept head bytes are inspected. On success the archive info and
// the "complete" state are set together, and applyRestore relies on that pairing.
void Model::inspectRestore(std::int64_t id) {
  auto it = restores_.find(id);
  if (it == restores_.end()) return;
  Restore& r = *it->second;
  auto info = inspectArchive(r.head);
  if (info) {
    r.archive = *info;
    r.state = "complete";
    log("INFO", fmt::format("restore: upload {} holds {}", id, fmt::join(info->parts, ", ")));
  } else {
    r.state = "failed";
    r.error = info.error().text();
    log("ERROR", fmt::format("restore: upload {}: {}", id, r.error));
  }
}

// Takes one chunk. It parses the body, releases the lock while decoding, takes the lock again and
// finds the upload again. It then checks state, offset and length, feeds the hash, keeps the head
// bytes and advances. On the last chunk it verifies the digest and waits for inspection.
Reply Model::putRestore(Call& c) {
  // Splits the "data" member out of the body, and only the rest goes to Fields. The chunk text
  // comes from body->text().
  auto body = parseBodySplit(c.req.body, "data");
  if (!body) return failureReply(body.error());
  Fields f(body->rest);
  auto offset = f.num("offset");
  (void)f.text("data");  // a string, if present at all
  std::string_view text = body->text();
  // The wait options are read before the error check, so a malformed wait option is reported like
  // any other field error.
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  auto id = c.ids[0];
  if (!restores_.contains(id)) return notFound(fmt::format("no upload {}", id));
  // Decoding half a megabyte needs no lock.
  c.lock.unlock();
  auto data = base::base64::decode(text, base::base64::Alphabet::Standard, true);
  c.lock.lock();
  // The lock was dropped during decoding, so deleteRestore may have removed the upload. It is
  // looked up again instead of reusing anything found before the unlock.
  auto it = restores_.find(id);
  if (it == restores_.end()) return notFound(fmt::format("no upload {}", id));
  Restore& r = *it->second;
  // A decode failure is reported only once the upload is known to exist, so an unknown id answers
  // 404 even when its data is also bad.
  if (!data) return badRequest("\"data\" must be standard base64");
  auto n = static_cast<std::int64_t>(data->size());
  // Chunks that arrive after completion, after failure or during inspection get 409.
  if (r.state != "receiving") return Reply::error(409, "conflict", fmt::format("upload {} is {}", id, r.state));
  // Chunks must arrive in order, with no gap and no overlap. After two full chunks the next offset
  // must be 1,048,576. A missing offset is shown as -1.
  if (!offset || *offset != r.received)
    return badRequest(fmt::format("chunk at offset {}, want {}", offset.value_or(-1), r.received));
  // An empty chunk is refused, so received always advances.
  if (n == 0 || n > kChunkLimit) return badRequest(fmt::format("a chunk holds 1 to {} bytes, not {}", kChunkLimit, n));
  // With a size of 1,000,000 and 524,288 bytes received, a full chunk would end at 1,048,576 and
  // is refused. The last chunk must be 475,712 bytes.
  if (r.received + n > r.size) return badRequest(fmt::format("the chunk ends at {}, past the size of {} bytes", r.received + n, r.size));
  // The hash is fed only after every check passes, so a refused chunk never enters the digest and
  // can be sent again.
  r.hash.update(std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
  // Keeps only the first kArchiveHeadLimit bytes for inspectArchive. Once the head is full, later
  // chunks add nothing to it.
  if (r.head.size() < kArchiveHeadLimit) r.head.append(data->substr(0, kArchiveHeadLimit - r.head.size()));
  r.received += n;
  // Chunks before the last one just report progress.
  if (r.received < r.size) return Reply::ok(restoreJson(r));
  // The digest is finished exactly once, when received reaches size. Both outcomes then leave
  // "receiving", so the hash is never updated again.
  if (base::crypto::hex(r.hash.finish()) != r.sha256) {
    r.state = "failed";
    r.error = "the archive does not match its SHA-256";
    // A digest mismatch still answers 200; the failure shows in the body's state and error.
    return Reply::ok(restoreJson(r));
  }
  r.state = "inspecting";
  // The callback captures the id rather than a reference, because the upload may be deleted before
  // it fires.
  after(kInspecting, [this, id] { inspectRestore(id); });
  // The predicate looks the id up again on every check. It ends the wait once inspection sets
  // "complete" or "failed", or once the upload is deleted.
  await(c, w, [&] { return !restores_.contains(id) || restores_.at(id)->state != "inspecting"; });
  // The upload may have been deleted while this call waited.
  if (!restores_.contains(id)) return notFound(fmt::format("no upload {}", id));
  return Reply::ok(restoreJson(*restores_.at(id)));
}

// Regenerates the sample data from the archive's seed and the current wall time, then copies only
// the named parts into data_ and leaves the rest alone. Each part brings its counters along with
// its lists, so the next ids follow the restored set. An unknown part name copies nothing but is
// still logged.
void Model::applyParts(const std::vector<std::string>& parts, std::uint64_t seed) {
  Data fresh = sampleData(seed, wallNow());
  for (const auto& part : parts) {
    if (part == "profiles") {
      data_.groups = fresh.groups;
      data_.profiles = fresh.profiles;
      data_.next_group = fresh.next_group;
      data_.next_profile = fresh.next_profile;
      data_.shown_group = fresh.shown_group;
      data_.last_profile = fresh.last_profile;
    } else if (part == "routes") {
      data_.routes = fresh.routes;
      data_.active_route = fresh.active_route;
      data_.next_route = fresh.next_route;
    } else if (part == "settings") {
      data_.settings = fresh.settings;
    }
    log("INFO", fmt::format("restore: restored {}", part));
  }
}

// Applies a completed upload. With no "parts" given, every part the archive holds is restored;
// otherwise each named part must be in the archive.
Reply Model::applyRestore(Call& c) {
  Fields f(c.body);
  auto parts = f.texts("parts");
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  auto it = restores_.find(c.ids[0]);
  if (it == restores_.end()) return notFound(fmt::format("no upload {}", c.ids[0]));
  Restore& r = *it->second;
  // inspectRestore sets "complete" together with r.archive, so past this check the archive info is
  // present.
  if (r.state != "complete") return Reply::error(409, "conflict", fmt::format("upload {} is {}", r.id, r.state));
  std::vector<std::string> chosen = parts.value_or(r.archive->parts);
  for (const auto& p : chosen)
    if (std::find(r.archive->parts.begin(), r.archive->parts.end(), p) == r.archive->parts.end())
      return badRequest(fmt::format("the archive holds no {}", p));
  // The state changes before the work runs, so a second apply of the same upload gets 409.
  r.state = "restoring";
  auto seed = r.archive->seed;
  // The work copies chosen and seed by value, because the upload may be deleted before it runs.
  auto token = queueWork(kApplying, [this, chosen, seed] {
    applyParts(chosen, seed);
    // Restarting drops whatever waits: answer first.
    after(std::chrono::milliseconds(50), [this] { reboot(false); });
    std::string out = R"({"restored":)";
    Writer wr(out);
    writeTextList(wr, chosen);
    // For chosen parts profiles and settings this gives
    // {"restored":["profiles","settings"],"skipped_rules":0,"restarting":true}.
    return out + R"(,"skipped_rules":0,"restarting":true})";
  });
  if (auto result = awaitWork(c, w, token)) return Reply::ok(std::move(*result));
  // When awaitWork gives no result, the reply reports the restore as still in progress and not yet
  // restarting.
  return Reply::ok(R"({"state":"restoring","restored":[],"skipped_rules":0,"restarting":false})");
}

// erase returns the count removed, and zero means the id was unknown. Deleting an upload during
// inspection makes inspectRestore skip it and ends putRestore's wait with 404.
Reply Model::deleteRestore(Call& c) {
  if (!restores_.erase(c.ids[0])) return notFound(fmt::format("no upload {}", c.ids[0]));
  return Reply::ok("");
}

}  // namespace sim
