// The backup command against the simulator: archives written atomically
// and owner-only, restores checked, confirmed and discarded on every way
// out but a successful apply.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child.hpp"
#include "proc.hpp"

namespace {

using testing_proc::Outcome;
namespace fs = std::filesystem;

// Reads the whole file as bytes, so tests can compare exact contents and the four-byte archive
// header.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names in `dir` that a backup left behind besides the archives.
std::vector<std::string> leftovers(const std::string& dir) {
  // Temporary files of a backup start with ".ostrel-backup-" and the archives do not, so only
  // stray temporaries match.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".ostrel-backup-")) out.push_back(e.path().string());
  return out;
}

// Each recorded request is one JSON text, so `piece` must match its exact serialization, key order
// and all.
bool sent(const std::vector<std::string>& reqs, const std::string& piece) {
  for (const auto& r : reqs)
    if (r.find(piece) != std::string::npos) return true;
  return false;
}

// Each test gets its own simulator and directory; path() puts every file the test makes in that
// directory.
class Backup : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return sim.dir() + "/" + name; }
  // A real archive of the given parts, made by `backup create`.
  std::string archive(const std::string& name, const std::string& parts = "") {
    std::vector<std::string> args{"backup", "create", "-o", path(name)};
    // An empty `parts` leaves out --parts, so the command's default set is archived.
    if (!parts.empty()) args.insert(args.end(), {"--parts", parts});
    Outcome r = sim.ctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Drains the requests of the setup, so the test's later sent() checks see only the requests it
    // causes itself.
    sim.takeRequests();
    return path(name);
  }
  testing_proc::SimFixture sim;
};

// The round trip covers both halves: create writes a 0600 archive with the "OSRL" header and
// deletes backup 1 from Ostrel once it is downloaded, and restore by default sends only profiles,
// routes, otp and ip_lists, although the archive also holds settings and icons.
TEST_F(Backup, CreateThenRestoreRoundTrip) {
  Outcome r = sim.ctl({"backup", "create", "-o", path("a.ostbackup")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string bytes = slurp(path("a.ostbackup"));
  ASSERT_EQ(bytes.substr(0, 4), "OSRL");
  struct stat st {};
  ASSERT_EQ(::stat(path("a.ostbackup").c_str(), &st), 0);
  // Masking with 0777 drops the file type bits and keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(sim.dir()).empty());
  EXPECT_NE(r.out.find("File:     " + path("a.ostbackup") + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Parts:    profiles, routes, settings, otp, ip_lists, icons\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SHA-256:  "), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(
      "\n\nThe archive holds credentials in plain text: keep it where only you can read it.\n"));
  auto reqs = sim.takeRequests();
  EXPECT_TRUE(sent(reqs, R"("method":"DELETE","path":"/v1/backups/1")"));

  r = sim.ctl({"backup", "restore", path("a.ostbackup"), "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Restored profiles, routes, otp, ip_lists. Ostrel restarts now.\n");
  EXPECT_EQ(r.err, "");  // --yes asks nothing and describes nothing
  reqs = sim.takeRequests();
  EXPECT_TRUE(sent(reqs, R"("parts":["profiles","routes","otp","ip_lists"])"));
  // A successful apply is the one way out that does not discard the upload.
  EXPECT_FALSE(sent(reqs, R"("method":"DELETE")"));
}

TEST_F(Backup, CreateJsonAndDefaultName) {
  // The default name lands in the working directory, so the shell changes into the simulator's
  // directory first; $0 and $1 are the directory and the binary.
  Outcome r = testing_proc::runProcess("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" --json backup create", sim.dir(),
                                                   OSTRELCTL_PATH},
                                       sim.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"id\": 1,\n  \"size\": 65536,\n  \"sha256\": \"")) << r.out;
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(sim.dir())) made.push_back(e.path().filename().string());
  bool found = false;
  for (const auto& n : made)
    found |= n.size() == std::string("ostrel-backup-20250314-091502.ostbackup").size() &&
             n.starts_with("ostrel-backup-2") && n.ends_with(".ostbackup") && n[22] == '-';
  EXPECT_TRUE(found) << ::testing::PrintToString(made);
}

// Parts are trimmed, lowercased and deduplicated, and a hyphen becomes an underscore: " Profiles ,
// ip-lists" is sent as profiles and ip_lists.
TEST_F(Backup, PartsAreNormalized) {
  struct Case {
    std::string parts, body;
  };
  const Case cases[] = {
      {" Profiles , ip-lists", R"("parts":["profiles","ip_lists"])"},
      {"profiles,profiles", R"("parts":["profiles"])"},
  };
  for (const auto& tc : cases) {
    Outcome r = sim.ctl({"backup", "create", "-o", path("p.ostbackup"), "--parts", tc.parts});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sent(sim.takeRequests(), tc.body)) << tc.parts;
  }
}

