#pragma once
// The tables and reports that several commands share.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "ostrel/types.hpp"
#include "ostrelctl/flags.hpp"

namespace ostrelctl {

void writeStatus(Writer& w, const ostrel::Status& s);
void writeRoutes(Writer& w, const std::vector<ostrel::Route>& routes);
void writeGroups(Writer& w, const std::vector<ostrel::Group>& groups);
void writeProfiles(Writer& w, const std::vector<ostrel::Profile>& profiles);
std::string updateText(const ostrel::UpdateResult& u);

void writeJob(Writer& w, const ostrel::Job& j);
void writeJobs(Writer& w, const std::vector<ostrel::Job>& jobs);
void writeLive(Writer& w, const ostrel::LiveStats& s);
void writeTraffic(Writer& w, const ostrel::TrafficStats& t);

// One setting's value as the settings table shows it.
std::string settingText(const base::json::Value& v);
// The named settings in the given order; a name the settings lack shows null.
void writeSettings(Writer& w, const base::json::Object& settings,
                   const std::vector<std::string>& names);
void writeSettingsChange(Writer& w, const ostrel::SettingsChange& ch);
void writeRuleSets(Writer& w, const ostrel::RuleSetUpdate& u);
void writeGeoAssets(Writer& w, const std::vector<ostrel::GeoAsset>& files);
void writeGeoUpdate(Writer& w, const ostrel::GeoUpdate& u);

}  // namespace ostrelctl
