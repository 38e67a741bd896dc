// The completion scripts in real shells (bash with bash-completion, zsh,
// fish) against the simulator: the built ostrelctl comes first on PATH.
// bash and fish are driven through their completion entry points; a tmux
// pane types into interactive bash and zsh where only the terminal shows
// the effect (no space after "=", descriptions in the list).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "proc.hpp"

namespace {

namespace fs = std::filesystem;
using testing_proc::Outcome;
using testing_proc::runProcess;
using Env = std::map<std::string, std::string>;

// The name is longer than the room a description gets at 40 columns, so
// BashDescriptionsFitTheTerminal sees it cut.
const std::string kLongName = "A profile with a name far too long for a narrow terminal";

class Shells : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Switches sw;
    sw.canned["GET /v1/profiles"] =
        sim::Reply::ok(R"({"profiles":[{"id":3,"name":"Tokyo"},{"id":4,"name":")" + kLongName + R"("}]})");
    sw.canned["GET /v1/settings"] =
        sim::Reply::ok(R"({"settings":{"tun_mtu":9000,"kill_switch":true,"log_level":"info"}})");
    sim.server().setSwitches(sw);
    // The home holds a directory whose name contains a space, so quoting and escaping of completed
    // paths are exercised, and alpha.key, a plain file to complete.
    home = sim.dir() + "/home";
    fs::create_directories(home + "/beta dir");
    fs::create_directories(home + "/bin");
    std::ofstream(home + "/alpha.key") << "x\n";
    // Logs the arguments each call gets, then runs the real program.
    std::ofstream(home + "/bin/ostrelctl") << "#!/bin/sh\nprintf '<%s>' \"$@\" >>\"$HOME/calls\"\necho >>\"$HOME/calls\"\n"
                                            << "exec " << OSTRELCTL_PATH << " \"$@\"\n";
    // Without execute permission the wrapper could not stand in for the real program at the front
    // of PATH.
    fs::permissions(home + "/bin/ostrelctl", fs::perms::owner_all);
  }

  Env env() const {
    Env e = sim.env();
    e["PATH"] = home + "/bin:/usr/bin:/bin";
    e["HOME"] = home;
    e["TERM"] = "xterm-256color";
    e["LANG"] = "C.UTF-8";
    return e;
  }

  // Runs a shell in the home folder (the file names completed are its own).
  Outcome shell(const std::vector<std::string>& argv, const Env& e) const {
    // The test's words become positional parameters after "sh", which takes the $0 slot, so they
    // need no quoting. exec replaces the shell once it has changed into the home directory.
    std::vector<std::string> cmd{"-c", "cd \"$HOME\" && exec \"$@\"", "sh"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return runProcess("/bin/sh", cmd, e);
  }

  // COMPREPLY and the compopt calls for LINE, cursor at its end.
  std::string bash(const std::string& line, Env e = {}, const std::string& compType = "9") const {
    Env all = env();
    for (auto& [k, v] : e) all[k] = v;
    // The driver gets the line and a completion type. The menu-completion case in
    // BashDescriptionsFitTheTerminal passes 37 instead of the default.
    Outcome r = shell({"bash", "--norc", "--noprofile", DRIVERS_DIR "/bash_driver.sh", line, compType}, all);
    EXPECT_EQ(r.err, "") << line;
    // The first two lines are the registrations.
    return r.out.substr(r.out.find('\n', r.out.find('\n') + 1) + 1);
  }

  std::string fish(const std::string& line, Env e = {}) const {
    Env all = env();
    for (auto& [k, v] : e) all[k] = v;
    Outcome r = shell({"fish", "--no-config", DRIVERS_DIR "/fish_driver.fish", line}, all);
    EXPECT_EQ(r.err, "") << line;
    return r.out;
  }

  std::string calls() const {
    std::ifstream in(home + "/calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_proc::SimFixture sim;
  std::string home;
};

TEST_F(Shells, BashRegistersForBothNames) {
  Outcome r = shell({"bash", "--norc", "--noprofile", DRIVERS_DIR "/bash_driver.sh", "ostrelctl "}, env());
  // The script registers the same function for ostrelctl and ostrelctl.exe.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find('\n') + 1) + 1),
            "complete -F __ostrelctl_complete ostrelctl\ncomplete -F __ostrelctl_complete ostrelctl.exe\n");
  Env old = env();
  old["NO_COMPOPT"] = "1";
  r = shell({"bash", "--norc", "--noprofile", DRIVERS_DIR "/bash_driver.sh", "ostrelctl "}, old);
  // With NO_COMPOPT set, the first registration carries -o nospace itself instead of relying on
  // later compopt calls.
  EXPECT_EQ(r.out.rfind("complete -o nospace -F __ostrelctl_complete ostrelctl\n", 0), 0u) << r.out;
}

TEST_F(Shells, BashCandidates) {
  struct Case {
    std::string line;
    std::string want;
  };
  // Each candidate is bracketed, and compopt calls follow. "kill_switch=t" yields only "true"
  // because bash splits the word at "=". After an opening quote the "=" lies inside the word, so
  // the whole text comes back. Unfinished quoted paths are left to bash through -o default or -o
  // dirnames.
  const Case cases[] = {
      {"ostrelctl sta", "[status]\n"},
      {"ostrelctl --json sta", "[status]\n"},
      {"ostrelctl backup --parts=profiles,r", "[profiles,routes]\n"},
      {"ostrelctl backup --parts profiles,ro", "[profiles,routes]\n"},
      {"ostrelctl settings set kill", "[kill_switch=]\ncompopt -o nospace\n"},
      {"ostrelctl settings set kill_switch=t", "[true]\n"},
      {"ostrelctl settings set 'kill_switch=t", "[kill_switch=true]\n"},
      {"ostrelctl --key-file al", "[alpha.key]\ncompopt -o filenames\n"},
      {"ostrelctl --key-file=al", "[alpha.key]\ncompopt -o filenames\n"},
      {"ostrelctl --key-file ~/al", "[~/alpha.key]\ncompopt -o filenames\n"},
      {"ostrelctl web --state-dir ", "[beta dir]\n[bin]\ncompopt -o filenames\n"},
      {"ostrelctl --key-file 'al", "compopt -o default\n"},
      {"ostrelctl web --state-dir \"b", "compopt -o dirnames\n"},
      {"ostrelctl nope ", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(bash(tc.line), tc.want) << tc.line;
}

TEST_F(Shells, BashPassesWholeWords) {
  // Each bash() call first sources "completion bash", which is why every line pair starts with
  // that call.
  bash("ostrelctl --addr=127.0.0.1:");
  bash("ostrelctl call GET /v1/st");
  bash("ostrelctl import \"my f\"'il'e\\ x ");
  EXPECT_EQ(calls(),
            "<completion><bash>\n<__complete><--addr=127.0.0.1:>\n"
            "<completion><bash>\n<__complete><call><GET></v1/st>\n"
            "<completion><bash>\n<__complete><import><my file x><>\n");
}

TEST_F(Shells, BashDescriptionsFitTheTerminal) {
  // At 28 columns the descriptions fit, padded to a common width. One column fewer drops them all,
  // leaving the texts alone.
  EXPECT_EQ(bash("ostrelctl settings set ", {{"COLUMNS", "28"}}),
            "[kill_switch=  (true)]\n[log_level=    (info)]\n[tun_mtu=      (9000)]\ncompopt -o nospace\n");
  EXPECT_EQ(bash("ostrelctl settings set ", {{"COLUMNS", "27"}}),
            "[kill_switch=]\n[log_level=]\n[tun_mtu=]\ncompopt -o nospace\n");
  // Room for 30 columns: 27 of the name and "...".
  EXPECT_EQ(bash("ostrelctl connect ", {{"COLUMNS", "40"}}),
            "[3     (Tokyo)]\n[4     (" + kLongName.substr(0, 27) + "...)]\n"
            "[best  (the profile with the lowest...)]\n[last  (the profile that ran last)]\n");
  // Menu completion inserts entries one at a time: texts only.
  EXPECT_EQ(bash("ostrelctl settings set ", {}, "37"), "[kill_switch=]\n[log_level=]\n[tun_mtu=]\ncompopt -o nospace\n");
}

TEST_F(Shells, BashWithoutCompopt) {
  // Without compopt the script does the shell's work itself: it appends a space to finished words
  // but not after "=", and it escapes spaces in directory names and adds "/".
  const Env old{{"NO_COMPOPT", "1"}};
  EXPECT_EQ(bash("ostrelctl settings set kill", old), "[kill_switch=]\n");
  EXPECT_EQ(bash("ostrelctl settings set kill_switch=t", old), "[true ]\n");
  EXPECT_EQ(bash("ostrelctl --key-file al", old), "[alpha.key ]\n");
  EXPECT_EQ(bash("ostrelctl --key-file be", old), "[beta\\ dir/]\n");
  EXPECT_EQ(bash("ostrelctl --key-file ~/be", old), "[~/beta\\ dir/]\n");
  EXPECT_EQ(bash("ostrelctl sta", old), "[status ]\n");
}

TEST_F(Shells, Fish) {
  // Fish shows descriptions after a tab and keeps the "--key-file=" prefix on the candidate.
  EXPECT_EQ(fish("ostrelctl sta"), "status\tShow the connection state\n");
  EXPECT_EQ(fish("ostrelctl backup --parts=profiles,r"), "--parts=profiles,routes\trouting profiles and their rules\n");
  EXPECT_EQ(fish("ostrelctl settings set kill"), "kill_switch=\ttrue\n");
  EXPECT_EQ(fish("ostrelctl --key-file al"), "alpha.key\n");
  EXPECT_EQ(fish("ostrelctl --key-file=al"), "--key-file=alpha.key\n");
  EXPECT_EQ(fish("ostrelctl --key-file=~/al"), "--key-file=~/alpha.key\n");
  // ostrelctl.exe completes too, directories end in "/" with fish's own Directory label, and the
  // command position offers no file names.
  EXPECT_EQ(fish("ostrelctl.exe web --state-dir "), "beta dir/\tDirectory\nbin/\tDirectory\n");
  std::string cmds = fish("ostrelctl ");
  EXPECT_NE(cmds.find("status\tShow the connection state\n"), std::string::npos) << cmds;
  EXPECT_EQ(cmds.find("alpha.key"), std::string::npos) << cmds;
}

// Folders for PATH that hold an ostrelctl which cannot run: none at all, a
// file without execute permission, and one the system cannot start. Each
// shell's script is saved first, as a user would have it.
class NoProgram : public Shells {
 protected:
  void SetUp() override {
    // The scripts are saved while the real program is still first on PATH. Each case then changes
    // only PATH, as a user's saved script would meet it.
    Shells::SetUp();
    for (const char* sh : {"bash", "zsh", "fish"})
      std::ofstream(home + "/script." + sh)
          << runProcess(OSTRELCTL_PATH, {"completion", sh}, env()).out;
    fs::create_directories(home + "/none");
    fs::create_directories(home + "/plain");
    // Readable but not executable.
    std::ofstream(home + "/plain/ostrelctl") << "#!/bin/sh\necho status\n";
    fs::permissions(home + "/plain/ostrelctl", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(home + "/foreign");
    std::ofstream(home + "/foreign/ostrelctl") << std::string(
        "\x7f"
        "ELF\x02\x01\x01\0\0\0\0\0",
        12);
    fs::permissions(home + "/foreign/ostrelctl", fs::perms::owner_all);
  }

  Env without(const std::string& dir, const std::string& sh) const {
    // PATH holds only the chosen folder and the system directories, and SCRIPT names the saved
    // script for that shell.
    return {{"PATH", home + "/" + dir + ":/usr/bin:/bin"}, {"SCRIPT", home + "/script." + sh}};
  }

  const std::vector<std::string> dirs_{"none", "plain", "foreign"};
};

TEST_F(NoProgram, BashAndFishOfferNothing) {
  for (const auto& dir : dirs_) {
    // The helpers check that nothing reached standard error.
    EXPECT_EQ(bash("ostrelctl sta", without(dir, "bash")), "") << dir;
    EXPECT_EQ(bash("ostrelctl --key-file al", without(dir, "bash")), "") << dir;
    EXPECT_EQ(fish("ostrelctl sta", without(dir, "fish")), "") << dir;
    EXPECT_EQ(fish("ostrelctl.exe --key-file al", without(dir, "fish")), "") << dir;
  }
}

// An interactive shell in a tmux pane of its own server.
class Pane {
 public:
  // The socket in the test directory gives the pane a tmux server of its own, apart from any the
  // user runs. -f /dev/null skips tmux configuration, and the pane is a detached 100x30 window
  // started in HOME.
  Pane(const std::string& dir, const std::vector<std::string>& shell, Env env) : socket_(dir + "/tmux.sock"), env_(std::move(env)) {
    std::vector<std::string> args{"-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", "-c",
                                  env_["HOME"]};
    args.insert(args.end(), shell.begin(), shell.end());
    tmux(args);
  }
  // Killing the server also ends the shell in the pane.
  ~Pane() { tmux({"-S", socket_, "kill-server"}); }

  // -l sends the text literally; key() sends a tmux key name such as Tab or C-u.
  void type(const std::string& text) { tmux({"-S", socket_, "send-keys", "-t", "0", "-l", text}); }
  void key(const std::string& name) { tmux({"-S", socket_, "send-keys", "-t", "0", name}); }
  std::string screen() { return tmux({"-S", socket_, "capture-pane", "-p", "-t", "0"}).out; }

  // The screen once it shows `text`, or as it is after 10 s.
  std::string waitFor(const std::string& text) {
    // Polls up to 100 times at 100 ms intervals. The last screen is returned even when the text
    // never appears, so the callers' EXPECT messages show what was there.
    std::string s;
    for (int i = 0; i < 100; i++) {
      s = screen();
      if (s.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  }

 private:
  Outcome tmux(const std::vector<std::string>& args) { return runProcess("/usr/bin/tmux", args, env_); }
  std::string socket_;
  Env env_;
};

TEST_F(Shells, BashInteractive) {
  Pane p(sim.dir(), {"bash", "--norc", "--noprofile"}, env());
  // A fixed prompt gives waitFor something to find, and clear removes the typed setup line so it
  // cannot match later searches.
  p.type("PS1='$ '; source /usr/share/bash-completion/bash_completion; source <(ostrelctl completion bash); clear\n");
  p.waitFor("$ ");
  p.type("ostrelctl settings set kill");
  p.key("Tab");
  p.waitFor("kill_switch=");
  p.type("X");
  // The X right after "kill_switch=" shows that completion added no space after the "=".
  EXPECT_NE(p.waitFor("kill_switch=X").find("$ ostrelctl settings set kill_switch=X"), std::string::npos) << p.screen();
  p.key("C-u");
  p.type("ostrelctl settings set ");
  p.key("Tab");
  // The second Tab lists the candidates with their padded descriptions.
  p.key("Tab");
  std::string s = p.waitFor("(9000)");
  EXPECT_NE(s.find("kill_switch=  (true)"), std::string::npos) << s;
  EXPECT_NE(s.find("tun_mtu=      (9000)"), std::string::npos) << s;
}

TEST_F(Shells, ZshSourced) {
  Pane p(sim.dir(), {"zsh", "-f"}, env());
  // compinit -u uses the completion directories without asking, and -D writes no dump file.
  p.type("PS1='%% '; autoload -Uz compinit && compinit -u -D; source <(ostrelctl completion zsh); clear\n");
  p.waitFor("% ");
  p.type("ostrelctl settings set kill");
  p.key("Tab");
  p.waitFor("kill_switch=");
  p.type("X");
  EXPECT_NE(p.waitFor("kill_switch=X").find("% ostrelctl settings set kill_switch=X"), std::string::npos) << p.screen();
  p.key("C-u");
  p.type("ostrelctl --key-file=~/al");
  p.key("Tab");
  // The ~/ prefix inside an option's value is kept as typed.
  EXPECT_NE(p.waitFor("alpha.key").find("% ostrelctl --key-file=~/alpha.key"), std::string::npos) << p.screen();
  p.key("C-u");
  p.type("ostrelctl.exe settings set ");
  p.key("Tab");
  std::string s = p.waitFor("9000");
  EXPECT_NE(s.find("kill_switch="), std::string::npos) << s;
  EXPECT_NE(s.find("true"), std::string::npos) << s;
}

TEST_F(Shells, ZshFromFpath) {
  fs::create_directories(home + "/zfunc");
  Outcome script = runProcess(OSTRELCTL_PATH, {"completion", "zsh"}, env());
  // Saved as _ostrelctl in a folder put on fpath, so compinit loads it without any sourcing.
  std::ofstream(home + "/zfunc/_ostrelctl") << script.out;
  Pane p(sim.dir(), {"zsh", "-f"}, env());
  p.type("PS1='%% '; fpath=(~/zfunc $fpath); autoload -Uz compinit && compinit -u -D; clear\n");
  p.waitFor("% ");
  p.type("ostrelctl web --state-dir be");
  p.key("Tab");
  // The space in the directory name comes back escaped, with a "/" after it.
  EXPECT_NE(p.waitFor("beta").find("% ostrelctl web --state-dir beta\\ dir/"), std::string::npos) << p.screen();
  p.key("C-u");
  p.type("ostrelctl conn");
  p.key("Tab");
  p.type("X");
  // A finished command name gets a space, so X starts a new word.
  EXPECT_NE(p.waitFor("connect X").find("% ostrelctl connect X"), std::string::npos) << p.screen();
}

TEST_F(NoProgram, ZshOffersNothing) {
  Pane p(sim.dir(), {"zsh", "-f"}, env());
  p.type("PS1='%% '; autoload -Uz compinit && compinit -u -D; source ~/script.zsh; clear\n");
  p.waitFor("% ");
  for (const auto& dir : dirs_) {
    p.type("PATH=~/" + dir + ":/usr/bin:/bin; clear; echo in-" + dir + "\n");
    p.waitFor("in-" + dir);
    p.type("ostrelctl sta");
    p.key("Tab");
    p.type("X");
    // Tab leaves "sta" unchanged, so the typed X follows it directly.
    std::string s = p.waitFor("staX");
    EXPECT_NE(s.find("% ostrelctl staX"), std::string::npos) << dir << "\n" << s;
    // No "zsh:" message may appear, whichever way the program fails to run.
    EXPECT_EQ(s.find("zsh:"), std::string::npos) << dir << "\n" << s;
    p.key("C-u");
  }
}

}  // namespace
