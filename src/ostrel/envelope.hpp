#pragma once
// The response envelope: {"status": N, "body": ..., "error": {"code", "message"}}.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel {

struct envelope {
  int status = 0;
  std::string body;  // raw JSON of "body" as received; empty when absent
  std::string code;
  std::string message;
};

// Fails when the text is no such object, has members of the wrong type, or
// lacks a non-zero status.
base::Result<envelope> parseEnvelope(std::string_view text);

}  // namespace ostrel
