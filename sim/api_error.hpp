#pragma once
// Failures of request handling that carry the answer they become.

#include <string>

#include "base/error.hpp"
#include "sim/server.hpp"

namespace sim {

struct ApiFailure {
  int status;
  std::string code;
};

inline base::Error apiError(int status, std::string code, std::string message) {
  return base::Error::with(ApiFailure{status, std::move(code)}, std::move(message));
}

// The answer of a failure: its own status and code, else 400 "bad_request".
inline Reply failureReply(const base::Error& err) {
  if (const auto* f = err.as<ApiFailure>()) return Reply::error(f->status, f->code, err.text());
  return Reply::error(400, "bad_request", err.text());
}

inline Reply badRequest(std::string message) { return Reply::error(400, "bad_request", std::move(message)); }
inline Reply notFound(std::string message) { return Reply::error(404, "not_found", std::move(message)); }

}  // namespace sim
