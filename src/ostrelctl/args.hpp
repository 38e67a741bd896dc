#pragma once
// Argument value kinds shared by the commands: optional integers and
// durations, ID lists, and the choice of a group or profile IDs.

#include <chrono>
#include <string>
#include <vector>

#include "ostrelctl/flags.hpp"

namespace ostrelctl {

// Decimal integer: optional sign, digits, nothing else.
bool parseDecimal(std::string_view s, long long& out);

class optInt final : public FlagValue {
 public:
  base::Status set(std::string_view text) override;
  std::string str() const override { return set_ ? std::to_string(v) : ""; }
  long long v = 0;
  bool set_ = false;
};

class optDuration final : public FlagValue {
 public:
  base::Status set(std::string_view text) override;
  std::string str() const override;
  std::chrono::nanoseconds d{0};
  bool set_ = false;
};

class idList final : public FlagValue {
 public:
  base::Status set(std::string_view text) override;
  std::string str() const override;
  std::vector<long long> ids;
};

base::Result<std::vector<long long>> parseIDs(const std::vector<std::string>& texts);
std::string joinInts(const std::vector<long long>& ids);

}  // namespace ostrelctl
