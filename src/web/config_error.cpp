/*
 * Builds configuration errors tagged ConfigError, which isConfigError then recognises.
 */
#include "web/config_error.hpp"

namespace web {

base::Error configError(std::string text, const base::Error* cause) {
  return base::Error::with(ConfigError{}, std::move(text), cause);
}

}  // namespace web
