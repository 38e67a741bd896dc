/*
 * Runs the updater end to end against zip archives built with make_zip and checks four results:
 * the exit status, stdout and stderr, the recorded dialog call, and the files left under the
 * installation. Most tests use the Updater fixture. It arranges old files in install(), writes
 * Ostrel.zip, runs once with box.run() and compares the results. Tests that need a fresh tree for
 * each case build their own Sandbox inside a loop. MessageBox checks which dialog tool gets the
 * message, and when it falls back to stderr.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.hpp"

namespace updater_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = Entry::Kind;

// The updater is expected to print this line on stdout once it finds the archive, even if a later
// step fails; with no archive stdout stays empty.
constexpr const char* kUpdating = "updating from ./Ostrel.zip\n";
// Only zenity gets the title as one "--title=" argument; the kdialog and xmessage cases below pass
// it as a separate argument.
constexpr const char* kTitle = "--title=Ostrel Updater";

// The new Ostrel: records how it was started, then ends.
constexpr const char* kOstrelScript = R"sh(#!/bin/sh
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
session=$(cut -d' ' -f6 /proc/$$/stat)
{
  echo "$0|$#|$(pwd)|$MARK"
  echo "$streams"
  [ "$session" = $$ ] && echo session-leader
} > started.tmp
mv started.tmp started
)sh";

// Fixture for the tests that need one Sandbox; box is rebuilt for each test.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override { box.add_dialog_tool("zenity"); }

  fs::path at(const std::string& name) const { return box.install() / name; }
  void old_file(const std::string& name, const std::string& content,
                fs::perms mode = fs::perms(0644)) const {
    write_file(at(name), content, mode);
  }
  // The dialog call that shows message as an error box.
  static std::vector<std::string> error_box(const std::string& message) {
    // dialog_call is compared whole, so the argument order and count must match exactly.
    return {"zenity", "--error", "--no-markup", kTitle, "--text=" + message};
  }

  Sandbox box;
};

// Leaves in place the files that a real update removes (a.dll, usr), which shows the removals only
// happen once an archive exists.
TEST_F(Updater, WithoutArchiveChangesNothingAndSaysNoUpdate) {
  old_file("Ostrel", "old program", fs::perms(0755));
  old_file("a.dll", "library");
  old_file("usr/lib/x", "older layout");
  const auto before = snapshot(box.install());

  const Outcome run = box.run();

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(box.dialog_call(), error_box("No update"));
  EXPECT_EQ(snapshot(box.install()), before);
}

// Expects the archive's Ostrel/ folder to become the new root, and every root-level .dll, .dmp,
// usr, the archive and any leftover Ostrel_update to be removed. sub/plugin.dll stays because only
// the root is swept. Old files the archive does not name stay with their own modes.
// "Ostrel/./odd//path.txt" collapses to odd/path.txt.
TEST_F(Updater, ReplacesTheInstallationWithTheArchivesFiles) {
  old_file("Ostrel", "old program", fs::perms(0755));
  old_file("lib/core.so", "old core");
  old_file("lib/mine.so", "kept", fs::perms(0600));
  old_file("settings.json", "kept", fs::perms(0640));
  old_file("sub/plugin.dll", "not in the root");
  old_file("a.dll", "dropped");
  old_file(".hidden.dll", "dropped");
  old_file("crash.dmp", "dropped");
  old_file("usr/share/x", "older layout");
  old_file("Ostrel_update/Ostrel/stale.txt", "from an earlier attempt");
  make_zip(box.archive(), {
                              {"Ostrel/", "", Kind::directory},
                              {"Ostrel/Ostrel", kOstrelScript},
                              {"Ostrel/lib/", "", Kind::directory},
                              {"Ostrel/lib/core.so", "new core"},
                              {"Ostrel/share/geo/geoip.db", "fresh data"},
                              {"Ostrel/empty/", "", Kind::directory},
                              {"Ostrel/./odd//path.txt", "cleaned"},
                          });

  const Outcome run = box.run();

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kUpdating);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(box.dialog_call(), IsEmpty());
  // Every extracted file is expected to be 0755, data files as well as the program.
  for (const auto& [name, content] : std::map<std::string, std::string>{
           {"Ostrel", kOstrelScript},
           {"lib/core.so", "new core"},
           {"share/geo/geoip.db", "fresh data"},
           {"odd/path.txt", "cleaned"},
       }) {
    EXPECT_EQ(read_file(at(name)), content) << name;
    EXPECT_EQ(mode_of(at(name)), 0755u) << name;
  }
  EXPECT_EQ(read_file(at("lib/mine.so")), "kept");
  EXPECT_EQ(mode_of(at("lib/mine.so")), 0600u);
  EXPECT_EQ(mode_of(at("settings.json")), 0640u);
  EXPECT_TRUE(fs::exists(at("sub/plugin.dll")));
  // "stale.txt" and "empty" being absent shows the earlier attempt's leftovers are not carried
  // over and empty directory entries are not kept.
  for (const char* gone : {"a.dll", ".hidden.dll", "crash.dmp", "usr", "Ostrel.zip",
                           "Ostrel_update", "stale.txt", "empty"}) {
    EXPECT_FALSE(fs::exists(at(gone))) << gone;
  }
}

TEST_F(Updater, StartsTheNewOstrelDetachedWithItsStreamsOnDevNull) {
  make_zip(box.archive(), {{"Ostrel/Ostrel", kOstrelScript}});

  // The explicit environment adds MARK so the script can show the new program inherits it.
  const Outcome run =
      box.run({"PATH=" + box.tools().string() + ":/usr/bin:/bin", "DISPLAY=:99", "MARK=inherited"});

  ASSERT_EQ(run.status, 0);
  // The new program may still be starting after the updater exits, so this polls for up to 10 s in
  // 20 ms steps. The script renames started.tmp only after writing it, so once started exists its
  // content is complete.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(at("started")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(at("started")));
  // Expects the program to start as ./Ostrel with no arguments, in the installation directory,
  // with MARK inherited, all three standard streams on /dev/null, and as leader of its own
  // session.
  EXPECT_EQ(read_file(at("started")), "./Ostrel|0|" + box.install().string() +
                                          "|inherited\n/dev/null\n/dev/null\n/dev/null\n"
                                          "session-leader\n");
}

// In the first case the archive has no Ostrel and the old one is mode 0644. In the second the
// program has an ELF header followed by garbage. Either way the update must still succeed and
// delete the archive.
TEST_F(Updater, AnOstrelThatCannotStartStillCompletesTheUpdate) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string old_program;
  };
  const std::vector<Case> cases = {
      {"not executable", {{"Ostrel/readme.txt", "new"}}, "not executable"},
      {"not a program",
       {{"Ostrel/Ostrel",
         "\x7f"
         "ELF garbage"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No dialog tool is added to this Sandbox, so any message would land in stderr; expecting
    // stderr to be empty shows nothing was reported.
    Sandbox sandbox;
    if (!c.old_program.empty()) write_file(sandbox.install() / "Ostrel", c.old_program);
    make_zip(sandbox.archive(), c.entries);

    const Outcome run = sandbox.run();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kUpdating);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(sandbox.archive()));
  }
}

TEST_F(Updater, SkipsEntriesItCannotUnpackAndReportsEach) {
  old_file("Ostrel", "old program", fs::perms(0755));
  old_file("corrupt.bin", "old and good");
  // 7 + 5 × 101 + 8 = 520 bytes, over the 511 named in the entry's content.
  const std::string long_name = "Ostrel/" + std::string(100, 'd') + "/" + std::string(100, 'd') +
                                "/" + std::string(100, 'd') + "/" + std::string(100, 'd') + "/" +
                                std::string(100, 'd') + "/long.txt";
  make_zip(box.archive(), {
                              {"Ostrel/good.txt", "good"},
                              {"Ostrel/secret.txt", "hidden", Kind::encrypted},
                              {"../evil.txt", "in the installation root"},
                              {"Ostrel/../../../escape.txt", "beside the installation"},
                              {"../Ostrel_update_x/y.txt", "beside the scratch folder"},
                              {"Ostrel/sub/../inside.txt", "stays inside"},
                              {"Ostrel/corrupt.bin", "broken on the way", Kind::corrupt},
                              {"Ostrel/packed.bin", "unreadable method", Kind::unsupported},
                              {long_name, "name longer than 511 bytes"},
                          });

  const Outcome run = box.run();

  EXPECT_EQ(run.status, 0);
  std::string expected = kUpdating;
  // Seven of the nine entries are refused: the encrypted one, the three that leave the target
  // through "..", the corrupt one, the unsupported one and the long name. good.txt and
  // Ostrel/sub/../inside.txt stay inside and are written.
  for (int i = 0; i < 7; ++i) expected += "BAD ERROR\n";
  EXPECT_EQ(run.out, expected);
  EXPECT_THAT(box.dialog_call(), IsEmpty());
  EXPECT_EQ(read_file(at("good.txt")), "good");
  EXPECT_EQ(read_file(at("inside.txt")), "stays inside");
  // A checksum failure must not overwrite the old file with partial data.
  EXPECT_EQ(read_file(at("corrupt.bin")), "old and good");
  for (const fs::path& gone :
       {at("secret.txt"), at("evil.txt"), box.root() / "escape.txt", at("Ostrel_update_x"),
        at("packed.bin"), at(std::string(100, 'd'))}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

// Expects the root sweep to run before the check for the Ostrel folder. A directory named
// folder.dll and a nested .dll survive it. The archive is kept so a later run can try again.
TEST_F(Updater, AnArchiveWithoutOstrelFolderFailsAfterTheRemovals) {
  old_file("a.dll", "dropped");
  old_file("crash.dmp", "dropped");
  old_file("sub/b.dll", "not in the root");
  fs::create_directories(at("folder.dll"));
  old_file("usr/x", "older layout");
  old_file("Ostrel_update/stale.txt", "from an earlier attempt");
  make_zip(box.archive(), {{"Other/file.txt", "misplaced"}});

  const Outcome run = box.run();

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kUpdating);
  EXPECT_EQ(box.dialog_call(), error_box("Ostrel_update/Ostrel does not exist"));
  EXPECT_TRUE(fs::exists(box.archive()));
  EXPECT_TRUE(fs::exists(at("sub/b.dll")));
  EXPECT_TRUE(fs::is_directory(at("folder.dll")));
  for (const char* gone : {"a.dll", "crash.dmp", "usr", "Ostrel_update/stale.txt"}) {
    EXPECT_FALSE(fs::exists(at(gone))) << gone;
  }
}

// Covers a file that is not a zip, an empty file, and a directory at the archive path. Each must
// fail before the root sweep, which shows in a.dll remaining.
TEST_F(Updater, AnUnreadableArchiveFailsBeforeTouchingTheRoot) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"not a zip", [](const fs::path& p) { write_file(p, "PK but not really an archive"); }},
      {"empty", [](const fs::path& p) { write_file(p, ""); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "Ostrel"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    Sandbox sandbox;
    // A fresh Sandbox has no tools, unlike the fixture's box, so zenity must be added here for the
    // dialog call to be recorded.
    sandbox.add_dialog_tool("zenity");
    write_file(sandbox.install() / "a.dll", "kept");
    make(sandbox.archive());

    const Outcome run = sandbox.run();

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kUpdating);
    EXPECT_EQ(sandbox.dialog_call(), error_box("Failed to extract zip"));
    EXPECT_TRUE(fs::exists(sandbox.archive()));
    EXPECT_TRUE(fs::exists(sandbox.install() / "a.dll"));
  }
}

TEST_F(Updater, AFailedMoveKeepsTheArchiveSoThatTheNextRunRepeatsTheUpdate) {
  // Shell syntax in a name must reach the dialog tool as plain text.
  const std::string blocked = "it's $(touch pwned) \"quoted\" <b>";
  // A directory where the archive has a file makes the move into place fail with "Is a directory".
  old_file(blocked + "/inner", "a folder where the update has a file");
  make_zip(box.archive(), {
                              {"Ostrel/Ostrel", "#!/bin/sh\n"},
                              {"Ostrel/lib/core.so", "new core"},
                              {"Ostrel/" + blocked, "new file"},
                          });

  const Outcome first = box.run();

  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(box.dialog_call(),
            error_box("Update failed. Please close the running instance and run the updater "
                      "again.\nError: rename Ostrel_update/Ostrel/" +
                      blocked + " " + blocked + ": Is a directory"));
  EXPECT_TRUE(fs::exists(box.archive()));
  // The quotes and $(…) in the name must not run as shell code, either in the installation or
  // above it.
  EXPECT_FALSE(fs::exists(at("pwned")));
  EXPECT_FALSE(fs::exists(box.root() / "pwned"));

  // With the blocking folder gone, the kept archive lets the second run finish the same update and
  // clear Ostrel_update.
  fs::remove_all(at(blocked));
  const Outcome second = box.run();

  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(read_file(at(blocked)), "new file");
  EXPECT_EQ(read_file(at("lib/core.so")), "new core");
  EXPECT_FALSE(fs::exists(box.archive()));
  EXPECT_FALSE(fs::exists(at("Ostrel_update")));
}

// Expects the first of zenity, kdialog and xmessage found on PATH, and only when DISPLAY or
// WAYLAND_DISPLAY is set and non-empty. Otherwise, or when the tool exits nonzero, "Ostrel
// Updater: <message>" goes to stderr.
TEST(MessageBox, UsesTheDesktopsDialogToolElseStandardError) {
  struct Case {
    std::string name;
    std::vector<std::string> tools;  // stand-ins on PATH
    std::vector<std::string> env;    // besides PATH
    std::vector<std::string> call;   // expected dialog call, if any
    // Applies to every tool of the case, so "failing tool" makes zenity exit with 1.
    int tool_status = 0;             // as when it cannot reach the display
  };
  const std::vector<Case> cases = {
      {"zenity first",
       {"zenity", "kdialog", "xmessage"},
       {"DISPLAY=:0"},
       {"zenity", "--error", "--no-markup", kTitle, "--text=No update"}},
      {"kdialog without zenity",
       {"kdialog", "xmessage"},
       {"DISPLAY=:0"},
       {"kdialog", "--title", "Ostrel Updater", "--error", "No update"}},
      {"xmessage last",
       {"xmessage"},
       {"DISPLAY=:0"},
       {"xmessage", "-title", "Ostrel Updater", "-center", "-buttons", "OK:0", "-default", "OK",
        "No update"}},
      {"wayland",
       {"zenity"},
       {"WAYLAND_DISPLAY=wayland-0"},
       {"zenity", "--error", "--no-markup", kTitle, "--text=No update"}},
      {"no display", {"zenity"}, {}, {}},
      {"empty display", {"zenity"}, {"DISPLAY=", "WAYLAND_DISPLAY="}, {}},
      {"no tool", {}, {"DISPLAY=:0"}, {}},
      {"failing tool",
       {"zenity"},
       {"DISPLAY=:0"},
       {"zenity", "--error", "--no-markup", kTitle, "--text=No update"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    for (const std::string& tool : c.tools) box.add_dialog_tool(tool, c.tool_status);
    std::vector<std::string> env = c.env;
    env.push_back("PATH=" + box.tools().string());

    const Outcome run = box.run(env);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(box.dialog_call(), c.call);
    // A tool that ran but failed still counts as not shown, so "failing tool" expects both the
    // call and the stderr line.
    const bool shown = !c.call.empty() && c.tool_status == 0;
    EXPECT_EQ(run.err, shown ? "" : "Ostrel Updater: No update\n");
  }
}

}  // namespace
}  // namespace updater_test