// Each usage error exits with 2 and prints "ostrelctl backup: ", the message, then the usage line;
// the unknown part "Profile" is quoted lowercased, so names are normalized before they are looked
// up, and a trailing comma yields an empty unknown part rather than being skipped.
TEST_F(Backup, UsageErrors) {
  const std::string usage =
      "Usage: ostrelctl backup create [-o FILE] [--parts LIST] | restore FILE [--parts LIST] [--yes]\n";
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  const Case cases[] = {
      {{"create", "--parts", "profiles,"},
       "--parts: unknown part \"\"; the parts are profiles, routes, settings, otp, ip_lists, icons"},
      {{"create", "--parts", "Profile"},
       "--parts: unknown part \"profile\"; the parts are profiles, routes, settings, otp, ip_lists, icons"},
      {{"create", "--yes"}, "--yes goes with backup restore"},
      {{"create", "x"}, "unexpected argument \"x\""},
      {{"restore", "x", "-o", "y"}, "-o goes with backup create"},
      {{"restore"}, "missing FILE"},
      {{"list"}, "want create or restore, not \"list\""},
      {{"restore", "x"}, "standard input is not a terminal to confirm on: add --yes to restore without asking"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args{"backup"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    Outcome r = sim.ctl(args);
    EXPECT_EQ(r.status, 2) << tc.msg;
    EXPECT_EQ(r.err, "ostrelctl backup: " + tc.msg + "\n" + usage);
  }
  // None of these cases reaches the simulator.
  EXPECT_TRUE(sim.takeRequests().empty());
}

// A failed backup leaves the existing target as it was and no temporary file.
TEST_F(Backup, FailedCreateKeepsTarget) {
  std::ofstream(path("keep.ostbackup")) << "old";
  sim::Switches sw;
  // With the archive's creation failing, the API error exits with 1 and nothing is downloaded.
  sw.canned["POST /v1/backups"] = sim::Reply::error(500, "internal", "disk full");
  sim.server().setSwitches(sw);
  Outcome r = sim.ctl({"backup", "create", "-o", path("keep.ostbackup")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: internal: disk full\n");
  EXPECT_EQ(slurp(path("keep.ostbackup")), "old");
  EXPECT_TRUE(leftovers(sim.dir()).empty());

  // A download that ends short of its size.
  sw.canned.clear();
  sim::Reply wrong;
  // The reply promises 6291456 bytes but ends at once with no data, so the download is short; that
  // exits with 3 and the old target must stay.
  wrong.raw_envelope = R"({"status":200,"body":{"size":6291456,"sha256":"00","parts":[],"offset":0,"data":"","eof":true}})";
  sw.canned["GET /v1/backups/1"] = wrong;
  sim.server().setSwitches(sw);
  r = sim.ctl({"backup", "create", "-o", path("keep.ostbackup")});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(slurp(path("keep.ostbackup")), "old");
  EXPECT_TRUE(leftovers(sim.dir()).empty());
}

// The replaced target ends at 0600 although it was 0644 before, so the new archive does not take
// over the old file's mode.
TEST_F(Backup, CreateReplacesTargetOwnerOnly) {
  std::ofstream(path("old.ostbackup")) << "old";
  ::chmod(path("old.ostbackup").c_str(), 0644);
  Outcome r = sim.ctl({"backup", "create", "-o", path("old.ostbackup")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(path("old.ostbackup")).substr(0, 4), "OSRL");
  struct stat st {};
  ::stat(path("old.ostbackup").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Renaming the archive over the target would turn a device, a FIFO or a
// socket into a regular file: such targets are refused before anything is
// asked of Ostrel, and left as they were.
TEST_F(Backup, CreateRefusesTargetsThatAreNoFiles) {
  std::string dir = path("dir"), fifo = path("fifo"), sock = path("sock"), link = path("null-link");
  fs::create_directory(dir);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The zeroed address keeps a terminating NUL after the copied path only when the path is shorter
  // than sun_path.
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  sock.copy(sa.sun_path, sock.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The symlink is followed when the target is classified, so it is reported as a device, yet the
  // link itself must stay a link.
  fs::create_symlink("/dev/null", link);
  struct Case {
    std::string target, kind;
    mode_t type;
  };
  std::vector<Case> cases = {{dir, "a directory", S_IFDIR},
                             {fifo, "a FIFO", S_IFIFO},
                             {sock, "a socket", S_IFSOCK},
                             {link, "a device", S_IFCHR}};
  // A device node like /dev/null of the test's own, where the test may make one (as root).
  if (std::string dev = path("null"); ::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    cases.push_back({dev, "a device", S_IFCHR});
  for (const auto& tc : cases) {
    Outcome r = sim.ctl({"backup", "create", "-o", tc.target});
    EXPECT_EQ(r.status, 3) << tc.target;
    EXPECT_EQ(r.err, "error: " + tc.target + " is " + tc.kind +
                         ", not a regular file to write the archive to\n");
    struct stat st {};
    // stat follows the symlink, so that case checks that /dev/null is still a character device.
    ASSERT_EQ(::stat(tc.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, tc.type) << tc.target;
  }
  ::close(listener);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(leftovers(sim.dir()).empty());
  // Refusing before any request means Ostrel never makes an archive that nobody downloads.
  EXPECT_TRUE(sim.takeRequests().empty());
}

// An interrupt, a termination or a closed terminal during the download
// leaves neither an archive nor the temporary file with its credentials.
TEST_F(Backup, CreateInterruptedLeavesNothing) {
  sim::Switches sw;
  // Each simulator reply is delayed by 1.5 s, so the download is still under way when the signal
  // comes.
  sw.delay = std::chrono::milliseconds(1500);
  sim.server().setSwitches(sw);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    testing_proc::Child c(OSTRELCTL_PATH, {"backup", "create", "-o", path("a.ostbackup")},
                          sim.env());
    // The command writes nothing before it ends, so look for its file meanwhile.
    for (int i = 0; i < 250 && leftovers(sim.dir()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(leftovers(sim.dir()).empty()) << sig;
    c.signal(sig);
    // Exit status 3 rather than 128 + signal: the command handles each of the three signals and
    // exits on its own.
    EXPECT_EQ(c.wait(), 3) << sig;
    EXPECT_EQ(c.err, "error: interrupted; no archive was written\n") << sig;
    EXPECT_TRUE(leftovers(sim.dir()).empty()) << sig;
    EXPECT_FALSE(fs::exists(path("a.ostbackup"))) << sig;
  }
}

// Restoring reads only regular files: a FIFO is refused rather than waited
// on for a writer.
TEST_F(Backup, RestoreRefusesFilesOfOtherKinds) {
  std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string file, kind;
  };
  // The simulator's directory stands for a directory and /dev/null for a device.
  const Case cases[] = {{fifo, "a FIFO"}, {sim.dir(), "a directory"}, {"/dev/null", "a device"}};
  for (const auto& tc : cases) {
    // --timeout bounds the run, should opening the FIFO block.
    Outcome r = sim.ctl({"--timeout", "5s", "backup", "restore", tc.file, "--yes"});
    EXPECT_EQ(r.status, 3) << tc.file;
    EXPECT_EQ(r.err, "error: " + tc.file + " is " + tc.kind + ", not a regular file\n");
  }
  EXPECT_TRUE(sim.takeRequests().empty());
}

// Hashing a large archive is bounded by --timeout too, and a deadline that
// passes during it says so rather than blaming the connection.
TEST_F(Backup, RestoreDeadlineDuringHashing) {
  std::string big = path("big.ostbackup");
  std::ofstream(big) << "OSRL";
  // 4 << 30 bytes is 4 GiB; the "OSRL" header passes the first check, so the deadline of 200 ms
  // runs out while hashing.
  fs::resize_file(big, std::uintmax_t{4} << 30);  // sparse: costs no disk
  Outcome r = sim.ctl({"--timeout", "200ms", "backup", "restore", big, "--yes"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "error: read archive: context deadline exceeded\n");
  // No request at all: hashing comes before anything is sent to Ostrel.
  EXPECT_TRUE(sim.takeRequests().empty());
}

TEST_F(Backup, RestoreRefusesNonArchives) {
  struct Case {
    std::string content, name;
  };
  // A zip header, the header cut to three bytes, and an empty file all fail the four-byte "OSRL"
  // check.
  const Case cases[] = {{"PK\x03\x04 zip", "zip.bin"}, {"OSR", "short.bin"}, {"", "empty.bin"}};
  for (const auto& tc : cases) {
    std::ofstream(path(tc.name)) << tc.content;
    Outcome r = sim.ctl({"backup", "restore", path(tc.name), "--yes"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "error: " + path(tc.name) + " is not a Ostrel backup archive\n");
  }
  Outcome r = sim.ctl({"backup", "restore", path("missing"), "--yes"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "error: open " + path("missing") + ": no such file or directory\n");
  EXPECT_TRUE(sim.takeRequests().empty());
}

// An archive without any default part is refused and its upload discarded;
// naming a part it holds restores that part.
TEST_F(Backup, RestorePartChoice) {
  // The first upload of the test is numbered 2 and the next 3, as the DELETE paths below expect.
  std::string file = archive("si.ostbackup", "settings,icons");
  Outcome r = sim.ctl({"backup", "restore", file, "--yes"});
  EXPECT_EQ(r.status, 2);
  // Only the first line is compared, because the usage line follows it.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "ostrelctl backup: the archive has none of profiles, routes, otp, ip_lists, only settings, icons: choose "
            "with --parts");
  EXPECT_TRUE(sent(sim.takeRequests(), R"("method":"DELETE","path":"/v1/restores/2")"));

  // Asking for a part the archive lacks is refused too, and that upload is discarded as well.
  r = sim.ctl({"backup", "restore", file, "--yes", "--parts", "otp"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "ostrelctl backup: the archive has no otp, only settings, icons");
  EXPECT_TRUE(sent(sim.takeRequests(), R"("method":"DELETE","path":"/v1/restores/3")"));

  r = sim.ctl({"backup", "restore", file, "--yes", "--parts", "settings"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Restored settings. Ostrel restarts now.\n");
}

// Each case uploads anew, so the canned apply reply must name the next upload, 2 and then 3.
TEST_F(Backup, RestoreResultSentences) {
  std::string file = archive("a.ostbackup");
  struct Case {
    std::string body, out;
  };
  const Case cases[] = {
      {R"({"restored":["profiles"],"skipped_rules":3,"restarting":true})",
       "Restored profiles. Ostrel restarts now.\n3 routing rules of the archive could not be read and were left "
       "out.\n"},
      {R"({"state":"applying","restored":[],"skipped_rules":0,"restarting":false})",
       "Ostrel is still restoring; it restarts when done.\n"},
  };
  int id = 2;
  for (const auto& tc : cases) {
    sim::Switches sw;
    sim::Reply reply;
    reply.raw_envelope = R"({"status":200,"body":)" + tc.body + "}";
    sw.canned["POST /v1/restores/" + std::to_string(id++) + "/apply"] = reply;
    sim.server().setSwitches(sw);
    Outcome r = sim.ctl({"backup", "restore", file, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, tc.out);
  }
}

// A failed apply discards the upload.
TEST_F(Backup, FailedApplyDiscards) {
  std::string file = archive("a.ostbackup");
  sim::Switches sw;
  // A 409 on apply exits with 1, and the upload it left on Ostrel must be deleted.
  sw.canned["POST /v1/restores/2/apply"] = sim::Reply::error(409, "busy", "a restore is running");
  sim.server().setSwitches(sw);
  Outcome r = sim.ctl({"backup", "restore", file, "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: busy: a restore is running\n");
  EXPECT_TRUE(sent(sim.takeRequests(), R"("method":"DELETE","path":"/v1/restores/2")"));
}

TEST_F(Backup, RestoreConfirmedOnTerminal) {
  std::string file = archive("a.ostbackup");
  // onTerminal answers the prompt with "y"; the terminal turns each newline of the output into
  // "\r\n".
  Outcome r = sim.onTerminal({"backup", "restore", file}, "y\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Archive:   " + file), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" on linux-amd64\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Holds:     profiles, routes, settings, otp, ip_lists, icons\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("Restores:  profiles, routes, otp, ip_lists\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("Ostrel replaces these parts of its data with the archive's, then restarts.\r\nRestore? [y/N] "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Restored profiles, routes, otp, ip_lists. Ostrel restarts now."), std::string::npos);
}

TEST_F(Backup, RestoreDeclinedOnTerminal) {
  std::string file = archive("a.ostbackup");
  // An empty answer takes the default N: exit 1, the upload is deleted and apply is never sent.
  Outcome r = sim.onTerminal({"backup", "restore", file}, "\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("error: not confirmed; nothing was restored"), std::string::npos) << r.out;
  auto reqs = sim.takeRequests();
  EXPECT_TRUE(sent(reqs, R"("method":"DELETE","path":"/v1/restores/2")"));
  EXPECT_FALSE(sent(reqs, "/apply"));
}

}  // namespace
