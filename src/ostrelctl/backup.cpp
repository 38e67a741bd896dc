// The backup command: create an archive of Ostrel's data in a local file,
// or restore one after showing what it holds and asking.

#include "ostrelctl/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

#include <fmt/ranges.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "ostrel/api.hpp"
#include "ostrelctl/commands.hpp"
#include "ostrelctl/show.hpp"

namespace ostrelctl {

const std::vector<BackupPart>& backupParts() {
  static const std::vector<BackupPart> kParts = {
      {"profiles", "groups and profiles"},
      {"routes", "routing profiles and their rules"},
      {"settings", "settings"},
      {"otp", "OTP accounts, secrets included"},
      {"ip_lists", "IP lists and IP scans"},
      {"icons", "icon files"},
  };
  return kParts;
}

namespace {

// Writes the archive into the temporary file and starts writing each piece
// out to the disk at once: the flush before the rename then finds little
// left to do, instead of a quarter of a gigabyte that it alone would wait for.
class ArchiveSink final : public ostrel::ByteSink {
 public:
  explicit ArchiveSink(int fd) : fd_(fd), file_(fd) {}

  base::Status Write(std::span<const std::uint8_t> data) override {
    if (auto st = file_.Write(data); !st) return st;
    auto n = static_cast<off_t>(data.size());
    // Only a hint: where it is not supported, the final flush does it all.
    (void)::sync_file_range(fd_, written_, n, SYNC_FILE_RANGE_WRITE);
    written_ += n;
    return {};
  }

