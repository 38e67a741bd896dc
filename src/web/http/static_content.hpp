#pragma once
// Content served from memory: HEAD, one byte range (206) or 416, ETag
// conditionals when an ETag is given, never Last-Modified. A request for
// several ranges gets the whole body with 200.

#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace web::http {

// Answers a GET or HEAD with `body`; the caller checked the method.
asio::awaitable<base::Status> serve_content(Request& req, Response& resp, std::string_view body,
                                            std::string_view content_type,
                                            std::string_view etag = {});

struct StaticFile {
  std::string body;
  std::string content_type;
  std::string etag;  // quoted, or empty
};

class StaticContent {
 public:
  void add(std::string path, std::string body, std::string content_type, bool with_etag = false);
  const StaticFile* find(std::string_view path) const;
  // A handler: the file at the request's path, 404 and 405 in plain text.
  asio::awaitable<void> serve(Request& req, Response& resp) const;

 private:
  std::map<std::string, StaticFile, std::less<>> files_;
};

// One byte range of a body of `size` bytes.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
enum class RangeResult { Full, Partial, Unsatisfiable };
// Reads a Range header: Full (no header, a unit other than bytes, several
// ranges, or more bytes than the body), Partial with `out`, or Unsatisfiable
// (malformed or past the end).
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out);

}  // namespace web::http
