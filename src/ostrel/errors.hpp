#pragma once
// Errors of the API client that callers test for.

#include <string>

#include "base/error.hpp"

namespace ostrel {

// An answer of the API with a status of 400 or more.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
};

base::Error apiError(int status, std::string code, std::string message);

// Ostrel closed the connection before its first answer: a wrong key, or an
// address it refuses for a while.
extern const base::Error kConnClosed;

extern const base::Error kMalformedResponse;  // "ostrel: malformed response from Ostrel"

}  // namespace ostrel
