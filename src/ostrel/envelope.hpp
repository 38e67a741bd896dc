#pragma once
// The response envelope: {"status": N, "body": ..., "error": {"code", "message"}}.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel {

struct Envelope {
  int Status = 0;
  // Raw JSON of "body" as received, inside the parsed text (which must
  // outlive it: a chunk of several MiB is decoded from there without a copy);
  // empty when absent.
  std::string_view Body;
  std::string Code;
  std::string Message;
};

// The view `Body` points into `text`. Fails when the text is no such object, has members of the wrong type, or
// lacks a non-zero status.
base::Result<Envelope> ParseEnvelope(std::string_view text);

}  // namespace ostrel
