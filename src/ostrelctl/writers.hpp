#pragma once
// The tables and reports that several commands share.

#include <string>
#include <vector>

#include "ostrel/types.hpp"
#include "ostrelctl/flags.hpp"

namespace ostrelctl {

void writeStatus(Writer& w, const ostrel::Status& s);
void writeRoutes(Writer& w, const std::vector<ostrel::Route>& routes);
void writeGroups(Writer& w, const std::vector<ostrel::Group>& groups);
void writeProfiles(Writer& w, const std::vector<ostrel::Profile>& profiles);
std::string updateText(const ostrel::UpdateResult& u);

}  // namespace ostrelctl