 private:
  int fd_;
  ostrel::FdSink file_;
  off_t written_ = 0;
};

// Settings and icons are restored only when asked for by name.
const std::vector<std::string> kDefaultRestoreParts = {"profiles", "routes", "otp", "ip_lists"};

std::string normalizePart(std::string_view item) {
  auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!item.empty() && space(item.front())) item.remove_prefix(1);
  while (!item.empty() && space(item.back())) item.remove_suffix(1);
  std::string out(item);
  for (auto& ch : out) ch = ch == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

base::Result<std::vector<std::string>> parseParts(std::string_view text) {
  std::vector<std::string> names;
  for (const auto& p : backupParts()) names.emplace_back(p.name);
  std::vector<std::string> out;
  for (;;) {
    auto comma = text.find(',');
    std::string item = normalizePart(text.substr(0, comma));
    if (!contains(names, item))
      return base::fail(base::errorf("unknown part {}; the parts are {}", base::quote(item), fmt::join(names, ", ")));
    if (!contains(out, item)) out.push_back(std::move(item));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

namespace {

std::string defaultBackupName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "ostrel-backup-%Y%m%d-%H%M%S.ostbackup", &local);
  return buf;
}

void writeBackup(Writer& w, const std::string& target, const ostrel::BackupInfo& info) {
  out(w, "File:\t{}\n", clean(target));
  out(w, "Size:\t{}\n", size(info.Size));
  out(w, "SHA-256:\t{}\n", clean(info.SHA256));
  out(w, "Parts:\t{}\n", list(info.Parts, "-"));
  out(w, "\nThe archive holds credentials in plain text: keep it where only you can read it.\n");
}

void writeArchive(Writer& w, const std::string& file, const ostrel::Archive& a,
                  const std::vector<std::string>& chosen) {
  out(w, "Archive:\t{}\n", clean(file));
  out(w, "Created:\t{} on {}\n", dash(a.CreatedAt), dash(a.Platform));
  out(w, "Holds:\t{}\n", list(a.Parts, "-"));
  out(w, "Restores:\t{}\n", list(chosen, "-"));
  out(w, "\nOstrel replaces these parts of its data with the archive's, then restarts.\n");
}

void writeRestore(Writer& w, const ostrel::RestoreResult& r) {
  if (!r.Restarting) {
    out(w, "Ostrel is still restoring; it restarts when done.\n");
    return;
  }
  out(w, "Restored {}. Ostrel restarts now.\n", list(r.Restored, "nothing"));
  if (r.SkippedRules > 0)
    out(w, "{} routing rules of the archive could not be read and were left out.\n", r.SkippedRules);
}

base::Result<std::vector<std::string>> restoreParts(cli& c, const std::vector<std::string>& held,
                                                    const std::vector<std::string>& requested) {
  if (!requested.empty()) {
    for (const auto& p : requested)
      if (!contains(held, p))
        return base::fail(makeUsageError(fmt::format("the archive has no {}, only {}", p, list(held, "nothing")), c.cmd));
    return requested;
  }
  std::vector<std::string> chosen;
  for (const auto& p : kDefaultRestoreParts)
    if (contains(held, p)) chosen.push_back(p);
  if (chosen.empty())
    return base::fail(makeUsageError(fmt::format("the archive has none of {}, only {}: choose with --parts",
                                                 fmt::join(kDefaultRestoreParts, ", "), list(held, "nothing")),
                                     c.cmd));
  return chosen;
}

// Removes an upload from Ostrel whatever ended the command: its own short
// deadline, independent of --timeout and of the command's context.
void discardUpload(ostrel::Client& api, std::int64_t id) {
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(10));
  (void)api.CancelRestore(ctx, id);
  cancel();
}

std::string dirOf(const std::string& target) {
  std::string dir = std::filesystem::path(target).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Renaming the archive into place replaces whatever is there: a device, a
// FIFO or a socket would become a regular file. Only a regular file (or a
// link to one) is replaced; a name that is not there yet is created.
base::Status checkReplaceable(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return base::fail(base::Error(fmt::format("{} is {}, not a regular file to write the archive to",
                                            target, base::file_kind(st.st_mode))));
}

base::Status backupCreate(cli& c, std::string target, const std::vector<std::string>& parts) {
  if (target.empty()) target = defaultBackupName();
  if (auto st = checkReplaceable(target); !st) return st;
  auto opened = c.open();
  TRY(opened);
  auto& [api, ctx] = *opened;
  // An interrupt or a closed terminal ends the download so that the
  // temporary file is removed (by `file`) instead of lingering beside the
  // target with credentials in it; made first, so that no signal finds the
  // file without its handling.
  base::Context run = hooks().signal_context_from(ctx);
  auto file = base::TempFile::create(dirOf(target), ".ostrel-backup-", 0600);
  TRY(file);
  ArchiveSink sink(file->fd());
  auto info = api->Backup(run, sink, parts);
  if (!info) {
    if (run.done() && !ctx.done()) return base::fail(base::Error("interrupted; no archive was written"));
    return base::fail(info.error());
  }
  // Something may have taken the name during the download.
  if (auto st = checkReplaceable(target); !st) return st;
  if (auto st = file->commit(target); !st) return st;
  return show(c, [&](Writer& w) { writeBackup(w, target, *info); });
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Fails unless the file begins with the archive signature; leaves it at the start.
base::Status checkSignature(int fd, const std::string& name) {
  char head[4];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errorf("read {}: {}", name, base::sys_error(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof head || std::string_view(head, sizeof head) != "OSRL")
    return base::fail(base::errorf("{} is not a Ostrel backup archive", name));
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::fail(base::errorf("seek {}: {}", name, base::sys_error(errno)));
  return {};
}

// Opens a regular file for reading. The open does not wait, so that a FIFO
// is refused rather than waited on for a writer, past any deadline.
base::Result<int> openArchive(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::fail(base::errorf("open {}: {}", name, base::sys_error(errno)));
  struct stat st {};
  base::Status checked;
  if (::fstat(fd, &st) != 0)
    checked = base::fail(base::errorf("stat {}: {}", name, base::sys_error(errno)));
  else if (!S_ISREG(st.st_mode))
    checked = base::fail(base::Error(
        fmt::format("{} is {}, not a regular file", name, base::file_kind(st.st_mode))));
  if (!checked) {
    ::close(fd);
    return base::fail(checked.error());
  }
  return fd;
}

base::Status backupRestore(cli& c, const std::string& name, const std::vector<std::string>& requested, bool yes) {
  if (auto st = c.canConfirm(yes, "restore"); !st) return st;
  auto opened = c.open();
  TRY(opened);
  auto& [api, ctx] = *opened;
  auto fd = openArchive(name);
  TRY(fd);
  FileCloser closer(*fd);
  if (auto st = checkSignature(*fd, name); !st) return st;
  ostrel::FdSource source(*fd);
  auto upload = api->UploadRestore(ctx, source);
  TRY(upload);
  ostrel::Archive archive = upload->Archive.value_or(ostrel::Archive{});
  auto chosen = restoreParts(c, archive.Parts, requested);
  if (!chosen) {
    discardUpload(*api, upload->ID);
    return base::fail(chosen.error());
  }
  if (!yes) {
    Columns w(*c.stderr_);
    writeArchive(w, name, archive, *chosen);
    (void)w.flush();
    if (!c.ask("Restore?")) {
      discardUpload(*api, upload->ID);
      return base::fail(makeFailure("not confirmed; nothing was restored"));
    }
  }
  // The deadline counts from after the answer, not from before the question.
  auto result = api->ApplyRestore(c.context(), upload->ID, *chosen);
  if (!result) {
    discardUpload(*api, upload->ID);
    return base::fail(result.error());
  }
  return show(c, [&](Writer& w) { writeRestore(w, *result); });
}

}  // namespace

base::Status cmdBackup(cli& c, FlagSet& fs, const Args& args) {
  std::string target, parts_text;
  bool yes = false;
  fs.String("o", &target, "", "create: write the archive to `file` (default: ostrel-backup-<time>.ostbackup here)");
  fs.String("parts", &parts_text, "",
            "the parts, a comma-separated `list` (default: create every part, restore profiles,routes,otp,ip_lists)");
  fs.Bool("yes", &yes, false, "restore: do not ask for confirmation");
  auto pos = c.parse(fs, args, 1, 2);
  TRY(pos);
  std::vector<std::string> parts;
  if (!parts_text.empty()) {
    auto parsed = parseParts(parts_text);
    if (!parsed) return base::fail(makeUsageError("--parts: " + parsed.error().text(), c.cmd));
    parts = std::move(*parsed);
  }
  const std::string& action = (*pos)[0];
  if (action == "create") {
    if (yes) return base::fail(makeUsageError("--yes goes with backup restore", c.cmd));
    if (pos->size() > 1) return base::fail(makeUsageError("unexpected argument " + base::quote((*pos)[1]), c.cmd));
    return backupCreate(c, target, parts);
  }
  if (action == "restore") {
    if (!target.empty()) return base::fail(makeUsageError("-o goes with backup create", c.cmd));
    if (pos->size() < 2) return base::fail(makeUsageError("missing FILE", c.cmd));
    return backupRestore(c, (*pos)[1], parts, yes);
  }
  return base::fail(makeUsageError("want create or restore, not " + base::quote(action), c.cmd));
}

}  // namespace ostrelctl
