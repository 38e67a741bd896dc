/*
 * Defines the shared sentinel errors and builds API errors whose text depends on which of code and
 * message are present.
 */
#include "ostrel/errors.hpp"

#include <fmt/format.h>

namespace ostrel {

const base::Error kConnClosed(
    "ostrel: connection closed before a response: the key is probably wrong, or Ostrel refused "
    "this connection (after 5 failed attempts from one address it refuses every connection from "
    "there for 60 s, so a client there with an old key locks the others out)");

const base::Error kMalformedResponse("ostrel: malformed response from Ostrel");

base::Error apiError(int status, std::string code, std::string message) {
  std::string text;
  // With no code the text is "ostrel: status 404", and with a code only it is "ostrel: busy". A
  // message without a code stays out of the text but is kept in the attached APIError.
  if (code.empty())
    text = fmt::format("ostrel: status {}", status);
  else if (message.empty())
    text = "ostrel: " + code;
  else
    text = fmt::format("ostrel: {}: {}", code, message);
  return base::Error::with(APIError{status, std::move(code), std::move(message)}, std::move(text));
}

}  // namespace ostrel
