// Profile and group commands: groups, profiles, import, sub, group, profile.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <boost/url/parse.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "ostrel/api.hpp"
#include "ostrel/wire/wire.hpp"
#include "ostrelctl/args.hpp"
#include "ostrelctl/commands.hpp"
#include "ostrelctl/show.hpp"
#include "ostrelctl/writers.hpp"

namespace ostrelctl {

namespace {

// The limit applies only to text read from a file or standard input. With --url the server fetches
// the data itself.
constexpr std::size_t kImportLimit = 921600;  // 900 KiB

// The options are empty unless --no-wait was given; only then is NoWait added.
ostrel::Options waitOption(bool no_wait) {
  ostrel::Options opts;
  if (no_wait) opts.push_back(ostrel::NoWait());
  return opts;
}

// An unset flag becomes nullopt, so it stays distinct from an explicit 0.
std::optional<std::int64_t> given(const optInt& v) {
  return v.set_ ? std::optional<std::int64_t>(v.v) : std::nullopt;
}

// An http or https URL with a host; returns the host without port or brackets.
std::optional<std::string> httpURL(std::string_view text) {
  // parse_uri accepts only absolute URIs, so a bare host or a relative path fails here.
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  std::string scheme(u->scheme());
  // The scheme is lowercased first, so "HTTPS:" passes as well as "https:".
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string host = u->host_address();
  // A URI with no authority, such as "http:x", has an empty host and is refused.
  if (host.empty()) return std::nullopt;
  return host;
}

// The six ASCII whitespace characters are matched by value, with no locale and no sign issue from
// char.
bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

// "-" selects standard input, which is read through c.stdin_. fd 0 marks that case in the loop and
// at the close.
base::Result<std::string> readImport(cli& c, const std::string& arg) {
  std::string display = arg == "-" ? "standard input" : arg;
  int fd = 0;
  if (arg != "-") {
    fd = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::errorf("open {}: {}", arg, base::sys_error(errno)));
  }
  std::string text;
  // The buffer is one byte longer than the limit, so an input that is too large can be told apart.
  // A 921600-byte file fills to the limit, the next read returns 0 and it passes. A 921601-byte
  // file fills the buffer, the loop stops and the size check refuses it.
  text.resize(kImportLimit + 1);
  std::size_t got = 0;
  base::Status st;
  while (got < text.size()) {
    auto span = std::span(reinterpret_cast<std::uint8_t*>(text.data()) + got, text.size() - got);
    base::Result<std::size_t> n;
    if (fd == 0) {
      n = c.stdin_->read(span);
    } else {
      ssize_t r = ::read(fd, span.data(), span.size());
      // An interrupted read is retried without counting anything.
      if (r < 0 && errno == EINTR) continue;
      n = r < 0 ? base::Result<std::size_t>(base::fail(base::sys_error(errno))) : static_cast<std::size_t>(r);
    }
    if (!n) {
      st = base::fail(n.error());
      break;
    }
    // A read of zero bytes is the end of the input.
    if (*n == 0) break;
    got += *n;
  }
  // Only a file this function opened is closed; standard input is left open.
  if (fd > 0) ::close(fd);
  // Read errors carry the display name, as in "read standard input: ...".
  if (!st) return base::fail(base::errorf("read {}: {}", display, st.error()));
  // The buffer is cut to the bytes actually read before the checks that follow.
  text.resize(got);
  // The KiB figure in the message is the limit divided by 1024.
  if (got > kImportLimit)
    return base::fail(makeUsageError(
        fmt::format("{} holds more than {} KiB, more than one request carries: split it, or serve it over http "
                    "and use --url",
                    display, kImportLimit / 1024),
        c.cmd));
  // all_of is true on an empty range, so a zero-byte input is refused here too, along with input
  // that is only whitespace.
  if (std::all_of(text.begin(), text.end(), isSpace)) return base::fail(makeUsageError(display + " is empty", c.cmd));
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

void writeImport(Writer& w, const ostrel::ImportResult& r) {
  // A "queued" state means the import goes on in the server, so no counts are printed, only where
  // to look.
  if (r.State == "queued") {
    out(w, "The import into group {} is still running in Ostrel; see it with: ostrelctl profiles --group {}\n",
        r.Group, r.Group);
    return;
  }
  out(w, "Imported {} profiles into group {}.\n", r.Imported, r.Group);
  // The line appears when either count is above zero.
  if (r.Failed > 0 || r.Warned > 0) out(w, "{} entries failed; {} were imported with a warning.\n", r.Failed, r.Warned);
  for (const auto& e : r.Errors) out(w, "Error: {}\n", clean(e));
  if (r.Issues.empty()) return;
  // Tab-separated rows, which the Columns writer from show aligns. Only the first example of each
  // issue is shown, or "-" when it has none.
  out(w, "\nSEVERITY\tFIELD\tCOUNT\tMESSAGE\tEXAMPLE\n");
  for (const auto& i : r.Issues)
    out(w, "{}\t{}\t{}\t{}\t{}\n", clean(i.Severity), dash(i.Field), i.Count, clean(i.Message),
        i.Examples.empty() ? std::string("-") : clean(i.Examples.front()));
}

// A returned update result is shown as it is. With no result, the still-running note appears only
// when the caller asks for it and the group has a subscription; cmdGroup passes false.
void writeAdded(Writer& w, const ostrel::GroupResult& r, bool mention_update) {
  out(w, "Added group {} {}.\n", r.Group.ID, clean(r.Group.Name));
  if (r.Update)
    out(w, "Update: {}\n", updateText(*r.Update));
  else if (mention_update && r.Group.Subscription)
    out(w, "The first update is still running in Ostrel; see it with: ostrelctl groups\n");
}

void writeUpdates(Writer& w, const ostrel::UpdateGroupsResult& r) {
  // Only when neither finished nor queued groups came back.
  if (r.Results.empty() && r.Queued.empty()) {
    out(w, "No subscription groups to update.\n");
    return;
  }
  if (!r.Results.empty()) {
    out(w, "GROUP\tRESULT\n");
    for (const auto& u : r.Results) out(w, "{}\t{}\n", u.ID, updateText(u));
  }
  if (!r.Queued.empty()) {
    std::string ids;
    // Queued IDs 3 and 7 print as "3, 7".
    for (std::size_t i = 0; i < r.Queued.size(); i++) ids += (i ? ", " : "") + std::to_string(r.Queued[i]);
    out(w, "Still updating in Ostrel: {}; see them with: ostrelctl groups\n", ids);
  }
}

void writeDeletion(Writer& w, const ostrel::Deletion& d, const std::string& subject) {
  // "stopping" means the server deletes only after the running profile stops.
  if (d.State == "stopping")
    out(w, "Ostrel is stopping the running profile; it deletes {} after that.\n", subject);
  else
    out(w, "Deleted {}.\n", subject);
}

}  // namespace

std::string updateText(const ostrel::UpdateResult& u) {
  // A failed update shows "failed: " followed by dash(u.Error); a successful one shows its four
  // counts.
  if (!u.OK) return "failed: " + dash(u.Error);
  return fmt::format("{} added, {} updated, {} removed, {} kept", u.Added, u.Updated, u.Removed, u.Kept);
}

void writeGroups(Writer& w, const std::vector<ostrel::Group>& groups) {
  if (groups.empty()) {
    out(w, "No groups.\n");
    return;
  }
  out(w, "ID\tNAME\tPROFILES\tROUTE\tSUBSCRIPTION\n");
  for (const auto& g : groups) {
    std::string sub = "-";
    // Non-subscription groups keep "-"; subscription groups show when they were last updated.
    if (g.Subscription) sub = "updated " + when(g.UpdatedAt) + (g.ImportRoute ? ", imports its routing" : "");
    out(w, "{}\t{}\t{}\t{}\t{}\n", g.ID, clean(g.Name) + (g.Archived ? " (archived)" : ""), g.ProfileCount,
        g.RouteID < 0 ? std::string("active") : std::to_string(g.RouteID), sub);
  }
}

void writeProfiles(Writer& w, const std::vector<ostrel::Profile>& profiles) {
  if (profiles.empty()) {
    out(w, "No profiles.\n");
    return;
  }
  // The first column has no header and holds "*" for the running profile. The header line starts
  // with a tab so its columns line up with the rows.
  out(w, "\tID\tGROUP\tNAME\tTYPE\tLATENCY\tDOWNLOAD\tUPLOAD\tCOUNTRY\tEXIT IP\tADDRESS\n");
  for (const auto& p : profiles)
    out(w, "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", p.Running ? "*" : "", p.ID, p.Group, clean(p.Name),
        dash(p.Type), latency(p.LatencyMS), speed(p.DownloadBPS), speed(p.UploadBPS), dash(p.Country),
        dash(p.IPOut), dash(p.Address));
}

base::Status cmdGroups(cli& c, FlagSet& fs, const Args& args) {
  // groups takes no positional arguments.
  TRY(c.parse(fs, args, 0, 0));
  return fetchAndShow(
      c, [](ostrel::Client& api, const base::Context& ctx) { return api.Groups(ctx); },
      writeGroups);
}

base::Status cmdProfiles(cli& c, FlagSet& fs, const Args& args) {
  auto group = std::make_shared<optInt>();
  auto ids = std::make_shared<idList>();
  std::string name;
  fs.Var(group, "group", "only the profiles of this group `ID`");
  fs.String("name", &name, "", "only the profiles whose names match this case-insensitive `regex`");
  fs.Var(ids, "ids", "only these profiles, comma-separated `IDs`");
  TRY(c.parse(fs, args, 0, 0));
  ostrel::Selection sel;
  sel.Group = given(*group);
  sel.Name = name;
  // IDs are set only when --ids was given, so its absence means no ID filter rather than an empty
  // one.
  if (!ids->ids.empty()) sel.IDs = std::vector<std::int64_t>(ids->ids.begin(), ids->ids.end());
  // The lambda holds sel by reference; it runs within this call, before sel goes away.
  return fetchAndShow(
      c, [&](ostrel::Client& api, const base::Context& ctx) { return api.Profiles(ctx, sel); },
      writeProfiles);
}

base::Status cmdImport(cli& c, FlagSet& fs, const Args& args) {
  auto group = std::make_shared<optInt>();
  std::string url;
  bool no_wait = false;
  fs.Var(group, "group", "import into this group `ID` (default: the group Ostrel shows)");
  fs.String("url", &url, "", "make Ostrel download this http or https `URL` and import what it returns");
  fs.Bool("no-wait", &no_wait, false, "return at once instead of waiting for the import");
  // At most one positional argument: FILE or "-".
  auto pos = c.parse(fs, args, 0, 1);
  TRY(pos);
  if (!pos->empty() && !url.empty())
    return base::fail(makeUsageError("give FILE, - or --url, not two of them", c.cmd));
  std::string text;
  // With --url, text stays empty and the server downloads the data. Exactly one of text and url
  // reaches Import.
  if (!url.empty()) {
    if (!httpURL(url))
      return base::fail(makeUsageError(fmt::format("--url takes an http or https URL, not {}", base::quote(url)), c.cmd));
  } else if (pos->empty()) {
    return base::fail(makeUsageError("give FILE, - for standard input, or --url", c.cmd));
  } else {
    auto read = readImport(c, (*pos)[0]);
    TRY(read);
    text = std::move(*read);
  }
  auto result = withClient(c, [&](ostrel::Client& api, const base::Context& ctx) {
    return api.Import(ctx, text, url, given(*group), waitOption(no_wait));
  });
  if (!result) {
    // The too-large answer becomes a usage hint only for input from a file or standard input. With
    // --url the server's error passes through as it is.
    if (result.error().is(ostrel::wire::kTooLarge) && !pos->empty()) {
      std::string display = (*pos)[0] == "-" ? "standard input" : (*pos)[0];
      return base::fail(makeUsageError(
          display + " is too large for one request: split it, or serve it over http and use --url", c.cmd));
    }
    return base::fail(result.error());
  }
  return show(c, [&](Writer& w) { writeImport(w, *result); });
}

namespace {

base::Status subAdd(cli& c, const std::string& url, const ostrel::NewGroup& flags, bool no_wait) {
  auto host = httpURL(url);
  if (!host)
    return base::fail(makeUsageError(fmt::format("want an http or https URL, not {}", base::quote(url)), c.cmd));
  ostrel::NewGroup g = flags;
  g.URL = url;
  // Without --name, the group is named after the URL's host, without its port.
  if (g.Name.empty()) g.Name = *host;
  auto result = withClient(c, [&](ostrel::Client& api, const base::Context& ctx) {
    return api.AddGroup(ctx, g, waitOption(no_wait));
  });
  TRY(result);
  // The result is shown even when the first update failed. The failure status that follows makes
  // the command fail after printing.
  if (auto st = show(c, [&](Writer& w) { writeAdded(w, *result, g.UpdateNow); }); !st) return st;
  // This fails only when an update result came back and reports a failure; a queued update counts
  // as success.
  if (result->Update && !result->Update->OK)
    return base::fail(makeFailure(fmt::format("group {} was added, but its first update failed", result->Group.ID)));
  return {};
}

// Updates the groups one by one; with several IDs a refused group becomes a
// failed row and the others still run.
base::Result<ostrel::UpdateGroupsResult> updateEach(cli& c, ostrel::Client& api, const base::Context& ctx,
                                                    const std::vector<long long>& ids, bool no_wait) {
  // Each group gets its own call. With several IDs, an error the server sends back (an APIError)
  // becomes a failed row and the loop goes on. Any other error, or any error when only one ID was
  // given, stops the loop and is returned as it is.
  ostrel::UpdateGroupsResult all;
  for (long long id : ids) {
    auto r = api.UpdateGroup(ctx, id, waitOption(no_wait));
    if (!r) {
      const auto* e = r.error().as<ostrel::APIError>();
      if (!e || ids.size() == 1) return base::fail(r.error());
      ostrel::GroupUpdate failed;
      failed.ID = id;
      failed.OK = false;
      // The server's message is preferred; its code is used when the message is empty.
      failed.Error = e->Message.empty() ? e->Code : e->Message;
      all.Results.push_back(failed);
      continue;
    }
    if (r->Update) {
      ostrel::GroupUpdate u;
      // The UpdateResult part of the row is assigned from the returned update, then the ID is set.
      static_cast<ostrel::UpdateResult&>(u) = *r->Update;
      u.ID = id;
      all.Results.push_back(u);
    } else {
      // A group with no update result was queued, as happens with --no-wait.
      all.Queued.push_back(id);
    }
  }
  // The composed record goes into c.raw, so --json prints all the rows rather than the last single
  // answer.
  c.raw = ostrel::ToJSONText(all);
  return all;
}

base::Status subUpdate(cli& c, const Args& rest, bool every, bool no_wait) {
  // Exactly one of explicit IDs and --all is accepted.
  if (every && !rest.empty()) return base::fail(makeUsageError("give group IDs or --all, not both", c.cmd));
  if (!every && rest.empty()) return base::fail(makeUsageError("give group IDs or --all", c.cmd));
  auto ids = parseIDs(rest);
  // ID parse errors are reported as usage errors with the command attached.
  if (!ids) return base::fail(makeUsageError(ids.error().text(), c.cmd));
  auto result = withClient(c, [&](ostrel::Client& api, const base::Context& ctx) {
    // --all makes one server call for every group; explicit IDs go through updateEach.
    return every ? api.UpdateGroups(ctx, waitOption(no_wait))
                 : updateEach(c, api, ctx, *ids, no_wait);
  });
  TRY(result);
  if (auto st = show(c, [&](Writer& w) { writeUpdates(w, *result); }); !st) return st;
  // Only finished rows count; queued groups are not failures. Three rows with one failure end as
  // "1 of 3 updates failed".
  auto failed = std::count_if(result->Results.begin(), result->Results.end(), [](const auto& u) { return !u.OK; });
  if (failed > 0)
    return base::fail(makeFailure(fmt::format("{} of {} updates failed", failed, result->Results.size())));
  return {};
}

}  // namespace

base::Status cmdSub(cli& c, FlagSet& fs, const Args& args) {
  std::string name;
  bool no_auto = false, no_update = false, import_route = false, every = false, no_wait = false;
  long long route = -1;
  fs.String("name", &name, "", "add: the group's `name` (default: the URL's host)");
  fs.Bool("no-auto-update", &no_auto, false, "add: leave the group out of Ostrel's automatic updates");
  fs.Bool("no-update", &no_update, false, "add: add the group without downloading it now");
  fs.Int("route", &route, -1,
         "add: give the group's profiles their own routing profile `ID` (default: follow the active one)");
  fs.Bool("import-route", &import_route, false,
          "add: keep the routing profile the subscription provides, refreshed on every update");
  fs.Bool("all", &every, false, "update: every subscription group that is not archived");
  fs.Bool("no-wait", &no_wait, false, "return at once instead of waiting for the update");
  // At least one positional is required, so (*pos)[0], the verb, always exists.
  auto pos = c.parse(fs, args, 1, -1);
  TRY(pos);
  const std::string& what = (*pos)[0];
  Args rest(pos->begin() + 1, pos->end());
  if (what == "add") {
    if (every) return base::fail(makeUsageError("--all goes with sub update", c.cmd));
    if (rest.empty()) return base::fail(makeUsageError("missing URL", c.cmd));
    if (rest.size() > 1)
      return base::fail(makeUsageError(fmt::format("unexpected argument {}", base::quote(rest[1])), c.cmd));
    // -1 is the default and means following the active routing profile; lower values are refused,
    // and -1 leaves RouteID unset.
    if (route < -1) return base::fail(makeUsageError("--route wants a routing profile ID", c.cmd));
    ostrel::NewGroup g;
    g.Name = name;
    g.AutoUpdate = !no_auto;
    g.UpdateNow = !no_update;
    if (route >= 0) g.RouteID = route;
    g.ImportRoute = import_route;
    return subAdd(c, rest[0], g, no_wait);
  }
  if (what == "update") {
    // Flags that belong to add are refused with update. route differs from -1 only when --route
    // was given a different value.
    if (!name.empty() || no_auto || no_update || route != -1 || import_route)
      return base::fail(makeUsageError(
          "--name, --no-auto-update, --no-update, --route and --import-route go with sub add", c.cmd));
    return subUpdate(c, rest, every, no_wait);
  }
  return base::fail(makeUsageError(fmt::format("want add or update, not {}", base::quote(what)), c.cmd));
}

base::Status cmdGroup(cli& c, FlagSet& fs, const Args& args) {
  bool no_wait = false;
  fs.Bool("no-wait", &no_wait, false, "rm: return at once instead of waiting for the running profile to stop");
  // Exactly two positionals: the verb, then an ID for rm or a name for add.
  auto pos = c.parse(fs, args, 2, 2);
  TRY(pos);
  const std::string& what = (*pos)[0];
  if (what == "rm") {
    // c.id turns the argument into a group ID or fails before any request is made.
    auto id = c.id((*pos)[1]);
    TRY(id);
    return fetchAndShow(
        c,
        [&](ostrel::Client& api, const base::Context& ctx) {
          return api.DeleteGroup(ctx, *id, waitOption(no_wait));
        },
        [&](Writer& w, const ostrel::Deletion& d) {
          writeDeletion(w, d, fmt::format("group {}", *id));
        });
  }
  if (what == "add") {
    // --no-wait applies only to rm, since adding a plain group starts no update to wait for.
    if (no_wait) return base::fail(makeUsageError("--no-wait goes with group rm", c.cmd));
    ostrel::NewGroup g;
    g.Name = (*pos)[1];
    // AddGroup gets no wait options here, and the new group has only a name, with no URL.
    return fetchAndShow(
        c, [&](ostrel::Client& api, const base::Context& ctx) { return api.AddGroup(ctx, g); },
        [](Writer& w, const ostrel::GroupResult& r) { writeAdded(w, r, false); });
  }
  return base::fail(makeUsageError(fmt::format("want add or rm, not {}", base::quote(what)), c.cmd));
}

base::Status cmdProfile(cli& c, FlagSet& fs, const Args& args) {
  auto group = std::make_shared<optInt>();
  std::string name;
  bool no_wait = false;
  fs.Var(group, "group", "rm: the profiles of this group `ID`");
  fs.String("name", &name, "", "rm: with --group, only the profiles whose names match this `regex`");
  fs.Bool("no-wait", &no_wait, false, "return at once instead of waiting for the running profile to stop");
  // At least the verb is required. The profile IDs that follow are checked by selection together
  // with --group and --name.
  auto pos = c.parse(fs, args, 1, -1);
  TRY(pos);
  if ((*pos)[0] != "rm")
    return base::fail(makeUsageError(fmt::format("want rm, not {}", base::quote((*pos)[0])), c.cmd));
  auto sel = c.selection(*group, name, Args(pos->begin() + 1, pos->end()));
  TRY(sel);
  return fetchAndShow(
      c,
      [&](ostrel::Client& api, const base::Context& ctx) {
        return api.DeleteProfiles(ctx, *sel, waitOption(no_wait));
      },
      [](Writer& w, const ostrel::Deletion& d) {
        // The message uses the count the server reports in Deleted.
        writeDeletion(w, d, fmt::format("{} profiles", d.Deleted));
      });
}

}  // namespace ostrelctl
