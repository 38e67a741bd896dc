/*
 * Writes the gateway's JSON, text and error answers and reads request bodies under a size limit
 * and a 15-second deadline. readBody collects the body and, on failure, writes the 413, 408 or 400
 * answer itself through writeBodyError, so a caller that gets nothing just returns. readJSON and
 * readOptionalJSON add parsing through decodeBody, which answers its own 400. closeUnread marks
 * HTTP/1.x connections for closing when a body may be left unread.
 */
#include "web/body.hpp"

#include <algorithm>
#include <vector>

#include "base/json_error.hpp"
#include "web/http/errors.hpp"

namespace web {

namespace {

constexpr std::chrono::seconds kBodyRead{15};

// Only space, tab, CR and LF count; an empty string is blank too.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

asio::awaitable<bool> decodeBody(http::Response& resp, std::string_view body,
                                 const JsonDecoder& decode) {
  auto v = base::json::parse(body);
  bool ok = v.has_value();
  // A JSON null body is accepted and leaves the target unchanged; anything else must be an object
  // the decoder accepts.
  if (ok && !v->is_null()) {
    const auto* obj = v->as_object();
    ok = obj && decode(*obj);
  }
  if (!ok) {
    co_await writeError(resp, 400, "bad_request", "The body is not the expected JSON object");
  }
  co_return ok;
}

}  // namespace

asio::awaitable<void> writeJSON(http::Response& resp, int status, std::string_view json) {
  resp.headers().set("Content-Type", "application/json");
  resp.headers().set("Content-Length", std::to_string(json.size()));
  resp.set_status(status);
  // A client that went away is no concern of the handler.
  (void)co_await resp.write(json);
}

std::string errorBody(std::string_view code, std::string_view message) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  base::json::write_error_member(w, code, message);
  w.end_object();
  return out;
}

asio::awaitable<void> writeError(http::Response& resp, int status, std::string_view code,
                                 std::string_view message) {
  co_await writeJSON(resp, status, errorBody(code, message));
}

asio::awaitable<void> writeText(http::Response& resp, int status, std::string_view message) {
  resp.headers().set("Content-Type", "text/plain; charset=utf-8");
  resp.set_status(status);
  std::string body(message);
  body += '\n';
  (void)co_await resp.write(body);
}

asio::awaitable<void> writeAnswer(http::Response& resp, const Answer& a) {
  for (const auto& [name, value] : a.headers) resp.headers().set(name, value);
  co_await writeJSON(resp, a.status, a.body);
}

void closeUnread(http::Response& resp, const http::Request& req) {
  // HTTP/2 and a declared length of 0 need nothing; any other case, an unknown length included,
  // closes after the answer.
  if (req.http2() || req.content_length() == std::optional<std::uint64_t>(0)) return;
  resp.headers().set("Connection", "close");
}

// Truncates: 1,572,864 bytes gives "1 MiB", and 1,000 bytes gives "0 KiB".
std::string sizeText(std::int64_t n) {
  constexpr std::int64_t kMiB = 1 << 20;
  if (n < kMiB) return std::to_string(n / 1024) + " KiB";
  return std::to_string(n / kMiB) + " MiB";
}

asio::awaitable<std::optional<std::string>> readBody(http::Request& req, http::Response& resp,
                                                     std::int64_t limit) {
  // A negative limit becomes 0, so the cast to unsigned cannot wrap.
  limit = std::max<std::int64_t>(limit, 0);
  req.set_read_deadline(base::Clock::now() + kBodyRead);
  req.set_body_limit(static_cast<std::uint64_t>(limit));
  std::string body;
  std::vector<char> buf(16 * 1024);
  std::optional<base::Error> failed;
  for (;;) {
    auto n = co_await req.read_some(buf);
    if (!n) {
      failed = n.error();
      break;
    }
    // Zero bytes read means the body has ended.
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  // Cleared so the deadline does not bind later reads on this connection.
  req.set_read_deadline(std::nullopt);
  if (failed) {
    co_await writeBodyError(req, resp, *failed, limit);
    co_return std::nullopt;
  }
  co_return body;
}

asio::awaitable<void> writeBodyError(http::Request& req, http::Response& resp,
                                     const base::Error& err, std::int64_t limit) {
  // First, so that the error answer carries Connection: close for the body left unread.
  closeUnread(resp, req);
  if (err.is(http::kBodyTooLarge))
    co_return co_await writeError(resp, 413, "too_large",
                                  "The body is larger than " + sizeText(limit));
  if (err.is(http::kReadTimeout))
    co_return co_await writeError(resp, 408, "request_timeout", "The body did not arrive in time");
  co_await writeError(resp, 400, "bad_request", "The body could not be read");
}

asio::awaitable<bool> readJSON(http::Request& req, http::Response& resp, std::int64_t limit,
                               const JsonDecoder& decode) {
  auto body = co_await readBody(req, resp, limit);
  if (!body) co_return false;
  co_return co_await decodeBody(resp, *body, decode);
}

asio::awaitable<bool> readOptionalJSON(http::Request& req, http::Response& resp, std::int64_t limit,
                                       const JsonDecoder& decode) {
  auto body = co_await readBody(req, resp, limit);
  if (!body) co_return false;
  if (blank(*body)) co_return true;
  co_return co_await decodeBody(resp, *body, decode);
}

bool stringMember(const base::json::Object& o, std::string_view name, std::string& out) {
  const base::json::Value* v = o.find(name);
  // Absent or null succeeds and leaves out unchanged.
  if (!v || v->is_null()) return true;
  const std::string* s = v->as_string();
  if (!s) return false;
  out = *s;
  return true;
}

}  // namespace web
