#pragma once
// Sample data that looks like a real installation: a few groups (one a
// subscription that imports its routing, one archived, one of 300 relays),
// profiles of different protocols with test results, routing profiles and
// settings.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/state.hpp"

namespace sim {

Data sampleData(std::uint64_t seed, std::int64_t now);
std::vector<GeoFile> sampleGeoFiles(std::int64_t now);
std::vector<AppTraffic> sampleApps(std::uint64_t seed);
base::json::Object sampleSettings();
// Finished test results of a sample history, for the jobs list.
std::vector<Job> sampleJobs(const Data& d, std::int64_t now);

// What a subscription serves on its `updates`-th download: a list of
// profiles (id and group unset) that overlaps the previous download's.
std::vector<Profile> subscriptionContent(const std::string& url, int updates);

// Test results of one profile, drawn from the seed.
void measureLatency(Profile& p, std::uint64_t seed, std::int64_t now);
void measureIp(Profile& p, std::uint64_t seed);
void measureSpeed(Profile& p, std::uint64_t seed);

}  // namespace sim
