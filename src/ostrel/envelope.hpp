#pragma once
// The response envelope: {"status": N, "body": ..., "error": {"code", "message"}}.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel {

struct envelope {
  int status = 0;
  // Raw JSON of "body" as received, inside the parsed text (which must
  // outlive it: a chunk of several MiB is decoded from there without a copy);
  // empty when absent.
  std::string_view body;
  std::string code;
  std::string message;
};

// The view `body` points into `text`. Fails when the text is no such object, has members of the wrong type, or
// lacks a non-zero status.
base::Result<envelope> parseEnvelope(std::string_view text);

}  // namespace ostrel
