// Profiles: listing, selections, deletion, clearing results and imports.

#include <map>
#include <set>

#include <fmt/format.h>

#include "sim/api_error.hpp"
#include "sim/data.hpp"
#include "sim/model.hpp"
#include "sim/name_pattern.hpp"
#include "sim/share_link.hpp"

namespace sim {

namespace {

constexpr std::chrono::milliseconds kImport{400};

// Splits at commas, and each piece must parse as an ID. Example: "3,5" gives [3, 5]. A trailing
// comma gives an empty last piece, which goes to parseId like any other.
base::Result<std::vector<std::int64_t>> idList(const std::string& text) {
  std::vector<std::int64_t> ids;
  std::size_t i = 0;
  while (i <= text.size()) {
    auto j = std::min(text.find(',', i), text.size());
    auto id = parseId(std::string_view(text).substr(i, j - i));
    if (!id) return base::fail(base::Error(fmt::format("\"ids\" must be IDs separated by commas, not {}", text)));
    ids.push_back(*id);
    i = j + 1;
  }
  return ids;
}

}  // namespace

base::Result<std::vector<std::int64_t>> Model::select(const base::json::Object& body, bool all_when_empty) {
  Fields f(body);
  auto ids = f.nums("profiles");
  auto g = f.num("group");
  auto name = f.text("name").value_or("");
  if (f.error()) return base::fail(*f.error());
  // An explicit "profiles" list wins over group and name. Every ID must exist, and the list is
  // returned as given, duplicates included.
  if (ids) {
    for (auto id : *ids)
      if (!profile(id)) return base::fail(apiError(404, "not_found", fmt::format("no profile {}", id)));
    return *ids;
  }
  // Without a list or a group, all profiles are selected only when all_when_empty is set.
  if (!g && !all_when_empty) return base::fail(base::Error("select profiles by \"profiles\" or \"group\""));
  if (g && !group(*g)) return base::fail(apiError(404, "not_found", fmt::format("no group {}", *g)));
  auto re = namePattern(name);
  TRY(re);
  std::vector<std::int64_t> out;
  for (const auto& p : data_.profiles)
    if ((!g || p.group == *g) && (name.empty() || std::regex_search(p.name, *re))) out.push_back(p.id);
  return out;
}

Reply Model::getProfiles(Call& c) {
  auto g = intQuery(c.req.query, "group");
  if (!g) return failureReply(g.error());
  // The group query is optional, but a group that does not exist is a 404, not an empty list.
  if (*g && !group(**g)) return notFound(fmt::format("no group {}", **g));
  std::string name = c.req.query.contains("name") ? c.req.query.at("name") : "";
  auto re = namePattern(name);
  if (!re) return failureReply(re.error());
  std::optional<std::set<std::int64_t>> only;
  if (auto it = c.req.query.find("ids"); it != c.req.query.end()) {
    auto ids = idList(it->second);
    if (!ids) return failureReply(ids.error());
    only.emplace(ids->begin(), ids->end());
  }
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("profiles"), w.begin_array();
  for (const auto& p : data_.profiles) {
    // The group, ids and name filters all have to match for a profile to be listed.
    if ((*g && p.group != **g) || (only && !only->contains(p.id))) continue;
    if (!name.empty() && !std::regex_search(p.name, *re)) continue;
    writeProfile(w, p, p.id == running_ && state_ != "idle");
  }
  w.end_array();
  w.end_object();
  return Reply::ok(std::move(out));
}

Reply Model::getProfile(Call& c) {
  const Profile* p = profile(c.ids[0]);
  if (!p) return notFound(fmt::format("no profile {}", c.ids[0]));
  std::string out;
  Writer w(out);
  writeProfile(w, *p, p->id == running_ && state_ != "idle");
  return Reply::ok(std::move(out));
}

void Model::removeProfiles(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  std::set<std::int64_t> gone(ids.begin(), ids.end());
  // Removing the running profile drops straight to idle without a stopping phase. The conn_gen_
  // bump keeps pending start, restart or stop timers from changing the state.
  if (gone.contains(running_) && state_ != "idle") {
    // Deleted under a running profile: the core goes down with it.
    conn_gen_++;
    state_ = "idle";
    running_ = -1;
    touch(Status);
  }
  std::erase_if(data_.profiles, [&](const Profile& p) { return gone.contains(p.id); });
  // last_profile is cleared so "select":"last" answers 409 instead of pointing at a missing
  // profile.
  if (gone.contains(data_.last_profile)) data_.last_profile = -1;
  touch(Profiles | Groups);
}

Reply Model::deleteProfiles(Call& c) {
  Fields f(c.body);
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  auto ids = select(c.body, false);
  if (!ids) return failureReply(ids.error());
  // hits compares against running_ whatever the state; deletion itself checks that the core is not
  // idle.
  bool hits = std::find(ids->begin(), ids->end(), running_) != ids->end();
  auto count = static_cast<std::int64_t>(ids->size());
  return deletion(c, w, count, hits, [this, ids = *ids] {
    removeProfiles(ids);
    log("INFO", fmt::format("profiles: deleted {} profiles", ids.size()));
  });
}

Reply Model::deleteResults(Call& c) {
  // An empty selection body clears the results of every profile. Each selected ID is known to
  // exist, either checked by select or taken from data_.
  auto ids = select(c.body, true);
  if (!ids) return failureReply(ids.error());
  for (auto id : *ids) {
    Profile* p = profile(id);
    p->latency_ms = p->latency_at = p->download_bps = p->upload_bps = 0;
    p->country.clear();
    p->ip_out.clear();
  }
  // Profiles is only touched when something was cleared.
  if (!ids->empty()) touch(Profiles);
  return Reply::ok(fmt::format("{{\"cleared\":{}}}", ids->size()));
}

namespace {

struct ImportTally {
  // ids holds the added profiles, failed counts lines that did not parse, warned counts added
  // links that had problems, and errors holds messages about the import as a whole.
  std::vector<std::int64_t> ids;
  std::int64_t failed = 0, warned = 0;
  std::vector<std::string> errors;
  // Issues grouped by severity, field and message, with a few examples.
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>> issues;
};

std::string importJson(std::int64_t group, const ImportTally& t) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("group"), w.value(group);
  w.key("imported"), w.value(static_cast<std::int64_t>(t.ids.size()));
  w.key("profile_ids"), writeIntList(w, t.ids);
  w.key("failed"), w.value(t.failed);
  w.key("warned"), w.value(t.warned);
  w.key("issues"), w.begin_array();
  // The issues come out in map order, sorted by severity, then field, then message. count covers
  // every occurrence, while examples lists at most the first three.
  for (const auto& [key, examples] : t.issues) {
    w.begin_object();
    w.key("severity"), w.value(std::get<0>(key));
    w.key("field"), w.value(std::get<1>(key));
    w.key("message"), w.value(std::get<2>(key));
    w.key("count"), w.value(static_cast<std::int64_t>(examples.size()));
    std::vector<std::string> few(examples.begin(), examples.begin() + std::min<std::size_t>(3, examples.size()));
    w.key("examples"), writeTextList(w, few);
    w.end_object();
  }
  w.end_array();
  w.key("errors"), writeTextList(w, t.errors);
  w.end_object();
  return out;
}

std::string trimmed(std::string_view s) {
  // Spaces, tabs and carriage returns are trimmed, so text with CRLF line ends parses like LF
  // text.
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Lines over 60 characters are cut to 57 plus "...", so an example is at most 60 characters long.
std::string example(const std::string& line) { return line.size() > 60 ? line.substr(0, 57) + "..." : line; }

}  // namespace

std::string Model::importText(std::int64_t g, const std::string& text) {
  ImportTally t;
  std::size_t i = 0;
  while (i < text.size()) {
    auto j = std::min(text.find('\n', i), text.size());
    std::string line = trimmed(std::string_view(text).substr(i, j - i));
    i = j + 1;
    // Blank lines and lines starting with // are skipped without being counted.
    if (line.empty() || line.starts_with("//")) continue;
    ParsedLink link = parseShareLink(line);
    // Problems are recorded for failed links too, so the issues also explain the failures.
    for (const auto& pr : link.problems) t.issues[{pr.severity, pr.field, pr.message}].push_back(example(line));
    if (link.failed()) {
      t.failed++;
      continue;
    }
    if (!link.problems.empty()) t.warned++;
    link.profile.id = data_.next_profile++;
    link.profile.group = g;
    t.ids.push_back(link.profile.id);
    data_.profiles.push_back(std::move(link.profile));
  }
  // This error only appears when nothing parsed and nothing failed; a text whose links all failed
  // reports no error line.
  if (t.ids.empty() && t.failed == 0) t.errors.push_back("the text holds no share links");
  if (!t.ids.empty()) touch(Profiles | Groups);
  log("INFO", fmt::format("import: {} profiles into group {}, {} failed", t.ids.size(), g, t.failed));
  return importJson(g, t);
}

std::string Model::importUrl(std::int64_t g, const std::string& url) {
  ImportTally t;
  // Any URL containing "fail" is treated as a 404 download failure, and the group is left
  // unchanged.
  if (url.find("fail") != std::string::npos) {
    t.errors.push_back(fmt::format("download {}: 404 Not Found", url));
    log("ERROR", fmt::format("import: download {}: 404 Not Found", url));
    return importJson(g, t);
  }
  for (auto& p : subscriptionContent(url, 0)) {
    p.id = data_.next_profile++;
    p.group = g;
    t.ids.push_back(p.id);
    data_.profiles.push_back(std::move(p));
  }
  touch(Profiles | Groups);
  log("INFO", fmt::format("import: {} profiles from {} into group {}", t.ids.size(), url, g));
  return importJson(g, t);
}

Reply Model::postImport(Call& c) {
  Fields f(c.body);
  auto as = f.text("as").value_or("profiles");
  auto text = f.text("text").value_or("");
  auto url = f.text("url").value_or("");
  // Without "group", profiles go into the shown group.
  auto g = f.num("group").value_or(data_.shown_group);
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  if (!group(g)) return notFound(fmt::format("no group {}", g));
  std::function<std::string()> work;
  if (as == "url") {
    // Only the scheme prefix of the URL is checked here.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return badRequest(fmt::format("\"url\" must be an http or https URL, not {}", url));
    work = [this, g, url] { return importUrl(g, url); };
  } else if (as == "profiles") {
    work = [this, g, text] { return importText(g, text); };
  } else {
    return badRequest(fmt::format("\"as\" must be profiles or url, not {}", as));
  }
  // The import is queued with the kImport delay. If the wait ends first, the reply has the same
  // shape with zero counts and "state":"queued", and the import still runs later.
  auto result = awaitWork(c, w, queueWork(kImport, std::move(work)));
  if (result) return Reply::ok(std::move(*result));
  return Reply::ok(fmt::format(
      R"({{"group":{},"state":"queued","imported":0,"profile_ids":[],"failed":0,"warned":0,"issues":[],"errors":[]}})",
      g));
}

}  // namespace sim
