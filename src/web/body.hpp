#pragma once
// Answers and request bodies of the gateway's own endpoints: the JSON answer
// writer, the error object, and the body readers that answer their own
// failures (413, 408, 400).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"
#include "web/ratelimit.hpp"

namespace web {

namespace asio = boost::asio;

// Writes `json` (compact, already encoded) with its length.
asio::awaitable<void> writeJSON(http::Response& resp, int status, std::string_view json);
// {"error":{"code":...,"message":...}}
std::string errorBody(std::string_view code, std::string_view message);
asio::awaitable<void> writeError(http::Response& resp, int status, std::string_view code,
                                 std::string_view message);
// A plain-text answer: the message and a line feed.
asio::awaitable<void> writeText(http::Response& resp, int status, std::string_view message);
// An answer built elsewhere (the 429 of the limiters).
asio::awaitable<void> writeAnswer(http::Response& resp, const Answer& a);

// HTTP/1.x with a body that may stay unread: close the connection after the
// answer rather than read what is left.
void closeUnread(http::Response& resp, const http::Request& req);
// "4 KiB", "1 MiB", "512 MiB".
std::string sizeText(std::int64_t n);

// The whole body, at most `limit` bytes and within the body-read time; none
// after the error answer was written.
asio::awaitable<std::optional<std::string>> readBody(http::Request& req, http::Response& resp,
                                                     std::int64_t limit);
asio::awaitable<void> writeBodyError(http::Request& req, http::Response& resp,
                                     const base::Error& err, std::int64_t limit);

// Decodes a JSON object into a target; false for a wrong type.
using JsonDecoder = std::function<bool(const base::json::Object&)>;
// readBody, then the JSON object; a body that is not one gets 400.
asio::awaitable<bool> readJSON(http::Request& req, http::Response& resp, std::int64_t limit,
                               const JsonDecoder& decode);
// As readJSON, but an empty or blank body leaves the target as it is.
asio::awaitable<bool> readOptionalJSON(http::Request& req, http::Response& resp, std::int64_t limit,
                                       const JsonDecoder& decode);
// A string member into `out`: absent or null leaves it; another type fails.
bool stringMember(const base::json::Object& o, std::string_view name, std::string& out);

}  // namespace web
