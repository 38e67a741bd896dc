#pragma once
// A problem with the gateway's configuration (state directory, password file,
// certificate, host names): the command line shows it as a usage error.

#include <string>

#include "base/error.hpp"

namespace web {

struct ConfigError {};

// `cause`, when given, stays testable in the chain.
base::Error configError(std::string text, const base::Error* cause = nullptr);
inline bool isConfigError(const base::Error& err) { return err.as<ConfigError>() != nullptr; }

}  // namespace web
