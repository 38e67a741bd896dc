// Backup downloads and restore uploads against a scripted server.

#include "ostrel/transfer.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel::kDownloadChunk;

// Lowercase hex SHA-256 of the bytes, the form the scripted server announces and the client
// reports back in SHA256.
std::string sha256(std::string_view s) {
  base::crypto::Sha256 h;
  h.update({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  return base::crypto::hex(h.finish());
}

// Deterministic test bytes; the i / 251 term shifts the i * 7 pattern, so the values do not simply
// repeat every 256 positions and a misplaced chunk shows up as a content mismatch.
std::string archiveOf(std::size_t n) {
  std::string a(n, '\0');
  for (std::size_t i = 0; i < n; i++) a[i] = static_cast<char>(i * 7 + i / 251);
  return a;
}

// Collects everything the download writes; with fail set, every Write fails with "disk full",
// which the client must wrap and report.
class StringSink final : public ostrel::ByteSink {
 public:
  base::Status Write(std::span<const std::uint8_t> d) override {
    if (fail) return base::fail(base::Error("disk full"));
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  std::string data;
  bool fail = false;
};

// An in-memory source whose pos can be preset to start an upload mid-string; Read returns 0 once
// pos reaches the end.
class StringSource final : public ostrel::ByteSource {
 public:
  explicit StringSource(std::string d) : data(std::move(d)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min(out.size(), data.size() - pos);
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  base::Result<std::int64_t> Tell() override { return static_cast<std::int64_t>(pos); }
  base::Status Seek(std::int64_t off) override {
    pos = static_cast<std::size_t>(off);
    return {};
  }
  std::string data;
  std::size_t pos = 0;
};

// How the scripted server serves backup 1.
struct Backup {
  std::string archive = archiveOf(1000);
  // When non-empty, the start answer carries size 0 and an empty SHA-256, so the client learns
  // both only from the chunk answers.
  std::string state;                // of the start answer
  std::optional<std::string> sha;   // announced everywhere; default the right one
  // When set, chunk answers announce this sum instead of the start answer's, imitating a backup
  // replaced mid-download.
  std::optional<std::string> chunkSha;
  bool trailingEmpty = false;       // a final full chunk followed by an empty one
  int busy = 0;                     // "busy" answers before the first chunk
  // Added to the offset echoed in chunk answers; 5 makes the first answer claim offset 5 while the
  // client wants 0.
  std::int64_t offsetShift = 0;
  std::int64_t extraSize = 0;       // announced size beyond the archive
  bool eofEarly = false;            // "eof" on the first chunk whatever its end
  bool emptyChunk = false;          // an empty chunk without "eof"
};

class TransferTest : public ostreltest::SimTest {
 protected:
  // Each route captures the shared Backup, so decrements of busy persist across requests; size and
  // sum are recomputed per request from the current fields.
  void serveBackup(std::shared_ptr<Backup> b) {
    auto size = [b] { return static_cast<std::int64_t>(b->archive.size()) + b->extraSize; };
    auto sum = [b] { return b->sha.value_or(sha256(b->archive)); };
    on("POST /v1/backups", [=](const sim::Request&) {
      return sim::Reply::ok(fmt::format(R"({{"id":1,"size":{},"sha256":"{}","parts":["settings"],"state":"{}"}})",
                                        b->state.empty() ? size() : 0, b->state.empty() ? sum() : "", b->state));
    });
    // While busy is positive each GET answers 409 and uses up one busy answer, so busy = 1 costs
    // exactly one extra GET.
    on("GET /v1/backups/1", [=](const sim::Request& r) {
      if (b->busy > 0) {
        b->busy--;
        return sim::Reply::error(409, "busy", "still making the backup");
      }
      auto off = std::stoll(r.query.at("offset"));
      auto len = std::stoll(r.query.at("length"));
      // The offset is clamped to the archive size so that substr yields an empty chunk instead of
      // throwing when asked past the end.
      std::string data = b->emptyChunk ? "" : b->archive.substr(std::min<std::size_t>(off, b->archive.size()), len);
      // eof is true once the chunk reaches the archive end; for a 1000-byte archive and offset 0
      // the first chunk already ends at 1000.
      bool eof = off + static_cast<std::int64_t>(data.size()) >= static_cast<std::int64_t>(b->archive.size());
      // A non-empty chunk then never claims eof, so for a 4 MiB archive the client asks again at
      // offset 4194304, gets no data and eof true.
      if (b->trailingEmpty && !data.empty()) eof = false;
      if (b->eofEarly) eof = true;
      return sim::Reply::ok(fmt::format(
          R"({{"size":{},"sha256":"{}","parts":["settings"],"offset":{},"data":"{}","eof":{}}})", size(),
          b->chunkSha.value_or(sum()), off + b->offsetShift, base::base64::encode(data, base::base64::Alphabet::Standard, true),
          eof));
    });
  }
  // Method and path of each request the server recorded, in arrival order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

TEST_F(TransferTest, BackupOutcomes) {
  struct Case {
    const char* name;
    std::function<void(Backup&)> setup;
    const char* error;  // empty: success
    int chunkRequests;
  };
  // chunkRequests counts GETs, busy answers included; for "ends early" the first chunk of 4194304
  // bytes claims eof while the archive holds 4194314, hence the error. With "pending" the 409 is
  // waited out, while after a finished backup it is an error.
  const Case cases[] = {
      {"small", [](Backup&) {}, "", 1},
      {"exactly 4 MiB in one chunk", [](Backup& b) { b.archive = archiveOf(kDownloadChunk); }, "", 1},
      {"4 MiB then an empty chunk", [](Backup& b) { b.archive = archiveOf(kDownloadChunk); b.trailingEmpty = true; }, "", 2},
      {"two chunks", [](Backup& b) { b.archive = archiveOf(kDownloadChunk + 10); }, "", 2},
      {"pending with busy answers", [](Backup& b) { b.state = "creating"; b.busy = 1; }, "", 2},
      {"wrong offset", [](Backup& b) { b.offsetShift = 5; }, "ostrel: backup chunk at offset 5, want 0", 1},
      {"chunk disagrees on the SHA-256", [](Backup& b) { b.chunkSha = std::string(64, 'A'); },
       "ostrel: the backup changed during the download", 1},
      {"archive does not match", [](Backup& b) { b.sha = std::string(64, 'a'); },
       "ostrel: the backup does not match its SHA-256", 1},
      {"ends early", [](Backup& b) { b.archive = archiveOf(kDownloadChunk + 10); b.eofEarly = true; },
       "ostrel: the backup ended after 4194304 of 4194314 bytes", 1},
      {"chunk past the size", [](Backup& b) { b.extraSize = -10; }, "ostrel: backup chunk ends at 1000, past the size of 990 bytes", 1},
      {"empty chunk without eof", [](Backup& b) { b.emptyChunk = true; }, "ostrel: empty backup chunk at offset 0", 1},
      {"busy after the backup is made", [](Backup& b) { b.busy = 1; }, "ostrel: busy: still making the backup", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so that calls() and the GET count see only this case's requests;
    // serveBackup also replaces every route with one bound to the new Backup.
    server_->clearRequests();
    auto b = std::make_shared<Backup>();
    c.setup(*b);
    serveBackup(b);
    StringSink sink;
    auto info = client_->Backup(bg(), sink, {"settings"});
    if (*c.error) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().text(), c.error);
    } else {
      ASSERT_TRUE(info) << info.error().text();
      EXPECT_EQ(sink.data, b->archive);
      EXPECT_EQ(info->Size, static_cast<std::int64_t>(b->archive.size()));
      EXPECT_EQ(info->SHA256, sha256(b->archive));
    }
    auto seen = calls();
    EXPECT_EQ(seen.front(), "POST /v1/backups");
    EXPECT_EQ(seen.back(), "DELETE /v1/backups/1") << "the backup is discarded whatever happens";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /v1/backups/1"), c.chunkRequests);
  }
}

// The "data" member is decoded from where it lies in the answer; every way of
// writing a chunk that JSON allows must read as before, and the rest be refused.
TEST_F(TransferTest, ChunkBodiesReadAsAnyAnswer) {
  const std::string archive = "\xff\xff\xff\xfb\xef\xbe";  // "////++++" in base64
  struct Case {
    const char* name;
    std::string members;  // between "offset" and "eof"
    const char* error;    // empty: the archive arrives
  };
  const Case cases[] = {
      {"plain", R"("data":"////++++")", ""},
      {"escaped solidus, as some encoders write it", R"("data":"\/\/\/\/++++")", ""},
      {"escaped letters", R"("data":"\u002f///\u002B+++")", ""},
      {"name in other letter case", R"("DATA":"////++++")", ""},
      {"the later of two folded names wins", R"("DATA":"AAAA","Data":"////++++")", ""},
      {"an exact name wins over a folded one", R"("data":"////++++","dATA":"AAAA")", ""},
      {"white space around everything", " \"data\" :\n \"////++++\" ", ""},
      {"outside the alphabet", R"("data":"////+++!")", R"(ostrel: decode response: illegal base64 data in member "data")"},
      {"escape of a character outside the alphabet", R"("data":"////+++\u0021")",
       R"(ostrel: decode response: illegal base64 data in member "data")"},
      {"escaped quote", R"("data":"////+++\"")", R"(ostrel: decode response: illegal base64 data in member "data")"},
      {"padding missing", R"("data":"////+++")", R"(ostrel: decode response: illegal base64 data in member "data")"},
      {"a number", R"("data":12)", "ostrel: decode response: json: cannot unmarshal a non-string into a text"},
      {"an object", R"("data":{"x":"////++++"})",
       "ostrel: decode response: json: cannot unmarshal a non-string into a text"},
      {"the good one shadowed by a bad one", R"("data":"////++++","data":"AAA")",
       R"(ostrel: decode response: illegal base64 data in member "data")"},
      {"null leaves no data", R"("data":null)", "ostrel: empty backup chunk at offset 0"},
  };
  // Only POST is served by serveBackup here; each case replaces the GET route below.
  auto b = std::make_shared<Backup>();
  b->archive = archive;
  serveBackup(b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing c by reference holds because the route is replaced before the next case and is
    // only called during this case's Backup call. Each answer claims offset 0, eof false and size
    // 6, whatever the query.
    on("GET /v1/backups/1", [&](const sim::Request&) {
      return sim::Reply::ok(fmt::format(R"({{"size":6,"sha256":"{}","parts":["settings"],"offset":0,{},"eof":false}})",
                                        sha256(archive), c.members));
    });
    StringSink sink;
    auto info = client_->Backup(bg(), sink, {});
    if (*c.error) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().text(), c.error);
    } else {
      // Without "eof" the download asks on from the end, where this server has
      // nothing new: the first chunk was read right if the second is asked for.
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().text(), "ostrel: backup chunk at offset 0, want 6");
      EXPECT_EQ(sink.data, archive);
    }
  }
}

// A chunk body that is not what a well-behaved server sends, inside an
// envelope that is valid JSON: refused with the parser's words, as before.
TEST_F(TransferTest, MalformedChunkBodiesAreRefused) {
  // Each body is valid JSON of the wrong shape or type, so the error comes from the JSON decoder
  // and nothing reaches the sink.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"(["data","AAAA"])", "ostrel: decode response: json: cannot unmarshal a non-object into an answer object"},
      {R"("AAAA")", "ostrel: decode response: json: cannot unmarshal a non-object into an answer object"},
      {R"({"size":"6","data":"AAAA"})", "ostrel: decode response: json: cannot unmarshal a non-integer into an int"},
      {R"({"data":"AAAA","eof":1})", "ostrel: decode response: json: cannot unmarshal a non-bool into a bool"},
  };
  serveBackup(std::make_shared<Backup>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer("GET /v1/backups/1", c.body);
    StringSink sink;
    auto info = client_->Backup(bg(), sink, {});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), c.error);
    EXPECT_TRUE(sink.data.empty());
  }
}

TEST_F(TransferTest, BackupRequestAndRawBody) {
  serveBackup(std::make_shared<Backup>());
  StringSink sink;
  std::string raw;
  // A 10.5 s deadline shows up as "timeout":8 in the start body below; the upload test's 30.5 s
  // deadline likewise shows up as 28.
  auto [ctx, cancel] = base::with_timeout(bg(), 10500ms);
  auto info = client_->Backup(ostrel::WithRawBody(ctx, &raw), sink, {"settings", "otp"});
  cancel();
  ASSERT_TRUE(info);
  auto reqs = requests();
  EXPECT_EQ(reqs[0].body, R"({"parts":["settings","otp"],"timeout":8})");
  // The first chunk request asks for kDownloadChunk bytes from offset 0, the query values written
  // as strings.
  EXPECT_EQ(reqs[1].envelope, R"({"method":"GET","path":"/v1/backups/1","query":{"length":"4194304","offset":"0"}})");
  // raw holds the result in its written JSON form: id, size, sha256 and parts, but not the state
  // member that the server sent.
  EXPECT_EQ(raw, fmt::format(R"({{"id":1,"size":1000,"sha256":"{}","parts":["settings"]}})", sha256(sink.data)));
}

// A pending backup that answers busy 1000 times keeps the client polling until the context is
// canceled; the backup must still be deleted afterwards.
TEST_F(TransferTest, BackupInterruptedStillDiscards) {
  auto b = std::make_shared<Backup>();
  b->state = "creating";
  b->busy = 1000;
  serveBackup(b);
  auto [ctx, cancel] = base::with_cancel(bg());
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  StringSink sink;
  auto info = client_->Backup(ctx, sink, {});
  stopper.join();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "ostrel: context canceled");
  EXPECT_EQ(calls().back(), "DELETE /v1/backups/1");
}

// The sink fails on the first write, and the error text shows how the client wraps sink errors.
TEST_F(TransferTest, BackupWriteFailure) {
  serveBackup(std::make_shared<Backup>());
  StringSink sink;
  sink.fail = true;
  auto info = client_->Backup(bg(), sink, {});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "ostrel: write backup: disk full");
  EXPECT_EQ(calls().back(), "DELETE /v1/backups/1");
}

// The server side of an upload: chunk limit, what came in, how inspection ends.
struct Upload {
  // Sent as chunk_limit in the start answer; 0 leaves the chunk size to the client's default of
  // 524288.
  std::int64_t limit = 0;
  std::string received;
  std::vector<std::int64_t> chunkSizes;
  std::vector<std::string> lastBodies;  // bodies without their data
  std::string finalState = "complete";  // of the answer to the last chunk
  // When false, the answer to the last chunk carries no archive, so the client must poll GET
  // /v1/restores/6 for it.
  bool archiveOnLast = true;
  // The front entry is used per poll; the last entry stays and repeats for any further poll.
  std::vector<std::string> statusStates;  // answers of GET /v1/restores/6 in turn
};

class UploadTest : public TransferTest {
 protected:
  // The PUT route checks that each chunk starts where the previous one ended, appends its decoded
  // data, and answers with the running received count.
  void serveUpload(std::shared_ptr<Upload> u) {
    on("POST /v1/restores", [u](const sim::Request&) {
      return sim::Reply::ok(fmt::format(R"({{"id":6,"chunk_limit":{}}})", u->limit));
    });
    on("PUT /v1/restores/6", [u](const sim::Request& r) {
      auto body = base::json::parse(r.body);
      const auto& o = *body->as_object();
      auto data = base::base64::decode(*o.find("data")->as_string(), base::base64::Alphabet::Standard, true);
      EXPECT_EQ(*o.find("offset")->as_int64(), static_cast<std::int64_t>(u->received.size()));
      u->received += *data;
      u->chunkSizes.push_back(static_cast<std::int64_t>(data->size()));
      base::json::Object rest;
      for (const auto& [k, v] : o)
        if (k != "data") rest.add(k, v);
      u->lastBodies.push_back(base::json::write(rest));
      return sim::Reply::ok(fmt::format(R"({{"id":6,"received":{},"state":"{}"{}}})", u->received.size(),
                                        u->finalState, u->archiveOnLast ? R"(,"archive":{"platform":"linux"})" : ""));
    });
    on("GET /v1/restores/6", [u](const sim::Request&) {
      std::string state = u->statusStates.empty() ? "complete" : u->statusStates.front();
      if (u->statusStates.size() > 1) u->statusStates.erase(u->statusStates.begin());
      if (state == "failed") return sim::Reply::ok(R"({"id":6,"state":"failed","error":"not a backup archive"})");
      if (state == "complete") return sim::Reply::ok(R"({"id":6,"state":"complete","archive":{"parts":["otp"]}})");
      return sim::Reply::ok(fmt::format(R"({{"id":6,"state":"{}"}})", state));
    });
  }
};

// Limit 0 and 1 MiB both give 524288-byte chunks, so 600000 bytes go as 524288 + 75712; limit 1000
// splits 2500 as 1000, 1000, 500.
TEST_F(UploadTest, ChunkSizesFollowTheServersLimit) {
  struct Case {
    std::int64_t limit;
    std::size_t size;
    std::vector<std::int64_t> chunks;
  };
  for (const auto& c : {Case{0, 600000, {524288, 75712}}, Case{1 << 20, 600000, {524288, 75712}},
                        Case{1000, 2500, {1000, 1000, 500}}, Case{1000, 1000, {1000}}}) {
    SCOPED_TRACE(c.limit);
    server_->clearRequests();
    auto u = std::make_shared<Upload>();
    u->limit = c.limit;
    serveUpload(u);
    StringSource src(archiveOf(c.size));
    auto [ctx, cancel] = base::with_timeout(bg(), 30500ms);
    auto up = client_->UploadRestore(ctx, src);
    cancel();
    ASSERT_TRUE(up) << up.error().text();
    EXPECT_EQ(u->chunkSizes, c.chunks);
    EXPECT_EQ(u->received, src.data);
    EXPECT_EQ(requests()[0].body, fmt::format(R"({{"sha256":"{}","size":{}}})", sha256(src.data), c.size));
    // Only the last chunk waits, and only it carries the timeout.
    EXPECT_EQ(u->lastBodies.back().find("\"timeout\":28") != std::string::npos, true);
    // Earlier chunks carry only their offset, the chunk index times the first chunk's size.
    for (std::size_t i = 0; i + 1 < u->lastBodies.size(); i++)
      EXPECT_EQ(u->lastBodies[i], fmt::format(R"({{"offset":{}}})", i * c.chunks[0]));
    ASSERT_TRUE(up->Archive);
    EXPECT_EQ(up->Archive->Platform, "linux");
  }
}

// The first 6 bytes are skipped, and the upload starts at offset 0 with the 3000 bytes after them;
// with a size under the default limit it fits in one chunk.
TEST_F(UploadTest, UploadsFromTheSourcesPosition) {
  auto u = std::make_shared<Upload>();
  u->finalState = "";
  serveUpload(u);
  StringSource src("HEADER" + archiveOf(3000));
  src.pos = 6;
  auto up = client_->UploadRestore(bg(), src);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(u->received, src.data.substr(6));
  EXPECT_EQ(requests()[0].body, fmt::format(R"({{"sha256":"{}","size":3000}})", sha256(src.data.substr(6))));
  EXPECT_EQ(up->State, "complete") << "an empty state reads as complete";
  EXPECT_EQ(u->lastBodies.back(), R"({"offset":0})") << "no timeout without a deadline";
}

// With pos at the end there are 0 bytes left, and the client refuses before sending anything.
TEST_F(UploadTest, EmptySourceFailsBeforeAnyRequest) {
  StringSource src("abc");
  src.pos = 3;
  auto up = client_->UploadRestore(bg(), src);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), "ostrel: the archive is empty");
  EXPECT_TRUE(requests().empty());
}

// The last chunk answers "inspecting" with no archive, so the outcome comes from polling; a
// success keeps the upload while a failure deletes it.
TEST_F(UploadTest, InspectionOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> states;
    const char* error;
  };
  const Case cases[] = {
      {"inspected after a while", {"inspecting", "complete"}, ""},
      {"failed inspection", {"failed"}, "ostrel: invalid_archive: not a backup archive"},
      {"unexpected state", {"receiving"}, "ostrel: upload 6 is \"receiving\" after its last chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clearRequests();
    auto u = std::make_shared<Upload>();
    u->finalState = "inspecting";
    u->archiveOnLast = false;
    u->statusStates = c.states;
    serveUpload(u);
    StringSource src(archiveOf(100));
    auto up = client_->UploadRestore(bg(), src);
    auto seen = calls();
    if (!*c.error) {
      ASSERT_TRUE(up) << up.error().text();
      EXPECT_EQ(up->Archive->Parts, std::vector<std::string>{"otp"});
      EXPECT_NE(seen.back(), "DELETE /v1/restores/6");
      continue;
    }
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().text(), c.error);
    EXPECT_EQ(seen.back(), "DELETE /v1/restores/6") << "a failed upload is discarded";
  }
  // A separate run gives the typed error of a failed inspection; the 422 status and the
  // invalid_archive code do not come from the server's answer.
  auto* api = [&] {
    auto u = std::make_shared<Upload>();
    u->archiveOnLast = false;
    u->finalState = "inspecting";
    u->statusStates = {"failed"};
    serveUpload(u);
    StringSource src(archiveOf(10));
    // Static so that the pointer returned from its error still points at a live result after the
    // lambda returns.
    static base::Result<ostrel::RestoreUpload> last;
    last = client_->UploadRestore(bg(), src);
    return last.error().as<ostrel::APIError>();
  }();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 422);
  EXPECT_EQ(api->Code, "invalid_archive");
  EXPECT_EQ(api->Message, "not a backup archive");
}

TEST_F(UploadTest, RefusedChunkIsDiscarded) {
  auto u = std::make_shared<Upload>();
  serveUpload(u);
  // Replaces the PUT route from serveUpload, so the first chunk is refused with 400.
  on("PUT /v1/restores/6", [](const sim::Request&) { return sim::Reply::error(400, "bad_chunk", "offset"); });
  StringSource src(archiveOf(100));
  auto up = client_->UploadRestore(bg(), src);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), "ostrel: bad_chunk: offset");
  EXPECT_EQ(calls().back(), "DELETE /v1/restores/6");
}

// A limit of zero or below takes the default of 524288, and larger limits are capped at it;
// smaller positive limits are kept, even 1.
TEST(ChunkSize, Limits) {
  EXPECT_EQ(ostrel::ChunkSize(0), 524288);
  EXPECT_EQ(ostrel::ChunkSize(-1), 524288);
  EXPECT_EQ(ostrel::ChunkSize(1), 1);
  EXPECT_EQ(ostrel::ChunkSize(524288), 524288);
  EXPECT_EQ(ostrel::ChunkSize(524289), 524288);
}

}  // namespace
