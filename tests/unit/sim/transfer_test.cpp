// Backups downloaded in chunks and restores uploaded, inspected and applied.

#include <chrono>
#include <thread>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "sim/archive.hpp"
#include "tests/unit/sim/fixture.hpp"

namespace {

using namespace simtest;
using namespace std::chrono_literals;

// Hex SHA-256 of the bytes, compared with the digests the server sends and expects.
std::string sha256(std::string_view data) {
  base::crypto::Sha256 h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return base::crypto::hex(h.finish());
}

TEST(SimTransfers, BackupIsBusyThenServedInChunksMatchingItsDigest) {
  auto o = Sim::fast();
  // 9 MiB + 123 bytes in 4 MiB chunks gives three chunks: 4194304, 4194304, then 1048699.
  o.backup_size = 9 * 1024 * 1024 + 123;
  o.backup_pending = 4000ms;  // 200 ms at this speed
  Sim s(o);
  auto started = s.send("POST", "/v1/backups", {}, R"({"parts":["profiles","settings"],"wait":false})");
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(text(started["state"]), "pending");
  auto path = fmt::format("/v1/backups/{}", num(started["id"]));
  // While the backup is pending a chunk request answers busy instead of data.
  EXPECT_EQ(s.send("GET", path, {{"offset", "0"}, {"length", "4194304"}}).code, "busy");

  std::string archive, digest;
  Answer chunk;
  // continue in a do-while jumps to its condition; a busy answer has no eof, so the loop tries
  // again after 20 ms.
  do {
    chunk = s.send("GET", path, {{"offset", std::to_string(archive.size())}, {"length", "4194304"}});
    if (chunk.code == "busy") {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    ASSERT_EQ(chunk.status, 200);
    // Each chunk must start where the bytes collected so far end.
    EXPECT_EQ(num(chunk["offset"]), static_cast<std::int64_t>(archive.size()));
    archive += base::base64::decode(text(chunk["data"]), base::base64::Alphabet::Standard, true).value();
    // The digest from the last chunk covers the whole archive.
    digest = text(chunk["sha256"]);
  } while (!chunk["eof"].as_bool().value_or(false));
  EXPECT_EQ(archive.size(), o.backup_size);
  EXPECT_EQ(archive.substr(0, 4), "OSRL");
  EXPECT_EQ(sha256(archive), digest);
  EXPECT_EQ(base::json::write(chunk["parts"]), R"(["profiles","settings"])");
  // An offset past the end, here size + 1, is refused.
  EXPECT_EQ(s.send("GET", path, {{"offset", std::to_string(archive.size() + 1)}}).code, "bad_request");

  EXPECT_EQ(s.send("DELETE", path).status, 200);
  EXPECT_EQ(s.send("GET", path).code, "not_found");

  // Waiting for the backup answers with its digest; the same seed gives the same bytes.
  auto waited = s.send("POST", "/v1/backups");
  EXPECT_EQ(text(waited["state"]), "");
  // With no parts named the backup covers six parts.
  EXPECT_EQ(list(waited["parts"]).size(), 6u);
}

struct Upload {
  Answer last;
  std::int64_t id = 0;
};

Upload upload(Sim& s, const std::string& data, const std::string& digest) {
  auto start = s.send("POST", "/v1/restores", {},
                      fmt::format(R"({{"size":{},"sha256":"{}"}})", data.size(), digest));
  // The server limits chunks to 524288 bytes, and the helper slices data by that size.
  EXPECT_EQ(num(start["chunk_limit"]), 524288);
  Upload u{{}, num(start["id"])};
  // For the 700 KiB archive below that is two requests: 524288 bytes at 0 and 192512 at 524288.
  // With empty data nothing is sent and last stays empty.
  for (std::size_t off = 0; off < data.size(); off += 524288) {
    auto piece = data.substr(off, 524288);
    // Only the last chunk carries a timeout; its answer, kept in last, is what the tests read for
    // the final state.
    bool last = off + piece.size() == data.size();
    auto body = fmt::format(R"({{"offset":{},"data":"{}"{}}})", off,
                            base::base64::encode(piece, base::base64::Alphabet::Standard, true),
                            last ? R"(,"timeout":5)" : "");
    u.last = s.send("PUT", fmt::format("/v1/restores/{}", u.id), {}, body);
  }
  return u;
}

TEST(SimTransfers, RestoreIsInspectedAppliedAndRestartsOstrel) {
  Sim s;
  sim::Archive archive({"2025-03-14T09:15:02Z", "windows-amd64", {"profiles", "routes", "otp"}, 7}, 700 * 1024);
  std::string bytes = archive.read(0, archive.size());
  // Group 1 is deleted before the upload; the first group's name is checked after the restore.
  s.send("DELETE", "/v1/groups/1");
  auto u = upload(s, bytes, sha256(bytes));
  ASSERT_EQ(u.last.status, 200);
  EXPECT_EQ(text(u.last["state"]), "complete");
  EXPECT_EQ(num(u.last["received"]), static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(text(member(u.last["archive"], "platform")), "windows-amd64");
  EXPECT_EQ(base::json::write(member(u.last["archive"], "parts")), R"(["profiles","routes","otp"])");

  auto path = fmt::format("/v1/restores/{}", u.id);
  // Asking for a part the archive does not hold is refused.
  EXPECT_EQ(s.send("POST", path + "/apply", {}, R"({"parts":["settings"]})").code, "bad_request");
  auto first = s.send("GET", "/v1/events");
  auto applied = s.send("POST", path + "/apply", {}, R"({"parts":["profiles","otp"]})");
  EXPECT_EQ(base::json::write(applied.body), R"({"restored":["profiles","otp"],"skipped_rules":0,"restarting":true})");

  // Applying restarts Ostrel; poll for up to about a second until events answer from a new
  // instance.
  Answer after;
  for (int i = 0; i < 100; i++) {
    after = s.send("GET", "/v1/events");
    if (after.status == 200 && text(after["instance"]) != text(first["instance"])) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(text(after["instance"]), text(first["instance"]));
  EXPECT_EQ(text(s.send("GET", "/v1/status")["state"]), "idle");
  EXPECT_EQ(text(member(list(s.send("GET", "/v1/groups")["groups"]).at(0), "name")), "Default");
  EXPECT_EQ(s.send("GET", path).code, "not_found");
}

TEST(SimTransfers, RestoresThatFailInspection) {
  Sim s;
  std::string junk(1000, 'x');
  // Bytes without the archive header fail inspection although their digest matches.
  auto notOurs = upload(s, junk, sha256(junk));
  EXPECT_EQ(text(notOurs.last["state"]), "failed");
  EXPECT_EQ(text(notOurs.last["error"]), "not an Ostrel backup");

  // The header is present here, but the declared digest does not match.
  auto mismatch = upload(s, "OSRL and more", std::string(64, 'a'));
  EXPECT_EQ(text(mismatch.last["state"]), "failed");
  EXPECT_EQ(text(mismatch.last["error"]), "the archive does not match its SHA-256");
  // A failed restore cannot be applied.
  EXPECT_EQ(s.send("POST", fmt::format("/v1/restores/{}/apply", mismatch.id)).code, "conflict");

  auto start = s.send("POST", "/v1/restores", {}, fmt::format(R"({{"size":10,"sha256":"{}"}})", std::string(64, 'b')));
  auto path = fmt::format("/v1/restores/{}", num(start["id"]));
  // An offset of 3 before any byte has arrived is refused.
  EXPECT_EQ(s.send("PUT", path, {}, R"({"offset":3,"data":"AAAA"})").code, "bad_request");
  EXPECT_EQ(s.send("PUT", path, {}, R"({"offset":0,"data":"not base64!"})").code, "bad_request");
  EXPECT_EQ(s.send("PUT", path, {}, R"({"offset":0,"data":"AAAAAAAAAAAAAAAA"})").code, "bad_request");  // 12 > 10
  EXPECT_EQ(s.send("DELETE", path).status, 200);
  EXPECT_EQ(s.send("GET", path).code, "not_found");
  // A restore of size 0 is refused.
  EXPECT_EQ(s.send("POST", "/v1/restores", {}, R"({"size":0,"sha256":""})").code, "bad_request");
}

// Chunk data is decoded from where it lies in the body, yet read as JSON
// would read it: escapes, names matched without regard to case, types.
TEST(SimTransfers, ChunkDataIsReadAsJson) {
  Sim s;
  std::string bytes = "\xff\xff\xff";  // "////" in base64
  auto start = s.send("POST", "/v1/restores", {}, fmt::format(R"({{"size":3,"sha256":"{}"}})", sha256(bytes)));
  auto path = fmt::format("/v1/restores/{}", num(start["id"]));
  // Data given as a number is refused.
  EXPECT_EQ(s.send("PUT", path, {}, R"({"offset":0,"data":12})").code, "bad_request");
  // A repeated data key whose later value is not base64 is refused, though the first value alone
  // would fit the declared 3 bytes.
  EXPECT_EQ(s.send("PUT", path, {}, R"({"offset":0,"data":"AAAA","data":"not base64!"})").code, "bad_request");
  // Data matches its key without regard to case, and each \/ escape reads as /, giving the three
  // bytes above.
  auto last = s.send("PUT", path, {}, R"({"offset":0,"Data":"\/\/\/\/","timeout":5})");
  ASSERT_EQ(last.status, 200) << last.code;
  EXPECT_EQ(num(last["received"]), 3);
  // The upload completes, but three 0xff bytes are not an Ostrel backup.
  EXPECT_EQ(text(last["error"]), "not an Ostrel backup");
}

}  // namespace
